/*
 * Keeps the queue of uploads and downloads: it records tasks in the trans_task table, wakes the
 * worker pool, follows folder tasks to their end and tells the display what changed. Counters,
 * byte totals, shown rows and running folders are held in memory under m_lock; after init has
 * opened the database, resumeLastTrans rebuilds them from the rows. Finished work comes in through
 * addDoneSize, checkDirEnd and onTaskFinished, and a one-second timer turns byte counts into speed
 * messages. Pausing a folder or a whole direction raises that direction's stop flag first, then
 * stops the workers and marks the rows.
 */
#include "trans_func.h"

#include "base_db.h"
#include "batch_msg.h"
#include "globals.h"
#include "log_funcs.h"
#include "misc.h"
#include "work_pool_if.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QWriteLocker>

#include <algorithm>

namespace {
// Worker slots per direction; setThdFile ignores an index outside 0 to 9.
const int kSlotCount = 10;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Rounds down, so 1 of 3 gives 33, and a size of 0 gives 0 instead of a division by zero. The
// result isn't capped at 100.
int percent(qint64 done, qint64 size)
{
    return size == 0 ? 0 : static_cast<int>(done * 100 / size);
}

// Written by hand: the display expects the keys in this order, which a
// QJsonObject (sorted keys) would not keep.
QByteArray countersJson(qint32 up, qint32 dn, qint32 fn)
{
    return QString(R"({"upNum":%1,"dnNum":%2,"fnNum":%3})").arg(up).arg(dn).arg(fn).toUtf8();
}

// The mid -2 marks a message that concerns no single task; queueActionMsg lets it pass whatever
// folder the display shows.
TransTaskInfo messageRecord(int taskType)
{
    TransTaskInfo t;
    t.mid = -2;
    t.taskType = taskType;
    return t;
}
} // namespace

// The lock is recursive because methods call others that take it again, such as checkDirEnd
// calling setRootErr. Readers here take the write lock too: a thread holding a Qt read lock can't
// go on to take the write lock, so one read lock around such a call would hang.
CTransFunc::CTransFunc(CBaseDb *db, QObject *parent)
    : QObject(parent), m_pDb(db), m_conn(db), m_lock(new QReadWriteLock(QReadWriteLock::Recursive)),
      m_msg(new CBatchMsg(this, this))
{
}

CTransFunc::~CTransFunc()
{
    release();
    // The "trans" log stays open: the process writes its last lines after the
    // service thread has ended.
    delete m_lock;
}

// Returns a copy made under the lock, since setUser may replace the string from another thread.
QString CTransFunc::userId() const
{
    QWriteLocker locker(m_lock);
    return m_userId;
}

// Returns 1 when the task was added, 0 when it exists already and -1 on a database error. The new
// row's id is left in task.mid. The task counters don't change here: addTaskItems raises them for
// a whole batch.
int CTransFunc::addTask(TransTaskInfo &task, bool checkDup, bool push)
{
    // Tasks with rootMid -1 are always checked for duplicates, those inside a folder only when the
    // caller asks for it.
    if (task.rootMid == -1 || checkDup) {
        QString count;
        if (m_conn.getTaskCount(task, count) < 0)
            return -1;
        if (task.rootMid == -1)
            writeTransLog("getTaskCount sCount:" + count);
        if (count != "0")
            return 0;
    }
    // An upload's size is read from disk; a download must arrive with its size set.
    if (task.taskType == 0 && task.type == 0)
        task.fileSize = CMisc::getFileSize(task.fileName);
    if (task.comId.isEmpty())
        task.comId = m_companyId.get();

    qint64 mid = -1;
    {
        // A download's name is picked and recorded in one step, so two tasks
        // added at once never pick the same free name.
        QMutexLocker names(&m_nameLock);
        if (task.taskType == 1) {
            // The disk alone isn't enough: a queued download that hasn't started has no file yet,
            // and only its row shows that the name is in use.
            auto taken = [this](const QString &name) { return isNameTaken(name) || downloadUses(name); };
            if (taken(task.fileName))
                task.fileName = getUniqueName(task.fileName, 1, taken);
        }
        if (m_conn.insertTask(task, mid) < 0)
            return -1;
    }
    task.mid = mid;

    if (push)
        emitTaskItem(task, task.taskType);
    // Only a top-level file adds its size here. A file inside a folder has another parMid and is
    // left out of the total.
    if (task.parMid == -1 && task.type == 0) {
        {
            QWriteLocker locker(m_lock);
            if (task.taskType == 0)
                m_upTotal += task.fileSize;
            else
                m_dnTotal += task.fileSize;
        }
        if (push)
            emitTypeSummary(task.taskType);
    }
    // While setWake has switched this off, tasks can be added without waking the pool each time;
    // wakeWorkers then does it once.
    const bool wake = task.taskType == 0 ? m_upWake.load() : m_dnWake.load();
    if (push && wake && m_pool)
        m_pool->wakeUp(task.taskType);
    return 1;
}

// Asks isSymLink as well, because exists() follows links and says false for a link whose target is
// gone.
bool CTransFunc::isNameTaken(const QString &path)
{
    // The temporary file of a download holds its name too: a second task
    // writing there would mix two files into one.
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink() || QFileInfo::exists(path + ".tarvo") ||
           QFileInfo(path + ".tarvo").isSymLink();
}

// Only rows below state 10 count, so a finished download no longer reserves its name.
bool CTransFunc::downloadUses(const QString &path)
{
    QString count;
    const int r = m_pDb->queryValue("select count(*) from trans_task where taskType=1 and fileName=? and state<10",
                                    count, {path});
    // Unknown counts as taken: a name too many costs nothing.
    return r < 0 || (r == 1 && count != "0");
}

// Gives a recorded task a new name under the same m_nameLock as addTask, so neither can pick a
// name the other is about to record. The result carries a number even if the present name is free.
// On a database error it is empty and task.fileName stays unchanged.
QString CTransFunc::claimFreeName(TransTaskInfo &task)
{
    QMutexLocker names(&m_nameLock);
    auto taken = [this](const QString &name) { return isNameTaken(name) || downloadUses(name); };
    const QString name = getUniqueName(task.fileName, 1, taken);
    if (m_pDb->execSql("update trans_task set fileName=? where mid=?", {name, task.mid}) < 0)
        return QString();
    task.fileName = name;
    return name;
}

// This form looks only at the disk, not at names that queued downloads hold in the table.
QString CTransFunc::getUniqueName(const QString &path, int n)
{
    return getUniqueName(path, n, &CTransFunc::isNameTaken);
}

// Numbers the name before its first dot: "/d/a.tar.gz" becomes "/d/a(1).tar.gz", then
// "/d/a(2).tar.gz", until taken says no. The path itself is never tried, so callers check it first
// if it may be kept.
QString CTransFunc::getUniqueName(const QString &path, int n, const std::function<bool(const QString &)> &taken)
{
    const QFileInfo info(path);
    const QString folder = info.path();
    const QString base = info.baseName();
    const QString suffix = info.completeSuffix();
    for (;; ++n) {
        QString name = QString("%1/%2(%3)").arg(folder, base).arg(n);
        if (!suffix.isEmpty())
            name += "." + suffix;
        if (!taken(name))
            return name;
    }
}

// The duplicate check is always on here, and the result is that of addTask. For a link the type
// has to change before that call, because addTask reads the size from disk only for type 0.
int CTransFunc::addDirUpload(TransTaskInfo &task, bool push)
{
    if (CMisc::isDirLink(task.fileName)) {
        // A linked folder is sent as the file it points at, never walked.
        task.type = 0;
        task.opertype = 1;
        debugLog("dir is link,add file " + task.fileName);
    }
    return addTask(task, true, push);
}

