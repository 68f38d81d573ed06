#include "internal/pkg/sync/folder/error_folder.h"

#include "internal/pkg/sync/twoway/folder_helper.h"

namespace orvane::sync {

namespace {

// Classifies nothing as a service error: only the errors of this layer
// and a full local disk count as must-stop then.
class noRemoteErrors final : public RemoteErrorPredicates {
 public:
  bool IsStorageInsufficientError(const Error&) const override { return false; }
  bool IsNoPermissionError(const Error&) const override { return false; }
  bool IsInvalidToken(const Error&) const override { return false; }
  std::optional<ServiceErrorInfo> ServiceError(const Error&) const override { return std::nullopt; }
};

std::shared_ptr<folderHelper> configOnlyView(const structs::SyncConfig& config) {
  folderHelperInput in;
  in.config = config;
  auto view = newFolderHelper(std::move(in));
  view->ResetSyncPaths(config.ExcludePaths);
  return view;
}

}  // namespace

errorFolder::errorFolder(Error err, structs::SyncConfig syncConfig, folderStatusChangeHandle statusHandler,
                         std::shared_ptr<const RemoteErrorPredicates> remote)
    : err_(std::move(err)),
      syncConfig_(std::move(syncConfig)),
      statusHandler_(std::move(statusHandler)),
      remote_(remote ? std::move(remote) : std::make_shared<noRemoteErrors>()),
      helper_(configOnlyView(syncConfig_)),
      folderStatus_(FolderStatusStopped) {}

std::shared_ptr<folder> newErrorFolder(Error err, structs::SyncConfig syncConfig,
                                       folderStatusChangeHandle statusHandler,
                                       std::shared_ptr<const RemoteErrorPredicates> remote) {
  return std::make_shared<errorFolder>(std::move(err), std::move(syncConfig), std::move(statusHandler),
                                       std::move(remote));
}

void errorFolder::report(const FolderStatus& status) {
  if (statusHandler_) statusHandler_(folderMsg{syncConfig_.FolderId, syncConfig_.LocalPath, status});
}

void errorFolder::Destroy() {
  {
    std::lock_guard lk(lock_);
    folderStatus_ = FolderStatusDestroyed;
  }
  report(FolderStatusDestroyed);
}

void errorFolder::Start(bool) { report(FolderStatusStopped); }

void errorFolder::Stop(const std::string&, bool, const StoppedBy&) { report(FolderStatusStopped); }

FolderStatus errorFolder::Status() {
  std::lock_guard lk(lock_);
  return folderStatus_;
}

FolderInfo errorFolder::Info() {
  FolderInfo info;
  info.SyncMode = syncConfig_.SyncMode;
  info.FolderId = syncConfig_.FolderId;
  info.ExtraData = syncConfig_.ExtraData;
  info.AutoBackup = syncConfig_.AutoBackup;
  info.CreateTime = syncConfig_.CreateTime;
  info.LocalRootPath = syncConfig_.LocalPath.String();
  info.RemoteRootPath = syncConfig_.RemotePath.path().String();
  info.RemoteRootPathID = syncConfig_.RemotePath.FileID;
  info.FolderStatus = Status().String();
  const MustStopDecision d = isMustStopSync(err_, *remote_);
  info.FolderMsg = d.mustStop ? d.message : err_.Message();
  return info;
}

}  // namespace orvane::sync
