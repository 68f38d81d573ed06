// A folder's metadata store on the key-value base.
//
// Keys (BE8 is the 8-byte big-endian id; parent and name split a record's
// path, so a top-level entry has the empty parent):
//   "$metadata:path:" + parent' + ":" + name    Metadata JSON
//   "$metadata:inode:" + BE8(inode)             the record's path, raw
//   "$metadata:file-id:" + BE8(file id)         the record's path, raw
//   "$metadata:folder-info"                     FolderSummaryInfo JSON
//   "$dirty:" + path                            Dirty JSON
//   "$dirty:processing:" + path                 empty: the processing mark
//   "$upload:" + source + ":" + destination     SyncUploadTask JSON
//   "$etag:" + source + ":" + destination + ":" + part number in decimal
//                                               S3etag JSON
//   "$download:" + source + ":" + destination   SyncDownloadTask JSON
// (parent': the parent with each ":" written as a zero byte.)
//   "$job:" + path                              Job JSON
//   "$blacklist:" + path                        Blacklist JSON
//   "$root-marker"                              the local root's identity, raw
//
// ":" may occur inside names. In a record's key each ":" of the parent is
// written as a zero byte, so the joint is always the first ":" and two paths
// never share a key; keys whose parent has no ":" are unchanged by this.
// Listings still keep only the records whose own path fits, and a lookup
// returns a record only when it is the one asked for. Every change of more
// than one key is one batch, made in a transaction when it depends on what
// it read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/sync/db/leveldb_base.h"
#include "internal/pkg/sync/metadata_db.h"

namespace orvane::sync::db {

// Set in a store while a legacy file is being copied into it, so that a
// copy cut short is taken up again by the next start (see
// migrateFolderLegacyFiles).
inline constexpr std::string_view kLegacyImportMark = "$legacy-import";

// File records, their two indexes and the folder summary.
class journalLevelDb {
 public:
  explicit journalLevelDb(baseLevelDB base);
  journalLevelDb(const journalLevelDb& other) : journalLevelDb(other.base_) {}

  Error SetRecord(const structs::DbFileInfo& record);
  Result<structs::DbFileInfo> GetRecordByPath(const structs::Path& path);
  Result<structs::DbFileInfo> GetRecordByInode(uint64_t inode);
  Result<structs::DbFileInfo> GetRecordByFileID(int64_t fileId);
  Result<std::vector<structs::DbFileInfo>> GetFileList(const structs::Path& directory);
  std::optional<RecordsVersion> ChildRecordsVersion(const structs::Path& directory) const;
  Error DelRecord(const structs::Path& path, bool isDir);
  Result<FolderSummaryInfo> GetFolderSummaryInfo();
  FolderSummaryResult UpdateFolderSummaryInfo();

  // For the migration into a freshly opened store: deletes every key but
  // the mark of an import in progress (kLegacyImportMark).
  Error clearAll();
  // For the migration: stores the records with their index entries, as one
  // batch.
  Error storeRecords(const std::vector<Metadata>& records);

 private:
  Result<Metadata> readRecord(const structs::Path& path);
  Result<structs::DbFileInfo> byIndex(const std::string& key, uint64_t inode, int64_t fileId, bool isInode);
  Error collectDelete(Transaction& tx, const structs::Path& path, const Metadata& record, bool isDir);

  baseLevelDB base_;
  // The totals last counted and stored, and the store's write count right
  // after they were stored: while nothing else was written since, counting
  // again would give the same totals, already stored.
  std::mutex summaryLock_;
  std::optional<std::pair<uint64_t, FolderSummaryInfo>> summary_;  // guarded by summaryLock_
};

// Dirty marks and processing marks.
class dirtyLevelDB {
 public:
  explicit dirtyLevelDB(baseLevelDB base) : base_(std::move(base)) {}

  Error SetDirtyRecord(const structs::Path& path);
  Error MarkDirtyRecordProcessing(const structs::Path& path);
  Result<std::vector<structs::Path>> GetAllDirtyRecords();
  Error DelProcessingDirtyRecord(const structs::Path& path);
  Error DelProcessingDirtyRecords();
  Error ClearMarkOfProcessingDirtyRecord();
  // For the migration: stores the records as they are, as one batch.
  Error storeRecords(const std::vector<Dirty>& records);