// Closes a batch of addTask calls. Only count moves the counter; added merely supplies the rows to
// show. The counter is raised first, so that the messages sent afterwards carry the new number.
int CTransFunc::addTaskItems(const TransTaskInfo &task, int count, const QList<TransTaskInfo> &added)
{
    {
        QWriteLocker locker(m_lock);
        if (task.taskType == 0)
            m_upNum += count;
        else
            m_dnNum += count;
    }
    pushNewItems(task, added);
    emitSummary(task, false);
    emitCounters();
    return 0;
}

void CTransFunc::wakeWorkers(int taskType)
{
    if (m_pool)
        m_pool->wakeUp(taskType);
}

// Index 0 stands for the uploads, 1 for the downloads and 2 for the finished list; other values
// are clamped into that range. A parMid of -1 means the top level.
int CTransFunc::setCurParId(int index, qint64 parMid)
{
    index = qBound(0, index, 2);
    QWriteLocker locker(m_lock);
    m_curParId[index] = parMid;
    return 0;
}

bool CTransFunc::isStop(int taskType) const
{
    return taskType == 0 ? m_upStop.load() : m_dnStop.load();
}

void CTransFunc::setStop(int taskType, bool stop)
{
    (taskType == 0 ? m_upStop : m_dnStop).store(stop);
}

void CTransFunc::setWake(int taskType, bool wake)
{
    (taskType == 0 ? m_upWake : m_dnWake).store(wake);
}

// Records the end of one file of a folder task and settles the folders above it. Returns 1 when
// the whole folder has finished, 0 when it hasn't or the file belongs to no folder, and -1 on a
// database error. A failed file gets state 2, a finished one state 10.
int CTransFunc::checkDirEnd(TransTaskInfo &task, bool failed)
{
    if (task.rootMid < 1)
        return 0;
    // A query without a row reads as "0", so the comparisons below need no extra case.
    auto count = [this](const QString &sql, const QVariantList &binds, QString &out) {
        writeTransLog("sql:" + sql);
        const int r = m_pDb->queryValue(sql, out, binds);
        if (r == 0)
            out = "0";
        return r;
    };

    if (failed) {
        // The state change and the count share one lock. When two files end at once, the later one
        // therefore sees the earlier one's new state, and one of them finds that nothing is
        // running any more.
        QWriteLocker locker(m_lock);
        m_conn.updateTaskState(task, 2);
        QString running;
        if (count("select count(*) from trans_task where rootMid=? and type=0 and state<2", {task.rootMid}, running) <
            0)
            return -1;
        writeTransLog("dir file running count:" + running);
        if (running == "0")
            setRootErr(task);
        return 0;
    }

    {
        QWriteLocker locker(m_lock);
        m_conn.updateTaskStateSimple(task, 10);
        // Settle the folders above the file whose contents have all finished.
        qint64 parMid = task.parMid;
        // Climbs from the file's folder towards the root. For a file in top/a/b, b is closed if
        // nothing in it is unfinished, then a is checked the same way; the first folder with
        // something left ends the climb. The top folder is handled below.
        while (parMid != -1 && parMid != task.rootMid) {
            QString left;
            if (count("select count(*) from trans_task where parMid=? and state<10", {parMid}, left) < 0)
                return -1;
            if (left != "0")
                break;
            TransTaskInfo folder;
            if (m_conn.getTask(parMid, folder) != 1)
                return -1;
            if (m_conn.updateTaskStateSimple(folder, 10) < 0)
                return -1;
            parMid = folder.parMid;
        }
        QString remain;
        if (count("select count(*) from trans_task where rootMid=? and type=0 and state<10", {task.rootMid}, remain) < 0)
            return -1;
        writeTransLog("dir file remain count:" + remain);
        if (remain != "0") {
            QString errCount;
            if (count("select count(*) from trans_task where rootMid=? and type=0 and state=2", {task.rootMid},
                      errCount) < 0)
                return -1;
            writeTransLog("dir file err count:" + errCount);
            // With 3 files left and 3 of them failed, nothing can move on and the folder goes into
            // error. With only 2 failed, one is still to come and the folder stays as it is.
            if (errCount == remain)
                setRootErr(task);
            return 0;
        }
    }

    {
        // A walk that had to leave entries out marks the folder task with its
        // error: the folder is then incomplete, not finished.
        TransTaskInfo top;
        if (m_conn.getTask(task.rootMid, top) == 1 && !top.md5.isEmpty()) {
            setRootErr(task);
            return 0;
        }
    }
    // Every file under the top folder has finished: finish the folder.
    TransTaskInfo root;
    root.mid = task.rootMid;
    root.parMid = -1;
    root.type = 1;
    root.taskType = task.taskType;
    if (m_conn.updateTaskStateSimple(root, 10) < 0)
        return -1;
    // Folders without files are never reached by the climb from a finished file, so whatever is
    // still open under the root is closed in one statement.
    const QString sql = "update trans_task set state=10, stateDate=datetime('now','localtime') where rootMid=? and "
                        "type=1 and state<10";
    writeTransLog("sql:" + sql);
    const int rows = m_pDb->execSql(sql, {task.rootMid});
    if (rows < 0)
        return -1;
    writeTransLog(QString("not end dir count:%1").arg(rows));
    bool showFinished = false;
    {
        QWriteLocker locker(m_lock);
        // Raised before changeTaskNum runs, because that message carries the finished count as
        // well.
        ++m_fnNum;
        showFinished = m_curParId[2] == -1;
    }
    removeRunTask(task.rootMid);
    if (showFinished) {
        TransTaskInfo row;
        if (m_conn.getTask(task.rootMid, row) == 1)
            emitTaskItem(row, 2);
    }
    CMisc::emitActionMsg(root, 111, QByteArray(), QByteArray(), nullptr);
    changeTaskNum(task.taskType, false, true, 0);
    return 1;
}

// Puts the top folder into state 6 in the table and, if it has one, in its run entry. The entry
// stays in place with its byte counts, so resumeDirChildren can set it back to 5 and go on from
// there; meanwhile onTimeout passes over it.
int CTransFunc::setRootErr(const TransTaskInfo &task)
{
    QWriteLocker locker(m_lock);
    TransTaskInfo root;
    if (m_conn.getTask(task.rootMid, root) != 1)
        return -1;
    auto it = m_runTasks.find(root.mid);
    if (it != m_runTasks.end()) {
        it->task.progress = percent(it->doneSize, it->fileSize);
        it->task.state = 6;
    }
    m_conn.updateTaskState(root, 6);
    return 0;
}

// Counts a finished top-level task and shows its row if the finished list is open at its folder.
// The row is read again from the table, so that the display gets the stored state and date.
int CTransFunc::onTaskFinished(const TransTaskInfo &task)
{
    bool showFinished = false;
    {
        QWriteLocker locker(m_lock);
        if (task.parMid == -1)
            ++m_fnNum;
        showFinished = task.parMid == m_curParId[2];
    }
    // Only a top folder has a run entry to drop; a subfolder carries the rootMid of its top
    // folder.
    if (task.type == 1 && task.rootMid < 0)
        removeRunTask(task.mid);
    if (showFinished) {
        TransTaskInfo row;
        if (m_conn.getTask(task.mid, row) != 1)
            return -1;
        emitTaskItem(row, 2);
    }
    return 0;
}

