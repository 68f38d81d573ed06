// Digests the wire form needs, through OpenSSL EVP.
#pragma once

#include <string>
#include <string_view>

namespace orvane::sdk {

// MD5 of the bytes as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);
// HMAC-SHA1 of `text` under `key` as 40 lower-case hex digits.
std::string HmacSha1Hex(std::string_view key, std::string_view text);
// Standard Base64 with padding.
std::string Base64Std(std::string_view data);

}  // namespace orvane::sdk
