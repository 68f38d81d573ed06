/*
 * Reads and writes the transfer and sync tables through the connection of a shared CBaseDb.
 * Methods take its lock, run SQL with bound values and turn rows into TransTaskInfo or
 * SyncFileInfo; plain task reads share readRows, and single-row changes share updateOne. Some
 * updates also send an action message, so that the display follows the table. Failure is -1
 * throughout; single-row lookups return 1 for found and 0 for not found. Column lists and the
 * readers' indexes form pairs that must be changed together.
 */
#include "db_conn.h"

#include "base_db.h"
#include "log_funcs.h"
#include "misc.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QWriteLocker>

namespace {
// rowToTask reads these by position, from mid at 0 to oldFileId at 21. A column added in the
// middle shifts every later index there; adding at the end does not.
const QString kRowCols = "mid, fileName, fileSize, fileId, parentId, sourceId, cloudId, albumId, taskType, type, "
                         "opertype, stage, state, ifStop, progress, insertDate, parMid, rootMid, stateDate, comId, "
                         "md5, oldFileId";
// Spliced into the SQL as text, because a bound value would be stored as this literal string
// instead of being evaluated.
const QString kNow = "datetime('now','localtime')";

// Whole percent, rounded down: 50 of 200 bytes gives 25, and 199 of 200 gives 99. A size of 0
// gives 0 and avoids the division.
int percent(qint64 done, qint64 size)
{
    return size == 0 ? 0 : static_cast<int>(done * 100 / size);
}

TransTaskInfo rowToTask(const QSqlQuery &q)
{
    TransTaskInfo t;
    t.mid = q.value(0).toLongLong();
    t.fileName = q.value(1).toString();
    t.fileSize = q.value(2).toLongLong();
    t.fileId = q.value(3).toString();
    t.parentId = q.value(4).toString();
    t.sourceId = q.value(5).toInt();
    t.cloudId = q.value(6).toString();
    t.albumId = q.value(7).toString();
    t.taskType = q.value(8).toInt();
    t.type = q.value(9).toInt();
    t.opertype = q.value(10).toInt();
    t.stage = q.value(11).toInt();
    t.state = q.value(12).toInt();
    t.ifStop = q.value(13).toInt();
    // The progress column holds bytes, not a percentage; the percentage is worked out below from
    // these bytes and fileSize.
    t.nowSize = q.value(14).toLongLong();
    t.insertDate = q.value(15).toString();
    t.parMid = q.value(16).toLongLong();
    t.rootMid = q.value(17).toLongLong();
    t.progress = percent(t.nowSize, t.fileSize);
    t.stateDate = q.value(18).toString();
    t.comId = q.value(19).toString();
    t.md5 = q.value(20).toString();
    t.oldFileId = q.value(21).toString();
    return t;
}

// A shorter list with its own order, read only by syncRowToTask; its indexes do not match those of
// kRowCols.
const QString kSyncPageCols = "mid, fileName, fileSize, taskType, type, state, insertDate, stateDate, action, fileNameNew";

TransTaskInfo syncRowToTask(const QSqlQuery &q)
{
    TransTaskInfo t;
    t.mid = q.value(0).toLongLong();
    t.fileName = q.value(1).toString();
    t.fileSize = q.value(2).toLongLong();
    t.taskType = q.value(3).toInt();
    t.type = q.value(4).toInt();
    t.state = q.value(5).toInt();
    t.insertDate = q.value(6).toString();
    t.stateDate = q.value(7).toString();
    t.action = q.value(8).toInt();
    t.fileNameNew = q.value(9).toString();
    return t;
}

// A failed folder is shown as 3 while the table keeps 2.
int shownState(const TransTaskInfo &task, int state)
{
    // Type 1 marks a folder: state 2 becomes 3 for it, while a file in state 2 and all other
    // states pass unchanged.
    return state == 2 && task.type == 1 ? 3 : state;
}
} // namespace

CDbConn::CDbConn(CBaseDb *db, QObject *parent) : QObject(parent), m_pDb(db) {}

void CDbConn::log(const QString &text) const
{
    writeLog(m_logIdx, text);
}

