#pragma once

#include "work_pool_if.h"

#include <QObject>
#include <QVector>

class CommThread;
class CTransFunc;

// The twenty workers of the task manager: ten for uploads (numbers 1 to 10)
// and ten for downloads (11 to 20). Called on the command and service
// threads.
class CWorkPool : public QObject, public CWorkPoolIf
{
    Q_OBJECT
public:
    explicit CWorkPool(CTransFunc *trans, QObject *parent = nullptr);
    ~CWorkPool() override;

    void initPool() override;
    bool isIdle(int taskType) override;
    void wakeUp(int taskType) override;
    int stopTask(int taskType, qint64 mid, int *progress, bool wait) override;
    int stopDirTask(int taskType, qint64 mid, int *progress) override;
    int stopType(int taskType) override;
    void stopAll() override;

    int m_count = 10;

private:
    QVector<CommThread *> &threadsOf(int taskType) { return taskType == 1 ? m_dnThreads : m_upThreads; }

    CTransFunc *m_trans;
    QVector<CommThread *> m_upThreads;
    QVector<CommThread *> m_dnThreads;
};
