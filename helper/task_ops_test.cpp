/*
 * Checks pausing, resuming and deleting, for single files, folders and whole lists. A test inserts
 * rows, sets counters and run entries through probe, makes one call, and then compares the places
 * that have to agree: the database rows, the run entries in memory, the calls recorded by the fake
 * pool and the messages taken from rec. Download tests also create real files below the data
 * folder, because deleting such a task removes files. In the rows, taskType 0 is an upload and 1 a
 * download, and type 1 is a folder.
 */
#include "trans_func_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {
class TaskOpsTest : public TransFuncFixture
{
protected:
    TaskOpsTest() : TransFuncFixture("9") {}

    using TransFuncFixture::add;
    // An add declared here hides the fixture's add that takes a task, so the using line above is
    // needed for both to be callable. This one builds the row and hands it to the other.
    qint64 add(const QString &name, int taskType, int type, qint64 parMid, qint64 rootMid, int state, int ifStop = 0,
               qint64 size = 0)
    {
        TransTaskInfo t = makeTask(name, taskType, type, parMid, rootMid, state, size);
        t.ifStop = ifStop;
        return add(t);
    }
    // Reads the row afresh from the database at each call, so a result taken before an operation
    // does not change with it. A missing row fails the test with its mid and yields a default
    // task.
    TransTaskInfo row(qint64 mid)
    {
        TransTaskInfo r;
        EXPECT_EQ(conn.getTask(mid, r), 1) << mid;
        return r;
    }
    // Gives state first and ifStop second. Pausing changes only the second, which is why most
    // checks compare the pair.
    QPair<int, int> stateOf(qint64 mid)
    {
        const TransTaskInfo r = row(mid);
        return {r.state, r.ifStop};
    }
    // Creates missing parent folders first, since QFile does not create them. The path is relative
    // to the data folder and the absolute one is returned.
    QString touch(const QString &rel)
    {
        const QString path = data.path() + "/" + rel;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        return path;
    }
    bool exists(const QString &rel) const { return QFileInfo::exists(data.path() + "/" + rel); }
};
} // namespace

// Pausing leaves state at 1 and sets ifStop. Resuming clears ifStop, puts the file back to state 0
// and wakes the pool for list 0. Repeating either call is refused with -1 and sends no further
// message, so two messages remain.
TEST_F(TaskOpsTest, PauseAndResumeOneFile)
{
    const qint64 mid = add("/u/a", 0, 0, -1, -1, 1, 0, 100);
    // Makes the fake pool answer as if a worker held the task at 40 percent. That figure has to
    // reach the task inside the pause message.
    pool.runningProgress = 40;
    EXPECT_EQ(trans.stopTask(mid, true), 0);
    EXPECT_EQ(pool.stoppedTasks, QList<qint64>{mid});
    EXPECT_EQ(stateOf(mid), qMakePair(1, 1));
    EXPECT_EQ(trans.stopTask(mid, true), -1);

    EXPECT_EQ(trans.resumeTask(mid, true), 0);
    EXPECT_EQ(stateOf(mid), qMakePair(0, 0));
    EXPECT_EQ(pool.wakes, QList<int>{0});
    EXPECT_EQ(trans.resumeTask(mid, true), -1);

    const auto msgs = rec.take(105);
    ASSERT_EQ(msgs.size(), 2);
    // For action 105, msg holds the state and msg2 the ifStop flag.
    EXPECT_EQ(msgs[0].msg2, "1");
    EXPECT_EQ(msgs[0].task.progress, 40);
    EXPECT_EQ(msgs[1].msg, "0");
    EXPECT_EQ(msgs[1].msg2, "0");
}

