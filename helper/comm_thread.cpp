/*
 * Runs one ThdTask per thread and publishes its pointer only while the worker loop is running, so
 * other threads reach it through withTask.
 */
#include "comm_thread.h"

#include "thd_task.h"
#include "trans_func.h"

#include <QMutexLocker>

CommThread::CommThread(QObject *parent) : QThread(parent) {}

void CommThread::setup(CTransFunc *trans, int taskType, int thdNo)
{
    m_trans = trans;
    m_taskType = taskType;
    m_thdNo = thdNo;
}

void CommThread::run()
{
    auto *task = new ThdTask(m_trans ? m_trans->db() : nullptr, m_trans);
    task->m_pThread = this;
    task->m_taskType = m_taskType;
    task->m_thdNo = m_thdNo;
    {
        QMutexLocker locker(&m_taskMutex);
        m_pTask.store(task, std::memory_order_release);
    }
    task->start();
    {
        // Waits for a withTask caller to finish; after this no one can obtain the pointer, and the
        // delete is possible.
        QMutexLocker locker(&m_taskMutex);
        m_pTask.store(nullptr, std::memory_order_release);
    }
    // With the pointer still set, the task's destructor would call exit on this thread.
    task->m_pThread = nullptr;
    delete task;
}

void CommThread::endTask()
{
    withTask([](ThdTask &t) { t.setEnd(); });
}

bool CommThread::withTask(const std::function<void(ThdTask &)> &fn)
{
    QMutexLocker locker(&m_taskMutex);
    ThdTask *task = m_pTask.load(std::memory_order_acquire);
    if (!task)
        return false;
    fn(*task);
    return true;
}
