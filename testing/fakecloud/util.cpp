/*
 * Encodes, decodes and hashes the fake service's wire text, and reads and writes the files that
 * hold its contents. Whole strings are hashed through digestHex and bytes that come in pieces
 * through StreamDigest; both use digests fetched once per process. Ranged file reads go through
 * eachPiece, which hands a callback at most 1 MiB at a time to hash, collect or write on.
 * storeFile and linkOrCopy give a file its final name only once its bytes are written. Malformed
 * input and failed file calls show in the return value, while a failing digest call goes to
 * Assert.
 */
#include "testing/fakecloud/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "libs/core/error.h"

namespace orvane::fakecloud {

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Percent-decoding; "+" is a blank only in query components.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  // Decodes in one pass, so decoded text is never decoded again: "%2541" gives "%41", not "A".
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must be there: "%4" at the end of the input fails the whole string instead
      // of passing through.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the byte "/".
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at "&" and the first "=" before decoding, so an escaped "%26" or "%3D" stays part of its
// name or value. "a=1&&b" gives ("a", "1") and ("b", ""); order and repeated names are kept, and
// one malformed escape rejects the whole input.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = unescape(part.substr(0, eq), true);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!k || !v) return std::nullopt;
    out.emplace_back(*k, *v);
  }
  return out;
}

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

namespace {
// The digests, looked up once: looking an algorithm up by name on every use
// cost more than hashing a small body.
const EVP_MD* fetched(const char* name) {
  // A fetched digest carries a reference that is owned here and never released, so the pointers
  // held in the statics below stay valid for any thread.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  Assert(md != nullptr, std::string("fakecloud: no digest ") + name);
  return md;  // kept for the life of the process
}
const EVP_MD* md5Md() {
  static const EVP_MD* md = fetched("MD5");
  return md;
}
const EVP_MD* sha1Md() {
  static const EVP_MD* md = fetched("SHA1");
  return md;
}
const EVP_MD* sha256Md() {
  static const EVP_MD* md = fetched("SHA256");
  return md;
}

std::string digestHex(std::string_view data, const EVP_MD* type) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Assert(EVP_Digest(data.data(), data.size(), md, &len, type, nullptr) == 1, "fakecloud: EVP_Digest");
  return hex(md, len);
}
}  // namespace

std::string md5Hex(const std::string& data) { return digestHex(data, md5Md()); }
std::string sha1Hex(const std::string& data) { return digestHex(data, sha1Md()); }
std::string sha256Hex(const std::string& data) { return digestHex(data, sha256Md()); }

std::optional<std::string> base64Decode(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  // Four characters decode to three bytes, padding included, and the extra byte keeps the buffer
  // non-empty for empty input.
  std::string out(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "TQ==" decodes to n =
  // 3, two are padding, and the one byte "M" remains.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// HMAC over SHA-1 with the digest looked up once (the library's one-call
// HMAC looks it up by name each time).
std::string hmacSha1Hex(const std::string& key, const std::string& text) {
  constexpr size_t kBlock = 64;
  unsigned char k[kBlock] = {};
  // A key longer than the 64-byte block is replaced by its 20-byte SHA-1; a shorter one is used as
  // it is. The rest of `k` stays zero, which is the padding HMAC asks for.
  if (key.size() > kBlock) {
    unsigned int n = 0;
    Assert(EVP_Digest(key.data(), key.size(), k, &n, sha1Md(), nullptr) == 1, "fakecloud: EVP_Digest");
  } else {
    std::copy(key.begin(), key.end(), k);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char pad[kBlock], inner[EVP_MAX_MD_SIZE], md[EVP_MAX_MD_SIZE];
  unsigned int innerLen = 0, len = 0;
  // The inner hash covers the key xor 0x36 and then the text. It must be finished before the outer
  // one starts, because both use the same context and `pad`.
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), sha1Md(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), pad, kBlock) == 1 && EVP_DigestUpdate(ctx.get(), text.data(), text.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), inner, &innerLen) == 1;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(ctx.get(), sha1Md(), nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad, kBlock) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner, innerLen) == 1 && EVP_DigestFinal_ex(ctx.get(), md, &len) == 1;
  Assert(ok, "fakecloud: HMAC-SHA1");
  return hex(md, len);
}

std::string base64Encode(const std::string& data) {
  // Room for four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. Four bytes need 4 * 2 + 1 = 9, and the resize below drops the NUL to leave 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string percentEscape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned, so a byte from 0x80 up gives a valid index into kHex: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace orvane::fakecloud

namespace orvane::fakecloud {

namespace {
constexpr size_t kChunk = 1 << 20;

// Owns a descriptor and closes it at the end of the scope. It may hold the -1 of a failed open,
// and it can't be copied, since two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // A signal before any byte was written is no failure; the same range is tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {

// Calls `f` with successive pieces of [offset, offset+length) of `path`.
template <typename F>
bool eachPiece(const std::string& path, int64_t offset, int64_t length, F&& f) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return false;
  // The buffer fits the bytes to read, up to kChunk: most contents are
  // small, and an untouched megabyte per read would cost more than reading.
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return false;
  int64_t want = length >= 0 ? length : static_cast<int64_t>(st.st_size) - offset;
  // At least one byte, so an empty file still gets a buffer to read the end with. The size is only
  // a hint when `length` is -1: the loop goes on until a read returns nothing, even if the file
  // grew meanwhile.
  const size_t bufSize = static_cast<size_t>(std::clamp<int64_t>(want, 1, static_cast<int64_t>(kChunk)));
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  int64_t pos = offset;
  for (;;) {
    size_t want = bufSize;
    if (length >= 0) {
      int64_t left = offset + length - pos;
      if (left <= 0) return true;
      want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(bufSize)));
    }
    ssize_t n = ::pread(in.fd, buf.get(), want, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return length < 0;  // a short file fails a fixed length
    // The callback stops the reading by returning false, and the caller sees the same result as
    // for a failed read.
    if (!f(buf.get(), static_cast<size_t>(n))) return false;
    pos += n;
  }
}
}  // namespace

