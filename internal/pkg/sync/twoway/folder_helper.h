// folderHelper: one folder as the engines see it.
//
// The engines never hold a folder. They hold this view: the folder's
// configuration, its two roots, its stores, its filters (exclude paths, size
// filter, ignore rules, blacklist, the project white list), its temporary
// exclusions, and the facts one pass leaves for the next (time of the last
// whole remote listing, organisation facts of the remote root, folder
// totals). The folder builds it and hands it to its engine; the folder
// manager and the status pipe read it too.
//
// Thread safety: every operation may be called from any thread. Values that
// change while others read them (the configuration, the ignore rules, the
// white list, the totals, the remote-root facts, the last full-scan time) are
// published as whole copies under one leaf lock, so a reader sees a value
// either before or after a change, never half-written. The configuration is
// never handed out for changing in place: UpdateFolderConfig changes a copy
// and publishes it.
//
// Locks (in order): excludeLock_ before the folder's changed-files lock (the
// change callback runs under it); stateLock_ and tempLock_ are leaf locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/structs/values.h"
#include "internal/pkg/sync/common_db.h"
#include "internal/pkg/sync/metadata_db.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/task_repo.h"
#include "internal/pkg/sync/twoway/ignore_file_judge.h"
#include "internal/pkg/sync/twoway/settled_folders.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/log/log.h"

namespace orvane::sync {

// The permission letters checked on the remote root.
const std::vector<std::string>& readWriteDeletePermissions();  // L R W M D
const std::vector<std::string>& readPermissions();             // L R

// The stored form of the project white list: {"DravikProjectWhiteList":
// the JSON text of the list}.
struct ClientSpecialFolderConfig {
  std::string DravikProjectWhiteList;
};
ORVANE_JSON(ClientSpecialFolderConfig, DravikProjectWhiteList)

class folderHelper {
 public:
  using Path = structs::Path;
  using TimePoint = libs::Clock::TimePoint;
  virtual ~folderHelper() = default;

  // Adds each path that no entry covers yet, then stores the set.
  virtual Error AddExcludePath(const std::vector<Path>& paths) = 0;
  // Excludes the path until DelTempExcludeFile (the jobs' own writes).
  virtual void AddTempExcludeFile(const std::string& rel) = 0;
  virtual Error ChangeBlackListToDirty(bool force) = 0;
  // Always false: local file modes follow neither the remote permission nor
  // downloads.
  virtual bool ChangeLocalFilePermission() = 0;
  virtual structs::ConflictResolver ConflictResolver() = 0;
  // Removes every entry at or below each path, tells the folder to rescan
  // each removed entry, then stores the set.
  virtual Error DelExcludePath(const std::vector<Path>& paths) = 0;
  // Lets a temporary exclusion end one second from now.
  virtual void DelTempExcludeFile(const std::string& rel) = 0;
  virtual std::shared_ptr<sync::CommonDb> GetCommonDb() = 0;
  virtual int64_t GetCreateTime() = 0;
  virtual std::shared_ptr<MetadataDb> GetDb() = 0;
  virtual Path GetDbFile() = 0;
  // In path order.
  virtual std::vector<std::string> GetExcludePaths() = 0;
  // A copy of the configuration as it stands now.
  virtual structs::SyncConfig GetFolderConfig() = 0;
  // Changes the configuration: `change` edits a copy, which then replaces
  // the published one. Returns the new configuration. Changes made this way
  // by several threads never lose one another.
  virtual structs::SyncConfig UpdateFolderConfig(const std::function<void(structs::SyncConfig&)>& change) = 0;
  virtual uint64_t GetFolderId() = 0;
  // The zero time until the first whole remote listing of this run.
  virtual TimePoint GetLastRemoteFullScan() = 0;
  virtual Path GetLocalAbsPath(const Path& rel) = 0;
  virtual Path GetLocalRootPath() = 0;
  // The remote root's path with rel's path appended; rel's ids are kept.
  virtual structs::RemotePath GetRemoteAbsPath(const structs::RemotePath& rel) = 0;
  virtual structs::FileVerboseInfo GetRemotePathVerboseInfo() = 0;
  // The remote root's path and id; VersionID is always 0.
  virtual structs::RemotePath GetRemoteRootPath() = 0;
  virtual FolderSummaryInfo GetStatistic() = 0;
  virtual structs::SyncMode GetSyncMode() = 0;
  virtual std::shared_ptr<TaskRepo> GetTaskDb() = 0;
  // The empty path when the folder has no task store.
  virtual Path GetTaskDbFile() = 0;
  // True only when a size filter is set and the size exceeds it.
  virtual bool IgnoreBySize(int64_t size) = 0;
  virtual std::shared_ptr<const sync::IgnoreFileJudge> IgnoreFileJudge() = 0;
  // The folders the last walks found settled; null when none are kept.
  virtual settledFolders* SettledFolders() { return nullptr; }
  // Whether the project white list lets the path be uploaded.
  virtual bool IsAllowedUpload(const Path& rel) = 0;
  virtual bool IsAutoBackup() = 0;
  // A store error reads as false.
  virtual bool IsBlackListFile(const Path& rel) = 0;
  // The path is an exclude entry or lies below one.
  virtual bool IsNoSyncPath(const Path& rel) = 0;
  virtual bool IsRemotePathFetched() = 0;
  // Whether the path is excluded for now; purges expired exclusions.
  virtual bool IsTempExcludeFile(const std::string& rel) = 0;
  virtual bool NeedEncrypt() = 0;
  // The level the service grants on the remote root: "read-write-delete",
  // "read", or empty for none. Not stored.
  virtual Result<structs::RemotePermissionLevel> QueryRemotePermission(const Context& ctx) = 0;
  virtual structs::RemotePermissionLevel RemotePermission() = 0;
  // Replaces the exclude set; stores nothing.
  virtual void ResetSyncPaths(const std::vector<Path>& paths) = 0;
  virtual void SetFolderId(uint64_t id) = 0;
  virtual void SetFolderInfo(const FolderSummaryInfo& info) = 0;
  virtual void SetIgnoreFileJudge(std::shared_ptr<const sync::IgnoreFileJudge> judge) = 0;
  virtual void SetLastRemoteFullScan(TimePoint t) = 0;
  virtual void SetRemotePathInfo(const structs::FileVerboseInfo& info) = 0;
  // Fetches the project white list when the back end offers one; a change
  // is stored and its newly allowed paths are handed to the folder.
  virtual Error UpdateDravikProjectWhiteList() = 0;
  virtual std::string getExtraData() = 0;

