// The per-user common store in the SQLite file of older versions
// ("backup_<uuid>.db" in the per-user data folder).
//
// This version keeps folder configurations and the sync log in the
// key-value common store; an older file is read once, copied over and kept
// aside as ".backup". Tables: folder_config, AUTOBACKUP_EXCLUDE,
// AUTO_BACKUP_LOG, and in the oldest layout AUTO_BACKUP_PARAM, which opening
// turns into folder_config rows.
//
// folder_config.filter_by_names holds the list as a JSON array text (empty
// text for no names); files written before the column existed read back
// with no names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/sync/common_db.h"
#include "internal/pkg/sync/db/sqlite_orm.h"
#include "libs/log/log.h"

namespace orvane::sync::db {

// A folder of the oldest layout (table AUTO_BACKUP_PARAM), only read.
struct AutoBackupConfig {
  std::string RemotePath;
  std::string LocalPath;
  int NeedBackupFilesCount = 0;
  int NeedBackupFolderCount = 0;
  int NeedBackupTotalCount = 0;
  int BackupFilesCount = 0;
  int BackupFolderCount = 0;
  int BackupTotalCount = 0;
  int BackupState = 0;
  int64_t BackupCreateTime = 0;
  int64_t BackupDoneTime = 0;
  int BackupUpdateTime = 0;
  int SyncMode = 0;
  int64_t RemotePathId = 0;
  std::string Msg;
};

class commonDbImpl final : public CommonDb {
 public:
  // `migration`: opened only to be copied (see openCommonDbForMigration).
  commonDbImpl(std::unique_ptr<sqlDb> db, bool migration);

  Error ChangeSyncStatus(const Path& localRoot, const FolderStatus& status, const std::string& msg) override;
  Error ClearFolderFailLog(uint64_t folderId) override;
  Error ClearSyncLogs(structs::SyncMode mode) override;
  void Close() override;
  Error DelSyncConfig(const Path& localRoot) override;
  Result<std::string> GetClientSpecialFolderConfig(uint64_t folderId) override;
  Result<std::vector<ExcludePath>> GetExcludePaths(const std::string& localRoot) override;
  Result<std::vector<structs::AutoBackupLog>> GetFolderFailSyncLogs(uint64_t folderId, int64_t offset,
                                                                    int64_t limit) override;
  // Not kept by this store: fails with "not support".
  Result<structs::SyncConfig> GetSyncConfig(const Path& localRoot) override;
  Result<std::vector<structs::SyncConfig>> GetSyncConfigs() override;
  Result<std::vector<structs::AutoBackupLog>> GetSyncLogs(int64_t offset, int64_t limit,
                                                          structs::SyncMode mode) override;
  Error ResetExcludePath(const Path& localRoot, const Path& remoteRoot, const std::vector<Path>& paths) override;
  Error SetClientSpecialFolderConfig(uint64_t folderId, const std::string& text) override;
  // Inserts a new folder row (a root already stored is refused) with its
  // exclude rows, in one transaction; returns the new row's id.
  Result<uint64_t> SetSyncConfig(const structs::SyncConfig& config) override;
  void SetSyncLog(structs::AutoBackupLog& entry) override;

  // Not used by the program: adds one exclude row for the root.
  Error SetExcludePaths(const Path& localRootPath, const Path& excludePath);
  std::string GetDbPath() const { return {}; }

  // For the migration: one page of the stored log rows of a mode, newest
  // first (ties by id, so pages never overlap).
  Result<std::vector<AutoBackupLog>> logPage(int mode, int64_t offset, int64_t limit);

 private:
  // The folder rows as the upgrade on opening leaves them.
  Result<std::vector<FolderConfig>> folderRows();

  std::unique_ptr<sqlDb> db_;
  libs::Logger logger_;
  bool migration_ = false;
};

// Opens (creating when missing) the file for use and upgrades it: missing
// tables and columns are added, folders of the oldest layout become
// folder_config rows, and trailing "/" is stripped from stored roots.
Result<std::shared_ptr<commonDbImpl>> newCommonDb(const std::string& dbPath);

// Opens an existing file only to copy it, through a private copy (a journal
// left by a crash is rolled back there), so the file kept aside afterwards
// is exactly what the user had. It reads as the upgrade on opening would
// have left it.
Result<std::shared_ptr<commonDbImpl>> openCommonDbForMigration(const std::string& dbPath);

// Moves the common file of still older versions to its current place when
// only the old one exists and it has no oldest-layout table.
Error migrantDb(const structs::Path& oldDbPath, const structs::Path& newDbPath);

// The root with trailing "/" removed ("/" itself stays).
std::string trimRootSlashes(const std::string& root);

}  // namespace orvane::sync::db
