/*
 * Converts the sync records between JSON, the stored structs and the structs that engines and
 * folders use. An entry's state goes out through createMetadataFromDbFileInfo and comes back
 * through either overload of createDbFileInfoFromMetadata, which share fillFromMetadata; a
 * folder's settings go out through createFolderConfig and come back through createSyncConfig. The
 * directions are not mirror images: some values are dropped on the way out and derived or left
 * unset on the way back, so a change to one side must be checked against the other. Nothing here
 * keeps state between calls.
 */
#include "internal/pkg/sync/records.h"

#include "internal/pkg/sync/metadata_codec.h"
#include "libs/log/log.h"

namespace orvane::sync {

namespace {

// Writes the fields of an embedded record at the level of the outer record.
void flattenInto(Json& outer, const Json& inner) {
  // An inner key replaces an outer key of the same name, so a resume record must not gain a field
  // called SourcePath or DestPath.
  for (const auto& [k, v] : inner.items()) outer[k] = v;
}

}  // namespace

// The fields are listed by hand here, not through ORVANE_JSON, so a new field needs a line both
// here and in from_json, at the same place in the order. Whatever j held before is discarded.
void to_json(Json& j, const FolderConfig& c) {
  j = Json::object();
  jsonx::Put(j, "Id", c.Id);
  jsonx::Put(j, "FolderDbDir", c.FolderDbDir);
  jsonx::Put(j, "LocalRootPath", c.LocalRootPath);
  jsonx::Put(j, "RemoteRootPath", c.RemoteRootPath);
  jsonx::Put(j, "RemotePathId", c.RemotePathId);
  jsonx::Put(j, "SyncMode", c.SyncMode);
  jsonx::Put(j, "BackupState", c.BackupState);
  jsonx::Put(j, "Cron", c.Cron);
  jsonx::Put(j, "Msg", c.Msg);
  jsonx::Put(j, "ExtraData", c.ExtraData);
  jsonx::Put(j, "FileEncrypt", c.FileEncrypt);
  jsonx::Put(j, "AutoBackup", c.AutoBackup);
  jsonx::Put(j, "CreatedAt", c.CreatedAt);
  jsonx::Put(j, "DeleteFileAfterUploaded", c.DeleteFileAfterUploaded);
  if (c.FilterByNames.empty()) {
    j["FilterByNames"] = nullptr;  // an absent list, as the other writers of this format store it
  } else {
    jsonx::Put(j, "FilterByNames", c.FilterByNames);
  }
  jsonx::Put(j, "FilterBySize", c.FilterBySize);
  jsonx::Put(j, "RemotePermission", c.RemotePermission);
}

// Throws when j is not an object, so a caller that reads stored text must be ready for an
// exception.
void from_json(const Json& j, FolderConfig& c) {
  if (!j.is_object()) throw std::runtime_error("expected an object for FolderConfig");
  jsonx::Take(j, "Id", c.Id);
  jsonx::Take(j, "FolderDbDir", c.FolderDbDir);
  jsonx::Take(j, "LocalRootPath", c.LocalRootPath);
  jsonx::Take(j, "RemoteRootPath", c.RemoteRootPath);
  jsonx::Take(j, "RemotePathId", c.RemotePathId);
  jsonx::Take(j, "SyncMode", c.SyncMode);
  jsonx::Take(j, "BackupState", c.BackupState);
  jsonx::Take(j, "Cron", c.Cron);
  jsonx::Take(j, "Msg", c.Msg);
  jsonx::Take(j, "ExtraData", c.ExtraData);
  jsonx::Take(j, "FileEncrypt", c.FileEncrypt);
  jsonx::Take(j, "AutoBackup", c.AutoBackup);
  jsonx::Take(j, "CreatedAt", c.CreatedAt);
  jsonx::Take(j, "DeleteFileAfterUploaded", c.DeleteFileAfterUploaded);
  // Also takes the null that to_json writes for an empty list, and leaves the list empty.
  jsonx::Take(j, "FilterByNames", c.FilterByNames);
  jsonx::Take(j, "FilterBySize", c.FilterBySize);
  jsonx::Take(j, "RemotePermission", c.RemotePermission);
}

namespace {

// A resume task: its two paths, then the fields of its resume record at the
// same level.
template <typename Resume>
void taskToJson(Json& j, const std::string& source, const std::string& dest, const Resume& resume) {
  j = Json::object();
  jsonx::Put(j, "SourcePath", source);
  jsonx::Put(j, "DestPath", dest);
  flattenInto(j, Json(resume));
}

// The reverse of taskToJson. The resume record is read from the whole object, not from a nested
// key, because its fields lie beside the two paths; its from_json therefore also sees SourcePath
// and DestPath.
template <typename Resume>
void taskFromJson(const Json& j, std::string& source, std::string& dest, Resume& resume) {
  if (!j.is_object()) throw std::runtime_error("expected an object for a resume task");
  jsonx::Take(j, "SourcePath", source);
  jsonx::Take(j, "DestPath", dest);
  from_json(j, resume);
}

}  // namespace

// For an upload the object starts with SourcePath and DestPath and goes on with Hash, S3UploadId
// and the rest of Upload; no key named Upload appears.
void to_json(Json& j, const SyncUploadTask& t) { taskToJson(j, t.SourcePath, t.DestPath, t.Upload); }
void from_json(const Json& j, SyncUploadTask& t) { taskFromJson(j, t.SourcePath, t.DestPath, t.Upload); }
void to_json(Json& j, const SyncDownloadTask& t) { taskToJson(j, t.SourcePath, t.DestPath, t.Download); }
void from_json(const Json& j, SyncDownloadTask& t) { taskFromJson(j, t.SourcePath, t.DestPath, t.Download); }

namespace {

// The fields other than the path, its name, the hash and the conflict text.
void fillFromMetadata(structs::DbFileInfo& info, const Metadata& m) {
  info.FileType = m.FileType;
  info.Size = m.Size;
  info.Inode = m.Inode;
  info.LocalModTime = m.LocalModTime;
  info.RemoteModTime = m.RemoteModTime;
  info.ParentFileID = m.ParentFileID;
  info.FileID = m.FileId;
  info.VersionID = m.Version;
  // An empty text means there is no extra data and is not an error, so it is skipped without a log
  // line. A text that fails to decode leaves the default ExtraData, and the other fields are still
  // used.
  if (!m.ExtraData.empty()) {
    auto extra = DecodeExtraData(m.ExtraData);
    if (extra) {
      info.ExtraData = *extra;
    } else {
      libs::Errorf("failed to unmarshal metadata.ExtraData: %v", extra.error());
    }
  }
}

}  // namespace

// The file name is not stored; it is taken from the last part of the path.
structs::DbFileInfo createDbFileInfoFromMetadata(const Metadata& m) {
  structs::DbFileInfo info;
  info.Path = structs::NewPath(m.Path);
  info.Filename = info.Path.GetFileName();
  info.Hash = structs::ParseHash(m.Hash);
  info.Conflict = m.Conflict;
  fillFromMetadata(info, m);
  return info;
}

// Leaves m without its hash and conflict texts. Both may be moved out before fillFromMetadata runs
// because that function reads neither; if it ever does, the call must come first.
structs::DbFileInfo createDbFileInfoFromMetadata(Metadata&& m, structs::Path path) {
  structs::DbFileInfo info;
  info.Path = std::move(path);
  info.Filename = info.Path.GetFileName();
  // A bare MD5 or SHA-1 text is the hash itself (what ParseHash makes of it).
  const size_t hashSize = m.Hash.size();
  // 32 characters without a colon are taken as MD5 and 40 as SHA-1; any other text goes through
  // ParseHash. The size is copied beforehand, so choosing the method does not depend on the text
  // that is moved away.
  if ((hashSize == 32 || hashSize == 40) && m.Hash.find(':') == std::string::npos) {
    info.Hash = structs::Hash{hashSize == 32 ? structs::HashMethodMd5 : structs::HashMethodSha1, std::move(m.Hash)};
  } else {
    info.Hash = structs::ParseHash(m.Hash);
  }
  info.Conflict = std::move(m.Conflict);
  fillFromMetadata(info, m);
  return info;
}

// ParentPath is derived from the path: "a/b/c.txt" gives "a/b", and a top-level entry gives an
// empty text.
Metadata createMetadataFromDbFileInfo(const structs::DbFileInfo& info) {
  Metadata m;
  m.Path = info.Path.String();
  m.ParentPath = info.Path.Parent().String();
  m.Hash = info.Hash.hash;
  m.Inode = info.Inode;
  m.FileType = info.FileType;
  m.Size = info.Size;
  m.LocalModTime = info.LocalModTime;
  m.ParentFileID = info.ParentFileID;
  m.RemoteModTime = info.RemoteModTime;
  m.Conflict = info.Conflict;
  m.FileId = info.FileID;
  m.Version = info.VersionID;
  // A failure to encode is logged and leaves ExtraData empty, which reads back as the default, so
  // the rest of the record is not lost over it.
  try {
    m.ExtraData = ToJsonText(info.ExtraData);
  } catch (const std::exception& e) {
    libs::Errorf("failed to marshal ExtraData: %v", e);
  }
  return m;
}

// The row has one local path, and it fills both Path and LocalAbsPath. EventStat becomes a flag: 1
// gives true, 0 or a negative value gives false.
structs::AutoBackupLog createAutoBackupLog(const AutoBackupLog& row) {
  structs::AutoBackupLog e;
  e.ID = row.ID;
  e.EventState = row.EventStat > 0;
  e.CreatedAt = row.CreatedAt;
  e.Msg = row.Msg;
  e.Path = row.LocalPath;
  e.LocalAbsPath = row.LocalPath;
  e.RemoteAbsPath = row.RemotePath;
  e.FileId = row.FileId;
  e.FileType = row.FileType;
  e.EventType = row.EventType;
  e.SyncMode = row.SyncMode;
  return e;
}

// The row starts in state 1 whatever config.Paused says, and createSyncConfig reads that state as
// not paused. The exclude paths and the remote version have no field in the row; excludes live in
// their own ExcludePath rows.
FolderConfig createFolderConfig(const structs::SyncConfig& config, int64_t createdAt) {
  FolderConfig row;
  row.FolderDbDir = config.FolderDbDir.String();
  row.LocalRootPath = config.LocalPath.String();
  row.RemoteRootPath = config.RemotePath.path().String();
  row.RemotePathId = config.RemotePath.FileID;
  row.SyncMode = config.SyncMode;
  row.BackupState = 1;
  row.Cron = config.Scheduler;
  row.Msg = config.Msg;
  row.ExtraData = config.ExtraData;
  row.FileEncrypt = config.FileEncrypt;
  row.AutoBackup = config.AutoBackup;
  row.CreatedAt = createdAt;
  row.DeleteFileAfterUploaded = config.DeleteFileAfterUploaded;
  row.FilterByNames = config.FilterByNames;
  row.FilterBySize = config.FilterBySize;
  row.RemotePermission = config.RemotePermission.String();
  return row;
}

structs::SyncConfig createSyncConfig(const FolderConfig& row, const std::vector<ExcludePath>& excludes) {
  structs::SyncConfig c;
  c.FolderId = row.Id;
  c.SyncMode = structs::ParseSyncMode(row.SyncMode);
  c.FolderDbDir = structs::NewPath(row.FolderDbDir);
  c.LocalPath = structs::NewPath(row.LocalRootPath);
  // The row stores no version for the remote root, so it is always 0 here.
  c.RemotePath = structs::NewRemotePathWithVersion(structs::NewPath(row.RemoteRootPath), row.RemotePathId, 0);
  c.Scheduler = row.Cron;
  c.CreateTime = row.CreatedAt;
  c.Msg = row.Msg;
  c.ExtraData = row.ExtraData;
  c.FileEncrypt = row.FileEncrypt;
  c.AutoBackup = row.AutoBackup;
  c.FilterByNames = row.FilterByNames;
  c.FilterBySize = row.FilterBySize;
  c.RemotePermission = structs::RemotePermissionLevel(row.RemotePermission);
  c.ExcludePaths.reserve(excludes.size());
  // Only the local side of an exclude row is used; its remote path and root are ignored.
  for (const ExcludePath& e : excludes) c.ExcludePaths.push_back(structs::NewPath(e.LocalExcludePath));
  // States 2 and 5 both read as paused; any other value, such as 0, 1 or 3, reads as not paused.
  c.Paused = row.BackupState == 2 || row.BackupState == 5;
  // DeleteFileAfterUploaded, ConflictResolver and the creation flags are not
  // taken from the row: the folder sets them from its own settings.
  return c;
}

}  // namespace orvane::sync
