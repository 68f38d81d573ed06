/*
 * Collects messages for the display under a lock and turns them into one JSON array on request.
 * Producers call addMsg; takeMsgJson empties the queue, drops messages for folders that are no
 * longer shown, and writes the rest. Separately, init starts a timer on the object's own thread
 * that repeats the speed-up call through a pluggable function. The queue and the call settings
 * have separate locks, so a change of settings does not hold up producers.
 */
#include "batch_msg.h"

#include "log_funcs.h"
#include "misc.h"
#include "trans_func.h"

#include <QDateTime>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QWriteLocker>

namespace {
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

const int kLogContentLimit = 10000;
} // namespace

CBatchMsg::CBatchMsg(CTransFunc *owner, QObject *parent)
    : QObject(parent), m_lastTake(nowMs()), m_owner(owner)
{
}

CBatchMsg::~CBatchMsg()
{
    release();
}

void CBatchMsg::setServiceCall(ServiceCall call)
{
    QMutexLocker locker(&m_callMutex);
    m_call = std::move(call);
}

// The speed-up period is read only by init, so a timer that is already running keeps its old
// period until init is called again.
void CBatchMsg::setIntervals(int takeMs, int speedUpMs)
{
    QMutexLocker locker(&m_callMutex);
    m_interval = takeMs;
    m_speedUpMs = speedUpMs;
}

int CBatchMsg::addMsg(const TransTaskInfo &task, int action, const QByteArray &msg, const QByteArray &msg2)
{
    // The copies are made before the lock is taken, which keeps the time under the lock down to
    // one append.
    TaskMsgInfo info{task, action, msg, msg2};
    QWriteLocker locker(&m_lock);
    m_msgList.append(std::move(info));
    return 0;
}

QList<TaskMsgInfo> CBatchMsg::takeAll()
{
    QWriteLocker locker(&m_lock);
    QList<TaskMsgInfo> out;
    // Swapping empties the queue in one step however long it is, and no message can slip in
    // between reading and clearing.
    out.swap(m_msgList);
    return out;
}

int CBatchMsg::clear()
{
    QWriteLocker locker(&m_lock);
    m_msgList.clear();
    return 0;
}

// An empty queue returns 0 and leaves out untouched. If messages were taken but all were filtered
// out, the result is also 0 but out becomes "[]".
int CBatchMsg::takeMsgJson(QByteArray &out)
{
    {
        QWriteLocker locker(&m_lock);
        if (m_msgList.isEmpty())
            return 0;
    }
    int interval;
    {
        QMutexLocker locker(&m_callMutex);
        interval = m_interval;
    }
    const qint64 now = nowMs();
    // Logs takes that come early for a 1000 ms tick: 850 ms after the last one is logged, 950 ms
    // is not, since the limit is 900.
    if (interval == 1000 && now - m_lastTake < interval - 100)
        writeTransLog(QString("timer error:%1").arg(now - m_lastTake));
    m_lastTake = now;

    // The JSON is built after the queue was handed over, so producers never
    // wait for it.
    const QList<TaskMsgInfo> taken = takeAll();
    writeTransLog(QString("msg num:%1").arg(taken.size()));
    QByteArray json = "[";
    int count = 0;
    for (const TaskMsgInfo &m : taken) {
        // The display may have moved to another folder since the message was
        // queued: test again. Errors always pass.
        const bool pass = m.action < 101 || m.task.mid == -2 || m.task.parMid == m_owner->curParId(m.task.taskType);
        if (!pass)
            continue;
        // For action 112 the text is built from the queued task now, at sending time, and the
        // stored msg is ignored.
        const QString msg =
            m.action == 112 ? m_owner->taskToJsonText(m.task) : QString::fromUtf8(m.msg);
        if (count > 0)
            json += ',';
        json += "{\"mid\":\"" + QByteArray::number(m.task.mid) + "\",\"taskType\":" +
                QByteArray::number(m.task.taskType) + ",\"parMid\":\"" + QByteArray::number(m.task.parMid) +
                "\",\"action\":" + QByteArray::number(m.action) + ",\"msg\":" + CMisc::jsonQuote(msg) +
                ",\"msg2\":" + CMisc::jsonQuote(QString::fromUtf8(m.msg2)) + "}";
        ++count;
    }
    json += ']';
    writeTransLog(QString("real msg num:%1,%2").arg(count).arg(json.size()));
    if (json.size() < kLogContentLimit)
        writeTransLog("msg content:" + CMisc::maskSecrets(QString::fromUtf8(json)));
    out = json;
    return count;
}

// A QTimer must be created and started on its object's thread, so a call from elsewhere is queued
// there. In that case 0 only means that the call was queued. The first speed-up call is made at
// once, and its failure does not keep the timer from starting.
int CBatchMsg::init()
{
    writeTransLog("begin CBatchMsg::init");
    if (QThread::currentThread() != thread()) {
        writeTransLog("ready invokeMethod init");
        if (!QMetaObject::invokeMethod(this, "init", Qt::QueuedConnection)) {
            debugLog("invoke error init");
            writeTransLog("invoke error init");
            return -1;
        }
        return 0;
    }
    if (upSpeed() != 0)
        writeTransLog("upSpeed error");
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &CBatchMsg::onTimeout);
    }
    int period;
    {
        QMutexLocker locker(&m_callMutex);
        period = m_speedUpMs;
    }
    m_timer->start(period);
    writeTransLog("CBatchMsg::init ok");
    return 0;
}

void CBatchMsg::onTimeout()
{
    if (upSpeed() != 0)
        writeTransLog("upSpeed error");
}

int CBatchMsg::upSpeed()
{
    writeTransLog("begin upSpeed");
    const QJsonObject body{{"guid", QString::number(QDateTime::currentSecsSinceEpoch())}};
    ServiceCall call;
    {
        QMutexLocker locker(&m_callMutex);
        // Copied so that the request runs without the mutex; a slow service would otherwise block
        // setServiceCall and takeMsgJson.
        call = m_call;
    }
    if (!call)
        return -1;
    return call(body, "/family/v/accelerate/cloudDiskStartBusiness") == 0 ? 0 : -1;
}

// Can be called repeatedly, as the null pointer ends a second call early. It must run on the
// timer's thread, because Qt does not allow stopping a timer from another one.
void CBatchMsg::release()
{
    if (!m_timer)
        return;
    m_timer->stop();
    delete m_timer;
    m_timer = nullptr;
}
