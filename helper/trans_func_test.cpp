/*
 * Checks the task manager through its public calls: adding tasks, settling folders, restoring
 * counters after a start, keeping the running table and closing. Rows are put in by add or by the
 * manager itself, and the effect of a call is then read from the stored row, from private counters
 * through probe, from the calls noted by pool and from the messages kept by rec. Taking messages
 * by action number also empties that list, so a test can drop what its set-up sent.
 */
#include "base_db.h"
#include "db_conn.h"
#include "globals.h"
#include "helper_test_util.h"
#include "trans_func_fixture.h"
#include "log_funcs.h"
#include "trans_func.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

class TransFuncTest : public TransFuncFixture
{
protected:
    TransFuncTest() : TransFuncFixture("5") {}

    static TransTaskInfo task(const QString &name, int taskType, int type, qint64 parMid, qint64 rootMid, int state,
                              qint64 size = 0)
    {
        return makeTask(name, taskType, type, parMid, rootMid, state, size);
    }
    QString writeFile(const QString &name, int size)
    {
        const QString path = data.path() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
        return path;
    }
    int stateOf(qint64 mid)
    {
        TransTaskInfo r;
        EXPECT_EQ(conn.getTask(mid, r), 1);
        return r.state;
    }
    QString file() const { return dbFile(); }
};
} // namespace

TEST_F(TransFuncTest, TopLevelFileIsAddedOnceUntilItFinished)
{
    m_companyId.set("company");
    TransTaskInfo t = task(writeFile("a.bin", 5), 0, 0, -1, -1, 0);
    // The copy is made before the add and keeps mid -1, so it repeats the same request. addTask
    // fills the struct it is given: t gets its mid and the size found on disk, 5 instead of 0.
    TransTaskInfo again = t;
    EXPECT_EQ(trans.addTask(t, true, true), 1);
    EXPECT_GT(t.mid, 0);
    EXPECT_EQ(t.fileSize, 5);
    EXPECT_EQ(t.comId, "company");
    EXPECT_EQ(probe.upTotal(), 5);
    EXPECT_EQ(pool.wakes, QList<int>{0});

    // The first row is still unfinished, so the repeat adds nothing and returns 0. With that row
    // in state 10 the same path is accepted and becomes a second row.
    EXPECT_EQ(trans.addTask(again, true, false), 0);
    conn.updateTaskStateSimple(t, 10);
    EXPECT_EQ(trans.addTask(again, true, false), 1);
    EXPECT_EQ(sqliteCli(file(), "select count(*), min(comId) from trans_task;").toStdString(), "2|company\n");

    // While a folder listing adds its contents, the direction is not woken.
    trans.setWake(0, false);
    TransTaskInfo other = task(writeFile("b.bin", 1), 0, 0, -1, -1, 0);
    EXPECT_EQ(trans.addTask(other, true, true), 1);
    EXPECT_EQ(pool.wakes, QList<int>{0});
}

TEST_F(TransFuncTest, DownloadsGetTheFirstFreeName)
{
    const QString target = writeFile("report.tar.gz", 1);
    // The number goes before the first dot of the file name, so a double suffix stays whole.
    // Without a dot it goes at the end.
    EXPECT_EQ(CTransFunc::getUniqueName(target, 1), data.path() + "/report(1).tar.gz");
    writeFile("report(1).tar.gz", 1);
    EXPECT_EQ(CTransFunc::getUniqueName(target, 1), data.path() + "/report(2).tar.gz");
    EXPECT_EQ(CTransFunc::getUniqueName(data.path() + "/noext", 1), data.path() + "/noext(1)");

    // Both report.tar.gz and report(1).tar.gz are on disk, so the task gets number 2. Its size
    // stays the requested 10 and is not read from the 1-byte file.
    TransTaskInfo t = task(target, 1, 0, -1, -1, 0, 10);
    EXPECT_EQ(trans.addTask(t, true, false), 1);
    EXPECT_EQ(t.fileName, data.path() + "/report(2).tar.gz");
    EXPECT_EQ(t.fileSize, 10);
    EXPECT_EQ(probe.dnTotal(), 10);

    // A name an unfinished download will write to, or a temporary file
    // holds, is taken as well.
    TransTaskInfo other = task(target, 1, 0, -1, -1, 0, 10);
    // A different fileId makes this another file, not a repeat. Nothing has been written to
    // report(2).tar.gz yet; the first task's row alone holds that name, so the pick moves on to 3.
    other.fileId = "F2";
    EXPECT_EQ(trans.addTask(other, true, false), 1);
    EXPECT_EQ(other.fileName, data.path() + "/report(3).tar.gz");
    writeFile("half.bin.tarvo", 1);
    TransTaskInfo half = task(data.path() + "/half.bin", 1, 0, -1, -1, 0, 3);
    EXPECT_EQ(trans.addTask(half, true, false), 1);
    EXPECT_EQ(half.fileName, data.path() + "/half(1).bin");

    // Two different files to one free name in one request.
    TransTaskInfo a = task(data.path() + "/same.bin", 1, 0, -1, -1, 0, 1);
    a.fileId = "A";
    TransTaskInfo b = a;
    b.fileId = "B";
    EXPECT_EQ(trans.addTask(a, true, false), 1);
    EXPECT_EQ(trans.addTask(b, true, false), 1);
    EXPECT_EQ(a.fileName, data.path() + "/same.bin");
    EXPECT_EQ(b.fileName, data.path() + "/same(1).bin");

    // Once the first finished, its name is free again unless its file is there.
    conn.updateTaskStateSimple(a, 10);
    // The copy still asks for same.bin. No transfer ran, so the disk has no such file, and a row
    // in state 10 no longer holds its name.
    TransTaskInfo c = a;
    c.fileId = "C";
    EXPECT_EQ(trans.addTask(c, true, false), 1);
    EXPECT_EQ(c.fileName, data.path() + "/same.bin");
}

