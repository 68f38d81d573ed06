/*
 * Moves one file, or one part of a file, over HTTP with Qt's asynchronous replies. A begin call
 * sends the request and starts a one-second timer; after that the reply's signals and the timer
 * drive everything. Received bytes gather in m_recvBuf and go to the temporary file, while sent
 * bytes come from m_buffer. The slots share m_state: 0 is running, 1 is all bytes moved, 2 is
 * complete and a negative value is failed. m_task must be filled in before either begin call,
 * because both read the file name from it and progress is measured against its size.
 */
#include "updown_task.h"

#include "client_conf.h"
#include "globals.h"
#include "log_funcs.h"
#include "misc.h"
#include "slices.h"
#include "thd_task.h"
#include "trans_func.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QWriteLocker>

namespace {
// Both the largest single read and the fill level that triggers a disk write, so m_recvBuf never
// holds as much as two pieces.
const qint64 kPiece = 4194304;
// Bytes between two progress reports: the small step below kLargeFile, the large one from there
// on.
const qint64 kSmallStep = 1048576;
const qint64 kLargeStep = 3145728;
const qint64 kLargeFile = 10485760;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString masked(const QString &text)
{
    return CMisc::maskSecrets(text);
}
} // namespace

CUpdownTask::CUpdownTask(ThdTask *owner, QObject *parent) : QObject(parent), m_pOwner(owner) {}

CUpdownTask::~CUpdownTask()
{
    if (m_reply) {
        // Disconnecting comes first because abort() emits finished before it returns, which would
        // run onFinish on an object being destroyed.
        disconnect(m_reply, nullptr, this, nullptr);
        if (m_reply->isRunning())
            m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    if (m_file.isOpen())
        m_file.close();
    if (m_timer) {
        m_timer->stop();
        delete m_timer;
        m_timer = nullptr;
    }
    // Other objects' slots can run in here, so code that deletes this object may be re-entered.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void CUpdownTask::log(const QString &text) const
{
    // The owner receives the text unmasked; masking happens here only when there is no owner.
    if (m_pOwner)
        m_pOwner->writeLog(text);
    else
        writeTransLog(masked(text));
}

int CUpdownTask::httpStatus() const
{
    // Gives 0 without a reply or before the headers have arrived, which callers treat like any
    // status other than 200 and 206.
    return m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

void CUpdownTask::updateProgress(qint64 nowSize)
{
    // An unknown or zero file size gives 0 percent instead of a division by zero. For example,
    // 3145728 of 10485760 bytes gives 30.
    const int pct = m_task.fileSize > 0 ? static_cast<int>(nowSize * 100 / m_task.fileSize) : 0;
    if (m_pOwner)
        m_pOwner->setProgress(nowSize, pct);
}

void CUpdownTask::startTimer()
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &CUpdownTask::timeOut);
    }
    m_timer->start(1000);
}

// Returns -1 when the temporary file cannot be opened. A result of 0 does not prove that a request
// is running: for a file that is already whole, m_state is 2, no timer starts and finished is not
// emitted, so the caller has to look at m_state.
int CUpdownTask::downloadBegin(const TransPartInfo &info, QNetworkAccessManager *manager)
{
    m_isDownload = 1;
    m_info = info;
    m_pManager = manager;
    m_tempPath = m_task.fileName + ".tarvo";

    const int slash = m_task.fileName.lastIndexOf('/');
    // Index 0 means the file sits directly under the root and -1 means no folder is named; neither
    // needs a directory made.
    if (slash > 0) {
        const QString folder = m_task.fileName.left(slash);
        if (!QFileInfo::exists(folder)) {
            QDir().mkpath(folder);
            log("dir not exists,create dir:" + folder);
        }
    }

    m_file.setFileName(m_tempPath);
    // Append keeps the bytes of an earlier attempt and puts new ones behind them. startOffset has
    // to equal the length already on disk; it is not compared with the file here.
    if (!m_file.open(QIODevice::Append)) {
        debugLog("error file:" + m_file.errorString() + " " + m_tempPath);
        log("open file error:" + m_file.errorString() + "," + m_tempPath);
        m_openError = 3;
        return -1;
    }

    // This also covers an empty file with offset 0: opening has just created it, so no request is
    // needed.
    if (m_task.fileSize == m_info.startOffset) {
        writeTransLog("down over,size equal");
        m_file.close();
        // Whole already; the worker checks it and moves it into place.
        m_state = 2;
        return 0;
    }

    if (m_pOwner)
        m_pOwner->setProgress(m_info.startOffset, m_task.fileSize > 0
                                                      ? static_cast<int>(m_info.startOffset * 100 / m_task.fileSize)
                                                      : 0);
    // Bytes kept from an earlier attempt count as done at once, less those m_info.counted says
    // were booked before.
    countDone(m_info.startOffset);
    // Must be set before the first tick, because reportSpeed divides by the time passed since this
    // moment.
    m_lastReport = nowMs();
    sendGet(QUrl(m_info.url), true);
    startTimer();
    log("download:" + m_info.url);
    return 0;
}

