/*
 * Runs transfers against the fake service in session.fake, which serves files, records requests
 * and can be told to fail or stall. Most tests call a step of a TestTask on the test thread:
 * download() drives one CUpdownTask with a local event loop, upFileProcSingle makes one upload
 * attempt and procTask repeats attempts. Two tests use many threads or a real pool instead.
 * Results are read from the service's records, the stored row and the manager's byte counters.
 */
#include "comm_thread.h"
#include "misc.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include "multi_log.h"
#include "tarvo_test_env.h"
#include "thd_task.h"
#include "trans_func_fixture.h"
#include "updown_task.h"
#include "work_pool.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonObject>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace {
// A worker task driven by the test on its own thread.
struct TestTask : ThdTask
{
    using ThdTask::ThdTask;
    using ThdTask::procTask;
};

// The bytes start 0, 16, 32 and repeat after 2048 of them, so content written at a shifted offset
// differs unless the shift is a multiple of 2048.
QByteArray pattern(qint64 size)
{
    QByteArray out(static_cast<int>(size), '\0');
    for (qint64 i = 0; i < size; ++i)
        out[static_cast<int>(i)] = static_cast<char>((i * 131) >> 3);
    return out;
}

class TransferTest : public TransFuncFixture
{
protected:
    TransferTest() : TransFuncFixture("31") {}

    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = data.path() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    TransTaskInfo uploadRow(const QString &path, qint64 size)
    {
        TransTaskInfo t = makeTask(path, 0, 0, -1, -1, 1, size);
        // With an empty fileId no upload has begun for the row, so the first attempt starts with
        // initMultiUpload. State 1 is that of a task already picked by a worker.
        t.fileId.clear();
        t.cloudId = "C1";
        t.mid = add(t);
        return t;
    }
    TransTaskInfo row(qint64 mid)
    {
        TransTaskInfo r;
        EXPECT_EQ(conn.getTask(mid, r), 1);
        return r;
    }
    // Runs one download to its end on this thread; the final state.
    int download(ThdTask &owner, const QString &target, qint64 size, const TransPartInfo &info)
    {
        CUpdownTask x(&owner);
        x.m_task.fileName = target;
        x.m_task.fileSize = size;
        x.m_task.taskType = 1;
        QEventLoop loop;
        QObject::connect(&x, &CUpdownTask::finished, &loop, &QEventLoop::quit);
        if (x.downloadBegin(info, owner.m_netManager) != 0)
            return -100;
        // A transfer with nothing to fetch is in state 2 before the loop runs. A quit that comes
        // before exec() has no effect, so entering the loop here could wait forever.
        if (x.m_state == 2)
            return 2;
        loop.exec();
        return x.m_state;
    }
    std::string body(const std::string &path, size_t i = 0)
    {
        // A missing call gives a text that equals no JSON body, so the comparison fails readably
        // instead of indexing past the end.
        const auto calls = session.fake->calls(path);
        return calls.size() > i ? calls[i].body.dump() : std::string("<no call>");
    }

    TarvoSession session;
};
} // namespace

