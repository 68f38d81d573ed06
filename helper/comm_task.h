#pragma once

#include <QEventLoop>
#include <QObject>
#include <QString>

#include <atomic>

class QThread;

// A worker's loop: pick the next task, process it, pick again, and sleep in
// a local event loop while nothing is queued. Subclasses supply the pick,
// the processing and their set-up.
//
// The flags are read by other threads (the pool's stop and idle checks), so
// they are atomic; their writes that must pair with a pick happen under
// g_lockTask.
class CommTask : public QObject
{
    Q_OBJECT
public:
    explicit CommTask(QObject *parent = nullptr);
    ~CommTask() override;

    void setEnd();
    bool isRunning() const { return m_endFlag.load() == 0; }
    bool canContinue() const { return m_endFlag.load() == 0 && !m_abort.load(); }
    void writeLog(const QString &text) const;

    QThread *m_pThread = nullptr;
    std::atomic<int> m_endFlag{0};
    std::atomic<bool> m_idle{false};
    int m_thdNo = 1;
    int m_logIdx = 0;
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_stopAll{false};
    std::atomic<bool> m_inLoop{false};

public slots:
    void proc();
    void needEnd();
    void start();

protected:
    virtual int procTask() = 0;
    virtual int getCount() = 0;
    virtual int initTask() = 0;

    QEventLoop m_loop;
};
