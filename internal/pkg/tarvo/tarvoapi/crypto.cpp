/*
 * Encrypts and decrypts with AES-128 in ECB mode and lays out the JSON that describes the client.
 * encrypt and decrypt share one routine that differs by a flag, keeps no state between calls and
 * reports bad input as a failed Result. ECB takes no IV, so the same key and text give the same
 * output each time.
 */
#include "internal/pkg/tarvo/tarvoapi/crypto.h"

#include <openssl/evp.h>

#include <memory>

namespace orvane::tarvo::tarvoapi {

namespace {

Result<std::string> run(bool enc, std::string_view key, std::string_view in) {
  if (key.size() != 16) return Fail("the AES-128 key must be 16 bytes long, not " + std::to_string(key.size()));
  // Only decryption needs whole blocks. An empty plain text is allowed and becomes one block of
  // padding.
  if (!enc && (in.empty() || in.size() % 16 != 0)) {
    return Fail("the encrypted text is not a whole number of 16-byte blocks");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return Fail("cannot set up AES");
  // Padding adds 1 to 16 bytes, so 16 bytes in give 32 out.
  std::string out(in.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  bool ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                              reinterpret_cast<const unsigned char*>(key.data()), nullptr, enc ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1;
  if (!ok) return Fail("AES failed");
  // The last block goes behind the n bytes already written. When decrypting, a wrong key usually
  // shows up here.
  if (EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) return Fail("invalid padding");
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

Result<std::string> encrypt(std::string_view key, std::string_view plain) { return run(true, key, plain); }

Result<std::string> decrypt(std::string_view key, std::string_view cipher) { return run(false, key, cipher); }

std::string ClientInfoJson(std::string_view deviceType, std::string_view deviceSerial) {
  // Laid out by hand: the service compares the spacing, and the first member
  // is written without blanks while "tv_version" has two after its colon.
  auto member = [](std::string_view key, std::string_view value, std::string_view gap = " ") {
    // Values are inserted unescaped, so they must contain no quotes or backslashes.
    return ",\"" + std::string(key) + "\" :" + std::string(gap) + "\"" + std::string(value) + "\"";
  };
  std::string out = "{\"deviceNo\":\"\"";
  out += member("tv_remoteType", "3");
  out += member("tv_deviceSerialNum", deviceSerial);
  out += member("tv_version", " 1.0.0.0", "  ");
  out += member("tv_remoteChannel", "100");
  out += member("tv_manufcaturer", deviceType);
  out += member("tv_model", std::string(deviceType) + std::string(deviceType));
  out += member("tv_osVersion", "28");
  out += member("tv_osVersion2", "9");
  out += member("tv_os", "Windows");
  out += "}";
  return out;
}

}  // namespace orvane::tarvo::tarvoapi
