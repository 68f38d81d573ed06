// The sync-directory engine's acting half: the transfer queue in
// syncdir_trans, folder creation on both sides, the recycle bin and the
// remote listings.
#include "sync_sys.h"

#include "base_db.h"
#include "json_values.h"
#include "log_funcs.h"
#include "misc.h"
#include "trans_func.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// A batch of at least this many rows makes loadTransAll ask for another. If getSyncList returned
// fewer rows per call than this, the loop would end after the first batch with rows still waiting.
const int kBatch = 1000;
// How many entries procTrans queues before it runs the transfers queued so far.
const int kFlushEvery = 500;
// Sent as the page size and also used to work out whether more pages follow, so both uses must
// share one value.
const int kPageSize = 100;
} // namespace

// State 1 announces a start with 105; the end states 2 and 10 both send 214 with "0". State 0
// sends nothing.
void CSyncSys::rowMsg(const TransTaskInfo &row, int state)
{
    if (state == 1)
        sendMsg(row, 105, "1");
    if (state > 1)
        sendMsg(row, 214, "0");
}

// Tells whether a path may be written to. An unset root, a path outside it and the root itself all
// give false. With the root "/r", "/r/a/b.txt" is checked as "/r/a" and then as "/r/a/b.txt";
// whether the root itself is a link is not looked at.
bool CSyncSys::noLinkBelowRoot(const QString &path) const
{
    if (m_sLocalRootDir.isEmpty() || !path.startsWith(m_sLocalRootDir + "/"))
        return false;
    // Every existing component below the root must be a real folder or
    // file: a link would carry the write out of the synced tree.
    QString prefix = m_sLocalRootDir;
    const QStringList parts = path.mid(m_sLocalRootDir.size() + 1).split('/');
    for (const QString &part : parts) {
        if (!ThdTask::isPlainName(part))
            return false;
        prefix += "/" + part;
        const QFileInfo info(prefix);
        // This test has to come before exists(), which follows links: a link with a missing target
        // counts as not existing and would otherwise end the loop as if the path were free.
        if (info.isSymLink())
            return false;
        // Nothing can exist below a missing component, so no link can be there either.
        if (!info.exists())
            break;
    }
    return true;
}

// Turns the decisions collected in m_transList into queue rows, running transfers along the way so
// that the queue stays short. With 1200 entries, transfers run at index 500 and 1000, and the last
// 200 rows stay pending for a later loadTrans. A stop or a failed batch gives -1.
int CSyncSys::procTrans()
{
    const int n = m_transList.size();
    for (int i = 0; i < n; ++i) {
        if (halted())
            return -1;
        if (i > 0 && i % kFlushEvery == 0 && loadTrans() < 0) {
            log("loadTrans error");
            return -1;
        }
        SyncFileInfo &rec = m_transList[i];
        // An upload takes the size the file has now. A download keeps the size from the listing,
        // because downSyncFile compares the received file with it.
        if (rec.taskType == 0)
            rec.fileSize = CMisc::getFileSize(rec.fileName);
        log(QString("add sync:(%1-%2),%3,%4,%5,%6,%7,%8")
                .arg(n)
                .arg(i)
                .arg(rec.taskType)
                .arg(rec.fileName)
                .arg(rec.fileSize)
                .arg(rec.parentId, rec.fileId, rec.md5));
        TransTaskInfo row;
        row.fileName = rec.fileName;
        row.parentId = rec.parentId;
        row.fileSize = rec.fileSize;
        row.md5 = rec.md5;
        row.action = static_cast<qint32>(rec.action);
        row.createDate = rec.createDate;
        row.modifyDate = rec.modifyDate;
        // The file id is copied for downloads only, where addSyncTrans uses it to find an equal
        // pending row. Uploads are matched by their parent folder.
        if (rec.taskType == 1) {
            row.fileId = rec.fileId;
            row.taskType = 1;
        } else {
            row.taskType = 0;
            // Without a modification date, both dates are read from the disk. The creation date is
            // cleared first so that an old one cannot be paired with a new modification date.
            if (rec.modifyDate.isEmpty()) {
                row.createDate.clear();
                if (!fileDates(rec.fileName, row.createDate, row.modifyDate))
                    log("file del or is dir:" + rec.fileName);
            }
        }
        row.type = 0;
        row.sourceId = m_source.toInt();
        row.cloudId = m_cloudId;
        row.opertype = 3;
        addSyncTrans(row);
    }
    return 0;
}

