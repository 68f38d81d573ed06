// The Linux implementation of the platform seam.
//
//   roaming app data   -> $XDG_CONFIG_HOME (default ~/.config)
//   Program Files (x86)-> $ORVANE_PROGRAM_FILES (default /opt)
//   recycle bin        -> the freedesktop.org Trash (trash.h)
//   drive type         -> statfs file-system magic
//   hidden attribute   -> nothing to do: our hidden files' names begin with "."
//   open with shell    -> xdg-open from PATH, posix_spawn with an argument vector
//   free space         -> statvfs
//   file identity      -> st_dev + st_ino
//   exclusive open     -> another process's fcntl write lock (/proc/locks)
//   dynamic libraries  -> dlopen / dlsym / dlclose
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pkg/win/child_reaper.h"
#include "internal/pkg/win/platform.h"

namespace orvane::win {

class LinuxPlatform : public Platform {
 public:
  Result<std::string> GetKnownFolder(KnownFolder folder, bool create) override;
  Error MoveToTrash(const std::string& path) override;
  DriveType GetDriveType(const std::string& path) override;
  Error SetHidden(const std::string& path, bool hidden) override;
  Error OpenWithShell(const std::string& path) override;
  Result<uint64_t> FreeSpace(const std::string& path) override;
  Result<FileId> GetFileId(const std::string& path) override;
  bool IsOpenExclusively(const std::string& path) override;
  Result<void*> LoadLibrary(const std::string& path) override;
  Result<void*> GetProcAddress(void* library, const std::string& name) override;
  Error FreeLibrary(void* library) override;

  // Blocks until every handler started by OpenWithShell has ended and been
  // reaped.
  void WaitForChildren() { reaper_.WaitAll(); }

 private:
  ChildReaper reaper_;
};

// The drive type a statfs f_type stands for. Network and FUSE file systems
// count as remote, tmpfs and ramfs as RAM disks, optical formats as CD-ROM,
// everything else as fixed. GetDriveType looks a FUSE volume up again with
// FuseDriveType, since FUSE also mounts local disks.
DriveType DriveTypeFromMagic(uint64_t magic);

// The drive type of a FUSE volume, by the file-system type that the text of
// /proc/self/mountinfo gives for device `major`:`minor`: "fuseblk" is a
// local block device (an NTFS or exFAT disk mounted through FUSE) and counts
// as fixed; every other FUSE type (sshfs, rclone, ...) and a device that is
// not listed count as remote.
DriveType FuseDriveType(std::string_view mountinfo, unsigned major, unsigned minor);

// Whether the text of /proc/locks shows a write lock of a process other than
// `self` on the file (device, inode). Waiting requests ("->") do not count.
bool HasForeignWriteLock(std::string_view procLocks, uint64_t device, uint64_t inode, int64_t self);

}  // namespace orvane::win