  // Adds the dirty mark of `path` to a transaction.
  static Error putDirty(Transaction& tx, const std::string& path);

 private:
  baseLevelDB base_;
};

// Upload and download resume records, part etags and jobs.
class uploadDownloadLevelDB {
 public:
  explicit uploadDownloadLevelDB(baseLevelDB base)
      : base_(std::move(base)), parts_(std::make_shared<partKeys>()) {}

  Error SetUpload(const SyncUploadTask& task);
  Result<Upload> GetUpload(const structs::Path& source, const structs::Path& destination);
  Error DelUpload(const structs::Path& source, const structs::Path& destination);
  Error SetEtag(const structs::Path& source, const structs::Path& destination, S3etag etag);
  Result<std::vector<S3etag>> GetEtags(const structs::Path& source, const structs::Path& destination);
  Error DelEtags(const structs::Path& source, const structs::Path& destination);
  Error SetDownload(const SyncDownloadTask& task);
  Result<Download> GetDownload(const structs::Path& source, const structs::Path& destination);
  Error DelDownload(const structs::Path& source, const structs::Path& destination);
  Error SetJob(const Job& job);
  Result<Job> GetJob(const structs::Path& path);
  Error DelJob(const structs::Path& path);
  Error ClearJob();

 private:
  Error walkEtags(const structs::Path& source, const structs::Path& destination,
                  const std::function<Error(std::string_view key, std::string_view value)>& fn);

  // The keys of every part record in the store, or more (a key stays here
  // when a write that failed or a wholesale clear took it away). A pair
  // none of whose keys are here has no part records, which is what nearly
  // every upload finds; walking the store for it instead would step over
  // the deletion markers of the parts of every upload finished since the
  // last compaction that sort after it. Read once, at the first use; only
  // SetEtag and DelEtags write part records, and they keep the set.
  struct partKeys {
    // Held across the writes of part records, so the set never lacks a
    // stored key; taken before the store's write gate.
    std::mutex mu;
    bool loaded = false;               // guarded by mu
    std::set<std::string, std::less<>> keys;  // guarded by mu
  };
  // Reads the keys from the store when not done yet. False when that
  // failed: the caller then works on the store alone.
  bool loadPartKeys(const std::lock_guard<std::mutex>& held);
  // The known keys of the pair's parts.
  std::vector<std::string> pairPartKeys(const std::string& prefix, const std::lock_guard<std::mutex>& held) const;

  baseLevelDB base_;
  std::shared_ptr<partKeys> parts_;  // shared by copies of the store
};

// The blacklist.
class blacklistLevelDB {
 public:
  blacklistLevelDB(baseLevelDB base, dirtyLevelDB dirty) : base_(std::move(base)), dirty_(std::move(dirty)) {}

  Error SetBlacklist(const Blacklist& entry);
  Result<bool> IsInBlacklist(const structs::Path& path);
  Error DelBlacklist(const structs::Path& path);
  Result<BlacklistPage> GetBlackList(int64_t offset, int64_t limit);
  Error ChangeBlacklistToDirtRecords(bool force);

 private:
  baseLevelDB base_;
  dirtyLevelDB dirty_;
};

class dbLevelDb final : public MetadataDb {
 public:
  explicit dbLevelDb(baseLevelDB base);