TEST_F(TransferTest, DownloadResumesWithRangeThroughRedirects)
{
    const qint64 size = 10485760;
    const QByteArray content = pattern(size);
    session.fake->addFile("f1", content.toStdString());
    const QString target = data.path() + "/sub/out.bin";
    QDir().mkpath(data.path() + "/sub");
    QFile temp(target + ".tarvo");
    ASSERT_TRUE(temp.open(QIODevice::WriteOnly));
    temp.write(content.left(4194304));
    temp.close();

    TestTask owner(&db, &trans);
    owner.m_curTask.taskType = 1;
    owner.m_curTask.fileSize = size;
    TransPartInfo info;
    info.url = QString::fromStdString(session.fake->downloadUrl("f1", 2));
    info.startOffset = 4194304;
    info.counted = 4194304; // resumed bytes were counted by the earlier attempt
    ASSERT_EQ(download(owner, target, size, info), 2);

    // The worker checks the whole file before it moves it into place.
    QFile out(target + ".tarvo");
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_TRUE(out.readAll() == content);
    EXPECT_FALSE(QFileInfo::exists(target));
    // Two redirects and the file itself make three requests, and the range goes along with each.
    // Its end is the file size, one past the last byte's index; HTTP has the server cut such an
    // end to what exists.
    EXPECT_EQ(session.fake->ranges(), std::vector<std::string>(3, "bytes=4194304-10485760"));
    // The direction's total grows by the 6291456 bytes fetched now, while nowSize covers the whole
    // file including the 4194304 resumed bytes.
    EXPECT_EQ(probe.dnDone(), size - 4194304);
    EXPECT_EQ(owner.m_curTask.nowSize, size);
    const QString log = readText(data.logDir() + "/trans.log");
    EXPECT_TRUE(log.contains("to url:"));
    EXPECT_FALSE(log.contains("s3cr3t"));

    // A fresh download asks for no range.
    info.startOffset = 0;
    info.counted = 0;
    info.url = QString::fromStdString(session.fake->downloadUrl("f1"));
    ASSERT_EQ(download(owner, data.path() + "/fresh.bin", size, info), 2);
    EXPECT_EQ(session.fake->ranges().back(), "");
}

TEST_F(TransferTest, CompleteTemporaryFileMakesNoRequest)
{
    const QString target = data.path() + "/done.bin";
    writeFile("done.bin.tarvo", "12345");
    TestTask owner(&db, &trans);
    TransPartInfo info;
    info.url = QString::fromStdString(session.fake->downloadUrl("none"));
    // The offset equals the file size, so nothing is left to fetch and the transfer ends in state
    // 2 at once.
    info.startOffset = 5;
    EXPECT_EQ(download(owner, target, 5, info), 2);
    EXPECT_EQ(session.fake->downloadRequests(), 0);
    EXPECT_EQ(readText(target + ".tarvo"), "12345");
}

TEST_F(TransferTest, DownloadFailures)
{
    session.fake->addFile("f2", "abc");
    TestTask owner(&db, &trans);
    TransPartInfo info;

    // At most ten redirects are followed.
    info.url = QString::fromStdString(session.fake->downloadUrl("f2", 11));
    EXPECT_EQ(download(owner, data.path() + "/r.bin", 3, info), -1);
    // The first request and ten followed redirects make 11. The last answer is one more redirect,
    // which ends the transfer.
    EXPECT_EQ(session.fake->downloadRequests(), 11);
    EXPECT_FALSE(QFileInfo::exists(data.path() + "/r.bin"));

    // A stalled answer ends at the transfer time-out.
    CClientConf::setTransferTimeoutMs(300);
    session.fake->stallDownloads(true);
    info.url = QString::fromStdString(session.fake->downloadUrl("f2"));
    EXPECT_EQ(download(owner, data.path() + "/s.bin", 3, info), -1);

    // A stop ends a stalled transfer at the next tick, time-out or not.
    CClientConf::setTransferTimeoutMs(CClientConf::kDefaultTransferTimeoutMs);
    owner.m_abort = true;
    EXPECT_EQ(download(owner, data.path() + "/t.bin", 3, info), -1);
    EXPECT_TRUE(readText(data.logDir() + "/trans.log").contains("download abort"));
    session.fake->stallDownloads(false);
}

