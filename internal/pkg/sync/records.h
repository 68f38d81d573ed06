// The records the sync stores keep, and their conversions to and from the
// records the engines and folders work with.
//
// The field names are the JSON keys of the key-value stores, in this order;
// they are part of the stored format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/structs/values.h"
#include "libs/core/json.h"

namespace orvane::sync {

// The stored state of one synced entry of a folder, keyed by its path.
struct Metadata {
  std::string Path;
  uint64_t Inode = 0;
  int FileType = 0;
  int64_t Size = 0;
  int64_t LocalModTime = 0;
  int64_t FileId = 0;
  int64_t ParentFileID = 0;
  int64_t RemoteModTime = 0;
  int64_t Version = 0;
  std::string Hash;        // hex digits without the method
  std::string ParentPath;
  std::string ExtraData;   // JSON text of structs::ExtraData
  std::string Conflict;
};
ORVANE_JSON(Metadata, Path, Inode, FileType, Size, LocalModTime, FileId, ParentFileID, RemoteModTime, Version, Hash,
            ParentPath, ExtraData, Conflict)

// A path that the next pass must look at again.
struct Dirty {
  std::string Path;
  int Version = 0;  // 0 waiting, 1 being processed (legacy stores only)
  int64_t CreatedAt = 0;
};
ORVANE_JSON(Dirty, Path, Version, CreatedAt)

// An entry that keeps failing and is left out of passes.
struct Blacklist {
  std::string Path;
  std::string Note;
  int64_t CreatedAt = 0;
};
ORVANE_JSON(Blacklist, Path, Note, CreatedAt)

// The stored configuration of one sync folder.
struct FolderConfig {
  uint64_t Id = 0;
  std::string FolderDbDir;
  std::string LocalRootPath;
  std::string RemoteRootPath;
  int64_t RemotePathId = 0;
  int SyncMode = 0;
  int BackupState = 0;
  std::string Cron;
  std::string Msg;
  std::string ExtraData;
  bool FileEncrypt = false;
  bool AutoBackup = false;
  int64_t CreatedAt = 0;
  bool DeleteFileAfterUploaded = false;
  std::vector<std::string> FilterByNames;  // stored as null when empty
  int64_t FilterBySize = 0;
  std::string RemotePermission;
};
void to_json(Json& j, const FolderConfig& c);
void from_json(const Json& j, FolderConfig& c);

// One excluded path of a folder.
struct ExcludePath {
  int64_t Id = 0;
  std::string LocalRootPath;
  std::string LocalExcludePath;
  std::string RemoteRootPath;
  std::string RemoteExcludePath;
  int64_t CreatedAt = 0;
};
ORVANE_JSON(ExcludePath, Id, LocalRootPath, LocalExcludePath, RemoteRootPath, RemoteExcludePath, CreatedAt)

// One stored sync-log entry (the stores convert it to and from the shared
// structs::AutoBackupLog).
struct AutoBackupLog {
  int64_t ID = 0;
  std::string LocalPath;
  std::string RemotePath;
  std::string RemoteRootPath;
  int EventType = 0;
  int FileType = 0;
  int64_t FileId = 0;
  int64_t ParentFileId = 0;
  int EventStat = 0;  // 1 succeeded, 0 failed
  int64_t CreatedAt = 0;
  int SyncMode = 0;
  std::string Msg;
};
ORVANE_JSON(AutoBackupLog, ID, LocalPath, RemotePath, RemoteRootPath, EventType, FileType, FileId, ParentFileId,
            EventStat, CreatedAt, SyncMode, Msg)

// The progress view of one task.
struct TaskSummaryInfo {
  uint64_t TaskId = 0;
  std::string Path;
  std::string Name;
  structs::FileType FileType = structs::FileTypeFile;
  int64_t Size = 0;
  int64_t FileId = 0;
  int TransferProgress = 0;
  int64_t FinishedSize = 0;
  structs::Instruction Instruction;
  structs::Direction Direction;
};
ORVANE_JSON(TaskSummaryInfo, TaskId, Path, Name, FileType, Size, FileId, TransferProgress, FinishedSize, Instruction,
            Direction)

// The retry record of a failed two-way item.
struct Job {
  std::string Path;
  structs::Instruction Instruction;
  int TryCount = 0;
  std::string LastError;
  int64_t CreatedAt = 0;

