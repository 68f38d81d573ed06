// Downloads of a worker: one file, and the walk of a remote folder.
#include "thd_task.h"

#include "base_db.h"
#include "db_conn.h"
#include "misc.h"
#include "json_values.h"
#include "log_funcs.h"
#include "trans_func.h"
#include "updown_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// Used both as the size asked for and to work out whether more pages follow; the two must agree,
// or entries would be skipped or fetched twice.
const int kPageSize = 100;
}

// One attempt at a download: get the address, ask which version the service holds, see how much of
// the temporary file can be kept, transfer the rest, then check the result and move it into place.
// The user's path is not touched before the last step. It returns -1 on any failure, and procTask
// decides whether to try again.
int ThdTask::downFileProcSingle(TransTaskInfo &task)
{
    task.state = 1;
    QJsonObject body;
    body.insert("source", task.sourceId);
    body.insert("cloudId", task.cloudId);
    body.insert("fileId", task.fileId);
    body.insert("ifShort", false);
    body.insert("forcedGet", 0);
    body.insert("shareId", "");
    body.insert("limitRate", "10485760");
    addCompanyId(body, task.comId);
    const QString path = task.comId.isEmpty() ? "/family/file/getFileDownloadUrl"
                                              : "/file/fileoperation/getFileDownloadUrl";
    QJsonDocument reply;
    if (m_service.sendRequest(QJsonDocument(body), path, reply) != 0) {
        m_errText = task.fileName + "下载初始化失败:" + replyMessage(reply);
        if (!m_syncMode)
            reportError(task, 0, m_errText, compactJson(reply));
        return -1;
    }
    // The version is needed before the temporary file is looked at, because it decides whether the
    // bytes there can be continued.
    RemoteVersion version;
    if (remoteVersion(task, version) != 0)
        return -1;

    const QString temp = task.fileName + ".tarvo";
    const qint64 offset = resumeOffset(task, version, temp);
    if (offset < 0) {
        writeLog("downFile error");
        return -1;
    }

    TransPartInfo info;
    info.url = jsonText(replyData(reply).value("downloadUrl"));
    info.startOffset = offset;
    // Passed apart from the offset because the two can differ: a download that starts over has
    // offset 0, while nowSize may still hold 300 bytes of an earlier attempt.
    info.counted = m_curTask.nowSize;
    CUpdownTask transfer(this);
    transfer.m_task = task;
    // The transfer works with the size the service states now, which may differ from the size
    // stored when the task was made.
    transfer.m_task.fileSize = version.size;
    connect(&transfer, &CUpdownTask::finished, &m_transferLoop, &QEventLoop::quit);
    const int begun = transfer.downloadBegin(info, m_netManager);
    if (begun != 0) {
        writeLog(QString("downloadBegin error:%1").arg(begun));
        writeLog("downFile error");
        return -1;
    }
    // A transfer that has already reached state 2 has sent its signal; entering the loop then
    // would wait for a quit that has come and gone.
    if (transfer.m_state != 2)
        m_transferLoop.exec(QEventLoop::ExcludeUserInputEvents);
    if (transfer.m_state != 2 || placeDownload(task, version, temp) != 0) {
        writeLog("downFile error");
        return -1;
    }
    // In sync mode the row, the totals and the messages are left alone, and the caller gets just
    // the result.
    if (!m_syncMode)
        finishTask(task);
    return 0;
}

// Fills out with the size, hash and revision that the rest of the attempt relies on. For company
// files only the task's own size is known, so the hash stays empty: such downloads start over and
// are checked by size alone.
int ThdTask::remoteVersion(const TransTaskInfo &task, RemoteVersion &out)
{
    out = RemoteVersion();
    out.size = task.fileSize;
    // The company space tells nothing more of a file than its listing did.
    if (!task.comId.isEmpty())
        return 0;
    QJsonObject body;
    body.insert("fileId", task.fileId);
    body.insert("filePath", "");
    body.insert("source", task.sourceId);
    body.insert("cloudId", task.cloudId);
    body.insert("type", 0);
    QJsonDocument reply;
    if (m_service.sendRequest(QJsonDocument(body), "/family/file/getFileInfo", reply) != 0) {
        m_errText = task.fileName + "下载初始化失败:" + replyMessage(reply);
        if (!m_syncMode)
            reportError(task, 0, m_errText, compactJson(reply));
        return -1;
    }
    const QJsonObject data = replyData(reply);
    out.size = jsonInt64(data.value("size"));
    // Lower case here matches the lowered local hash in placeDownload, so the case of the
    // service's answer does not matter.
    out.md5 = jsonText(data.value("md5")).toLower();
    out.rev = jsonText(data.value("rev"));
    // A changed size is logged but is no error; the new size is used from here on.
    if (out.size != task.fileSize)
        writeLog(QString("remote size now:%1,task size:%2").arg(out.size).arg(task.fileSize));
    return 0;
}

