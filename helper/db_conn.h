/*
 * Offers the database work of the task lists as typed calls over one CBaseDb. Rows travel as
 * TransTaskInfo or SyncFileInfo and results come back through reference parameters, which leaves
 * the return value free for the status. A caller inserts a task, keeps the mid it is given, and
 * names the row by that mid in later updates. Where an update takes a non-const TransTaskInfo, the
 * caller's copy can change together with the row.
 */
#pragma once

#include "sync_file_info.h"
#include "trans_task_info.h"

#include <QList>
#include <QObject>
#include <QString>

class CBaseDb;
class CommTask;
class QSqlQuery;

// Every statement on the task tables, as named operations on the shared
// connection. Lookups answer 1 found, 0 not found, -1 error; changes 0 or -1.
class CDbConn : public QObject
{
    Q_OBJECT
public:
    explicit CDbConn(CBaseDb *db, QObject *parent = nullptr);

    void setDb(CBaseDb *db) { m_pDb = db; }
    CBaseDb *db() const { return m_pDb; }
    void setLogIdx(int idx) { m_logIdx = idx; }
    void setTask(CommTask *task) { m_pTask = task; }

    // trans_task
    int getTask(qint64 mid, TransTaskInfo &out);
    int getTaskCount(const TransTaskInfo &task, QString &count);
    int insertTask(const TransTaskInfo &task, qint64 &mid);
    // Ordinary paging passes the mid of the last row already held as lastMid, and for finished
    // rows its stateDate too; -1 with an empty date starts at the first row. Answers 0 even when
    // no row matches.
    int getTransList(qint64 parMid, int taskType, int finished, int filter, QList<TransTaskInfo> &list,
                     qint64 lastMid, const QString &lastStateDate);
    int getUnfinishedTopTasks(QList<TransTaskInfo> &list);
    int getEmptyDirList(qint64 rootMid, QList<TransTaskInfo> &list);
    // Every row under a top-level folder (its files and folders).
    int getDirContents(qint64 rootMid, QList<TransTaskInfo> &list);
    int getUpDirTask(const QString &path, const QString &parentId, QString &mid, QString &fileId);
    int updateTaskStateSimple(TransTaskInfo &task, int state);
    // For a folder given state 2 the row keeps 2, while task.state comes back as 3.
    int updateTaskState(TransTaskInfo &task, int state);
    int updateIfStop(TransTaskInfo &task, int ifStop);
    int updateProgress(const TransTaskInfo &task, qint64 bytes);
    int updateTaskErr(TransTaskInfo &task, const QString &text);
    int updateFileId(qint64 mid, const QString &fileId);
    int updateDirSize(qint64 mid, qint64 size);
    int updateDirSizeAll(const TransTaskInfo &root);
    int deleteTask(TransTaskInfo &task, int withContents);
    int deleteFinished();

    // syncdir_ tables
    int getSyncPage(int pos, int pageNum, QList<TransTaskInfo> &list);
    int getSyncList(QList<TransTaskInfo> &list);
    int getSyncTrans(qint64 mid, TransTaskInfo &out);
    int insertSyncTrans(TransTaskInfo &task, const QString &clientId);
    int updateSyncTaskState(qint64 mid, int state);
    int updateFileIdMd5(qint64 mid, const QString &fileId, const QString &md5);
    int getSyncFile(const QString &fileName, SyncFileInfo &out);
    int insertFileInfo(const SyncFileInfo &info, qint64 &id);
    int execByFileName(const QString &sql, const QString &fileName);
    int queryByFileName(const QString &sql, const QString &fileName, QString &out);

private:
    // Runs an update that must touch exactly one row.
    int updateOne(const QString &sql, const QVariantList &binds, const char *okName);
    bool runByFileName(QSqlQuery &q, const QString &sql, const QString &fileName, const char *errPrefix);
    int readRows(const QString &sql, const QVariantList &binds, QList<TransTaskInfo> &list);
    void log(const QString &text) const;

    // Not owned: no destructor is declared here, so the CBaseDb must outlive this object or be
    // swapped through setDb.
    CBaseDb *m_pDb;
    int m_logIdx = 0;
    CommTask *m_pTask = nullptr;
};
