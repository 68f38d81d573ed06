#pragma once

#include <QMutex>
#include <QString>

// A text shared between threads: the command thread writes session values
// while workers and the service thread read them, so every access goes
// through a mutex and readers get a copy.
class CLockedText
{
public:
    CLockedText() = default;
    CLockedText(const CLockedText &) = delete;
    CLockedText &operator=(const CLockedText &) = delete;

    QString get() const;
    void set(const QString &value);
    bool isEmpty() const;

private:
    mutable QMutex m_mutex;
    QString m_value;
};
