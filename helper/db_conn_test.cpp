/*
 * Exercises CDbConn against a real SQLite file in a temporary data directory that is new for each
 * test. The fixture opens the database and creates trans_task; the sync test adds its own tables.
 * Rows go in through the connection, raw SQL sets dates and states that the calls would not give
 * on demand, and results are read back through CDbConn or through sqliteCli, which sees the stored
 * values without the row mapping. Messages sent to the display are caught by a MsgRecorder, and
 * some failures are checked by their line in trans.log.
 */
#include "base_db.h"
#include "db_conn.h"
#include "globals.h"
#include "helper_test_util.h"
#include "log_funcs.h"

#include <gtest/gtest.h>

namespace {
class DbConnTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // file() expects the database under the name 2_1.db, so this value and that path have to
        // change together.
        g_dbName.set("1.db");
        openTransLog();
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs without an
        // open database and its table.
        ASSERT_EQ(db.openDb(0, "main"), 0);
        ASSERT_EQ(db.createTransTable(), 0);
    }
    void TearDown() override { db.closeDb(); }

    qint64 add(const TransTaskInfo &t) { return insertRow(conn, t); }
    static TransTaskInfo task(const QString &name, int taskType = 0, int type = 0, qint64 parMid = -1,
                              qint64 rootMid = -1, int state = 0)
    {
        return makeTask(name, taskType, type, parMid, rootMid, state);
    }
    QString file() const { return data.logDir() + "/2_1.db"; }
    void sql(const QString &s) { ASSERT_GE(db.execSql(s), 0) << s.toStdString(); }
    QList<qint64> mids(const QList<TransTaskInfo> &rows)
    {
        QList<qint64> out;
        for (const auto &r : rows)
            out << r.mid;
        return out;
    }

    // The order of these members matters: conn is built from the address of db, and since members
    // are destroyed in reverse, the directory goes last, after the database in it.
    TempDataDir data;
    CBaseDb db;
    CDbConn conn{&db};
};
} // namespace

TEST_F(DbConnTest, RoundTripBindsEveryValue)
{
    // The name carries a single quote, double quotes and a whole drop statement. Spliced into the
    // SQL text it would break the insert or remove the table; bound as a value it comes back
    // unchanged, and the count at the end shows the table still there.
    TransTaskInfo t = task("/tmp/it's \"quoted\"; drop table trans_task;--");
    t.fileSize = 200;
    t.parentId = "p'1";
    t.sourceId = 3;
    t.cloudId = "c";
    t.albumId = "a";
    t.opertype = 2;
    t.ifStop = 1;
    t.md5 = "err";
    t.comId = "co";
    t.oldFileId = "old";
    t.stage = 10;
    const qint64 mid = add(t);
    ASSERT_GT(mid, 0);
    // This copy holds nothing but the mid, so the progress checked below has to come from the
    // stored fileSize: 50 of 200 bytes is 25 percent.
    TransTaskInfo byMid;
    byMid.mid = mid;
    ASSERT_EQ(conn.updateProgress(byMid, 50), 0);

    TransTaskInfo r;
    ASSERT_EQ(conn.getTask(mid, r), 1);
    EXPECT_EQ(r.fileName, t.fileName);
    EXPECT_EQ(r.parentId, "p'1");
    EXPECT_EQ(r.fileSize, 200);
    EXPECT_EQ(r.sourceId, 3);
    EXPECT_EQ(r.opertype, 2);
    EXPECT_EQ(r.ifStop, 1);
    EXPECT_EQ(r.stage, 10);
    EXPECT_EQ(r.md5, "err");
    EXPECT_EQ(r.comId, "co");
    EXPECT_EQ(r.oldFileId, "old");
    EXPECT_EQ(r.nowSize, 50);
    EXPECT_EQ(r.progress, 25);
    EXPECT_EQ(r.parMid, -1);
    // The insert fills insertDate by itself, while stateDate stays empty until a state change sets
    // it.
    EXPECT_FALSE(r.insertDate.isEmpty());
    EXPECT_TRUE(r.stateDate.isEmpty());
    EXPECT_EQ(conn.getTask(mid + 100, r), 0);
    EXPECT_EQ(sqliteCli(file(), "select count(*) from trans_task;").toStdString(), "1\n");
}

