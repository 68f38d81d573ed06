// The stand-in for a stored folder that could not be built.
//
// It keeps the folder in the list with its error and lets the manager
// replace it once a later attempt succeeds. It owns no stores, engine,
// watcher or timer and always reports itself as stopped.
#pragma once

#include <memory>
#include <mutex>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/folder/folder.h"

namespace orvane::sync {

class errorFolder final : public folder {
 public:
  // `remote` classifies the error for the message shown (the must-stop
  // message when the error is one).
  errorFolder(Error err, structs::SyncConfig syncConfig, folderStatusChangeHandle statusHandler,
              std::shared_ptr<const RemoteErrorPredicates> remote);

  Error AddExcludePath(const std::vector<Path>&) override { return {}; }
  Error DelExcludePath(const std::vector<Path>&) override { return {}; }
  void Destroy() override;
  structs::SyncSetting GetSetting() override { return {}; }
  FolderInfo Info() override;
  uint64_t InstanceID() override { return syncConfig_.FolderId; }
  bool IsDestroyed() override { return true; }
  bool IsStopped() override { return true; }
  Result<BlacklistPage> ListBlacklist(int64_t, int64_t) override { return BlacklistPage{}; }
  void Start(bool force) override;
  FolderStatus Status() override;
  void Stop(const std::string& msg, bool deepClose, const StoppedBy& stoppedBy) override;
  Error UpdateSetting(const structs::SyncSetting&) override { return err_; }
  void WaitUntilToDestroy() override {}
  void appendChangedFile(const Path&) override {}
  std::shared_ptr<folderHelper> getFolderHelper() override { return helper_; }

  const Error& err() const { return err_; }

 private:
  void report(const FolderStatus& status);

  const Error err_;
  const structs::SyncConfig syncConfig_;
  const folderStatusChangeHandle statusHandler_;
  const std::shared_ptr<const RemoteErrorPredicates> remote_;
  const std::shared_ptr<folderHelper> helper_;
  std::mutex lock_;
  FolderStatus folderStatus_;  // guarded by lock_
};

std::shared_ptr<folder> newErrorFolder(Error err, structs::SyncConfig syncConfig,
                                       folderStatusChangeHandle statusHandler,
                                       std::shared_ptr<const RemoteErrorPredicates> remote = nullptr);

}  // namespace orvane::sync
