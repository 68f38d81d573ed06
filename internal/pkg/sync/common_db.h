// The per-user store of folder configurations, exclude paths, special folder
// settings and the sync log.
//
// A single-entry read that finds nothing returns the zero value and no error;
// deleting a missing entry succeeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/folder_status.h"
#include "internal/pkg/sync/records.h"
#include "libs/core/error.h"

namespace orvane::sync {

class CommonDb {
 public:
  using Path = structs::Path;
  virtual ~CommonDb() = default;

  // Records the folder as running (scanning, listening, transferring) or
  // not (every other status) together with its message. A folder without a
  // stored configuration is a not-found error.
  virtual Error ChangeSyncStatus(const Path& localRoot, const FolderStatus& status, const std::string& msg) = 0;
  // Empties the folder's log; the entries stay listed by mode.
  virtual Error ClearFolderFailLog(uint64_t folderId) = 0;
  // Deletes the entries of the mode and the logs of every folder.
  virtual Error ClearSyncLogs(structs::SyncMode mode) = 0;
  virtual void Close() = 0;
  // Deletes the configuration and the exclude paths of the folder.
  virtual Error DelSyncConfig(const Path& localRoot) = 0;
  // The empty text when none is stored or it cannot be read.
  virtual Result<std::string> GetClientSpecialFolderConfig(uint64_t folderId) = 0;
  virtual Result<std::vector<ExcludePath>> GetExcludePaths(const std::string& localRoot) = 0;
  // The folder's log, newest first.
  virtual Result<std::vector<structs::AutoBackupLog>> GetFolderFailSyncLogs(uint64_t folderId, int64_t offset,
                                                                            int64_t limit) = 0;
  // The zero configuration (FolderId 0) when none is stored.
  virtual Result<structs::SyncConfig> GetSyncConfig(const Path& localRoot) = 0;
  virtual Result<std::vector<structs::SyncConfig>> GetSyncConfigs() = 0;
  // One page of the entries of a mode, newest first; a limit of 0 or less
  // takes all from the offset on.
  virtual Result<std::vector<structs::AutoBackupLog>> GetSyncLogs(int64_t offset, int64_t limit,
                                                                  structs::SyncMode mode) = 0;
  // Replaces the folder's exclude paths.
  virtual Error ResetExcludePath(const Path& localRoot, const Path& remoteRoot, const std::vector<Path>& paths) = 0;
  virtual Error SetClientSpecialFolderConfig(uint64_t folderId, const std::string& text) = 0;
  // Stores the configuration with its exclude paths (replacing those stored
  // before); a FolderId of 0 gets a new id. Returns the folder id.
  virtual Result<uint64_t> SetSyncConfig(const structs::SyncConfig& config) = 0;
  // Stores the entry and writes its new id into it. A failure is logged,
  // never reported: losing a log entry must not stop a sync.
  virtual void SetSyncLog(structs::AutoBackupLog& entry) = 0;
};

}  // namespace orvane::sync
