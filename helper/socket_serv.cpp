/*
 * Admits local WebSocket clients, gives each a role by its origin and turns the command client's
 * JSON into calls on the transfer object. A handshake passes the origin check first and the host
 * check once connected; only then does the socket get a role and enter the list of owned sockets.
 * Commands run through procFunc and invokeTransFunc, and their result goes back on the same
 * socket. Queued display messages leave through sendBatchMsg, after a command or on the timer
 * tick, which also watches for heartbeat silence. initServ must run first, and releaseAll undoes
 * it.
 */
#include "socket_serv.h"

#include "batch_msg.h"
#include "globals.h"
#include "log_funcs.h"
#include "misc.h"
#include "settings_file.h"
#include "thd_func.h"
#include "trans_func.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <utility>

namespace {
const QString kOriginDll = QStringLiteral("tv_dll");
const QString kOriginActive = QStringLiteral("tv_active");

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString sockId(const QObject *o)
{
    return QString::number(reinterpret_cast<quintptr>(o));
}

QString hex(const void *p)
{
    return QString::number(reinterpret_cast<quintptr>(p), 16);
}

// Numeric members may be numbers or texts holding a number; missing is 0.
qint64 readInt(const QJsonObject &o, const char *key)
{
    // A text such as " 42 " gives 42, and one that is not wholly a number gives 0. Numbers pass
    // through a double, so ids above 2^53 stay exact only when sent as text.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString())
        return v.toString().trimmed().toLongLong();
    if (v.isDouble())
        return static_cast<qint64>(v.toDouble());
    return 0;
}

QString readText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    // Ids may arrive as numbers: 12 becomes "12", and a fraction is cut off. A missing member
    // gives an empty text.
    if (v.isDouble())
        return QString::number(static_cast<qint64>(v.toDouble()));
    return v.toString();
}

// A user id names the database file: it must stay one file name.
bool isSafeUserId(const QString &id)
{
    return !id.contains('/') && !id.contains('\\') && !id.contains(QChar(0)) && id != "." && id != "..";
}

// Commands whose success is followed by a push at once instead of at the next tick. getTransList
// is not listed because invokeTransFunc decides that case by itself.
bool pushes(const QString &func)
{
    static const QStringList names{"addFileUpload", "addDirUpload", "addFileDownload", "addDirDownload",
                                   "getSyncList",   "resumeLastTrans", "stopTask",      "resumeTask",
                                   "delTask",       "stopAll",       "resumeAll",       "delAll"};
    return names.contains(func);
}
} // namespace

CServOptions CServOptions::fromSettings()
{
    CServOptions o;
    QSettings s(iniFilePath(), QSettings::IniFormat);
    // A missing entry, a text that is no number, zero and negative values all keep the default, so
    // the timers never get an interval of 0 from the settings.
    auto positive = [&s](const char *key, int fallback) {
        bool ok = false;
        const int v = s.value(QLatin1String(key)).toInt(&ok);
        return ok && v > 0 ? v : fallback;
    };
    o.tickMs = positive("Serv/tickMs", o.tickMs);
    o.silenceMs = positive("Serv/silenceMs", o.silenceMs);
    o.speedUpMs = positive("Serv/speedUpMs", o.speedUpMs);
    // A start further up the range, so that a run beside others (tests) has
    // ports of its own; the range itself stays the one clients search.
    const int first = positive("Serv/firstPort", o.firstPort);
    // The accepted starts are 13123 to 13322. With 13200 the search covers 13200 to 13322; with
    // 14000 the setting is ignored and the search starts at the default.
    if (first >= CSocketServ::kFirstPort && first < CSocketServ::kFirstPort + CSocketServ::kPortCount)
        o.firstPort = first;
    for (const QString &origin : s.value("Serv/allowOrigins").toStringList()) {
        if (!origin.trimmed().isEmpty())
            o.allowOrigins << origin.trimmed();
    }
    return o;
}

CSocketServ::CSocketServ(QObject *parent) : QObject(parent) {}

CSocketServ::~CSocketServ()
{
    releaseAll();
}

