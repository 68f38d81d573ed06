#pragma once

#include "trans_task_info.h"

#include <QByteArray>

// One queued UI message: a copy of the task it is about, the action code and
// its two texts.
struct TaskMsgInfo
{
    TransTaskInfo task;
    int action = 0;
    QByteArray msg;
    QByteArray msg2;
};