// Rebuilds counters, totals and run entries from the table and then starts the pool. It works once
// after each init and returns -1 on a second call. With autoStart 0 the rows are marked as paused
// before they are read, so the loop below requeues nothing.
int CTransFunc::resumeLastTrans(int autoStart)
{
    // The exchange tests and sets in one step, so two callers can't both add the same sizes to the
    // totals.
    if (m_resumed.exchange(true))
        return -1;

    QString finished;
    if (m_pDb->queryValue("select count(*) from trans_task where state=10 and parMid=-1", finished) < 0)
        return -1;
    {
        QWriteLocker locker(m_lock);
        m_fnNum = finished.toInt();
    }

    if (autoStart == 0) {
        const int rows = m_pDb->execSql("update trans_task set ifStop=1 where state<10 and ifStop=0");
        writeTransLog(QString("set all stop:%1").arg(rows));
        getTransListJson(-1, 0, 0, -1, QString(), true, nullptr);
        getTransListJson(-1, 1, 0, -1, QString(), true, nullptr);
    }

    QList<TransTaskInfo> tasks;
    if (m_conn.getUnfinishedTopTasks(tasks) < 0)
        return -1;
    debugLog(QString("resume count %1").arg(tasks.size()));

    // Files in state 1 were being transferred when the process ended. No worker has them now, so
    // they go back to 0 to be picked again.
    const QString requeueFiles = "update trans_task set state=0 where rootMid=? and type=0 and state=1";
    for (TransTaskInfo &task : tasks) {
        // Only counts, without a message for each task; one message with the final numbers follows
        // the loop.
        changeTaskNum(task.taskType, true, false, 0);
        if (task.type == 0) {
            if (task.state == 1 && task.ifStop == 0)
                m_conn.updateTaskStateSimple(task, 0);
            addTotalSize(task.taskType, false, task.fileSize);
            addTotalSize(task.taskType, true, task.nowSize);
            continue;
        }
        // Past its scan, a folder keeps its place and only its interrupted files are queued again.
        if (task.state != 1) {
            if (task.ifStop == 0)
                m_pDb->execSql(requeueFiles, {task.mid});
            if (task.fileSize != 0) {
                addTotalSize(task.taskType, false, task.fileSize);
                QString doneText, partText;
                m_pDb->queryValue("select ifnull(sum(fileSize),0) from trans_task where rootMid=? and state=10 and "
                                  "type=0",
                                  doneText, {task.mid});
                m_pDb->queryValue("select ifnull(sum(progress),0) from trans_task where rootMid=? and state<10 and "
                                  "type=0",
                                  partText, {task.mid});
                // Whole sizes of the finished files plus the bytes stored for the others: finished
                // files of 100 and 50 bytes and one with 30 bytes sent give 180.
                const qint64 done = doneText.toLongLong() + partText.toLongLong();
                addTotalSize(task.taskType, true, done);
                addRunTask(task, done, 0);
            }
        } else if (task.ifStop == 0) {
            // Its scan or listing was cut off: it starts again from the beginning.
            m_conn.updateTaskStateSimple(task, 0);
            m_pDb->execSql(requeueFiles, {task.mid});
        }
    }

    qint32 up, dn;
    {
        QWriteLocker locker(m_lock);
        up = m_upNum;
        dn = m_dnNum;
    }
    emitCountersWith(up == 0 ? -1 : up, dn == 0 ? -1 : dn);
    emitSummary(messageRecord(0), false);
    // The pool comes last, when rows and totals are settled, so that no worker starts on a row
    // that is still being reset.
    if (m_pool)
        m_pool->initPool();
    if (!tasks.isEmpty() && m_pool) {
        m_pool->wakeUp(0);
        m_pool->wakeUp(1);
    }
    return 0;
}

// Resets the state in memory and opens the database; it must run before resumeLastTrans, whose
// once-only flag it clears. It may be called again, but the worker slots and the message batch are
// set up only the first time. If the database can't be opened it returns -1 before that, so a
// later call still does it.
int CTransFunc::init()
{
    writeTransLog("begin init2...");
    m_upStop = false;
    m_dnStop = false;
    m_resumed = false;
    {
        QWriteLocker locker(m_lock);
        m_upNum = m_dnNum = 0;
        m_upTotal = m_upDone = m_dnTotal = m_dnDone = 0;
        m_upShown.clear();
        m_dnShown.clear();
    }
    writeTransLog("begin openDb");
    const int r = m_pDb->openDb(0, "main");
    writeTransLog(QString("openDb:%1").arg(r));
    if (r != 0)
        return -1;
    m_pDb->createTransTable();
    writeTransLog("table over 1");
    bool first = false;
    {
        QWriteLocker locker(m_lock);
        for (auto &id : m_curParId)
            id = -1;
        if (!m_inited) {
            m_inited = true;
            first = true;
            m_upThdFiles = QVector<ThdFileSlot>(kSlotCount);
            m_dnThdFiles = QVector<ThdFileSlot>(kSlotCount);
        }
    }
    // Outside m_lock: the speed-up call may wait for the service.
    if (first)
        m_msg->init();
    return 0;
}

int CTransFunc::setUser(const QString &userId, const QString &token)
{
    {
        QWriteLocker locker(m_lock);
        m_userId = userId;
    }
    g_token.set(token);
    return 0;
}

// A QTimer has to be created and started in the thread that owns it, so a call from another thread
// is queued to that thread and waited for. The owning thread must be running its event loop, or
// the caller waits without end.
int CTransFunc::initLocal()
{
    if (QThread::currentThread() != thread()) {
        int result = -1;
        if (!QMetaObject::invokeMethod(this, "initLocal", Qt::BlockingQueuedConnection, Q_RETURN_ARG(int, result)))
            return -1;
        return result;
    }
    debugLog(QString("initLocal %1").arg(reinterpret_cast<quintptr>(QThread::currentThread()), 0, 16));
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &CTransFunc::onTimeout);
    }
    m_timer->start(1000);
    return 0;
}

// Changes to the owning thread like initLocal, but only while that thread runs: a finished one
// would never answer the blocking call, and the work is then done by the caller.
int CTransFunc::release()
{
    if (QThread::currentThread() != thread() && thread() && thread()->isRunning()) {
        int result = -1;
        if (!QMetaObject::invokeMethod(this, "release", Qt::BlockingQueuedConnection, Q_RETURN_ARG(int, result)))
            return -1;
        return result;
    }
    m_msg->release();
    if (m_timer) {
        m_timer->stop();
        delete m_timer;
        // Set to null so that a second call, such as the destructor's, finds nothing to stop and a
        // later initLocal makes a new timer.
        m_timer = nullptr;
    }
    // Ends the service thread's event loop; never the main thread's.
    QCoreApplication *app = QCoreApplication::instance();
    if (thread() && (!app || thread() != app->thread()))
        thread()->quit();
    writeTransLog("trans thread quit");
    return 0;
}

// The stop flags stay up after this call; init lowers them again. Once the entries are cleared
// saveProgress has nothing left to write, so progress worth keeping must be saved before.
int CTransFunc::closeServ()
{
    debugLog("closeServ ready");
    {
        QWriteLocker locker(m_lock);
        m_runTasks.clear();
    }
    m_upStop = true;
    m_dnStop = true;
    if (m_pool)
        m_pool->stopAll();
    return 0;
}

// Starts following a folder task. An entry that exists already is left alone with its counts; only
// task.nowSize is set in both cases. With scanning set, onTimeout reports the size found so far
// instead of a speed.
int CTransFunc::addRunTask(TransTaskInfo &task, qint64 bytes, int scanning)
{
    task.nowSize = bytes;
    QWriteLocker locker(m_lock);
    if (m_runTasks.contains(task.mid))
        return 0;
    RunTaskInfo info;
    info.fileSize = task.fileSize;
    info.doneSize = bytes;
    info.startMs = nowMs();
    info.task = task;
    info.scanning = scanning;
    m_runTasks.insert(task.mid, info);
    return 0;
}

// Changes the size that the scan message shows. The entry's own fileSize, on which the percentage
// rests, isn't touched.
int CTransFunc::setRunTaskSize(qint64 mid, qint64 size)
{
    QWriteLocker locker(m_lock);
    auto it = m_runTasks.find(mid);
    if (it == m_runTasks.end())
        return -1;
    it->task.fileSize = size;
    return 0;
}