TEST_F(DbConnTest, DuplicateTestFollowsDirectionAndLevel)
{
    add(task("/up", 0, 0));                         // top upload, parent P
    add(task("/dn", 1, 0));                         // top download, fileId F
    add(task("/done", 0, 0, -1, -1, 10));           // finished top upload
    add(task("/in", 0, 0, 5, 5, 10));               // file inside root 5
    // Probes are never inserted, just counted against the four rows above. The "/in" probe with
    // root 5 differs from its row in type and parMid and still counts 1; with root 6 it counts 0,
    // so the root decides there and not the direct parent.
    const struct
    {
        TransTaskInfo probe;
        const char *count;
    } cases[] = {
        {task("/up", 0, 0), "1"},
        {[] { auto t = task("/up", 0, 0); t.parentId = "Q"; return t; }(), "0"},
        {task("/up", 0, 1), "0"},                   // other type
        {task("/up", 1, 0), "0"},                   // other direction
        {task("/dn", 1, 0), "1"},
        {[] { auto t = task("/dn", 1, 0); t.fileId = "G"; return t; }(), "0"},
        {task("/done", 0, 0), "0"},                 // finished rows do not count at the top level
        {task("/in", 0, 1, 9, 5), "1"},             // inside a folder: type and state ignored
        {task("/in", 0, 0, 5, 6), "0"},
    };
    for (const auto &c : cases) {
        QString count;
        // The answer is 1 even where the count is "0", because the counting query itself yields a
        // row; callers have to look at the text, not at the return value.
        ASSERT_EQ(conn.getTaskCount(c.probe, count), 1);
        EXPECT_EQ(count.toStdString(), c.count) << c.probe.fileName.toStdString() << " " << c.probe.rootMid;
    }
}

TEST_F(DbConnTest, UpdatesByMidNeedExactlyOneRow)
{
    MsgRecorder rec;
    TransTaskInfo missing;
    missing.mid = 999;
    EXPECT_EQ(conn.updateTaskStateSimple(missing, 10), -1);
    // A failed update must leave the caller's copy as it was, or memory and database would
    // disagree about the state.
    EXPECT_EQ(missing.state, 0);
    EXPECT_EQ(conn.updateProgress(missing, 5), -1);
    EXPECT_EQ(conn.updateTaskErr(missing, "x"), -1);
    EXPECT_EQ(conn.updateFileId(999, "x"), -1);
    EXPECT_EQ(conn.updateDirSize(999, 1), -1);
    EXPECT_EQ(conn.updateIfStop(missing, 1), -1);
    // No row-change message may go out for a change that did not happen, or the display would show
    // a state the table does not hold.
    EXPECT_TRUE(rec.take(105).isEmpty());
    EXPECT_TRUE(readText(data.logDir() + "/trans.log").contains("row!=1(0) update trans_task set progress=?"));

    TransTaskInfo t = task("/f");
    t.mid = add(t);
    // The error text lives in the md5 column, so a task that failed shows its message where a hash
    // would otherwise be.
    EXPECT_EQ(conn.updateTaskErr(t, "boom"), 0);
    EXPECT_EQ(t.md5, "boom");
    EXPECT_EQ(conn.updateFileId(t.mid, "id9"), 0);
    EXPECT_EQ(sqliteCli(file(), "select md5, fileId from trans_task;").toStdString(), "boom|id9\n");
}

TEST_F(DbConnTest, FailedFolderIsStoredAsTwoAndShownAsThree)
{
    MsgRecorder rec;
    TransTaskInfo dir = task("/d", 0, 1);
    dir.mid = add(dir);
    EXPECT_EQ(conn.updateTaskState(dir, 2), 0);
    EXPECT_EQ(dir.state, 3);
    // take() also removes what it returns, which is why the second call further down finds one
    // message and not two.
    auto msgs = rec.take(105);
    ASSERT_EQ(msgs.size(), 1);
    EXPECT_EQ(msgs[0].msg, "3");
    EXPECT_EQ(msgs[0].task.mid, dir.mid);
    EXPECT_EQ(sqliteCli(file(), "select state, stateDate is not null from trans_task;").toStdString(), "2|1\n");

    // A change of ifStop sends the state again in msg, still the shown 3, and puts the new flag in
    // msg2.
    EXPECT_EQ(conn.updateIfStop(dir, 1), 0);
    msgs = rec.take(105);
    ASSERT_EQ(msgs.size(), 1);
    EXPECT_EQ(msgs[0].msg, "3");
    EXPECT_EQ(msgs[0].msg2, "1");
}

