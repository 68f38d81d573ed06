#pragma once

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
};
