#include "internal/pkg/plugins/etffile/etf_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "internal/pkg/cryptor/cryptor.h"
#include "internal/pkg/i18n/i18n.h"
#include "libs/core/context.h"
#include "libs/core/io.h"
#include "libs/fmtv/fmtv.h"
#include "libs/hash/md5.h"
#include "libs/hash/random.h"

namespace orvane::etffile {

const Error invalidEncryptFile = Error::Sentinel("invalid encrypt file");
const Error invalidPassword = Error::Sentinel("invalid password");

namespace {

using libs::Sprintf;

constexpr char kMagic[3] = {'\xBA', '\xAB', '\xB9'};
constexpr uint8_t kScheme = 0;
constexpr std::string_view kPlainSign = "plain";
constexpr size_t kChunk = 64 * 1024;
// Deeper folders than any real tree has: an archive asking for more is
// refused rather than made into an endless chain of folders.
constexpr size_t kMaxDepth = 256;

template <typename... A>
void infof(LogSink& s, libs::FormatAt f, const A&... a) {
  s.Info(Sprintf(f.format, a...), f.loc);
}
template <typename... A>
void errorf(LogSink& s, libs::FormatAt f, const A&... a) {
  s.Err(Sprintf(f.format, a...), f.loc);
}

Error SysError(std::string_view op, const std::string& name, int err) {
  return Error(Sprintf("%s %s: %s", op, name, std::strerror(err)));
}

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  // Closes now and reports what close says (a late write-back failure).
  Error Close(const std::string& name) {
    int f = fd;
    fd = -1;
    if (f >= 0 && ::close(f) != 0 && errno != EINTR) return SysError("close", name, errno);
    return {};
  }
};

// Names inside the archive are UTF-8. libarchive converts them through the
// calling thread's character set, so for the time of one pack or unpack the
// thread runs with a UTF-8 one, whatever locale the process was started in.
class Utf8Names {
 public:
  Utf8Names() {
    locale_t base = ::duplocale(::uselocale(static_cast<locale_t>(0)));
    if (base == static_cast<locale_t>(0)) return;
    loc_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
    if (loc_ == static_cast<locale_t>(0)) {
      ::freelocale(base);
      return;
    }
    prev_ = ::uselocale(loc_);
  }
  ~Utf8Names() {
    if (loc_ == static_cast<locale_t>(0)) return;
    ::uselocale(prev_);
    ::freelocale(loc_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t loc_ = static_cast<locale_t>(0);
  locale_t prev_ = static_cast<locale_t>(0);
};

struct Key {
  std::string key, iv;
};
Key DeriveKey(std::string_view password) {
  std::string hex = extendPassword(password);
  return {hex.substr(0, 16), hex.substr(16, 16)};
}

// A unique temporary file from the template (mkostemps, 0600), removed
// from its directory at once: only the descriptor refers to it, so it
// cannot be swapped, clobbered by an extracted entry, or left behind.
Result<int> AnonymousTemp(std::string tmpl, int suffixLen) {
  int fd = ::mkostemps(tmpl.data(), suffixLen, O_CLOEXEC);
  if (fd < 0) return Fail(SysError("create temporary file", tmpl, errno));
  ::unlink(tmpl.c_str());
  return fd;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error SeekStart(int fd, const std::string& name) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return SysError("seek", name, errno);
  return {};
}

// Fills buf completely. A read that ends early says how: "EOF" when not one
// byte came, "unexpected EOF" when the input stopped part way.
Error ReadExactly(Reader& r, std::span<char> buf) {
  auto n = ReadFull(r, buf);
  if (!n) return n.error();
  if (*n == 0 && !buf.empty()) return Error("EOF");
  if (*n < buf.size()) return Error("unexpected EOF");
  return {};
}

Error ArchiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return Error(s != nullptr ? s : "archive error");
}

struct ArchiveWriter {
  struct archive* a = archive_write_new();
  ~ArchiveWriter() { archive_write_free(a); }
};
struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct Entry {
  struct archive_entry* e = archive_entry_new();
  ~Entry() { archive_entry_free(e); }
};

// Copies the content of one file item into the current archive entry.
Error CopyItemContent(struct archive* a, const FileItem& item) {
  Fd in(::open(item.AbsName.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return SysError("open", item.AbsName, errno);
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", item.AbsName, errno);
    }
    if (n == 0) break;
    // libarchive would silently cut a longer content and zero-fill a
    // shorter one; either way the archive would lie about the file.
    if (total + n > item.FileSize) {
      return Error(Sprintf("file '%v' is longer than its size %v", item.AbsName, item.FileSize));
    }
    la_ssize_t w = archive_write_data(a, buf.data(), static_cast<size_t>(n));
    if (w != n) return ArchiveError(a);
    total += n;
  }
  if (total != item.FileSize) {
    return Error(Sprintf("file '%v' has %v bytes, not its size %v", item.AbsName, total, item.FileSize));
  }
  return in.Close(item.AbsName);
}

// Writes "plain" and the archive of `items` to fd.
Error WriteArchive(int fd, const std::string& name, const std::vector<FileItem>& items) {
  Utf8Names utf8;
  FdWriter out(fd);
  if (auto w = out.Write(kPlainSign); !w) return w.error();

  ArchiveWriter w;
  if (archive_write_set_format_pax_restricted(w.a) != ARCHIVE_OK || archive_write_open_fd(w.a, fd) != ARCHIVE_OK) {
    return ArchiveError(w.a);
  }
  for (const FileItem& item : items) {
    Entry entry;
    // A name that is not valid UTF-8, or that the thread cannot convert,
    // is refused here: libarchive would otherwise write the entry without
    // a name, or fail inside.
    if (item.RelName.find('\0') != std::string::npos || !archive_entry_update_pathname_utf8(entry.e, item.RelName.c_str()) ||
        archive_entry_pathname(entry.e) == nullptr || archive_entry_pathname_w(entry.e) == nullptr) {
      return Error(Sprintf("cannot store the name '%v' in the archive", item.RelName));
    }
    archive_entry_set_filetype(entry.e, item.IsDir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.e, 0);
    archive_entry_set_uid(entry.e, 0);
    archive_entry_set_gid(entry.e, 0);
    archive_entry_set_size(entry.e, item.IsDir ? 0 : item.FileSize);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(item.ModTime.time_since_epoch()).count();
    int64_t sec = ns / 1000000000;
    int64_t frac = ns % 1000000000;
    if (frac < 0) {
      frac += 1000000000;
      --sec;
    }
    archive_entry_set_mtime(entry.e, static_cast<time_t>(sec), static_cast<long>(frac));
    if (archive_write_header(w.a, entry.e) < ARCHIVE_WARN) return ArchiveError(w.a);
    if (!item.IsDir) {
      if (Error e = CopyItemContent(w.a, item)) return e;
    }
    if (archive_write_finish_entry(w.a) < ARCHIVE_WARN) return ArchiveError(w.a);
  }
  if (archive_write_close(w.a) != ARCHIVE_OK) return ArchiveError(w.a);
  return {};
}

// Makes a new, empty file under an unguessable name "etf_<n>.etf" in the
// temporary directory; the finished ETF later replaces it.
Result<std::string> NewDefaultPath() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  for (int attempt = 0;; ++attempt) {
    std::string path = Sprintf("%s/etf_%d.etf", dir, libs::hash::RandomUint64() >> 1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST || attempt >= 10) return Fail(SysError("create", path, errno));
  }
}

}  // namespace