// Adds bytes to a folder's entry and to the total of its direction, and returns the new
// percentage: 50 more bytes on an entry of 200 with 50 done give 50. Without an entry it returns
// -1 and the total stays as it was. countSpeed is for bytes that should show up in the speed.
int CTransFunc::addDoneSize(TransTaskInfo &task, qint64 bytes, bool countSpeed)
{
    if (task.mid <= 0)
        return 0;
    QWriteLocker locker(m_lock);
    auto it = m_runTasks.find(task.mid);
    if (it == m_runTasks.end())
        return -1;
    it->doneSize += bytes;
    if (countSpeed)
        it->speedBytes += bytes;
    const int pct = percent(it->doneSize, it->fileSize);
    it->task.nowSize = it->doneSize;
    it->task.progress = pct;
    if (task.taskType == 0)
        m_upDone += bytes;
    else
        m_dnDone += bytes;
    if (pct >= 0)
        task.progress = pct;
    return pct;
}

void CTransFunc::addTotalSize(int taskType, bool done, qint64 bytes)
{
    QWriteLocker locker(m_lock);
    if (taskType == 0)
        (done ? m_upDone : m_upTotal) += bytes;
    else
        (done ? m_dnDone : m_dnTotal) += bytes;
}

void CTransFunc::removeRunTask(qint64 mid)
{
    QWriteLocker locker(m_lock);
    m_runTasks.remove(mid);
}

void CTransFunc::removeRunTasksOfType(int taskType)
{
    QWriteLocker locker(m_lock);
    for (auto it = m_runTasks.begin(); it != m_runTasks.end();) {
        if (it->task.taskType == taskType)
            it = m_runTasks.erase(it);
        else
            ++it;
    }
}

// A positive mid saves that one entry, any other value saves them all. An unknown mid gives -1,
// except that with no entries at all the result is 0.
int CTransFunc::saveProgress(qint64 mid)
{
    QWriteLocker locker(m_lock);
    if (m_runTasks.isEmpty())
        return 0;
    if (mid > 0) {
        auto it = m_runTasks.find(mid);
        if (it == m_runTasks.end())
            return -1;
        return m_conn.updateProgress(it->task, it->task.nowSize);
    }
    for (auto it = m_runTasks.begin(); it != m_runTasks.end(); ++it)
        m_conn.updateProgress(it->task, it->task.nowSize);
    return 0;
}

// Notes which file a worker is busy with; the time lets lastFileName find the newest. Clearing
// leaves the time alone, since empty names are passed over there.
void CTransFunc::setThdFile(int taskType, int index, const QString &name, bool clear)
{
    if (index < 0 || index >= kSlotCount)
        return;
    QWriteLocker locker(m_lock);
    QVector<ThdFileSlot> &workerSlots = taskType == 0 ? m_upThdFiles : m_dnThdFiles;
    // The slots have no size until init has run for the first time.
    if (index >= workerSlots.size())
        return;
    if (clear) {
        workerSlots[index].name.clear();
    } else {
        workerSlots[index].name = name;
        workerSlots[index].time = nowMs();
    }
}

// Moves a counter by one and, if asked, sends all three. When the last upload ends and no download
// waits, the display gets 0 for uploads and -1 for downloads; with refresh 1, as delTask uses it,
// it gets -1 for both. Any taskType other than 1 counts as an upload.
void CTransFunc::changeTaskNum(int taskType, bool increment, bool send, int refresh)
{
    QByteArray text;
    {
        QWriteLocker locker(m_lock);
        qint32 &num = taskType == 1 ? m_dnNum : m_upNum;
        num += increment ? 1 : -1;
        if (!send)
            return;
        // 0 means "show nothing" (-1) except for the count that just changed,
        // which the display must see drop to 0.
        qint32 up = m_upNum == 0 ? -1 : m_upNum;
        qint32 dn = m_dnNum == 0 ? -1 : m_dnNum;
        if (refresh != 1) {
            if (taskType == 1 && m_dnNum == 0)
                dn = 0;
            if (taskType != 1 && m_upNum == 0)
                up = 0;
        }
        text = countersJson(up, dn, m_fnNum);
    }
    CMisc::emitActionMsg(messageRecord(taskType), 107, text, QByteArray(), nullptr);
}

// No counter has just changed here, so both zeros are sent as -1, unlike in changeTaskNum.
void CTransFunc::emitCounters()
{
    qint32 up, dn;
    {
        QWriteLocker locker(m_lock);
        up = m_upNum == 0 ? -1 : m_upNum;
        dn = m_dnNum == 0 ? -1 : m_dnNum;
    }
    emitCountersWith(up, dn);
}

// Expects the two numbers with their zeros already replaced. The finished count is read here and
// sent as it is, 0 included.
void CTransFunc::emitCountersWith(int upNum, int dnNum)
{
    qint32 fn;
    {
        QWriteLocker locker(m_lock);
        fn = m_fnNum;
    }
    CMisc::emitActionMsg(messageRecord(0), 107, countersJson(upNum, dnNum, fn), QByteArray(), nullptr);
}


// ---------------------------------------------------------------------------
// What the display is shown.

qint64 CTransFunc::curParId(int list) const
{
    return m_curParId[qBound(0, list, 2)].load();
}

// Builds one display row. The values shown differ from the stored ones in a few places: the path,
// the state and the pause flag are adapted, and the text in md5 goes out under "err".
QString CTransFunc::taskToJsonText(const TransTaskInfo &task)
{
    const QString name = task.fileName.mid(task.fileName.lastIndexOf('/') + 1);
    QString path = task.fileName;
    // An unfinished file download is being written to its temporary file.
    if (task.taskType == 1 && task.type == 0 && task.state < 10)
        path += ".tarvo";
    const int state = task.type == 1 && task.state == 2 ? 3 : task.state;
    // A row in an error state is shown as paused even if its own flag is 0: a failed file with
    // state 2 and ifStop 0 goes out with ifStop 1.
    const int ifStop = state == 2 || state == 3 || state == 6 ? 1 : task.ifStop;
    // The text is put together by hand, so every string that can hold free text has to pass
    // jsonQuote; a quote or backslash in a file name would otherwise break the whole message.
    QByteArray json = "{\"mid\":\"" + QByteArray::number(task.mid) + "\",\"parMid\":\"" +
                      QByteArray::number(task.parMid) + "\",\"fileName\":" + CMisc::jsonQuote(name) +
                      ",\"filePath\":" + CMisc::jsonQuote(path) +
                      ",\"fileSize\":" + CMisc::jsonQuote(CMisc::sizeToText(task.fileSize)) +
                      ",\"taskType\":" + QByteArray::number(task.taskType) + ",\"type\":" +
                      QByteArray::number(task.type) + ",\"progress\":" + QByteArray::number(task.progress) +
                      ",\"state\":" + QByteArray::number(state) + ",\"ifStop\":" + QByteArray::number(ifStop) +
                      ",\"speed\":" + CMisc::jsonQuote(task.speed) + ",\"nowSize\":" +
                      CMisc::jsonQuote(task.nowSize == 0 ? QString() : CMisc::sizeToText(task.nowSize)) +
                      ",\"stateDate\":" + CMisc::jsonQuote(task.stateDate) + ",\"err\":" + CMisc::jsonQuote(task.md5) +
                      "}";
    return QString::fromUtf8(json);
}

// The first page is wrapped as {"data":[...]}, later ones are a bare array, which fits the two
// actions that getTransListJson sends. An empty first page gives {"data":[]}, with which delAll
// empties the list.
QString CTransFunc::taskListToJson(const QList<TransTaskInfo> &tasks, bool firstPage)
{
    QStringList items;
    items.reserve(tasks.size());
    for (const TransTaskInfo &t : tasks)
        items << taskToJsonText(t);
    const QString array = "[" + items.join(',') + "]";
    return firstPage ? "{\"data\":" + array + "}" : array;
}

