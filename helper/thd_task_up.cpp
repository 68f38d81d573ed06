// File uploads of a worker: hash, initialise, send the parts, commit.
#include "thd_task.h"

#include "globals.h"
#include "json_values.h"
#include "log_funcs.h"
#include "slices.h"
#include "sync_sys.h"
#include "trans_func.h"
#include "updown_task.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QWriteLocker>

namespace {
// Ids 2 and 10 both become 2 and every other id becomes 1, for the initialise, check and URL
// requests. The commit doesn't go through here: it sends task.sourceId as it is.
int sourceOf(const TransTaskInfo &task)
{
    return task.sourceId == 2 || task.sourceId == 10 ? 2 : 1;
}
} // namespace

// Prefers the service's own message. A reply without one, such as an empty document after a failed
// connection, yields an undefined value, and the error text kept by m_service is used instead.
QString ThdTask::replyMessage(const QJsonDocument &reply) const
{
    const QJsonValue msg = reply.object().value("message");
    if (!msg.isUndefined() && !msg.isNull())
        return jsonText(msg);
    return m_service.m_sErr;
}

// Credits bytes that need no transfer in this run. A lone file adds them to the upload total
// directly; a file of a folder goes through addDoneSize, which raises the folder entry and that
// same total, so calling both would count the bytes twice. The false argument keeps them out of
// the speed.
void ThdTask::countDoneBytes(qint64 bytes)
{
    if (bytes <= 0 || m_syncMode || !m_trans)
        return;
    if (m_curTask.rootMid < 1)
        m_trans->addTotalSize(0, true, bytes);
    else
        m_trans->addDoneSize(m_rootTask, bytes, false);
}

// Fills partMd5s with one raw digest per slice, in file order, and fileMd5 with upper-case hex
// when wanted. Returns -1 when the file can't be opened or the worker is told to stop; m_partMd5s
// then keeps its former content.
int ThdTask::computeMd5s(const TransTaskInfo &task, bool wantFileMd5, QList<QByteArray> &partMd5s, QString &fileMd5)
{
    partMd5s.clear();
    const qint64 partSize = getSliceSize(task.fileSize);
    const qint64 count = getSliceCount(task.fileSize);
    QFile file(task.fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        debugLog("file not open:" + file.errorString());
        return -1;
    }
    // A single slice covers the whole file, so its digest is also the file's MD5 and the data is
    // hashed only once.
    if (count == 1) {
        const QByteArray digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5);
        partMd5s << digest;
        if (wantFileMd5)
            fileMd5 = QString::fromLatin1(digest.toHex().toUpper());
    } else {
        QCryptographicHash whole(QCryptographicHash::Md5);
        for (;;) {
            // Asked before each slice, so a stop request waits for no more than one slice to be
            // read and hashed.
            if (m_abort.load()) {
                debugLog("should exit");
                return -1;
            }
            const QByteArray block = file.read(partSize);
            if (block.isEmpty())
                break;
            partMd5s << QCryptographicHash::hash(block, QCryptographicHash::Md5);
            if (wantFileMd5)
                whole.addData(block);
        }
        if (wantFileMd5)
            fileMd5 = QString::fromLatin1(whole.result().toHex().toUpper());
    }
    // Kept for buildPartInfo, which then needn't read the file a second time in the same upload.
    m_partMd5s = partMd5s;
    return 0;
}

// Reuses the digests of the hashing pass when there are some. On the resume path upFileProcSingle
// has cleared them and hashed nothing, so the file is hashed here. An empty result means failure
// or a stop.
QString ThdTask::buildPartInfo(const TransTaskInfo &task)
{
    if (m_partMd5s.isEmpty()) {
        QList<QByteArray> parts;
        QString unused;
        if (computeMd5s(task, false, parts, unused) != 0)
            return QString();
    }
    return buildPartInfoText(m_partMd5s);
}

// Hashes a file in blocks of 8 MiB without touching m_partMd5s. Returns -1 when it can't be opened
// and -10 when stopped, so a caller can tell the two apart; md5 is written only on success.
int ThdTask::getFileMd5(const QString &path, QString &md5)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        writeLog("file not open:" + file.errorString());
        return -1;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    for (;;) {
        if (m_abort.load()) {
            debugLog("should exit");
            return -10;
        }
        const QByteArray block = file.read(8388608);
        if (block.isEmpty())
            break;
        hash.addData(block);
    }
    md5 = QString::fromLatin1(hash.result().toHex().toUpper());
    return 0;
}