// Serves the first request and each redirect. It overwrites m_reply, so the caller has to release
// the previous reply first.
void CUpdownTask::sendGet(const QUrl &url, bool first)
{
    QNetworkRequest request(url);
    // Offset 0 sends no Range header and expects 200 with the whole file; otherwise 206 with the
    // rest is expected. The offset is kept over a redirect, so the new target gets the same range.
    if (m_info.startOffset != 0) {
        const QString range = QString("bytes=%1-%2").arg(m_info.startOffset).arg(m_task.fileSize);
        request.setRawHeader("Range", range.toLatin1());
        log((first ? "range:" : "forward:") + range);
    }
    // Redirects are followed here, a bounded number of times, and a transfer
    // that stops moving is given up.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(CClientConf::transferTimeoutMs());
    m_reply = m_pManager->get(request);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &CUpdownTask::onDownloadProgress);
    // A redirected request is sent from inside onFinish; queueing its finished signal keeps a
    // second onFinish from running nested in the first.
    connect(m_reply, &QNetworkReply::finished, this, &CUpdownTask::onFinish,
            first ? Qt::AutoConnection : Qt::QueuedConnection);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &CUpdownTask::error);
    connect(m_reply, &QNetworkReply::readyRead, this, &CUpdownTask::onReadyRead);
    if (first)
        connect(m_reply, &QNetworkReply::sslErrors, this, &CUpdownTask::onSslErrors);
}

bool CUpdownTask::redirectAllowed(const QUrl &from, const QUrl &to)
{
    const QString scheme = to.scheme().toLower();
    // So http to https and http to http pass, while https to http and schemes such as ftp are
    // refused.
    if (scheme == "https")
        return true;
    // A transfer that began encrypted stays encrypted.
    return scheme == "http" && from.scheme().toLower() != "https";
}

void CUpdownTask::forward(const QUrl &url)
{
    sendGet(url, false);
    // Only the header names are logged, not their values.
    QStringList names;
    for (const QByteArray &h : m_reply->request().rawHeaderList())
        names << QString::fromLatin1(h);
    debugLog("forward:" + names.join(","));
}

