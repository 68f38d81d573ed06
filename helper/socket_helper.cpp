/*
 * Stamps each heartbeat's time under a lock, so that the watchdog can read it from another thread.
 */
#include "socket_helper.h"

#include "globals.h"
#include "log_funcs.h"
#include "misc.h"
#include "thd_func.h"

#include <QDateTime>
#include <QThread>
#include <QWriteLocker>

CSocketHelper::CSocketHelper(QObject *parent) : QObject(parent) {}

qint64 CSocketHelper::lastMsgTime() const
{
    QWriteLocker locker(&m_lock);
    return m_lastMsgTime;
}

void CSocketHelper::setLastMsgTime(qint64 ms)
{
    QWriteLocker locker(&m_lock);
    m_lastMsgTime = ms;
}

void CSocketHelper::processTextMessage(QString message)
{
    if (QThread::currentThread() != &g_thd)
        writeTransLog("active sock not in g_thd thread");
    // The content is not interpreted; only the first few are logged.
    if (++m_msgCount <= 3)
        writeTransLog("recv active:" + CMisc::maskSecrets(message));
    // This is the time of handling, not of arrival: messages waiting behind a stalled thread do
    // not refresh it.
    setLastMsgTime(QDateTime::currentMSecsSinceEpoch());
}
