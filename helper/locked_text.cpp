/*
 * The lock spans one call only, so a set() from another thread can fall between isEmpty() and
 * get().
 */
#include "locked_text.h"

#include <QMutexLocker>

QString CLockedText::get() const
{
    QMutexLocker locker(&m_mutex);
    return m_value;
}

void CLockedText::set(const QString &value)
{
    QMutexLocker locker(&m_mutex);
    m_value = value;
}

bool CLockedText::isEmpty() const
{
    QMutexLocker locker(&m_mutex);
    return m_value.isEmpty();
}
