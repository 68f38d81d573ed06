#include "internal/pkg/sync/backend/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/win/platform.h"
#include "internal/pkg/win/shell.h"
#include "internal/pkg/win/sys.h"

namespace orvane::sync {

namespace {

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


// ---- synced roots ------------------------------------------------------------

struct syncRoot {
  std::string configured;  // as the folder named it
  std::string real;        // resolved once, when registered
};

// Process-wide: the holder hands out fresh LocalFs objects, and the remote
// file system has one of its own; all of them must keep to the same roots.
struct rootRegistry {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<const syncRoot>> roots;  // guarded by mu
};

rootRegistry& registry() {
  static auto* r = new rootRegistry;  // never destroyed: handles may outlive main
  return *r;
}

// What a registered root held while registered; removes it when dropped.
struct rootRegistration {
  std::shared_ptr<const syncRoot> root;
  ~rootRegistration() {
    if (!root) return;
    auto& r = registry();
    std::unique_lock lk(r.mu);
    std::erase(r.roots, root);
  }
};

// The part of `path` below `root`: nullopt when it is not at or below it,
// "" for the root itself.
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
  if (root == "/") {
    if (!path.starts_with('/')) return std::nullopt;
    return path.substr(1);
  }
  if (!path.starts_with(root)) return std::nullopt;
  if (path.size() == root.size()) return std::string_view();
  if (path[root.size()] != '/') return std::nullopt;
  return path.substr(root.size() + 1);
}

struct rootedPath {
  std::string real;  // the root's real path
  std::string rel;   // below it; empty for the root itself
};

// The innermost registered root that holds the path (by the name it was
// registered with or by its real path).
std::optional<rootedPath> findRoot(const std::string& path) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  std::optional<rootedPath> best;
  size_t bestLen = 0;
  for (const auto& root : r.roots) {
    for (const std::string* form : {&root->configured, &root->real}) {
      auto rel = below(path, *form);
      if (!rel || (best && form->size() <= bestLen)) continue;
      best = rootedPath{root->real, std::string(*rel)};
      bestLen = form->size();
    }
  }
  return best;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The refusal of a path that leads through a link (ELOOP) or out of its
// synced folder (EXDEV).
Error refused(const std::string& path, int err) {
  const char* why = err == EXDEV ? "leads out of the synced folder" : "leads through a symbolic link";
  return Error::Typed(path + ": " + why, win::SystemError{err});
}

Error openError(const std::string& what, const std::string& path, int err) {
  if (err == ELOOP || err == EXDEV) return refused(path, err);
  return win::ErrnoError(what, path, err);
}

std::atomic<bool> componentWalkOnly{false};
std::atomic<bool> openat2Missing{false};

// A descriptor that is closed with its owner.
class fdHolder {
 public:
  fdHolder() = default;
  explicit fdHolder(int fd) : fd_(fd) {}
  fdHolder(fdHolder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fdHolder& operator=(fdHolder&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~fdHolder() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Is the entry `name` of the folder `dir` a symbolic link?
bool isLink(int dir, const std::string& name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the folder `rel` (components without "." or "..") below the open
// folder `root` without following any link: with openat2 where the kernel
// has it, else one component at a time. Returns the descriptor or -errno.
int openBeneath(int root, const std::vector<std::string>& rel) {
  if (!componentWalkOnly.load() && !openat2Missing.load()) {
    std::string joined;
    for (const auto& c : rel) joined += (joined.empty() ? "" : "/") + c;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = syscall(SYS_openat2, root, joined.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      int err = errno;
      // A rename elsewhere on the volume while resolving: ask again.
      if ((err == EAGAIN || err == EINTR) && attempt < 16) continue;
      // Old kernels, and sandboxes that filter the call.
      if (err == ENOSYS || err == EPERM) {
        openat2Missing.store(true);
        break;
      }
      return -err;
    }
  }
  fdHolder cur;
  int at = root;
  for (const auto& c : rel) {
    int fd = openat(at, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // O_PATH with O_NOFOLLOW opens a link itself, which is no folder.
      if (err == ENOTDIR && isLink(at, c)) err = ELOOP;
      return -err;
    }
    cur = fdHolder(fd);
    at = fd;
  }
  // No component: the root itself, as a descriptor of its own.
  if (cur.get() < 0) {
    int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? -errno : fd;
  }
  return cur.release();
}

// Where an operation acts: the entry `name` of the folder `dir`. Outside
// every synced root that is the path itself (dir AT_FDCWD); below one it is
// the last component in its parent folder, reached without following links.
struct location {
  fdHolder owned;
  int dir = AT_FDCWD;
  std::string name;
  std::string real;  // the whole path, for calls that take one
};

std::vector<std::string> splitComponents(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view c = rel.substr(0, slash);
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

Result<location> locate(const structs::Path& path) {
  const std::string& p = path.String();
  location loc;
  auto root = findRoot(p);
  if (!root) {
    loc.name = p;
    loc.real = p;
    return loc;
  }
  std::vector<std::string> comps = splitComponents(root->rel);
  for (const auto& c : comps) {
    if (c == "..") return Fail(refused(p, EXDEV));
  }
  if (comps.empty()) {
    loc.name = root->real;
    loc.real = root->real;
    return loc;
  }
  loc.name = comps.back();
  comps.pop_back();
  loc.real = root->real;
  for (const auto& c : comps) loc.real = joinPath(loc.real, c);
  loc.real = joinPath(loc.real, loc.name);

  // The root was resolved when it was registered: it is opened as it stands
  // now, and a link put in its place is refused too.
  fdHolder rootFd(open(root->real.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (rootFd.get() < 0) return Fail(openError("open", root->real, errno));
  if (comps.empty()) {
    loc.owned = std::move(rootFd);
  } else {
    int fd = openBeneath(rootFd.get(), comps);
    if (fd < 0) return Fail(openError("open", p, -fd));
    loc.owned = fdHolder(fd);
  }
  loc.dir = loc.owned.get();
  return loc;
}

// Makes every folder of `comps` below the open folder `root`, refusing a
// link or a file on the way.
Error mkdirsBeneath(int root, const std::vector<std::string>& comps, const std::string& path) {
  fdHolder cur;
  int at = root;
  for (const auto& c : comps) {
    if (mkdirat(at, c.c_str(), 0755) != 0 && errno != EEXIST) return win::ErrnoError("mkdir", path, errno);
    int fd = openat(at, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOTDIR && isLink(at, c)) return refused(path, ELOOP);
      return win::ErrnoError("mkdir", path, err);
    }
    cur = fdHolder(fd);
    at = fd;
  }
  return {};
}

}  // namespace


std::shared_ptr<LocalFs> newLocalFs() { return std::make_shared<localFsImpl>(); }

Error localFsImpl::CheckFilenameLength(std::string_view path, bool /*isFile*/) {
  // However light a name weighs, the local file system stores no name of
  // more bytes than this.
  for (const std::string& name : structs::NewPath(path).Components()) {
    if (name.size() > kMaxNameBytes) return Error("文件名长度不能超过255个字节长度");
  }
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

namespace {

// The record of the entry `name` in the folder `dir`; `real` is its whole
// path, for the platform's identity. One stat of the entry itself (a link
// is not followed) gives its times and the device and inode the identity
// is made of.
// `nameIsLast`: `name` is the path's last component as it stands.
Result<structs::LocalFileInfo> fileInfoAt(win::Platform& platform, int dir, const std::string& name,
                                          structs::Path path, const std::string& real, bool nameIsLast = false) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(win::ErrnoError("stat", path.String(), errno));
  }
  auto id = platform.GetListedFileId(real, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  if (!id) return Fail(id.error());
  structs::LocalFileInfo info;
  info.Filename = nameIsLast ? name : path.GetFileName();
  info.Path = std::move(path);
  info.Inode = id->Inode;
  info.ModTime = st.st_mtime < 0 ? 0 : static_cast<int64_t>(st.st_mtime);
  info.ModTimeNs = st.st_mtime < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.ChangeTimeNs = st.st_ctime < 0 ? 0 : static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  info.Device = id->Device;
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

}  // namespace

void useComponentWalk(bool on) { componentWalkOnly.store(on); }

Result<SyncRootHandle> localFsImpl::RegisterSyncRoot(const structs::Path& root) {
  if (!usable(root) || root.String().front() != '/') return Fail(badPath(root));
  std::unique_ptr<char, decltype(&std::free)> real(realpath(root.String().c_str(), nullptr), &std::free);
  if (!real) return Fail(win::ErrnoError("resolve", root.String(), errno));
  struct stat st;
  if (stat(real.get(), &st) != 0) return Fail(win::ErrnoError("resolve", root.String(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(win::ErrnoError("resolve", root.String(), ENOTDIR));
  auto entry = std::make_shared<const syncRoot>(syncRoot{root.String(), real.get()});
  {
    auto& r = registry();
    std::unique_lock lk(r.mu);
    r.roots.push_back(entry);
  }
  auto registration = std::make_shared<rootRegistration>();
  registration->root = std::move(entry);
  return SyncRootHandle(std::move(registration));
}

Result<structs::LocalFileInfo> localFsImpl::GetFileInfo(const structs::Path& path) {
  if (!usable(path)) return Fail(badPath(path));
  auto loc = locate(path);
  if (!loc) return Fail(loc.error());
  return fileInfoAt(*win::CurrentPlatform(), loc->dir, loc->name, path, loc->real);
}

Result<std::vector<structs::LocalFileInfo>> localFsImpl::List(const structs::Path& folder, ListProgress progress,
                                                              CancelCheck cancel) {
  if (!usable(folder)) return Fail(badPath(folder));
  const std::string& p = folder.String();
  auto loc = locate(folder);
  if (!loc) return Fail(loc.error());
  int fd = openat(loc->dir, loc->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link is no folder to list, but it is not missing either.
    int err = errno;
    if (err == ENOTDIR && isLink(loc->dir, loc->name)) return Fail(refused(p, ELOOP));
    return Fail(win::ErrnoError("open", p, err));
  }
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
  const auto platform = win::CurrentPlatform();
  const structs::Path::Children children(folder);
  // The whole path of each entry, made in one buffer: the folder's part once.
  std::string real = joinPath(loc->real, "");
  const size_t realFolder = real.size();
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
    // Grown once per batch, not by doubling: each large allocation may make
    // the allocator sweep its free lists first.
    out.reserve(out.size() + batch.size());
    count += static_cast<int64_t>(batch.size());
    if (progress) progress(count);
    for (std::string& name : batch) {
      if (cancel && cancel()) return Fail(ErrCanceled);
      // A name that is no single component here (a "\" in it) cannot be
      // taken to the service; it stays in the list, to be skipped.
      bool nameIsLast = false;
      auto child = children.SafeChild(name, &nameIsLast);
      if (!child) {
        out.push_back(unreadableEntry(std::move(name)));
        continue;
      }
      // Read through the open folder: the entry is the one listed here,
      // whatever happens to the path meanwhile.
      real.resize(realFolder);
      real.append(name);
      auto info = fileInfoAt(*platform, fd, name, std::move(*child), real, nameIsLast);
      out.push_back(info ? std::move(*info) : unreadableEntry(std::move(name)));
    }
  }
  return out;
}

Result<bool> localFsImpl::FileExist(const structs::Path& path) {
  if (!usable(path)) return Fail(badPath(path));
  auto loc = locate(path);
  if (!loc) {
    if (isMissing(win::ErrnoOf(loc.error()))) return false;
    return Fail(loc.error());
  }
  struct stat st;
  if (fstatat(loc->dir, loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (isMissing(errno)) return false;
  return Fail(win::ErrnoError("stat", path.String(), errno));
}

bool localFsImpl::IsNoSuchFileError(const Error& err) { return isMissing(win::ErrnoOf(err)); }

bool localFsImpl::IsOpenInExclusiveMode(const structs::Path& path) {
  if (!usable(path)) return false;
  auto loc = locate(path);
  if (!loc) return false;
  auto info = fileInfoAt(*win::CurrentPlatform(), loc->dir, loc->name, path, loc->real);
  if (!info || info->FileType != structs::FileTypeFile) return false;
  return win::CurrentPlatform()->IsOpenExclusively(loc->real);
}

Error localFsImpl::Remove(const structs::Path& path) {
  if (!usable(path)) return badPath(path);
  const std::string& p = path.String();
  auto loc = locate(path);
  if (!loc) return isMissing(win::ErrnoOf(loc.error())) ? Error() : loc.error();
  struct stat st;
  if (fstatat(loc->dir, loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (isMissing(errno)) return {};
    return win::ErrnoError("stat", p, errno);
  }
  win::SHFILEOPSTRUCTW op;
  op.wFunc = win::FO_DELETE;
  op.pFrom = {loc->real};
  op.fFlags = win::FOF_SILENT | win::FOF_NOCONFIRMATION | win::FOF_ALLOWUNDO | win::FOF_NOCONFIRMMKDIR |
              win::FOF_NOERRORUI;
  Error err = win::SHFileOperation(op);
  if (!err) return {};
  // The user's data is never deleted for good behind their back; only our
  // own temporary files may go when the trash cannot take them. They are
  // never folders: a folder of that name is not ours.
  if (isOwnTemporaryFile(path.GetFileName()) && !S_ISDIR(st.st_mode)) {
    if (unlinkat(loc->dir, loc->name.c_str(), 0) != 0 && errno != ENOENT) {
      return Error::Wrap(err, "remove " + p + ": " + std::strerror(errno));
    }
    return {};
  }
  return err;
}

Error localFsImpl::Mkdir(const structs::Path& path) {
  if (!usable(path)) return badPath(path);
  const std::string& p = path.String();
  auto root = findRoot(p);
  if (root && !root->rel.empty()) {
    std::vector<std::string> comps = splitComponents(root->rel);
    for (const auto& c : comps) {
      if (c == "..") return refused(p, EXDEV);
    }
    fdHolder rootFd(open(root->real.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (rootFd.get() < 0) return openError("open", root->real, errno);
    return mkdirsBeneath(rootFd.get(), comps, p);
  }
  const std::string& dir = root ? root->real : p;
  struct stat st;
  // Most calls find the folder there already (every download makes sure of
  // its parent): one look then answers what creating each level would.
  if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (Error err = win::MakeDirs(dir, 0755)) return err;
  if (lstat(dir.c_str(), &st) != 0) return win::ErrnoError("mkdir", p, errno);
  if (!S_ISDIR(st.st_mode)) return win::ErrnoError("mkdir", p, ENOTDIR);
  return {};
}

Error localFsImpl::Move(const structs::Path& from, const structs::Path& to) {
  if (!usable(from)) return badPath(from);
  if (!usable(to)) return badPath(to);
  auto src = locate(from);
  if (!src) return src.error();
  auto dst = locate(to);
  if (!dst) return dst.error();
  if (renameat(src->dir, src->name.c_str(), dst->dir, dst->name.c_str()) != 0) {
    return win::ErrnoError("rename", from.String() + " " + to.String(), errno);
  }
  return {};
}

Result<bool> localFsImpl::MoveNoReplace(const structs::Path& from, const structs::Path& to) {
  if (!usable(from)) return Fail(badPath(from));
  if (!usable(to)) return Fail(badPath(to));
  auto src = locate(from);
  if (!src) return Fail(src.error());
  auto dst = locate(to);
  if (!dst) return Fail(dst.error());
  if (renameat2(src->dir, src->name.c_str(), dst->dir, dst->name.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int err = errno;
  if (err == EEXIST) return false;
  // A file system that cannot refuse in the rename itself: a look, then
  // the move.
  if (err == EINVAL || err == ENOSYS) return LocalFs::MoveNoReplace(from, to);
  return Fail(win::ErrnoError("rename", from.String() + " " + to.String(), err));
}

Result<std::unique_ptr<interceptor::File>> localFsImpl::OpenFile(const structs::Path& path, int flags,
                                                                 uint32_t mode) {
  if (!usable(path)) return Fail(badPath(path));
  const std::string& p = path.String();
  auto loc = locate(path);
  if (!loc) return Fail(loc.error());
  int fd = openat(loc->dir, loc->name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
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
  auto loc = locate(path);
  if (!loc) return loc.error();
  struct stat st;
  if (fstatat(loc->dir, loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return win::ErrnoError("chmod", p, errno);
  // Changing a link's mode would change its target, which may lie outside
  // the tree.
  if (S_ISLNK(st.st_mode)) return win::ErrnoError("chmod", p, ELOOP);
  if (fchmodat(loc->dir, loc->name.c_str(), static_cast<mode_t>(mode), 0) != 0) {
    return win::ErrnoError("chmod", p, errno);
  }
  return {};
}

}  // namespace orvane::sync