// Makes sure a pending row (state 0 or 1) for this work exists and puts its mid into the row. Both
// a reused and a new row give 0, and callers use the mid for later state changes. A reused row
// keeps its stored values; those of the caller are not written to it.
int CSyncSys::addSyncTrans(TransTaskInfo &row)
{
    QString sql = "select mid from syncdir_trans where type=? and taskType=? and fileName=? and state in (0,1)";
    QVariantList binds{row.type, row.taskType, row.fileName};
    // Actions 1 and 3 count as the same transfer: a file queued as new and then changed before it
    // went up needs one upload, not two. Folder rows and deletes have to match on their exact
    // action instead.
    if (row.type == 0 && (row.action == 1 || row.action == 3)) {
        sql += " and action in (1,3)";
        if (row.taskType == 1) {
            sql += " and fileId=?";
            binds << row.fileId;
        } else {
            sql += " and parentId=?";
            binds << row.parentId;
        }
    } else {
        sql += " and action=?";
        binds << row.action;
    }
    QString mid;
    const int found = m_pDb->queryValue(sql, mid, binds);
    if (found < 0)
        return -1;
    if (found == 1) {
        // Taking over the stored mid lets the caller's state changes reach the existing row. No
        // 213 message is sent, since that row is not new.
        row.mid = mid.toLongLong();
        log("not add:" + mid);
        return 0;
    }
    if (m_conn.insertSyncTrans(row, QString()) != 0)
        return -1;
    sendMsg(row, 213, CTransFunc::syncToJson(row).toUtf8());
    return 0;
}

// Runs one batch of queued rows and returns how many were read, whatever became of them. A failed
// download only marks its row and the batch goes on; a failed upload ends the batch with -1.
int CSyncSys::loadTrans()
{
    QList<TransTaskInfo> rows;
    if (m_conn.getSyncList(rows) != 0) {
        log("getSyncList error");
        return -1;
    }
    const int n = rows.size();
    for (int i = 0; i < n; ++i) {
        if (halted())
            return -1;
        TransTaskInfo &row = rows[i];
        log(QString("sync file(%1-%2),%3,%4,%5,%6")
                .arg(n)
                .arg(i)
                .arg(row.taskType == 0 ? "up" : "down")
                .arg(row.fileSize)
                .arg(row.modifyDate, row.fileName));
        // m_curTask is how downSyncFile reports its outcome. It starts as failed (2), so a path
        // that leaves early without setting a state is not taken for a success.
        m_task.m_curTask = row;
        m_task.m_curTask.state = 2;
        if (row.taskType == 1) {
            const int r = downSyncFile(row);
            const int state = m_task.m_curTask.state;
            m_conn.updateSyncTaskState(row.mid, state);
            row.state = state;
            rowMsg(row, state);
            if (state == 2 || state == 10)
                sendMsg(row, 213, CTransFunc::syncToJson(row).toUtf8());
            // The outcome has been stored and announced by now, so ending the batch here does not
            // lose it.
            if (r == -1)
                return -1;
            continue;
        }
        setTransState(row, 1);
        m_task.m_canRetry = true;
        if (m_task.upFileProcSingle(row) != 0) {
            // After a stop the row keeps state 1, which addSyncTrans still treats as pending. Only
            // a real failure is marked with 2.
            if (!m_stop.load()) {
                setTransState(row, 2);
                log("upFileProcSingle error");
            }
            return -1;
        }
        setTransState(row, 10);
        // What went up is now the synced state of the path, so that a later
        // local delete is recognised as one.
        if (!row.md5.isEmpty()) {
            // Rows without an md5 skip this, as the stored state would have no hash to compare the
            // file with later.
            SyncFileInfo done;
            done.fileName = row.fileName;
            done.fileSize = row.fileSize;
            done.md5 = row.md5;
            done.createDate = row.createDate;
            done.modifyDate = row.modifyDate;
            checkAndInsertFile(done);
        }
    }
    return n;
}

