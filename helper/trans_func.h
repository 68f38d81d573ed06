#pragma once

#include "db_conn.h"
#include "run_task_info.h"
#include "trans_task_info.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVector>

#include <atomic>

class CBaseDb;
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

    QString userId() const;
    CBaseDb *db() const { return m_pDb; }

    static QString getUniqueName(const QString &path, int n);

public slots:
    int init();
    virtual void onTimeout();
    int initLocal();
    int release();

protected:
    // Display side: lists and summaries built for the display client. The
    // message code of each is decided there; here they only mark the points
    // where the display must hear of a change.
    virtual void emitTaskItem(const TransTaskInfo &task, int list);
    virtual void emitTypeSummary(int taskType);
    virtual void pushNewItems(const TransTaskInfo &task, const QList<TransTaskInfo> &added);
    virtual void emitSummary(const TransTaskInfo &task, bool force);
    virtual int getTransListJson(qint64 parMid, int list, int finished, qint64 lastMid, const QString &lastStateDate,
                                 bool push, QString *out);

private:
    friend class CTransFuncProbe;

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
    QReadWriteLock *m_lock;
    qint64 m_curParId[3] = {-1, -1, -1};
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
    bool m_inited = false;
    QTimer *m_timer = nullptr;
};
