// Downloads of a worker: one file, and the walk of a remote folder.
#include "thd_task.h"

#include "base_db.h"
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
const int kPageSize = 100;
}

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

    const QString temp = task.fileName + ".tarvo";
    const QFileInfo tempInfo(temp);
    qint64 offset = tempInfo.exists() ? tempInfo.size() : 0;
    if (offset > task.fileSize) {
        // More bytes than the file has: no range can continue it, and every
        // attempt would fail the same way. Start it over.
        writeLog(QString("temp file larger than file:%1,%2").arg(offset).arg(task.fileSize));
        QFile::remove(temp);
        offset = 0;
    }

    TransPartInfo info;
    info.url = jsonText(replyData(reply).value("downloadUrl"));
    info.startOffset = offset;
    info.counted = m_curTask.nowSize;
    CUpdownTask transfer(this);
    transfer.m_task = task;
    connect(&transfer, &CUpdownTask::finished, &m_transferLoop, &QEventLoop::quit);
    const int begun = transfer.downloadBegin(info, m_netManager);
    if (begun != 0) {
        writeLog(QString("downloadBegin error:%1").arg(begun));
        writeLog("downFile error");
        return -1;
    }
    if (transfer.m_state != 2)
        m_transferLoop.exec(QEventLoop::ExcludeUserInputEvents);
    // A rename that did not happen leaves the data in the temporary file,
    // which the next attempt moves without another request.
    if (transfer.m_state != 2 || !QFileInfo::exists(task.fileName)) {
        writeLog("downFile error");
        return -1;
    }
    if (!m_syncMode)
        finishTask(task);
    return 0;
}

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
    m_rootMid = -1;
    // What an earlier walk refused is judged again by this one.
    if (!m_curTask.md5.isEmpty())
        m_pConn->updateTaskErr(m_curTask, QString());

    QString count;
    if (m_trans->db()->queryValue("select count(*) from trans_task where type=1 and rootMid=?", count, {task.mid}) <
        0)
        return -1;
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
    if (!m_dirFiles.isEmpty())
        finishDirScan();
    m_dirFiles.clear();
    return 0;
}

int ThdTask::scanDownDir(FolderRecord &record)
{
    if (m_rootMid == -1) {
        m_rootMid = m_curTask.mid;
    } else {
        bool found = false;
        if (m_dirRetry) {
            QString mid;
            const int r = m_trans->db()->queryValue(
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
    while (static_cast<qint64>(kPageSize) * page < total) {
        ++page;
        if (listDownDir(record, page, total) != 0)
            return -1;
    }
    QDir().mkpath(record.path);
    debugLog("down mk dir " + record.path);
    return 0;
}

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
            entries.append({jsonText(o.value("fileId")), jsonText(o.value("fileName")), jsonInt64(o.value("fileSize")),
                            jsonText(o.value("fileType")) == "5"});
        }
    } else {
        const QJsonObject list = data.value("fileListAO").toObject();
        total = jsonInt64(list.value("count"));
        for (const QJsonValue &v : list.value("fileList").toArray()) {
            const QJsonObject o = v.toObject();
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
            m_pConn->updateTaskErr(m_curTask, m_errText);
            ++m_refused;
            continue;
        }
        const QString target = record.path + "/" + e.name;
        if (e.folder) {
            FolderRecord sub;
            sub.mid = -1;
            sub.parMid = record.mid;
            sub.path = target;
            sub.remoteId = e.id;
            m_dirQueue.append(sub);
        } else {
            m_scanSize += e.size;
            files.downloads.append({e.id, target, e.size});
        }
    }
    if (!files.downloads.isEmpty())
        m_dirFiles.append(files);
    return 0;
}
