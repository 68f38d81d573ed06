#include "globals.h"

#include "multi_log.h"
#include "thd_func.h"

// Kept in one translation unit so that their construction order is fixed.
CLockedText g_dataDir;
CLockedText g_dbName;
CLockedText g_token;
CLockedText g_shortKey;
CLockedText g_longKey;
CLockedText g_personUrl;
CLockedText g_companyUrl;
CLockedText m_companyId;

std::atomic<CTransFunc *> g_pTransFunc{nullptr};

QReadWriteLock g_lockDbOpen(QReadWriteLock::Recursive);
QReadWriteLock g_lockTask(QReadWriteLock::Recursive);
QReadWriteLock g_lockAbort(QReadWriteLock::Recursive);
QReadWriteLock g_lockUpInit(QReadWriteLock::Recursive);

CMultiLog g_transLog;
CMultiLog g_syncLog;
CThdFunc g_thd;
