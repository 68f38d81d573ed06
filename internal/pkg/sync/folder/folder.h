// A synced folder as the folder manager sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/folder_status.h"
#include "internal/pkg/sync/metadata_db.h"
#include "internal/pkg/sync/records.h"
#include "libs/core/error.h"
#include "libs/core/json.h"

namespace orvane::sync {

class folderHelper;

// Who stopped a folder last: the manager ("others", also on behalf of the
// network and error handling) or the user through the control API
// ("manual"). Empty once the folder was started again.
using StoppedBy = std::string;
inline const StoppedBy StoppedByOthers = "others";
inline const StoppedBy StoppedByManual = "manual";

// The BackupState number the common store keeps: 1 while the folder runs
// ("scanning", "listening", "transferring"), 2 otherwise.
int ToBackupState(const FolderStatus& status);

// The user interface's view of one folder.
struct FolderInfo {
  int SyncMode = 0;
  uint64_t FolderId = 0;
  std::string LocalRootPath;
  std::string RemoteRootPath;
  int64_t RemoteRootPathID = 0;
  std::string FolderStatus;
  std::string FolderMsg;
  // null in JSON when there are none.
  std::optional<std::vector<std::string>> ExcludePaths;
  std::string ExtraData;
  bool AutoBackup = false;
  int64_t CreateTime = 0;
  sync::FolderSummaryInfo FolderSummaryInfo;
};
void to_json(Json& j, const FolderInfo& v);
void from_json(const Json& j, FolderInfo& v);

// What a folder tells the manager with every status report. The status is
// the stored one, never "created".
struct folderMsg {
  uint64_t instanceID = 0;
  structs::Path path;  // the local root
  FolderStatus status;
};
using folderStatusChangeHandle = std::function<void(const folderMsg&)>;

// The folder list as the control API returns it: oldest first by creation
// time (an unstable sort: equal times come in no fixed order).
using folderArray = std::vector<FolderInfo>;
void sortFolderArray(folderArray& folders);

class folder {
 public:
  using Path = structs::Path;
  virtual ~folder() = default;

  virtual Error AddExcludePath(const std::vector<Path>& paths) = 0;
  virtual Error DelExcludePath(const std::vector<Path>& paths) = 0;
  // Stops the engine and, once it has stopped, deletes the folder's stores.
  virtual void Destroy() = 0;
  virtual structs::SyncSetting GetSetting() = 0;
  virtual FolderInfo Info() = 0;
  // Tells this folder object apart from an earlier one at the same root.
  virtual uint64_t InstanceID() = 0;
  virtual bool IsDestroyed() = 0;
  virtual bool IsStopped() = 0;
  virtual Result<BlacklistPage> ListBlacklist(int64_t offset, int64_t limit) = 0;
  virtual void Start(bool force) = 0;
  virtual FolderStatus Status() = 0;
  // `deepClose` also stops the watcher and closes the stores at once.
  virtual void Stop(const std::string& msg, bool deepClose, const StoppedBy& stoppedBy) = 0;
  virtual Error UpdateSetting(const structs::SyncSetting& setting) = 0;
  // Blocks until the folder has been destroyed.
  virtual void WaitUntilToDestroy() = 0;
  virtual void appendChangedFile(const Path& rel) = 0;
  virtual std::shared_ptr<folderHelper> getFolderHelper() = 0;
};

// The manager's handler of a folder's errors (an empty error for a job
// that succeeded).
using folderErrorHandler = std::function<void(folder& f, const Error& err)>;

}  // namespace orvane::sync