std::string extendPassword(std::string_view password) {
  StringReader r{std::string(password)};
  auto sum = libs::hash::Md5(Background(), r);
  Assert(sum.has_value(), "MD5 of a text in memory failed");
  return *sum;
}

Result<EtfFile> CreateEncryptFile(const std::string& password, const std::string& pathIn,
                                  const std::vector<FileItem>& items) {
  const Key key = DeriveKey(password);

  std::string path = pathIn;
  bool madePath = false;
  if (path.empty()) {
    auto p = NewDefaultPath();
    if (!p) return Fail(p.error());
    path = *p;
    madePath = true;
  }
  auto dropMadePath = [&] {
    if (madePath) ::unlink(path.c_str());
  };

  auto tmpFd = AnonymousTemp(DirOf(path) + "/.etf-XXXXXX.tetf", 5);
  if (!tmpFd) {
    dropMadePath();
    return Fail(tmpFd.error());
  }
  Fd tmp(*tmpFd);
  const std::string tmpName = DirOf(path) + "/.etf-*.tetf";

  std::string encName = path + "._enc_XXXXXX";
  Fd enc;
  auto fail = [&](Error e) -> tl::unexpected<Error> {
    tmp.reset();
    if (enc.fd >= 0) {
      enc.reset();
      ::unlink(encName.c_str());
    }
    dropMadePath();
    return Fail(std::move(e));
  };

  if (Error e = WriteArchive(tmp.fd, tmpName, items)) return fail(e);
  if (Error e = SeekStart(tmp.fd, tmpName)) return fail(e);

  int encFd = ::mkostemp(encName.data(), O_CLOEXEC);
  if (encFd < 0) {
    Error e = SysError("create", encName, errno);
    encName.clear();
    return fail(e);
  }
  enc.reset(encFd);
  {
    FdWriter out(enc.fd);
    const char header[4] = {kMagic[0], kMagic[1], kMagic[2], static_cast<char>(kScheme)};
    if (auto w = out.Write(header); !w) return fail(w.error());
    FdReader in(tmp.fd);
    if (Error e = cryptor::NewAESCryptor(key.key, key.iv)->Encrypt(Background(), in, out)) return fail(e);
  }
  tmp.reset();
  if (Error e = enc.Close(encName)) {
    ::unlink(encName.c_str());
    dropMadePath();
    return Fail(e);
  }
  if (::rename(encName.c_str(), path.c_str()) != 0) {
    Error e = SysError("rename", encName, errno);
    ::unlink(encName.c_str());
    dropMadePath();
    return Fail(e);
  }

  auto file = interceptor::File::Open(path);
  if (!file) return Fail(file.error());
  return EtfFile{path, std::move(*file), kScheme};
}

