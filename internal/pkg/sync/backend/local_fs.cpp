#include "internal/pkg/sync/backend/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/win/platform.h"
#include "internal/pkg/win/shell.h"
#include "internal/pkg/win/sys.h"

namespace orvane::sync {

namespace {

// Length of the valid UTF-8 sequence starting at s[i] (a lead byte >= 0x80),
// or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

structs::LocalFileInfo unreadableEntry(std::string name) {
  structs::LocalFileInfo info;
  info.Filename = std::move(name);
  info.FileType = structs::FileTypeSkip;
  return info;
}

bool isMissing(int err) { return err == ENOENT || err == ENOTDIR; }

Error badPath(const structs::Path& path) {
  return Error("invalid local path \"" + path.String() + "\"");
}

bool usable(const structs::Path& path) { return !path.IsEmpty() && !win::HasNul(path.String()); }

}  // namespace

int filenameWeight(std::string_view text) {
  int weight = 0;
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      weight += 1;
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(text, i);
    weight += 2;  // a longer character, or one invalid byte read as U+FFFD
    i += len == 0 ? 1 : len;
  }
  return weight;
}

bool isOwnTemporaryFile(std::string_view name) {
  return name.ends_with(".__download__") || name.ends_with(".__tmp__");
}

std::shared_ptr<LocalFs> newLocalFs() { return std::make_shared<localFsImpl>(); }

Error localFsImpl::CheckFilenameLength(std::string_view path, bool /*isFile*/) {
  std::string p(path);
  while (filenameWeight(p) >= kMaxFilenameWeight) {
    p = structs::CleanSlashPath(p);
    size_t slash = p.find_last_of('/');
    std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    if (filenameWeight(name) > kMaxFilenameWeight) return Error("文件名长度不能超过242个字节长度");
    if (slash == std::string::npos) break;
    std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
    if (parent == p) break;
    p = std::move(parent);
  }
  return {};
}

Result<structs::LocalFileInfo> localFsImpl::GetFileInfo(const structs::Path& path) {
  if (!usable(path)) return Fail(badPath(path));
  const std::string& p = path.String();
  auto id = win::CurrentPlatform()->GetFileId(p);
  if (!id) return Fail(id.error());
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return Fail(win::ErrnoError("stat", p, errno));
  structs::LocalFileInfo info;
  info.Path = path;
  info.Filename = path.GetFileName();
  info.Inode = id->Inode;
  info.ModTime = st.st_mtime < 0 ? 0 : static_cast<int64_t>(st.st_mtime);
  if (S_ISDIR(st.st_mode)) {
    info.FileType = structs::FileTypeDirectory;
  } else if (!S_ISREG(st.st_mode)) {
    // Links, devices, pipes, sockets: the engines skip them, and a link is
    // never followed out of the synced tree.
    info.FileType = structs::FileTypeSkip;
  } else {
    info.FileType = structs::FileTypeFile;
    info.Size = static_cast<int64_t>(st.st_size);
  }
  return info;
}

Result<std::vector<structs::LocalFileInfo>> localFsImpl::List(const structs::Path& folder, ListProgress progress,
                                                              CancelCheck cancel) {
  if (!usable(folder)) return Fail(badPath(folder));
  const std::string& p = folder.String();
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(win::ErrnoError("open", p, errno));
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    close(fd);
    return Fail(win::ErrnoError("open", p, err));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);

  std::vector<structs::LocalFileInfo> out;
  int64_t count = 0;
  bool end = false;
  while (!end) {
    std::vector<std::string> batch;
    while (batch.size() < kListBatch) {
      errno = 0;
      dirent* e = readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return Fail(win::ErrnoError("read folder", p, errno));
        end = true;
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      batch.emplace_back(name);
    }
    if (batch.empty()) break;
    count += static_cast<int64_t>(batch.size());
    if (progress) progress(count);
    for (std::string& name : batch) {
      if (cancel && cancel()) return Fail(ErrCanceled);
      // A name that is no single component here (a "\" in it) cannot be
      // taken to the service; it stays in the list, to be skipped.
      auto child = folder.SafeChild(name);
      if (!child) {
        out.push_back(unreadableEntry(std::move(name)));
        continue;
      }
      auto info = GetFileInfo(*child);
      out.push_back(info ? std::move(*info) : unreadableEntry(std::move(name)));
    }
  }
  return out;
}