// Joins file id, size, hash and revision into one text and compares it with the text stored for
// the temporary path, so a change in any of them makes the download start over. If nothing can be
// kept, the old file is removed and the new version recorded before the transfer begins.
qint64 ThdTask::resumeOffset(const TransTaskInfo &task, const RemoteVersion &version, const QString &temp)
{
    // What the temporary file holds bytes of, as written down before its
    // first byte. Without a hash the version is not known well enough to
    // join its bytes to a later answer, so such a download starts over.
    const QString current = version.md5.isEmpty()
                                ? QString()
                                : QString("%1/%2/%3/%4").arg(task.fileId).arg(version.size).arg(version.md5, version.rev);
    const QFileInfo held(temp);
    // Links are tested on their own because exists() follows them: a link to a missing target
    // would otherwise look like a free path.
    if (held.isSymLink() || (held.exists() && !held.isFile())) {
        // Not a file this program wrote: it is never written through.
        m_errText = temp + "下载失败:临时文件被占用";
        writeLog("temp file is not a plain file:" + temp);
        if (!m_syncMode)
            reportError(task, 0, m_errText, QString());
        return -1;
    }
    if (held.exists() && !current.isEmpty()) {
        QString stored;
        if (m_pConn->db()->queryValue("select version from down_part where tempPath=?", stored, {temp}) < 0)
            stored.clear();
        // With a version of 1000 bytes, a file of 400 continues at 400 and one of 1000 has nothing
        // left to fetch; one of 1200 cannot belong to it and is removed.
        if (stored == current && held.size() <= version.size)
            return held.size();
        writeLog(QString("temp file of another version, download starts over:%1").arg(temp));
    }
    // Failing here ends the attempt, since old bytes left in place could mix with the new ones.
    if (held.exists() && !QFile::remove(temp)) {
        writeLog("remove temp file error:" + temp);
        return -1;
    }
    if (current.isEmpty()) {
        // An old record must not outlive the file it described, or it could later be matched
        // against bytes of another download.
        m_pConn->db()->execSql("delete from down_part where tempPath=?", {temp});
    } else if (m_pConn->db()->execSql("insert or replace into down_part (tempPath, version) values (?, ?)",
                                      {temp, current}) < 0) {
        // Nothing lost: without the record the next attempt starts over.
        writeLog("store temp file version error:" + temp);
    }
    return 0;
}

// Checks size first and hash second, then moves the file without replacing anything. A mismatch
// removes the temporary file and its record, while a failed move or a stop during hashing leaves
// both.
int ThdTask::placeDownload(TransTaskInfo &task, const RemoteVersion &version, const QString &temp)
{
    // A file that is not whole, or not the version asked for, never takes
    // the place of anything; the next attempt fetches it afresh.
    auto discard = [&](const QString &why) {
        writeLog(why);
        QFile::remove(temp);
        // The record goes together with the file, so the two stay in step.
        m_pConn->db()->execSql("delete from down_part where tempPath=?", {temp});
        m_errText = task.fileName + "下载失败:" + why;
        if (!m_syncMode)
            reportError(task, 0, m_errText, QString());
        return -1;
    };
    // Read from disk after the transfer, so it shows what was really written and not what was
    // counted on the way.
    const qint64 size = QFileInfo(temp).size();
    if (size != version.size)
        return discard(QString("downloaded size %1, expected %2").arg(size).arg(version.size));
    if (!version.md5.isEmpty()) {
        QString md5;
        const int r = getFileMd5(temp, md5);
        if (r != 0)
            return -1; // stopped or unreadable: the whole file stays for the next attempt
        if (md5.toLower() != version.md5)
            return discard(QString("downloaded md5 %1, expected %2").arg(md5.toLower(), version.md5));
    }

    // The task's name was free when the task was made: whatever stands
    // there now came since and is the user's. It stays, and the download
    // takes the next free name (the sync engine decides again on its next
    // pass instead).
    for (int tries = 0;; ++tries) {
        // A result of 1 means moved and a negative one an error; otherwise the name is taken and
        // another can be tried.
        const int moved = CMisc::moveNoReplace(temp, task.fileName);
        if (moved == 1)
            break;
        // At most four moves are tried, under the first name and three claimed ones: tries 0, 1
        // and 2 may claim a new name, and 3 gives up.
        if (moved < 0 || m_syncMode || tries == 3) {
            writeLog("rename error:" + task.fileName);
            return -1;
        }
        const QString taken = task.fileName;
        if (!m_trans || m_trans->claimFreeName(task).isEmpty()) {
            writeLog("rename error:" + taken);
            return -1;
        }
        // task is procTask's separate copy, so the new name must also be set in m_curTask, which
        // procTask uses when it records a failure.
        m_curTask.fileName = task.fileName;
        writeLog("target taken, kept it:" + taken + ",download goes to:" + task.fileName);
    }
    // Dropped only after the move, so a failed move still leaves a record that matches the
    // temporary file.
    m_pConn->db()->execSql("delete from down_part where tempPath=?", {temp});
    return 0;
}

