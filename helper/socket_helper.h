#pragma once

#include <QObject>
#include <QReadWriteLock>
#include <QString>

#include <atomic>

class QWebSocket;

// Receives the heartbeat client's messages on the service thread and keeps
// the time of the last one for the watchdog on the main thread.
class CSocketHelper : public QObject
{
    Q_OBJECT
public:
    explicit CSocketHelper(QObject *parent = nullptr);

    qint64 lastMsgTime() const;
    void setLastMsgTime(qint64 ms);

    // The heartbeat socket; set and read on the main thread only. The
    // watchdog runs once it has been set.
    QWebSocket *m_pSock = nullptr;

public slots:
    void processTextMessage(QString message);

private:
    qint64 m_lastMsgTime = 0;
    mutable QReadWriteLock m_lock; // guards m_lastMsgTime
    std::atomic<int> m_msgCount{0};
};