// Unlike in taskToJsonText, the size goes out as plain bytes and the name with its full path.
// "pos" is 1 for a finished row and 2 for any other.
QString CTransFunc::syncToJson(const TransTaskInfo &t)
{
    const QByteArray json =
        "{\"mid\":\"" + QByteArray::number(t.mid) + "\",\"fileName\":" + CMisc::jsonQuote(t.fileName) +
        ",\"fileNameNew\":" + CMisc::jsonQuote(t.fileNameNew) + ",\"fileSize\":\"" + QByteArray::number(t.fileSize) +
        "\",\"taskType\":" + QByteArray::number(t.taskType) + ",\"state\":" + QByteArray::number(t.state) +
        ",\"type\":" + QByteArray::number(t.type) + ",\"action\":" + QByteArray::number(t.action) +
        ",\"insertDate\":" + CMisc::jsonQuote(t.insertDate) + ",\"stateDate\":" + CMisc::jsonQuote(t.stateDate) +
        ",\"pos\":" + (t.state == 10 ? "1" : "2") + "}";
    return QString::fromUtf8(json);
}

QString CTransFunc::syncListToJson(const QList<TransTaskInfo> &rows)
{
    QStringList items;
    for (const TransTaskInfo &t : rows)
        items << syncToJson(t);
    return "{\"data\":[" + items.join(',') + "]}";
}

// Reads one page of a list; a lastMid of 0 or less asks for the first page. The text is sent as a
// message when push is set, otherwise it is handed back through out. At the top level it also
// notes what is now shown, from which the next page is found.
int CTransFunc::getTransListJson(qint64 parMid, int list, int finished, qint64 lastMid, const QString &lastStateDate,
                                 bool push, QString *out)
{
    QList<TransTaskInfo> rows;
    if (m_conn.getTransList(parMid, list, finished, 0, rows, lastMid, lastStateDate) < 0)
        return -1;
    const bool firstPage = lastMid <= 0;
    if (parMid == -1) {
        QWriteLocker locker(m_lock);
        // Uploads and downloads remember the mid of every shown row, since rows leave these lists
        // one by one. The finished list remembers only its last row, by mid and date, and an empty
        // page leaves that position as it was.
        if (list == 0 || list == 1) {
            QList<qint64> &shown = list == 0 ? m_upShown : m_dnShown;
            if (firstPage)
                shown.clear();
            for (const TransTaskInfo &t : rows)
                shown.append(t.mid);
        } else if (list == 2 && !rows.isEmpty()) {
            m_lastEndMid = rows.last().mid;
            m_lastEndDate = rows.last().stateDate;
        }
    }
    const QString text = taskListToJson(rows, firstPage);
    writeTransLog(QString("getTransListJson,len:%1").arg(text.toUtf8().size()));
    if (push) {
        TransTaskInfo page;
        // With -1 instead of the -2 of messageRecord, queueActionMsg drops the page if the display
        // has moved on to another folder.
        page.mid = -1;
        page.taskType = list;
        page.parMid = parMid;
        CMisc::emitActionMsg(page, firstPage ? 108 : 106, text.toUtf8(), "1", nullptr);
    } else if (out) {
        *out = text;
    }
    return 0;
}

// Gives -1 when nothing is shown, which getTransListJson takes as a request for the first page.
int CTransFunc::getLastShownMid(int list, qint64 &mid)
{
    QWriteLocker locker(m_lock);
    const QList<qint64> &shown = list == 1 ? m_dnShown : m_upShown;
    mid = shown.isEmpty() ? -1 : shown.last();
    return 0;
}

void CTransFunc::resetFinishedPaging()
{
    QWriteLocker locker(m_lock);
    m_lastEndMid = -1;
    m_lastEndDate.clear();
}

// Supplies the two values that getTransListJson needs for the following page. The finished list
// goes by mid and date together, the other two by mid alone. The inner call takes m_lock again,
// which only a recursive lock allows.
void CTransFunc::nextPagePosition(int list, qint64 &lastMid, QString &lastStateDate)
{
    QWriteLocker locker(m_lock);
    if (list == 2) {
        lastMid = m_lastEndMid;
        lastStateDate = m_lastEndDate;
    } else {
        getLastShownMid(list, lastMid);
        lastStateDate.clear();
    }
}

// The list number replaces taskType in the message: a finished upload goes out with taskType 2,
// and queueActionMsg then compares its parMid with the folder open in the finished list.
void CTransFunc::emitTaskItem(const TransTaskInfo &task, int list)
{
    TransTaskInfo row = task;
    row.taskType = list;
    const QString text = "[" + taskToJsonText(row) + "]";
    CMisc::emitActionMsg(row, 106, text.toUtf8(), list == 2 ? "0" : "1", nullptr);
}

void CTransFunc::pushNewItems(const TransTaskInfo &task, const QList<TransTaskInfo> &added)
{
    QStringList items;
    {
        QWriteLocker locker(m_lock);
        QList<qint64> &shown = task.taskType == 1 ? m_dnShown : m_upShown;
        // Beyond the first hundred the rows arrive with the display's next page.
        for (const TransTaskInfo &t : added) {
            // With 95 rows shown and 20 added, only five are sent. The rest must not be noted as
            // shown either, because the next page starts after the last mid in this list.
            if (shown.size() >= 100)
                break;
            shown.append(t.mid);
            items << taskToJsonText(t);
        }
    }
    if (items.isEmpty())
        return;
    TransTaskInfo page;
    page.mid = -1;
    page.parMid = -1;
    page.taskType = task.taskType;
    CMisc::emitActionMsg(page, 106, ("[" + items.join(',') + "]").toUtf8(), "1", nullptr);
}

// Refills a list after a top-level task has left it. Returns 1 with a page in out, or 0 when none
// is needed, the display is inside a folder or reading fails.
int CTransFunc::nextPageMsg(const TransTaskInfo &task, TaskMsgInfo &out)
{
    const int list = task.taskType;
    if (task.parMid != -1 || (list != 0 && list != 1) || curParId(list) != -1)
        return 0;
    qint64 lastMid = -1;
    {
        QWriteLocker locker(m_lock);
        QList<qint64> &shown = list == 0 ? m_upShown : m_dnShown;
        shown.removeAll(task.mid);
        const qint64 n = (list == 0 ? m_upNum : m_dnNum) - 1;
        const qint64 s = shown.size();
        // With a counter of 121 and 51 rows shown, this task among them, n is 120 and 50 rows
        // remain, so a page is fetched. With a counter of 50, n is 49 and nothing happens.
        if (!(n >= 50 && s <= 50 && s < n))
            return 0;
        lastMid = shown.isEmpty() ? -1 : shown.last();
    }
    if (lastMid <= 0)
        return 0;
    writeTransLog(QString("auto get next page:%1,%2").arg(lastMid).arg(list));
    QString text;
    // Asked for as text, not pushed, so that the caller can queue the page behind the message that
    // removes the row. The call also adds the new mids to the shown ones.
    if (getTransListJson(-1, list, 0, lastMid, QString(), false, &text) < 0)
        return 0;
    out.task = messageRecord(list);
    out.task.parMid = -1;
    out.action = 106;
    out.msg = text.toUtf8();
    out.msg2 = "1";
    return 1;
}

// Sends everything the display needs to draw itself anew, with the summary forced out even if it
// hasn't changed. Holding the lock throughout keeps counters and pages in step with each other.
int CTransFunc::refreshDisplay()
{
    // m_lock is recursive and always taken before the database lock, so the
    // pages may be read while it is held.
    QWriteLocker locker(m_lock);
    emitSummary(messageRecord(0), true);
    emitCounters();
    getTransListJson(curParId(0), 0, 0, -1, QString(), true, nullptr);
    getTransListJson(curParId(1), 1, 0, -1, QString(), true, nullptr);
    // Clears the old position first, because a page that is empty or belongs to a subfolder
    // wouldn't replace it.
    resetFinishedPaging();
    getTransListJson(curParId(2), 2, 1, -1, QString(), true, nullptr);
    return 0;
}