int CUpdownTask::uploadBegin(const TransPartInfo &info, QNetworkAccessManager *manager)
{
    m_info = info;
    m_pManager = manager;
    // Progress is shown for the whole file, so the count starts at this part's offset.
    m_doneBytes = m_info.partOffset;
    // Part numbers start at 1 and slices at 0: part 1 is slice 0.
    const QByteArray bytes = readSlice(m_info.partNumber - 1, m_task.fileName);
    // The size actually read replaces the planned one, so a shorter last part still gets a
    // matching Content-Length.
    m_info.partSize = bytes.size();
    m_buffer.setData(bytes);
    if (bytes.isEmpty()) {
        log("error:size 0");
        m_state = -2;
        return -1;
    }
    if (!m_buffer.open(QIODevice::ReadOnly)) {
        log("can not open buffer");
        return -1;
    }
    QNetworkRequest request{QUrl(m_info.url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    request.setRawHeader("Content-Md5", m_info.contentMd5.toUtf8());
    request.setRawHeader("Authorization", m_info.authorization.toUtf8());
    request.setHeader(QNetworkRequest::ContentLengthHeader, m_info.partSize);
    request.setRawHeader("Date", m_info.date.toUtf8());
    request.setRawHeader("x-amz-limit", "rate=1024000");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(CClientConf::transferTimeoutMs());
    m_lastReport = nowMs();
    // put() reads from the buffer while the event loop runs, which is why the buffer is a member
    // and not a local: it must stay open and alive as long as the reply does.
    m_reply = manager->put(request, &m_buffer);
    connect(m_reply, &QNetworkReply::uploadProgress, this, &CUpdownTask::uploadProgress);
    connect(m_reply, &QNetworkReply::finished, this, &CUpdownTask::onFinish);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &CUpdownTask::error);
    connect(m_reply, &QNetworkReply::readyRead, this, &CUpdownTask::onReadyRead);
    startTimer();
    return 0;
}

void CUpdownTask::onDownloadProgress(qint64 received, qint64 total)
{
    const int status = httpStatus();
    // The body of a redirect or an error answer also reaches received == total; without this check
    // it would mark the download as complete.
    if (!m_dataStarted && status != 200 && status != 206) {
        debugLog(QString("ondownloadProgress %1").arg(status));
        return;
    }
    m_lastSent = received;
    // Both numbers cover this reply alone, without the resumed offset: fetching the last 300 of
    // 1000 bytes ends at 300 of 300. Once that is reached, a stop request no longer aborts.
    if (received == total) {
        m_state = 1;
        debugLog("progress end");
    } else if (m_pOwner && m_pOwner->m_abort.load() && m_state != 1) {
        abort(true);
    }
}

bool CUpdownTask::writeBuffered()
{
    if (m_recvBuf.isEmpty())
        return true;
    const qint64 written = m_file.write(m_recvBuf);
    // After a short write the buffer is kept and false is returned, which both callers turn into a
    // failed transfer.
    if (written != m_recvBuf.size()) {
        writeTransLog(QString("write error:%1,%2").arg(written).arg(m_recvBuf.size()));
        return false;
    }
    m_recvBuf.clear();
    return true;
}

void CUpdownTask::onReadyRead()
{
    if (!m_reply)
        return;
    if (!m_isDownload) {
        log("upload onReadyRead:" + QString::fromUtf8(m_reply->readAll()));
        return;
    }
    const int status = httpStatus();
    if (status != 200 && status != 206) {
        log("serv return:" + QString::fromUtf8(m_reply->readAll()));
        return;
    }
    if (!m_dataStarted && status == 200 && m_info.startOffset > 0) {
        // The server ignored the range and sends the whole file: appending it
        // to what is on disk would corrupt the file, so start over, and do
        // not count the bytes it repeats a second time.
        log("range ignored, download starts over");
        // The file is open for appending, so after the cut the next write lands at position 0.
        m_file.resize(0);
        // With 500 bytes kept and booked, the credit grows by 500, and countDone swallows the
        // first 500 repeated bytes.
        m_info.counted += m_info.startOffset;
        m_info.startOffset = 0;
    }
    m_dataStarted = true;
    qint64 got = 0;
    for (;;) {
        // Reads until the reply has nothing left; writing inside the loop bounds memory even when
        // much has queued up.
        const QByteArray piece = m_reply->read(kPiece);
        if (piece.isEmpty())
            break;
        got += piece.size();
        m_received += piece.size();
        m_recvBuf.append(piece);
        if (m_recvBuf.size() >= kPiece && !writeBuffered()) {
            QWriteLocker locker(&g_lockAbort);
            m_reply->abort();
            return;
        }
    }
    // Three counters run side by side: m_received gives the position in the file, m_moved feeds
    // the speed tick, and m_uncounted holds bytes not yet reported.
    m_moved += got;
    m_uncounted += got;
    const qint64 step = m_task.fileSize < kLargeFile ? kSmallStep : kLargeStep;
    // A remainder smaller than one step stays in m_uncounted until onFinish books it.
    if (m_uncounted >= step) {
        const qint64 nowSize = m_info.startOffset + m_received;
        updateProgress(nowSize);
        if (m_pOwner && m_pOwner->m_syncMode) {
            const int pct = m_task.fileSize > 0 ? static_cast<int>(nowSize * 100 / m_task.fileSize) : 0;
            m_pOwner->emitSyncMsg(m_task, 102, QByteArray::number(pct), QByteArray::number(nowSize));
        } else {
            countDone(m_uncounted);
        }
        m_uncounted = 0;
    }
}

void CUpdownTask::uploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0) {
        debugLog("uploadProgress");
        return;
    }
    m_moved = sent;
    // m_lastSent is the last reported position, so repeated or falling values are dropped and the
    // difference below is always positive.
    if (sent <= m_lastSent) {
        debugLog("uploadProgress error");
        return;
    }
    // From here only the server's answer is awaited, and a stop request no longer aborts.
    if (sent == total) {
        log("upload progress end");
        m_state = 1;
    } else if (m_pOwner && m_pOwner->m_abort.load() && m_state != 1) {
        abort(false);
        return;
    }
    const qint64 step = m_info.partSize >= kLargeFile ? kLargeStep : kSmallStep;
    // The final report passes whatever its size: a 2500000-byte part reported at 1048576 and
    // 2097152 still gets its last 402848 bytes counted.
    if (m_state != 1 && sent - m_lastSent < step)
        return;
    const qint64 diff = sent - m_lastSent;
    m_lastSent = sent;
    m_doneBytes += diff;
    updateProgress(m_doneBytes);
    if (m_pOwner && m_pOwner->m_syncMode) {
        const int pct = m_task.fileSize > 0 ? static_cast<int>(m_doneBytes * 100 / m_task.fileSize) : 0;
        m_pOwner->emitSyncMsg(m_task, 102, QByteArray::number(pct), QByteArray::number(m_doneBytes));
    } else {
        countDone(diff);
    }
}