TEST_F(TransferTest, FreshUploadInTwoPartsWithHistory)
{
    // One byte more than the slice size of 10485760, so the second part holds a single byte.
    const qint64 size = 10485761;
    const QByteArray content = pattern(size);
    const QString path = writeFile("big.bin", content);
    trans.setUser("31", QString::fromStdString(session.keys.token));
    TransTaskInfo t = uploadRow(path, size);
    t.oldFileId = "OLD";
    // uploadRow stored the row before oldFileId was set, so the row is deleted and added again to
    // hold that field too.
    ASSERT_EQ(conn.deleteTask(t, 0), 0);
    t.mid = add(t);
    probe.setTotals(0, size, 0);

    TestTask task(&db, &trans);
    task.m_curTask = t;
    TransTaskInfo work = t;
    ASSERT_EQ(task.upFileProcSingle(work), 0);
    EXPECT_TRUE(session.fake->errors().empty()) << session.fake->errors().front();

    const auto md5 = [](const QByteArray &d) { return QCryptographicHash::hash(d, QCryptographicHash::Md5); };
    const QString fileMd5 = QString::fromLatin1(md5(content).toHex().toUpper());
    // The slice checksum is an MD5 over text: the upper-case hex MD5 of each part, joined by a
    // newline. The result is written in upper-case hex as well.
    const QString sliceMd5 = QString::fromLatin1(
        md5((md5(content.left(10485760)).toHex().toUpper() + "\n" + md5(content.mid(10485760)).toHex().toUpper()))
            .toHex()
            .toUpper());
    EXPECT_EQ(body("/fileupload/service/initMultiUpload"),
              QString(R"({"cloudId":"C1","fileMd5":"%1","fileName":"big.bin","fileSize":10485761,"limitrate":"1024000",)"
                      R"("parentFolderId":"P","sliceMd5":"%2","sliceSize":10485760,"source":1})")
                  .arg(fileMd5, sliceMd5)
                  .toStdString());
    const auto uploads = session.fake->uploads();
    ASSERT_EQ(uploads.count("U1"), 1u);
    const auto &u = uploads.at("U1");
    EXPECT_TRUE(u.committed);
    EXPECT_EQ(u.parts.at(1) + u.parts.at(2), content.toStdString());
    EXPECT_EQ(u.commitBody.value("opertype", 0), 1);
    EXPECT_EQ(u.commitBody.value("isLog", ""), "其他");
    EXPECT_EQ(u.commitBody.value("folderId", ""), "P");
    EXPECT_EQ(u.commitBody.value("addFileHistory", 0), 2);
    EXPECT_EQ(u.commitBody.value("filmingTime", "").size(), 19u);
    // The task names an old file, so the new one is added to its history. newFileId is FU1, not
    // the upload's id U1 that the row keeps.
    EXPECT_EQ(body("/file/filehistory/addNewFileHistory"),
              R"({"companyId":"","newFileId":"FU1","oldFileId":"OLD","userId":"31"})");

    const TransTaskInfo r = row(t.mid);
    EXPECT_EQ(r.fileId, "U1");
    EXPECT_EQ(r.state, 10);
    EXPECT_EQ(probe.upDone(), size);
}

TEST_F(TransferTest, RefusedPartIsResumedWithoutCountingTwice)
{
    const qint64 size = 10485761;
    const QByteArray content = pattern(size);
    const TransTaskInfo t = uploadRow(writeFile("r.bin", content), size);
    probe.setTotals(0, size, 0);
    session.fake->failPart(2, 1);

    TestTask task(&db, &trans);
    task.m_attemptPauseMs = 0;
    task.m_curTask = t;
    ASSERT_EQ(task.procTask(), 0);
    EXPECT_TRUE(session.fake->errors().empty()) << session.fake->errors().front();

    // First attempt: part 1 sent, part 2 refused. Second: part 1 skipped.
    EXPECT_EQ(session.fake->putCount(), 3);
    // The row holds U1 after the first attempt, so the second asks which parts of U1 have arrived
    // instead of beginning a new upload.
    EXPECT_EQ(session.fake->calls("/fileupload/service/initMultiUpload").size(), 1u);
    EXPECT_EQ(body("/fileupload/service/getUploadedPartsInfo"), R"({"cloudId":"C1","source":1,"uploadFileId":"U1"})");
    const auto u = session.fake->uploads().at("U1");
    EXPECT_EQ(u.parts.at(1) + u.parts.at(2), content.toStdString());
    // Counting part 1 again in the second attempt would give 20971521 here instead of 10485761.
    EXPECT_EQ(probe.upDone(), size);
    EXPECT_EQ(row(t.mid).state, 10);
}