bool CSocketServ::isOriginAllowed(const QString &origin, const QStringList &allowOrigins)
{
    // A client that sends no origin at all is let in here and later gets the display role, since
    // it matches neither of the two role names.
    if (origin.isEmpty())
        return true;
    // Case and trailing slashes are levelled on both sides, and then the whole text must match. A
    // listed origin therefore covers just its own scheme and port, not other ports of the same
    // host.
    auto normal = [](QString o) {
        o = o.toLower();
        while (o.endsWith('/'))
            o.chop(1);
        return o;
    };
    auto listed = [&] {
        const QString mine = normal(origin);
        for (const QString &allowed : allowOrigins) {
            if (normal(allowed) == mine)
                return true;
        }
        return false;
    };
    // "null" is what a sandboxed frame or a data: page sends, and any page
    // opened from disk sends a file origin: neither tells who is behind it.
    if (origin == "null")
        return listed();
    const QUrl url(origin);
    const QString scheme = url.scheme().toLower();
    if (scheme == "file")
        return listed();
    // Only web pages can be made to connect by a stranger; the app's own
    // clients send a name or an app scheme.
    if (scheme != "http" && scheme != "https")
        return true;
    // Loopback pages are accepted on every port and with either scheme, without being listed. The
    // host is compared as a whole, so a longer name that merely begins with "localhost" still has
    // to be listed.
    const QString host = url.host().toLower();
    if (host == "127.0.0.1" || host == "localhost" || host == "::1")
        return true;
    return listed();
}

qint64 CSocketServ::maxMessageSize(const QString &origin)
{
    // Only the command client sends anything of size (long add lists).
    return origin == kOriginDll ? kMaxCommandMessage : kMaxOtherMessage;
}

QString CSocketServ::loggedMessage(const QString &message)
{
    if (message.size() <= kLoggedMessageChars)
        return CMisc::maskSecrets(message);
    // The suffix gives the full length, not the length of the cut: a message of 5000 characters is
    // logged as its first 4096, masked, followed by "...(5000 chars)".
    return CMisc::maskSecrets(message.left(kLoggedMessageChars)) +
           QString("...(%1 chars)").arg(message.size());
}

bool CSocketServ::isHostAllowed(const QByteArray &host, int port)
{
    const QByteArray h = host.trimmed().toLower();
    const QByteArray suffix = ":" + QByteArray::number(port);
    return h == "127.0.0.1" + suffix || h == "localhost" + suffix;
}

int CSocketServ::initServ()
{
    writeTransLog("init serv");
    g_thd.start();
    debugLog("begin wait");
    // The transfer object is used on the next line, so this start cannot go on until the pointer
    // has been set. The intervals are handed over before the first client can connect.
    waitUntilSet(g_pTransFunc);
    g_pTransFunc.load()->batchMsg()->setIntervals(m_opts.tickMs, m_opts.speedUpMs);

    m_pServer = new QWebSocketServer("tarvo_Server", QWebSocketServer::NonSecureMode, this);
    // Direct: the authenticator lives on the server's stack during the handshake.
    connect(m_pServer, &QWebSocketServer::originAuthenticationRequired, this, &CSocketServ::onOriginAuthentication,
            Qt::DirectConnection);
    // Ports are tried upwards to 13322, and the first that can be bound wins. The signals are
    // connected after the bind, which loses no client: connections are reported from the event
    // loop, and that does not run before this method returns.
    for (int port = m_opts.firstPort; port < kFirstPort + kPortCount; ++port) {
        if (m_pServer->listen(QHostAddress(QHostAddress::LocalHost), port)) {
            writeTransLog(QString("port ok:%1").arg(port));
            // isHostAllowed compares against this port, so it must be set before the first
            // connection is handled.
            m_port = port;
            connect(m_pServer, &QWebSocketServer::newConnection, this, &CSocketServ::onNewConnection);
            connect(m_pServer, &QWebSocketServer::closed, this, &CSocketServ::onClose);
            connect(m_pServer, &QWebSocketServer::serverError, this, &CSocketServ::onServError);
            connect(&m_timer, &QTimer::timeout, this, &CSocketServ::onTimeout);
            m_timer.start(m_opts.tickMs);
            writeTransLog("set key value");
            // The port is written before the state, so a reader that finds state "1" also finds
            // the port that belongs to it.
            setIniValue("Share/port", QString::number(port));
            setIniValue("Share/state", "1");
            writeTransLog("set key value ok");
            return 0;
        }
        writeTransLog(QString("port can not use:%1").arg(port));
        // Nothing listens after a failed listen, and close() would queue a
        // "closed" signal that ends the service once it runs on another port.
        if (m_pServer->isListening())
            m_pServer->close();
    }
    // State "2" tells readers that no port could be bound. The service thread is still running and
    // m_pServer is still set, so releaseAll remains able to end both.
    setIniValue("Share/state", "2");
    return -1;
}