namespace {

// Reads the archive from a descriptor at its current offset (just past
// the "plain" mark), so libarchive never seeks on its own.
struct FdSource {
  int fd;
  std::vector<char> buf = std::vector<char>(kChunk);
};

la_ssize_t ReadCallback(struct archive* a, void* client, const void** out) {
  auto* src = static_cast<FdSource*>(client);
  for (;;) {
    ssize_t n = ::read(src->fd, src->buf.data(), src->buf.size());
    if (n >= 0) {
      *out = src->buf.data();
      return n;
    }
    if (errno != EINTR) {
      archive_set_error(a, errno, "read: %s", std::strerror(errno));
      return -1;
    }
  }
}

// The archive name cleaned into its components; nullopt for a name that
// is absolute or climbs above the destination.
std::optional<std::vector<std::string>> CleanEntryName(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  return parts;
}

std::string JoinPath(const std::string& dir, const std::vector<std::string>& parts) {
  std::string out = dir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (const auto& p : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

// Opens a directory below `root` one component at a time without following
// any symbolic link; with `create`, missing components are made (0755).
Result<int> OpenDirBelow(int root, const std::vector<std::string>& parts, size_t count, bool create) {
  int cur = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return Fail(Error(std::strerror(errno)));
  Fd held(cur);
  for (size_t k = 0; k < count; ++k) {
    const char* name = parts[k].c_str();
    if (create && ::mkdirat(held.fd, name, 0755) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", parts[k], errno));
    }
    int next = ::openat(held.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail(SysError("open", parts[k], errno));
    held.reset(next);
  }
  int out = held.fd;
  held.fd = -1;
  return out;
}

// Creates or truncates a regular file below `root`, refusing links and
// special files at any step.
Result<int> CreateFileBelow(int root, const std::vector<std::string>& parts) {
  if (parts.empty()) return Fail(Error("is a directory"));
  auto dir = OpenDirBelow(root, parts, parts.size() - 1, false);
  if (!dir) return Fail(dir.error());
  Fd d(*dir);
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
  int fd = ::openat(d.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysError("open", parts.back(), errno));
  Fd f(fd);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return Fail(SysError("stat", parts.back(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(Sprintf("open %s: not a regular file", parts.back())));
  if (::ftruncate(f.fd, 0) != 0) return Fail(SysError("truncate", parts.back(), errno));
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  int out = f.fd;
  f.fd = -1;
  return out;
}

// Copies the current entry's data to fd. `budget` is what the rest of the
// archive can still hold: data beyond it was not in the file, so it is
// refused rather than written.
Error ExtractData(struct archive* a, int fd, int64_t& budget) {
  std::vector<char> buf(kChunk);
  FdWriter out(fd);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return ArchiveError(a);
    if (n == 0) return {};
    if (n > budget) return Error("the entry holds more data than the archive");
    budget -= n;
    if (auto w = out.Write(std::span<const char>(buf.data(), static_cast<size_t>(n))); !w) return w.error();
  }
}

}  // namespace

Result<std::vector<std::string>> Decrypt(LogSink& logger, const std::string& password, const std::string& srcFile,
                                         const std::string& destDir) {
  const Key key = DeriveKey(password);

  Fd src(::open(srcFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd < 0) {
    Error e = SysError("open", srcFile, errno);
    errorf(logger, "fail to open encrypt file '%v': %v", srcFile, e);
    return Fail(e);
  }
  FdReader in(src.fd);
  char magic[3];
  if (Error e = ReadExactly(in, magic)) {
    errorf(logger, "fail to open encrypt file '%v': %v", srcFile, e);
    return Fail(e);
  }
  if (std::memcmp(magic, kMagic, sizeof magic) != 0) {
    errorf(logger, "file '%v' is not encrypt file", srcFile);
    return Fail(invalidEncryptFile);
  }
  char scheme;
  if (Error e = ReadExactly(in, {&scheme, 1})) {
    errorf(logger, "fail to open encrypt file '%v': %v", srcFile, e);
    return Fail(e);
  }
  if (static_cast<uint8_t>(scheme) != kScheme) {
    const unsigned value = static_cast<uint8_t>(scheme);
    errorf(logger, "unsupported scheme: srcFile: %v, scheme: '%v'", srcFile, value);
    return Fail(Sprintf("invalid scheme: '%v'", value));
  }

  auto tmpFd = AnonymousTemp(JoinPath(destDir, {"XXXXXXdecrypt.tetf"}), 12);
  if (!tmpFd) {
    errorf(logger, "fail to create decrypt tar file: %v", tmpFd.error());
    return Fail(tmpFd.error());
  }
  Fd tmp(*tmpFd);
  const std::string tarName = JoinPath(destDir, {"*decrypt.tetf"});
  {
    FdWriter out(tmp.fd);
    if (Error e = cryptor::NewAESDecryptor(key.key, key.iv)->Decrypt(Background(), in, out)) {
      errorf(logger, "fail to decrypt file '%v': %v", srcFile, e);
      if (cryptor::IsPasswordWrong(e)) return Fail(i18n::Tr("解密失败: 密码错误"));
      return Fail(e);
    }
  }
  if (Error e = SeekStart(tmp.fd, tarName)) {
    errorf(logger, "fail to seek tar file '%v': %v", tarName, e);
    return Fail(e);
  }
  {
    FdReader tarIn(tmp.fd);
    char sign[5];
    if (Error e = ReadExactly(tarIn, sign)) return Fail(e);
    if (std::string_view(sign, 5) != kPlainSign) {
      errorf(logger, "err: plain sign does not match, password is wrong: path: %v", srcFile);
      return Fail(invalidPassword);
    }
  }

  // No entry can bring more data than the archive's own bytes.
  struct stat tarStat;
  if (::fstat(tmp.fd, &tarStat) != 0) {
    Error e = SysError("stat", tarName, errno);
    errorf(logger, "fail to read tar file '%v': %v", tarName, e);
    return Fail(e);
  }
  int64_t budget = static_cast<int64_t>(tarStat.st_size);

  Fd root(::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    Error e = SysError("open", destDir, errno);
    errorf(logger, "fail to create dir '%v': %v", destDir, e);
    return Fail(e);
  }

  Utf8Names utf8;
  ArchiveReader r;
  archive_read_support_format_tar(r.a);
  archive_read_support_format_empty(r.a);
  FdSource source{tmp.fd};
  if (archive_read_open(r.a, &source, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    Error e = ArchiveError(r.a);
    errorf(logger, "fail to read tar file '%v': %v", tarName, e);
    return Fail(e);
  }

  std::vector<std::string> created;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      Error e = ArchiveError(r.a);
      errorf(logger, "fail to read tar file '%v': %v", tarName, e);
      return Fail(e);
    }
    const char* rawName = archive_entry_pathname_utf8(entry);
    if (rawName == nullptr) rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    const bool isDir = archive_entry_filetype(entry) == AE_IFDIR;
    // A hard link also reads as a regular file: it carries a link target.
    const bool isFile = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    if (!isDir && !isFile) continue;  // links, devices, FIFOs: skipped

    auto parts = CleanEntryName(name);
    if (!parts) {
      errorf(logger, "refuse tar entry '%v': it leads outside '%v'", name, destDir);
      return Fail(Sprintf("invalid tar entry name: '%v'", name));
    }
    if (parts->size() > kMaxDepth) {
      errorf(logger, "refuse tar entry '%v': deeper than %v folders", name, kMaxDepth);
      return Fail(Sprintf("invalid tar entry name: '%v'", name));
    }
    // A sparse entry unpacks to its declared size, however little the
    // archive holds; the files we pack are never sparse.
    if (isFile && (archive_entry_sparse_count(entry) > 0 || archive_entry_size(entry) > budget)) {
      errorf(logger, "refuse tar entry '%v': it declares more data than the archive holds", name);
      return Fail(Sprintf("invalid tar entry: '%v'", name));
    }
    const std::string target = JoinPath(destDir, *parts);

    if (isDir) {
      auto d = OpenDirBelow(root.fd, *parts, parts->size(), true);
      if (!d) {
        errorf(logger, "fail to create dir '%v': %v", target, d.error());
        return Fail(d.error());
      }
      ::close(*d);
      created.push_back(target);
      continue;
    }

    auto f = CreateFileBelow(root.fd, *parts);
    if (!f) {
      errorf(logger, "fail to create file '%v': %v", target, f.error());
      return Fail(f.error());
    }
    Fd out(*f);
    Error e = ExtractData(r.a, out.fd, budget);
    if (!e) e = out.Close(target);
    if (e) {
      errorf(logger, "fail to extract tar data to file '%v': %v", target, e);
      return Fail(e);
    }
    infof(logger, "decrypt file '%v'", target);
    created.push_back(target);
  }
  return created;
}

}  // namespace orvane::etffile
