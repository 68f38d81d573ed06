// localFsImpl: the LocalFs of this platform.
//
// Identity comes from the platform (device and inode; the record keeps the
// full inode), deletion goes to the user's trash, and a symbolic link is
// never followed: it is listed as FileType 2, and opening, listing or
// changing the mode through one fails.
//
// The only state is process-wide: the registered roots of synced folders.
// A path below one is resolved from the root's real folder, component by
// component, with no link followed (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else a walk with O_NOFOLLOW),
// and the operation then acts on the last name inside the folder reached.
// Paths outside every root are used as they are given.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/sync/local_fs.h"

namespace orvane::sync {

class localFsImpl final : public LocalFs {
 public:
  Error CheckFilenameLength(std::string_view path, bool isFile) override;
  Error Chmod(const structs::Path& path, uint32_t mode) override;
  Result<std::unique_ptr<interceptor::File>> Create(const structs::Path& path) override;
  Result<bool> FileExist(const structs::Path& path) override;
  Result<structs::LocalFileInfo> GetFileInfo(const structs::Path& path) override;
  bool IsNoSuchFileError(const Error& err) override;
  bool IsOpenInExclusiveMode(const structs::Path& path) override;
  Result<std::vector<structs::LocalFileInfo>> List(const structs::Path& folder, ListProgress progress,
                                                   CancelCheck cancel = nullptr) override;
  Error Mkdir(const structs::Path& path) override;
  Error Move(const structs::Path& from, const structs::Path& to) override;
  Result<bool> MoveNoReplace(const structs::Path& from, const structs::Path& to) override;
  Result<std::unique_ptr<interceptor::File>> Open(const structs::Path& path) override;
  Result<std::unique_ptr<interceptor::File>> OpenFile(const structs::Path& path, int flags, uint32_t mode) override;
  Error Remove(const structs::Path& path) override;
  Result<SyncRootHandle> RegisterSyncRoot(const structs::Path& root) override;
};

std::shared_ptr<LocalFs> newLocalFs();

// For tests: resolve below synced roots by walking the components, as on
// kernels without openat2.
void useComponentWalk(bool on);

// Entries read from a folder per batch (and per progress report).
inline constexpr size_t kListBatch = 1000;

}  // namespace orvane::sync
