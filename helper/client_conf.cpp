/*
 * Keeps the second-service settings in process-wide variables and builds the client-info text from
 * them. load fills them through the public setters, so values from the file and values set by code
 * pass the same checks. The two strings share a mutex, while the timeout is a single atomic
 * number.
 */
#include "client_conf.h"

#include "misc.h"
#include "settings_file.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QSysInfo>

#include <atomic>

namespace {
QMutex g_confMutex;
QByteArray g_infoKey;
QString g_deviceSerial;
std::atomic<int> g_timeoutMs{CClientConf::kDefaultTransferTimeoutMs};
} // namespace

void CClientConf::load()
{
    QSettings s(iniFilePath(), QSettings::IniFormat);
    setInfoKey(s.value("Client/infoKey").toString().toUtf8());
    setDeviceSerial(s.value("Client/deviceSerial").toString());
    bool ok = false;
    const int ms = s.value("Client/transferTimeoutMs").toInt(&ok);
    // A missing, non-numeric, zero or negative value gives the default of 60000; "5000" is taken
    // as it is.
    setTransferTimeoutMs(ok && ms > 0 ? ms : kDefaultTransferTimeoutMs);
}

QByteArray CClientConf::infoKey()
{
    QMutexLocker locker(&g_confMutex);
    // The copy is made while the mutex is held, so the caller's value stays intact if the key is
    // replaced later.
    return g_infoKey;
}

void CClientConf::setInfoKey(const QByteArray &key)
{
    QMutexLocker locker(&g_confMutex);
    g_infoKey = key;
}

QString CClientConf::deviceSerial()
{
    QMutexLocker locker(&g_confMutex);
    return g_deviceSerial;
}

void CClientConf::setDeviceSerial(const QString &serial)
{
    QMutexLocker locker(&g_confMutex);
    g_deviceSerial = serial;
}

int CClientConf::transferTimeoutMs()
{
    return g_timeoutMs.load();
}

void CClientConf::setTransferTimeoutMs(int ms)
{
    g_timeoutMs.store(ms > 0 ? ms : kDefaultTransferTimeoutMs);
}

QByteArray CClientConf::clientInfoJson(bool tokenEmpty)
{
    // Written by hand: the service compares the spacing, which no JSON
    // writer reproduces.
    const QString type = QSysInfo::productType();
    // The leading space is part of the value and must stay.
    const QString version = tokenEmpty ? " 1.0.1.01" : " 1.0.1.05";
    QByteArray out = "{\"deviceNo\":\"\",";
    out += "\"tv_remoteType\" : \"3\",";
    out += "\"tv_deviceSerialNum\" : " + CMisc::jsonQuote(deviceSerial()) + ",";
    // Two spaces follow the colon here and one elsewhere; key spellings and spacing are output, so
    // tidying them changes the header.
    out += "\"tv_version\" :  " + CMisc::jsonQuote(version) + ",";
    out += "\"tv_remoteChannel\" : \"100\",";
    out += "\"tv_manufcaturer\" : " + CMisc::jsonQuote(type) + ",";
    out += "\"tv_model\" : " + CMisc::jsonQuote(type + QSysInfo::productVersion()) + ",";
    out += "\"tv_osVersion\" : \"28\",";
    out += "\"tv_osVersion2\" : \"9\",";
    out += "\"tv_os\" : \"Windows\"}";
    return out;
}