// Refused calls return -1, send no 105 and leave the rows alone. Only the top folder of a tree can
// be stopped, resumed or deleted, not a folder within it, and list 2 can be neither stopped nor
// resumed.
TEST_F(TaskOpsTest, RefusalsChangeNothing)
{
    const qint64 top = add("/u/d", 0, 1, -1, -1, 5);
    const qint64 inner = add("/u/d/s", 0, 1, top, top, 5);
    const qint64 failed = add("/u/f", 0, 0, -1, -1, 2);
    const qint64 done = add("/u/g", 0, 0, -1, -1, 10);
    struct Case
    {
        const char *what;
        int result;
    };
    // The calls run while this array is filled, from first to last, all before the loop compares
    // anything. They share the same four rows, so a call that wrongly succeeded could affect the
    // ones after it.
    const Case cases[] = {
        {"stop inner folder", trans.stopTask(inner, true)},     {"resume inner folder", trans.resumeTask(inner, true)},
        {"delete inner folder", trans.delTask(inner)},          {"stop failed", trans.stopTask(failed, true)},
        {"resume failed, not paused", trans.resumeTask(failed, true)}, {"stop finished", trans.stopTask(done, true)},
        {"resume finished", trans.resumeTask(done, true)},      {"stop missing", trans.stopTask(999, true)},
        {"resume missing", trans.resumeTask(999, true)},        {"delete missing", trans.delTask(999)},
        {"stop all of list 2", trans.stopAll(2)},               {"resume all of list 2", trans.resumeAll(2)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, -1) << c.what;
    EXPECT_TRUE(rec.take(105).isEmpty());
    EXPECT_EQ(stateOf(inner), qMakePair(5, 0));
}

// Resuming has to reach the whole tree: both folders go from 6 back to 5, and the failed file goes
// from 2 to 0 so that it is tried again. The finished file stays at 10. The queued file hangs
// below the inner folder and is still found.
TEST_F(TaskOpsTest, PausedFolderWithFailedFilesResumesToFiveAndRequeuesThem)
{
    const qint64 top = add("/u/d", 0, 1, -1, -1, 5, 0, 30);
    const qint64 sub = add("/u/d/s", 0, 1, top, top, 6);
    const qint64 failedFile = add("/u/d/a", 0, 0, top, top, 2);
    const qint64 queued = add("/u/d/b", 0, 0, sub, top, 0);
    const qint64 finished = add("/u/d/c", 0, 0, top, top, 10);
    TransTaskInfo entry = row(top);
    trans.addRunTask(entry, 0, 0);

    EXPECT_EQ(trans.stopTask(top, true), 1);
    EXPECT_EQ(pool.stoppedDirs, QList<qint64>{top});
    EXPECT_EQ(stateOf(queued), qMakePair(0, 1));
    EXPECT_EQ(stateOf(failedFile), qMakePair(2, 1));
    EXPECT_EQ(probe.run(top).task.ifStop, 1);
    // Puts the paused folder into state 6 in the database, so the resume has to bring back 5 and
    // not merely clear ifStop.
    conn.updateTaskStateSimple(entry, 6);

    EXPECT_EQ(trans.resumeTask(top, true), 0);
    EXPECT_EQ(stateOf(top), qMakePair(5, 0));
    EXPECT_EQ(stateOf(sub).first, 5);
    EXPECT_EQ(stateOf(failedFile), qMakePair(0, 0));
    EXPECT_EQ(stateOf(queued), qMakePair(0, 0));
    EXPECT_EQ(stateOf(finished), qMakePair(10, 0));
    EXPECT_EQ(probe.run(top).task.ifStop, 0);
}

// A finished file is removed under its final name and an unfinished one under its .tarvo name. The
// inner folder is empty after that and goes, but the top folder stays because the user's file is
// still in it.
TEST_F(TaskOpsTest, DeletingAFolderDownloadRemovesOnlyWhatItWrote)
{
    // The user put a file of their own into the folder while it downloaded.
    const QString root = data.path() + "/dl";
    const qint64 top = add(root, 1, 1, -1, -1, 5);
    const qint64 sub = add(root + "/sub", 1, 1, top, top, 5);
    add(root + "/a", 1, 0, top, top, 10);
    add(root + "/b", 1, 0, top, top, 1);
    add(root + "/sub/c", 1, 0, sub, top, 0);
    // This row belongs to the tree, but its path leads out of the folder. The row is deleted with
    // the rest, while the file it points to must survive.
    add(root + "/../outside", 1, 0, top, top, 10);
    for (const char *f : {"dl/a", "dl/b.tarvo", "dl/sub/c.tarvo", "dl/user.txt", "outside"})
        touch(f);
    probe.setNum(1, 1);

    EXPECT_EQ(trans.delTask(top), 0);
    EXPECT_FALSE(exists("dl/a"));
    EXPECT_FALSE(exists("dl/b.tarvo"));
    EXPECT_FALSE(exists("dl/sub"));
    EXPECT_TRUE(exists("dl/user.txt"));
    EXPECT_TRUE(exists("outside"));
    // The command-line tool is a separate process, so it counts only what has been committed.
    EXPECT_EQ(sqliteCli(dbFile(), "select count(*) from trans_task;").trimmed(), "0");
    EXPECT_EQ(probe.dnNum(), 0);
    EXPECT_EQ(rec.take(111).size(), 2);

    // Without foreign files the folder goes as well.
    const qint64 again = add(root, 1, 1, -1, -1, 5);
    add(root + "/z", 1, 0, again, again, 1);
    QFile::remove(data.path() + "/dl/user.txt");
    touch("dl/z.tarvo");
    EXPECT_EQ(trans.delTask(again), 0);
    EXPECT_FALSE(exists("dl"));
}

// The task is not finished, so its data is in the .tarvo file, and the file that already has the
// final name is kept. The download total falls by the task's size: 80 - 50 = 30.
TEST_F(TaskOpsTest, DeletingAFileDownloadRemovesItsTemporaryFileOnly)
{
    const QString target = touch("report.pdf");
    touch("report.pdf.tarvo");
    const qint64 mid = add(target, 1, 0, -1, -1, 0, 0, 50);
    probe.setNum(1, 1);
    probe.setTotals(1, 80, 10);
    EXPECT_EQ(trans.delTask(mid), 0);
    EXPECT_FALSE(exists("report.pdf.tarvo"));
    EXPECT_TRUE(exists("report.pdf"));
    EXPECT_EQ(probe.dnTotal(), 30);
}

// The folder loses the file's full size and the part already sent: 300 - 100 = 200 and 90 - 40 =
// 50. The new size has to appear in the row, in the run entry and in the task copy inside that
// entry.
TEST_F(TaskOpsTest, DeletingAFileInsideARunningFolderLowersTheFolderSize)
{
    const qint64 top = add("/u/d", 0, 1, -1, -1, 5, 0, 300);
    TransTaskInfo f = makeTask("/u/d/a", 0, 0, top, top, 0, 100);
    f.nowSize = 40;
    const qint64 file = add(f);
    conn.updateProgress(row(file), 40);
    TransTaskInfo entry = row(top);
    trans.addRunTask(entry, 90, 0);

    EXPECT_EQ(trans.delTask(file), 0);
    EXPECT_EQ(row(top).fileSize, 200);
    EXPECT_EQ(probe.run(top).fileSize, 200);
    EXPECT_EQ(probe.run(top).doneSize, 50);
    EXPECT_EQ(probe.run(top).task.fileSize, 200);
}

// The child has a parent mid, so deleting it leaves the finished count at 5, and only the
// top-level row lowers it to 4. The removal message names list 2, although the row itself has
// taskType 0.
TEST_F(TaskOpsTest, DeletingFinishedTasksCountsOnlyTopLevelOnes)
{
    const qint64 top = add("/u/a", 0, 0, -1, -1, 10);
    const qint64 child = add("/u/d/b", 0, 0, 4, 4, 10);
    probe.setFnNum(5);
    EXPECT_EQ(trans.delTask(child), 0);
    EXPECT_EQ(probe.fnNum(), 5);
    EXPECT_EQ(trans.delTask(top), 0);
    EXPECT_EQ(probe.fnNum(), 4);
    const auto removed = rec.take(111);
    ASSERT_EQ(removed.size(), 2);
    EXPECT_EQ(removed[1].task.taskType, 2);
}

// Even with nothing to delete, the display gets an empty first page and one counter message, so it
// can clear what it shows.
TEST_F(TaskOpsTest, DeletingTheEmptyFinishedListSendsAnEmptyFirstPage)
{
    EXPECT_EQ(trans.delAll(2), 0);
    const auto page = rec.take(108);
    ASSERT_EQ(page.size(), 1);
    EXPECT_EQ(page[0].task.mid, -2);
    EXPECT_EQ(page[0].task.taskType, 2);
    EXPECT_EQ(page[0].msg, R"({"data":[]})");
    EXPECT_TRUE(page[0].msg2.isEmpty());
    EXPECT_EQ(rec.take(107).size(), 1);
}

TEST_F(TaskOpsTest, StopAndResumeAllLeaveTheOtherDirectionAlone)
{
    const qint64 up = add("/u/a", 0, 0, -1, -1, 1);
    const qint64 upFailed = add("/u/f", 0, 0, -1, -1, 2);
    const qint64 upDir = add("/u/d", 0, 1, -1, -1, 6, 0, 10);
    const qint64 dn = add("/d/a", 1, 0, -1, -1, 1);
    const qint64 dnDir = add("/d/d", 1, 1, -1, -1, 5, 0, 10);
    TransTaskInfo a = row(upDir), b = row(dnDir);
    trans.addRunTask(a, 0, 0);
    trans.addRunTask(b, 0, 0);
    // Only the copy in memory is set to 6 here, to prove that resumeAll resets the run entry to 5
    // as well as the row.
    probe.runRef(upDir).task.state = 6;

    EXPECT_EQ(trans.stopAll(0), 0);
    EXPECT_EQ(pool.stoppedTypes, QList<int>{0});
    EXPECT_EQ(stateOf(up), qMakePair(1, 1));
    EXPECT_EQ(stateOf(upDir), qMakePair(6, 1));
    EXPECT_EQ(stateOf(dn), qMakePair(1, 0));
    EXPECT_EQ(probe.run(upDir).task.ifStop, 1);
    EXPECT_EQ(probe.run(dnDir).task.ifStop, 0);
    // The stop flag for the list must not stay up once stopAll has returned; the pause lives in
    // the rows.
    EXPECT_FALSE(trans.isStop(0));

    EXPECT_EQ(trans.resumeAll(0), 0);
    EXPECT_EQ(stateOf(up), qMakePair(0, 0));
    // resumeAll takes the failed file back to 0, whereas resumeTask refuses a failed file that is
    // not paused.
    EXPECT_EQ(stateOf(upFailed), qMakePair(0, 0));
    EXPECT_EQ(stateOf(upDir), qMakePair(5, 0));
    EXPECT_EQ(probe.run(upDir).task.state, 5);
    EXPECT_EQ(stateOf(dn), qMakePair(1, 0));
    EXPECT_EQ(pool.wakes, QList<int>{0});
}

// Two rows have to survive: the upload and the finished download, which counts as part of list 2
// despite its taskType 1. The folder and the file make up the two downloads that bring the counter
// from 2 to 0.
TEST_F(TaskOpsTest, DeletingAllDownloadsEmptiesTheListAndItsFiles)
{
    const QString root = data.path() + "/dl";
    const qint64 top = add(root, 1, 1, -1, -1, 5);
    add(root + "/a", 1, 0, top, top, 10);
    const qint64 file = add(data.path() + "/f.bin", 1, 0, -1, -1, 0);
    const qint64 up = add("/u/a", 0, 0, -1, -1, 0);
    const qint64 finished = add(data.path() + "/old.bin", 1, 0, -1, -1, 10);
    touch("dl/a");
    touch("f.bin.tarvo");
    probe.setNum(1, 2);
    probe.setNum(0, 1);
    TransTaskInfo entry = row(top);
    trans.addRunTask(entry, 0, 0);

    EXPECT_EQ(trans.delAll(1), 0);
    EXPECT_FALSE(exists("dl"));
    EXPECT_FALSE(exists("f.bin.tarvo"));
    TransTaskInfo gone;
    EXPECT_EQ(conn.getTask(file, gone), 0);
    EXPECT_EQ(stateOf(up).first, 0);
    EXPECT_EQ(stateOf(finished).first, 10);
    EXPECT_EQ(sqliteCli(dbFile(), "select count(*) from trans_task;").trimmed(), "2") << sqliteCli(dbFile(), "select mid,fileName,taskType,state,parMid,rootMid from trans_task;").toStdString();
    EXPECT_EQ(probe.dnNum(), 0);
    EXPECT_FALSE(probe.hasRun(top));
    const auto counters = rec.take(107);
    ASSERT_FALSE(counters.isEmpty());
    // The last counter text gives dnNum as -1 although the counter itself reads 0.
    EXPECT_EQ(counters.last().msg, R"({"upNum":1,"dnNum":-1,"fnNum":0})");
    EXPECT_EQ(rec.take(108).size(), 1);
}
