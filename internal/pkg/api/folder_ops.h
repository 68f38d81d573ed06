// The folder and sync-log operations of the control API over the folder
// manager and the common store of one login.
//
// Folder creation decides the most: it resolves the remote root by id or by
// path (creating missing remote folders when asked), checks or creates the
// local root and builds the folder's configuration. Every other operation
// cleans its paths and makes one call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/api/executor.h"
#include "internal/pkg/structs/path.h"
#include "internal/pkg/sync/folder/folder_manager.h"
#include "internal/pkg/sync/holder.h"
#include "libs/clock/clock.h"
#include "libs/log/log.h"

namespace orvane::api {

class folderOps final : public FolderManager {
 public:
  // `clock` gives the creation time of new folders (the real clock when
  // empty).
  folderOps(std::shared_ptr<sync::FolderManager> manager, std::shared_ptr<sync::Holder> holder,
            std::shared_ptr<libs::Clock> clock = nullptr);

  std::string Status() override;
  void Stop(std::function<void()> stopped) override;

  Result<Json> folderList(const folderListInput& in) override;
  Result<Json> createFolder(const createFolderInput& in) override;
  Result<Json> destroyFolder(const folderPathInput& in) override;
  Result<Json> startFolder(const folderPathInput& in) override;
  Result<Json> stopFolder(const folderPathInput& in) override;
  Result<Json> addExcludePath(const excludePathInput& in) override;
  Result<Json> delExcludePath(const excludePathInput& in) override;
  Result<Json> getFolderSetting(const folderIdInput& in) override;
  Result<Json> setFolderSetting(const folderSettingInput& in) override;
  Result<Json> changeFolderPath(const changeFolderPathInput& in) override;
  Result<Json> listBlacklist(const queryBlacklistInput& in) override;
  Result<Json> syncLogList(const syncLogQueryInput& in) override;
  Result<Json> clearSyncLog(const syncModeInput& in) override;
  Result<Json> folderLogList(const folderLogQueryInput& in) override;

  // The remote folder at `targetPath` (relative to the user's root, id 0),
  // made with its missing parents when `autoCreate` is set. `made` gets the
  // folders this call made, top-most first. An entry on the way that is no
  // folder is refused.
  Result<int64_t> getRemoteFolderID(const std::string& targetPath, bool autoCreate,
                                    std::vector<structs::RemotePath>* made = nullptr);
  // The remote path of the entry with that id; `entry` gets the entry.
  Result<std::string> getRemoteFolderPath(int64_t id, structs::RemoteFileInfo* entry = nullptr);

 private:
  Result<Json> infoOf(const structs::Path& root);
  // The entry at `targetPath` (the user's root for ""); none when it is
  // missing.
  Result<std::optional<structs::RemoteFileInfo>> findRemoteEntry(const std::string& targetPath);
  Result<std::shared_ptr<sync::RemoteFs>> remoteFs();
  // Takes away again the remote folders a refused creation made (`made`,
  // top-most first), as far as they are still empty but for one another.
  void removeMadeRemote(const std::vector<structs::RemotePath>& made);

  const std::shared_ptr<sync::FolderManager> manager_;
  const std::shared_ptr<sync::Holder> holder_;
  const std::shared_ptr<libs::Clock> clock_;
  const libs::Logger logger_;
  // One creation, move or deletion of a folder at a time. A creation checks
  // the other folders, makes what is missing (remote and local folders) and
  // takes it away again when the folder manager refuses; were two of them
  // interleaved, the refused one could take away what the other's new
  // folder now stands on. Taken before any lock of the folder manager.
  std::mutex layoutLock_;
};

// Refuses sync modes outside 0 to 5 with code 10002.
Error checkSyncMode(int mode);

}  // namespace orvane::api
