/*
 * Runs one worker's cycle: pick a waiting row of its direction, run it, then record how it ended.
 * getCount waits while the direction is stopped and claims a row into m_curTask; procTask works on
 * a copy of it and leaves the transfer or folder walk to other methods. Stop requests from other
 * threads compare the atomic held ids and set m_abort, while g_lockTask guards claiming a row and
 * changing the stop flags. Totals, slots and folder completion are passed on to the task manager.
 */
#include "thd_task.h"

#include "base_db.h"
#include "globals.h"
#include "log_funcs.h"
#include "misc.h"
#include "trans_func.h"

#include <QNetworkAccessManager>
#include <QThread>
#include <QWriteLocker>

ThdTask::ThdTask(CBaseDb *db, CTransFunc *trans, QObject *parent)
    : CommTask(parent), m_pConn(new CDbConn(db, this)), m_netManager(new QNetworkAccessManager(this)),
      m_trans(trans)
{
    m_pConn->setTask(this);
    m_service.m_pTask = this;
}

ThdTask::~ThdTask() = default;

int ThdTask::initTask()
{
    return 0;
}

int ThdTask::slotIndex() const
{
    // Upload workers count from 1 and download workers from 11, so numbers 1 and 11 both give slot
    // 0 of their own direction.
    return m_taskType == 0 ? m_thdNo - 1 : m_thdNo - 10 - 1;
}

void ThdTask::setProgress(qint64 nowSize, int progress)
{
    m_curTask.nowSize = nowSize;
    m_curTask.progress = progress;
    m_heldProgress.store(progress);
}

int ThdTask::getCount()
{
    while (isRunning()) {
        if (!m_trans || !m_trans->isStop(m_taskType)) {
            const int n = getCountReal();
            writeLog(QString("thd:%1,get mid:%2,getCountReal:%3").arg(m_thdNo).arg(m_curTask.mid).arg(n));
            // A count of -1 means a row was waiting but could not be loaded; the caller sees it as
            // no work.
            return n == -1 ? 0 : n;
        }
        QThread::msleep(200);
    }
    return 0;
}

int ThdTask::getCountReal()
{
    // The lock is held from the count until the row is marked as running, so two workers cannot
    // claim the same row.
    QWriteLocker locker(&g_lockTask);
    m_curTask = TransTaskInfo();
    m_heldMid.store(-1);
    CBaseDb *db = m_trans ? m_trans->db() : nullptr;
    if (!db)
        return 0;
    // Stage 10 marks children of a folder whose walk is still going on; they stay out of reach
    // until finishDirScan sets them to stage 0.
    const QString where = "from trans_task where state=0 and ifStop=0 and taskType=? and stage<>10";
    QString count;
    if (db->queryValue("select count(*) " + where, count, {m_taskType}) < 0)
        return 0;
    const int n = count.toInt();
    if (n > 0) {
        QString mid;
        if (db->queryValue("select min(mid) " + where, mid, {m_taskType}) != 1 || mid.isEmpty())
            return -1;
        TransTaskInfo row;
        if (m_pConn->getTask(mid.toLongLong(), row) != 1)
            return -1;
        m_curTask = row;
        m_heldMid.store(row.mid);
        m_heldProgress.store(row.progress);
        m_pConn->updateTaskState(m_curTask, 1);
        m_rootTask = TransTaskInfo();
        m_heldRootMid.store(-1);
        if (m_curTask.rootMid != -1) {
            if (m_pConn->getTask(m_curTask.rootMid, m_rootTask) != 1)
                return -1;
            m_heldRootMid.store(m_rootTask.mid);
        }
        // The count was taken before the claim, so it includes the row now in hand.
        return n;
    }
    m_idle.store(true);
    if (m_trans)
        m_trans->setThdFile(m_taskType, slotIndex(), QString(), true);
    return 0;
}