// Repeats batches until one comes back short. Batches of 1000, 1000 and 300 rows end it after the
// third; a negative result is passed on at once.
int CSyncSys::loadTransAll()
{
    for (;;) {
        const int r = loadTrans();
        log(QString("loadTrans:%1").arg(r));
        if (r < 0)
            return r;
        if (r < kBatch)
            return 0;
    }
}

// Stores the state, copies it into the row and sends the messages. For an end state the row is
// read back first, so that message 213 carries what the database holds rather than the caller's
// possibly partial copy.
int CSyncSys::setTransState(TransTaskInfo &row, int state)
{
    const int r = m_conn.updateSyncTaskState(row.mid, state);
    row.state = state;
    rowMsg(row, state);
    if (state == 2 || state == 10) {
        TransTaskInfo stored;
        if (m_conn.getSyncTrans(row.mid, stored) == 1)
            sendMsg(stored, 213, CTransFunc::syncToJson(stored).toUtf8());
    }
    return r;
}

// Fetches one file and records it only once size and md5 match the listing. The outcome goes into
// m_task.m_curTask.state, which loadTrans prepares beforehand; the return value only says whether
// the batch may go on (0) or must end (-1).
int CSyncSys::downSyncFile(TransTaskInfo &row)
{
    setTransState(row, 1);
    // The local copy wins: a file that appeared here since the pass looked
    // is never overwritten, and nothing is written through a link.
    if (QFileInfo::exists(row.fileName) || QFileInfo(row.fileName).isSymLink() || !noLinkBelowRoot(row.fileName)) {
        // Refusing the file counts as a failed row, not as a failed batch, hence state 2 with a
        // result of 0.
        log("file exists or outside:" + row.fileName);
        m_task.m_curTask.state = 2;
        return 0;
    }
    if (m_task.downFileProcSingle(row) != 0) {
        if (m_stop.load())
            return -1;
        m_task.m_curTask.state = 2;
        log("downFileProcSingle error");
        return 0;
    }
    QString md5;
    const int err = m_task.getFileMd5(row.fileName, md5);
    if (err != 0) {
        log(QString("getFileMd5 error:%1").arg(err));
        if (m_task.m_abort.load())
            return -1;
        // With the hash emptied, a row that lists an md5 fails the comparison below and the file
        // is removed like any other mismatch.
        md5.clear();
    }
    const qint64 size = CMisc::getFileSize(row.fileName);
    if (md5 == row.md5 && size == row.fileSize) {
        log(QString("md5:%1,%2").arg(md5, row.md5));
        m_task.m_curTask.state = 10;
        // The size and dates recorded are those of the file on disk, since a later pass compares
        // against the disk.
        SyncFileInfo info;
        info.fileName = row.fileName;
        info.fileSize = size;
        info.md5 = md5;
        fileDates(row.fileName, info.createDate, info.modifyDate);
        return checkAndInsertFile(info);
    }
    log(QString("md5 or size not equal:%1,%2,%3").arg(row.fileName).arg(row.fileSize).arg(size));
    // Left in place, a damaged copy would win the next comparison and be
    // sent over the good one on the service.
    QFile::remove(row.fileName);
    m_task.m_curTask.state = 2;
    return 0;
}