TEST_F(DbConnTest, DeleteSendsRemovalToTheRightList)
{
    MsgRecorder rec;
    TransTaskInfo done = task("/done", 1, 0, -1, -1, 10);
    done.mid = add(done);
    TransTaskInfo root = task("/root", 0, 1);
    root.mid = add(root);
    add(task("/root/a", 0, 0, root.mid, root.mid));
    add(task("/root/b", 0, 0, root.mid, root.mid));

    EXPECT_EQ(conn.deleteTask(done, 0), 0);
    // With withContents set, the two files under the root go as well. Together with the row
    // deleted before, that takes the table from four rows to none.
    EXPECT_EQ(conn.deleteTask(root, 1), 0);
    auto msgs = rec.take(111);
    ASSERT_EQ(msgs.size(), 2);
    // The finished download is announced under taskType 2, the number that also selects the
    // finished list in getTransList, and not under its own 1. The unfinished root keeps its 0.
    EXPECT_EQ(msgs[0].task.taskType, 2);
    EXPECT_EQ(msgs[1].task.taskType, 0);
    EXPECT_EQ(msgs[1].msg, "11");
    EXPECT_EQ(msgs[1].msg2, "1");
    EXPECT_EQ(sqliteCli(file(), "select count(*) from trans_task;").toStdString(), "0\n");
}

TEST_F(DbConnTest, FinishedPagesContinueAfterRowsSharingAStateDate)
{
    QList<qint64> all;
    // Directions alternate through i % 2, so the expected order below also proves that the
    // finished list mixes uploads and downloads.
    for (int i = 0; i < 6; ++i)
        all << add(task(QString("/f%1").arg(i), i % 2, 0, -1, -1, 10));
    // Three rows share one time, as rows finishing within one second do.
    sql(QString("update trans_task set stateDate='2024-01-02 10:00:00' where mid in (%1,%2,%3)")
            .arg(all[1]).arg(all[2]).arg(all[3]));
    sql(QString("update trans_task set stateDate='2024-01-03 10:00:00' where mid=%1").arg(all[0]));
    sql(QString("update trans_task set stateDate='2024-01-01 10:00:00' where mid in (%1,%2)").arg(all[4]).arg(all[5]));

    QList<TransTaskInfo> first;
    ASSERT_EQ(conn.getTransList(-1, 2, 1, 0, first, -1, QString()), 0);
    // Newest stateDate first, and within one date the higher mid first: all[0] from the 3rd, then
    // 3, 2, 1 from the 2nd, then 5, 4 from the 1st.
    const QList<qint64> order{all[0], all[3], all[2], all[1], all[5], all[4]};
    EXPECT_EQ(mids(first), order);

    QList<TransTaskInfo> next;
    // The page starts after all[2], in the middle of the shared time. A bound on the date alone
    // would either lose all[1] or repeat all[3] and all[2], so mid has to break the tie.
    ASSERT_EQ(conn.getTransList(-1, 2, 1, 0, next, all[2], "2024-01-02 10:00:00"), 0);
    EXPECT_EQ(mids(next), (QList<qint64>{all[1], all[5], all[4]}));
}

