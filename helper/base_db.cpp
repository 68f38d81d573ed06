/*
 * Opens the SQLite file under a named Qt connection, creates the tables and indexes that are
 * absent, and runs statements for the rest of the program. openDb has to succeed before the table
 * creators or the queries can work. They share m_db, guarded by m_lock, which execSql and
 * queryValue take themselves. Failed statements are logged and come back as a negative number, or
 * as false from isTableExist and runQuery.
 */
#include "base_db.h"

#include "globals.h"
#include "log_funcs.h"
#include "misc.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QWriteLocker>

namespace {
// Run only when trans_task is absent. A column added here does not reach an existing table, so it
// also needs an alter step like the one for oldFileId in createTransTable.
const char *kTransTableSql =
    "create table trans_task (mid INTEGER PRIMARY KEY AUTOINCREMENT, parMid INTEGER, fileName varchar, "
    "rootMid INTEGER, fileSize int, fileId varchar, parentId varchar(100), sourceId int, cloudId varchar, "
    "albumId varchar, taskType int, type int, opertype int, stage int default 0, state int default 0, "
    "ifStop int default 0, progress int, insertDate varchar(50), stateDate varchar(50), md5 varchar, "
    "comId varchar, oldFileId varchar)";

struct SyncTable
{
    const char *name;
    const char *sql;
};

// Each name must match the table its statement creates, because createSyncTables looks up the name
// to decide whether to run the statement. A table that exists is left as it is.
const SyncTable kSyncTables[] = {
    {"syncdir_client",
     "create table syncdir_client (clientId varchar PRIMARY KEY, insertDate varchar(30), loadAllDate varchar(30))"},
    {"syncdir_local",
     "create table syncdir_local (serialId INTEGER PRIMARY KEY AUTOINCREMENT, action int, fileName varchar, "
     "fileNameNew varchar, insertDate BIGINT, state int default 0, stateDate varchar(30), skipBy INTEGER, "
     "skipReason int, stateDir int default 0, stateDirDate varchar(30))"},
    {"syncdir_file",
     "create table syncdir_file (fileName varchar PRIMARY KEY, type int, fileSize int, createDate varchar(30), "
     "modifyDate varchar(30), md5 varchar, insertDate varchar(30))"},
    {"syncdir_trans",
     "create table syncdir_trans (mid INTEGER PRIMARY KEY AUTOINCREMENT, fileName varchar, fileSize int, "
     "fileId varchar, parentId varchar(100), sourceId int, cloudId varchar, taskType int, type int, opertype int, "
     "state int default 0, ifStop int default 0, progress int, insertDate varchar(50), stateDate varchar(50), "
     "md5 varchar, createDate varchar(30), modifyDate varchar(30), action int, fileNameNew varchar, msgId INTEGER, "
     "clientId varchar, msgType int, servCreateDate varchar(30))"},
};
} // namespace

// Recursive, so a thread that already holds the write lock through lock() can call execSql or
// queryValue without blocking itself.
CBaseDb::CBaseDb(QObject *parent) : QObject(parent), m_lock(new QReadWriteLock(QReadWriteLock::Recursive)) {}

CBaseDb::~CBaseDb()
{
    // closeDb takes m_lock, so the lock can be deleted only after it returns.
    closeDb();
    delete m_lock;
}

QString CBaseDb::connName() const
{
    return QString("%1_%2").arg(m_name).arg(m_connNo);
}

QString CBaseDb::filePath() const
{
    return m_filePath;
}

// Returns 0 when open, -1 when the file cannot be opened and -2 when Qt has no SQLite driver.
// g_lockDbOpen is taken before m_lock; code that needs both must keep this order or risk a
// deadlock.
int CBaseDb::openDb(int connNo, const QString &name)
{
    QWriteLocker openLocker(&g_lockDbOpen);
    QWriteLocker locker(m_lock);
    m_connNo = connNo;
    debugLog("drivers: " + QSqlDatabase::drivers().join(","));
    writeLog(m_logIdx, "get drivers");

    if (m_open) {
        // removeDatabase expects no live handle to the connection, so the member's copy goes
        // first.
        m_db = QSqlDatabase();
        m_open = false;
    }
    m_name = name;
    const QString conn = connName();
    if (QSqlDatabase::contains(conn))
        QSqlDatabase::removeDatabase(conn);

    const QString folder = CMisc::logDir();
    if (!QSqlDatabase::isDriverAvailable("QSQLITE")) {
        writeLog(m_logIdx, "no sqlite");
        return -2;
    }
    m_filePath = folder + "/2_" + g_dbName.get();
    writeLog(m_logIdx, "dataFile:" + m_filePath);
    // The task table holds local paths of the user: the file is private.
    CMisc::ensurePrivateFile(m_filePath);
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", conn);
    db.setDatabaseName(m_filePath);
    // The driver reads its options while opening, so they must be set before open().
    db.setConnectOptions("QSQLITE_USE_CIPHER=sqlcipher; QSQLITE_ENABLE_REGEXP");
    if (!db.open()) {
        debugLog("Can not open connection: " + db.lastError().text());
        // The local handle also counts as a use of the connection and has to go before the name is
        // removed.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(conn);
        return -1;
    }
    // Set only after a successful open, so m_open implies a usable m_db, and closeDb has nothing
    // to undo after a failure.
    m_db = db;
    m_open = true;
    return 0;
}