void CUpdownTask::timeOut()
{
    // A stop must end the transfer even while no byte moves, so the tick
    // acts on it too.
    if (m_pOwner && m_pOwner->m_abort.load()) {
        // Only a running transfer is aborted. The abort makes error() set m_state to -1, so later
        // ticks do not repeat it.
        if (m_reply && m_state == 0)
            abort(m_isDownload != 0);
        return;
    }
    // Bytes moved since the previous tick. m_lastTick still being 0 at the end tells onFinish that
    // the last tick, if there was one, saw no movement.
    const qint64 d = m_moved - m_tickBase;
    m_lastTick = d;
    m_tickBase = m_moved;
    reportSpeed(d);
}

void CUpdownTask::reportSpeed(qint64 bytes)
{
    if (m_pOwner && m_pOwner->m_syncMode)
        return;
    bytes += m_pendingBytes;
    const qint64 now = nowMs();
    const qint64 elapsed = now - m_lastReport;
    // Two calls can fall in the same millisecond, and the wall clock can be set back. The bytes
    // are then carried over: 1024 held and 3072 more at 2 ms give 4096 bytes in 2 ms, or 2048000
    // per second.
    if (elapsed <= 0) {
        m_pendingBytes = bytes;
        return;
    }
    if (m_pOwner) {
        m_pOwner->setSpeed(CMisc::sizeToText(bytes * 1000 / elapsed) + "/s");
        CMisc::emitActionMsg(m_pOwner->m_curTask, 103, QByteArray::number(bytes), QByteArray::number(elapsed),
                             nullptr);
    }
    m_lastReport = now;
    m_pendingBytes = 0;
}

void CUpdownTask::countDone(qint64 bytes)
{
    if ((m_pOwner && m_pOwner->m_syncMode) || bytes == 0)
        return;
    // m_info.counted is a credit of bytes already booked, used up first. With a credit of 500, a
    // call with 800 leaves -300, so 300 bytes are booked and the credit becomes 0.
    if (m_info.counted > 0) {
        m_info.counted -= bytes;
        if (m_info.counted >= 0)
            return;
        bytes = -m_info.counted;
        m_info.counted = 0;
    }
    CTransFunc *trans = m_pOwner ? m_pOwner->trans() : nullptr;
    if (!trans)
        return;
    // A task under a root task adds to that root's done size; one without a root adds to the total
    // of its task type.
    if (m_pOwner->m_curTask.rootMid < 1)
        trans->addTotalSize(m_pOwner->m_curTask.taskType, true, bytes);
    else
        trans->addDoneSize(m_pOwner->m_rootTask, bytes, true);
}

void CUpdownTask::abort(bool download)
{
    log(download ? "download abort" : "upload abort");
    if (!m_reply) {
        log("inner error,mReply is null");
        return;
    }
    // abort() runs error() before it returns, and onFinish too when that connection is direct, so
    // those slots run with this lock held.
    QWriteLocker locker(&g_lockAbort);
    m_reply->abort();
}

