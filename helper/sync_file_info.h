#pragma once

#include <QString>

// One row of syncdir_file, also a transfer candidate of the sync-directory engine.
struct SyncFileInfo
{
    QString fileName;
    QString fileId;
    qint64 fileSize = 0;
    qint32 taskType = 0;
    qint32 type = 0;
    QString md5;
    QString createDate;
    QString modifyDate;
    QString parentId;
    qint64 action = 0;
};
