#include "comm_task.h"

#include "globals.h"
#include "log_funcs.h"
#include "misc.h"

#include <QMetaObject>
#include <QThread>
#include <QWriteLocker>

CommTask::CommTask(QObject *parent) : QObject(parent) {}

CommTask::~CommTask()
{
    if (m_pThread && m_pThread == QThread::currentThread())
        m_pThread->exit();
}

void CommTask::writeLog(const QString &text) const
{
    // Worker lines carry request bodies, replies with signed part URLs and
    // error texts: secrets are masked before anything reaches the file.
    ::writeLog(m_logIdx, CMisc::maskSecrets(QString("thd %1:%2").arg(m_thdNo).arg(text)));
}

void CommTask::setEnd()
{
    m_endFlag.store(1);
    needEnd();
}

void CommTask::start()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "start", Qt::QueuedConnection);
        return;
    }
    if (initTask() != 0)
        return;
    while (m_endFlag.load() == 0) {
        m_inLoop.store(true);
        const int n = getCount();
        if (m_endFlag.load() != 0)
            break;
        if (n != 0) {
            m_inLoop.store(false);
            procTask();
        } else {
            m_loop.exec();
            m_idle.store(false);
            writeLog("wake up,have task");
        }
    }
    m_inLoop.store(true);
    m_endFlag.store(2);
    writeLog("CommTask end ok");
}

void CommTask::proc()
{
    {
        QWriteLocker locker(&g_lockTask);
        if (!m_idle.load()) {
            writeLog("not idle, not proc");
            return;
        }
    }
    if (QThread::currentThread() == thread()) {
        needEnd();
        return;
    }
    if (!QMetaObject::invokeMethod(this, "proc", Qt::QueuedConnection))
        writeLog("invoke proc error");
}

void CommTask::needEnd()
{
    // The idle loop belongs to the worker's thread: from anywhere else the
    // call is queued there, and the loop delivers it even when it starts
    // only after the call was made.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "needEnd", Qt::QueuedConnection);
        return;
    }
    if (m_loop.isRunning()) {
        writeLog("set loop exit");
        m_loop.exit();
    } else {
        writeLog("loop not running");
    }
}