// Appends to list without clearing it, so a caller that reuses a list gets old and new rows
// together. The write lock is held until the last row is fetched, since the rows come through the
// shared connection.
int CDbConn::readRows(const QString &sql, const QVariantList &binds, QList<TransTaskInfo> &list)
{
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!m_pDb->runQuery(q, sql, binds))
        return -1;
    while (q.next())
        list.append(rowToTask(q));
    return 0;
}

// Succeeds only if exactly one row was changed. A mid that was deleted meanwhile changes 0 rows
// and gives -1, while writing the value a row already has still counts as 1 in SQLite. Without
// okName a success is not logged, which keeps frequent updates such as progress out of the log.
int CDbConn::updateOne(const QString &sql, const QVariantList &binds, const char *okName)
{
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!m_pDb->runQuery(q, sql, binds))
        return -1;
    const int rows = q.numRowsAffected();
    if (rows != 1) {
        log(QString("row!=1(%1) %2").arg(rows).arg(sql));
        return -1;
    }
    if (okName)
        log(QString("%1,row:%2").arg(QString::fromLatin1(okName)).arg(rows));
    return 0;
}

// out is written only when 1 is returned, so on 0 or -1 the caller still has its earlier values.
int CDbConn::getTask(qint64 mid, TransTaskInfo &out)
{
    QList<TransTaskInfo> rows;
    if (readRows("select " + kRowCols + " from trans_task where mid=?", {mid}, rows) < 0)
        return -1;
    if (rows.isEmpty())
        return 0;
    out = rows.first();
    return 1;
}

// Counts rows that match a task about the same file. The return value is 1 on success even when
// nothing matches; the number itself is in count, as text.
int CDbConn::getTaskCount(const TransTaskInfo &task, QString &count)
{
    QString sql = "select count(*) from trans_task where fileName=?";
    QVariantList binds{task.fileName};
    // A rootMid of -1 means a task of its own, compared only with unfinished rows of the same type
    // and direction. Inside a folder task, rows of that root count whatever their state.
    if (task.rootMid == -1) {
        sql += " and type=? and taskType=? and state<10";
        binds << task.type << task.taskType;
    } else {
        sql += " and rootMid=?";
        binds << task.rootMid;
    }
    // Task type 0 is told apart by its target folder, parentId; other types by the fileId of what
    // they fetch.
    if (task.taskType != 0) {
        sql += " and fileId=?";
        binds << task.fileId;
    } else {
        sql += " and parentId=?";
        binds << task.parentId;
    }
    QString out;
    const int r = m_pDb->queryValue(sql, out, binds);
    if (r < 0)
        return -1;
    count = r == 1 ? out : QStringLiteral("0");
    return 1;
}

// The 18 placeholders follow the column list, and insertDate comes last because SQL computes it. A
// new column needs a name, a placeholder and a bind at the same position.
int CDbConn::insertTask(const TransTaskInfo &task, qint64 &mid)
{
    const QString sql = "insert into trans_task (fileName, fileSize, parentId, sourceId, cloudId, albumId, taskType, "
                        "type, opertype, ifStop, parMid, rootMid, fileId, md5, comId, state, stage, oldFileId, "
                        "insertDate) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?," +
                        kNow + ")";
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    const QVariantList binds{task.fileName, task.fileSize, task.parentId, task.sourceId, task.cloudId, task.albumId,
                             task.taskType, task.type,     task.opertype, task.ifStop,   task.parMid,  task.rootMid,
                             task.fileId,   task.md5,      task.comId,    task.state,    task.stage,   task.oldFileId};
    if (!m_pDb->runQuery(q, sql, binds)) {
        debugLog("sql error:" + sql);
        return -1;
    }
    // Read while the lock is still held: the value belongs to the connection, and another insert
    // would replace it.
    mid = q.lastInsertId().toLongLong();
    return 0;
}

