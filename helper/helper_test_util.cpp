/*
 * Fixtures and small helpers for tests: a temporary data folder published through g_dataDir, a
 * recorder that collects action messages from CMisc, and shortcuts for building task rows and
 * inspecting files. The recorder's handler and take() share one list under a mutex, so messages
 * may arrive on another thread.
 */
#include "helper_test_util.h"

#include "db_conn.h"
#include "globals.h"
#include "misc.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QProcess>

#include <sys/stat.h>

TempDataDir::TempDataDir()
{
    QDir(m_dir.path()).mkpath("log");
    g_dataDir.set(m_dir.path());
}

MsgRecorder::MsgRecorder()
{
    // The handler captures this, so the destructor has to unregister it before the list and mutex
    // go away.
    CMisc::setActionMsgHandler([this](const TransTaskInfo &task, int action, const QByteArray &msg,
                                      const QByteArray &msg2, CommTask *) {
        QMutexLocker locker(&m_mutex);
        m_msgs.append({task, action, msg, msg2});
    });
}

MsgRecorder::~MsgRecorder()
{
    CMisc::setActionMsgHandler(nullptr);
}

QList<MsgRecorder::Msg> MsgRecorder::take(int action)
{
    QMutexLocker locker(&m_mutex);
    // Messages of other actions stay queued in their order, so a later take() still finds them.
    QList<Msg> out, rest;
    for (const Msg &m : m_msgs)
        (m.action == action ? out : rest).append(m);
    m_msgs = rest;
    return out;
}

TransTaskInfo makeTask(const QString &name, int taskType, int type, qint64 parMid, qint64 rootMid, int state,
                       qint64 size)
{
    TransTaskInfo t;
    t.fileName = name;
    t.taskType = taskType;
    t.type = type;
    t.parMid = parMid;
    t.rootMid = rootMid;
    t.state = state;
    t.fileSize = size;
    t.parentId = "P";
    t.fileId = "F";
    return t;
}

qint64 insertRow(CDbConn &conn, const TransTaskInfo &task)
{
    qint64 mid = -1;
    // A failed insert gives -1 instead of a row id.
    return conn.insertTask(task, mid) == 0 ? mid : -1;
}

QString readText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(f.readAll());
}

QString sqliteCli(const QString &dbFile, const QString &sql)
{
    QProcess p;
    p.start("sqlite3", {dbFile, sql});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
}

int fileMode(const QString &path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Keeps only the permission bits, so a regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 0777;
}