// Creates one folder on the service and fills in the ids of the entry, which are needed to work
// inside that folder. The work is queued as a row first, so each failure after that point has to
// set state 2 before returning -1.
int CSyncSys::createServDir(SyncDirEntry &entry)
{
    log("createServDir:" + entry.path);
    TransTaskInfo row;
    row.fileName = entry.path;
    row.type = 1;
    row.taskType = 0;
    row.action = 1;
    if (addSyncTrans(row) != 0)
        return -1;
    // The path below the root; only the leading root is cut, so a folder
    // further down that repeats the root's text keeps its place.
    const QString rel = entry.path.startsWith(m_sLocalRootDir + "/") ? entry.path.mid(m_sLocalRootDir.size())
                                                                     : entry.path;
    // With the root "/r", "/r/a/b" gives the name "b" and the relative path "/a". For "/r/a" the
    // slash is at 0, so the relative path stays empty and the folder goes directly under the root.
    const int slash = rel.lastIndexOf('/');
    const QString name = rel.mid(slash + 1);
    const QString relativePath = slash > 0 ? rel.left(slash) : QString();

    QJsonObject body;
    body.insert("parentFolderId", m_rootFolderId);
    body.insert("folderName", name);
    body.insert("source", m_source);
    body.insert("cloudId", m_cloudId);
    body.insert("relativePath", relativePath);
    QJsonDocument reply;
    if (m_service.sendRequest(QJsonDocument(body), "/family/file/createFolderPC", reply) != 0) {
        setTransState(row, 2);
        return -1;
    }
    const QJsonObject data = replyData(reply);
    const QString id = jsonText(data.value("id"));
    if (id.isEmpty()) {
        // Left pending, the row would be taken up later as an upload of a
        // folder path and fail every batch.
        setTransState(row, 2);
        return -1;
    }
    entry.folderId = id;
    entry.parentId = jsonText(data.value("parentId"));
    setTransState(row, 10);
    // Recording the folder lets a later pass tell a folder deleted here from one that is new on
    // the service.
    SyncFileInfo folder;
    folder.fileName = entry.path;
    folder.type = 1;
    checkAndInsertFile(folder);
    return 0;
}

// Creates a folder locally and hands its queue row back through the first parameter, whose old
// content is discarded. A result of 0 only means that the row was queued; whether the folder was
// made is told by row.state, 10 or 2.
int CSyncSys::makeLocalDir(TransTaskInfo &row, const QString &path)
{
    row = TransTaskInfo();
    row.mid = -1;
    int state = 2;
    row.fileName = path;
    row.type = 1;
    row.taskType = 0;
    row.action = 1;
    if (addSyncTrans(row) != 0)
        return -1;
    log("down mk dir:" + path);
    // mkpath also succeeds when the path is already a link to a folder, so the last component is
    // checked once more after the call.
    if (noLinkBelowRoot(path) && QDir().mkpath(path) && !QFileInfo(path).isSymLink())
        state = 10;
    SyncFileInfo folder;
    folder.fileName = path;
    folder.type = 1;
    checkAndInsertFile(folder);
    m_conn.updateSyncTaskState(row.mid, state);
    row.state = state;
    sendMsg(row, 213, CTransFunc::syncToJson(row).toUtf8());
    return 0;
}

// Moves one remote file or folder to the recycle bin. The row goes straight to 10 or 2 without
// passing through state 1, and on failure the remote maps stay as they were.
int CSyncSys::deleteToRecycle(const QString &fileId, const QString &path, int isFolder)
{
    TransTaskInfo row;
    row.fileName = path;
    row.fileId = fileId;
    row.type = isFolder;
    row.taskType = 0;
    row.action = 2;
    if (addSyncTrans(row) != 0)
        return -1;
    QJsonObject info;
    info.insert("fileId", fileId);
    info.insert("fileType", 0);
    // The service wants 1 for a folder and 2 for a file, unlike the queue's own type column, where
    // a file is 0.
    info.insert("isFolder", isFolder ? 1 : 2);
    QJsonObject body;
    body.insert("type", 3);
    body.insert("source", 1);
    body.insert("taskInfos", info);
    QJsonDocument reply;
    if (m_service.sendRequest(QJsonDocument(body), "/family/recycle/deleteToRecycle", reply) != 0) {
        setTransState(row, 2);
        return -1;
    }
    setTransState(row, 10);
    // The remote maps must drop the path once it is gone, or the rest of the pass would still see
    // it on the service.
    m_fileMapServ.remove(path);
    m_dirMapServ.remove(path);
    return 0;
}