// Builds one page of a task list; the order of the binds follows the order in which the conditions
// are appended. Task type 2 stands for types 0 and 1 together. Rows are appended to list.
int CDbConn::getTransList(qint64 parMid, int taskType, int finished, int filter, QList<TransTaskInfo> &list,
                          qint64 lastMid, const QString &lastStateDate)
{
    QString sql = "select " + kRowCols + " from trans_task where ";
    QVariantList binds;
    if (taskType == 2) {
        sql += "taskType in (0,1)";
    } else {
        sql += "taskType=?";
        binds << taskType;
    }
    sql += " and parMid=?";
    binds << parMid;
    if (finished) {
        sql += " and state=10";
    } else {
        sql += " and state<>10";
        // Filter 1 selects states 1 and 5 that are not stopped. Filter 2 selects stopped rows in
        // states 0, 1 or 5, and also rows in state 2 whether stopped or not. Other values leave
        // all unfinished rows in.
        if (filter == 1)
            sql += " and state in (1,5) and ifStop=0";
        else if (filter == 2)
            sql += " and ((state in (0,1,5) and ifStop=1) or state=2)";
    }
    // Only a positive lastMid continues an earlier page. For example, after a finished row with
    // date D and mid 7, the next page starts with mid 6 or lower at D, then goes on to older
    // dates.
    if (lastMid > 0) {
        if (taskType == 2) {
            // Rows sharing one stateDate are ordered by mid, so the page resumes
            // exactly after the last row sent.
            sql += " and (stateDate<? or (stateDate=? and mid<?))";
            binds << lastStateDate << lastStateDate << lastMid;
        } else {
            sql += " and mid>?";
            binds << lastMid;
        }
    }
    // The paging conditions above rely on these orders: stateDate and mid descending for finished
    // rows, mid ascending for unfinished ones. Contents of a folder are sorted by name.
    if (parMid > 0)
        sql += " order by fileName";
    else if (finished)
        sql += " order by stateDate desc, mid desc";
    else
        sql += " order by mid";
    // The limit of 100 applies to top-level lists only. Contents of a folder come whole, and a
    // lastMid of -2 asks for the entire list.
    if (!(parMid > 0 || lastMid == -2))
        sql += " limit 100";
    debugLog(sql);
    log("sql:" + sql);
    const int r = readRows(sql, binds, list);
    log("sql end");
    if (r < 0)
        return -1;
    log(QString("row num:%1").arg(list.size()));
    return 0;
}

// Rows with parMid -1 are the top-level tasks, and states from 10 up count as finished. Ordering
// by mid returns them in the order they were added.
int CDbConn::getUnfinishedTopTasks(QList<TransTaskInfo> &list)
{
    return readRows("select " + kRowCols + " from trans_task where parMid=-1 and state<10 order by mid", {}, list);
}

// Finds unfinished folders with no file directly in them. Only direct children of type 0 are
// tested, so a folder that holds nothing but subfolders is returned too.
int CDbConn::getEmptyDirList(qint64 rootMid, QList<TransTaskInfo> &list)
{
    return readRows("select " + kRowCols +
                        " from trans_task d where d.type=1 and d.rootMid=? and d.state<10 and not exists "
                        "(select 1 from trans_task f where f.type=0 and f.parMid=d.mid) order by d.mid",
                    {rootMid}, list);
}

// Every level below the root shares its rootMid, so one query gets the whole tree without
// recursion. Ordering by mid puts a folder before its contents.
int CDbConn::getDirContents(qint64 rootMid, QList<TransTaskInfo> &list)
{
    return readRows("select " + kRowCols + " from trans_task where rootMid=? order by mid", {rootMid}, list);
}

// If several unfinished folder tasks match, only the first row is used. mid and fileId are set
// only when 1 is returned.
int CDbConn::getUpDirTask(const QString &path, const QString &parentId, QString &mid, QString &fileId)
{
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!m_pDb->runQuery(q,
                         "select mid, fileId from trans_task where state<10 and type=1 and taskType=0 and "
                         "fileName=? and parentId=?",
                         {path, parentId}))
        return -1;
    if (!q.next())
        return 0;
    mid = q.value(0).toString();
    fileId = q.value(1).toString();
    return 1;
}

// The object's state follows the row only after the update succeeded, and no message is sent from
// here.
int CDbConn::updateTaskStateSimple(TransTaskInfo &task, int state)
{
    const int r = updateOne("update trans_task set state=?, stateDate=" + kNow + " where mid=?", {state, task.mid},
                            "updateTaskStateSimple");
    if (r == 0)
        task.state = state;
    return r;
}

