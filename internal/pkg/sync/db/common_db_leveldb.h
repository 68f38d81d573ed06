// The per-user common store on two key-value directories side by side:
// "config.db" (folder configurations, exclude paths, special settings) and
// "log.db" (the sync log).
//
// Keys of "config.db" (root: the folder's local root path as text):
//   "$sync-config:config:" + root                    FolderConfig JSON
//   "$sync-config:exclude-path:" + root + BE8(id)    ExcludePath JSON
//   "$sync-config:exclude-path:" + root + ":" + path ExcludePath JSON
//   "$sync-config:special-config:" + BE8(folder id)  raw text
//   "$unique-key-slow"                               folder and exclude ids
// Keys of "log.db" (mode: the sync mode in decimal; ^id: the complement of
// the entry id, so that key order is newest first):
//   "$backup-log:" + mode + ":" + BE8(^id)           AutoBackupLog JSON
//   "$backup-fail-log:" + BE8(folder id) + ":" + mode + ":" + BE8(^id)
//                                                    empty: the folder's log
//   "$unique-key-fast"                               log ids
//
// One folder's root may be the beginning of another's, so the exclude-path
// range of a root can hold entries of other folders: only the records whose
// LocalRootPath is the root belong to it. Every change of more than one key
// is one transaction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/sync/common_db.h"
#include "internal/pkg/sync/db/leveldb_base.h"

namespace orvane::sync::db {

class configDbImpl {
 public:
  explicit configDbImpl(baseLevelDB base) : base_(std::move(base)) {}

  Error ChangeSyncStatus(const structs::Path& localRoot, const FolderStatus& status, const std::string& msg);
  void Close() { base_.Close(); }
  Error DelSyncConfig(const structs::Path& localRoot);
  Result<std::string> GetClientSpecialFolderConfig(uint64_t folderId);
  std::string GetDbPath() const { return base_.GetDbPath(); }
  Result<std::vector<ExcludePath>> GetExcludePaths(const std::string& localRoot);
  Result<structs::SyncConfig> GetSyncConfig(const structs::Path& localRoot);
  Result<std::vector<structs::SyncConfig>> GetSyncConfigs();
  Error ResetExcludePath(const structs::Path& localRoot, const structs::Path& remoteRoot,
                         const std::vector<structs::Path>& paths);
  Error SetClientSpecialFolderConfig(uint64_t folderId, const std::string& text);
  Result<uint64_t> SetSyncConfig(const structs::SyncConfig& config);
  // The same for a configuration copied from an older store: a folder the
  // user had paused stays paused (a new configuration is stored running).
  Result<uint64_t> SetMigratedSyncConfig(const structs::SyncConfig& config);

 private:
  Result<uint64_t> storeSyncConfig(const structs::SyncConfig& config, bool keepPaused);
  // The keys of the folder's exclude-path entries, added to `tx` as
  // deletions.
  Error deleteExcludes(Transaction& tx, const std::string& localRoot);
  Result<structs::SyncConfig> withExcludes(const FolderConfig& row);

  baseLevelDB base_;
};

class logDbImpl {
 public:
  explicit logDbImpl(baseLevelDB base) : base_(std::move(base)) {}

  Error ClearFolderFailLog(uint64_t folderId);
  Error ClearSyncLogs(structs::SyncMode mode);
  void Close() { base_.Close(); }
  std::string GetDbPath() const { return base_.GetDbPath(); }
  Result<std::vector<structs::AutoBackupLog>> GetFolderFailSyncLogs(uint64_t folderId, int64_t offset, int64_t limit);
  Result<std::vector<structs::AutoBackupLog>> GetSyncLogs(int64_t offset, int64_t limit, structs::SyncMode mode);
  void SetSyncLog(structs::AutoBackupLog& entry);

 private:
  baseLevelDB base_;
};

class commonDbLevelDbImpl final : public CommonDb {
 public:
  commonDbLevelDbImpl(baseLevelDB config, baseLevelDB log) : config_(std::move(config)), log_(std::move(log)) {}

  Error ChangeSyncStatus(const Path& localRoot, const FolderStatus& status, const std::string& msg) override {
    return config_.ChangeSyncStatus(localRoot, status, msg);
  }
  Error ClearFolderFailLog(uint64_t folderId) override { return log_.ClearFolderFailLog(folderId); }
  Error ClearSyncLogs(structs::SyncMode mode) override { return log_.ClearSyncLogs(mode); }
  void Close() override {
    config_.Close();
    log_.Close();
  }
  Error DelSyncConfig(const Path& localRoot) override { return config_.DelSyncConfig(localRoot); }
  Result<std::string> GetClientSpecialFolderConfig(uint64_t folderId) override {
    return config_.GetClientSpecialFolderConfig(folderId);
  }
  Result<std::vector<ExcludePath>> GetExcludePaths(const std::string& localRoot) override {
    return config_.GetExcludePaths(localRoot);
  }
  Result<std::vector<structs::AutoBackupLog>> GetFolderFailSyncLogs(uint64_t folderId, int64_t offset,
                                                                    int64_t limit) override {
    return log_.GetFolderFailSyncLogs(folderId, offset, limit);
  }
  Result<structs::SyncConfig> GetSyncConfig(const Path& localRoot) override { return config_.GetSyncConfig(localRoot); }
  Result<std::vector<structs::SyncConfig>> GetSyncConfigs() override { return config_.GetSyncConfigs(); }
  Result<std::vector<structs::AutoBackupLog>> GetSyncLogs(int64_t offset, int64_t limit,
                                                          structs::SyncMode mode) override {
    return log_.GetSyncLogs(offset, limit, mode);
  }
  Error ResetExcludePath(const Path& localRoot, const Path& remoteRoot, const std::vector<Path>& paths) override {
    return config_.ResetExcludePath(localRoot, remoteRoot, paths);
  }
  Error SetClientSpecialFolderConfig(uint64_t folderId, const std::string& text) override {
    return config_.SetClientSpecialFolderConfig(folderId, text);
  }
  Result<uint64_t> SetSyncConfig(const structs::SyncConfig& config) override { return config_.SetSyncConfig(config); }
  void SetSyncLog(structs::AutoBackupLog& entry) override { log_.SetSyncLog(entry); }

  configDbImpl& config() { return config_; }
  logDbImpl& log() { return log_; }

 private:
  configDbImpl config_;
  logDbImpl log_;
};

// Opens "config.db" and "log.db" in `dir` (the directory is made when
// missing). When the second fails to open, the first is closed again.
Result<std::shared_ptr<commonDbLevelDbImpl>> NewCommonDbLevelDb(const std::string& dir, const OpenOptions& opts = {});

}  // namespace orvane::sync::db