void CUpdownTask::error(QNetworkReply::NetworkError code)
{
    const int status = httpStatus();
    // Qt gives this code for an abort and for an expired transfer timeout alike; a set stop flag
    // marks the requested stop.
    if (code == QNetworkReply::OperationCanceledError && !(m_pOwner && m_pOwner->m_abort.load()))
        log(QString("no data moved for %1 ms, transfer given up").arg(CClientConf::transferTimeoutMs()));
    if (m_isDownload) {
        debugLog(masked(QString("------error----- %1 %2 %3 %4").arg(code).arg(status).arg(m_task.fileName, m_info.url)));
        const QString body = m_reply && m_reply->isOpen() ? QString::fromUtf8(m_reply->readAll()) : QString();
        log(QString("err:%1,%2").arg(code).arg(status) + body);
    } else {
        debugLog(masked(QString("----UpLoadTask::error----- %1 %2 %3").arg(code).arg(m_info.partNumber).arg(m_info.url)));
        log(QString("err:%1,%2").arg(code).arg(m_info.partNumber) + m_info.url);
    }
    // Qt emits errorOccurred before finished, so onFinish finds the negative state and cannot
    // raise it to 2.
    m_state = -1;
}

void CUpdownTask::onSslErrors(const QList<QSslError> &errors)
{
    // The errors are only logged, never ignored, so a connection with a bad certificate fails.
    log(QString("onSslErrors:%1").arg(errors.size()));
    for (const QSslError &e : errors)
        log(QString("ssl err:%1,%2").arg(static_cast<int>(e.error())).arg(e.errorString()));
}

void CUpdownTask::onFinish()
{
    if (!m_reply)
        return;
    if (!m_isDownload) {
        debugLog(QString("--onFinish()- %1 %2").arg(m_info.partNumber).arg(httpStatus()));
        log("upload finish");
        if (m_state >= 0) {
            // A part sent before any tick saw bytes would show no speed, so its whole size is
            // reported once.
            if (m_lastTick == 0) {
                m_lastTick = m_info.partSize;
                reportSpeed(m_info.partSize);
            }
            if (m_state == 1) {
                m_state = 2;
                updateProgress(m_info.partOffset + m_info.partSize);
                // Normally 0, because the last uploadProgress has counted everything; countDone
                // ignores 0.
                countDone(m_info.partSize - m_lastSent);
            } else {
                debugLog("upload not end");
            }
        }
        emit finished();
        return;
    }

    if (m_reply->error() != QNetworkReply::NoError) {
        log("net reply error:" + m_reply->errorString());
        if (m_reply->isOpen())
            log("serv return:" + QString::fromUtf8(m_reply->readAll()));
    }
    const int status = httpStatus();
    log(QString("download finish:%1,%2").arg(m_task.fileName).arg(status));
    // The status does not prove a whole file: a connection lost midway still shows 200 or 206, so
    // m_state must be 1 as well.
    if (status == 200 || status == 206) {
        // The rest below one piece is written even after a failure, which keeps it on disk for a
        // later resume. Writing and closing come before state 2, because the worker then moves the
        // file.
        const bool written = writeBuffered();
        m_file.flush();
        m_file.close();
        if (!written) {
            m_state = -1;
        } else if (m_state == 1) {
            m_state = 2;
            updateProgress(m_task.fileSize);
            countDone(m_uncounted);
            m_uncounted = 0;
        } else {
            debugLog("upload not end");
        }
    } else if (status == 302 && m_state >= 0) {
        // The target may be relative to the URL that answered.
        const QUrl target = m_reply->url().resolved(QUrl::fromEncoded(m_reply->rawHeader("Location")));
        log("to url:" + target.toString());
        const bool allowed = redirectAllowed(m_reply->url(), target);
        // The count covers the whole exchange. If the limit were 3, the third redirect would be
        // followed and the fourth would fail.
        if (++m_redirects > CClientConf::kMaxRedirects || !allowed) {
            log(allowed ? "too many redirects" : "redirect refused:" + target.scheme());
            m_state = -1;
        } else {
            disconnect(m_reply, nullptr, this, nullptr);
            // This code runs inside the old reply's own signal, so the reply may only be deleted
            // later.
            m_reply->deleteLater();
            m_reply = nullptr;
            forward(target);
            // No finished signal here: the exchange goes on with the new reply.
            return;
        }
    } else {
        debugLog(QString("statusCode error %1").arg(status));
    }
    if (m_lastTick == 0) {
        m_lastTick = m_received;
        if (m_lastTick != 0)
            reportSpeed(m_lastTick);
    }
    emit finished();
}