int CDbConn::updateTaskState(TransTaskInfo &task, int state)
{
    // updateOne takes the same lock again further down, so this lock has to be recursive. Holding
    // it here keeps the message in step with the row it reports.
    QWriteLocker locker(m_pDb->lock());
    const int r = updateTaskStateSimple(task, state);
    const int shown = shownState(task, state);
    task.state = shown;
    // The message carries the shown state: for a failed folder the row has 2, while task.state and
    // the message have 3. It goes out whatever the update returned, and the caller learns of a
    // failure from r.
    CMisc::emitActionMsg(task, 105, QByteArray::number(shown), QByteArray(), m_pTask);
    return r;
}

// Returns before changing the object or sending a message if the row could not be updated.
int CDbConn::updateIfStop(TransTaskInfo &task, int ifStop)
{
    QWriteLocker locker(m_pDb->lock());
    if (updateOne("update trans_task set ifStop=? where mid=?", {ifStop, task.mid}, nullptr) < 0)
        return -1;
    task.state = shownState(task, task.state);
    task.ifStop = ifStop;
    // Both values travel together: msg is the shown state and msg2 the stop flag.
    CMisc::emitActionMsg(task, 105, QByteArray::number(task.state), QByteArray::number(ifStop), nullptr);
    return 0;
}

// Stores the bytes done so far, which rowToTask later turns into a percentage.
int CDbConn::updateProgress(const TransTaskInfo &task, qint64 bytes)
{
    return updateOne("update trans_task set progress=? where mid=?", {bytes, task.mid}, nullptr);
}

// The error text is kept in the md5 column, so whatever digest the row had is overwritten.
int CDbConn::updateTaskErr(TransTaskInfo &task, const QString &text)
{
    const int r = updateOne("update trans_task set md5=? where mid=?", {text, task.mid}, nullptr);
    if (r == 0)
        task.md5 = text;
    return r;
}

int CDbConn::updateFileId(qint64 mid, const QString &fileId)
{
    return updateOne("update trans_task set fileId=? where mid=?", {fileId, mid}, "updateFileId");
}

int CDbConn::updateDirSize(qint64 mid, qint64 size)
{
    return updateOne("update trans_task set fileSize=? where mid=?", {size, mid}, nullptr);
}

int CDbConn::updateDirSizeAll(const TransTaskInfo &root)
{
    QWriteLocker locker(m_pDb->lock());
    // The mids are collected first and the query object is gone before the updates start, so no
    // open select runs over the table being changed.
    QList<qint64> mids;
    {
        QSqlQuery q(m_pDb->db());
        if (!m_pDb->runQuery(q, "select mid from trans_task where type=1 and taskType=? and rootMid=? order by mid desc",
                             {root.taskType, root.mid}))
            return -1;
        while (q.next())
            mids.append(q.value(0).toLongLong());
    }
    // Contents always have larger mids than their folder, so descending order
    // settles the deepest folders first.
    for (qint64 mid : mids) {
        // Sums direct children only, which is enough because subfolders already hold their totals.
        // If folder 5 contains folder 8 with files of 10 and 20 bytes, 8 becomes 30 first, and 5
        // then counts that 30. An empty folder would give NULL, which ifnull turns into 0.
        if (updateOne("update trans_task set fileSize=(select ifnull(sum(fileSize),0) from trans_task where parMid=?) "
                      "where mid=?",
                      {mid, mid}, nullptr) < 0)
            return -1;
    }
    return 0;
}

// Deleting a row that no longer exists is not an error here, unlike in updateOne, and the message
// is still sent.
int CDbConn::deleteTask(TransTaskInfo &task, int withContents)
{
    {
        QWriteLocker locker(m_pDb->lock());
        QSqlQuery q(m_pDb->db());
        if (!m_pDb->runQuery(q, "delete from trans_task where mid=?", {task.mid}))
            return -1;
        // Contents are found by rootMid, so this removes them only if task is the top of its tree;
        // for a subfolder no row carries its mid there.
        if (withContents == 1) {
            QSqlQuery q2(m_pDb->db());
            if (!m_pDb->runQuery(q2, "delete from trans_task where rootMid=?", {task.mid}))
                return -1;
        }
    }
    // Sent outside the database lock: the message queue may take the task
    // manager's lock for this action, and that lock always comes first.
    if (task.state >= 10)
        task.taskType = 2;
    // For a finished task the type was set to 2, the combined list in getTransList, so the message
    // is matched against the folder shown in that list. The caller's object keeps this changed
    // type.
    CMisc::emitActionMsg(task, 111, "11", "1", nullptr);
    return 0;
}

