#pragma once

#include "db_conn.h"
#include "service_helper.h"
#include "sync_file_info.h"
#include "thd_task.h"
#include "trans_task_info.h"

#include <QByteArray>
#include <QEventLoop>
#include <QHash>
#include <QList>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include <atomic>

class CBaseDb;

// One folder of a walk over the local or the remote tree.
struct SyncDirEntry
{
    QString path;     // full local path
    QString folderId; // remote folder id
    QString parentId; // remote parent id, set when the engine created the folder
    int isNew = 0;    // exists on one side only: its contents are copied without comparison
};

// Keeps one local folder in step with the person space of the second
// service. A pass scans both trees, compares them with the last synced state
// in syncdir_file (the local copy wins), queues the transfers in
// syncdir_trans and runs them through an embedded worker task, one at a time
// on the calling thread.
class CSyncSys : public QObject
{
    Q_OBJECT
public:
    explicit CSyncSys(CBaseDb *db, QObject *parent = nullptr);
    ~CSyncSys() override;

    // A whole run: the first pass at once, a further one whenever a change is
    // reported, checked every minute, until a stop. 0, or -1 when the
    // database or the client id cannot be read.
    int mainSync();
    int checkDirPath(const QString &dir);
    int procSyncAll();

    // The local folder the next run keeps in step.
    void setLocalRoot(const QString &dir) { m_rootArg = dir; }
    QString localRoot() const { return m_sLocalRootDir; }
    // Callable from any thread.
    void stop();
    void setPaused(bool paused);
    void setChanged();

    CDbConn *conn() { return &m_conn; }
    ThdTask &task() { return m_task; }

    // Queue and transfers (the acting half).
    int procTrans();
    int addSyncTrans(TransTaskInfo &row);
    int loadTrans();
    int loadTransAll();
    int downSyncFile(TransTaskInfo &row);
    int setTransState(TransTaskInfo &row, int state);
    int createServDir(SyncDirEntry &entry);
    int makeLocalDir(TransTaskInfo &row, const QString &path);
    int deleteToRecycle(const QString &fileId, const QString &path, int isFolder);
    int listServPage(SyncDirEntry &entry, int page, qint64 &count, int mode);
    int checkAndInsertFile(const SyncFileInfo &info);
    int delLocalFileDb(const QString &path, int type);
    int delLocalDirDb(const QString &path);

protected:
    // Every engine message goes through here: a log line of the worker task.
    virtual void sendMsg(const TransTaskInfo &row, int code, const QByteArray &text);

private:
    // One entry of a remote listing page.
    struct ServItem
    {
        QString name;
        bool folder = false;
        SyncFileInfo info;
    };
    enum ListMode { MapMode = 0, DecideMode = 1 };

    int syncLoop();
    // The maps and lists live for one pass only.
    void clearPass();
    void waitMs(int ms);
    bool halted() const { return m_stop.load() || m_paused.load(); }
    void runMsg(int code, const QByteArray &text = QByteArray());
    void log(const QString &text) const;

    int loadLocalDir(const SyncDirEntry &entry);
    // Breadth-first over the remote tree from the root, page by page.
    int walkServ(int mode);
    int checkServDir();
    int scanServDir();
    int checkLocalAll();
    int checkLocalDir(SyncDirEntry &entry);
    int checkServFolder(const SyncDirEntry &walked, const ServItem &item);
    int checkServFile(const SyncDirEntry &walked, const SyncFileInfo &remote);
    int checkLocalFile(const SyncDirEntry &walked, const QString &path);
    int compareFile(const QString &path, const SyncFileInfo &remote, bool &same, bool &skip, SyncFileInfo &local);
    int runTransfers();
    int readServPage(const QString &folderId, const QString &folderPath, int page, qint64 &count,
                     QList<ServItem> &items);
    // Lists the remote folder page by page into items.
    int readServFolder(const QString &folderId, const QString &folderPath, QList<ServItem> &items);
    // 1 when syncdir_file knows the path as a folder or anything below it.
    int dbKnowsDir(const QString &path);
    // 1 when everything under a remote folder is what the last sync
    // recorded, 0 when the service holds something the engine never saw.
    int servTreeRecorded(const QString &folderId, const QString &path);
    // Reads the file's creation and modification times in the stored form.
    static bool fileDates(const QString &path, QString &createDate, QString &modifyDate);
    // A local path inside the root that may be synced: no link to a folder,
    // and no file link that leads out of the root.
    bool syncable(const QString &path) const;
    // True when the path lies below the root and none of its existing
    // components is a link.
    bool noLinkBelowRoot(const QString &path) const;
    // Messages 105 / 214 of a row whose state changed.
    void rowMsg(const TransTaskInfo &row, int state);
    static QString childPath(const QString &folder, const QString &name) { return folder + "/" + name; }

public:
    // Members in the order the engine uses them.
    std::atomic<bool> m_paused{false};
    QString m_clientId;
    CDbConn m_conn;
    QString m_rootFolderId = QStringLiteral("0");
    QString m_sLocalRootDir;
    QList<SyncDirEntry> m_dirQueue;
    std::atomic<int> m_stop{0};
    QHash<QString, SyncFileInfo> m_fileMapLocal;
    QHash<QString, SyncFileInfo> m_dirMapLocal;
    QHash<QString, SyncFileInfo> m_fileMapServ;
    QHash<QString, SyncFileInfo> m_dirMapServ;
    QList<SyncFileInfo> m_transList;
    QStringList m_mkDirList;
    QString m_source = QStringLiteral("1");
    QString m_cloudId;
    ServiceHelper m_service;
    int m_logIdx = 1;
    bool m_fullPass = true;
    QEventLoop m_loop;
    QReadWriteLock *m_lock;
    bool m_changed = false;
    ThdTask m_task;

private:
    CBaseDb *m_pDb;
    QString m_rootArg;
};