  // A folder stops when its local root was replaced or emptied (an
  // unmounted volume looks like an empty folder); the pass that finds it
  // calls HoldLocalRoot. Starting the folder by hand calls
  // AcceptLocalRootOnce, which counts only while the root is held: the next
  // pass takes the root as it now is. A start while the root was fine
  // accepts nothing in advance. TakeAcceptLocalRoot answers whether the
  // root was accepted and clears both marks.
  virtual void HoldLocalRoot() {}
  virtual void AcceptLocalRootOnce() {}
  virtual bool TakeAcceptLocalRoot() { return false; }
};

// What the view needs to be built. The stores, the remote file system and
// the ignore rules may be absent in the view of a folder that could not be
// built; that view only answers about its configuration and excludes.
struct folderHelperInput {
  structs::SyncConfig config;
  std::shared_ptr<MetadataDb> db;
  std::shared_ptr<TaskRepo> taskRepo;
  std::shared_ptr<sync::CommonDb> commonDb;
  std::shared_ptr<RemoteFs> remoteFs;
  std::shared_ptr<const sync::IgnoreFileJudge> ignoreFileJudge;
  // Marks a folder-relative path for the next pass; may be empty. It runs
  // under the view's exclude lock.
  std::function<void(const structs::Path&)> appendChangedFile;
  std::shared_ptr<libs::Clock> clock;  // the real clock when empty
};

class folderHelperImpl final : public folderHelper {
 public:
  explicit folderHelperImpl(folderHelperInput in);

