/*
 * Runs the task manager together with its message queue and checks what the display would be
 * given. A test emits messages through CMisc, or calls a list, removal, summary or timer method
 * that emits them, then takes the batch and checks the order of its action codes. An entry's msg
 * is text even when it holds JSON, so the tests parse the batch first and then parse msg again.
 * Taking a batch empties the queue, so a second push shows only what was queued in between.
 */
#include "batch_msg.h"
#include "misc.h"
#include "trans_func_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {
// The task manager with its real message queue behind CMisc::emitActionMsg.
class DisplayTest : public TransFuncFixture
{
protected:
    DisplayTest() : TransFuncFixture("7") {}

    void SetUp() override
    {
        // The base set-up comes first, so the handler installed below replaces whichever one was
        // in force before.
        TransFuncFixture::SetUp();
        CMisc::setActionMsgHandler([this](const TransTaskInfo &task, int action, const QByteArray &msg,
                                          const QByteArray &msg2, CommTask *) {
            trans.queueActionMsg(task, action, msg, msg2);
        });
        // Drops what set-up itself may have queued, so the first push holds only the test's own
        // messages.
        trans.batchMsg()->clear();
    }
    void TearDown() override
    {
        // The handler captures this fixture, so it has to be removed before the fixture is
        // destroyed. A later emit would otherwise call into a dead object.
        CMisc::setActionMsgHandler(nullptr);
        TransFuncFixture::TearDown();
    }
    // The pushed array, as the display receives it.
    QJsonArray push()
    {
        QByteArray json;
        // The count that takeMsgJson returns is ignored here. An empty queue leaves json empty,
        // which becomes an empty array instead of a parse error.
        trans.batchMsg()->takeMsgJson(json);
        return json.isEmpty() ? QJsonArray() : QJsonDocument::fromJson(json).array();
    }
};

// Lists the action codes in queue order, so one comparison checks both which messages came and
// their sequence. An entry without an action would show up as 0.
QList<int> actions(const QJsonArray &a)
{
    QList<int> out;
    for (const QJsonValue &v : a)
        out << v.toObject().value("action").toInt();
    return out;
}
} // namespace

// Six messages go in and five come out. The 103 for a task in folder 7 is dropped because list 0
// shows folder 9, while the error 42 for the same task passes. The summary with mid -2 passes too,
// although its parMid is also 7. The 103 and 105 that remain leave as 112, with the original code
// kept in msg2.
TEST_F(DisplayTest, QueueFiltersByShownFolderAndTurnsStateChangesInto112)
{
    trans.setCurParId(0, 9);
    TransTaskInfo inOther = makeTask("/d/a", 0, 0, 7, 5, 1);
    inOther.mid = 70;
    TransTaskInfo shown = makeTask("/d/b", 0, 0, 9, 5, 1);
    shown.mid = 90;
    CMisc::emitActionMsg(inOther, 103, "10", "1000", nullptr);
    CMisc::emitErrMsg(inOther, 42, "disk full", "detail");
    TransTaskInfo summary = inOther;
    summary.mid = -2;
    CMisc::emitActionMsg(summary, 103, "1", "1", nullptr);
    // The same task object is changed between the emits. The queue has to capture the state at
    // each call, or all three entries would report 10.
    for (int state : {1, 2, 10}) {
        shown.state = state;
        CMisc::emitActionMsg(shown, 105, QByteArray::number(state), "0", nullptr);
    }

    const QJsonArray a = push();
    ASSERT_EQ(a.size(), 5);
    EXPECT_EQ(actions(a), (QList<int>{42, 112, 112, 112, 112}));
    EXPECT_EQ(a[0].toObject().value("msg").toString(), "disk full");
    // Each state change carries the task object of its moment.
    for (int i = 2; i < 5; ++i) {
        const QJsonObject o = a[i].toObject();
        EXPECT_EQ(o.value("mid").toString(), "90");
        EXPECT_EQ(o.value("parMid").toString(), "9");
        EXPECT_EQ(o.value("msg2").toString(), "105");
        // Entries 0 and 1 are the error and the summary, so entry i belongs to the state at index
        // i - 2.
        EXPECT_EQ(QJsonDocument::fromJson(o.value("msg").toString().toUtf8()).object().value("state").toInt(),
                  QList<int>({1, 2, 10})[i - 2]);
    }
    EXPECT_TRUE(push().isEmpty());

    // The display moves on before the push: what belongs to the old folder goes.
    CMisc::emitActionMsg(shown, 104, "5", "", nullptr);
    // The 104 was queued while folder 9 was shown, so the folder check made at queue time is not
    // enough; switching to folder 3 must discard it as well.
    trans.setCurParId(0, 3);
    EXPECT_TRUE(push().isEmpty());
}

