// Wire helpers of the fake service, written apart from the client's own so
// that the two check each other.
#pragma once

#include <cstdint>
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

// Files of the fake's store. Contents are read and written in pieces, so a
// large body never sits whole in memory.
namespace orvane::fakecloud {

// The digest ("md5", "sha1") of a file's bytes [offset, offset+length)
// (length -1: to the end), in lower-case hex; nothing when it cannot be read.
std::optional<std::string> fileDigestHex(const std::string& path, const std::string& method, int64_t offset = 0,
                                         int64_t length = -1);
// A digest ("md5", "sha1", else SHA-256) of bytes fed piece by piece.
class StreamDigest {
 public:
  explicit StreamDigest(const std::string& method);
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;
  void Update(const char* p, size_t n);
  // Takes the state of `from` (its method and the bytes fed so far).
  void Assign(const StreamDigest& from);
  // The digest of everything fed, in lower-case hex; ends the digest.
  std::string Hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// -1 when the file does not exist.
int64_t fileSize(const std::string& path);
bool writeFile(const std::string& path, std::string_view data);
// Writes all of [p, p+n) to the descriptor, going on after short writes.
bool writeAll(int fd, const char* p, size_t n);
std::optional<std::string> readFile(const std::string& path, int64_t offset = 0, int64_t length = -1);
// Appends [offset, offset+length) of `from` to the open descriptor `fd`,
// feeding the bytes to `digest` when one is given.
bool appendRange(int fd, const std::string& from, int64_t offset, int64_t length, StreamDigest* digest = nullptr);
// Makes `to` hold the bytes of `from`: a hard link when possible, else a copy
// (written beside `to` and renamed into place).
bool linkOrCopy(const std::string& from, const std::string& to);
// A new empty file in `dir` (0600); its path, or "" on failure.
std::string newTempFile(const std::string& dir);
// The same, left open for appending (close-on-exec): its descriptor, or -1.
int newTempFd(const std::string& dir, std::string& path);
// Makes `to` hold `data`, all at once: it appears (or replaces what was
// there) only when complete. `spoolDir` takes a temporary file when the
// file system cannot make an unnamed one beside `to`.
bool storeFile(const std::string& to, std::string_view data, const std::string& spoolDir);
// A new file in `dir` (0600) holding `data`; its path, or "" on failure.
// Written through the descriptor that created it: opening it again with
// truncation would make ext4 write it out when it is closed.
std::string newTempFileWith(const std::string& dir, std::string_view data);

}  // namespace orvane::fakecloud
