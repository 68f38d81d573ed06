// LocalFs: the only road from the sync code to the local disk.
//
// Paths are absolute. A symbolic link is never followed: it lists and stats
// as FileType 2 (skipped by the engines), and opening, changing the mode of
// or listing through a link at the last component fails. Below the root of
// a synced folder (RegisterSyncRoot) no link is followed anywhere in the
// path either: whatever leads through one, or out of the folder, is refused.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/plugins/interceptor/streams.h"
#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "libs/core/error.h"

namespace orvane::sync {

// Suffixes of the program's own temporary files beside a user's file: a
// download in progress, an encrypted copy being written.
inline constexpr std::string_view kDownloadTempSuffix = ".__download__";
inline constexpr std::string_view kCopyTempSuffix = ".__tmp__";
// Names of those files, in the current and in the earlier form: removed
// outright when the trash refuses them.
inline bool isOwnTemporaryFile(std::string_view name) {
  return name.ends_with(kDownloadTempSuffix) || name.ends_with(kCopyTempSuffix);
}
// The longest name, in bytes, that the local file systems store.
inline constexpr size_t kMaxNameBytes = 255;
// The longest name the service takes, in weight units.
inline constexpr int kMaxFilenameWeight = 242;
// 1 for a one-byte UTF-8 character, 2 for a longer one and for each byte
// that is not valid UTF-8.
int filenameWeight(std::string_view text);
// The longest start of `name` of at most `bytes` bytes that does not end
// inside a character.
std::string_view cutAtCharacter(std::string_view name, size_t bytes);

// Where a download of `target` keeps its bytes until it is whole: a hidden
// name beside it, the same for every attempt so that a later one continues
// the bytes. It fits in kMaxNameBytes whatever the target's name: a long
// name is cut (never inside a character) and gets a digest of the whole
// name, so that two long names never share a temporary file.
//
// `owner` (downloadTaskOwner of a transfer task) gives one download a
// temporary file of its own: ".<name>.<owner>.__download__". Two tasks that
// were ever given the same target then never write into one file.
structs::Path downloadTempPathOf(const structs::Path& target, std::string_view owner = {});
// The owner part of a transfer task's temporary file: "task-<id>".
std::string downloadTaskOwner(uint64_t taskId);
// Whether `name` is the temporary name of a transfer task's download of
// `targetName` (any task).
bool isOwnedDownloadTempOf(std::string_view name, std::string_view targetName);
// The temporary name earlier versions gave a download: the target's own
// name + kDownloadTempSuffix. Leftovers under it are still recognised and
// cleared, never synced.
structs::Path legacyDownloadTempPathOf(const structs::Path& target);
// Both names under which a download of `target` may have left its bytes.
inline std::array<structs::Path, 2> downloadTempPathsOf(const structs::Path& target) {
  return {downloadTempPathOf(target), legacyDownloadTempPathOf(target)};
}

// Called with the number of entries read so far.
using ListProgress = std::function<void(int64_t count)>;
// Asked before each entry; true stops the listing with ErrCanceled.
using CancelCheck = std::function<bool()>;
// Keeps a synced folder's root registered while it is held.
using SyncRootHandle = std::shared_ptr<void>;

class LocalFs {
 public:
  virtual ~LocalFs() = default;

  // Refuses a path whose names are too long for the service: each character
  // weighs 1 (one UTF-8 byte) or 2 (longer, or an invalid byte); a path under
  // 242 passes, else every name must weigh at most 242.
  virtual Error CheckFilenameLength(std::string_view path, bool isFile) = 0;
  virtual Error Chmod(const structs::Path& path, uint32_t mode) = 0;
  // Read-write, created or truncated, mode 0666.
  virtual Result<std::unique_ptr<interceptor::File>> Create(const structs::Path& path) = 0;
  // False without error when the path does not exist.
  virtual Result<bool> FileExist(const structs::Path& path) = 0;
  virtual Result<structs::LocalFileInfo> GetFileInfo(const structs::Path& path) = 0;
  // The error says that the path (or a folder on the way) does not exist.
  virtual bool IsNoSuchFileError(const Error& err) = 0;
  // Another program holds the file so that it cannot be read now; false for
  // folders and missing entries.
  virtual bool IsOpenInExclusiveMode(const structs::Path& path) = 0;
  // The entries of a folder, read in batches of 1000. An entry that cannot
  // be read comes back with only its name and FileType 2.
  virtual Result<std::vector<structs::LocalFileInfo>> List(const structs::Path& folder, ListProgress progress,
                                                           CancelCheck cancel = nullptr) = 0;
  // Makes the folder and its missing parents (0755); an existing folder is
  // no error.
  virtual Error Mkdir(const structs::Path& path) = 0;
  // Renames; an existing target file is replaced.
  virtual Error Move(const structs::Path& from, const structs::Path& to) = 0;
  // Renames unless an entry stands at the target: then false, and nothing
  // has moved. Where the system can, the look and the move are one step.
  virtual Result<bool> MoveNoReplace(const structs::Path& from, const structs::Path& to) {
    Result<bool> taken = FileExist(to);
    if (!taken) return Fail(taken.error());
    if (*taken) return false;
    if (Error err = Move(from, to)) return Fail(err);
    return true;
  }
  virtual Result<std::unique_ptr<interceptor::File>> Open(const structs::Path& path) = 0;
  // open(2) flags and mode.
  virtual Result<std::unique_ptr<interceptor::File>> OpenFile(const structs::Path& path, int flags,
                                                              uint32_t mode) = 0;
  // Moves the entry to the recycle bin; a missing path is no error.
  virtual Error Remove(const structs::Path& path) = 0;

  // Makes `root` the root of a synced folder while the returned handle is
  // held (by the folder, for as long as it runs). Every path below it is
  // then resolved inside the folder without following a symbolic link; a
  // path that leads through one, or out of the folder, is refused, so
  // nothing is read, written, moved or removed elsewhere. The root itself
  // is resolved once, here: a root that is a link stands for the folder it
  // points to now. Fails when the root cannot be resolved to a folder.
  // A double without this rule may hand out an empty handle.
  virtual Result<SyncRootHandle> RegisterSyncRoot(const structs::Path& root) {
    (void)root;
    return SyncRootHandle{};
  }
};

}  // namespace orvane::sync