TEST_F(TransferTest, DataTheServiceHoldsIsCommittedWithoutParts)
{
    const TransTaskInfo t = uploadRow(writeFile("same.bin", "same"), 4);
    // The service already has the data, so no part URLs are requested and nothing is sent. The 4
    // bytes still count as done; otherwise the progress would stay short of the total.
    session.fake->setFileDataExists(true);
    TestTask task(&db, &trans);
    task.m_curTask = t;
    TransTaskInfo work = t;
    ASSERT_EQ(task.upFileProcSingle(work), 0);
    EXPECT_EQ(session.fake->putCount(), 0);
    EXPECT_TRUE(session.fake->calls("/fileupload/service/getAllMultiUploadUrls").empty());
    EXPECT_EQ(probe.upDone(), 4);
    EXPECT_EQ(row(t.mid).state, 10);
}

TEST_F(TransferTest, UploadFailures)
{
    const QString path = writeFile("f.bin", "content");
    TestTask task(&db, &trans);
    task.m_attemptPauseMs = 0;

    // Without part URLs the attempt fails instead of going on to the commit.
    TransTaskInfo t = uploadRow(path, 7);
    session.fake->failNext("/fileupload/service/getAllMultiUploadUrls", 500, "busy");
    task.m_curTask = t;
    TransTaskInfo work = t;
    EXPECT_EQ(task.upFileProcSingle(work), -1);
    EXPECT_TRUE(session.fake->calls("/fileupload/service/commitMultiUploadFile").empty());
    // The upload's id is stored although the attempt failed, which lets a later attempt resume it.
    EXPECT_EQ(row(t.mid).fileId, "U1");

    // A deleted target folder ends the task after one attempt.
    t = uploadRow(path, 7);
    MsgRecorder errors;
    // This code ends procTask without a retry, unlike the failures in the next case. The 2 init
    // calls checked below are one from the case above and one from here.
    session.fake->failNext("/fileupload/service/commitMultiUploadFile", 420017, "folder gone");
    task.m_curTask = t;
    EXPECT_EQ(task.procTask(), -1);
    EXPECT_EQ(session.fake->calls("/fileupload/service/initMultiUpload").size(), 2u);
    EXPECT_EQ(row(t.mid).md5, "父目录已删除");
    EXPECT_EQ(row(t.mid).state, 2);

    // Three failed attempts; only the last reaches the user.
    t = uploadRow(path, 7);
    // Three failures use up the attempts of procTask. The first two stay silent, and the third
    // gives the one message of action 4.
    session.fake->failNext("/fileupload/service/initMultiUpload", 500, "剩余空间不足", 3);
    task.m_curTask = t;
    EXPECT_EQ(task.procTask(), -1);
    const auto shown = errors.take(4);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(QString::fromUtf8(shown[0].msg).endsWith("上传初始化失败:剩余空间不足"));
    EXPECT_EQ(row(t.mid).state, 2);
}