  Error ChangeBlacklistToDirtRecords(bool force) override { return blacklist_.ChangeBlacklistToDirtRecords(force); }
  Error ClearJob() override { return uploadDownload_.ClearJob(); }
  Error ClearMarkOfProcessingDirtyRecord() override { return dirty_.ClearMarkOfProcessingDirtyRecord(); }
  void Close() override { base_.Close(); }
  Error DelBlacklist(const Path& path) override { return blacklist_.DelBlacklist(path); }
  Error DelDownload(const Path& s, const Path& d) override { return uploadDownload_.DelDownload(s, d); }
  Error DelEtags(const Path& s, const Path& d) override { return uploadDownload_.DelEtags(s, d); }
  Error DelJob(const Path& path) override { return uploadDownload_.DelJob(path); }
  Error DelProcessingDirtyRecord(const Path& path) override { return dirty_.DelProcessingDirtyRecord(path); }
  Error DelProcessingDirtyRecords() override { return dirty_.DelProcessingDirtyRecords(); }
  Error DelRecord(const Path& path, bool isDir) override { return journal_.DelRecord(path, isDir); }
  Error DelUpload(const Path& s, const Path& d) override { return uploadDownload_.DelUpload(s, d); }
  Result<std::vector<Path>> GetAllDirtyRecords() override { return dirty_.GetAllDirtyRecords(); }
  Result<BlacklistPage> GetBlackList(int64_t offset, int64_t limit) override {
    return blacklist_.GetBlackList(offset, limit);
  }
  std::string GetDbPath() override { return base_.GetDbPath(); }
  Result<Download> GetDownload(const Path& s, const Path& d) override { return uploadDownload_.GetDownload(s, d); }
  Result<std::vector<S3etag>> GetEtags(const Path& s, const Path& d) override {
    return uploadDownload_.GetEtags(s, d);
  }
  Result<std::vector<structs::DbFileInfo>> GetFileList(const Path& directory) override {
    return journal_.GetFileList(directory);
  }
  std::optional<RecordsVersion> ChildRecordsVersion(const Path& directory) override {
    return journal_.ChildRecordsVersion(directory);
  }
  Result<FolderSummaryInfo> GetFolderSummaryInfo() override { return journal_.GetFolderSummaryInfo(); }
  Result<Job> GetJob(const Path& path) override { return uploadDownload_.GetJob(path); }
  Result<structs::DbFileInfo> GetRecordByFileID(int64_t fileId) override {
    return journal_.GetRecordByFileID(fileId);
  }
  Result<structs::DbFileInfo> GetRecordByInode(uint64_t inode) override { return journal_.GetRecordByInode(inode); }
  Result<structs::DbFileInfo> GetRecordByPath(const Path& path) override { return journal_.GetRecordByPath(path); }
  Result<std::string> GetRootMarker() override;
  Error SetRootMarker(const std::string& marker) override;
  Result<Upload> GetUpload(const Path& s, const Path& d) override { return uploadDownload_.GetUpload(s, d); }
  Result<bool> IsInBlacklist(const Path& path) override { return blacklist_.IsInBlacklist(path); }
  Error MarkDirtyRecordProcessing(const Path& path) override { return dirty_.MarkDirtyRecordProcessing(path); }
  Error SetBlacklist(const Blacklist& entry) override { return blacklist_.SetBlacklist(entry); }
  Error SetDirtyRecord(const Path& path) override { return dirty_.SetDirtyRecord(path); }
  Error SetDownload(const SyncDownloadTask& task) override { return uploadDownload_.SetDownload(task); }
  Error SetEtag(const Path& s, const Path& d, S3etag etag) override {
    return uploadDownload_.SetEtag(s, d, std::move(etag));
  }
  Error SetJob(const Job& job) override { return uploadDownload_.SetJob(job); }
  Error SetRecord(const structs::DbFileInfo& record) override { return journal_.SetRecord(record); }
  Error SetUpload(const SyncUploadTask& task) override { return uploadDownload_.SetUpload(task); }
  FolderSummaryResult UpdateFolderSummaryInfo() override { return journal_.UpdateFolderSummaryInfo(); }

  // The parts the migration writes into.
  baseLevelDB& base() { return base_; }
  journalLevelDb& journal() { return journal_; }
  dirtyLevelDB& dirty() { return dirty_; }

 private:
  baseLevelDB base_;
  journalLevelDb journal_;
  dirtyLevelDB dirty_;
  uploadDownloadLevelDB uploadDownload_;
  blacklistLevelDB blacklist_;
};

// Opens (creating, repairing damage, hiding) the folder's store directory.
Result<std::shared_ptr<dbLevelDb>> newMetadataDbUsingLevelDb(const std::string& dbPath, const OpenOptions& opts = {});

}  // namespace orvane::sync::db