TEST_F(DbConnTest, ListPagesAndFilters)
{
    QList<qint64> top;
    for (int i = 0; i < 105; ++i)
        top << add(task(QString("/t%1").arg(i)));
    TransTaskInfo dir = task("/dir", 0, 1);
    dir.mid = add(dir);
    // Children are inserted from 119 down to 000, the reverse of their names, so a list in
    // insertion order would fail the checks on first and last. Padding to three digits makes text
    // order equal number order.
    for (int i = 0; i < 120; ++i)
        add(task(QString("/dir/%1").arg(119 - i, 3, 10, QChar('0')), 0, 0, dir.mid, dir.mid));
    sql(QString("update trans_task set state=1 where mid=%1").arg(top[0]));
    sql(QString("update trans_task set state=1, ifStop=1 where mid=%1").arg(top[1]));
    sql(QString("update trans_task set state=2 where mid=%1").arg(top[2]));

    QList<TransTaskInfo> page;
    // There are 106 top rows, 105 files and the folder, oldest first in pages of 100. Continuing
    // after top[99], the hundredth row, leaves six.
    ASSERT_EQ(conn.getTransList(-1, 0, 0, 0, page, -1, QString()), 0);
    EXPECT_EQ(page.size(), 100);
    EXPECT_EQ(page.first().mid, top[0]);
    page.clear();
    ASSERT_EQ(conn.getTransList(-1, 0, 0, 0, page, top[99], QString()), 0);
    EXPECT_EQ(page.size(), 6); // five uploads and the folder
    page.clear();
    // A lastMid of -2 lifts the page limit and returns the 106 rows at once; the contents of a
    // folder, asked for next, are not cut at 100 either.
    ASSERT_EQ(conn.getTransList(-1, 0, 0, 0, page, -2, QString()), 0);
    EXPECT_EQ(page.size(), 106);

    page.clear();
    ASSERT_EQ(conn.getTransList(dir.mid, 0, 0, 0, page, -1, QString()), 0);
    ASSERT_EQ(page.size(), 120);
    EXPECT_EQ(page.first().fileName, "/dir/000");
    EXPECT_EQ(page.last().fileName, "/dir/119");

    page.clear();
    // Filter 1 keeps running rows that are not stopped. Filter 2 keeps the stopped row, although
    // its state is also 1, together with the failed one.
    ASSERT_EQ(conn.getTransList(-1, 0, 0, 1, page, -1, QString()), 0);
    EXPECT_EQ(mids(page), QList<qint64>{top[0]});
    page.clear();
    ASSERT_EQ(conn.getTransList(-1, 0, 0, 2, page, -1, QString()), 0);
    EXPECT_EQ(mids(page), (QList<qint64>{top[1], top[2]}));
    page.clear();
    ASSERT_EQ(conn.getTransList(-1, 1, 0, 0, page, -1, QString()), 0);
    EXPECT_TRUE(page.isEmpty());
}

TEST_F(DbConnTest, FolderQueriesAndSizes)
{
    TransTaskInfo root = task("/r", 0, 1);
    root.parentId = "remote";
    root.mid = add(root);
    // Both a and empty hang directly under the root, and b under a; rootMid is the same for the
    // three, whatever their depth.
    const qint64 a = add(task("/r/a", 0, 1, root.mid, root.mid, 5));
    const qint64 b = add(task("/r/a/b", 0, 1, a, root.mid, 5));
    const qint64 empty = add(task("/r/e", 0, 1, root.mid, root.mid, 5));
    auto addFile = [&](const char *name, qint64 par, qint64 size) {
        TransTaskInfo t = task(name, 0, 0, par, root.mid);
        t.fileSize = size;
        return add(t);
    };
    addFile("/r/x", root.mid, 1);
    addFile("/r/a/y", a, 10);
    addFile("/r/a/b/z", b, 100);

    // Sizes add up through the tree: z gives b 100, y and b give a 110, and the folder without
    // files gets 0.
    ASSERT_EQ(conn.updateDirSizeAll(root), 0);
    EXPECT_EQ(sqliteCli(file(), QString("select fileSize from trans_task where mid in (%1,%2,%3) order by mid;")
                                    .arg(a).arg(b).arg(empty))
                  .toStdString(),
              "110\n100\n0\n");

    QList<TransTaskInfo> dirs;
    ASSERT_EQ(conn.getEmptyDirList(root.mid, dirs), 0);
    EXPECT_EQ(mids(dirs), QList<qint64>{empty});

    QString mid, fileId;
    EXPECT_EQ(conn.getUpDirTask("/r", "remote", mid, fileId), 1);
    EXPECT_EQ(mid.toLongLong(), root.mid);
    EXPECT_EQ(conn.getUpDirTask("/r", "other", mid, fileId), 0);

    QList<TransTaskInfo> tops;
    // Rows inside the folder are unfinished too, but just the row without a parent is listed.
    ASSERT_EQ(conn.getUnfinishedTopTasks(tops), 0);
    EXPECT_EQ(mids(tops), QList<qint64>{root.mid});

    // A finished row goes even when it lies inside a root that is still unfinished, and the log
    // line carries the number of rows removed.
    sql(QString("update trans_task set state=10 where mid=%1").arg(b));
    ASSERT_EQ(conn.deleteFinished(), 0);
    EXPECT_EQ(sqliteCli(file(), "select count(*) from trans_task where state=10;").toStdString(), "0\n");
    EXPECT_TRUE(readText(data.logDir() + "/trans.log").contains("del end all:1"));
}

