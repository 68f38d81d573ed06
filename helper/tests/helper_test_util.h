#pragma once

#include "trans_task_info.h"
#include "work_pool_if.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QTemporaryDir>

// A fresh data folder with its "log" folder, installed as g_dataDir, with
// the transfer log open in it for as long as it lives.
class TempDataDir
{
public:
    TempDataDir();
    ~TempDataDir();
    QString path() const { return m_dir.path(); }
    QString logDir() const { return m_dir.path() + "/log"; }

private:
    QTemporaryDir m_dir;
};

// A template for QTemporaryDir in a memory-backed folder when there is one,
// for tests whose durable writes would otherwise wait on the disk.
QString fastTempTemplate();

// Collects the UI messages queued through CMisc::emitActionMsg.
class MsgRecorder
{
public:
    struct Msg
    {
        TransTaskInfo task;
        int action;
        QByteArray msg;
        QByteArray msg2;
    };
    MsgRecorder();
    ~MsgRecorder();
    QList<Msg> take(int action);

private:
    QMutex m_mutex;
    QList<Msg> m_msgs;
};

class CDbConn;

// A task row with the given shape; parentId "P" and fileId "F".
TransTaskInfo makeTask(const QString &name, int taskType, int type, qint64 parMid, qint64 rootMid, int state,
                       qint64 size = 0);
// Inserts the row and returns its mid (-1 on failure).
qint64 insertRow(CDbConn &conn, const TransTaskInfo &task);

QString readText(const QString &path);
// Runs the sqlite3 command-line tool on a database file and returns its output.
QString sqliteCli(const QString &dbFile, const QString &sql);
int fileMode(const QString &path);

class QProcess;
// A value of the settings file another process writes. Read from the file
// each time: QSettings keeps a per-process copy that it may take for current
// when the file was replaced while it read it.
QString iniValue(const QString &ini, const QString &section, const QString &key);
// Polls the settings file of a started tarvohelper until it has published
// port and state, or a minute passes; false also when the process ended.
bool waitForHelperReady(const QString &ini, QProcess &proc);
// Ends a started tarvohelper, by force when it does not go.
void stopHelper(QProcess &proc);

// A pool that records what the task manager asks of it; every worker is idle.
struct FakePool : CWorkPoolIf
{
    void initPool() override { ++inits; }
    void wakeUp(int t) override { wakes << t; }
    void stopAll() override { ++stops; }
    int stopTask(int t, qint64 mid, int *progress, bool) override
    {
        stoppedTasks << mid;
        if (progress && runningProgress >= 0)
            *progress = runningProgress;
        return runningProgress >= 0 ? 1 : 0;
    }
    int stopDirTask(int, qint64 mid, int *) override
    {
        stoppedDirs << mid;
        return 0;
    }
    int stopType(int t) override
    {
        stoppedTypes << t;
        return 0;
    }
    bool isIdle(int) override { return true; }
    int inits = 0;
    int stops = 0;
    int runningProgress = -1; // >= 0: a worker holds the task at this percentage
    QList<int> wakes;
    QList<qint64> stoppedTasks;
    QList<qint64> stoppedDirs;
    QList<int> stoppedTypes;
};
