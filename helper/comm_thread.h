#pragma once

#include <QMutex>
#include <QThread>

#include <atomic>
#include <functional>

class CBaseDb;
class CTransFunc;
class ThdTask;

// One worker thread: creates its ThdTask on itself, runs the worker loop and
// destroys the task there when the loop ends.
class CommThread : public QThread
{
public:
    explicit CommThread(QObject *parent = nullptr);

    void setup(CTransFunc *trans, int taskType, int thdNo);
    void endTask();
    // Runs fn with the task while it exists; false when there is none.
    bool withTask(const std::function<void(ThdTask &)> &fn);

    std::atomic<ThdTask *> m_pTask{nullptr};
    int m_taskType = 0;
    int m_thdNo = 1;

protected:
    void run() override;

private:
    CTransFunc *m_trans = nullptr;
    // Held while another thread uses the task, so that it is never destroyed
    // under that caller.
    QMutex m_taskMutex;
};
