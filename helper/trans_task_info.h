#pragma once

#include <QMetaType>
#include <QString>

// One row of the task table in memory, passed between the task manager, the
// workers and the message queue.
struct TransTaskInfo
{
    qint64 mid = -1;      // -2 marks a message that concerns no single task
    qint32 taskType = 0;  // 0 upload, 1 download; 2 the finished list in messages
    qint64 parMid = -1;
    qint64 rootMid = -1;
    QString msgId;
    QString servCreateDate;
    QString fileName;
    qint64 fileSize = 0;
    QString fileId;
    QString parentId;
    qint32 sourceId = 0;
    QString cloudId;
    QString albumId;
    qint32 type = 0;      // 0 file, 1 folder
    qint32 opertype = 1;
    qint32 stage = 0;
    qint32 state = 0;
    qint32 ifStop = 0;
    qint32 progress = 0;  // percentage, computed when read
    QString speed;
    qint64 nowSize = 0;   // bytes done (column progress)
    QString insertDate;
    QString stateDate;
    QString md5;          // last error text of the task
    QString createDate;
    QString modifyDate;
    QString comId;
    qint32 action = 0;
    QString fileNameNew;
    QString oldFileId;
};

Q_DECLARE_METATYPE(TransTaskInfo)
