#pragma once

#include <QObject>

class QWebSocketServer;

// The front door of the helper: a local WebSocket server on 127.0.0.1 whose
// port is published in the settings file.
class CSocketServ : public QObject
{
    Q_OBJECT
public:
    explicit CSocketServ(QObject *parent = nullptr);
    ~CSocketServ() override;

    // 0 when listening, -1 when no port of the range could be bound.
    int initServ();
    // Shutdown of the service; a second run does nothing.
    void releaseAll();

    static const int kFirstPort = 13123;
    static const int kPortCount = 200;

signals:
    void closed();

public slots:
    void onClose();

private:
    QWebSocketServer *m_pServer = nullptr;
};