// Takes one file through its upload and returns 0 only once the commit has succeeded. A task that
// already has a fileId asks the service what it holds and is hashed only if URLs are needed; a new
// task is hashed and initialised first.
int ThdTask::upFileProcSingle(TransTaskInfo &task)
{
    // These fields outlive a single file. Digests left from the previous one would be reused by
    // buildPartInfo, and its list of held parts would make requestUpLoadUrl skip parts that were
    // never sent.
    m_partMd5s.clear();
    m_upInfo = UpFileInfo();
    m_uploadedParts.clear();
    task.state = 1;

    if (!task.fileId.isEmpty()) {
        const int r = requestCheckUpload(task);
        if (r != 0)
            debugLog("requestCheckUpload error");
        return r;
    }
    if (m_abort.load())
        return -1;
    if (!QFileInfo::exists(task.fileName)) {
        writeLog("file not exists:" + task.fileName);
        return -1;
    }
    QList<QByteArray> parts;
    QString fileMd5;
    if (computeMd5s(task, true, parts, fileMd5) != 0)
        return -1;

    QJsonObject body;
    body.insert("sliceMd5", sliceMd5(parts, fileMd5, task.fileSize));
    body.insert("cloudId", task.cloudId);
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name.
    body.insert("fileName", task.fileName.mid(task.fileName.lastIndexOf('/') + 1));
    body.insert("fileMd5", fileMd5);
    body.insert("sliceSize", static_cast<double>(getSliceSize(task.fileSize)));
    body.insert("limitrate", "1024000");
    body.insert("source", sourceOf(task));
    body.insert("parentFolderId", task.parentId);
    body.insert("fileSize", static_cast<double>(task.fileSize));
    addCompanyId(body, task.comId);

    QJsonDocument reply;
    // Declared outside the locked block so that the reply is handled after the lock is released
    // and other workers can initialise meanwhile.
    int r;
    {
        // One initialisation at a time in the whole process.
        QWriteLocker locker(&g_lockUpInit);
        r = m_service.sendRequest(QJsonDocument(body), "/fileupload/service/initMultiUpload", reply);
    }
    if (r != 0) {
        const QString msg = replyMessage(reply);
        m_errText = task.fileName + "上传初始化失败:" + msg;
        // Sync mode leaves only m_errText behind, with no report. Otherwise a message about too
        // little space left is reported as error 4, any other failure as 0.
        if (!m_syncMode)
            reportError(task, msg.contains("剩余空间不足") ? 4 : 0, m_errText, compactJson(reply));
        return -1;
    }
    const QJsonObject data = replyData(reply);
    // The id is stored before any part is sent, so that an interrupted upload finds it next time
    // and takes the requestCheckUpload path.
    task.fileId = jsonText(data.value("uploadFileId"));
    if (!m_syncMode) {
        m_pConn->updateFileId(task.mid, task.fileId);
    } else if (m_pSync) {
        // The engine's row keeps the upload id for a resume and the MD5 for
        // the synced state it records afterwards.
        task.md5 = fileMd5;
        m_pSync->conn()->updateFileIdMd5(task.mid, task.fileId, fileMd5);
    }
    // The service already has the content, so no part is sent and the commit follows at once.
    if (jsonText(data.value("fileDataExists")) == "1") {
        debugLog("fileDataExists:" + compactJson(QJsonDocument(body)));
        r = upCommit(task);
        if (r != 0)
            writeLog("upCommit error");
        return r;
    }
    r = requestUpLoadUrl(task);
    if (r != 0)
        writeLog("requestUpLoadUrl error");
    return r;
}

// Decides how an upload with a known id goes on. Success and code 420009 both use the list of held
// parts; 420015 goes straight to the commit; 420011 marks the parent folder as deleted and
// switches off the retry; anything else is reported as error 2.
int ThdTask::requestCheckUpload(TransTaskInfo &task)
{
    QJsonObject body;
    body.insert("source", sourceOf(task));
    body.insert("cloudId", task.cloudId);
    body.insert("uploadFileId", task.fileId);
    addCompanyId(body, task.comId);
    QJsonDocument reply;
    const int r = m_service.sendRequest(QJsonDocument(body), "/fileupload/service/getUploadedPartsInfo", reply);
    if (r == 0 || m_service.m_code == 420009) {
        if (r != 0)
            writeLog("420009 error:" + compactJson(reply));
        m_uploadedParts = jsonText(replyData(reply).value("uploadedPartList"));
        if (!m_uploadedParts.isEmpty()) {
            const QStringList held = m_uploadedParts.split(",", Qt::SkipEmptyParts);
            // For a file of three slices, "1,2,3" matches the count and only the commit is left.
            // With "1,3" the URL request follows, and its loop skips parts 1 and 3.
            if (held.size() == getSliceCount(task.fileSize))
                return upCommit(task);
        }
        const int up = requestUpLoadUrl(task);
        if (up != 0)
            writeLog("requestUpLoadUrl error");
        return up;
    }
    if (m_service.m_code == 420015)
        return upCommit(task);
    if (m_service.m_code == 420011) {
        // The engine's rows live in another table: its mids name no task here.
        if (!m_syncMode)
            m_pConn->updateTaskErr(m_curTask, "父目录已删除");
        m_canRetry = false;
        return -1;
    }
    m_errText = task.fileName + "check失败:" + replyMessage(reply);
    if (!m_syncMode)
        reportError(task, 2, m_errText, compactJson(reply));
    return -1;
}