StreamDigest::StreamDigest(const std::string& method) : ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* md = method == "md5" ? md5Md() : method == "sha1" ? sha1Md() : sha256Md();
  Assert(ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md, nullptr) == 1,
         "fakecloud: EVP_DigestInit_ex");
}

StreamDigest::~StreamDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void StreamDigest::Update(const char* p, size_t n) {
  Assert(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n) == 1, "fakecloud: EVP_DigestUpdate");
}

// Copies the running state, so a digest can be read midway: assign it to a second StreamDigest and
// call Hex there, while `from` goes on taking bytes.
void StreamDigest::Assign(const StreamDigest& from) {
  Assert(EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<EVP_MD_CTX*>(from.ctx_)) == 1,
         "fakecloud: EVP_MD_CTX_copy_ex");
}

std::string StreamDigest::Hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Assert(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len) == 1, "fakecloud: EVP_DigestFinal_ex");
  return hex(out, len);
}

std::optional<std::string> fileDigestHex(const std::string& path, const std::string& method, int64_t offset,
                                         int64_t length) {
  StreamDigest d(method);
  bool ok = eachPiece(path, offset, length, [&](const char* p, size_t n) {
    d.Update(p, n);
    return true;
  });
  if (!ok) return std::nullopt;
  return d.Hex();
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Truncates the file in place, so a failed write leaves it partly written; storeFile is the one
// that replaces a file in one step.
bool writeFile(const std::string& path, std::string_view data) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return out.fd >= 0 && writeAll(out.fd, data.data(), data.size());
}

std::optional<std::string> readFile(const std::string& path, int64_t offset, int64_t length) {
  std::string out;
  if (!eachPiece(path, offset, length, [&](const char* p, size_t n) {
        out.append(p, n);
        return true;
      })) {
    return std::nullopt;
  }
  return out;
}

// Each piece is hashed before it is written. After a failure `digest` may therefore count bytes
// that `fd` never got, and neither should be used further.
bool appendRange(int fd, const std::string& from, int64_t offset, int64_t length, StreamDigest* digest) {
  return eachPiece(from, offset, length, [&](const char* p, size_t n) {
    if (digest != nullptr) digest->Update(p, n);
    return writeAll(fd, p, n);
  });
}

bool linkOrCopy(const std::string& from, const std::string& to) {
  // An existing `to` counts as done and its bytes are not compared. After a link both names share
  // one file, so writing to either in place changes both.
  if (::link(from.c_str(), to.c_str()) == 0 || errno == EEXIST) return true;
  std::string dir = to.substr(0, to.rfind('/'));
  std::string tmp = newTempFile(dir.empty() ? "." : dir);
  if (tmp.empty()) return false;
  bool ok = false;
  {
    // The inner scope closes the copy before it is renamed.
    Fd out(::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ok = out.fd >= 0 && appendRange(out.fd, from, 0, -1);
  }
  ok = ok && ::rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

std::string newTempFile(const std::string& dir) {
  std::string path;
  int fd = newTempFd(dir, path);
  if (fd < 0) return "";
  ::close(fd);
  return path;
}

std::string newTempFileWith(const std::string& dir, std::string_view data) {
  std::string path;
  bool ok = false;
  {
    Fd out(newTempFd(dir, path));
    ok = out.fd >= 0 && writeAll(out.fd, data.data(), data.size());
  }
  // An empty `path` means that no file was made, so there is nothing to remove.
  if (!ok && !path.empty()) ::unlink(path.c_str());
  return ok ? path : "";
}

bool storeFile(const std::string& to, std::string_view data, const std::string& spoolDir) {
  // An unnamed file beside the target, given its name once written: no
  // temporary name to make and rename, and files stored by several threads
  // at once do not queue on the spool directory.
  const size_t slash = to.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : to.substr(0, slash);
  {
    Fd out(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (out.fd >= 0 && writeAll(out.fd, data.data(), data.size())) {
      const std::string self = "/proc/self/fd/" + std::to_string(out.fd);
      // The /proc entry is a symbolic link to the open file, so the link must follow it. linkat
      // never replaces an existing name; that case falls through to the rename below.
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    }
  }
  // Not supported here, or `to` exists and is to be replaced.
  std::string tmp = newTempFileWith(spoolDir, data);
  if (tmp.empty()) return false;
  // rename replaces `to` in one step but can't cross file systems, so this way needs `spoolDir` on
  // the same one as `to`.
  if (std::rename(tmp.c_str(), to.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

int newTempFd(const std::string& dir, std::string& path) {
  path = dir + "/.tmp-XXXXXX";
  // mkostemp writes the chosen name over the X's in `path` itself. The caller owns both the
  // descriptor and the file.
  int fd = ::mkostemp(path.data(), O_APPEND | O_CLOEXEC);
  if (fd < 0) path.clear();
  return fd;
}

}  // namespace orvane::fakecloud
