#include "sdk/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "libs/core/error.h"
#include "libs/hash/digest.h"

namespace orvane::sdk {

std::string Md5Hex(std::string_view data) {
  libs::hash::Digest d(libs::hash::DigestKind::Md5);
  d.Update(data);
  return d.HexFinal();
}

namespace {

// Every signed request makes an HMAC. Looking the algorithm up by name on
// each call takes the crypto library's shared locks, which the threads of
// a busy client then fight over; so each thread sets up one context for
// good and only gives it the key of each call.
class hmacSha1Ctx {
 public:
  hmacSha1Ctx() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    Assert(mac != nullptr, "HMAC is not available");
    ctx_ = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    Assert(ctx_ != nullptr && EVP_MAC_CTX_set_params(ctx_, params) == 1, "HMAC sha1 set-up");
  }
  ~hmacSha1Ctx() { EVP_MAC_CTX_free(ctx_); }
  hmacSha1Ctx(const hmacSha1Ctx&) = delete;
  hmacSha1Ctx& operator=(const hmacSha1Ctx&) = delete;

  std::string Mac(std::string_view key, std::string_view text) {
    // A null key keeps the previous call's key, which is what a client
    // signing every request with its one key wants: setting a key costs
    // more than the MAC of a short text. An empty key is handed over as an
    // empty string.
    static const unsigned char kEmpty[1] = {0};
    const unsigned char* k = nullptr;
    if (!keyed_ || key != key_) {
      k = key.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(key.data());
      key_.assign(key);
      keyed_ = true;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t len = 0;
    Assert(EVP_MAC_init(ctx_, k, k == nullptr ? 0 : key.size(), nullptr) == 1 &&
               EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
               EVP_MAC_final(ctx_, md, &len, sizeof md) == 1,
           "HMAC sha1");
    return std::string(reinterpret_cast<const char*>(md), len);
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;     // the key ctx_ holds, when keyed_
  bool keyed_ = false;
};

}  // namespace

std::string HmacSha1(std::string_view key, std::string_view text) {
  thread_local hmacSha1Ctx ctx;
  return ctx.Mac(key, text);
}

std::string HmacSha1Hex(std::string_view key, std::string_view text) { return HexLower(HmacSha1(key, text)); }

std::string HexLower(std::string_view bytes) { return libs::hash::HexLower(bytes); }

std::string Base64Std(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace orvane::sdk