// Nothing to delete counts as success, and only a negative row count is a failure. No message is
// sent, so the display does not learn of it from here.
int CDbConn::deleteFinished()
{
    const int rows = m_pDb->execSql("delete from trans_task where state=10");
    if (rows < 0)
        return -1;
    log(QString("del end all:%1").arg(rows));
    return 0;
}

int CDbConn::getSyncPage(int pos, int pageNum, QList<TransTaskInfo> &list)
{
    // Position 1 lists finished rows, 2 failed ones, and any other value those still waiting in
    // state 0.
    const int state = pos == 1 ? 10 : pos == 2 ? 2 : 0;
    // Pages start at 1: page 1 skips 0 rows and page 3 skips 200. Page 0 would give -100 and is
    // raised to 0.
    const qint64 offset = qMax<qint64>(0, static_cast<qint64>(pageNum - 1) * 100);
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!m_pDb->runQuery(q, "select " + kSyncPageCols + " from syncdir_trans where state=? order by mid desc limit 100 offset ?",
                         {state, offset}))
        return -1;
    while (q.next())
        list.append(syncRowToTask(q));
    return 0;
}

// Loads up to 1000 open rows, oldest first. The indexes below belong to this select alone, so
// rowToTask cannot be used for it.
int CDbConn::getSyncList(QList<TransTaskInfo> &list)
{
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!m_pDb->runQuery(q,
                         "select mid, fileName, fileSize, fileId, parentId, sourceId, cloudId, taskType, type, "
                         "opertype, state, ifStop, progress, insertDate, stateDate, md5, createDate, modifyDate, "
                         // msgType carries the row's action: changed files (3) are
                         // transfers too, only the delete rows (2) are finished where
                         // they are made.
                         "action from syncdir_trans where state in (0,1) and msgType in (0,1,3) order by mid limit 1000"))
        return -1;
    while (q.next()) {
        TransTaskInfo t;
        t.mid = q.value(0).toLongLong();
        t.fileName = q.value(1).toString();
        t.fileSize = q.value(2).toLongLong();
        t.fileId = q.value(3).toString();
        t.parentId = q.value(4).toString();
        t.sourceId = q.value(5).toInt();
        t.cloudId = q.value(6).toString();
        t.taskType = q.value(7).toInt();
        t.type = q.value(8).toInt();
        t.opertype = q.value(9).toInt();
        t.state = q.value(10).toInt();
        t.ifStop = q.value(11).toInt();
        // Bytes, as in the task table, but no percentage is worked out for sync rows here.
        t.nowSize = q.value(12).toLongLong();
        t.insertDate = q.value(13).toString();
        t.stateDate = q.value(14).toString();
        t.md5 = q.value(15).toString();
        t.createDate = q.value(16).toString();
        t.modifyDate = q.value(17).toString();
        t.action = q.value(18).toInt();
        list.append(t);
    }
    return 0;
}

// Fills only the columns of the page list; fields such as fileId and md5 are not read, and out is
// replaced as a whole.
int CDbConn::getSyncTrans(qint64 mid, TransTaskInfo &out)
{
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!m_pDb->runQuery(q, "select " + kSyncPageCols + " from syncdir_trans where mid=?", {mid}))
        return -1;
    if (!q.next())
        return 0;
    out = syncRowToTask(q);
    return 1;
}

