// Wire helpers of the fake service, written apart from the client's own so
// that the two check each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::fakecloud {

// Percent-decoding; "+" is a blank only when `plusIsSpace` (query and form
// components). A malformed escape gives nothing.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);
// A query or form body into its pairs, each decoded once.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view raw);
std::string hex(const unsigned char* p, size_t n);
std::string md5Hex(const std::string& data);
std::string sha1Hex(const std::string& data);
std::string sha256Hex(const std::string& data);
std::optional<std::string> base64Decode(const std::string& in);
std::string base64Encode(const std::string& data);
std::string hmacSha1Hex(const std::string& key, const std::string& text);
// Percent-escaping with upper-case hex: ASCII letters, digits and the bytes
// of `keep` stay.
std::string percentEscape(std::string_view s, std::string_view keep);
// A URL path segment: letters, digits and "-_.~$&+:=@" kept.
inline std::string pathEscape(std::string_view s) { return percentEscape(s, "-_.~$&+:=@"); }

}  // namespace orvane::fakecloud