// Returns 0 when the task succeeded or a stop came before it began, and -1 when it failed. Folder
// tasks get one walk, file tasks up to three attempts.
int ThdTask::procTask()
{
    TransTaskInfo work = m_curTask;
    m_service.setCompany(work.comId);
    {
        QWriteLocker locker(&g_lockTask);
        // A permanent stop must survive the start of a new task, so the abort flag is reset only
        // while m_stopAll is clear.
        if (!m_stopAll.load())
            m_abort.store(false);
    }
    if (m_stopAll.load() || m_abort.load() || (m_trans && m_trans->isStop(m_taskType)))
        return 0;
    m_lastTry = true;

    bool ok = false;
    if (work.type == 1) {
        ok = (m_taskType == 0 ? upDirTask(work) : downDirTask(work)) == 0;
    } else {
        m_canRetry = true;
        if (!work.md5.isEmpty()) {
            m_pConn->updateTaskErr(work, QString());
            m_curTask.md5.clear();
        }
        for (int attempt = 0; attempt < 3 && m_canRetry; ++attempt) {
            // Errors of the first two attempts are kept from the user, because reportError sends
            // nothing until m_lastTry is set.
            m_lastTry = attempt == 2;
            if (m_trans)
                m_trans->setThdFile(m_taskType, slotIndex(), work.fileName.mid(work.fileName.lastIndexOf('/') + 1),
                                    false);
            if ((m_taskType == 0 ? upFileProcSingle(work) : downFileProcSingle(work)) == 0) {
                ok = true;
                break;
            }
            if (m_abort.load())
                break;
            QThread::msleep(static_cast<unsigned long>(m_attemptPauseMs));
        }
    }
    if (ok)
        return 0;

    writeLog(m_taskType == 0 ? "upFileProcSingle error" : "downFileProcSingle error");
    if (m_curTask.type == 0)
        m_pConn->updateProgress(m_curTask, m_curTask.nowSize);
    // A failed child of a folder task is not set to state 2 here; its failure goes to checkDirEnd
    // below.
    if (!m_abort.load() && (m_curTask.type == 1 || m_curTask.rootMid <= 0))
        m_pConn->updateTaskState(m_curTask, 2);
    if (m_curTask.type == 0 && m_curTask.rootMid > 0 && m_trans)
        m_trans->checkDirEnd(m_curTask, true);
    return -1;
}

// Returns 1 when the worker held mid and was told to stop, else 0. It does not wait for the
// transfer to end; waitTaskEnd does that.
int ThdTask::stopIfHeld(const std::atomic<qint64> &held, qint64 mid, int *progress)
{
    if (held.load() != mid)
        return 0;
    if (progress)
        *progress = m_heldProgress.load();
    QWriteLocker locker(&g_lockTask);
    m_abort.store(true);
    return 1;
}

int ThdTask::stopIfTask(qint64 mid, int *progress)
{
    return stopIfHeld(m_heldMid, mid, progress);
}

int ThdTask::stopIfDirTask(qint64 rootMid, int *progress)
{
    return stopIfHeld(m_heldRootMid, rootMid, progress);
}

int ThdTask::setStopFlag(int stop, int permanent)
{
    QWriteLocker locker(&g_lockTask);
    if (stop) {
        m_abort.store(true);
        if (permanent)
            m_stopAll.store(true);
        return 0;
    }
    // Returning 1 tells the caller that the worker was stopped for good and cannot be resumed.
    if (m_stopAll.load())
        return 1;
    m_abort.store(false);
    return 0;
}

int ThdTask::waitTaskEnd(qint64 mid)
{
    // Waits at most 30 times 100 ms, about three seconds, and returns 0 even when the time runs
    // out. A mid of -1 matches whatever task is held.
    for (int i = 0; i < 30; ++i) {
        if (!((mid == -1 || mid == m_heldMid.load()) && !m_inLoop.load()))
            break;
        QThread::msleep(100);
    }
    return 0;
}

void ThdTask::finishTask(TransTaskInfo &task)
{
    if (task.rootMid > 0) {
        if (m_trans)
            m_trans->checkDirEnd(task, false);
    } else {
        m_pConn->updateTaskStateSimple(task, 10);
    }
    if (m_taskType == 0 && task.stage == 0) {
        // No part went out in this attempt: the rest of the file counts as
        // done now. Bytes that earlier attempts counted are not counted again.
        const qint64 rest = qMax<qint64>(0, m_curTask.fileSize - m_curTask.nowSize);
        // Must come after rest is computed, since it overwrites nowSize: with 300 of 1000 bytes
        // counted, rest is 700, but afterwards it would be 0.
        setProgress(m_curTask.fileSize, 100);
        if (m_trans && rest > 0) {
            if (task.rootMid == -1)
                m_trans->addTotalSize(0, true, rest);
            else
                m_trans->addDoneSize(m_rootTask, rest, false);
        }
    }
    CMisc::emitActionMsg(task, 111, QByteArray(), QByteArray(), nullptr);
    if (m_trans) {
        m_trans->onTaskFinished(task);
        // Children are not counted as tasks of their own; only a row without a parent changes the
        // task numbers.
        if (task.parMid == -1)
            m_trans->changeTaskNum(task.taskType, false, true, 0);
    }
}

void ThdTask::reportError(const TransTaskInfo &task, int code, const QString &text, const QString &detail)
{
    if (m_lastTry)
        CMisc::emitErrMsg(task, code, text.toUtf8(), detail.toUtf8());
}

void ThdTask::emitSyncMsg(const TransTaskInfo &task, int action, const QByteArray &text, const QByteArray &text2)
{
    CMisc::emitSync(task, action, text, text2);
}

void ThdTask::addCompanyId(QJsonObject &body, const QString &comId)
{
    if (!comId.isEmpty())
        body.insert("companyId", comId);
}

void ThdTask::clearCompany()
{
    m_service.setCompany(QString());
}
