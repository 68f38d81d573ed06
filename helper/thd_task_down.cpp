// Downloads and folder tasks of a worker.
#include "thd_task.h"

// These steps are not part of this build yet: a task that needs one fails
// its attempt and stays in the list with its state, so nothing is lost.
int ThdTask::downFileProcSingle(TransTaskInfo &task)
{
    writeLog("file download not available:" + task.fileName);
    return -1;
}

int ThdTask::upDirTask(TransTaskInfo &task)
{
    writeLog("folder upload not available:" + task.fileName);
    return -1;
}

int ThdTask::downDirTask(TransTaskInfo &task)
{
    writeLog("folder download not available:" + task.fileName);
    return -1;
}