  Error AddExcludePath(const std::vector<Path>& paths) override;
  void AddTempExcludeFile(const std::string& rel) override;
  Error ChangeBlackListToDirty(bool force) override;
  bool ChangeLocalFilePermission() override { return false; }
  structs::ConflictResolver ConflictResolver() override;
  Error DelExcludePath(const std::vector<Path>& paths) override;
  void DelTempExcludeFile(const std::string& rel) override;
  std::shared_ptr<sync::CommonDb> GetCommonDb() override { return commonDb_; }
  int64_t GetCreateTime() override { return createTime_; }
  std::shared_ptr<MetadataDb> GetDb() override { return db_; }
  Path GetDbFile() override;
  std::vector<std::string> GetExcludePaths() override;
  structs::SyncConfig GetFolderConfig() override;
  structs::SyncConfig UpdateFolderConfig(const std::function<void(structs::SyncConfig&)>& change) override;
  uint64_t GetFolderId() override;
  TimePoint GetLastRemoteFullScan() override;
  Path GetLocalAbsPath(const Path& rel) override;
  Path GetLocalRootPath() override { return localRoot_; }
  structs::RemotePath GetRemoteAbsPath(const structs::RemotePath& rel) override;
  structs::FileVerboseInfo GetRemotePathVerboseInfo() override;
  structs::RemotePath GetRemoteRootPath() override;
  FolderSummaryInfo GetStatistic() override;
  structs::SyncMode GetSyncMode() override { return syncMode_; }
  std::shared_ptr<TaskRepo> GetTaskDb() override { return taskRepo_; }
  Path GetTaskDbFile() override;
  bool IgnoreBySize(int64_t size) override;
  std::shared_ptr<const sync::IgnoreFileJudge> IgnoreFileJudge() override;
  settledFolders* SettledFolders() override { return &settled_; }
  bool IsAllowedUpload(const Path& rel) override;
  bool IsAutoBackup() override { return autoBackup_; }
  bool IsBlackListFile(const Path& rel) override;
  bool IsNoSyncPath(const Path& rel) override;
  bool IsRemotePathFetched() override;
  bool IsTempExcludeFile(const std::string& rel) override;
  bool NeedEncrypt() override { return fileEncrypt_; }
  Result<structs::RemotePermissionLevel> QueryRemotePermission(const Context& ctx) override;
  structs::RemotePermissionLevel RemotePermission() override;
  void ResetSyncPaths(const std::vector<Path>& paths) override;
  void SetFolderId(uint64_t id) override;
  void SetFolderInfo(const FolderSummaryInfo& info) override;
  void SetIgnoreFileJudge(std::shared_ptr<const sync::IgnoreFileJudge> judge) override;
  void SetLastRemoteFullScan(TimePoint t) override;
  void SetRemotePathInfo(const structs::FileVerboseInfo& info) override;
  Error UpdateDravikProjectWhiteList() override;
  std::string getExtraData() override { return extraData_; }
  void HoldLocalRoot() override { localRootHeld_.store(true); }
  void AcceptLocalRootOnce() override {
    if (localRootHeld_.load()) acceptLocalRoot_.store(true);
  }
  bool TakeAcceptLocalRoot() override {
    if (!acceptLocalRoot_.exchange(false)) return false;
    localRootHeld_.store(false);
    return true;
  }

  // Loads the stored white list; the folder calls it once when it is built
  // and goes on whatever it answers.
  Error loadClientSpecialConfig();
  // Sets the folder callback when the folder exists only after its view.
  void setAppendChangedFile(std::function<void(const structs::Path&)> fn);

 private:
  struct tempExcludeFile {
    std::string RelativePath;
    TimePoint Timeout{};  // zero: until removed
  };
  using PathSet = std::set<Path, structs::PathLess>;

  bool isNoSyncPathLocked(const Path& rel) const;
  Error persisExcludePaths();
  // Replaces the white list; true when a list was present before and gained
  // a path (each gained path is handed to the folder).
  bool updateDravikProjectWhiteList(const std::vector<structs::DravikProjectWhileListItem>& list, bool empty);

  // Fixed at construction.
  const std::shared_ptr<MetadataDb> db_;
  const std::shared_ptr<TaskRepo> taskRepo_;
  const std::shared_ptr<sync::CommonDb> commonDb_;
  const std::shared_ptr<RemoteFs> remoteFs_;
  const structs::SyncMode syncMode_;
  const Path localRoot_;
  const Path remoteRootPath_;
  const int64_t remoteRootId_;
  const int64_t createTime_;
  const std::string extraData_;
  const bool autoBackup_;
  const bool fileEncrypt_;
  const std::shared_ptr<libs::Clock> clock_;
  const libs::Logger logger_;
  std::atomic<bool> localRootHeld_{false};
  std::atomic<bool> acceptLocalRoot_{false};

  std::mutex excludeLock_;
  PathSet excludePaths_;                                       // guarded by excludeLock_
  std::function<void(const structs::Path&)> appendChangedFile_;  // guarded by excludeLock_

  std::mutex tempLock_;
  std::map<std::string, tempExcludeFile> tempExcludeFiles_;  // guarded by tempLock_

  mutable std::mutex stateLock_;
  std::shared_ptr<const structs::SyncConfig> folderConfig_;     // guarded by stateLock_
  std::shared_ptr<const sync::IgnoreFileJudge> ignoreFileJudge_;  // guarded by stateLock_
  std::optional<PathSet> dravikWhiteList_;                      // guarded by stateLock_
  TimePoint lastRemoteFullScan_{};                              // guarded by stateLock_
  bool remoteRootInit_ = false;                                 // guarded by stateLock_
  structs::FileVerboseInfo remoteRootVerbose_;                  // guarded by stateLock_
  FolderSummaryInfo folderStatistic_;                           // guarded by stateLock_

  settledFolders settled_;
};

std::shared_ptr<folderHelperImpl> newFolderHelper(folderHelperInput in);

}  // namespace orvane::sync
