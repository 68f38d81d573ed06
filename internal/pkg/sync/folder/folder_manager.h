// FolderManager: the registry of the sync folders of one login.
//
// It builds, starts, stops, destroys and moves folders, keeps their
// configurations in the per-user common store, refuses folders that overlap
// existing ones, feeds the status socket, stops the running folders while
// the network is broken and starts exactly those again, and re-creates
// folders that failed with growing delays. Its Stop answers once every
// folder it owns (also those it replaced) has stopped.
//
// Locks, in the order they may be taken:
//   registryLock_  shared by every create, start and re-creation for the
//                  whole of its work; exclusive while Stop leaves "running".
//                  So no folder is added or started once Stop has begun;
//   createLock_    one create (or move) at a time: the overlap check and the
//                  entry in the map cannot interleave;
//   a folder's own locks (a folder reports its status under them);
//   statusLock_    the manager's status, the waiting answers and the
//                  handling of status reports;
//   mapLock_       the maps (folders, retiring folders, network-stopped
//                  roots, manual stops, re-creation tasks); a leaf.
// No folder is called, started, stopped or dropped while statusLock_ or
// mapLock_ is held: references leave the maps under the lock and are let go
// after it. Folders' callbacks hold the manager weakly; work they cause
// that may wait (error handling, network loss) runs on the manager's own
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/folder/file_status_manager.h"
#include "internal/pkg/sync/folder/folder.h"
#include "internal/pkg/sync/folder/new_folder.h"
#include "internal/pkg/sync/holder.h"
#include "libs/clock/clock.h"
#include "libs/core/error.h"

namespace orvane::sync {

// "running", "stopping" or "stopped".
using FolderManagerStatus = std::string;
inline const FolderManagerStatus FolderManagerRunning = "running";
inline const FolderManagerStatus FolderManagerStopping = "stopping";
inline const FolderManagerStatus FolderManagerStopped = "stopped";

class FolderManager {
 public:
  using Path = structs::Path;
  virtual ~FolderManager() = default;

  virtual Error AddFolderExcludePath(const Path& root, const std::vector<Path>& paths) = 0;
  // Moves the folder to a new local root, keeping its id. The new root is
  // checked first; when the folder cannot be built there, the old one
  // stays as it was.
  virtual Error ChangeFolderPath(uint64_t folderId, const Path& newRoot) = 0;
  // The checks CreateFolder makes before it builds anything (overlaps, the
  // store directory, sync mode, extra data, delete options), without
  // making or changing anything. An overlap that IgnoreExistError lets pass
  // is no error and sets *ignoredOverlap: CreateFolder would do nothing.
  virtual Error CheckFolder(const structs::SyncConfig& config, bool* ignoredOverlap) = 0;
  virtual Error CreateFolder(structs::SyncConfig config) = 0;
  virtual Error DelFolderExcludePath(const Path& root, const std::vector<Path>& paths) = 0;
  // Never fails: a folder that is missing is already gone.
  virtual Error DestroyFolder(const Path& root) = 0;
  virtual Result<FolderInfo> FolderStatus(const Path& root) = 0;
  // Oldest first; empty when there are no folders.
  virtual folderArray FoldersStatus() = 0;
  virtual Result<structs::SyncSetting> GetFolderSetting(uint64_t folderId) = 0;
  virtual Result<BlacklistPage> ListFolderBlacklist(const Path& root, int64_t offset, int64_t limit) = 0;
  virtual Error SetFolderSetting(uint64_t folderId, const structs::SyncSetting& setting) = 0;
  virtual Error StartFolder(const Path& root, bool force, bool tryRecreate) = 0;
  virtual FolderManagerStatus Status() = 0;
  // Stops every folder; `stopped` runs once all have stopped (at once when
  // the manager has stopped already). Every call is answered.
  virtual void Stop(std::function<void()> stopped) = 0;
  virtual Error StopFolder(const Path& root, bool persist, const std::string& msg, bool deepStop, bool waitToStop,
                           const StoppedBy& stoppedBy) = 0;
  virtual void resumeAllDueToNetworkResume() = 0;
  virtual void stopAllDueToBrokenNetwork() = 0;
};

struct folderManagerOptions {
  // How folders are built (engines, watcher, the folders' clock).
  newFolderOptions folder;
  // The re-creation timers and the waits of StopFolder; the real clock when
  // empty.
  std::shared_ptr<libs::Clock> clock;
  // How the service client's errors are classified; the primary service's
  // when empty.
  std::shared_ptr<const RemoteErrorPredicates> remote;
  // The status socket; NewFileStatusManager() when empty.
  std::function<std::unique_ptr<FileStatusManager>()> newFileStatusManager;
  // Whether a local root lies on a network drive; driveinfo's test when
  // empty.
  std::function<bool(const std::string&)> isNetworkDrive;
  // The watch for removals below a root whose disk was full; a recursive
  // watcher of removals when empty.
  folderWatcherFactory newRemovalWatcher;
};

// The directory, below the login's folder-store directory, that keeps the
// stores of a folder on a network drive: the local root with every "/",
// "\" and ":" made "_", then "-" and the folder id, then ".db". The id
// keeps two roots that differ only in those characters apart.
std::string folderDbDirName(const structs::Path& localRoot, uint64_t folderId);

// Builds the manager and restores the stored folders. The manager comes
// back also with an error (holding what it could restore); the status
// socket is then not started.
std::pair<std::shared_ptr<FolderManager>, Error> NewFolderManager(
    std::shared_ptr<Holder> holder, std::function<void(const FolderManagerStatus&)> statusHandler,
    bool clearSyncRecords, folderManagerOptions options = {});

}  // namespace orvane::sync
