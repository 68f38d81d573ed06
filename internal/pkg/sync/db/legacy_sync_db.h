// A folder's state store in the SQLite file of older versions
// (".sync-<uuid>.db" in the folder's store directory).
//
// This version keeps folder state in the key-value store; an older file is
// read once, copied over and then kept aside as ".backup". The store is
// still a complete MetadataDb so that the older files keep their meaning.
//
// Tables (created from the descriptions in the .cpp; names and declared
// types are those older versions wrote): metadata, dirty, upload, s3etag,
// download, blacklist, job. In s3etag, upload_id holds "<source>|<dest>",
// the upload the part belongs to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/sync/db/sqlite_orm.h"
#include "internal/pkg/sync/metadata_db.h"
#include "libs/log/log.h"

namespace orvane::sync::db {

class dbImpl final : public MetadataDb {
 public:
  dbImpl(std::string path, std::unique_ptr<sqlDb> db, bool staleLayout);

  Error ChangeBlacklistToDirtRecords(bool force) override;
  Error ClearJob() override;
  Error ClearMarkOfProcessingDirtyRecord() override;
  void Close() override;
  Error DelBlacklist(const Path& path) override;
  Error DelDownload(const Path& source, const Path& destination) override;
  Error DelEtags(const Path& source, const Path& destination) override;
  Error DelJob(const Path& path) override;
  Error DelProcessingDirtyRecord(const Path& path) override;
  Error DelProcessingDirtyRecords() override;
  Error DelRecord(const Path& path, bool isDir) override;
  Error DelUpload(const Path& source, const Path& destination) override;
  Result<std::vector<Path>> GetAllDirtyRecords() override;
  Result<BlacklistPage> GetBlackList(int64_t offset, int64_t limit) override;
  std::string GetDbPath() override { return path_; }
  // The older store never kept a root marker: reads find none, writes fail.
  Result<std::string> GetRootMarker() override { return std::string(); }
  Error SetRootMarker(const std::string&) override { return Error("the legacy store keeps no root marker"); }
  Result<Download> GetDownload(const Path& source, const Path& destination) override;
  Result<std::vector<S3etag>> GetEtags(const Path& source, const Path& destination) override;
  Result<std::vector<structs::DbFileInfo>> GetFileList(const Path& directory) override;
  Result<FolderSummaryInfo> GetFolderSummaryInfo() override;
  Result<Job> GetJob(const Path& path) override;
  Result<structs::DbFileInfo> GetRecordByFileID(int64_t fileId) override;
  Result<structs::DbFileInfo> GetRecordByInode(uint64_t inode) override;
  Result<structs::DbFileInfo> GetRecordByPath(const Path& path) override;
  Result<Upload> GetUpload(const Path& source, const Path& destination) override;
  Result<bool> IsInBlacklist(const Path& path) override;
  Error MarkDirtyRecordProcessing(const Path& path) override;
  Error SetBlacklist(const Blacklist& entry) override;
  Error SetDirtyRecord(const Path& path) override;
  Error SetDownload(const SyncDownloadTask& task) override;
  Error SetEtag(const Path& source, const Path& destination, S3etag etag) override;
  Error SetJob(const Job& job) override;
  Error SetRecord(const structs::DbFileInfo& record) override;
  Error SetUpload(const SyncUploadTask& task) override;
  FolderSummaryResult UpdateFolderSummaryInfo() override;

  // For the migration: one page of the metadata rows in key (path) order,
  // and of the dirty rows in insertion order.
  Result<std::vector<Metadata>> metadataPage(int64_t offset, int64_t limit);
  Result<std::vector<Dirty>> dirtyPage(int64_t offset, int64_t limit);

 private:
  template <typename T>
  Result<std::vector<T>> find(const Table<T>& t, const std::string& where, const SqlParams& params,
                              const std::string& tail);
  Result<structs::DbFileInfo> recordWhere(const std::string& where, const SqlParams& params);
  Error exec(const std::string& sql, const SqlParams& params);

  std::string path_;
  std::unique_ptr<sqlDb> db_;
  libs::Logger logger_;
  // Opened for migration with a layout that opening for use would have
  // reset: every table but job reads as empty.
  bool staleLayout_ = false;
};

// Opens (creating when missing) the file for use: resets a layout older
// than the current one (every table but job is dropped), then creates
// missing tables and adds missing columns.
Result<std::shared_ptr<dbImpl>> newDb(const std::string& dbPath);

// Opens an existing file only to copy it into the key-value store. It is
// read through a private copy (sqlDb's privateCopy), so a journal left by a
// crash is rolled back and the file kept afterwards still holds what the
// user had; it reads as opening it for use would have left it (an old
// layout as empty, a missing column as its zero value).
Result<std::shared_ptr<dbImpl>> openDbForMigration(const std::string& dbPath);

}  // namespace orvane::sync::db
