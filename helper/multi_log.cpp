#include "multi_log.h"

#include "log_funcs.h"
#include "misc.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QWriteLocker>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CMultiLog::CMultiLog(QObject *parent) : QObject(parent) {}

CMultiLog::~CMultiLog()
{
    close();
}

int CMultiLog::init(const QString &name)
{
    QWriteLocker locker(&m_lock);
    return openLocked(name);
}

int CMultiLog::openLocked(const QString &name)
{
    m_name = name;
    m_path = QString("%1/%2.log").arg(CMisc::logDir(), name);
    debugLog("path " + m_path);
    debugLog("exPath: " + CMisc::dataDir());
    if (m_file.isOpen())
        m_file.close();
    // The log carries local paths of the user: keep it private to the owner.
    int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    ::fchmod(fd, 0600);
    if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return -1;
    }
    debugLog(QString("log file pos %1").arg(m_file.size()));
    return 0;
}

void CMultiLog::write(const QString &text)
{
    QWriteLocker locker(&m_lock);
    if (!m_file.isOpen())
        return;
    // One entry is one line: a line break inside the text (which a client
    // can send) is written as an escape, so no entry can pass for another.
    QString flat = text;
    flat.replace('\r', QLatin1String("\\r")).replace('\n', QLatin1String("\\n"));
    // Multi-argument arg() replaces both markers in one pass, so a "%1" inside
    // the text stays as it is.
    const QString line = QString("%1> %2\r\n")
                             .arg(QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss.zzz"), flat);
    m_file.write(line.toLocal8Bit());
    m_file.flush();
    if (m_file.size() > m_maxSize) {
        m_file.close();
        rotate();
        openLocked(m_name);
    }
}

int CMultiLog::rotate()
{
    const QString base = m_path.left(m_path.size() - 4);
    for (int n = m_keepCount - 1; n >= 0; --n) {
        const QString source = n == 0 ? m_path : QString("%1_%2.log").arg(base).arg(n);
        if (!QFileInfo::exists(source))
            continue;
        const QString target = QString("%1_%2.log").arg(base).arg(n + 1);
        if (QFileInfo::exists(target))
            QFile::remove(target);
        if (!QFile::rename(source, target))
            return -1;
    }
    return 0;
}

void CMultiLog::close()
{
    QWriteLocker locker(&m_lock);
    if (m_file.isOpen())
        m_file.close();
}

QString CMultiLog::path() const
{
    return m_path;
}
