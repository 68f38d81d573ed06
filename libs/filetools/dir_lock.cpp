#include "libs/filetools/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/pkg/win/platform.h"
#include "internal/pkg/win/sys.h"

namespace orvane::libs::filetools {

const Error ErrLocked = Error::Sentinel("directory is locked by another holder");

namespace {

constexpr const char* kLockName = ".__lock__";

std::string lockPathOf(const std::string& targetDir) {
  return targetDir.empty() || targetDir.back() == '/' ? targetDir + kLockName : targetDir + "/" + kLockName;
}

// The open file is still the one the path names.
bool sameFile(int fd, const std::string& path) {
  struct stat mine, there;
  return fstat(fd, &mine) == 0 && lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
         mine.st_ino == there.st_ino;
}

class dirLock : public DirLock {
 public:
  dirLock(int fd, std::string path) : lockFile_(fd), path_(std::move(path)) {}
  ~dirLock() override { Unlock(); }

  Error Unlock() override {
    if (lockFile_ < 0) return {};
    Error err;
    // Remove the file while still holding the lock, and only if the path
    // still names our file: a holder that came after a stale removal must
    // not lose its lock file to us.
    if (sameFile(lockFile_, path_)) {
      if (unlink(path_.c_str()) != 0) err = win::ErrnoError("remove", path_, errno);
    }
    if (close(lockFile_) != 0 && !err) err = win::ErrnoError("close", path_, errno);
    lockFile_ = -1;
    return err;
  }

 private:
  int lockFile_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<DirLock>> New(const std::string& targetDir) {
  const std::string path = lockPathOf(targetDir);
  // A holder that unlocks removes the file; whoever opened the old file just
  // before that holds a lock on a name that no longer exists. Check that the
  // locked file is still the one at the path, and start over if not.
  for (int attempt = 0; attempt < 16; ++attempt) {
    UnHide(path);  // may not exist yet
    // Never truncate: the file may be another holder's.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return Fail(win::ErrnoError("open", path, errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      close(fd);
      if (e == EWOULDBLOCK) return Fail(Error::Wrap(ErrLocked, path));
      return Fail(win::ErrnoError("lock", path, e));
    }
    if (sameFile(fd, path)) {
      Hide(path);
      return std::unique_ptr<DirLock>(std::make_unique<dirLock>(fd, path));
    }
    close(fd);
  }
  return Fail(Error::Wrap(ErrLocked, path));
}

Result<bool> RemoveIfStale(const std::string& targetDir) {
  const std::string path = lockPathOf(targetDir);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return Fail(win::ErrnoError("open", path, errno));
  }
  // Only what a holder leaves: an empty regular file nobody holds. The
  // file is removed while its lock is ours, and only if the path still
  // names it, so a holder that came meanwhile keeps its file.
  struct stat st {};
  bool removed = false;
  Error err;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      sameFile(fd, path)) {
    if (unlink(path.c_str()) == 0) {
      removed = true;
    } else {
      err = win::ErrnoError("remove", path, errno);
    }
  }
  close(fd);
  if (err) return Fail(err);
  return removed;
}

Error Hide(const std::string& path) { return win::CurrentPlatform()->SetHidden(path, true); }
Error UnHide(const std::string& path) { return win::CurrentPlatform()->SetHidden(path, false); }

}  // namespace orvane::libs::filetools