// Reads one page and appends it to items without clearing them, so that pages can be collected.
// The count is replaced by the one in this reply. Names are taken as they come, so a caller has to
// check them before using the paths built from them.
int CSyncSys::readServPage(const QString &folderId, const QString &folderPath, int page, qint64 &count,
                           QList<ServItem> &items)
{
    QJsonObject body;
    body.insert("folderId", folderId);
    body.insert("source", m_source);
    body.insert("pageNum", page);
    body.insert("pageSize", kPageSize);
    body.insert("remark", 100);
    body.insert("descending", false);
    body.insert("orderBy", "filename");
    QJsonDocument reply;
    if (m_service.sendRequest(QJsonDocument(body), "/family/file/listFiles", reply) != 0)
        return -1;
    const QJsonObject ao = replyData(reply).value("fileListAO").toObject();
    count = jsonInt64(ao.value("count"));
    // Folders are appended before files, so a caller going through the list in order deals with a
    // page's folders first.
    for (int pass = 0; pass < 2; ++pass) {
        const bool folder = pass == 0;
        for (const QJsonValue &v : ao.value(folder ? "folderList" : "fileList").toArray()) {
            const QJsonObject o = v.toObject();
            ServItem item;
            item.folder = folder;
            item.name = o.value("name").toString();
            item.info.fileName = childPath(folderPath, item.name);
            item.info.fileId = o.value("id").toString();
            item.info.createDate = o.value("createDate").toString();
            item.info.modifyDate = o.value("lastOpTime").toString();
            item.info.parentId = folderId;
            item.info.type = folder ? 1 : 0;
            if (!folder) {
                item.info.fileSize = jsonInt64(o.value("size"));
                item.info.md5 = o.value("md5").toString();
            }
            items.append(item);
        }
    }
    return 0;
}

// Collects all pages of one folder. The count is known only after a reply, so at least one page is
// read; a count of 200 ends after page 2, as 200 is not below 200. On failure, items still holds
// the pages read before.
int CSyncSys::readServFolder(const QString &folderId, const QString &folderPath, QList<ServItem> &items)
{
    qint64 count = 0;
    int pages = 0;
    do {
        if (readServPage(folderId, folderPath, ++pages, count, items) != 0)
            return -1;
    } while (static_cast<qint64>(kPageSize) * pages < count);
    return 0;
}

// Handles one page of a folder in one of two ways: MapMode only notes what the service has, any
// other mode decides item by item what to do. The caller moves through the pages by means of
// count.
int CSyncSys::listServPage(SyncDirEntry &entry, int page, qint64 &count, int mode)
{
    QList<ServItem> items;
    if (readServPage(entry.folderId, entry.path, page, count, items) != 0)
        return -1;
    for (const ServItem &item : items) {
        // A remote name becomes a local path: it must be one plain component.
        if (!ThdTask::isPlainName(item.name)) {
            log("bad name:" + item.name);
            continue;
        }
        // Files and folders go into the remote maps, and each folder also joins m_dirQueue so that
        // its own content can be listed later. Skipped names never get that far, which leaves out
        // everything below them.
        if (mode == MapMode) {
            if (item.folder) {
                m_dirMapServ.insert(item.info.fileName, item.info);
                m_dirQueue.append({item.info.fileName, item.info.fileId, QString(), 0});
            } else {
                m_fileMapServ.insert(item.info.fileName, item.info);
            }
            continue;
        }
        // A folder that cannot be dealt with ends the page with an error, unlike a file.
        if (item.folder) {
            if (checkServFolder(entry, item) != 0)
                return -1;
        } else {
            // A failed decision leaves only this file out of the pass.
            checkServFile(entry, item.info);
        }
    }
    return 0;
}
