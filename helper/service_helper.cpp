/*
 * Turns a JSON request into one blocking call and a verdict. sendRequest() runs postOnce() once or
 * repeatedly; postOnce() resets the state, posts through m_req and passes the raw answer to
 * onBack(), which sets m_state, and only the value 1 becomes result 0. m_state, m_code and m_sErr
 * describe the latest try, so read them before the next call.
 */
#include "service_helper.h"

#include "comm_task.h"
#include "log_funcs.h"
#include "misc.h"

#include <QJsonObject>
#include <QThread>

ServiceHelper::ServiceHelper(QObject *parent) : QObject(parent), m_req(this) {}

void ServiceHelper::log(const QString &text) const
{
    if (m_pTask)
        m_pTask->writeLog(text);
    else
        writeLog(m_logIdx, CMisc::maskSecrets(text));
}

void ServiceHelper::setLogIndex(int idx)
{
    m_logIdx = idx;
    // m_req keeps its own copy of the index, so both have to change together.
    m_req.m_logIdx = idx;
}

void ServiceHelper::setCompany(const QString &comId)
{
    m_company = comId.isEmpty() ? 0 : 1;
    m_req.m_company = m_company;
}

int ServiceHelper::sendRequest(const QJsonDocument &request, const QString &path, QJsonDocument &reply)
{
    const int tries = m_retry ? 3 : 1;
    int result = -1;
    for (int i = 0; i < tries; ++i) {
        result = postOnce(request, path, reply);
        if (m_req.m_httpStatus > 0)
            m_sErr = "http" + QString::number(m_req.m_httpStatus);
        if (result == 0 || !m_retry || m_req.m_httpStatus != 502)
            break;
        writeLog(m_logIdx, "http 502,retry");
        QThread::msleep(static_cast<unsigned long>(m_retryDelayMs));
    }
    return result;
}

int ServiceHelper::postOnce(const QJsonDocument &request, const QString &path, QJsonDocument &reply)
{
    m_sErr.clear();
    log("input json:" + path + "," + QString::fromUtf8(request.toJson(QJsonDocument::Compact)));
    m_state = -1;
    m_code = -1;
    // When the post fails, the caller's reply stays untouched and m_state stays -1.
    if (m_req.post(path, request.toJson(QJsonDocument::Indented)) != 0)
        return -1;
    onBack(m_req.m_reply);
    reply = m_doc;
    return m_state == 1 ? 0 : -1;
}

namespace {
// Drops what follows the last brace, since the parser rejects trailing bytes: {"a":1}xx becomes
// {"a":1}. Without a brace the result is empty and parsing fails.
QByteArray cutAfterLastBrace(const QByteArray &reply)
{
    const int end = reply.lastIndexOf('}');
    return end < 0 ? QByteArray() : reply.left(end + 1);
}
} // namespace

void ServiceHelper::onBack(const QByteArray &reply)
{
    if (m_checkTaskState) {
        onCheckTaskState(reply);
        return;
    }
    if (reply.isEmpty()) {
        writeLog(m_logIdx, "checkNet error");
        return;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(cutAfterLastBrace(reply), &err);
    if (m_logReply)
        log("back json:" + QString::fromUtf8(doc.toJson(QJsonDocument::Compact)));
    m_doc = doc;
    if (err.error != QJsonParseError::NoError)
        return;
    int outcome = 1;
    const QJsonObject obj = doc.object();
    // A code sent as text, such as "200", makes toInt() yield 0, which counts as a failure.
    // Without a code member a parsed reply is a success and m_code stays -1.
    if (m_checkCode && obj.contains("code")) {
        m_code = obj.value("code").toInt(0);
        outcome = m_code == 200 ? 1 : -10;
    }
    m_state = outcome;
}

void ServiceHelper::onCheckTaskState(const QByteArray &reply)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(cutAfterLastBrace(reply), &err);
    if (err.error != QJsonParseError::NoError)
        return;
    const QJsonObject obj = doc.object();
    if (!obj.contains("code") || obj.value("code").toInt(0) != 200)
        return;
    // -2 means the service answered but the task is not at status 4; the early returns above leave
    // the -1 set by postOnce().
    m_state = obj.value("data").toObject().value("taskStatus").toInt() == 4 ? 1 : -2;
}