TEST_F(TransferTest, ConcurrentPicksNeverShareOrTakeHeldRows)
{
    std::set<qint64> eligible;
    for (int dir = 0; dir < 2; ++dir) {
        for (int i = 0; i < 30; ++i)
            eligible.insert(add(makeTask(QString("/q/%1_%2").arg(dir).arg(i), dir, 0, -1, -1, 0)));
        // These rows must stay unpicked, each for its own reason: stage 10, ifStop 1 and state 2.
        // The 30 plain rows of each direction make the 60 eligible ones.
        TransTaskInfo held = makeTask("/held", dir, 0, 5, 5, 0);
        held.stage = 10;
        add(held);
        TransTaskInfo paused = makeTask("/paused", dir, 0, -1, -1, 0);
        paused.ifStop = 1;
        add(paused);
        add(makeTask("/failed", dir, 0, -1, -1, 2));
    }
    std::vector<std::unique_ptr<TestTask>> tasks;
    for (int i = 0; i < 20; ++i) {
        tasks.push_back(std::make_unique<TestTask>(&db, &trans));
        // Tasks 1 to 10 upload and 11 to 20 download, so ten threads compete for the same rows in
        // each direction.
        tasks.back()->m_taskType = i < 10 ? 0 : 1;
        tasks.back()->m_thdNo = i + 1;
    }
    std::mutex mutex;
    std::vector<qint64> picked;
    std::vector<std::thread> threads;
    for (auto &task : tasks) {
        // The pointer is copied into the thread because the loop variable moves on while the
        // thread runs; the mutex and the vector are shared by reference.
        threads.emplace_back([&, t = task.get()] {
            while (t->getCountReal() > 0) {
                EXPECT_EQ(t->m_curTask.taskType, t->m_taskType);
                // The lock guards the vector alone. The picks in getCountReal run side by side,
                // which is what is being tested.
                std::lock_guard<std::mutex> lock(mutex);
                picked.push_back(t->m_curTask.mid);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // The count reveals a row picked twice, which the set would hide; the set reveals a row that
    // was missed or wrongly taken.
    EXPECT_EQ(picked.size(), eligible.size());
    EXPECT_EQ(std::set<qint64>(picked.begin(), picked.end()), eligible);
}

TEST_F(TransferTest, PoolRunsAQueuedUploadAndStops)
{
    CWorkPool workers(&trans);
    trans.setPool(&workers);
    // A pool without running workers does not report idle, neither before initPool nor after
    // stopAll.
    EXPECT_FALSE(workers.isIdle(0));
    EXPECT_EQ(workers.stopTask(0, 12345, nullptr, true), 0);

    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    // The upload ends on a worker's thread, so finished is set under the mutex. The handler refers
    // to locals of this test and has to be removed before they go out of scope.
    CMisc::setActionMsgHandler([&](const TransTaskInfo &, int action, const QByteArray &, const QByteArray &,
                                   CommTask *) {
        if (action != 111)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        cv.notify_all();
    });
    workers.initPool();
    const TransTaskInfo t = uploadRow(writeFile("pool.bin", "pooled"), 6);
    // uploadRow stores state 1, which marks the row as taken. State 0 makes it available, and
    // wakeUp then sends the workers looking for it.
    conn.updateTaskStateSimple(const_cast<TransTaskInfo &>(t), 0);
    workers.wakeUp(0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; }));
    }
    // The workers stop before the handler they report to is taken away. The manager then gets the
    // fixture's pool back, because workers is destroyed when this test ends.
    workers.stopAll();
    CMisc::setActionMsgHandler(nullptr);
    trans.setPool(&pool);
    EXPECT_FALSE(workers.isIdle(0));
    EXPECT_EQ(row(t.mid).state, 10);
    EXPECT_TRUE(session.fake->uploads().at("U1").committed);
    const QString log = readText(data.logDir() + "/trans.log");
    EXPECT_TRUE(log.contains("wait end up file ok9"));
    EXPECT_TRUE(log.contains("wait end down file ok9"));
}

// The host may change and http may move up to https, but https must not fall back to http, even
// with the scheme in capitals. The ftp and file targets are refused.
TEST(UpdownTask, RedirectsNeverLeaveEncryption)
{
    const struct
    {
        const char *from;
        const char *to;
        bool allowed;
    } cases[] = {
        {"https://a.example/x", "https://b.example/y", true}, {"https://a.example/x", "http://b.example/y", false},
        {"HTTPS://a.example/x", "http://a.example/x", false},  {"http://a.example/x", "http://b.example/y", true},
        {"http://a.example/x", "https://b.example/y", true},  {"http://a.example/x", "ftp://b.example/y", false},
        {"https://a.example/x", "file:///etc/passwd", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CUpdownTask::redirectAllowed(QUrl(c.from), QUrl(c.to)), c.allowed) << c.from << " -> " << c.to;
}
