// What the folder tasks of both directions share: the end of the walk, the
// children it queues and their release.
#include "thd_task.h"

#include "base_db.h"
#include "log_funcs.h"
#include "misc.h"
#include "trans_func.h"

bool ThdTask::isPlainName(const QString &name)
{
    // Only the exact names "." and ".." are refused, so a name such as "..a" passes.
    if (name.isEmpty() || name == "." || name == "..")
        return false;
    for (const QChar c : name) {
        if (c == '/' || c == '\\' || c == ':' || c == QChar(0))
            return false;
    }
    return true;
}

int ThdTask::insertFolderRow(FolderRecord &record, const QString &parentId)
{
    TransTaskInfo row;
    row.taskType = m_curTask.taskType;
    row.type = 1;
    row.fileName = record.path;
    row.fileId = record.remoteId;
    row.parentId = parentId;
    row.parMid = record.parMid;
    row.rootMid = m_rootMid;
    // State 5 keeps the row away from getCountReal, which takes rows in state 0, so no worker
    // picks a sub-folder as a task of its own.
    row.state = 5;
    row.stage = 0;
    row.fileSize = 0;
    row.sourceId = m_curTask.sourceId;
    row.cloudId = m_curTask.cloudId;
    if (row.taskType == 0) {
        row.albumId = m_curTask.albumId;
        row.opertype = m_curTask.opertype;
    }
    row.comId = m_curTask.comId;
    qint64 mid = -1;
    if (m_pConn->insertTask(row, mid) < 0)
        return -1;
    row.mid = mid;
    // The row needs its mid before it is shown, so this follows the insert.
    m_trans->emitTaskItem(row, row.taskType);
    record.mid = mid;
    return 0;
}

// Runs after the whole tree has been walked and before the children are queued. It stores the size
// found, tells the user and adds it to the totals; a tree without files is also closed here,
// because no child will ever finish and do it.
int ThdTask::endTaskDir(TransTaskInfo &task)
{
    debugLog("endTaskDir");
    if (m_pConn->updateDirSize(m_rootMid, m_scanSize) < 0) {
        writeLog("updateDirSize error");
        return -1;
    }
    m_curTask.fileSize = m_scanSize;
    CMisc::emitActionMsg(m_curTask, 104, QByteArray::number(m_scanSize), QByteArray(), nullptr);
    // An upload walk removed its run entry before calling this, so the task is entered again with
    // its final size.
    m_trans->addRunTask(m_curTask, 0, 0);
    m_trans->addTotalSize(task.taskType, false, m_scanSize);
    m_trans->emitTypeSummary(task.taskType);
    if (m_pConn->updateDirSizeAll(m_curTask) < 0) {
        writeLog("updateDirSizeAll error");
        return -1;
    }
    if (!m_dirFiles.isEmpty())
        return 0;

    // Nothing to transfer anywhere in the tree: the folders below are
    // complete as they are, and so is the folder task, unless the walk had
    // to leave entries out.
    const int rows = m_trans->db()->execSql(
        "update trans_task set state=10, stateDate=datetime('now','localtime') where rootMid=? and type=1 and "
        "state<10",
        {m_curTask.mid});
    writeLog(QString("empty dir count:%1").arg(rows));
    if (m_refused > 0) {
        // setRootErr gets a row whose rootMid names the folder task. There is no real child here,
        // so a copy of the task that points to itself serves as one.
        TransTaskInfo child = m_curTask;
        child.rootMid = m_curTask.mid;
        m_trans->setRootErr(child);
        return 0;
    }
    CMisc::emitActionMsg(m_curTask, 111, QByteArray(), QByteArray(), nullptr);
    m_pConn->updateTaskStateSimple(m_curTask, 10);
    m_trans->onTaskFinished(m_curTask);
    m_trans->changeTaskNum(task.taskType, false, true, 0);
    return 0;
}

// Turns the files collected by the walk into child rows. It returns -1 as soon as a stop is seen
// or a row cannot be added; rows added before that stay at stage 10, and a later walk finds them
// through the duplicate check.
int ThdTask::queueDirChildren(int taskType)
{
    QString count;
    if (m_trans->db()->queryValue("select count(*) from trans_task where type=0 and rootMid=?", count, {m_rootMid}) < 0)
        return -1;
    // Children can exist already only when an earlier walk queued them, so a first walk skips the
    // duplicate check for each file.
    const bool checkDup = count.toInt() > 0;
    for (const FolderFiles &folder : m_dirFiles) {
        // Adding the children wakes no worker; the release at the end does,
        // once.
        m_trans->setWake(taskType, false);
        auto add = [&](TransTaskInfo &child) {
            if (!canContinue())
                return false;
            child.taskType = taskType;
            child.type = 0;
            child.parMid = folder.mid;
            child.rootMid = m_rootMid;
            child.state = 0;
            // Stage 10 holds the child back, so no transfer starts while rows are still being
            // added.
            child.stage = 10;
            child.sourceId = m_srcId;
            child.cloudId = m_cloudId;
            child.comId = m_curTask.comId;
            return m_trans->addTask(child, checkDup, true) >= 0;
        };
        bool ok = true;
        if (taskType == 0) {
            for (const QString &name : folder.names) {
                TransTaskInfo child;
                child.fileName = folder.path + "/" + name;
                child.parentId = folder.remoteId;
                child.albumId = m_albumId;
                child.opertype = 1;
                debugLog("add file " + child.fileName);
                if (!(ok = add(child)))
                    break;
            }
        } else {
            for (const DownFileEntry &file : folder.downloads) {
                TransTaskInfo child;
                child.fileName = file.path;
                child.fileId = file.fileId;
                child.fileSize = file.size;
                if (!(ok = add(child)))
                    break;
            }
        }
        // Waking is switched on again before the result is checked, so a failure does not leave
        // the direction asleep.
        m_trans->setWake(taskType, true);
        if (!ok)
            return -1;
    }
    return 0;
}

// Closes folders without work, then releases the children. A folder can be closed when it holds no
// file row and no unfinished sub-folder, so closing one may free its parent: in an empty chain
// A/B/C, C closes first, then B, then A, which can take several rounds.
void ThdTask::finishDirScan()
{
    CBaseDb *db = m_trans->db();
    const QString inDir = "select count(*) from trans_task where parMid=? and (type=0 or (type=1 and state<10))";
    for (;;) {
        QList<TransTaskInfo> empty;
        if (m_pConn->getEmptyDirList(m_rootMid, empty) < 0)
            break;
        writeLog(QString("no file dir count:%1").arg(empty.size()));
        if (empty.isEmpty())
            break;
        int finished = 0;
        for (TransTaskInfo &folder : empty) {
            QString count;
            writeLog("sql:" + inDir);
            if (db->queryValue(inDir, count, {folder.mid}) < 0)
                break;
            writeLog("in dir,file count:" + count);
            if (count == "0" && m_pConn->updateTaskStateSimple(folder, 10) == 0)
                ++finished;
        }
        // Without progress the next round would read the same folders again and never end.
        if (finished == 0)
            break;
    }
    // Releasing comes after the empty folders are settled, so no child can finish while they are
    // still being closed.
    const QString release = "update trans_task set stage=0 where rootMid=? and type=0 and stage=10";
    writeLog("sql:" + release);
    writeLog(QString("update stage:%1").arg(db->execSql(release, {m_rootMid})));
    m_pConn->updateTaskState(m_curTask, 5);
    // Comes last: a worker woken before the release would find no child it may take.
    m_trans->wakeWorkers(m_curTask.taskType);
}