// Walks a remote folder tree breadth first, then queues its files as children. Nothing is queued
// until all folders have been listed, so a stop or a failed listing returns -1 without new file
// rows. Rows with a parent are refused, as sub-folders belong to the walk of their top folder.
int ThdTask::downDirTask(TransTaskInfo &task)
{
    if (task.parMid != -1)
        return -1;
    m_scanSize = 0;
    m_refused = 0;
    m_dirFiles.clear();
    m_dirQueue.clear();
    m_srcId = task.sourceId;
    m_cloudId = task.cloudId;
    m_albumId = task.albumId;
    FolderRecord top;
    top.mid = task.mid;
    top.path = task.fileName;
    top.remoteId = task.fileId;
    m_dirQueue.append(top);
    // Marks that no folder has been scanned yet; scanDownDir recognises the top folder by it and
    // then sets the real id.
    m_rootMid = -1;
    // What an earlier walk refused is judged again by this one.
    if (!m_curTask.md5.isEmpty())
        m_pConn->updateTaskErr(m_curTask, QString());

    QString count;
    if (m_pConn->db()->queryValue("select count(*) from trans_task where type=1 and rootMid=?", count, {task.mid}) <
        0)
        return -1;
    // Decides whether scanDownDir looks for rows that an earlier walk left behind.
    m_dirRetry = count.toInt() > 0;
    if (m_dirRetry)
        writeLog("dir retry");

    while (!m_dirQueue.isEmpty()) {
        if (!canContinue())
            return -1;
        FolderRecord record = m_dirQueue.takeFirst();
        if (scanDownDir(record) != 0)
            return -1;
    }
    if (!canContinue())
        return -1;
    debugLog(QString("m_rootMid %1").arg(m_rootMid));
    endTaskDir(task);
    if (queueDirChildren(1) != 0)
        return -1;
    // A tree without files was already ended by endTaskDir and must not go back to state 5.
    if (!m_dirFiles.isEmpty())
        finishDirScan();
    m_dirFiles.clear();
    return 0;
}

// Settles the folder's row first, because the entries listed afterwards take its mid as their
// parent. Then it reads all pages and creates the local folder.
int ThdTask::scanDownDir(FolderRecord &record)
{
    if (m_rootMid == -1) {
        m_rootMid = m_curTask.mid;
    } else {
        bool found = false;
        // On a repeated walk an unfinished row with the same path and remote id is used again, so
        // the folder is not shown twice.
        if (m_dirRetry) {
            QString mid;
            const int r = m_pConn->db()->queryValue(
                "select mid from trans_task where type=1 and taskType=1 and fileName=? and fileId=? and state<10", mid,
                {record.path, record.remoteId});
            if (r < 0)
                return -1;
            writeLog("dir check repeat:" + mid);
            if (r == 1 && !mid.isEmpty()) {
                record.mid = mid.toLongLong();
                found = true;
            }
        }
        if (!found && insertFolderRow(record, QString()) != 0)
            return -1;
    }

    qint64 total = 0;
    int page = 1;
    if (listDownDir(record, page, total) != 0)
        return -1;
    // With 250 entries pages 1, 2 and 3 are read, as 100 and 200 are below 250 and 300 is not; 200
    // entries need two pages. Every reply sets total anew, so the limit follows the latest answer.
    while (static_cast<qint64>(kPageSize) * page < total) {
        ++page;
        if (listDownDir(record, page, total) != 0)
            return -1;
    }
    // Made here and not by the file transfers, so folders without files appear on disk as well.
    QDir().mkpath(record.path);
    debugLog("down mk dir " + record.path);
    return 0;
}

