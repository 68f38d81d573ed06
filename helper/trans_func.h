#pragma once

#include "db_conn.h"
#include "run_task_info.h"
#include "task_msg_info.h"
#include "trans_task_info.h"

#include <QList>
#include <QMutex>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>

class CBaseDb;
class CBatchMsg;
class CommTask;
class CWorkPoolIf;
class QTimer;

// The task manager: keeps the queue of uploads and downloads, adds tasks for
// the commands, settles folder tasks when their contents end and restores its
// counters after a start. Lives on the service thread; commands call it from
// the command thread and workers from theirs.
//
// Lock order: m_lock before the database lock; the database lock is never
// held while m_lock is requested.
class CTransFunc : public QObject
{
    Q_OBJECT
public:
    explicit CTransFunc(CBaseDb *db, QObject *parent = nullptr);
    ~CTransFunc() override;

    // The pool of workers; not owned.
    void setPool(CWorkPoolIf *pool) { m_pool = pool; }

    // Commands.
    int addTask(TransTaskInfo &task, bool checkDup, bool push);
    int addDirUpload(TransTaskInfo &task, bool push);
    int addTaskItems(const TransTaskInfo &task, int count, const QList<TransTaskInfo> &added);
    void wakeWorkers(int taskType);
    int setCurParId(int index, qint64 parMid);
    int resumeLastTrans(int autoStart);
    int closeServ();
    int setUser(const QString &userId, const QString &token);

    // Pausing, resuming and deleting queued tasks.
    int stopTask(qint64 mid, bool mark);
    int resumeTask(qint64 mid, bool wake);
    int delTask(qint64 mid);
    int stopAll(int taskType);
    int resumeAll(int taskType);
    int delAll(int list);
    int stopDirTask(TransTaskInfo &task);
    int resumeDirChildren(const TransTaskInfo &task);
    // Removes what an unfinished download left: a file's temporary file, or
    // for a folder the files and folders its rows name (contents), then the
    // folder itself once empty.
    static bool delLocalFiles(const QString &path, bool isFolder, const QList<TransTaskInfo> &contents = {});

    // What the display is shown: lists, pages and a full refresh.
    int getTransListJson(qint64 parMid, int list, int finished, qint64 lastMid, const QString &lastStateDate,
                         bool push, QString *out);
    int getLastShownMid(int list, qint64 &mid);
    void resetFinishedPaging();
    // Where the next page of a list starts: the last row sent.
    void nextPagePosition(int list, qint64 &lastMid, QString &lastStateDate);
    int nextPageMsg(const TransTaskInfo &task, TaskMsgInfo &out);
    int refreshDisplay();
    bool resumedSinceInit() const { return m_resumed.load(); }
    // The folder the display shows in a list (0 uploads, 1 downloads, 2 finished).
    qint64 curParId(int list) const;

    static QString taskListToJson(const QList<TransTaskInfo> &tasks, bool firstPage);
    static QString taskToJsonText(const TransTaskInfo &task);
    static QString syncListToJson(const QList<TransTaskInfo> &rows);
    // One row of the sync-directory engine as compact JSON.
    static QString syncToJson(const TransTaskInfo &row);

    // The UI message queue: filters a message by the shown folders and queues
    // it; the handler behind CMisc::emitActionMsg in the running service.
    void queueActionMsg(const TransTaskInfo &task, int action, const QByteArray &msg, const QByteArray &msg2);
    CBatchMsg *batchMsg() const { return m_msg; }
    CDbConn &conn() { return m_conn; }

    // For the workers.
    bool isStop(int taskType) const;
    void setStop(int taskType, bool stop);
    void setWake(int taskType, bool wake);
    int checkDirEnd(TransTaskInfo &task, bool failed);
    int onTaskFinished(const TransTaskInfo &task);
    int addRunTask(TransTaskInfo &task, qint64 bytes, int scanning);
    int setRunTaskSize(qint64 mid, qint64 size);
    int addDoneSize(TransTaskInfo &task, qint64 bytes, bool countSpeed);
    void addTotalSize(int taskType, bool done, qint64 bytes);
    void removeRunTask(qint64 mid);
    void removeRunTasksOfType(int taskType);
    int saveProgress(qint64 mid);
    void setThdFile(int taskType, int index, const QString &name, bool clear);
    int setRootErr(const TransTaskInfo &task);

    // Counters sent to the display.
    void changeTaskNum(int taskType, bool increment, bool send, int refresh);
    void emitCounters();
    void emitCountersWith(int upNum, int dnNum);
    void emitSummary(const TransTaskInfo &task, bool force);
    void emitTypeSummary(int taskType);
    void emitTaskItem(const TransTaskInfo &task, int list);
    void pushNewItems(const TransTaskInfo &task, const QList<TransTaskInfo> &added);

    QString userId() const;
    CBaseDb *db() const { return m_pDb; }

    // The first name "<base>(<n>).<suffix>", counting up from n, that is
    // not taken: neither on disk nor, with the second form, by whatever
    // else the predicate knows of.
    static QString getUniqueName(const QString &path, int n);
    static QString getUniqueName(const QString &path, int n, const std::function<bool(const QString &)> &taken);
    // Whether a file, a link or a download's temporary file has the name.
    static bool isNameTaken(const QString &path);
    // A finished download whose target name came to be taken meanwhile:
    // picks the next free name for it and records it as the task's, in one
    // step with the picks of new tasks. Empty when it cannot be recorded.
    QString claimFreeName(TransTaskInfo &task);

public slots:
    int init();
    virtual void onTimeout();
    int initLocal();
    int release();

private:
    friend class CTransFuncProbe;

    QString lastFileName(const QVector<ThdFileSlot> &workerSlots) const;
    // Waits until the workers of a direction are between tasks, a bounded
    // number of times.
    void waitIdle(int taskType);
    // Clears a direction's hold flag on every way out of an operation.
    class HoldGuard;

    QVector<ThdFileSlot> m_upThdFiles;
    QVector<ThdFileSlot> m_dnThdFiles;
    QString m_lastUpFile;
    QString m_lastDnFile;
    CBaseDb *m_pDb;
    CDbConn m_conn;
    QString m_userId;
    CWorkPoolIf *m_pool = nullptr;
    std::atomic<bool> m_upWake{true};
    std::atomic<bool> m_dnWake{true};
    QMap<qint64, RunTaskInfo> m_runTasks;
    // Whether an unfinished download task is to write to the path.
    bool downloadUses(const QString &path);

    QReadWriteLock *m_lock;
    // Held while a download's free name is picked and recorded; only the
    // database lock is taken while it is held.
    QMutex m_nameLock;
    // Read by the message queue without m_lock, hence atomic.
    std::atomic<qint64> m_curParId[3] = {-1, -1, -1};
    qint32 m_upNum = 0;
    qint32 m_dnNum = 0;
    qint32 m_fnNum = 0;
    qint64 m_upTotal = 0;
    qint64 m_upDone = 0;
    qint64 m_dnTotal = 0;
    qint64 m_dnDone = 0;
    qint32 m_upProgress = 0;
    qint32 m_dnProgress = 0;
    std::atomic<bool> m_upStop{false};
    std::atomic<bool> m_dnStop{false};
    std::atomic<bool> m_resumed{false};
    QList<qint64> m_upShown;
    QList<qint64> m_dnShown;
    qint64 m_lastEndMid = -1;
    QString m_lastEndDate;
    CBatchMsg *m_msg;
    bool m_inited = false;
    QTimer *m_timer = nullptr;
};