// Compares raw text because parsing would hide the order: QJsonObject sorts its keys. A reader
// that depends on this exact layout would notice a swapped or added key.
TEST_F(DisplayTest, PushedObjectsKeepTheirKeyOrder)
{
    TransTaskInfo t = makeTask("/up/x \"y\".bin", 0, 0, -1, -1, 0, 2048);
    t.mid = 12;
    t.nowSize = 1024;
    t.progress = 50;
    t.md5 = "failed";
    CMisc::emitActionMsg(t, 105, "0", "0", nullptr);
    QByteArray json;
    ASSERT_EQ(trans.batchMsg()->takeMsgJson(json), 1);
    // The sizes 2048 and 1024 become 2.00 KB and 1.00 KB, fileName is the last part of the path,
    // and the md5 field is shown as err. The quotes in the name are escaped here once, and again
    // when jsonQuote wraps the whole object as the msg string.
    const QString expectedTask = R"({"mid":"12","parMid":"-1","fileName":"x \"y\".bin","filePath":"/up/x \"y\".bin",)"
                                 R"("fileSize":"2.00 KB","taskType":0,"type":0,"progress":50,"state":0,"ifStop":0,)"
                                 R"("speed":"","nowSize":"1.00 KB","stateDate":"","err":"failed"})";
    const QByteArray expected = R"([{"mid":"12","taskType":0,"parMid":"-1","action":112,"msg":)" +
                                CMisc::jsonQuote(expectedTask) + R"(,"msg2":"105"}])";
    EXPECT_EQ(json.toStdString(), expected.toStdString());
}

// The stored ifStop is 0 in all six cases, so a shown 1 is derived from the state. A download file
// in state 1 is shown under its .tarvo name, but in state 10 under its final name. A folder in
// state 2 is shown as 3 and stopped, while a file in state 2 keeps its 2 and is shown as stopped.
TEST_F(DisplayTest, TaskObjectShowsTemporaryFileAndFailedFolders)
{
    struct Case
    {
        int taskType, type, state, ifStop;
        const char *path;
        int shownState, shownIfStop;
    };
    const Case cases[] = {
        {1, 0, 1, 0, "/dl/f.bin.tarvo", 1, 0}, {1, 0, 10, 0, "/dl/f.bin", 10, 0},
        {0, 0, 1, 0, "/dl/f.bin", 1, 0},       {1, 1, 2, 0, "/dl/f.bin", 3, 1},
        {0, 1, 6, 0, "/dl/f.bin", 6, 1},       {0, 0, 2, 0, "/dl/f.bin", 2, 1},
    };
    for (const Case &c : cases) {
        TransTaskInfo t = makeTask("/dl/f.bin", c.taskType, c.type, -1, -1, c.state);
        t.ifStop = c.ifStop;
        const QJsonObject o = QJsonDocument::fromJson(CTransFunc::taskToJsonText(t).toUtf8()).object();
        EXPECT_EQ(o.value("filePath").toString().toStdString(), c.path) << c.taskType << c.type << c.state;
        EXPECT_EQ(o.value("state").toInt(), c.shownState);
        EXPECT_EQ(o.value("ifStop").toInt(), c.shownIfStop);
        // The suffix goes into filePath only; the name stays f.bin even in the .tarvo case.
        EXPECT_EQ(o.value("fileName").toString(), "f.bin");
    }
}