Result<bool> localFsImpl::FileExist(const structs::Path& path) {
  if (!usable(path)) return Fail(badPath(path));
  struct stat st;
  if (lstat(path.String().c_str(), &st) == 0) return true;
  if (isMissing(errno)) return false;
  return Fail(win::ErrnoError("stat", path.String(), errno));
}

bool localFsImpl::IsNoSuchFileError(const Error& err) { return isMissing(win::ErrnoOf(err)); }

bool localFsImpl::IsOpenInExclusiveMode(const structs::Path& path) {
  auto info = GetFileInfo(path);
  if (!info || info->FileType != structs::FileTypeFile) return false;
  return win::CurrentPlatform()->IsOpenExclusively(path.String());
}

Error localFsImpl::Remove(const structs::Path& path) {
  if (!usable(path)) return badPath(path);
  const std::string& p = path.String();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) {
    if (isMissing(errno)) return {};
    return win::ErrnoError("stat", p, errno);
  }
  win::SHFILEOPSTRUCTW op;
  op.wFunc = win::FO_DELETE;
  op.pFrom = {p};
  op.fFlags = win::FOF_SILENT | win::FOF_NOCONFIRMATION | win::FOF_ALLOWUNDO | win::FOF_NOCONFIRMMKDIR |
              win::FOF_NOERRORUI;
  Error err = win::SHFileOperation(op);
  if (!err) return {};
  // The user's data is never deleted for good behind their back; only our
  // own temporary files may go when the trash cannot take them.
  if (isOwnTemporaryFile(path.GetFileName())) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    if (ec) return Error::Wrap(err, "remove " + p + ": " + ec.message());
    return {};
  }
  return err;
}

Error localFsImpl::Mkdir(const structs::Path& path) {
  if (!usable(path)) return badPath(path);
  const std::string& p = path.String();
  if (Error err = win::MakeDirs(p, 0755)) return err;
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return win::ErrnoError("mkdir", p, errno);
  if (!S_ISDIR(st.st_mode)) return win::ErrnoError("mkdir", p, ENOTDIR);
  return {};
}

Error localFsImpl::Move(const structs::Path& from, const structs::Path& to) {
  if (!usable(from)) return badPath(from);
  if (!usable(to)) return badPath(to);
  if (rename(from.String().c_str(), to.String().c_str()) != 0) {
    return win::ErrnoError("rename", from.String() + " " + to.String(), errno);
  }
  return {};
}

Result<std::unique_ptr<interceptor::File>> localFsImpl::OpenFile(const structs::Path& path, int flags,
                                                                 uint32_t mode) {
  if (!usable(path)) return Fail(badPath(path));
  const std::string& p = path.String();
  int fd = open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(win::ErrnoError("open", p, errno));
  return std::make_unique<interceptor::File>(fd, p);
}

Result<std::unique_ptr<interceptor::File>> localFsImpl::Open(const structs::Path& path) {
  return OpenFile(path, O_RDONLY, 0);
}

Result<std::unique_ptr<interceptor::File>> localFsImpl::Create(const structs::Path& path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

Error localFsImpl::Chmod(const structs::Path& path, uint32_t mode) {
  if (!usable(path)) return badPath(path);
  const std::string& p = path.String();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return win::ErrnoError("chmod", p, errno);
  // chmod(2) would change the link's target, which may lie outside the tree.
  if (S_ISLNK(st.st_mode)) return win::ErrnoError("chmod", p, ELOOP);
  if (chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) return win::ErrnoError("chmod", p, errno);
  return {};
}

}  // namespace orvane::sync
