#include "misc.h"

#include "comm_task.h"
#include "globals.h"
#include "log_funcs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QMutex g_handlerMutex;
CMisc::ActionMsgHandler &handlerRef()
{
    static CMisc::ActionMsgHandler handler;
    return handler;
}
} // namespace

qint64 CMisc::getFileSize(const QString &path)
{
    QFileInfo info(path);
    if (info.isSymLink()) {
        // The size of the link itself is meaningless to a transfer: measure
        // what it opens.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        const qint64 size = file.size();
        file.close();
        return size;
    }
    return info.size();
}

bool CMisc::isDirLink(const QString &path)
{
    QFileInfo info(path);
    return info.exists() && info.isDir() && info.isSymLink();
}

QString CMisc::sizeToText(qint64 bytes)
{
    const double x = static_cast<double>(bytes);
    if (x >= 1073741824.0)
        return QString::number(x / 1073741824.0, 'f', 2) + " GB";
    if (x >= 1048576.0)
        return QString::number(x / 1048576.0, 'f', 2) + " MB";
    QString text = QString::number(x / 1024.0, 'f', 2);
    if (text == "0.00")
        text = bytes != 0 ? "0.01" : "0";
    return text + " KB";
}

int CMisc::getRealPath(const QString &path, QString &out)
{
    // The file system here is case-sensitive, so the path as given may not
    // exist while its case-insensitive match does: the walk below checks each
    // component instead of testing the given path up front.
    if (path.isEmpty())
        return -1;
    QStringList parts = path.split('/');
    QString result;
    int i = 0;
    if (path.startsWith('/')) {
        result = "/";
        i = 1;
    }
    // Trailing "/" gives an empty last component; drop it.
    while (!parts.isEmpty() && parts.last().isEmpty() && parts.size() > i + 1)
        parts.removeLast();
    for (; i < parts.size(); ++i) {
        const QString comp = parts.at(i);
        const bool last = i == parts.size() - 1;
        if (comp.contains(':')) {
            bool found = false;
            for (const QFileInfo &drive : QDir::drives()) {
                QString d = drive.absolutePath();
                if (d.endsWith('/'))
                    d.chop(1);
                if (d.compare(comp, Qt::CaseInsensitive) == 0) {
                    result = d + "/";
                    found = true;
                    break;
                }
            }
            if (!found)
                return -1;
            if (last) {
                out = result;
                return 0;
            }
            continue;
        }
        QDir dir(result.isEmpty() ? QStringLiteral(".") : result);
        if (!dir.exists())
            return -1;
        const QStringList entries = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        bool found = false;
        for (const QString &entry : entries) {
            if (entry.compare(comp, Qt::CaseInsensitive) == 0) {
                result += entry;
                if (!last)
                    result += "/";
                found = true;
                break;
            }
        }
        if (!found)
            return -1;
        if (last) {
            out = result;
            return 0;
        }
    }
    // A path that is a root alone.
    out = result;
    return result.isEmpty() ? -1 : 0;
}

bool CMisc::replaceFile(const QString &from, const QString &to)
{
    // One atomic rename: the target is either the old file or the new one,
    // and stays as it was when the source is missing.
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

int CMisc::moveNoReplace(const QString &from, const QString &to)
{
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
        return 1;
    if (errno == EEXIST)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: a new link fails on a taken name just
    // as well, and the old name goes once the new one holds the file.
    if (::link(src.constData(), dst.constData()) != 0)
        return errno == EEXIST ? 0 : -1;
    ::unlink(src.constData());
    return 1;
}

QString CMisc::dataDir()
{
    return g_dataDir.get();
}

QString CMisc::logDir()
{
    QString base = g_dataDir.get();
    if (base.isEmpty())
        base = QCoreApplication::applicationDirPath();
    return base + "/log";
}

bool CMisc::ensurePrivateFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

namespace {
CMisc::ActionMsgHandler currentHandler()
{
    QMutexLocker locker(&g_handlerMutex);
    return handlerRef();
}

QString msgLine(const char *head, const TransTaskInfo &task, int action, const QByteArray &msg,
                const QByteArray &msg2)
{
    return CMisc::maskSecrets(QString("%1:%2,%3,%4,%5,%6,%7")
                                  .arg(QString::fromLatin1(head))
                                  .arg(task.mid)
                                  .arg(task.taskType)
                                  .arg(task.parMid)
                                  .arg(action)
                                  .arg(QString::fromUtf8(msg), QString::fromUtf8(msg2)));
}

// Lines about a worker's task go through the worker, which tags them with
// its number.
void taskLog(CommTask *task, const QString &text)
{
    if (task)
        task->writeLog(text);
    else
        writeTransLog(text);
}
} // namespace

void CMisc::emitActionMsg(const TransTaskInfo &task, int action, const QByteArray &msg, const QByteArray &msg2,
                          CommTask *logger)
{
    // A first page can be large and is logged by its builder by length only.
    if (action != 108)
        taskLog(logger, msgLine("emitActionMsg", task, action, msg, msg2));
    if (ActionMsgHandler handler = currentHandler())
        handler(task, action, msg, msg2, logger);
    taskLog(logger, QString("emitActionMsg end:%1,%2,%3,%4").arg(task.mid).arg(task.taskType).arg(task.parMid).arg(action));
}

void CMisc::emitErrMsg(const TransTaskInfo &task, int code, const QByteArray &msg, const QByteArray &msg2)
{
    writeTransLog(msgLine("emitErrMsg", task, code, msg, msg2));
    if (ActionMsgHandler handler = currentHandler())
        handler(task, code, msg, msg2, nullptr);
}

void CMisc::emitSync(const TransTaskInfo &task, int action, const QByteArray &msg, const QByteArray &msg2)
{
    writeTransLog(msgLine("emitSync", task, action, msg, msg2));
}

QByteArray CMisc::jsonQuote(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QString CMisc::maskSecrets(const QString &text)
{
    // Members named like a secret, in JSON ("sToken":"...") or in a query
    // string (token=...), and whatever follows the "?" of a URL: signed URLs
    // carry their signature there.
    static const QRegularExpression member(
        R"re(("[^"]*(?:token|key|secret|passw|sign|auth|credential)[^"]*"\s*:\s*)("(?:[^"\\]|\\.)*"|[^,}\]\s]+))re",
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression url(R"re(((?:https?|wss?)://[^\s"'?]*)\?[^\s"']*)re",
                                        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression header(R"re(((?:authorization|encrypted-key|token)\s*[:=]\s*)(?:bearer\s+)?[^\s,;&"]+)re",
                                           QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(member, "\\1\"***\"");
    out.replace(url, "\\1?***");
    out.replace(header, "\\1***");
    return out;
}

void CMisc::setActionMsgHandler(ActionMsgHandler handler)
{
    QMutexLocker locker(&g_handlerMutex);
    handlerRef() = std::move(handler);
}
