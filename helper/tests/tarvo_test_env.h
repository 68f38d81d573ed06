/*
 * Builds one set of keys, starts the fake with them and writes the same values into the
 * process-wide globals and CClientConf, so that both sides agree. Because those settings are
 * shared, only one session should exist at a time.
 */
#pragma once

#include "client_conf.h"
#include "globals.h"
#include "testing/faketarvo/fake_tarvo.h"

#include <QSysInfo>

#include <memory>
#include <string>

// A fake second service with keys made for the test, installed as the
// session of the helper's client.
struct TarvoSession
{
    orvane::faketarvo::Keys keys;
    // A pointer, because the fake is built from keys only after the constructor body has filled
    // them in.
    std::unique_ptr<orvane::faketarvo::FakeTarvo> fake;

    // The spacing and key order are part of the expected text. Only the version depends on the
    // token: it ends in 01 without one and in 05 with one.
    static std::string expectedInfo(bool tokenEmpty)
    {
        const std::string type = QSysInfo::productType().toStdString();
        return std::string("{\"deviceNo\":\"\",\"tv_remoteType\" : \"3\",\"tv_deviceSerialNum\" : "
                           "\"0123456789abcdef0123456789ABCDEF\",\"tv_version\" :  \"") +
               (tokenEmpty ? " 1.0.1.01" : " 1.0.1.05") +
               "\",\"tv_remoteChannel\" : \"100\",\"tv_manufcaturer\" : \"" + type + "\",\"tv_model\" : \"" + type +
               QSysInfo::productVersion().toStdString() +
               "\",\"tv_osVersion\" : \"28\",\"tv_osVersion2\" : \"9\",\"tv_os\" : \"Windows\"}";
    }

    explicit TarvoSession(const std::string &token = "tok-3d8f")
    {
        keys.bodyKey = "b0dyKey-for-test";
        keys.infoKey = "inf0Key-for-test";
        keys.longKey = "long-key-value";
        keys.token = token;
        keys.remoteInfo = expectedInfo(token.empty());
        // The keys must be complete by now, and the addresses below can be set only once the fake
        // exists.
        fake = std::make_unique<orvane::faketarvo::FakeTarvo>(keys);
        g_shortKey.set(QString::fromStdString(keys.bodyKey));
        g_longKey.set(QString::fromStdString(keys.longKey));
        g_token.set(QString::fromStdString(token));
        g_personUrl.set(QString::fromStdString(fake->baseUrl()));
        g_companyUrl.set(QString::fromStdString(fake->baseUrl() + "/company"));
        CClientConf::setInfoKey(QByteArray::fromStdString(keys.infoKey));
        CClientConf::setDeviceSerial("0123456789abcdef0123456789ABCDEF");
        CClientConf::setTransferTimeoutMs(CClientConf::kDefaultTransferTimeoutMs);
    }
    ~TarvoSession()
    {
        fake.reset();
        g_token.set(QString());
        g_shortKey.set(QString());
    }
};
