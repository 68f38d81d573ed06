#pragma once

#include <QByteArray>

// AES-128 in ECB mode, the cipher of the second service's request and reply
// bodies and of the client-info header. Keys are exactly 16 bytes; any other
// length is refused rather than padded or cut, since the service would
// silently fail to read what we send.
class CAesEcb
{
public:
    static const int kKeySize = 16;

    static bool isValidKey(const QByteArray &key) { return key.size() == kKeySize; }
    // PKCS#7 padded cipher text; false when the key is refused.
    static bool encrypt(const QByteArray &key, const QByteArray &plain, QByteArray &out);
    // Plain text with the padding left in place (readers cut after the last
    // "}"); false when the key is refused or the length is not whole blocks.
    static bool decryptRaw(const QByteArray &key, const QByteArray &cipher, QByteArray &out);
    // Encrypts and writes Base64.
    static bool encryptBase64(const QByteArray &key, const QByteArray &plain, QByteArray &out);

private:
    CAesEcb() = delete;
};