// With 130 rows, the first call shows 100 and the second adds the other 30. The first page is an
// object with a data array, whereas the next page is a bare array.
TEST_F(DisplayTest, FirstPageIs108WithDataAndNextPageIs106Array)
{
    for (int i = 0; i < 130; ++i)
        add(makeTask(QString("/u/%1").arg(i), 0, 0, -1, -1, 0));
    ASSERT_EQ(trans.getTransListJson(-1, 0, 0, -1, QString(), true, nullptr), 0);
    qint64 last = 0;
    // The last shown mid is the cursor for the next page. It has to be read after the first call,
    // which fills the shown list.
    trans.getLastShownMid(0, last);
    EXPECT_EQ(probe.shown(0).size(), 100);
    ASSERT_EQ(trans.getTransListJson(-1, 0, 0, last, QString(), true, nullptr), 0);
    EXPECT_EQ(probe.shown(0).size(), 130);

    const QJsonArray a = push();
    ASSERT_EQ(actions(a), (QList<int>{108, 106}));
    const QJsonObject first = a[0].toObject();
    EXPECT_EQ(first.value("mid").toString(), "-1");
    EXPECT_EQ(first.value("msg2").toString(), "1");
    const QJsonObject page = QJsonDocument::fromJson(first.value("msg").toString().toUtf8()).object();
    EXPECT_EQ(page.value("data").toArray().size(), 100);
    const QJsonArray next = QJsonDocument::fromJson(a[1].toObject().value("msg").toString().toUtf8()).array();
    ASSERT_EQ(next.size(), 30);
    // Names count from 0, so the row after the first hundred is named 100. Any other name here
    // means that a row was skipped or repeated.
    EXPECT_EQ(next[0].toObject().value("fileName").toString(), "100");
}

// Of 120 rows the first 50 are shown. Deleting the fourth leaves 49, and the refill brings the 70
// rows from index 50 on, so 119 are shown at the end. The removal message 111 has to come before
// the refill 106.
TEST_F(DisplayTest, RemovalRefillsTheListWithTheNextPage)
{
    QList<qint64> mids;
    for (int i = 0; i < 120; ++i)
        mids << add(makeTask(QString("/u/%1").arg(i), 0, 0, -1, -1, 0));
    probe.setNum(0, 120);
    probe.setShown(0, mids.mid(0, 50));
    TransTaskInfo removed;
    ASSERT_EQ(conn.getTask(mids[3], removed), 1);
    conn.deleteTask(removed, 0);

    const QJsonArray a = push();
    ASSERT_EQ(actions(a), (QList<int>{111, 106}));
    const QJsonObject refill = a[1].toObject();
    EXPECT_EQ(refill.value("mid").toString(), "-2");
    const QJsonArray rows = QJsonDocument::fromJson(refill.value("msg").toString().toUtf8()).array();
    ASSERT_EQ(rows.size(), 70);
    EXPECT_EQ(rows[0].toObject().value("mid").toString().toLongLong(), mids[50]);
    EXPECT_EQ(probe.shown(0).size(), 49 + 70);
}

// With 99 rows shown there is room for one of the three new ones. The second call finds 100 shown
// and pushes nothing, although two of the rows were never displayed.
TEST_F(DisplayTest, NewRowsStopAtAHundredShown)
{
    QList<TransTaskInfo> added;
    for (int i = 0; i < 3; ++i) {
        TransTaskInfo t = makeTask(QString("/u/%1").arg(i), 0, 0, -1, -1, 0);
        t.mid = 500 + i;
        added << t;
    }
    QList<qint64> full;
    // Mids 1 to 99 do not overlap the new rows' 500 to 502, so the limit alone decides what is
    // pushed.
    for (int i = 0; i < 99; ++i)
        full << i + 1;
    probe.setShown(0, full);
    TransTaskInfo dir;
    dir.taskType = 0;
    trans.pushNewItems(dir, added);
    const QJsonArray a = push();
    ASSERT_EQ(actions(a), QList<int>{106});
    EXPECT_EQ(QJsonDocument::fromJson(a[0].toObject().value("msg").toString().toUtf8()).array().size(), 1);
    trans.pushNewItems(dir, added);
    EXPECT_TRUE(push().isEmpty());
}