TEST_F(DbConnTest, SyncTablesOperations)
{
    QList<TransTaskInfo> list;
    // SetUp created trans_task alone, so the query fails here and must answer -1, not 0 with an
    // empty list.
    EXPECT_EQ(conn.getSyncPage(1, 1, list), -1);
    ASSERT_EQ(db.createSyncTables(), 0);

    QList<qint64> done;
    for (int i = 0; i < 101; ++i) {
        TransTaskInfo t;
        t.fileName = QString("/s%1").arg(i);
        t.action = 1;
        t.msgId = "77";
        // The insert writes the new mid into t, and the state update on the next line depends on
        // it.
        ASSERT_EQ(conn.insertSyncTrans(t, "client"), 0);
        ASSERT_EQ(conn.updateSyncTaskState(t.mid, 10), 0);
        done << t.mid;
    }
    // Finished sync rows come newest first, 100 to a page: page 1 runs from the last insert down
    // to the second, and page 2 holds the first one.
    ASSERT_EQ(conn.getSyncPage(1, 1, list), 0);
    ASSERT_EQ(list.size(), 100);
    EXPECT_EQ(list.first().mid, done.last());
    list.clear();
    ASSERT_EQ(conn.getSyncPage(1, 2, list), 0);
    EXPECT_EQ(mids(list), QList<qint64>{done.first()});
    // The task's action is stored in the msgType column, hence the 1 between client and message
    // id.
    EXPECT_EQ(sqliteCli(file(), QString("select clientId, msgType, msgId from syncdir_trans where mid=%1;")
                                    .arg(done.first()))
                  .toStdString(),
              "client|1|77\n");

    TransTaskInfo pending;
    pending.fileName = "/p";
    ASSERT_EQ(conn.insertSyncTrans(pending, "c"), 0);
    ASSERT_EQ(conn.updateFileIdMd5(pending.mid, "fid", "abc"), 0);
    list.clear();
    ASSERT_EQ(conn.getSyncList(list), 0);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].fileId, "fid");
    EXPECT_EQ(list[0].md5, "abc");
    // Changed files are transfers as well; delete rows are not run from the list.
    TransTaskInfo changed;
    changed.fileName = "/c";
    changed.action = 3;
    ASSERT_EQ(conn.insertSyncTrans(changed, "c"), 0);
    TransTaskInfo removal;
    removal.fileName = "/d";
    removal.action = 2;
    ASSERT_EQ(conn.insertSyncTrans(removal, "c"), 0);
    list.clear();
    ASSERT_EQ(conn.getSyncList(list), 0);
    EXPECT_EQ(mids(list), (QList<qint64>{pending.mid, changed.mid}));
    TransTaskInfo one;
    EXPECT_EQ(conn.getSyncTrans(pending.mid, one), 1);
    EXPECT_EQ(one.fileName, "/p");
    EXPECT_EQ(conn.updateSyncTaskState(99999, 1), -1);

    SyncFileInfo info;
    // The percent sign and the underscore are wildcards to LIKE. Used as a pattern, this name
    // would also match "/dir/100x_it's", so the lookup further down, which must find nothing,
    // proves an exact comparison.
    info.fileName = "/dir/100%_it's";
    info.fileSize = 9;
    info.md5 = "m";
    qint64 id = 0;
    ASSERT_EQ(conn.insertFileInfo(info, id), 0);
    SyncFileInfo got;
    EXPECT_EQ(conn.getSyncFile(info.fileName, got), 1);
    EXPECT_EQ(got.fileSize, 9);
    EXPECT_EQ(conn.getSyncFile("/dir/100x_it's", got), 0);
    QString out;
    EXPECT_EQ(conn.queryByFileName("select md5 from syncdir_file where fileName=:fileName", info.fileName, out), 1);
    EXPECT_EQ(out, "m");
    EXPECT_EQ(conn.execByFileName("delete from syncdir_file where fileName=:fileName", info.fileName), 1);
}