void CSocketServ::onOriginAuthentication(QWebSocketCorsAuthenticator *authenticator)
{
    // This runs inside the handshake. A refused client never reaches onNewConnection, so it takes
    // no role and needs no release.
    const bool allowed = isOriginAllowed(authenticator->origin(), m_opts.allowOrigins);
    if (!allowed)
        writeTransLog("origin refused:" + authenticator->origin());
    authenticator->setAllowed(allowed);
}

void CSocketServ::onNewConnection()
{
    writeTransLog("onNewConnection");
    QWebSocket *sock = m_pServer->nextPendingConnection();
    if (!sock)
        return;
    const QString origin = sock->origin();
    writeTransLog(QString("new conn:%1,%2").arg(loggedMessage(origin), sockId(sock)));
    writeTransLog("socket parent:" + sockId(sock->parent()));
    // Frame and message get the same limit, so splitting a long message into frames gains nothing.
    // The command client may send 16 MiB, the others 64 KiB.
    sock->setMaxAllowedIncomingFrameSize(static_cast<quint64>(maxMessageSize(origin)));
    sock->setMaxAllowedIncomingMessageSize(static_cast<quint64>(maxMessageSize(origin)));

    // A page that reached us under a name other than ours (DNS rebinding)
    // gets no role. The close frame goes out before the socket is let go:
    // the socket lives until its peer has gone.
    QByteArray host = sock->request().rawHeader("Host");
    // Without a raw Host header the same "host:port" text is built from the request's address, so
    // that one check serves both cases.
    if (host.isEmpty() && sock->request().url().isValid()) {
        const QUrl u = sock->request().url();
        host = (u.host() + ":" + QString::number(u.port())).toUtf8();
    }
    if (!isHostAllowed(host, m_port)) {
        writeTransLog("host refused:" + loggedMessage(QString::fromUtf8(host)));
        // This socket never enters m_lstSock, so neither releaseSock nor releaseAll would delete
        // it. It has to delete itself once it is disconnected.
        connect(sock, &QWebSocket::disconnected, sock, &QObject::deleteLater);
        sock->close(QWebSocketProtocol::CloseCodePolicyViolated, "host not allowed");
        // With the socket as its context, the timer below is dropped if the socket is deleted
        // before the five seconds are over.
        sock->flush();
        // A peer that never answers the close is cut off.
        QTimer::singleShot(5000, sock, [sock] { sock->abort(); });
        return;
    }

    connect(sock, &QWebSocket::disconnected, this, &CSocketServ::onDisconnected);
    connect(sock, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, &CSocketServ::onError);

    if (origin == kOriginDll) {
        connect(sock, &QWebSocket::textMessageReceived, this, &CSocketServ::processTextMessage);
        if (QWebSocket *old = m_pSockDll) {
            writeTransLog("dll socket reconn");
            // The role moves before the old socket is closed, so that onDisconnected no longer
            // sees the old one as a role holder and releases it. If it was already disconnected no
            // further signal comes, and releaseIfClosed does the work instead.
            m_pSockDll = sock;
            old->close(QWebSocketProtocol::CloseCodeNormal, QString());
            releaseIfClosed(old);
        }
        m_pSockDll = sock;
    } else if (origin == kOriginActive) {
        QWebSocket *old = m_pSockActive;
        if (old)
            writeTransLog("active socket reconn");
        m_pSockActive = sock;
        m_helper.m_pSock = sock;
        // A new heartbeat client starts with a full allowance. Left at its initial 0, the time
        // would make the silence count from the epoch, and the very next tick would be a silent
        // one.
        m_helper.setLastMsgTime(nowMs());
        if (old)
            releaseIfClosed(old);
        // Heartbeats are handled on the service thread, so a stalled service
        // thread also stops them and ends the service. The socket itself
        // stays on this thread, which polls it; only its messages cross.
        if (m_helper.thread() != &g_thd)
            m_helper.moveToThread(&g_thd);
        connect(sock, &QWebSocket::textMessageReceived, &m_helper, &CSocketHelper::processTextMessage,
                Qt::QueuedConnection);
        writeTransLog(QString("m_pSockActive in thread:%1,%2,%3")
                          .arg(hex(sock->thread()), hex(m_helper.thread()), hex(QThread::currentThread())));
    } else {
        connect(sock, &QWebSocket::textMessageReceived, this, &CSocketServ::processTextMessage);
        QWebSocket *old = m_pSockHtml;
        if (old)
            writeTransLog("html socket reconn");
        m_pSockHtml = sock;
        if (old)
            releaseIfClosed(old);
        // State 2 means that an earlier display was lost, and sendBatchMsg dropped what was queued
        // in the meantime. The new display therefore needs a refresh. The very first display finds
        // state 0 and gets none.
        if (m_htmlState == 2) {
            writeTransLog("html net restore");
            if (CTransFunc *trans = g_pTransFunc.load())
                trans->refreshDisplay();
        }
        m_htmlState = 1;
    }
    // From here on the list owns the socket. It is deleted through releaseSock or releaseAll, and
    // the role pointers merely refer to it.
    m_lstSock.append(sock);
}

