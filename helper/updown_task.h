#pragma once

#include "trans_part_info.h"
#include "trans_task_info.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QString>

class QNetworkAccessManager;
class QTimer;
class ThdTask;

// One exchange with the object storage for a worker: a ranged GET of a file
// into its temporary file (following redirects; the worker checks the
// finished file and moves it into place), or the PUT of one upload part
// with its presigned headers. Runs on the worker's thread; emits
// finished once, and m_state 2 then means success.
class CUpdownTask : public QObject
{
    Q_OBJECT
public:
    explicit CUpdownTask(ThdTask *owner, QObject *parent = nullptr);
    ~CUpdownTask() override;

    int downloadBegin(const TransPartInfo &info, QNetworkAccessManager *manager);
    int uploadBegin(const TransPartInfo &info, QNetworkAccessManager *manager);
    void abort(bool download);
    void countDone(qint64 bytes);
    void reportSpeed(qint64 bytes);
    void forward(const QUrl &url);
    // Whether a download may follow a redirect from one URL to the other:
    // web schemes only, and never from https to plain http.
    static bool redirectAllowed(const QUrl &from, const QUrl &to);

    qint64 m_lastSent = 0;
    qint64 m_moved = 0;
    TransTaskInfo m_task;
    QString m_tempPath;
    TransPartInfo m_info;
    QBuffer m_buffer;
    qint64 m_uncounted = 0;
    QByteArray m_recvBuf;
    int m_openError = 0;
    int m_state = 0;
    QNetworkReply *m_reply = nullptr;
    qint64 m_doneBytes = 0;
    ThdTask *m_pOwner;
    int m_isDownload = 0;
    qint64 m_received = 0;
    QNetworkAccessManager *m_pManager = nullptr;
    QFile m_file;
    qint64 m_lastReport = 0;
    qint64 m_pendingBytes = 0;
    qint64 m_lastTick = 0;
    qint64 m_tickBase = 0;
    bool m_dataStarted = false;
    QTimer *m_timer = nullptr;
    int m_redirects = 0;

signals:
    void finished();

public slots:
    void onSslErrors(const QList<QSslError> &errors);
    void timeOut();
    void onReadyRead();
    void onFinish();
    void error(QNetworkReply::NetworkError code);
    void uploadProgress(qint64 sent, qint64 total);
    void onDownloadProgress(qint64 received, qint64 total);

private:
    void sendGet(const QUrl &url, bool first);
    void startTimer();
    void log(const QString &text) const;
    int httpStatus() const;
    bool writeBuffered();
    void updateProgress(qint64 nowSize);
};
