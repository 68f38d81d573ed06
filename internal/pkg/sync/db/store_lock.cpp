#include "internal/pkg/sync/db/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "libs/fmtv/fmtv.h"

namespace orvane::sync::db {

const Error ErrStoreInUse = Error::Sentinel("the store is in use by another process");

namespace {

Error inUse(const std::string& path) {
  return Error::WrapWithMessage(ErrStoreInUse, libs::Sprintf("lock %v: the store is in use by another process", path));
}

Error systemError(const std::string& what, const std::string& path, int err) {
  return Error(libs::Sprintf("%v %v: %v", what, path, std::strerror(err)));
}

int openDir(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

StoreDirLock::StoreDirLock(StoreDirLock&& other) noexcept
    : dirFd_(std::exchange(other.dirFd_, -1)), engineLockFd_(std::exchange(other.engineLockFd_, -1)) {}

StoreDirLock& StoreDirLock::operator=(StoreDirLock&& other) noexcept {
  if (this != &other) {
    Release();
    dirFd_ = std::exchange(other.dirFd_, -1);
    engineLockFd_ = std::exchange(other.engineLockFd_, -1);
  }
  return *this;
}

void StoreDirLock::Release() {
  // The record lock on LOCK goes with its descriptor. No store of this
  // process has that file open while the directory is held here, so the
  // close takes no lock of another store with it.
  closeFd(engineLockFd_);
  closeFd(dirFd_);
}

bool StoreDirLock::Names(const std::string& path) const {
  if (dirFd_ < 0) return true;
  struct stat held {};
  struct stat now {};
  if (::fstat(dirFd_, &held) != 0 || ::stat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

Result<StoreDirLock> LockStoreDirForOpen(const std::string& path) {
  StoreDirLock hold;
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return hold;
  hold.dirFd_ = openDir(path);
  if (hold.dirFd_ < 0) return hold;
  if (::flock(hold.dirFd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    hold.Release();
    if (err == EWOULDBLOCK) return Fail(inUse(path));
  }
  return hold;
}

Result<StoreDirLock> LockStoreDirForRemoval(const std::string& path) {
  StoreDirLock hold;
  hold.dirFd_ = openDir(path);
  if (hold.dirFd_ < 0) {
    const int err = errno;
    // Nothing there, or no directory (then no store either).
    if (err == ENOENT || err == ENOTDIR) return hold;
    return Fail(systemError("cannot open the store", path, err));
  }
  if (::flock(hold.dirFd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return Fail(inUse(path));

  const std::string lockFile = path + "/LOCK";
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  hold.engineLockFd_ = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  if (hold.engineLockFd_ >= 0) {
    if (::fcntl(hold.engineLockFd_, F_SETLK, &whole) != 0) {
      const int err = errno;
      if (err == EAGAIN || err == EACCES) return Fail(inUse(path));
      return Fail(systemError("cannot lock", lockFile, err));
    }
    return hold;
  }
  if (errno == ENOENT) return hold;
  // A LOCK file of another user: it cannot be locked from here, but it can
  // be asked about.
  hold.engineLockFd_ = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (hold.engineLockFd_ < 0) return Fail(systemError("cannot open", lockFile, errno));
  if (::fcntl(hold.engineLockFd_, F_GETLK, &whole) != 0) return Fail(systemError("cannot ask about", lockFile, errno));
  if (whole.l_type != F_UNLCK) return Fail(inUse(path));
  return hold;
}

}  // namespace orvane::sync::db