bool CSocketServ::holdsRole(const QWebSocket *sock) const
{
    return sock == m_pSockDll || sock == m_pSockActive || sock == m_pSockHtml;
}

void CSocketServ::releaseSock(QWebSocket *sock)
{
    // Being in the list is what permits the release. Closing an old socket may already have
    // released it through onDisconnected, and the second call then ends here instead of scheduling
    // it twice.
    if (!m_lstSock.removeOne(sock))
        return;
    writeTransLog("del sock:" + sockId(sock));
    sock->disconnect(this);
    // The deletion is deferred because this can run inside a slot called by that very socket.
    sock->deleteLater();
}

void CSocketServ::releaseIfClosed(QWebSocket *sock)
{
    // A socket that is still open is left alone; its own disconnection will release it later
    // through onDisconnected. One that still holds a role is kept even when closed.
    if (!holdsRole(sock) && sock->state() == QAbstractSocket::UnconnectedState)
        releaseSock(sock);
}

void CSocketServ::processTextMessage(QString message)
{
    auto *client = qobject_cast<QWebSocket *>(sender());
    const QString logged = loggedMessage(message);
    if (!client) {
        writeTransLog("inner error:pClient is null:" + logged);
        return;
    }
    // Heartbeats go to m_helper and not to this slot, so one that turns up here is logged and
    // dropped.
    if (client == m_pSockActive) {
        writeTransLog("active msg,inner error:" + logged);
        return;
    }
    writeTransLog("sock msg:" + logged);
    // Commands count only from the socket that holds the command role now. A command client that
    // has been replaced is treated like a display: its message is logged and gets no reply.
    if (client != m_pSockDll) {
        writeTransLog("error,html sock msg");
        return;
    }
    QString func;
    const int ret = procFunc(message, func);
    if (ret < 0)
        writeTransLog(QString("proc error:%1").arg(ret));
    // If three files are sent, one with a relative path, and the other two are added, the reply
    // has "ret" 2 and "errNum" 1. After a parse error "func" is empty and "ret" is -1.
    QJsonObject reply{{"func", func}, {"ret", ret}};
    // Items an add command refused are counted apart from the ones it added.
    if (m_lastRefused > 0)
        reply.insert("errNum", m_lastRefused);
    client->sendTextMessage(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact)));
    client->flush();
}