int CBaseDb::closeDb()
{
    QWriteLocker locker(m_lock);
    if (m_open) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connName());
        m_open = false;
    }
    return 0;
}

// Takes no lock: the caller must hold m_lock, as execSql and queryValue do, until it has finished
// with the query's result.
bool CBaseDb::runQuery(QSqlQuery &query, const QString &sql, const QVariantList &binds, const char *errPrefix)
{
    bool ok = query.prepare(sql);
    if (ok) {
        for (const QVariant &v : binds)
            query.addBindValue(v);
        ok = query.exec();
    }
    // One arg call fills the three markers in a single pass, so a "%1" inside the SQL or the error
    // text is not taken for a marker.
    if (!ok)
        writeLog(m_logIdx, QString("%1%2,%3").arg(QString::fromLatin1(errPrefix), sql, query.lastError().text()));
    return ok;
}

int CBaseDb::execSql(const QString &sql, const QVariantList &binds)
{
    QWriteLocker locker(m_lock);
    QSqlQuery query(m_db);
    if (!runQuery(query, sql, binds))
        return -1;
    // After a create or alter this count says nothing about that statement, so the callers here
    // test only for a negative result.
    return query.numRowsAffected();
}

int CBaseDb::queryValue(const QString &sql, QString &out, const QVariantList &binds)
{
    // A write lock even for reading, because read locks would let two threads use the one
    // connection at once.
    QWriteLocker locker(m_lock);
    QSqlQuery query(m_db);
    if (!runQuery(query, sql, binds, "select error:"))
        return -1;
    if (!query.next())
        return 0;
    // Reached only with a row, so out keeps its old value when the result is 0 or -1. A NULL
    // column gives an empty string and still returns 1.
    out = query.value(0).toString();
    return 1;
}

bool CBaseDb::isTableExist(const QString &name)
{
    QString out;
    return queryValue("select name from sqlite_master where type='table' and name=?", out, {name}) == 1;
}

// Returns 0 whether the index was found or just made. Only the name is compared, so new columns
// under an existing name do not rebuild the index.
int CBaseDb::createIndex(const QString &indexName, const QString &table, const QString &columns)
{
    const QString check = "select name from sqlite_master where type='index' and name=?";
    writeTransLog("sql:" + check);
    QString out;
    const int found = queryValue(check, out, {indexName});
    if (found < 0)
        return -1;
    if (found == 1)
        return 0;
    // Index, table and column names are fixed by the callers, never user input.
    const QString sql = QString("create index %1 on %2 (%3)").arg(indexName, table, columns);
    writeTransLog("sql:" + sql);
    return execSql(sql) < 0 ? -1 : 0;
}

int CBaseDb::createTransTable()
{
    writeTransLog("create table begin");
    // Asked before the create: a table made below already has oldFileId, so only one that was
    // there before goes through the column check.
    const bool existed = isTableExist("trans_task");
    if (existed) {
        writeTransLog("trans_task exists");
    } else {
        writeTransLog("trans_task not exists");
        if (execSql(kTransTableSql) < 0)
            return -1;
        writeTransLog("create table trans_task ok");
    }
    createIndex("trans_task_idx1", "trans_task", "state");
    writeTransLog("create index ok");
    // Which remote version each download's temporary file holds bytes of:
    // only a file of the same version is continued.
    if (execSql("create table if not exists down_part (tempPath varchar PRIMARY KEY, version varchar)") < 0)
        return -1;
    if (existed) {
        writeTransLog("check trans_task col");
        QString createSql;
        // SQLite stores the create statement and updates it when a column is added, so a later run
        // finds oldFileId in the text and skips the alter.
        const int r = queryValue("select sql from sqlite_master where type='table' and name='trans_task'", createSql);
        if (r != 1)
            return -1;
        if (createSql.contains("oldFileId", Qt::CaseSensitive)) {
            writeTransLog("col oldFileId exists");
        } else {
            if (execSql("alter table trans_task add column oldFileId varchar") < 0)
                return -1;
            writeTransLog("add col oldFileId ok");
        }
    }
    return 0;
}

// Stops at the first failure and keeps the tables made so far; a later call skips those and goes
// on with the rest.
int CBaseDb::createSyncTables()
{
    for (const SyncTable &t : kSyncTables) {
        if (isTableExist(t.name))
            continue;
        QWriteLocker locker(m_lock);
        QSqlQuery query(m_db);
        if (!query.exec(t.sql)) {
            debugLog(QString("%1,%2").arg(t.sql, query.lastError().text()));
            return -1;
        }
    }
    debugLog("table syncdir create ok");
    return 0;
}
