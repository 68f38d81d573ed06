#include "socket_serv.h"

#include "globals.h"
#include "log_funcs.h"
#include "settings_file.h"
#include "thd_func.h"
#include "trans_func.h"

#include <QHostAddress>
#include <QWebSocketServer>

CSocketServ::CSocketServ(QObject *parent) : QObject(parent) {}

CSocketServ::~CSocketServ()
{
    releaseAll();
}

int CSocketServ::initServ()
{
    writeTransLog("init serv");
    g_thd.start();
    debugLog("begin wait");
    waitUntilSet(g_pTransFunc);

    m_pServer = new QWebSocketServer("tarvo_Server", QWebSocketServer::NonSecureMode, this);
    for (int port = kFirstPort; port < kFirstPort + kPortCount; ++port) {
        if (m_pServer->listen(QHostAddress(QHostAddress::LocalHost), port)) {
            writeTransLog(QString("port ok:%1").arg(port));
            connect(m_pServer, &QWebSocketServer::closed, this, &CSocketServ::onClose);
            writeTransLog("set key value");
            setIniValue("Share/port", QString::number(port));
            setIniValue("Share/state", "1");
            writeTransLog("set key value ok");
            return 0;
        }
        writeTransLog(QString("port can not use:%1").arg(port));
        m_pServer->close();
    }
    setIniValue("Share/state", "2");
    return -1;
}

void CSocketServ::releaseAll()
{
    if (!m_pServer)
        return;
    if (CTransFunc *trans = g_pTransFunc.load(std::memory_order_acquire)) {
        trans->closeServ();
        trans->release();
    } else {
        g_thd.quit();
    }
    m_pServer->close();
    m_pServer->deleteLater();
    m_pServer = nullptr;
    writeTransLog("del sock serv ok");
    writeTransLog("del sock all ok");
    const bool ended = g_thd.wait(5000);
    writeTransLog(QString("trans thread wait:%1").arg(ended ? 1 : 0));
}

void CSocketServ::onClose()
{
    debugLog("onClose");
    emit closed();
}