int CSocketServ::procFunc(const QString &message, QString &func)
{
    // Cleared for each message, or the count of an earlier add command would show up in the reply
    // to a later one.
    m_lastRefused = 0;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(message.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError) {
        writeTransLog("fromJson error:" + err.errorString());
        return -1;
    }
    const QJsonObject req = doc.object();
    func = req.value("func").toString();
    const QJsonValue param = req.value("param");
    const QJsonObject p = param.toObject();

    if (func == "exitServ") {
        // This only emits closed(); the sockets and the service thread are not touched here.
        onClose();
        return 0;
    }
    if (func == "setToken") {
        const QString userId = readText(p, "sUserId");
        if (!isSafeUserId(userId)) {
            // The id becomes the database's file name; one that leaves the
            // log folder is refused before anything of the session changes.
            writeTransLog("invalid user id");
            return 0;
        }
        CTransFunc *trans = g_pTransFunc.load();
        // The old session is closed before the shared values change, so that it does not run on
        // with the keys and database name of the new user. The new user is set and init() is
        // called after all of them are in place.
        if (trans)
            trans->closeServ();
        m_companyId.set(readText(p, "companyId"));
        g_personUrl.set(readText(p, "m_personUrl"));
        g_companyUrl.set(readText(p, "m_companyUrl"));
        g_shortKey.set(readText(p, "sShortKey"));
        g_longKey.set(readText(p, "sLongKey"));
        g_dbName.set(userId + ".db");
        if (trans) {
            trans->setUser(userId, readText(p, "sToken"));
            if (trans->init() != 0)
                writeTransLog("g_pTransFunc->init error");
        }
        // The reply is 0 even when init() failed or the user id was refused; the log alone tells
        // these cases apart.
        return 0;
    }
    if (func == "setCompanyId") {
        const QString id = readText(p, "companyId");
        // Unlike setToken, this changes the company within the running session, without closing or
        // starting it again.
        m_companyId.set(id);
        writeTransLog("m_companyId:" + id);
        return 0;
    }
    if (func == "closeServ") {
        CTransFunc *trans = g_pTransFunc.load();
        return trans ? trans->closeServ() : -1;
    }
    return invokeTransFunc(func, param);
}

namespace {
// Why an item of an add command cannot become a task, or empty when it can.
// Every item names a local absolute path; an upload's path must also be
// the kind of entry the command sends.
QString refusal(const QString &func, const QJsonValue &item)
{
    if (!item.isObject())
        return "not an object";
    const QJsonValue name = item.toObject().value("fileName");
    if (!name.isString() || name.toString().isEmpty())
        return "no fileName";
    const QString path = name.toString();
    if (!QDir::isAbsolutePath(path) || path.contains(QChar(0)))
        return "path not absolute";
    // Only uploads are checked against the disk. A download's path names a target, which need not
    // exist yet.
    if (func == "addFileUpload" && !QFileInfo(path).isFile())
        return "not a file";
    if (func == "addDirUpload" && !QFileInfo(path).isDir())
        return "not a folder";
    return QString();
}
} // namespace

int CSocketServ::addTasks(const QString &func, const QJsonValue &param, int &refused)
{
    CTransFunc *trans = g_pTransFunc.load();
    // A param that is not an array gives an empty list, so the command adds nothing and returns 0.
    // The transfer object needs no check here because invokeTransFunc has made it.
    const QJsonArray items = param.toArray();
    writeTransLog(QString("file count:%1").arg(items.size()));
    const bool upload = func == "addFileUpload" || func == "addDirUpload";
    QList<TransTaskInfo> added;
    for (const QJsonValue &v : items) {
        const QString why = refusal(func, v);
        if (!why.isEmpty()) {
            writeTransLog("item refused:" + why + "," +
                          loggedMessage(QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact))));
            ++refused;
            continue;
        }
        const QJsonObject o = v.toObject();
        TransTaskInfo t;
        if (upload) {
            t.fileName = readText(o, "fileName");
            t.parentId = readText(o, "parentId");
            t.cloudId = readText(o, "cloudId");
            t.albumId = readText(o, "albumId");
            t.sourceId = static_cast<qint32>(readInt(o, "sourceId"));
            t.taskType = 0;
            if (func == "addFileUpload") {
                t.opertype = static_cast<qint32>(readInt(o, "operType"));
                t.oldFileId = readText(o, "oldFileId");
                t.type = 0;
            } else {
                t.type = 1;
            }
        } else {
            t.fileId = readText(o, "fileId");
            t.fileName = readText(o, "fileName");
            t.sourceId = static_cast<qint32>(readInt(o, "sourceId"));
            t.cloudId = readText(o, "cloudId");
            t.taskType = 1;
            if (func == "addFileDownload") {
                t.fileSize = readInt(o, "fileSize");
                t.type = 0;
            } else {
                t.type = 1;
            }
            // Downloads turn sourceId 9 into 1 and 10 into 2, and other values stay as sent.
            // Uploads keep every value.
            if (t.sourceId == 9)
                t.sourceId = 1;
            else if (t.sourceId == 10)
                t.sourceId = 2;
        }
        const int r = func == "addDirUpload" ? trans->addDirUpload(t, false) : trans->addTask(t, true, false);
        if (r < 0)
            return -1;
        // A result of 0 means the item was neither added nor refused: it is missing from the
        // returned count as well as from errNum.
        if (r > 0)
            added.append(t);
    }
    if (func != "addDirDownload")
        writeTransLog(QString("addNum:%1").arg(added.size()));
    // The display items and the wake-up follow once for the whole list, not per file. The workers
    // are woken only for the direction of this command, 0 for uploads and 1 for downloads.
    if (!added.isEmpty()) {
        TransTaskInfo direction;
        direction.taskType = upload ? 0 : 1;
        trans->addTaskItems(direction, added.size(), added);
        trans->wakeWorkers(direction.taskType);
    }
    return added.size();
}

