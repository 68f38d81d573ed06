// The hold of a store directory.
//
// LevelDB's own lock (a record lock on the store's LOCK file) keeps a second
// process from opening a store, but not from moving the store's directory
// away: a folder built anew over the same local root would move a live
// store of another process to the trash and start one of its own. So every
// store opened here also holds a lock on its directory for as long as it is
// open, and a store directory is removed or replaced only under that lock.
//
// The directory lock is an flock(2) lock: unlike the record locks, closing
// some other descriptor of the same file never lets it go, and a second
// hold is refused in the same process too.
#pragma once

#include <string>

#include "libs/core/error.h"

namespace orvane::sync::db {

// Someone (another process, or another store of this one) has the store open.
extern const Error ErrStoreInUse;

class StoreDirLock {
 public:
  StoreDirLock() = default;
  StoreDirLock(StoreDirLock&& other) noexcept;
  StoreDirLock& operator=(StoreDirLock&& other) noexcept;
  StoreDirLock(const StoreDirLock&) = delete;
  StoreDirLock& operator=(const StoreDirLock&) = delete;
  ~StoreDirLock() { Release(); }

  // Whether a lock is held (an empty hold stands for a directory that was
  // missing, or a file system without locks).
  bool Held() const { return dirFd_ >= 0; }
  // Whether `path` still names the directory that is held (it was not moved
  // away in the meantime). True for an empty hold.
  bool Names(const std::string& path) const;
  void Release();

 private:
  friend Result<StoreDirLock> LockStoreDirForOpen(const std::string& path);
  friend Result<StoreDirLock> LockStoreDirForRemoval(const std::string& path);

  int dirFd_ = -1;
  int engineLockFd_ = -1;  // the store's LOCK file, taken for a removal
};

// Makes the directory when it is missing and takes its lock for a store
// about to be opened there: ErrStoreInUse while it is held. Where the
// directory cannot be made or locked for another reason the hold is empty,
// and the engine's open reports what is wrong.
Result<StoreDirLock> LockStoreDirForOpen(const std::string& path);

// Takes the lock of a store directory that is to be removed or replaced,
// and LevelDB's own lock of the store as well (a process that holds only
// that one counts too): ErrStoreInUse while a store is open over it. Keep
// the hold until the directory is gone. A missing directory gives an empty
// hold; one that cannot be opened to be locked is an error.
Result<StoreDirLock> LockStoreDirForRemoval(const std::string& path);

}  // namespace orvane::sync::db
