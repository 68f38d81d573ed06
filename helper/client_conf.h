#pragma once

#include <QByteArray>
#include <QString>

// Settings of the second-service client that the front end does not send:
// the client-info key and the device serial are shared with the service, so
// they are configuration (section "Client" of the settings file), never
// values in the program. The network limits live here too.
class CClientConf
{
public:
    static const int kDefaultTransferTimeoutMs = 60000;
    static const int kMaxRedirects = 10;

    // Reads "Client/infoKey", "Client/deviceSerial" and
    // "Client/transferTimeoutMs" from the settings file.
    static void load();

    static QByteArray infoKey();
    static void setInfoKey(const QByteArray &key);
    static QString deviceSerial();
    static void setDeviceSerial(const QString &serial);
    // A request is given up after this long without any byte moving.
    static int transferTimeoutMs();
    static void setTransferTimeoutMs(int ms);

    // The client-info JSON text of the "remoteInfo" header, byte for byte
    // as the service parses it.
    static QByteArray clientInfoJson(bool tokenEmpty);

private:
    CClientConf() = delete;
};