  bool IsValid() const { return !Path.empty(); }
  // Same path and instruction; the rest is bookkeeping.
  bool Equal(const Job& other) const {
    return Path == other.Path && Instruction.String() == other.Instruction.String();
  }
};
ORVANE_JSON(Job, Path, Instruction, TryCount, LastError, CreatedAt)

// The resume state of one multipart upload.
struct Upload {
  std::string Hash;
  std::string S3UploadId;
  std::string Endpoint;
  std::string S3Bucket;
  std::string ObjectKey;
  int64_t FileSize = 0;
  int64_t FinishSize = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool IsValid() const { return !Hash.empty() && !S3UploadId.empty() && !S3Bucket.empty() && !ObjectKey.empty(); }
};
ORVANE_JSON(Upload, Hash, S3UploadId, Endpoint, S3Bucket, ObjectKey, FileSize, FinishSize, CreatedAt, UpdatedAt)

// An Upload with the two paths that name the transfer; the Upload's fields
// sit at the same level as the paths in the JSON form.
struct SyncUploadTask {
  std::string SourcePath;
  std::string DestPath;
  sync::Upload Upload;
};
void to_json(Json& j, const SyncUploadTask& t);
void from_json(const Json& j, SyncUploadTask& t);

// The resume state of one ranged download.
struct Download {
  std::string Hash;
  int64_t FileSize = 0;
  int64_t FinishSize = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool IsValid() const { return !Hash.empty(); }
};
ORVANE_JSON(Download, Hash, FileSize, FinishSize, CreatedAt, UpdatedAt)

struct SyncDownloadTask {
  std::string SourcePath;
  std::string DestPath;
  sync::Download Download;
};
void to_json(Json& j, const SyncDownloadTask& t);
void from_json(const Json& j, SyncDownloadTask& t);

// One uploaded part of a multipart upload.
struct S3etag {
  std::string UploadId;
  int64_t MultipartIndex = 0;
  std::string Etag;
  int64_t BlockLen = 0;
};
ORVANE_JSON(S3etag, UploadId, MultipartIndex, Etag, BlockLen)

struct FolderSummaryInfo {
  int64_t FolderCount = 0;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  int64_t FailTaskCount = 0;

  bool operator==(const FolderSummaryInfo&) const = default;
};
ORVANE_JSON(FolderSummaryInfo, FolderCount, FileCount, TotalSize, FailTaskCount)

// A stored record as the engines see it. Never fails: an ExtraData text that
// is not JSON is logged and read as empty.
structs::DbFileInfo createDbFileInfoFromMetadata(const Metadata& m);
// The same, taking the record's texts and NewPath(m.Path) made by the caller.
structs::DbFileInfo createDbFileInfoFromMetadata(Metadata&& m, structs::Path path);
// The record to store for an engine's DbFileInfo. The hash's method is not
// stored; reading back tells MD5 and SHA-1 apart by length.
Metadata createMetadataFromDbFileInfo(const structs::DbFileInfo& info);
// A stored sync-log entry as the user interface lists it (FolderId and
// ParentFileId are left 0).
structs::AutoBackupLog createAutoBackupLog(const AutoBackupLog& row);
// A folder configuration with its exclude rows, in the order given.
structs::SyncConfig createSyncConfig(const FolderConfig& row, const std::vector<ExcludePath>& excludes);
// The stored row of a folder's configuration (id left 0, state 1: running).
FolderConfig createFolderConfig(const structs::SyncConfig& config, int64_t createdAt);

}  // namespace orvane::sync
