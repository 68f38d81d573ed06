/*
 * Sends one encrypted POST and blocks the caller in a local event loop until the reply is handled.
 * post() encrypts the body and client info, picks base URL and token, and starts the request;
 * slotReplyFinished() stores the outcome in m_result and m_reply and ends the loop. The two share
 * m_key, m_result and m_loop, so one object handles one request at a time.
 */
#include "http_req.h"

#include "aes_ecb.h"
#include "client_conf.h"
#include "globals.h"
#include "log_funcs.h"
#include "misc.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

CHttpReq::CHttpReq(QObject *parent) : QObject(parent), m_manager(new QNetworkAccessManager(this))
{
    connect(m_manager, &QNetworkAccessManager::finished, this, &CHttpReq::slotReplyFinished);
}

CHttpReq::~CHttpReq() = default;

void CHttpReq::log(const QString &text) const
{
    writeLog(m_logIdx, CMisc::maskSecrets(text));
}

int CHttpReq::post(const QString &path, const QByteArray &body)
{
    // Filled in only when a reply fails, so it stays 0 after success or a refused key.
    m_httpStatus = 0;
    // The key is kept in the member because the reply is decrypted with it, even if g_shortKey
    // changes while waiting.
    m_key = g_shortKey.get().toUtf8();

    QByteArray encrypted;
    if (!CAesEcb::encryptBase64(m_key, body, encrypted)) {
        log("body key refused: not 16 bytes");
        return -2;
    }
    const bool tokenEmpty = g_token.isEmpty();
    QByteArray info;
    if (!CAesEcb::encryptBase64(CClientConf::infoKey(), CClientConf::clientInfoJson(tokenEmpty), info)) {
        log("client-info key refused: not 16 bytes");
        return -2;
    }

    QString base = m_baseUrl;
    // An explicit m_baseUrl wins; otherwise a nonzero m_company selects the company space.
    if (base.isEmpty())
        base = m_company != 0 ? g_companyUrl.get() : g_personUrl.get();
    const QString url = base + path;
    log("qUrl:" + url);

    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json;charset=UTF-8");
    request.setRawHeader("remoteInfo", info);
    request.setRawHeader("encrypted-key", g_longKey.get().toUtf8());
    const QString auth = m_ownToken ? m_token : g_token.get();
    if (!auth.isEmpty())
        request.setRawHeader("Authorization", auth.toUtf8());
    // A reply that stops moving is given up rather than waited for forever.
    request.setTransferTimeout(CClientConf::transferTimeoutMs());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // -1 marks the request as pending, and must be set before the post so that an old result is
    // not taken for the new one.
    m_result = -1;
    m_reply.clear();
    m_manager->post(request, encrypted);
    if (m_result == -1)
        m_loop.exec(QEventLoop::ExcludeUserInputEvents);
    return m_result;
}

void CHttpReq::slotReplyFinished(QNetworkReply *reply)
{
    // This only asks the loop to stop; post() resumes after the slot returns, when m_result is
    // already set.
    m_loop.exit();
    if (reply->error() != QNetworkReply::NoError) {
        m_httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        log("net reply error:" + reply->errorString());
        log("serv return:" + QString::fromUtf8(body));
        m_result = -2;
        reply->deleteLater();
        return;
    }
    const QByteArray body = reply->readAll();
    const QString text = QString::fromUtf8(body);
    // Text that looks like a JSON answer is taken as it stands, without decryption.
    if (text.contains("code") && text.contains("}")) {
        m_reply = text.toUtf8();
    } else {
        // An encrypted reply is a quoted Base64 text.
        const QByteArray inner = body.size() >= 2 ? body.mid(1, body.size() - 2) : QByteArray();
        QByteArray plain;
        // For example, a 6-byte body "QUJD" with its quotes loses both and decodes to the three
        // bytes ABC before decryption. When decryption fails, m_reply is empty though the result
        // is still 0.
        if (CAesEcb::decryptRaw(m_key, QByteArray::fromBase64(inner), plain))
            m_reply = plain;
        else
            m_reply.clear();
    }
    m_result = 0;
    reply->deleteLater();
}