// Reads one page and sorts its entries: files go to m_dirFiles, sub-folders to the scan queue. The
// two services answer in different shapes, so both are first brought into the same Entry list and
// the checks below are written once.
int ThdTask::listDownDir(FolderRecord &record, int page, qint64 &total)
{
    const bool company = !m_curTask.comId.isEmpty();
    QJsonObject body;
    QString path;
    if (company) {
        path = "/file/file/companyListFiles";
        body.insert("companyId", m_curTask.comId);
        body.insert("fileId", record.remoteId);
        body.insert("rootId", m_cloudId);
        body.insert("page", page);
        body.insert("pageSize", kPageSize);
        body.insert("sortType", "ASC");
        body.insert("sortFiled", "fileName");
    } else {
        path = "/family/file/listFiles";
        body.insert("folderId", record.remoteId);
        body.insert("source", m_srcId);
        body.insert("pageNum", page);
        body.insert("pageSize", kPageSize);
        body.insert("remark", 100);
        body.insert("cloudId", m_cloudId);
        body.insert("descending", false);
        body.insert("orderBy", "filename");
    }
    addCompanyId(body, m_curTask.comId);
    QJsonDocument reply;
    if (m_service.sendRequest(QJsonDocument(body), path, reply) != 0) {
        m_errText = record.path + "加载待下载目录失败:" + replyMessage(reply);
        reportError(m_curTask, 0, m_errText, compactJson(reply));
        return -1;
    }

    struct Entry
    {
        QString id;
        QString name;
        qint64 size = 0;
        bool folder = false;
    };
    QList<Entry> entries;
    const QJsonObject data = replyData(reply);
    if (company) {
        const QJsonObject result = data.value("pageResult").toObject();
        total = jsonInt64(result.value("total"));
        for (const QJsonValue &v : result.value("datas").toArray()) {
            const QJsonObject o = v.toObject();
            // Company listings mix files and folders in one array, and type "5" marks a folder.
            entries.append({jsonText(o.value("fileId")), jsonText(o.value("fileName")), jsonInt64(o.value("fileSize")),
                            jsonText(o.value("fileType")) == "5"});
        }
    } else {
        const QJsonObject list = data.value("fileListAO").toObject();
        total = jsonInt64(list.value("count"));
        for (const QJsonValue &v : list.value("fileList").toArray()) {
            const QJsonObject o = v.toObject();
            // Here files and folders come in separate arrays, so the array decides the kind and
            // folders get size 0.
            entries.append({jsonText(o.value("id")), jsonText(o.value("name")), jsonInt64(o.value("size")), false});
        }
        for (const QJsonValue &v : list.value("folderList").toArray()) {
            const QJsonObject o = v.toObject();
            entries.append({jsonText(o.value("id")), jsonText(o.value("name")), 0, true});
        }
    }

    FolderFiles files;
    files.mid = record.mid;
    files.path = record.path;
    for (const Entry &e : entries) {
        if (!canContinue())
            return -1;
        if (!isPlainName(e.name)) {
            // The name becomes a path below the destination: one that is not a
            // single plain component could reach outside it. The entry is
            // left out, the user is told, and the folder task will not end as
            // finished.
            m_errText = record.path + "下载失败,文件名不合法:" + e.name;
            reportError(m_curTask, 0, m_errText, QString());
            // The error is also stored in the task's row, so it remains after the message;
            // downDirTask clears it when a new walk begins.
            m_pConn->updateTaskErr(m_curTask, m_errText);
            ++m_refused;
            continue;
        }
        const QString target = record.path + "/" + e.name;
        if (e.folder) {
            FolderRecord sub;
            // The sub-folder has no row yet; scanDownDir fills in the mid when its turn comes.
            sub.mid = -1;
            sub.parMid = record.mid;
            sub.path = target;
            sub.remoteId = e.id;
            m_dirQueue.append(sub);
        } else {
            // Summed over all pages and folders; endTaskDir later stores it as the size of the
            // whole task.
            m_scanSize += e.size;
            files.downloads.append({e.id, target, e.size});
        }
    }
    // Added once per page, so a folder with 250 files can appear three times with the same mid;
    // queueDirChildren simply handles the parts one after another.
    if (!files.downloads.isEmpty())
        m_dirFiles.append(files);
    return 0;
}