// Picks the file named most recently by any worker, or an empty string when all are idle. It takes
// no lock itself, so the caller must hold m_lock.
QString CTransFunc::lastFileName(const QVector<ThdFileSlot> &workerSlots) const
{
    const ThdFileSlot *best = nullptr;
    for (const ThdFileSlot &slot : workerSlots) {
        if (!slot.name.isEmpty() && (!best || slot.time > best->time))
            best = &slot;
    }
    return best ? best->name : QString();
}

// Sends overall progress and current file of both directions, but only when one of the four values
// differs from the last message or force is set.
void CTransFunc::emitSummary(const TransTaskInfo &task, bool force)
{
    QByteArray text;
    {
        QWriteLocker locker(m_lock);
        // With 50 of 200 bytes done this gives 25. At 200 of 200 it gives 100 and sets both
        // numbers to 0, so the next call gives 0: calling it changes the totals even if no message
        // goes out.
        auto progressOf = [](qint64 &total, qint64 &done) {
            if (total == 0)
                return 0;
            const int pct = static_cast<int>(qBound<qint64>(0, done * 100 / total, 100));
            // Everything queued has been sent: the next run starts a new total.
            if (done == total)
                total = done = 0;
            return pct;
        };
        const int up = progressOf(m_upTotal, m_upDone);
        const int dn = progressOf(m_dnTotal, m_dnDone);
        const QString upFile = lastFileName(m_upThdFiles);
        const QString dnFile = lastFileName(m_dnThdFiles);
        if (!force && up == m_upProgress && dn == m_dnProgress && upFile == m_lastUpFile && dnFile == m_lastDnFile)
            return;
        m_upProgress = up;
        m_dnProgress = dn;
        m_lastUpFile = upFile;
        m_lastDnFile = dnFile;
        text = "{\"upProgress\":" + QByteArray::number(up) + ",\"dnProgress\":" + QByteArray::number(dn) +
               ",\"upFilename\":" + CMisc::jsonQuote(upFile) + ",\"dnFilename\":" + CMisc::jsonQuote(dnFile) + "}";
    }
    CMisc::emitActionMsg(task, 113, text, QByteArray(), nullptr);
}

void CTransFunc::emitTypeSummary(int taskType)
{
    emitSummary(messageRecord(taskType), false);
}

// Runs once a second. The messages are gathered under the lock and sent after it is released, so
// that sending doesn't hold up workers that are reporting bytes.
void CTransFunc::onTimeout()
{
    emitSummary(messageRecord(0), false);
    QList<TaskMsgInfo> msgs;
    {
        QWriteLocker locker(m_lock);
        const qint64 now = nowMs();
        for (RunTaskInfo &run : m_runTasks) {
            if (run.task.state == 6)
                continue;
            if (run.scanning) {
                // During a folder scan the display sees the size found so far.
                msgs.append({run.task, 104, QByteArray::number(run.task.fileSize), QByteArray()});
                continue;
            }
            if (run.task.ifStop != 0)
                continue;
            // Bytes moved since the last tick. An entry is passed over only if its done size
            // stands still too: parts credited without a transfer change the progress but leave
            // the speed empty.
            const qint64 d = run.speedBytes - run.lastSpeedBytes;
            if (d == 0 && run.doneSize == run.lastDone)
                continue;
            // startMs is never moved on, so only the first tick can be a short one. An entry 400
            // ms old with 200000 bytes gives 500000 bytes per second; from 900 ms on, each tick
            // counts as a full second.
            qint64 elapsed = now - run.startMs;
            // A tick in the entry's first millisecond counts as a full tick.
            if (elapsed > 900 || elapsed <= 0)
                elapsed = 1000;
            run.lastSpeedBytes = run.speedBytes;
            run.lastDone = run.doneSize;
            const qint64 speed = d * 1000 / elapsed;
            run.task.speed = speed == 0 ? QString() : CMisc::sizeToText(speed) + "/s";
            run.task.progress = percent(run.doneSize, run.fileSize);
            msgs.append({run.task, 103, QByteArray::number(d), QByteArray::number(elapsed)});
        }
    }
    for (const TaskMsgInfo &m : msgs)
        CMisc::emitActionMsg(m.task, m.action, m.msg, m.msg2, nullptr);
}

// Sorts messages before they are queued for the display. Actions 102 to 105 are all queued as 112
// with their own number as second text, so a speed message 103 arrives as 112 with "103".
void CTransFunc::queueActionMsg(const TransTaskInfo &task, int action, const QByteArray &msg, const QByteArray &msg2)
{
    // Errors (below 101) always pass; other messages only when they concern
    // no single task or the folder that the display shows in their list.
    if (action >= 101 && task.mid != -2 && task.parMid != curParId(task.taskType))
        return;
    if (action >= 102 && action <= 105)
        m_msg->addMsg(task, 112, msg, QByteArray::number(action));
    else
        m_msg->addMsg(task, action, msg, msg2);
    // The end or removal of a top-level task frees a row, so the page that fills the list is
    // queued directly behind it.
    if (action == 111 && task.parMid == -1 && (task.taskType == 0 || task.taskType == 1)) {
        TaskMsgInfo next;
        if (nextPageMsg(task, next) > 0)
            m_msg->addMsg(next.task, next.action, next.msg, next.msg2);
    }
}

// ---------------------------------------------------------------------------
// Pausing, resuming and deleting.

class CTransFunc::HoldGuard
{
public:
    // Keeps the direction's stop flag up for the object's lifetime, early returns included. The
    // former value isn't remembered: an inner guard for the same direction would lower the flag
    // while the outer one still needs it, so stopDirTask, which makes its own, mustn't be called
    // under another guard.
    HoldGuard(CTransFunc &owner, int taskType) : m_owner(owner), m_taskType(taskType)
    {
        m_owner.setStop(m_taskType, true);
    }
    ~HoldGuard() { m_owner.setStop(m_taskType, false); }
    // A copy would lower the flag when it is destroyed, while the first guard is still in use.
    HoldGuard(const HoldGuard &) = delete;
    HoldGuard &operator=(const HoldGuard &) = delete;

private:
    CTransFunc &m_owner;
    int m_taskType;
};

// Blocks the calling thread for at most 30 times 100 ms, that is three seconds, and then goes on
// even if a worker is still busy.
void CTransFunc::waitIdle(int taskType)
{
    if (!m_pool)
        return;
    for (int i = 0; i < 30 && !m_pool->isIdle(taskType); ++i)
        QThread::msleep(100);
    writeTransLog("end wait task end");
}

// Pauses a file or a top folder: 0 for a file, 1 for a folder, -1 for a subfolder, a missing row
// or one that has failed, finished or been paused already. With mark false the row isn't marked as
// paused, as when delTask is about to delete it.
int CTransFunc::stopTask(qint64 mid, bool mark)
{
    debugLog(QString("stopTask %1").arg(mid));
    TransTaskInfo row;
    if (m_conn.getTask(mid, row) != 1)
        return -1;
    if ((row.type == 1 && row.parMid != -1) || row.state == 2 || row.state == 10 || row.ifStop != 0)
        return -1;
    if (row.type == 0) {
        // Starts with the stored progress, so that this value is kept if the pool has nothing
        // newer to report.
        int pct = row.progress;
        if (m_pool)
            m_pool->stopTask(row.taskType, mid, &pct, true);
        if (mark) {
            row.progress = pct;
            m_conn.updateIfStop(row, 1);
        }
        return 0;
    }
    stopDirTask(row);
    if (mark) {
        {
            QWriteLocker locker(m_lock);
            auto it = m_runTasks.find(mid);
            if (it != m_runTasks.end()) {
                // The entry in memory needs the flag too, since onTimeout looks only there when it
                // decides whether to report a speed.
                it->task.ifStop = 1;
                it->task.progress = percent(it->doneSize, it->fileSize);
            }
        }
        m_conn.updateIfStop(row, 1);
    }
    return 1;
}

