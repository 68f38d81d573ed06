// Digests the wire form needs, through OpenSSL EVP.
#pragma once

#include <string>
#include <string_view>

namespace orvane::sdk {

// MD5 of the bytes as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);
// The 20-byte HMAC-SHA1 of `text` under `key`.
std::string HmacSha1(std::string_view key, std::string_view text);
// HMAC-SHA1 of `text` under `key` as 40 lower-case hex digits.
std::string HmacSha1Hex(std::string_view key, std::string_view text);
// Lower-case hex of the bytes.
std::string HexLower(std::string_view bytes);
// Standard Base64 with padding.
std::string Base64Std(std::string_view data);

}  // namespace orvane::sdk