int CSocketServ::invokeTransFunc(const QString &func, const QJsonValue &param)
{
    writeTransLog("invokeTransFunc:" + func);
    static const QStringList known{"setCurParId", "addFileUpload", "addDirUpload", "addFileDownload",
                                   "addDirDownload", "getSyncList", "getTransList", "resumeLastTrans",
                                   "stopTask",    "resumeTask",    "delTask",      "stopAll",
                                   "resumeAll",   "delAll",        "reportServer"};
    // An unknown name gives -10, while a known one without a transfer object gives -1. The check
    // also ensures that the "add" prefix tested below can match just the four add commands.
    if (!known.contains(func))
        return -10;
    CTransFunc *trans = g_pTransFunc.load();
    if (!trans)
        return -1;
    const QJsonObject p = param.toObject();
    int ret = -1;
    bool push = pushes(func);
    if (func == "setCurParId") {
        ret = trans->setCurParId(static_cast<int>(readInt(p, "taskType")), readInt(p, "parMid"));
    } else if (func.startsWith("add")) {
        ret = addTasks(func, param, m_lastRefused);
        if (ret < 0)
            return -1;
    } else if (func == "getSyncList") {
        // The number of rows is not passed on: any result that is not negative becomes 0.
        QList<TransTaskInfo> rows;
        // The page is built but has no receiver yet; only the result counts.
        ret = trans->conn().getSyncPage(static_cast<int>(readInt(p, "pos")), static_cast<int>(readInt(p, "pageNum")),
                                        rows) < 0
                  ? -1
                  : 0;
        if (ret == 0)
            CTransFunc::syncListToJson(rows);
    } else if (func == "getTransList") {
        const qint64 parMid = readInt(p, "parMid");
        const int ifEnd = static_cast<int>(readInt(p, "ifEnd"));
        // Finished tasks form list 2 whatever taskType says; otherwise taskType itself picks the
        // list.
        const int list = ifEnd != 0 ? 2 : static_cast<int>(readInt(p, "taskType"));
        // A first page sets the list's current parent anew and starts with lastMid -1 and no date.
        // A following page takes its start from nextPagePosition, so the client does not have to
        // send one.
        if (readInt(p, "ifNext") == 0) {
            trans->setCurParId(list, parMid);
            if (list == 2)
                trans->resetFinishedPaging();
            ret = trans->getTransListJson(parMid, list, ifEnd, -1, QString(), true, nullptr);
        } else {
            qint64 lastMid = -1;
            QString lastDate;
            trans->nextPagePosition(list, lastMid, lastDate);
            ret = trans->getTransListJson(parMid, list, ifEnd, lastMid, lastDate, true, nullptr);
        }
        // Before the tasks were restored the page waits for the next tick.
        push = !(ret == 0 && !trans->resumedSinceInit());
    } else if (func == "resumeLastTrans") {
        ret = trans->resumeLastTrans(static_cast<int>(readInt(p, "autoStart")));
    } else if (func == "stopTask") {
        ret = trans->stopTask(readInt(p, "mid"), true);
    } else if (func == "resumeTask") {
        ret = trans->resumeTask(readInt(p, "mid"), true);
    } else if (func == "delTask") {
        ret = trans->delTask(readInt(p, "mid"));
    } else if (func == "stopAll") {
        ret = trans->stopAll(static_cast<int>(readInt(p, "taskType")));
    } else if (func == "resumeAll") {
        ret = trans->resumeAll(static_cast<int>(readInt(p, "taskType")));
    } else if (func == "delAll") {
        ret = trans->delAll(static_cast<int>(readInt(p, "taskType")));
    } else if (func == "reportServer") {
        ret = -1;
    }
    writeTransLog("invokeTransFunc end:" + func);
    // A failed command pushes nothing; what is queued then waits for the next tick. The result of
    // the push does not change the command's own result.
    if (push && ret >= 0)
        sendBatchMsg();
    return ret;
}