// Fetches the URLs, sends the parts one after another and commits. The first part that fails ends
// the run with -1 and no commit; task.fileId stays set, so a later attempt can resume.
int ThdTask::requestUpLoadUrl(TransTaskInfo &task)
{
    const QString partInfo = buildPartInfo(task);
    if (partInfo.isEmpty()) {
        // A stop also leaves partInfo empty. It isn't an error of the file, so nothing is reported
        // then.
        if (!m_abort.load()) {
            m_errText = "文件不存在或为空:" + task.fileName;
            if (!m_syncMode)
                reportError(task, 0, m_errText, QString());
        }
        return -1;
    }
    QJsonObject body;
    body.insert("uploadFileId", task.fileId);
    body.insert("source", sourceOf(task));
    body.insert("cloudId", task.cloudId);
    body.insert("partInfo", partInfo);
    addCompanyId(body, task.comId);
    QJsonDocument reply;
    if (m_service.sendRequest(QJsonDocument(body), "/fileupload/service/getAllMultiUploadUrls", reply) != 0) {
        // Without the URLs nothing was sent: committing now would only fail
        // at the service or, worse, commit an incomplete file.
        m_errText = replyMessage(reply) + " +:" + task.fileName;
        if (!m_syncMode)
            reportError(task, 2, m_errText, compactJson(reply));
        return -1;
    }
    const QJsonArray entries = reply.object().value("data").toArray();
    // No entry means no part to send, so only the commit remains.
    if (entries.isEmpty()) {
        const int r = upCommit(task);
        if (r != 0)
            writeLog("upCommit error");
        return r;
    }

    task.stage = 1;
    QSet<QString> held;
    for (const QString &n : m_uploadedParts.split(",", Qt::SkipEmptyParts))
        held.insert(n.trimmed());
    // Bytes of this file that earlier attempts already counted as done: each
    // part uses them up first, and only what lies beyond is counted.
    qint64 budget = m_curTask.nowSize;
    // The position is the running sum of the sizes passed, not derived from partNumber. It holds
    // only while the entries come in ascending order without gaps, and a skipped part must advance
    // it too.
    qint64 offset = 0;
    for (const QJsonValue &v : entries) {
        if (m_abort.load())
            return -1;
        const QJsonObject e = v.toObject();
        const qint64 partNumber = static_cast<qint64>(e.value("partNumber").toDouble());
        // Part numbers start at 1, the slice index at 0.
        const qint64 size = getSliceBytes(task.fileSize, partNumber - 1);
        // With 15 bytes counted earlier and held parts of 10 bytes, the first part adds nothing,
        // the second uses up the last 5 and adds 5, and the third adds all 10.
        const qint64 fromBudget = qMin(budget, size);
        if (held.contains(QString::number(partNumber))) {
            debugLog(QString("-----upload----ignore-num:%1").arg(partNumber));
            offset += size;
            setProgress(offset, task.fileSize > 0 ? static_cast<int>(offset * 100 / task.fileSize) : 0);
            budget -= fromBudget;
            countDoneBytes(size - fromBudget);
            continue;
        }
        TransPartInfo info;
        info.url = jsonText(e.value("httpURL"));
        info.partNumber = static_cast<qint32>(partNumber);
        info.date = jsonText(e.value("date"));
        info.authorization = jsonText(e.value("authorization"));
        info.contentMd5 = jsonText(e.value("partMD5"));
        info.partOffset = offset;
        // The transfer gets the budget as it stands before this part's share is taken off.
        info.counted = budget > 0 ? budget : 0;
        budget -= fromBudget;

        CUpdownTask transfer(this);
        transfer.m_task = task;
        // Connected before the upload begins, so that the end of the transfer finds the loop's
        // quit already attached.
        connect(&transfer, &CUpdownTask::finished, &m_transferLoop, &QEventLoop::quit);
        if (transfer.uploadBegin(info, m_netManager) != 0) {
            writeLog("uploadBegin error");
            writeLog("upBlock error:-1");
            return -1;
        }
        // Holds this function here while the thread still handles events, network replies among
        // them. The transfer object lives on this stack frame, so the loop must end before the
        // frame does.
        m_transferLoop.exec(QEventLoop::ExcludeUserInputEvents);
        if (transfer.m_state != 2) {
            writeLog("upBlock error:-1");
            return -1;
        }
        offset += size;
    }
    const int r = upCommit(task);
    if (r != 0)
        writeLog("upCommit error");
    return r;
}