TEST_F(TransFuncTest, FolderLinkIsQueuedAsFile)
{
    ASSERT_TRUE(QDir(data.path()).mkdir("real"));
    ASSERT_TRUE(QFile::link(data.path() + "/real", data.path() + "/link"));
    // The request says folder, but the path is a link to one. The stored row shows both fields
    // changed: type from 1 to 0 and opertype from 3 to 1.
    TransTaskInfo t = task(data.path() + "/link", 0, 1, -1, -1, 0);
    t.opertype = 3;
    EXPECT_EQ(trans.addDirUpload(t, false), 1);
    TransTaskInfo row;
    ASSERT_EQ(conn.getTask(t.mid, row), 1);
    EXPECT_EQ(row.type, 0);
    EXPECT_EQ(row.opertype, 1);

    TransTaskInfo dir = task(data.path() + "/real", 0, 1, -1, -1, 0);
    EXPECT_EQ(trans.addDirUpload(dir, false), 1);
    EXPECT_EQ(dir.type, 1);
}

// /r holds files 2 and 3 and the folder s with file 1. File 1 fails, then 2 and 3 succeed. The top
// folder keeps state 5 while a file is still to run; when the last one ends, the earlier failure
// makes it 6 instead of 10.
TEST_F(TransFuncTest, FolderWhoseRemainingFilesFailedGoesToSix)
{
    const qint64 root = add(task("/r", 0, 1, -1, -1, 5, 30));
    const qint64 sub = add(task("/r/s", 0, 1, root, root, 5));
    TransTaskInfo f1 = task("/r/s/1", 0, 0, sub, root, 1, 10);
    f1.mid = add(f1);
    TransTaskInfo f2 = task("/r/2", 0, 0, root, root, 1, 10);
    f2.mid = add(f2);
    TransTaskInfo f3 = task("/r/3", 0, 0, root, root, 0, 10);
    f3.mid = add(f3);

    EXPECT_EQ(trans.checkDirEnd(f1, true), 0);
    EXPECT_EQ(stateOf(f1.mid), 2);
    EXPECT_EQ(stateOf(root), 5);
    EXPECT_EQ(trans.checkDirEnd(f2, false), 0);
    EXPECT_EQ(stateOf(root), 5);
    EXPECT_EQ(trans.checkDirEnd(f3, false), 0);
    EXPECT_EQ(stateOf(root), 6);
    EXPECT_EQ(stateOf(sub), 5);
    EXPECT_TRUE(rec.take(111).isEmpty());

    TransTaskInfo top = task("/top", 0, 0, -1, -1, 1);
    EXPECT_EQ(trans.checkDirEnd(top, false), 0);
}

