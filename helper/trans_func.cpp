#include "trans_func.h"

#include "base_db.h"
#include "globals.h"
#include "log_funcs.h"
#include "misc.h"
#include "work_pool_if.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <QWriteLocker>

namespace {
const int kSlotCount = 10;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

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

TransTaskInfo messageRecord(int taskType)
{
    TransTaskInfo t;
    t.mid = -2;
    t.taskType = taskType;
    return t;
}
} // namespace

CTransFunc::CTransFunc(CBaseDb *db, QObject *parent)
    : QObject(parent), m_pDb(db), m_conn(db), m_lock(new QReadWriteLock(QReadWriteLock::Recursive))
{
}

CTransFunc::~CTransFunc()
{
    release();
    // The "trans" log stays open: the process writes its last lines after the
    // service thread has ended.
    delete m_lock;
}

QString CTransFunc::userId() const
{
    QWriteLocker locker(m_lock);
    return m_userId;
}

int CTransFunc::addTask(TransTaskInfo &task, bool checkDup, bool push)
{
    if (task.rootMid == -1 || checkDup) {
        QString count;
        if (m_conn.getTaskCount(task, count) < 0)
            return -1;
        if (task.rootMid == -1)
            writeTransLog("getTaskCount sCount:" + count);
        if (count != "0")
            return 0;
    }
    if (task.taskType == 1 && QFileInfo::exists(task.fileName))
        task.fileName = getUniqueName(task.fileName, 1);
    if (task.taskType == 0 && task.type == 0)
        task.fileSize = CMisc::getFileSize(task.fileName);
    if (task.comId.isEmpty())
        task.comId = m_companyId.get();

    qint64 mid = -1;
    if (m_conn.insertTask(task, mid) < 0)
        return -1;
    task.mid = mid;

    if (push)
        emitTaskItem(task, task.taskType);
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
    const bool wake = task.taskType == 0 ? m_upWake.load() : m_dnWake.load();
    if (push && wake && m_pool)
        m_pool->wakeUp(task.taskType);
    return 1;
}

QString CTransFunc::getUniqueName(const QString &path, int n)
{
    const QFileInfo info(path);
    const QString folder = info.path();
    const QString base = info.baseName();
    const QString suffix = info.completeSuffix();
    for (;; ++n) {
        QString name = QString("%1/%2(%3)").arg(folder, base).arg(n);
        if (!suffix.isEmpty())
            name += "." + suffix;
        if (!QFileInfo::exists(name) && !QFileInfo(name).isSymLink())
            return name;
    }
}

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

int CTransFunc::checkDirEnd(TransTaskInfo &task, bool failed)
{
    if (task.rootMid < 1)
        return 0;
    auto count = [this](const QString &sql, const QVariantList &binds, QString &out) {
        writeTransLog("sql:" + sql);
        const int r = m_pDb->queryValue(sql, out, binds);
        if (r == 0)
            out = "0";
        return r;
    };

    if (failed) {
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
            if (errCount == remain)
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

int CTransFunc::onTaskFinished(const TransTaskInfo &task)
{
    bool showFinished = false;
    {
        QWriteLocker locker(m_lock);
        if (task.parMid == -1)
            ++m_fnNum;
        showFinished = task.parMid == m_curParId[2];
    }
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

int CTransFunc::resumeLastTrans(int autoStart)
{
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

    const QString requeueFiles = "update trans_task set state=0 where rootMid=? and type=0 and state=1";
    for (TransTaskInfo &task : tasks) {
        changeTaskNum(task.taskType, true, false, 0);
        if (task.type == 0) {
            if (task.state == 1 && task.ifStop == 0)
                m_conn.updateTaskStateSimple(task, 0);
            addTotalSize(task.taskType, false, task.fileSize);
            addTotalSize(task.taskType, true, task.nowSize);
            continue;
        }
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
    if (m_pool)
        m_pool->initPool();
    if (!tasks.isEmpty() && m_pool) {
        m_pool->wakeUp(0);
        m_pool->wakeUp(1);
    }
    return 0;
}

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
    {
        QWriteLocker locker(m_lock);
        m_curParId[0] = m_curParId[1] = m_curParId[2] = -1;
        if (!m_inited) {
            m_inited = true;
            m_upThdFiles = QVector<ThdFileSlot>(kSlotCount);
            m_dnThdFiles = QVector<ThdFileSlot>(kSlotCount);
        }
    }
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

int CTransFunc::release()
{
    if (QThread::currentThread() != thread() && thread() && thread()->isRunning()) {
        int result = -1;
        if (!QMetaObject::invokeMethod(this, "release", Qt::BlockingQueuedConnection, Q_RETURN_ARG(int, result)))
            return -1;
        return result;
    }
    if (m_timer) {
        m_timer->stop();
        delete m_timer;
        m_timer = nullptr;
    }
    // Ends the service thread's event loop; never the main thread's.
    QCoreApplication *app = QCoreApplication::instance();
    if (thread() && (!app || thread() != app->thread()))
        thread()->quit();
    writeTransLog("trans thread quit");
    return 0;
}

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

int CTransFunc::setRunTaskSize(qint64 mid, qint64 size)
{
    QWriteLocker locker(m_lock);
    auto it = m_runTasks.find(mid);
    if (it == m_runTasks.end())
        return -1;
    it->task.fileSize = size;
    return 0;
}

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

void CTransFunc::setThdFile(int taskType, int index, const QString &name, bool clear)
{
    if (index < 0 || index >= kSlotCount)
        return;
    QWriteLocker locker(m_lock);
    QVector<ThdFileSlot> &workerSlots = taskType == 0 ? m_upThdFiles : m_dnThdFiles;
    if (index >= workerSlots.size())
        return;
    if (clear) {
        workerSlots[index].name.clear();
    } else {
        workerSlots[index].name = name;
        workerSlots[index].time = nowMs();
    }
}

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

void CTransFunc::emitCountersWith(int upNum, int dnNum)
{
    qint32 fn;
    {
        QWriteLocker locker(m_lock);
        fn = m_fnNum;
    }
    CMisc::emitActionMsg(messageRecord(0), 107, countersJson(upNum, dnNum, fn), QByteArray(), nullptr);
}

void CTransFunc::onTimeout() {}

void CTransFunc::emitTaskItem(const TransTaskInfo &, int) {}

void CTransFunc::emitTypeSummary(int) {}

void CTransFunc::pushNewItems(const TransTaskInfo &, const QList<TransTaskInfo> &) {}

void CTransFunc::emitSummary(const TransTaskInfo &, bool) {}

int CTransFunc::getTransListJson(qint64, int, int, qint64, const QString &, bool, QString *)
{
    return 0;
}
