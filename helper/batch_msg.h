#pragma once

#include "task_msg_info.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QString>

#include <functional>

class CTransFunc;
class QTimer;

// The queue of UI messages for the display client. Any thread queues; the
// WebSocket front takes the whole queue at once and sends it as one array.
// It also owns the periodic speed-up call to the second service.
class CBatchMsg : public QObject
{
    Q_OBJECT
public:
    // Sends one request body to a path of the second service on the calling
    // thread; 0 when the service accepted it, -1 otherwise.
    using ServiceCall = std::function<int(const QJsonObject &body, const QString &path)>;

    static const int kSpeedUpMs = 1800000;

    // owner supplies the shown folders and the task objects; it outlives the queue.
    explicit CBatchMsg(CTransFunc *owner, QObject *parent = nullptr);
    ~CBatchMsg() override;

    int addMsg(const TransTaskInfo &task, int action, const QByteArray &msg, const QByteArray &msg2);
    QList<TaskMsgInfo> takeAll();
    int clear();
    // The filtered queue as one compact JSON array; the number of objects.
    int takeMsgJson(QByteArray &out);
    int upSpeed();
    void release();

    // The speed-up call goes through the second-service client once one is
    // plugged in; without it the call is only logged as failed.
    void setServiceCall(ServiceCall call);
    // Expected time between takes (the push tick) and the speed-up period.
    void setIntervals(int takeMs, int speedUpMs);

public slots:
    int init();
    void onTimeout();

private:
    QTimer *m_timer = nullptr;
    qint64 m_lastTake;
    int m_interval = 1000;
    QReadWriteLock m_lock; // guards m_msgList only; nothing is called while held
    QList<TaskMsgInfo> m_msgList;

    CTransFunc *m_owner;
    int m_speedUpMs = kSpeedUpMs;
    mutable QMutex m_callMutex; // guards m_call and the two intervals
    ServiceCall m_call;
};