int CDbConn::insertSyncTrans(TransTaskInfo &task, const QString &clientId)
{
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    const QString sql = "insert into syncdir_trans (fileName, fileSize, parentId, sourceId, cloudId, taskType, type, "
                        "opertype, insertDate, fileId, md5, createDate, modifyDate, action, fileNameNew, msgId, "
                        "clientId, msgType, servCreateDate) values (?,?,?,?,?,?,?,?," +
                        kNow + ",?,?,?,?,?,?,?,?,?,?)";
    // task.action is bound twice, for action and for msgType. getSyncList filters by msgType, so
    // the two must stay equal for a row to be picked up as its action requires.
    if (!m_pDb->runQuery(q, sql,
                         {task.fileName, task.fileSize, task.parentId, task.sourceId, task.cloudId, task.taskType,
                          task.type, task.opertype, task.fileId, task.md5, task.createDate, task.modifyDate,
                          task.action, task.fileNameNew, task.msgId, clientId, task.action, task.servCreateDate}))
        return -1;
    // The new mid goes into the caller's task, which later state updates need to find the row.
    task.mid = q.lastInsertId().toLongLong();
    log(QString("insert syncdir_trans,mid:%1").arg(task.mid));
    return 0;
}

// Follows the one-row rule of updateOne, but also writes the SQL to the log on success.
int CDbConn::updateSyncTaskState(qint64 mid, int state)
{
    const QString sql = "update syncdir_trans set state=?, stateDate=" + kNow + " where mid=?";
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!m_pDb->runQuery(q, sql, {state, mid}))
        return -1;
    const int rows = q.numRowsAffected();
    if (rows != 1) {
        log(QString("row!=1(%1) %2").arg(rows).arg(sql));
        return -1;
    }
    log(QString("updateSyncTaskState,row:%1,%2").arg(rows).arg(sql));
    return 0;
}

int CDbConn::updateFileIdMd5(qint64 mid, const QString &fileId, const QString &md5)
{
    return updateOne("update syncdir_trans set fileId=?, md5=? where mid=?", {fileId, md5, mid}, "updateFileIdMd5");
}

// The type column is not selected, so out.type keeps whatever the caller had in it.
int CDbConn::getSyncFile(const QString &fileName, SyncFileInfo &out)
{
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!m_pDb->runQuery(q, "select fileName, fileSize, createDate, modifyDate, md5 from syncdir_file where fileName=?",
                         {fileName}))
        return -1;
    if (!q.next())
        return 0;
    out.fileName = q.value(0).toString();
    out.fileSize = q.value(1).toLongLong();
    out.createDate = q.value(2).toString();
    out.modifyDate = q.value(3).toString();
    out.md5 = q.value(4).toString();
    return 1;
}

// The id returned is SQLite's row number for the new entry, and it is set only on success.
int CDbConn::insertFileInfo(const SyncFileInfo &info, qint64 &id)
{
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!m_pDb->runQuery(q,
                         "insert into syncdir_file (fileName, fileSize, createDate, modifyDate, md5, insertDate, type) "
                         "values (?,?,?,?,?," +
                             kNow + ",?)",
                         {info.fileName, info.fileSize, info.createDate, info.modifyDate, info.md5, info.type}))
        return -1;
    id = q.lastInsertId().toLongLong();
    return 0;
}

// The statement must contain the placeholder :fileName. Binding keeps names with quotes from
// breaking the SQL. The caller holds the lock and owns q, so it can go on reading results from it.
bool CDbConn::runByFileName(QSqlQuery &q, const QString &sql, const QString &fileName, const char *errPrefix)
{
    bool ok = q.prepare(sql);
    if (ok) {
        q.bindValue(":fileName", fileName);
        ok = q.exec();
    }
    if (!ok)
        log(QString("%1%2,%3").arg(QString::fromLatin1(errPrefix), sql, q.lastError().text()));
    return ok;
}

// Returns the number of rows changed, so 0 means that no row had this name and is not an error.
int CDbConn::execByFileName(const QString &sql, const QString &fileName)
{
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!runByFileName(q, sql, fileName, "sql error:"))
        return -1;
    return q.numRowsAffected();
}

// Only the first column of the first row is returned. A NULL there gives 1 with an empty text,
// while no row gives 0 and leaves out alone.
int CDbConn::queryByFileName(const QString &sql, const QString &fileName, QString &out)
{
    QWriteLocker locker(m_pDb->lock());
    QSqlQuery q(m_pDb->db());
    if (!runByFileName(q, sql, fileName, "select error:"))
        return -1;
    if (!q.next())
        return 0;
    out = q.value(0).toString();
    return 1;
}