int CSocketServ::sendBatchMsg()
{
    CTransFunc *trans = g_pTransFunc.load();
    // After a disconnection the pointer to the display stays set, so it is state 2 that keeps
    // messages from going to a closed socket. The result is 0 whenever a display is there, even if
    // nothing was queued.
    if (m_pSockHtml && m_htmlState != 2) {
        QByteArray json;
        if (trans && trans->batchMsg()->takeMsgJson(json) > 0 && m_pSockHtml) {
            m_pSockHtml->sendTextMessage(QString::fromUtf8(json));
            m_pSockHtml->flush();
        }
        return 0;
    }
    // Nobody to show them to: what was queued meanwhile is dropped.
    if (trans)
        trans->batchMsg()->clear();
    return -1;
}

void CSocketServ::onDisconnected()
{
    auto *sock = qobject_cast<QWebSocket *>(sender());
    writeTransLog("onDisconnected," + sockId(sock));
    if (!sock)
        return;
    // Only the loss of the current display changes the state. A replaced one that closes late must
    // not mark its successor as gone.
    if (sock == m_pSockHtml)
        m_htmlState = 2;
    // A socket whose role another client took over has nothing left to do.
    if (!holdsRole(sock))
        releaseSock(sock);
}

void CSocketServ::onTimeout()
{
    // The watchdog sleeps until the first heartbeat client has come. After that a lost connection
    // counts as silence too, since the pointer is not cleared on disconnection.
    if (m_helper.m_pSock) {
        const qint64 silence = nowMs() - m_helper.lastMsgTime();
        // With the defaults, a last heartbeat at 0 s makes the tick at 3 s the first silent one
        // and the tick at 12 s the tenth, which ends the service. A single heartbeat in time sets
        // the count back to 0.
        if (silence < m_opts.silenceMs) {
            m_timeoutCount = 0;
        } else {
            ++m_timeoutCount;
            writeTransLog(QString("no client msg>=10 sec,exit:%1,%2").arg(silence).arg(m_timeoutCount));
            if (m_timeoutCount >= m_opts.maxSilentTicks) {
                onClose();
                return;
            }
        }
    }
    sendBatchMsg();
}

void CSocketServ::onServError(QWebSocketProtocol::CloseCode closeCode)
{
    writeTransLog(QString("onServError:%1").arg(static_cast<int>(closeCode)));
}

void CSocketServ::onError(QAbstractSocket::SocketError error)
{
    // Errors are only logged. Releasing the socket is left to onDisconnected.
    auto *sock = qobject_cast<QWebSocket *>(sender());
    writeTransLog(QString("onError:%1,%2,%3")
                      .arg(static_cast<int>(error))
                      .arg(sockId(sock), sock ? sock->errorString() : QString()));
}

void CSocketServ::releaseAll()
{
    // The server pointer marks a running service. It is cleared below, so the destructor can call
    // this again after an explicit shutdown.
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
    m_pSockHtml = nullptr;
    m_pSockDll = nullptr;
    m_pSockActive = nullptr;
    m_helper.m_pSock = nullptr;
    // Taken out first: closing a socket while it is deleted reports its
    // disconnection, which must not touch the list being walked.
    const QList<QWebSocket *> socks = std::exchange(m_lstSock, {});
    for (QWebSocket *sock : socks) {
        writeTransLog("del sock:" + sockId(sock));
        // The socket is cut off from this object first, so that its deletion cannot call
        // onDisconnected. It is a child of the server, whose own deletion is deferred, and
        // deleting it here first takes it out of the server's children.
        sock->disconnect(this);
        delete sock;
    }
    writeTransLog("del sock all ok");
    m_timer.stop();
    // The wait is limited to five seconds, so a thread that does not end cannot block the shutdown
    // forever; the log shows 0 in that case.
    const bool ended = g_thd.wait(5000);
    writeTransLog(QString("trans thread wait:%1").arg(ended ? 1 : 0));
}

void CSocketServ::onClose()
{
    debugLog("onClose");
    // The exit command, the watchdog and the server's own closed signal all end here. The shutdown
    // itself is up to whoever receives this signal.
    emit closed();
}