// The stop flag stays up until the files' rows are marked, so a worker that asks isStop takes no
// further file of the folder in between. The bytes done so far are saved at the end.
int CTransFunc::stopDirTask(TransTaskInfo &task)
{
    HoldGuard hold(*this, task.taskType);
    int pct = 0;
    if (m_pool) {
        // In state 0 or 1 the folder itself may be with a worker, so it is stopped like a single
        // task. In state 5 or 6 its files are what runs, and the pool has to stop those.
        if (task.state == 0 || task.state == 1)
            m_pool->stopTask(task.taskType, task.mid, &pct, true);
        else if (task.state == 5 || task.state == 6)
            m_pool->stopDirTask(task.taskType, task.mid, &pct);
    }
    const QString sql = "update trans_task set ifStop=1 where taskType=? and rootMid=? and type=0 and state<10 and "
                        "ifStop=0";
    writeTransLog("sql:" + sql);
    const int rows = m_pDb->execSql(sql, {task.taskType, task.mid});
    writeTransLog(QString("row:%1").arg(rows));
    saveProgress(task.mid);
    return 0;
}

// Undoes a pause; returns -1 for a row that isn't paused, has finished or is a subfolder. Files
// return to state 0. A folder starts its scan again from state 1 or 2, and leaves error state 6
// for 5.
int CTransFunc::resumeTask(qint64 mid, bool wake)
{
    TransTaskInfo row;
    if (m_conn.getTask(mid, row) != 1)
        return -1;
    if ((row.type == 1 && row.parMid != -1) || row.state == 10 || row.ifStop == 0)
        return -1;
    if (row.type == 1) {
        if (row.state == 1 || row.state == 2) {
            // Its scan or listing starts again.
            resumeDirChildren(row);
            m_conn.updateTaskStateSimple(row, 0);
        } else if (row.state == 5 || row.state == 6) {
            resumeDirChildren(row);
            if (row.state == 6)
                m_conn.updateTaskStateSimple(row, 5);
        }
    } else if (row.state > 0) {
        m_conn.updateTaskStateSimple(row, 0);
    }
    // Comes after the contents, because resumeDirChildren refuses a folder that no longer counts
    // as paused. The pool is woken only when all rows are ready.
    m_conn.updateIfStop(row, 0);
    if (wake && m_pool)
        m_pool->wakeUp(row.taskType);
    return 0;
}

// Expects the task as it was read while still paused. It clears the pause on the run entry, then
// on the subfolders, sets folders in error back to 5 and queues the files again.
int CTransFunc::resumeDirChildren(const TransTaskInfo &task)
{
    if (task.ifStop == 0)
        return -1;
    {
        QWriteLocker locker(m_lock);
        auto it = m_runTasks.find(task.mid);
        if (it != m_runTasks.end()) {
            it->task.ifStop = 0;
            if (it->task.state == 6)
                it->task.state = 5;
        }
    }
    int rows = m_pDb->execSql("update trans_task set ifStop=0 where rootMid=? and type=1 and state<10 and ifStop=1",
                              {task.mid});
    writeTransLog(QString("dir resume,dir count:%1").arg(rows));
    rows = m_pDb->execSql("update trans_task set state=5 where rootMid=? and type=1 and state=6", {task.mid});
    writeTransLog(QString("dir resume,dir count2:%1").arg(rows));
    // Failed files are queued again whether or not they were paused, so resuming a folder also
    // retries them. Finished files match neither condition and stay finished.
    rows = m_pDb->execSql("update trans_task set state=0, ifStop=0 where rootMid=? and type=0 and "
                          "((state in (0,1) and ifStop=1) or state=2)",
                          {task.mid});
    writeTransLog(QString("dir resume,file count:%1").arg(rows));
    return 0;
}

// Deletes a file task or a top folder with its contents, and for an unfinished download what it
// wrote to disk. The order matters: stop the transfer, read the row again, collect the contents,
// delete the rows, then correct counters and totals and remove the files.
int CTransFunc::delTask(qint64 mid)
{
    debugLog("delTask");
    TransTaskInfo row;
    if (m_conn.getTask(mid, row) != 1)
        return -1;
    if (row.type == 1 && row.parMid != -1)
        return -1;
    const int dir = row.taskType;
    HoldGuard hold(*this, dir);
    const bool unfinished = row.state < 10;
    if (unfinished) {
        int pct = 0;
        if (row.type == 1) {
            if (m_pool && (row.state == 0 || row.state == 1))
                m_pool->stopTask(dir, mid, &pct, true);
            else if (m_pool && (row.state == 5 || row.state == 6))
                m_pool->stopDirTask(dir, mid, &pct);
        } else {
            stopTask(mid, false);
        }
        // Stopping may have stored newer progress, and nowSize is taken off the totals below, so
        // the row has to be read afresh.
        if (m_conn.getTask(mid, row) != 1)
            return -1;
    }
    // What a folder download wrote is known only from its rows: read them
    // before they go.
    QList<TransTaskInfo> contents;
    if (unfinished && dir == 1 && row.type == 1)
        m_conn.getDirContents(mid, contents);

    int result = m_conn.deleteTask(row, row.type == 1 ? 1 : 0);
    if (result < 0)
        return result;
    // A finished task no longer has a share in the totals and its files stay on disk, so only the
    // finished count goes down.
    if (!unfinished) {
        if (row.parMid == -1) {
            {
                QWriteLocker locker(m_lock);
                --m_fnNum;
            }
            emitCounters();
        }
        return result;
    }

    if (row.parMid == -1)
        changeTaskNum(dir, false, true, 1);
    if (row.type == 1) {
        QWriteLocker locker(m_lock);
        auto it = m_runTasks.find(mid);
        // Takes the folder's whole share out of the totals. The result tells whether there was a
        // run entry: 1 if so, 0 if not.
        if (it != m_runTasks.end()) {
            (dir == 0 ? m_upTotal : m_dnTotal) -= it->fileSize;
            (dir == 0 ? m_upDone : m_dnDone) -= it->doneSize;
            result = 1;
        } else {
            result = 0;
        }
    } else {
        qint64 newDirSize = -1;
        {
            QWriteLocker locker(m_lock);
            (dir == 0 ? m_upTotal : m_dnTotal) -= row.fileSize;
            (dir == 0 ? m_upDone : m_dnDone) -= row.nowSize;
            // A file inside a running folder is also taken off the folder's entry. Deleting a file
            // of 100 bytes with 40 done from a folder of 300 with 120 done leaves 200 and 80, so
            // the percentage goes on from the right base.
            auto it = row.rootMid > 0 ? m_runTasks.find(row.rootMid) : m_runTasks.end();
            if (it != m_runTasks.end()) {
                it->doneSize -= row.nowSize;
                it->fileSize -= row.fileSize;
                it->task.nowSize -= row.nowSize;
                it->task.fileSize -= row.fileSize;
                newDirSize = it->fileSize;
            }
        }
        if (newDirSize >= 0 && m_conn.updateDirSize(row.rootMid, newDirSize) < 0)
            writeTransLog("updateDirSize error");
    }
    // Only downloads lose anything on disk; the local file of an upload is the user's source and
    // is never touched.
    if (dir == 1)
        delLocalFiles(row.fileName, row.type == 1, contents);
    emitTypeSummary(dir);
    if (row.type == 1 && row.parMid == -1)
        removeRunTask(mid);
    CMisc::emitActionMsg(row, 111, QByteArray(), QByteArray(), nullptr);
    return result;
}

namespace {
// True when path lies strictly inside root, without "." or ".." steps: the
// names under a folder download come from the service.
bool isInside(const QString &root, const QString &path)
{
    // The added slash keeps a neighbour out: "/d/ab" doesn't count as inside "/d/a". The root
    // itself isn't inside either.
    if (!path.startsWith(root + "/"))
        return false;
    const QStringList parts = path.mid(root.size() + 1).split('/');
    for (const QString &part : parts) {
        // Rejects "/d/a/../x" for its ".." and "/d/a//x" for its empty step, since either could
        // make the path differ from what the prefix suggests.
        if (part.isEmpty() || part == "." || part == "..")
            return false;
    }
    return true;
}

// A link is removed itself, not what it points at. A folder with this name is left alone.
void removeFile(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isFile()) {
        writeTransLog("del file:" + path);
        QFile::remove(path);
    } else {
        writeTransLog("file not exists:" + path);
    }
}
} // namespace

