#pragma once

#include "trans_task_info.h"

// Live state of a running top-level folder task.
struct RunTaskInfo
{
    qint64 fileSize = 0;
    qint64 doneSize = 0;
    qint64 startMs = 0;
    qint64 lastDone = 0;
    TransTaskInfo task;
    qint64 speedBytes = 0;
    qint64 lastSpeedBytes = 0;
    qint32 scanning = 0;
};

// The file a worker is transferring, for the summary shown to the user.
struct ThdFileSlot
{
    QString name;
    qint64 time = 0;
};
