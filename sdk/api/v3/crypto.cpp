/*
 * Encrypts and decrypts AES-CBC, loads an RSA public key and encrypts with it, and decodes Base64,
 * using OpenSSL. Both AES directions share cbcBlocks, which handles whole blocks: CbcAesEncrypt
 * pads before calling it, CbcAesDecrypt checks and strips the padding afterwards. RsaEncrypt takes
 * the shared key that ParseRsaPublicKeyPem returns. Malformed input comes back as Fail, while a
 * wrong key or IV length ends in an assertion.
 */
#include "sdk/api/v3/crypto.h"

#include <openssl/bio.h>
#include <openssl/rsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>

namespace orvane::sdk::v3 {

namespace {

constexpr size_t kBlock = 16;

// Takes the oldest queued error and drops the rest, so that a later failure does not report a
// leftover. With an empty queue the result is `what` alone.
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

const EVP_CIPHER* cbcFor(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      AssertFail("crypto/aes: invalid key size " + std::to_string(keyLen));
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs AES-CBC over whole blocks with OpenSSL's own padding switched off, so
// padding is handled (and checked) in one visible place.
std::string cbcBlocks(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  // EVP is handed a bare pointer and reads 16 IV bytes from it, so a shorter view would be read
  // past its end.
  Assert(iv.size() == kBlock, "cipher.NewCBCEncrypter: IV length must equal block size");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Assert(ctx != nullptr, "EVP_CIPHER_CTX_new");
  Assert(EVP_CipherInit_ex(ctx.get(), cbcFor(key.size()), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1,
         "EVP_CipherInit_ex");
  // With padding off, EVP_CipherFinal_ex fails on a partial block, so callers must pass whole
  // blocks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // EVP_CipherUpdate may write up to one block more than its input; the resize below trims the
  // spare room.
  std::string out(in.size() + kBlock, '\0');
  int n = 0, tail = 0;
  Assert(EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1,
         "EVP_CipherUpdate");
  Assert(EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1,
         "EVP_CipherFinal_ex");
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::string CbcAesEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  // Ranges from 1 to 16: 5 bytes get 11 bytes of value 11, and 16 bytes get a further 16.
  size_t pad = kBlock - plain.size() % kBlock;
  std::string padded(plain);
  padded.append(pad, static_cast<char>(pad));
  return cbcBlocks(true, key, iv, padded);
}

Result<std::string> CbcAesDecrypt(std::string_view key, std::string_view iv, std::string_view cipher) {
  // Both size checks must precede cbcBlocks, which asserts on a partial block; they also ensure
  // that plain.back() has a byte to read.
  if (cipher.size() < kBlock) return Fail("ciphertext too short");
  if (cipher.size() % kBlock != 0) return Fail("ciphertext is not a multiple of the block size");
  std::string plain = cbcBlocks(false, key, iv, cipher);
  auto pad = static_cast<unsigned char>(plain.back());
  if (pad == 0 || pad > kBlock || pad > plain.size()) return Fail("invalid padding");
  // For "payload" pad is 9, so bytes 7 to 15 must all be 9 and 7 bytes remain.
  for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != pad) return Fail("invalid padding");
  }
  plain.resize(plain.size() - pad);
  return plain;
}

Result<PublicKey> ParseRsaPublicKeyPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Assert(bio != nullptr, "BIO_new_mem_buf");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Fail("no PEM block in server key");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_PUBKEY advances the pointer it is given, so a copy keeps `data` fit for OPENSSL_free.
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(data);
  if (key == nullptr) return Fail("公钥格式错误: " + opensslError("asn1: not a PKIX public key"));
  // Ownership passes before the type check, so the early return frees the key too.
  PublicKey out(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Fail("公钥不是RSA");
  return out;
}

Result<std::string> RsaEncrypt(const PublicKey& key, std::string_view message) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return Fail(opensslError("crypto/rsa: cannot set up encryption"));
  }
  size_t outLen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  // A null output buffer only asks for the size needed; the second call encrypts and sets outLen
  // to the bytes written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, message.size()) != 1) {
    return Fail(opensslError("crypto/rsa: message too long for RSA key size"));
  }
  std::string out(outLen, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in, message.size()) != 1) {
    return Fail(opensslError("crypto/rsa: message too long for RSA key size"));
  }
  out.resize(outLen);
  return out;
}

Result<std::string> Base64StdDecode(std::string_view text) {
  auto bad = [] { return Fail("illegal base64 data"); };
  if (text.size() % 4 != 0) return bad();
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // At most two '=' are set aside, so in "a===" the loop meets the second character and refuses
  // it. EVP_DecodeBlock alone would tolerate surrounding blanks.
  for (size_t i = 0; i < text.size() - pad; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(std::isalnum(c) || c == '+' || c == '/')) return bad();
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return bad();
  // EVP_DecodeBlock counts '=' as zero bytes: "aGVsbG8=" yields 6, less 1 gives the 5 of "hello".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace orvane::sdk::v3
