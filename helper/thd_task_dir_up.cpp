// Folder uploads of a worker: the local walk and the remote folders.
#include "thd_task.h"

#include "base_db.h"
#include "json_values.h"
#include "log_funcs.h"
#include "misc.h"
#include "trans_func.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// Entries of a folder as the walk takes them: no hidden or system entries,
// siblings by name without regard to case.
QStringList entriesOf(const QString &path, QDir::Filters kind)
{
    // QDir leaves out hidden and system entries unless asked for them, so a caller gets plain
    // entries of the kind it names.
    return QDir(path).entryList(kind | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}
} // namespace

// Prepares the walk of a chosen folder and frees the worker's slot afterwards, whether the walk
// succeeded or not. Rows with a parent are refused, since sub-folders are handled within the walk
// of their top folder.
int ThdTask::upDirTask(TransTaskInfo &task)
{
    if (task.parMid != -1)
        return -1;
    m_topParentId = task.parentId;
    m_srcId = task.sourceId;
    m_cloudId = task.cloudId;
    m_albumId = task.albumId;
    // Holds the path above the chosen folder: "/home/a/Pics" gives "/home/a". createDir cuts this
    // prefix off to get the path relative to it.
    m_topDirName = task.fileName.left(task.fileName.lastIndexOf('/'));
    m_fileNames.clear();
    m_dirQueue.clear();
    FolderRecord top;
    top.mid = task.mid;
    top.parMid = -1;
    top.path = task.fileName;
    top.remoteParentId = task.parentId;
    m_dirQueue.append(top);
    m_rootMid = -1;
    task.state = 1;
    const int r = scanUpDirs();
    if (m_trans)
        m_trans->setThdFile(m_taskType, slotIndex(), QString(), true);
    return r;
}

// Walks the tree breadth first from m_dirQueue, so a parent has its remote id and row before its
// sub-folders are taken. A stop or an error ends the walk with -1 before any child is queued;
// folder rows made so far remain and are found again by the next walk.
int ThdTask::scanUpDirs()
{
    m_scanSize = 0;
    m_refused = 0;
    m_dirFiles.clear();
    QString count;
    if (m_trans->db()->queryValue("select count(*) from trans_task where type=1 and rootMid=?", count,
                                  {m_curTask.mid}) < 0)
        return -1;
    // Sub-folder rows of this task exist only if an earlier walk got that far, so they decide
    // whether known folders are looked up.
    m_dirRetry = count.toInt() > 0;
    if (m_dirRetry)
        writeLog("dir retry");
    m_trans->addRunTask(m_curTask, 0, 1);
    m_rootMid = m_curTask.mid;

    while (!m_dirQueue.isEmpty()) {
        FolderRecord record = m_dirQueue.takeFirst();
        if (!canContinue() || scanUpDir(record) != 0) {
            m_trans->removeRunTask(m_curTask.mid);
            return -1;
        }
    }
    if (!canContinue()) {
        m_trans->removeRunTask(m_curTask.mid);
        return -1;
    }
    // endTaskDir enters the task again with the final size, so the entry of the walk goes first.
    m_trans->removeRunTask(m_curTask.mid);
    endTaskDir(m_curTask);
    if (queueDirChildren(0) != 0)
        return -1;
    // Without files endTaskDir has already closed the task, and finishDirScan would put it back to
    // state 5.
    if (!m_dirFiles.isEmpty())
        finishDirScan();
    m_dirFiles.clear();
    return 0;
}

