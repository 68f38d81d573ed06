#pragma once

#include <QtGlobal>

// What the task manager needs from the pool of worker threads.
class CWorkPoolIf
{
public:
    virtual ~CWorkPoolIf() = default;
    // Creates and starts the workers.
    virtual void initPool() = 0;
    // Lets idle workers of a direction (0 uploads, 1 downloads) look for work.
    virtual void wakeUp(int taskType) = 0;
    // Ends every worker and waits for each of them.
    virtual void stopAll() = 0;
    // Stops the worker whose current task is mid; with wait, until it is back
    // between tasks. progress receives its percentage. 1 when a worker held
    // the task, else 0.
    virtual int stopTask(int taskType, qint64 mid, int *progress, bool wait) = 0;
    // Stops every worker whose current top folder is mid and waits for each.
    virtual int stopDirTask(int taskType, qint64 mid, int *progress) = 0;
    // Makes every worker of the direction abandon its current task.
    virtual int stopType(int taskType) = 0;
    // True when every worker of the direction is between tasks.
    virtual bool isIdle(int taskType) = 0;
};
