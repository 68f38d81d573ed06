// A lock on a directory, so that two processes never work in one folder's
// state at the same time.
//
// The lock is an exclusive flock on the hidden file ".__lock__" in the
// directory. The kernel drops it when the holder dies, so a crash leaves a
// stale file but never a stale lock.
#pragma once

#include <memory>
#include <string>

#include "libs/core/error.h"

namespace orvane::libs::filetools {

// Another holder has the directory locked.
extern const Error ErrLocked;  // "directory is locked by another holder"

class DirLock {
 public:
  virtual ~DirLock() = default;
  // Releases the lock and removes the lock file, unless the file at the
  // path is no longer ours. Calling it again does nothing.
  virtual Error Unlock() = 0;
};

// Takes the lock of `targetDir` without waiting: ErrLocked (wrapped) when
// another holder has it, the system's error when the file cannot be opened.
// Dropping the lock without Unlock releases it too.
Result<std::unique_ptr<DirLock>> New(const std::string& targetDir);

// Removes the lock file of `targetDir` when its holder is gone (a process
// that died without unlocking leaves it behind): true when one was removed.
// A lock file that is held, that is not an empty regular file, or that
// is missing is left alone (false).
Result<bool> RemoveIfStale(const std::string& targetDir);

// Sets or clears the hidden attribute. Fails for a path that holds a NUL or
// whose attributes cannot be read.
Error Hide(const std::string& path);
Error UnHide(const std::string& path);

}  // namespace orvane::libs::filetools
