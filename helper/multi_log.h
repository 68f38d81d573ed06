#pragma once

#include <QFile>
#include <QObject>
#include <QReadWriteLock>
#include <QString>

// One append-only log file, "<log folder>/<name>.log", rotated into
// "<name>_1.log" once it grows past m_maxSize.
class CMultiLog : public QObject
{
    Q_OBJECT
public:
    explicit CMultiLog(QObject *parent = nullptr);
    ~CMultiLog() override;

    int init(const QString &name);
    void write(const QString &text);
    int rotate();
    void close();

    QString path() const;

private:
    int openLocked(const QString &name);

    QString m_path;
    QFile m_file;
    int m_maxSize = 20971520;
    int m_keepCount = 1;
    QReadWriteLock m_lock;
    QString m_name;
};
