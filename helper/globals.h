#pragma once

#include "locked_text.h"

#include <QReadWriteLock>
#include <QString>
#include <QThread>

#include <atomic>

class CMultiLog;
class CThdFunc;
class CTransFunc;

// Session values: set by the command handler, read by workers and the
// service thread, hence guarded.
extern CLockedText g_dataDir;    // decoded data folder
extern CLockedText g_dbName;     // user id followed by ".db"
extern CLockedText g_token;      // session token ("Authorization"); never logged
extern CLockedText g_shortKey;   // key of request bodies; never logged
extern CLockedText g_longKey;    // "encrypted-key" header value; never logged
extern CLockedText g_personUrl;  // base URL of the person space
extern CLockedText g_companyUrl; // base URL of the company space
extern CLockedText m_companyId;  // current company id; empty for the person space

// Published once by the service thread after the task manager is ready.
extern std::atomic<CTransFunc *> g_pTransFunc;

extern CThdFunc g_thd;
extern CMultiLog g_transLog;
extern CMultiLog g_syncLog;

// Process-wide recursive locks; never destroyed while threads run.
extern QReadWriteLock g_lockDbOpen;
extern QReadWriteLock g_lockTask;
extern QReadWriteLock g_lockAbort;
extern QReadWriteLock g_lockUpInit;

void debugLog(const QString &text);

// Waits until another thread has published the pointer; used while the
// threads that publish them start up.
template <class T>
void waitUntilSet(const std::atomic<T *> &pointer)
{
    long count = 0;
    while (pointer.load(std::memory_order_acquire) == nullptr) {
        QThread::msleep(1);
        ++count;
    }
    debugLog(QString("init ok:%1").arg(count));
}