// Removes what a download left on disk. For a folder, contents must have been read before its rows
// were deleted, because nothing else tells the task's files from the user's. A file that can't be
// removed doesn't change the result, which is true in every case.
bool CTransFunc::delLocalFiles(const QString &path, bool isFolder, const QList<TransTaskInfo> &contents)
{
    if (!isFolder) {
        // Only the temporary file is the task's; a file of the same name
        // without the suffix belongs to the user.
        removeFile(path + ".tarvo");
        return true;
    }
    const QFileInfo root(path);
    if (!root.isDir() || root.isSymLink()) {
        writeTransLog("dir not exists:" + path);
        return true;
    }
    writeTransLog("del dir:" + path);
    // Remove only what the task wrote, then its folders once they are empty,
    // deepest first; anything else the user put there stays, and so do the
    // folders holding it.
    QStringList folders;
    for (const TransTaskInfo &t : contents) {
        if (!isInside(path, t.fileName))
            continue;
        if (t.type == 1) {
            folders << t.fileName;
            continue;
        }
        // A finished file has its final name, so it is deleted only if it is still a regular file;
        // a link put in its place stays.
        if (t.state >= 10) {
            const QFileInfo done(t.fileName);
            if (done.isFile() && !done.isSymLink())
                QFile::remove(t.fileName);
        }
        const QString temp = t.fileName + ".tarvo";
        if (QFileInfo(temp).isFile() || QFileInfo(temp).isSymLink())
            QFile::remove(temp);
    }
    // A folder's path is longer than that of any folder above it, so sorting by length, longest
    // first, puts "/d/a/b" before "/d/a".
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &folder : folders) {
        // No check for emptiness is needed, as rmdir refuses a folder that still holds something.
        if (!QFileInfo(folder).isSymLink())
            QDir().rmdir(folder);
    }
    QDir().rmdir(path);
    return true;
}

// Pauses a whole direction, 0 for uploads or 1 for downloads. The flag goes up first so that no
// new file is taken, then run entries, workers and rows follow, and the list is sent last with the
// new state.
int CTransFunc::stopAll(int taskType)
{
    if (taskType < 0 || taskType > 1)
        return -1;
    HoldGuard hold(*this, taskType);
    {
        QWriteLocker locker(m_lock);
        for (RunTaskInfo &run : m_runTasks) {
            if (run.task.taskType == taskType)
                run.task.ifStop = 1;
        }
    }
    if (m_pool)
        m_pool->stopType(taskType);
    const int rows =
        m_pDb->execSql("update trans_task set ifStop=1 where taskType=? and state<10 and ifStop=0", {taskType});
    writeTransLog(QString("set all stop:%1").arg(rows));
    // Workers may still be adding bytes after they were told to stop, so the progress is saved
    // only after this wait.
    waitIdle(taskType);
    saveProgress(-1);
    getTransListJson(curParId(taskType), taskType, 0, -1, QString(), true, nullptr);
    return 0;
}

// Does for a whole direction what resumeDirChildren does for one folder: clears the pause, sets
// folders in error back to 5 and queues paused or failed files again.
int CTransFunc::resumeAll(int taskType)
{
    if (taskType < 0 || taskType > 1)
        return -1;
    {
        QWriteLocker locker(m_lock);
        for (RunTaskInfo &run : m_runTasks) {
            if (run.task.taskType != taskType)
                continue;
            run.task.ifStop = 0;
            if (run.task.state == 6)
                run.task.state = 5;
        }
    }
    auto run = [this, taskType](const char *head, const QString &sql) {
        writeTransLog(QString::fromLatin1(head) + sql);
        return m_pDb->execSql(sql, {taskType});
    };
    int rows =
        run("sql:", "update trans_task set ifStop=0 where taskType=? and type=1 and state in (5,6) and ifStop=1");
    writeTransLog(QString("resume all:%1").arg(rows));
    rows = run("sql:", "update trans_task set state=5 where taskType=? and type=1 and state=6");
    writeTransLog(QString("resume all2:%1").arg(rows));
    // Top folders are included beside the files: one that was paused or failed during its scan
    // returns to 0 and is scanned again.
    rows = run("resume all sql:", "update trans_task set state=0, ifStop=0 where taskType=? and (type=0 or "
                                  "parMid=-1) and ((state in (0,1) and ifStop=1) or state=2)");
    writeTransLog(QString("resume all3:%1").arg(rows));
    getTransListJson(curParId(taskType), taskType, 0, -1, QString(), true, nullptr);
    if (m_pool)
        m_pool->wakeUp(taskType);
    return 0;
}

// Empties one list. For the finished list only rows and the count go, and files on disk stay. For
// the other two the transfers are stopped, the rows deleted and, for downloads, the local
// leftovers removed.
int CTransFunc::delAll(int list)
{
    if (list == 2) {
        const int r = m_conn.deleteFinished();
        {
            QWriteLocker locker(m_lock);
            m_fnNum = 0;
        }
        emitCounters();
        TransTaskInfo emptied = messageRecord(2);
        emptied.parMid = -1;
        CMisc::emitActionMsg(emptied, 108, taskListToJson({}, true).toUtf8(), QByteArray(), nullptr);
        return r;
    }
    if (list < 0 || list > 1)
        return -1;
    HoldGuard hold(*this, list);
    if (m_pool)
        m_pool->stopType(list);
    // Gives the workers time to let go of their files before rows and files disappear.
    waitIdle(list);

    QList<TransTaskInfo> tasks;
    if (m_conn.getTransList(-1, list, 0, 0, tasks, -2, QString()) < 0)
        return -1;
    // Read before the rows are deleted, since delLocalFiles removes only what is listed here.
    QMap<qint64, QList<TransTaskInfo>> contents;
    if (list == 1) {
        for (const TransTaskInfo &t : tasks) {
            if (t.type == 1)
                m_conn.getDirContents(t.mid, contents[t.mid]);
        }
    }
    // The contents of the unfinished folders first (finished files among
    // them too), while their folders still mark them.
    const QString contentsSql = "delete from trans_task where rootMid in (select mid from trans_task where "
                                "taskType=? and parMid=-1 and type=1 and state<10)";
    writeTransLog("del all sql:" + contentsSql);
    int rows = m_pDb->execSql(contentsSql, {list});
    // Takes the unfinished rows that remain, the top folders themselves among them. Finished
    // top-level tasks stay in the table for the finished list.
    const QString sql = "delete from trans_task where taskType=? and state<10";
    writeTransLog("del all sql:" + sql);
    const int more = m_pDb->execSql(sql, {list});
    // Becomes -1 if either statement failed; the number is only used for the log line.
    rows = rows < 0 || more < 0 ? -1 : rows + more;
    writeTransLog(QString("del all:%1").arg(rows));
    if (list == 1) {
        for (const TransTaskInfo &t : tasks)
            delLocalFiles(t.fileName, t.type == 1, contents.value(t.mid));
    }
    qint32 up, dn;
    {
        QWriteLocker locker(m_lock);
        (list == 0 ? m_upNum : m_dnNum) = 0;
        (list == 0 ? m_upTotal : m_dnTotal) = 0;
        (list == 0 ? m_upDone : m_dnDone) = 0;
        up = m_upNum;
        dn = m_dnNum;
    }
    emitCountersWith(up == 0 ? -1 : up, dn == 0 ? -1 : dn);
    emitSummary(messageRecord(list), false);
    // Drops the run entries of this direction, so that onTimeout sends no more progress for
    // folders that are gone.
    removeRunTasksOfType(list);
    getTransListJson(-1, list, 0, -1, QString(), true, nullptr);
    return 0;
}
