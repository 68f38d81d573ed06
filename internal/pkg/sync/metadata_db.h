// One folder's state store as the engines and the folder see it.
//
// Paths are relative to the folder root unless said otherwise. A single-entry
// read that finds nothing returns the zero record and no error (callers test
// IsValid); deleting a missing entry succeeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/records.h"
#include "libs/core/error.h"

namespace orvane::sync {

// A recount's summary together with the result of storing it: the counted
// summary is kept even when the write failed.
struct FolderSummaryResult {
  FolderSummaryInfo summary;
  Error err;
};

struct BlacklistPage {
  int64_t total = 0;  // number of all entries
  std::vector<Blacklist> list;
};

// Where the records of one directory stand: equal versions taken at two
// moments mean that none of them was written in between.
struct RecordsVersion {
  uint64_t store = 0;  // the opening of the store
  uint64_t version = 0;
  bool operator==(const RecordsVersion&) const = default;
};

class MetadataDb {
 public:
  using Path = structs::Path;
  virtual ~MetadataDb() = default;

  // Every blacklisted path becomes dirty again and leaves the blacklist,
  // except entries whose note says the folder lacks permission. `force` does
  // not change what the store does.
  virtual Error ChangeBlacklistToDirtRecords(bool force) = 0;
  virtual Error ClearJob() = 0;
  // Removes every processing mark and keeps the dirty marks.
  virtual Error ClearMarkOfProcessingDirtyRecord() = 0;
  // Closes the store; a second call does nothing.
  virtual void Close() = 0;
  virtual Error DelBlacklist(const Path& path) = 0;
  virtual Error DelDownload(const Path& source, const Path& destination) = 0;
  virtual Error DelEtags(const Path& source, const Path& destination) = 0;
  virtual Error DelJob(const Path& path) = 0;
  // When the path is marked processing, removes the mark and its dirty mark.
  virtual Error DelProcessingDirtyRecord(const Path& path) = 0;
  // Removes every processing mark together with the dirty mark of its path.
  virtual Error DelProcessingDirtyRecords() = 0;
  // Removes the record and its index entries; with isDir also every record
  // below the path.
  virtual Error DelRecord(const Path& path, bool isDir) = 0;
  virtual Error DelUpload(const Path& source, const Path& destination) = 0;
  virtual Result<std::vector<Path>> GetAllDirtyRecords() = 0;
  virtual Result<BlacklistPage> GetBlackList(int64_t offset, int64_t limit) = 0;
  virtual std::string GetDbPath() = 0;
  virtual Result<Download> GetDownload(const Path& source, const Path& destination) = 0;
  virtual Result<std::vector<S3etag>> GetEtags(const Path& source, const Path& destination) = 0;
  // The records of the direct children of `directory` ("" is the top level).
  virtual Result<std::vector<structs::DbFileInfo>> GetFileList(const Path& directory) = 0;
  // The version of the records of the direct children of `directory`,
  // taken before reading them; nullopt from a store that cannot tell.
  virtual std::optional<RecordsVersion> ChildRecordsVersion(const Path& /*directory*/) { return std::nullopt; }
  // The identity of the local root the records were made against (an
  // opaque text); empty when none is stored. A store that keeps none
  // answers empty and accepts every write.
  virtual Result<std::string> GetRootMarker() { return std::string(); }
  virtual Result<FolderSummaryInfo> GetFolderSummaryInfo() = 0;
  virtual Result<Job> GetJob(const Path& path) = 0;
  virtual Result<structs::DbFileInfo> GetRecordByFileID(int64_t fileId) = 0;
  virtual Result<structs::DbFileInfo> GetRecordByInode(uint64_t inode) = 0;
  virtual Result<structs::DbFileInfo> GetRecordByPath(const Path& path) = 0;
  virtual Result<Upload> GetUpload(const Path& source, const Path& destination) = 0;
  virtual Result<bool> IsInBlacklist(const Path& path) = 0;
  virtual Error MarkDirtyRecordProcessing(const Path& path) = 0;
  virtual Error SetBlacklist(const Blacklist& entry) = 0;
  virtual Error SetDirtyRecord(const Path& path) = 0;
  virtual Error SetDownload(const SyncDownloadTask& task) = 0;
  virtual Error SetEtag(const Path& source, const Path& destination, S3etag etag) = 0;
  virtual Error SetJob(const Job& job) = 0;
  virtual Error SetRecord(const structs::DbFileInfo& record) = 0;
  virtual Error SetRootMarker(const std::string& marker) {
    (void)marker;
    return {};
  }
  virtual Error SetUpload(const SyncUploadTask& task) = 0;
  // Recounts folders, files and total size from the records and stores it.
  virtual FolderSummaryResult UpdateFolderSummaryInfo() = 0;
};

}  // namespace orvane::sync
