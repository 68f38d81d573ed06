#include "sdk/digest.h"

#include <openssl/evp.h>

#include "libs/core/error.h"
#include "libs/hash/digest.h"

namespace orvane::sdk {

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Assert(EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) == 1, "EVP_Digest md5");
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string HmacSha1(std::string_view key, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  const unsigned char* r = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, sizeof md, &len);
  Assert(r != nullptr, "HMAC sha1");
  return std::string(reinterpret_cast<const char*>(md), len);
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