// The end of file 1 finishes d and then s above it, while /r waits for file 2. The empty folder e
// has no file whose end could reach it, so it keeps state 5 until the top folder finishes and
// takes it along.
TEST_F(TransFuncTest, LastFileFinishesTheTopFolder)
{
    TransTaskInfo rootRec = task("/r", 0, 1, -1, -1, 5, 20);
    rootRec.mid = add(rootRec);
    const qint64 root = rootRec.mid;
    const qint64 sub = add(task("/r/s", 0, 1, root, root, 5));
    const qint64 deep = add(task("/r/s/d", 0, 1, sub, root, 5));
    const qint64 emptyDir = add(task("/r/e", 0, 1, root, root, 5));
    TransTaskInfo f1 = task("/r/s/d/1", 0, 0, deep, root, 1, 10);
    f1.mid = add(f1);
    TransTaskInfo f2 = task("/r/2", 0, 0, root, root, 1, 10);
    f2.mid = add(f2);
    // Counts one queued upload and enters the folder in the running table, so that finishing has
    // something to take back: upNum goes from 1 to 0 and the entry disappears.
    trans.addTaskItems(task("", 0, 0, -1, -1, 0), 1, {});
    trans.addRunTask(rootRec, 0, 0);
    rec.take(107);

    EXPECT_EQ(trans.checkDirEnd(f1, false), 0);
    EXPECT_EQ(stateOf(deep), 10);
    EXPECT_EQ(stateOf(sub), 10);
    EXPECT_EQ(stateOf(emptyDir), 5);
    EXPECT_EQ(trans.checkDirEnd(f2, false), 1);
    EXPECT_EQ(stateOf(root), 10);
    EXPECT_EQ(stateOf(emptyDir), 10);
    EXPECT_FALSE(probe.hasRun(root));
    EXPECT_EQ(probe.fnNum(), 1);
    EXPECT_EQ(probe.upNum(), 0);

    auto removed = rec.take(111);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0].task.mid, root);
    auto counters = rec.take(107);
    ASSERT_EQ(counters.size(), 1);
    EXPECT_EQ(counters[0].msg, R"({"upNum":0,"dnNum":-1,"fnNum":1})");
}

// Top-level rows are counted and children are not: a, b and d make 3 uploads, c is 1 download.
// Bytes done are 40 for a, 0 for b and 150 for d, which is 100 from its finished file plus 50 from
// the partial one.
TEST_F(TransFuncTest, ResumeRestoresCountersTotalsAndRunningFolders)
{
    TransTaskInfo running = task("/a", 0, 0, -1, -1, 1, 100);
    const qint64 runMid = add(running);
    db.execSql("update trans_task set progress=40 where mid=?", {runMid});
    const qint64 pausedMid = add([&] { auto t = task("/b", 0, 0, -1, -1, 1, 50); t.ifStop = 1; return t; }());
    const qint64 dir = add(task("/d", 0, 1, -1, -1, 5, 300));
    add(task("/d/1", 0, 0, dir, dir, 10, 100));
    const qint64 part = add(task("/d/2", 0, 0, dir, dir, 1, 200));
    db.execSql("update trans_task set progress=50 where mid=?", {part});
    const qint64 cut = add(task("/c", 1, 1, -1, -1, 1));
    add(task("/done", 1, 0, -1, -1, 10, 7));

    ASSERT_EQ(trans.resumeLastTrans(1), 0);
    EXPECT_EQ(probe.upNum(), 3);
    EXPECT_EQ(probe.dnNum(), 1);
    EXPECT_EQ(probe.fnNum(), 1);
    EXPECT_EQ(probe.upTotal(), 100 + 50 + 300);
    EXPECT_EQ(probe.upDone(), 40 + 0 + 150);
    // Interrupted rows go back from state 1 to 0 to be picked again, while the paused row keeps
    // its state.
    EXPECT_EQ(stateOf(runMid), 0);
    EXPECT_EQ(stateOf(pausedMid), 1);
    EXPECT_EQ(stateOf(part), 0);
    EXPECT_EQ(stateOf(cut), 0);
    ASSERT_TRUE(probe.hasRun(dir));
    EXPECT_EQ(probe.run(dir).doneSize, 150);
    EXPECT_EQ(probe.run(dir).task.nowSize, 150);
    // Folder d, found in state 5, is the one entry in the running table; the unfinished files and
    // folder c, found in state 1, get none.
    EXPECT_EQ(probe.runCount(), 1);
    EXPECT_EQ(pool.inits, 1);
    EXPECT_EQ(pool.wakes, (QList<int>{0, 1}));
    auto counters = rec.take(107);
    ASSERT_FALSE(counters.isEmpty());
    EXPECT_EQ(counters.last().msg, R"({"upNum":3,"dnNum":1,"fnNum":1})");

    // A second resume is refused with -1 and does not touch the pool until init() has run again.
    EXPECT_EQ(trans.resumeLastTrans(1), -1);
    EXPECT_EQ(pool.inits, 1);
    ASSERT_EQ(trans.init(), 0);
    EXPECT_EQ(trans.resumeLastTrans(1), 0);
    EXPECT_EQ(pool.inits, 2);
}

TEST_F(TransFuncTest, ResumeWithoutAutoStartPausesEverything)
{
    add(task("/a", 0, 0, -1, -1, 0, 1));
    add(task("/b", 1, 1, -1, -1, 5));
    add(task("/c", 1, 0, -1, -1, 10));
    // Without auto start both unfinished rows get ifStop 1, whatever their state or direction. The
    // finished row is left alone, hence the 2 in the log.
    ASSERT_EQ(trans.resumeLastTrans(0), 0);
    EXPECT_EQ(sqliteCli(file(), "select fileName, ifStop from trans_task order by mid;").toStdString(),
              "/a|1\n/b|1\n/c|0\n");
    EXPECT_TRUE(readText(data.logDir() + "/trans.log").contains("set all stop:2"));
}