// Four calls give three messages. 100 of 200 bytes is 50 percent, and the repeat is silent. 200 of
// 200 is reported as 100 once, after which the totals start again and the next call reports 0. The
// file name stays through all of it.
TEST_F(DisplayTest, SummaryShowsHundredOnceThenStartsOver)
{
    probe.setTotals(0, 200, 100);
    trans.setThdFile(0, 3, "/u/b", false);
    trans.emitTypeSummary(0);
    trans.emitTypeSummary(0); // unchanged: nothing
    probe.setTotals(0, 200, 200);
    trans.emitTypeSummary(0);
    trans.emitTypeSummary(0);
    const QJsonArray a = push();
    ASSERT_EQ(actions(a), (QList<int>{113, 113, 113}));
    QStringList texts;
    for (const QJsonValue &v : a)
        texts << v.toObject().value("msg").toString();
    EXPECT_EQ(texts, (QStringList{R"({"upProgress":50,"dnProgress":0,"upFilename":"/u/b","dnFilename":""})",
                                  R"({"upProgress":100,"dnProgress":0,"upFilename":"/u/b","dnFilename":""})",
                                  R"({"upProgress":0,"dnProgress":0,"upFilename":"/u/b","dnFilename":""})"}));
}

TEST_F(DisplayTest, TickReportsFolderProgressScanSizeAndNothingWhenIdle)
{
    TransTaskInfo running = makeTask("/u/dir", 0, 1, -1, -1, 5, 1000);
    running.mid = 1;
    TransTaskInfo scanning = makeTask("/u/scan", 0, 1, -1, -1, 1, 77);
    scanning.mid = 2;
    TransTaskInfo idle = makeTask("/u/idle", 0, 1, -1, -1, 5, 10);
    idle.mid = 3;
    trans.addRunTask(running, 0, 0);
    trans.addRunTask(scanning, 0, 1);
    trans.addRunTask(idle, 0, 0);
    trans.addDoneSize(running, 250, true);
    // The folder now seems to have started five seconds earlier. The expected speed is still 250 /
    // 1024 = 0.24 KB/s, so those five seconds do not divide it.
    probe.runRef(1).startMs -= 5000;
    trans.onTimeout();

    QJsonArray a = push();
    // The map sorts its keys, so the check on the mids does not depend on the order in which the
    // tick visits the folders. Other actions in the batch are left out.
    QMap<QString, QJsonObject> byMid;
    for (const QJsonValue &v : a) {
        if (v.toObject().value("action").toInt() == 112)
            byMid[v.toObject().value("mid").toString()] = v.toObject();
    }
    ASSERT_EQ(byMid.keys(), (QStringList{"1", "2"}));
    EXPECT_EQ(byMid["1"].value("msg2").toString(), "103");
    const QJsonObject obj = QJsonDocument::fromJson(byMid["1"].value("msg").toString().toUtf8()).object();
    // 250 of 1000 bytes are done, which is 25 percent.
    EXPECT_EQ(obj.value("progress").toInt(), 25);
    EXPECT_EQ(obj.value("speed").toString(), "0.24 KB/s");
    EXPECT_EQ(byMid["2"].value("msg2").toString(), "104");
    // The log keeps the original code 103 with the raw byte counts 250 and 1000, not the 112 and
    // percentage that the display gets.
    EXPECT_TRUE(readText(data.logDir() + "/trans.log").contains("emitActionMsg:1,0,-1,103,250,1000"));

    // No new bytes: the running folder is quiet, the scan keeps reporting.
    trans.onTimeout();
    a = push();
    ASSERT_EQ(a.size(), 1);
    EXPECT_EQ(a[0].toObject().value("mid").toString(), "2");
}

// Two takes in quick succession produce the timer error line. The first message, 12000 characters
// long, is logged without its content, so the single content line comes from the short second one.
TEST_F(DisplayTest, TakeLogsEarlyPushesAndOnlyTheSizeOfLargeArrays)
{
    TransTaskInfo t = makeTask(QString(12000, 'n'), 0, 0, -1, -1, 0);
    t.mid = -2;
    CMisc::emitActionMsg(t, 107, t.fileName.toUtf8(), "", nullptr);
    QByteArray json;
    ASSERT_EQ(trans.batchMsg()->takeMsgJson(json), 1);
    CMisc::emitActionMsg(t, 107, "{}", "", nullptr);
    ASSERT_EQ(trans.batchMsg()->takeMsgJson(json), 1);
    const QString log = readText(data.logDir() + "/trans.log");
    EXPECT_TRUE(log.contains("timer error:"));
    EXPECT_EQ(log.count("msg content:"), 1);
    EXPECT_TRUE(log.contains("real msg num:1,"));
}
