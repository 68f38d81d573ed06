/*
 * Runs two sets of worker threads, one for uploads and one for downloads, and passes wake, idle
 * and stop requests on to them. initPool starts both sets and waits until each thread has its task
 * object; later requests reach that object through withTask. stopAll signals the threads, waits
 * for them and empties both lists, after which initPool could fill them again.
 */
#include "work_pool.h"

#include "comm_thread.h"
#include "globals.h"
#include "log_funcs.h"
#include "thd_task.h"
#include "trans_func.h"

CWorkPool::CWorkPool(CTransFunc *trans, QObject *parent) : QObject(parent), m_trans(trans) {}

CWorkPool::~CWorkPool()
{
    stopAll();
}

void CWorkPool::initPool()
{
    if (!m_upThreads.isEmpty() || !m_dnThreads.isEmpty())
        return;
    // Numbering runs on across both sets: with m_count 3, uploads get 1 to 3 and downloads 4 to 6.
    for (int i = 1; i <= m_count; ++i) {
        auto *t = new CommThread();
        t->setup(m_trans, 0, i);
        m_upThreads.append(t);
        t->start();
    }
    for (int j = 0; j < m_count; ++j) {
        auto *t = new CommThread();
        t->setup(m_trans, 1, m_count + 1 + j);
        m_dnThreads.append(t);
        t->start();
    }
    // Waiting starts only after all threads are running, so they set themselves up in parallel.
    for (CommThread *t : m_upThreads)
        waitUntilSet(t->m_pTask);
    for (CommThread *t : m_dnThreads)
        waitUntilSet(t->m_pTask);
}

bool CWorkPool::isIdle(int taskType)
{
    QVector<CommThread *> &threads = threadsOf(taskType);
    // A pool without threads is not idle, as nothing could take a task.
    if (threads.isEmpty())
        return false;
    for (CommThread *t : threads) {
        bool between = true;
        t->withTask([&between](ThdTask &task) { between = task.m_inLoop.load(); });
        if (!between)
            return false;
    }
    return true;
}

void CWorkPool::wakeUp(int taskType)
{
    for (CommThread *t : threadsOf(taskType))
        t->withTask([](ThdTask &task) { task.proc(); });
}

int CWorkPool::stopTask(int taskType, qint64 mid, int *progress, bool wait)
{
    for (CommThread *t : threadsOf(taskType)) {
        int hit = 0;
        t->withTask([&](ThdTask &task) {
            hit = task.stopIfTask(mid, progress);
            if (hit && wait)
                task.waitTaskEnd(mid);
        });
        // The first thread that reports a hit ends the search, and its code is returned; 0 means
        // no thread had the task.
        if (hit)
            return hit;
    }
    return 0;
}

int CWorkPool::stopDirTask(int taskType, qint64 mid, int *progress)
{
    QVector<CommThread *> hits;
    for (CommThread *t : threadsOf(taskType)) {
        int hit = 0;
        t->withTask([&](ThdTask &task) { hit = task.stopIfDirTask(mid, progress); });
        if (hit)
            hits.append(t);
    }
    // Waiting is a second pass, so all affected threads wind down together instead of one after
    // another.
    for (CommThread *t : hits)
        t->withTask([](ThdTask &task) { task.waitTaskEnd(-1); });
    return 0;
}

int CWorkPool::stopType(int taskType)
{
    for (CommThread *t : threadsOf(taskType))
        t->withTask([](ThdTask &task) { task.setStopFlag(1, 0); });
    return 0;
}

void CWorkPool::stopAll()
{
    // Makes a repeated call harmless, such as the destructor's after an explicit stop.
    if (m_upThreads.isEmpty() && m_dnThreads.isEmpty())
        return;
    if (m_trans) {
        m_trans->setStop(0, true);
        m_trans->setStop(1, true);
    }
    // Every thread is told to end before any is waited for, so their shutdown times overlap.
    for (QVector<CommThread *> *threads : {&m_upThreads, &m_dnThreads}) {
        for (CommThread *t : *threads) {
            t->withTask([](ThdTask &task) { task.setStopFlag(1, 1); });
            t->endTask();
        }
    }
    auto waitEnd = [](QVector<CommThread *> &threads, const char *ok, const char *fail) {
        for (int i = 0; i < threads.size(); ++i) {
            CommThread *t = threads.at(i);
            if (t->wait(5000)) {
                writeTransLog(QString("%1%2").arg(QLatin1String(ok)).arg(i));
                delete t;
            } else {
                // Destroying a running thread would end the process; it is
                // left to finish and deletes itself then.
                writeTransLog(QString("%1%2").arg(QLatin1String(fail)).arg(i));
                QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
                // The thread may have finished before the connect, in which case the signal is
                // already gone; a second deleteLater does no harm.
                if (t->isFinished())
                    t->deleteLater();
            }
        }
        threads.clear();
    };
    waitEnd(m_upThreads, "wait end up file ok", "can not wait end up file");
    waitEnd(m_dnThreads, "wait end down file ok", "can not wait end down file");
}
