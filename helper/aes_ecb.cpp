/*
 * Runs AES-128-ECB through OpenSSL's EVP interface, with one routine behind both directions.
 * Encryption pads and can go on to Base64; decryption takes whole blocks and leaves the padding
 * in. Each call builds its own cipher context, so calls share no state, and the caller's output is
 * written only on success.
 */
#include "aes_ecb.h"

#include <openssl/evp.h>

#include <memory>

namespace {
struct CtxFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool run(bool encrypt, bool padding, const QByteArray &key, const QByteArray &in, QByteArray &out)
{
    if (!CAesEcb::isValidKey(key))
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1)
        return false;
    // The init leaves padding on, so switching it off has to come afterwards.
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // Padding adds 1 to 16 bytes, so 16 bytes can become 32; two spare blocks cover that.
    QByteArray buf(in.size() + 2 * CAesEcb::kKeySize, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(buf.data());
    int n = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char *>(in.constData()), in.size()) != 1)
        return false;
    // Writes the block held back: encrypting 20 bytes, the update gives 16 and this the padded
    // last 16.
    if (EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1)
        return false;
    buf.truncate(n + tail);
    out = buf;
    return true;
}
} // namespace

bool CAesEcb::encrypt(const QByteArray &key, const QByteArray &plain, QByteArray &out)
{
    return run(true, true, key, plain, out);
}

bool CAesEcb::decryptRaw(const QByteArray &key, const QByteArray &cipher, QByteArray &out)
{
    if (cipher.size() % kKeySize != 0)
        return false;
    return run(false, false, key, cipher, out);
}

bool CAesEcb::encryptBase64(const QByteArray &key, const QByteArray &plain, QByteArray &out)
{
    QByteArray raw;
    if (!encrypt(key, plain, raw))
        return false;
    out = raw.toBase64();
    return true;
}