TEST_F(TransFuncTest, RunningTableTracksFolderProgress)
{
    TransTaskInfo dir = task("/d", 1, 1, -1, -1, 5, 200);
    dir.mid = add(dir);
    EXPECT_EQ(trans.addRunTask(dir, 20, 0), 0);
    EXPECT_EQ(dir.nowSize, 20);
    TransTaskInfo again = dir;
    // A second add for the same mid keeps the first entry, so the 99 bytes are dropped and 20
    // remain.
    EXPECT_EQ(trans.addRunTask(again, 99, 1), 0);
    EXPECT_EQ(probe.run(dir.mid).doneSize, 20);

    // The starting 20 bytes plus 80 make 100 of 200, thus 50 percent. The direction's total gets
    // the 80 alone. A negative amount takes bytes back: 90 of 200 is 45 percent.
    EXPECT_EQ(trans.addDoneSize(dir, 80, true), 50);
    EXPECT_EQ(dir.progress, 50);
    EXPECT_EQ(probe.run(dir.mid).speedBytes, 80);
    EXPECT_EQ(probe.dnDone(), 80);
    EXPECT_EQ(trans.addDoneSize(dir, -10, false), 45);
    TransTaskInfo none;
    none.mid = 0;
    EXPECT_EQ(trans.addDoneSize(none, 5, false), 0);
    none.mid = 12345;
    EXPECT_EQ(trans.addDoneSize(none, 5, false), -1);
    EXPECT_EQ(trans.setRunTaskSize(12345, 1), -1);
    EXPECT_EQ(trans.setRunTaskSize(dir.mid, 400), 0);
    EXPECT_EQ(probe.run(dir.mid).task.fileSize, 400);

    EXPECT_EQ(trans.saveProgress(dir.mid), 0);
    EXPECT_EQ(trans.saveProgress(12345), -1);
    EXPECT_EQ(sqliteCli(file(), "select progress from trans_task;").toStdString(), "90\n");

    trans.setThdFile(1, 9, "x.bin", false);
    trans.setThdFile(1, 10, "y.bin", false);
    EXPECT_EQ(probe.slotName(1, 9), "x.bin");
    trans.setThdFile(1, 9, QString(), true);
    EXPECT_EQ(probe.slotName(1, 9), "");

    trans.removeRunTasksOfType(0);
    EXPECT_TRUE(probe.hasRun(dir.mid));
    trans.removeRunTasksOfType(1);
    EXPECT_FALSE(probe.hasRun(dir.mid));
}

// A count of 0 is sent as 0 for the direction that changed and as -1 for the other. With refresh
// 1, as in the last call, the changed direction's 0 is sent as -1 too. The first call sends
// nothing, so four calls give three messages.
TEST_F(TransFuncTest, CountersShowZeroOnlyForTheChangedDirection)
{
    trans.changeTaskNum(0, true, false, 0);
    trans.changeTaskNum(0, false, true, 0);
    trans.changeTaskNum(1, true, true, 0);
    trans.changeTaskNum(1, false, true, 1);
    auto msgs = rec.take(107);
    ASSERT_EQ(msgs.size(), 3);
    EXPECT_EQ(msgs[0].msg, R"({"upNum":0,"dnNum":-1,"fnNum":0})");
    EXPECT_EQ(msgs[1].msg, R"({"upNum":-1,"dnNum":1,"fnNum":0})");
    EXPECT_EQ(msgs[2].msg, R"({"upNum":-1,"dnNum":-1,"fnNum":0})");
    EXPECT_EQ(msgs[0].task.mid, -2);
}

TEST_F(TransFuncTest, CloseServHoldsBothDirectionsAndEmptiesRunningTable)
{
    TransTaskInfo dir = task("/d", 0, 1, -1, -1, 5, 1);
    dir.mid = add(dir);
    trans.addRunTask(dir, 0, 0);
    // Closing leaves both directions held, and the hold on uploads is gone again after the next
    // init().
    EXPECT_EQ(trans.closeServ(), 0);
    EXPECT_EQ(probe.runCount(), 0);
    EXPECT_TRUE(trans.isStop(0));
    EXPECT_TRUE(trans.isStop(1));
    EXPECT_EQ(pool.stops, 1);
    ASSERT_EQ(trans.init(), 0);
    EXPECT_FALSE(trans.isStop(0));
}

TEST_F(TransFuncTest, InitFailsWithoutDatabaseFolder)
{
    g_dataDir.set(data.path() + "/missing");
    EXPECT_EQ(trans.init(), -1);
}
