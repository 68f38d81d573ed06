#pragma once

#include "socket_helper.h"

#include <QAbstractSocket>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QWebSocketProtocol>

class QWebSocket;
class QWebSocketServer;
class QWebSocketCorsAuthenticator;

// Timings and admission rules of the server. The defaults are the service's;
// the settings file may change them (section "Serv").
struct CServOptions
{
    int tickMs = 1000;          // push and watchdog tick
    int silenceMs = 3000;       // heartbeat silence that makes a tick count
    int maxSilentTicks = 10;    // counted ticks in a row that end the service
    int speedUpMs = 1800000;    // period of the speed-up call
    QStringList allowOrigins;   // web origins allowed besides the loopback ones
    int firstPort = 13123;      // where the search for a free port starts (within the range)

    static CServOptions fromSettings();
};

// The front door of the helper: a local WebSocket server on 127.0.0.1 whose
// port is published in the settings file. Clients are told apart by the
// origin of their handshake: "tv_dll" sends commands, "tv_active" sends
// heartbeats, any other is the display that receives the pushed messages.
class CSocketServ : public QObject
{
    Q_OBJECT
public:
    explicit CSocketServ(QObject *parent = nullptr);
    ~CSocketServ() override;

    void setOptions(const CServOptions &options) { m_opts = options; }

    // 0 when listening, -1 when no port of the range could be bound.
    int initServ();
    // Shutdown of the service; a second run does nothing.
    void releaseAll();

    int procFunc(const QString &message, QString &func);
    int invokeTransFunc(const QString &func, const QJsonValue &param);
    int sendBatchMsg();

    int port() const { return m_port; }

    // Admission of a handshake. Web pages may only connect from loopback
    // origins (or configured ones); the app's own clients send no web origin.
    static bool isOriginAllowed(const QString &origin, const QStringList &allowOrigins);
    static bool isHostAllowed(const QByteArray &host, int port);
    // The longest message a client of that origin may send; a longer one
    // closes its connection (code 1009) before it is read whole.
    static qint64 maxMessageSize(const QString &origin);
    // A received message as it may appear in the log: masked, and cut to its
    // first few KiB.
    static QString loggedMessage(const QString &message);

    static const qint64 kMaxCommandMessage = 16 * 1024 * 1024;
    static const qint64 kMaxOtherMessage = 64 * 1024;
    static const int kLoggedMessageChars = 4096;

    static const int kFirstPort = 13123;
    static const int kPortCount = 200;

signals:
    void closed();

public slots:
    void onClose();
    void onNewConnection();
    void processTextMessage(QString message);
    void onDisconnected();
    void onTimeout();
    void onServError(QWebSocketProtocol::CloseCode closeCode);
    void onError(QAbstractSocket::SocketError error);

private slots:
    void onOriginAuthentication(QWebSocketCorsAuthenticator *authenticator);

private:
    int addTasks(const QString &func, const QJsonValue &param, int &refused);
    bool holdsRole(const QWebSocket *sock) const;
    void releaseSock(QWebSocket *sock);
    void releaseIfClosed(QWebSocket *sock);

    QWebSocketServer *m_pServer = nullptr;
    QList<QWebSocket *> m_lstSock;
    QWebSocket *m_pSockHtml = nullptr;
    QWebSocket *m_pSockDll = nullptr;
    QWebSocket *m_pSockActive = nullptr;
    QTimer m_timer;
    CSocketHelper m_helper;
    int m_timeoutCount = 0;
    int m_htmlState = 0;
    int m_lastRefused = 0; // items the last add command refused

    CServOptions m_opts;
    int m_port = 0;
};
