#pragma once

#include "http_req.h"

#include <QJsonDocument>
#include <QObject>
#include <QString>

class CommTask;

// The second service's API as synchronous calls: logs the exchange, parses
// the reply and judges it by its "code"; with m_retry, an HTTP 502 is tried
// up to three times. Only the creating thread may use it.
class ServiceHelper : public QObject
{
    Q_OBJECT
public:
    explicit ServiceHelper(QObject *parent = nullptr);

    void setLogIndex(int idx);
    void setCompany(const QString &comId);
    // 0 success, -1 failure; m_sErr, m_code and the reply tell why.
    int sendRequest(const QJsonDocument &request, const QString &path, QJsonDocument &reply);
    int postOnce(const QJsonDocument &request, const QString &path, QJsonDocument &reply);

    int m_logIdx = 0;
    CHttpReq m_req;
    int m_state = 0;
    QJsonDocument m_doc;
    bool m_checkCode = true;
    int m_code = -1;
    bool m_checkTaskState = false;
    bool m_logReply = true;
    int m_company = 0;
    CommTask *m_pTask = nullptr;
    bool m_retry = false;
    QString m_sErr;
    // Pause before a retry after HTTP 502.
    int m_retryDelayMs = 1000;

public slots:
    void onCheckTaskState(const QByteArray &reply);
    void onBack(const QByteArray &reply);

private:
    void log(const QString &text) const;
};
