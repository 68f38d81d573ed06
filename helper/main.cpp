#include "client_conf.h"
#include "globals.h"
#include "log_funcs.h"
#include "misc.h"
#include "settings_file.h"
#include "socket_serv.h"
#include "thd_func.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace {
// The service thread is a static object: when it could not be stopped, the
// process ends here rather than destroying a running thread at exit.
int finish(int code)
{
    if (g_thd.isRunning()) {
        writeTransLog("service thread still running, exit now");
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return -1;
    g_dataDir.set(QString::fromUtf8(QByteArray::fromBase64(QByteArray(argv[1]))));
    // The logs, the settings file and the task database all live in the
    // "log" folder; a fresh data folder does not have it yet.
    const QString logDir = CMisc::logDir();
    if (!QFileInfo::exists(logDir) && QDir().mkpath(logDir))
        QFile::setPermissions(logDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    openTransLog();
    writeTransLog("log path:" + g_dataDir.get());
    CClientConf::load();

    auto *serv = new CSocketServ();
    serv->setOptions(CServOptions::fromSettings());
    if (serv->initServ() != 0) {
        delete serv;
        return finish(-1);
    }
    QObject::connect(serv, &CSocketServ::closed, &app, &QCoreApplication::quit);
    const int code = app.exec();

    debugLog("app close");
    serv->releaseAll();
    setIniValue("Share/state", "3");
    writeTransLog("app exit");
    delete serv;
    return finish(code);
}