// Turns the uploaded parts into a file at the service. Sync mode only fills m_upInfo for its
// caller; a normal task may add a history entry and then goes to finishTask.
int ThdTask::upCommit(TransTaskInfo &task)
{
    QJsonObject body;
    body.insert("source", task.sourceId);
    body.insert("cloudId", task.cloudId);
    body.insert("uploadFileId", task.fileId);
    body.insert("opertype", task.opertype == 3 ? 3 : 1);
    body.insert("isLog", "其他");
    body.insert("folderId", task.parentId);
    // Only a top-level task that knows an older file id asks for history; the same condition below
    // decides whether addNewFileHistory is called.
    if (task.parMid == -1 && !task.oldFileId.isEmpty())
        body.insert("addFileHistory", 2);
    const QFileInfo file(task.fileName);
    if (file.exists())
        body.insert("filmingTime", file.lastModified().toString("yyyy-MM-dd hh:mm:ss"));
    if (!task.albumId.isEmpty())
        body.insert("albumId", task.albumId);
    addCompanyId(body, task.comId);

    QJsonDocument reply;
    // Set for this one request and cleared right after it, since the worker's other requests go
    // through the same m_service.
    m_service.m_retry = true;
    const int r = m_service.sendRequest(QJsonDocument(body), "/fileupload/service/commitMultiUploadFile", reply);
    m_service.m_retry = false;
    if (r != 0) {
        // As with 420011 in the check, the parent folder is marked as deleted and trying again is
        // switched off.
        if (m_service.m_code == 420017) {
            if (!m_syncMode)
                m_pConn->updateTaskErr(m_curTask, "父目录已删除");
            m_canRetry = false;
        } else {
            m_errText = task.fileName + "文件提交失败:" + replyMessage(reply);
            if (!m_syncMode) {
                // A digest mismatch is reported as 7, every other commit failure here as 6.
                const bool digest = reply.object().value("message").toString().contains("SliceMd5DoesNotMatch");
                reportError(task, digest ? 7 : 6, m_errText, compactJson(reply));
            }
        }
        return -1;
    }
    const QJsonObject data = replyData(reply);
    if (m_syncMode) {
        m_upInfo.userFileId = jsonText(data.value("userFileId"));
        m_upInfo.fileSize = jsonText(data.value("fileSize")).toLongLong();
        m_upInfo.fileName = jsonText(data.value("fileName"));
        m_upInfo.fileMd5 = jsonText(data.value("fileMd5"));
        m_upInfo.createDate = task.createDate;
        m_upInfo.modifyDate = task.modifyDate;
        m_upInfo.parentId = task.parentId;
        m_upInfo.type = task.type;
        return 0;
    }
    if (task.parMid == -1 && !task.oldFileId.isEmpty() && m_trans) {
        // A failed history entry does not undo the upload; it is logged.
        addNewFileHistory(task, jsonText(data.value("userFileId")), m_trans->userId());
    }
    finishTask(task);
    return 0;
}

// Links the new file id to the old one. A failure is logged and returned but never written to
// m_errText, so it can't pass for a failure of the upload itself.
int ThdTask::addNewFileHistory(TransTaskInfo &task, const QString &newFileId, const QString &userId)
{
    QJsonObject body;
    body.insert("newFileId", newFileId);
    body.insert("oldFileId", task.oldFileId);
    body.insert("companyId", task.comId);
    body.insert("userId", userId);
    QJsonDocument reply;
    m_service.m_retry = true;
    const int r = m_service.sendRequest(QJsonDocument(body), "/file/filehistory/addNewFileHistory", reply);
    m_service.m_retry = false;
    if (r != 0) {
        writeLog("invoke addNewFileHistory failed");
        return -1;
    }
    return 0;
}