// Handles one folder: finds or creates its remote counterpart, notes its files and queues its
// sub-folders. On success the record carries the mid and remote id that both of these need.
int ThdTask::scanUpDir(FolderRecord &record)
{
    if (!QFileInfo(record.path).isDir())
        return -1;
    bool known = false;
    // The chosen folder has no sub-folder row to look up, so createDir runs for it even on a
    // repeated walk.
    if (m_dirRetry && record.parMid != -1) {
        QString mid, fileId;
        const int r = m_pConn->getUpDirTask(record.path, record.remoteParentId, mid, fileId);
        if (r < 0)
            return -1;
        writeLog("dir check repeat:" + mid + "," + fileId);
        if (r == 1) {
            record.mid = mid.toLongLong();
            record.remoteId = fileId;
            known = true;
        }
    }
    if (!known) {
        m_trans->setThdFile(m_taskType, slotIndex(), record.path.mid(record.path.lastIndexOf('/') + 1), false);
        const int r = createDir(record);
        if (r != 0) {
            writeLog("createDir error");
            return r;
        }
        // The top folder's row is the task itself, so only sub-folders get a new one.
        if (record.parMid != -1 && insertFolderRow(record, record.remoteParentId) != 0)
            return -1;
    }

    // Links are never followed out of the chosen folder: a link to a file
    // elsewhere would send that file.
    const QString topReal = QFileInfo(m_curTask.fileName).canonicalFilePath();
    for (const QString &name : entriesOf(record.path, QDir::Files)) {
        if (!canContinue())
            return -1;
        const QString full = record.path + "/" + name;
        const QFileInfo info(full);
        // The added slash makes the match end at a folder border: with "/a/Pics" as top, a target
        // in "/a/Pics2" is outside.
        if (info.isSymLink() && !info.canonicalFilePath().startsWith(topReal + "/")) {
            debugLog("link out of dir " + full);
            continue;
        }
        m_scanSize += CMisc::getFileSize(full);
        m_fileNames.append(name);
    }
    // Updated after every folder, so the running task shows the size found so far.
    m_trans->setRunTaskSize(m_curTask.mid, m_scanSize);

    for (const QString &name : entriesOf(record.path, QDir::Dirs)) {
        if (!canContinue())
            return -1;
        const QString full = record.path + "/" + name;
        if (CMisc::isDirLink(full)) {
            // Neither entered nor sent: its contents lie elsewhere, and a
            // folder is no file.
            debugLog("dir is link " + name);
            continue;
        }
        FolderRecord sub;
        sub.mid = -1;
        sub.parMid = record.mid;
        sub.path = full;
        // The folder being scanned already has its remote id at this point, so the sub-folder can
        // be created below it when its turn comes.
        sub.remoteParentId = record.remoteId;
        m_dirQueue.append(sub);
    }
    // A folder without files adds nothing to the list; its row is closed later by finishDirScan or
    // endTaskDir.
    if (!m_fileNames.isEmpty()) {
        FolderFiles files;
        files.mid = record.mid;
        files.path = record.path;
        files.remoteId = record.remoteId;
        files.names = m_fileNames;
        m_dirFiles.append(files);
    }
    m_fileNames.clear();
    return 0;
}

// Creates the remote folder for a record and stores its id there. A folder that exists already
// counts as success as long as the reply carries its id.
int ThdTask::createDir(FolderRecord &record)
{
    // With "/home/a" as m_topDirName, "/home/a/Pics/2020" gives rel "/Pics/2020", name "2020" and,
    // below, the relative path "/Pics".
    const QString rel = record.path.mid(m_topDirName.size());
    const QString name = rel.mid(rel.lastIndexOf('/') + 1);
    debugLog("dirName " + record.path);
    debugLog("m_topDirName " + m_topDirName);
    const bool company = !m_curTask.comId.isEmpty();
    QJsonObject body;
    QString path;
    body.insert("folderName", name);
    if (company) {
        path = "/file/fileoperation/createFolderNoCheck";
        // A company folder is placed directly under its parent's id, while the other branch names
        // the top parent and describes the place below it by relativePath.
        body.insert("parentFolderId", record.remoteParentId);
        body.insert("spaceType", m_srcId);
        body.insert("relativePath", "/");
    } else {
        path = "/family/file/createFolderPC";
        body.insert("parentFolderId", m_topParentId);
        body.insert("source", m_srcId);
        body.insert("cloudId", m_cloudId);
        body.insert("relativePath", rel.left(rel.lastIndexOf('/')));
    }
    addCompanyId(body, m_curTask.comId);
    if (!canContinue())
        return -1;
    QJsonDocument reply;
    if (m_service.sendRequest(QJsonDocument(body), path, reply) != 0) {
        const QString message = replyMessage(reply);
        m_errText = "建目录" + name + "失败:" + message;
        // The service code must be 0 here, so the message text is judged only where the service
        // itself gave no error code.
        const bool exists =
            m_service.m_code == 0 && (message.contains("文件夹重复") || message.contains("文件夹已存在"));
        if (!exists) {
            if (m_service.m_code == 0 && message.contains("回收站"))
                m_errText = QString("文件夹%1在回收站中存在，请先彻底删除或者恢复").arg(name);
            reportError(m_curTask, 2, m_errText, compactJson(reply));
            return -1;
        }
    }
    const QJsonObject data = replyData(reply);
    QString id;
    if (company) {
        id = jsonText(data.value("fileId"));
        if (id.isEmpty())
            id = jsonText(data.value("id"));
    } else {
        id = jsonText(data.value("id"));
    }
    debugLog("dir " + record.path + " " + id);
    // Without an id nothing could be placed inside the folder, so this fails even when the service
    // reported success.
    if (id.isEmpty()) {
        writeLog("dirid is empty");
        return -1;
    }
    record.remoteId = id;
    return 0;
}
