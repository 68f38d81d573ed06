#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// One encrypted POST to the second service, waited for on the calling
// thread: the body is AES-128-ECB under the session's body key and sent as
// Base64, the client-info header under the configured client-info key.
// Belongs to the thread that created it.
class CHttpReq : public QObject
{
    Q_OBJECT
public:
    explicit CHttpReq(QObject *parent = nullptr);
    ~CHttpReq() override;

    // 0 when a reply came without error (decoded into m_reply), -2 on a
    // network or HTTP error, a time-out, or a key that is refused.
    int post(const QString &path, const QByteArray &body);

    int m_logIdx = 0;
    QByteArray m_key;
    QString m_baseUrl;
    QString m_token;
    bool m_ownToken = false;
    QNetworkAccessManager *m_manager;
    QEventLoop m_loop;
    int m_result = -1;
    QByteArray m_reply;
    int m_company = 0;
    int m_httpStatus = 0;

public slots:
    void slotReplyFinished(QNetworkReply *reply);

private:
    void log(const QString &text) const;
};
