/*
 * Gives the tests their surroundings: a data folder with an open log, a recorder for UI messages,
 * row builders, readers for files and the database, and control of a started helper process. The
 * data folder, the log and the message handler are process-wide, so two owners of the same one
 * must not overlap.
 */
#include "helper_test_util.h"

#include "db_conn.h"
#include "globals.h"
#include "misc.h"
#include "multi_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>

#include <sys/stat.h>

TempDataDir::TempDataDir()
{
    // The log folder and g_dataDir have to be in place before the log is opened below.
    QDir(m_dir.path()).mkpath("log");
    g_dataDir.set(m_dir.path());
    // The service opens its log once per process; each test gets its own,
    // in its own folder, whatever ran before it in this process.
    g_transLog.init("trans");
}

TempDataDir::~TempDataDir()
{
    // This body runs before m_dir is destroyed, so the log is closed before its folder is deleted.
    g_transLog.close();
}

QString fastTempTemplate()
{
    const QFileInfo shm("/dev/shm");
    const QString root = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
    return root + "/tarvohelper-test-XXXXXX";
}

MsgRecorder::MsgRecorder()
{
    CMisc::setActionMsgHandler([this](const TransTaskInfo &task, int action, const QByteArray &msg,
                                      const QByteArray &msg2, CommTask *) {
        // Guards the list against emits from other threads while a test takes messages.
        QMutexLocker locker(&m_mutex);
        m_msgs.append({task, action, msg, msg2});
    });
}

MsgRecorder::~MsgRecorder()
{
    CMisc::setActionMsgHandler(nullptr);
}

// Removes and returns the messages with this action in their original order. The others stay for a
// later call.
QList<MsgRecorder::Msg> MsgRecorder::take(int action)
{
    QMutexLocker locker(&m_mutex);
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
    // Error output is appended, so a failed command spoils the compared text instead of passing
    // for an empty result.
    return QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
}

int fileMode(const QString &path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Drops the file type bits, so a regular file with mode 0100600 gives 0600.
    return st.st_mode & 0777;
}

QString iniValue(const QString &ini, const QString &section, const QString &key)
{
    QString current;
    const QStringList lines = readText(ini).split('\n');
    for (QString line : lines) {
        line = line.trimmed();
        if (line.startsWith('[') && line.endsWith(']')) {
            current = line.mid(1, line.size() - 2);
            continue;
        }
        // Splits at the first equals sign, so "a = b=c" gives "b=c" for key a.
        const int eq = line.indexOf('=');
        if (current == section && eq > 0 && line.left(eq).trimmed() == key)
            return line.mid(eq + 1).trimmed();
    }
    return QString();
}

bool waitForHelperReady(const QString &ini, QProcess &proc)
{
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + 60000;
    while (QDateTime::currentMSecsSinceEpoch() < deadline) {
        if (proc.state() == QProcess::NotRunning)
            return false;
        if (iniValue(ini, "Share", "state") == "1" && !iniValue(ini, "Share", "port").isEmpty())
            return true;
        // Serves as a 20 ms pause that ends early if the process exits, and it updates the state
        // checked above without an event loop.
        proc.waitForFinished(20);
    }
    return false;
}

void stopHelper(QProcess &proc)
{
    proc.terminate();
    if (!proc.waitForFinished(10000)) {
        // The request to end was not met within ten seconds. The second wait lets the killed
        // process be collected before the caller destroys it.
        proc.kill();
        proc.waitForFinished(10000);
    }
}
