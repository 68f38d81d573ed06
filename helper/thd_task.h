#pragma once

#include "comm_task.h"
#include "db_conn.h"
#include "service_helper.h"
#include "trans_task_info.h"

#include <QByteArray>
#include <QEventLoop>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QString>

#include <atomic>

class CBaseDb;
class CTransFunc;
class QNetworkAccessManager;
class CSyncSys;

// What the sync-directory engine needs back from a committed upload.
struct UpFileInfo
{
    QString userFileId;
    qint64 fileSize = 0;
    QString fileName;
    QString fileMd5;
    QString createDate;
    QString modifyDate;
    QString parentId;
    qint32 type = 0;
};

// One folder of a folder task's walk, waiting in the scan queue.
struct FolderRecord
{
    qint64 mid = -1;        // the folder's row; the folder task's mid for the top folder
    qint64 parMid = -1;     // the parent folder's row (-1 for the top folder)
    QString path;           // local folder path
    QString remoteId;       // the remote folder
    QString remoteParentId; // the remote folder holding it (uploads)
};

// One remote file of a folder download.
struct DownFileEntry
{
    QString fileId;
    QString path; // local target path
    qint64 size = 0;
};

// The files of one folder found by a walk, queued as children at its end.
struct FolderFiles
{
    qint64 mid = -1;
    QString path;
    QString remoteId;              // uploads
    QStringList names;             // uploads: file names inside the folder
    QList<DownFileEntry> downloads; // downloads
};

// One worker: picks queued rows of its direction and runs them, each file
// task in up to three attempts. Lives on its worker thread with its own
// database connection object, API client and network manager.
class ThdTask : public CommTask
{
    Q_OBJECT
public:
    ThdTask(CBaseDb *db, CTransFunc *trans, QObject *parent = nullptr);
    ~ThdTask() override;

    int getCountReal();
    int stopIfTask(qint64 mid, int *progress);
    int stopIfDirTask(qint64 rootMid, int *progress);
    int setStopFlag(int stop, int permanent);
    int waitTaskEnd(qint64 mid);
    void finishTask(TransTaskInfo &task);
    void reportError(const TransTaskInfo &task, int code, const QString &text, const QString &detail);
    void emitSyncMsg(const TransTaskInfo &task, int action, const QByteArray &text, const QByteArray &text2);
    static void addCompanyId(QJsonObject &body, const QString &comId);
    void clearCompany();

    // File uploads.
    int upFileProcSingle(TransTaskInfo &task);
    int requestCheckUpload(TransTaskInfo &task);
    int requestUpLoadUrl(TransTaskInfo &task);
    int upCommit(TransTaskInfo &task);
    int addNewFileHistory(TransTaskInfo &task, const QString &newFileId, const QString &userId);
    int computeMd5s(const TransTaskInfo &task, bool wantFileMd5, QList<QByteArray> &partMd5s, QString &fileMd5);
    QString buildPartInfo(const TransTaskInfo &task);
    int getFileMd5(const QString &path, QString &md5);

    // Downloads and folder tasks.
    int downFileProcSingle(TransTaskInfo &task);
    // The version of a download's remote file that the service holds now.
    struct RemoteVersion
    {
        qint64 size = 0;
        QString md5; // lower-case hex; empty where the service does not say
        QString rev;
    };
    int remoteVersion(const TransTaskInfo &task, RemoteVersion &out);
    // Where the download continues: the bytes of the temporary file when
    // they are of this very version, else 0 (the file emptied); -1 on error.
    qint64 resumeOffset(const TransTaskInfo &task, const RemoteVersion &version, const QString &temp);
    // Checks the finished temporary file and moves it to the task's path.
    int placeDownload(TransTaskInfo &task, const RemoteVersion &version, const QString &temp);
    int upDirTask(TransTaskInfo &task);
    int downDirTask(TransTaskInfo &task);
    int scanDownDir(FolderRecord &record);
    int listDownDir(FolderRecord &record, int page, qint64 &total);
    int scanUpDirs();
    int scanUpDir(FolderRecord &record);
    int createDir(FolderRecord &record);
    // The row of a sub-folder found by a walk, shown at once; its mid goes
    // into the record.
    int insertFolderRow(FolderRecord &record, const QString &parentId);
    // Shared end of a folder walk: size and messages, the children, their release.
    int endTaskDir(TransTaskInfo &task);
    int queueDirChildren(int taskType);
    void finishDirScan();
    // A name that comes from the service names exactly one entry inside its
    // folder: not empty, "." or "..", and without "/", "\", ":" or NUL.
    static bool isPlainName(const QString &name);

    // Live progress of the running transfer; also read by the pool's stop
    // operations from other threads.
    void setProgress(qint64 nowSize, int progress);
    void setSpeed(const QString &speed) { m_curTask.speed = speed; }
    qint64 heldMid() const { return m_heldMid.load(); }

    CTransFunc *trans() const { return m_trans; }

    CDbConn *m_pConn;
    ServiceHelper m_service;
    QNetworkAccessManager *m_netManager;
    QEventLoop m_transferLoop;
    int m_taskType = 0;
    TransTaskInfo m_curTask;
    TransTaskInfo m_rootTask;
    bool m_lastTry = true;
    bool m_canRetry = true;
    QString m_errText;
    int m_syncMode = 0;

    // Folder tasks of both directions.
    qint64 m_rootMid = -1;
    int m_srcId = 0;
    QString m_cloudId;
    QString m_albumId;
    qint64 m_scanSize = 0;
    bool m_dirRetry = false;
    QList<FolderFiles> m_dirFiles;
    QList<FolderRecord> m_dirQueue;
    // Entries of the walk that could not be taken (their names); the folder
    // task then ends as failed in part instead of finished.
    int m_refused = 0;
    // Folder uploads.
    QString m_topDirName;
    QString m_topParentId;
    QStringList m_fileNames;
    QList<QByteArray> m_partMd5s;
    UpFileInfo m_upInfo;
    CSyncSys *m_pSync = nullptr;
    // Pause between the attempts of a file task.
    int m_attemptPauseMs = 1000;

protected:
    int procTask() override;
    int getCount() override;
    int initTask() override;

private:
    // The worker's slot in the task manager's list of files in progress.
    int slotIndex() const;
    // Stops the task in hand when the held id is mid.
    int stopIfHeld(const std::atomic<qint64> &held, qint64 mid, int *progress);
    void countDoneBytes(qint64 bytes);
    QJsonObject baseUploadBody(const TransTaskInfo &task) const;
    QString replyMessage(const QJsonDocument &reply) const;

    CTransFunc *m_trans;
    // The uploaded-parts list of the resume path, read by the part loop.
    QString m_uploadedParts;
    std::atomic<qint64> m_heldMid{-1};
    std::atomic<qint64> m_heldRootMid{-1};
    std::atomic<int> m_heldProgress{0};
};
