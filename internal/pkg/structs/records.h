// Records passed between the stores, the file-system adapters and the
// engines. Field names are also the JSON keys, in the order written here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/values.h"
#include "libs/core/error.h"
#include "libs/core/json.h"

namespace orvane::structs {

// The digest of a file: {method, hash}. Its text and JSON forms are the hash
// text alone.
struct Hash {
  HashMethod method;
  std::string hash;

  bool Equal(const Hash& other) const;
  const std::string& String() const { return hash; }
};
Hash ParseHash(std::string_view text);
void to_json(Json& j, const Hash& h);
// Reads the written form (the hash text) back through ParseHash.
void from_json(const Json& j, Hash& h);

struct ExtraAttribute {
  bool Encrypted = false;
};
ORVANE_JSON(ExtraAttribute, Encrypted)

struct DLPAttribute {
  bool Encrypted = false;
};
ORVANE_JSON(DLPAttribute, Encrypted)

// The local file's times as the record was made, to the nanosecond, so that
// an edit within the same second (same size) is still seen. 0: unknown
// (records of older versions).
struct LocalTimes {
  int64_t ModTimeNs = 0;
  int64_t ChangeTimeNs = 0;
  bool operator==(const LocalTimes&) const = default;
};
ORVANE_JSON(LocalTimes, ModTimeNs, ChangeTimeNs)

struct ExtraData {
  DLPAttribute PluginDLP;
  LocalTimes LocalTime;
};
// "LocalTime" is written only when known, so records without it keep the
// form older versions wrote and read.
void to_json(Json& j, const ExtraData& v);
void from_json(const Json& j, ExtraData& v);

struct InOrganization {
  int64_t OrganizationFileId = 0;
  int64_t OrganizationId = 0;
};
ORVANE_JSON(InOrganization, OrganizationFileId, OrganizationId)

struct FileVerboseInfo {
  structs::InOrganization InOrganization;
};
ORVANE_JSON(FileVerboseInfo, InOrganization)

// One file on the disk.
struct LocalFileInfo {
  structs::Path Path;
  structs::FileType FileType = FileTypeFile;
  std::string Filename;
  uint64_t Inode = 0;
  int64_t ModTime = 0;
  int64_t Size = 0;
  bool IsHidden = false;
  structs::ExtraAttribute ExtraAttribute;
  // Sub-second detail that the record form does not carry (0: unknown):
  // the modification and status-change times in nanoseconds since the
  // epoch, and the volume the entry lies on.
  int64_t ModTimeNs = 0;
  int64_t ChangeTimeNs = 0;
  uint64_t Device = 0;

  bool IsValid() const { return !Path.IsEmpty(); }
  bool IsDir() const { return FileType == FileTypeDirectory; }
};
ORVANE_JSON(LocalFileInfo, Path, FileType, Filename, Inode, ModTime, Size, IsHidden, ExtraAttribute)

// One file on the service.
struct RemoteFileInfo {
  structs::Path Path;
  structs::FileType FileType = FileTypeFile;
  std::string Filename;
  int64_t FileID = 0;
  int64_t VersionID = 0;
  int64_t ModTime = 0;
  int64_t Size = 0;
  structs::Hash Hash;
  int64_t ParentFileID = 0;
  bool IsLibraryFile = false;
  structs::ExtraAttribute ExtraAttribute;
  std::string KeyId;
  std::string EncryptionKey;
  std::string CreatorNick;
  // The listing this record came from does not carry KeyId, EncryptionKey
  // and the encrypted mark, so their being empty says nothing: whoever needs
  // them reads the entry by its id. Not part of the record form.
  bool KeyFieldsUnknown = false;

  bool IsValid() const { return FileID > 0; }
  bool IsDir() const { return FileType == FileTypeDirectory; }
};
ORVANE_JSON(RemoteFileInfo, Path, FileType, Filename, FileID, VersionID, ModTime, Size, Hash, ParentFileID,
            IsLibraryFile, ExtraAttribute, KeyId, EncryptionKey, CreatorNick)

// One synced file as a folder's store records it.
struct DbFileInfo {
  structs::FileType FileType = FileTypeFile;
  structs::Path Path;
  std::string Filename;
  int64_t Size = 0;
  structs::Hash Hash;
  uint64_t Inode = 0;
  int64_t LocalModTime = 0;
  int64_t FileID = 0;
  int64_t VersionID = 0;
  int64_t RemoteModTime = 0;
  int64_t ParentFileID = 0;
  std::string Conflict;
  structs::ExtraData ExtraData;

  bool IsValid() const { return !Path.IsEmpty(); }
  bool IsDir() const { return FileType == FileTypeDirectory; }
};
ORVANE_JSON(DbFileInfo, FileType, Path, Filename, Size, Hash, Inode, LocalModTime, FileID, VersionID, RemoteModTime,
            ParentFileID, Conflict, ExtraData)

// One planned change of one path during a two-way pass.
struct OrvaneItem {
  structs::Path FilePath;
  structs::Path RenameTarget;
  structs::Path OriginPath;
  uint64_t Inode = 0;
  structs::FileType FileType = FileTypeFile;
  int64_t Size = 0;
  int64_t LocalModTime = 0;
  // The local times to the nanosecond, for the record the job writes.
  LocalTimes LocalTime;
  int64_t FileID = 0;
  int64_t ParentFileID = 0;
  int64_t RemoteModTime = 0;
  int64_t VersionID = 0;
  structs::Hash Hash;
  ExtraAttribute LocalExtraAttribute;
  ExtraAttribute RemoteExtraAttribute;
  structs::Instruction Instruction;
  structs::SecondInstruction SecondInstruction;
  structs::Instruction ConflictInstruction;
  std::string ConflictFile;
  structs::Direction Direction;
  bool CallServerEncryptApi = false;
  bool DeleteExist = false;
  std::vector<std::string> DeleteExistConflictFiles;
  bool Success = false;
  bool HasConflictChild = false;
  Error Err;

  bool IsValid() const { return !FilePath.IsEmpty(); }
  bool IsDir() const { return FileType == FileTypeDirectory; }
  bool IsFile() const { return FileType == FileTypeFile; }
  const structs::Path& GetFinalName() const { return RenameTarget.IsEmpty() ? FilePath : RenameTarget; }
};

// Sorts items by their final paths, a directory directly before its contents.
struct OrvaneItemSlice {
  std::vector<OrvaneItem> items;
  size_t Len() const { return items.size(); }
  bool Less(size_t i, size_t j) const { return items[i].GetFinalName().Less(items[j].GetFinalName()); }
  void Swap(size_t i, size_t j) { std::swap(items[i], items[j]); }
  // Stable sort with the strict form of Less.
  void Sort();
};

// A per-file key issued by the service: bytes 0-15 of PlainText are the AES
// key, bytes 16-31 the IV.
struct EncryptKeyPair {
  std::string KeyId;
  std::string PlainText;
  std::string CipherText;

  // Fail when PlainText is shorter than 32 bytes.
  Result<std::string> Key() const;
  Result<std::string> IV() const;
};
ORVANE_JSON(EncryptKeyPair, KeyId, PlainText, CipherText)

// The stored configuration of one folder.
struct SyncConfig {
  uint64_t FolderId = 0;
  structs::SyncMode SyncMode = SyncModeDual;
  bool FileEncrypt = false;
  structs::Path FolderDbDir;
  structs::Path LocalPath;
  structs::RemotePath RemotePath;
  std::vector<structs::Path> ExcludePaths;
  std::string Scheduler;
  bool Paused = false;
  std::string Msg;
  bool RemoveOldDb = false;
  bool NewlyCreate = false;
  int64_t CreateTime = 0;
  bool IgnoreExistError = false;
  std::string ExtraData;
  bool AutoBackup = false;
  bool DeleteFileAfterUploaded = false;
  structs::ConflictResolver ConflictResolver;
  std::vector<std::string> FilterByNames;
  int64_t FilterBySize = 0;
  RemotePermissionLevel RemotePermission;

  // Same folder: equal ids, or equal local and remote path texts.
  bool IsSame(const SyncConfig& other) const;
};
ORVANE_JSON(SyncConfig, FolderId, SyncMode, FileEncrypt, FolderDbDir, LocalPath, RemotePath, ExcludePaths, Scheduler,
            Paused, Msg, RemoveOldDb, NewlyCreate, CreateTime, IgnoreExistError, ExtraData, AutoBackup,
            DeleteFileAfterUploaded, ConflictResolver, FilterByNames, FilterBySize, RemotePermission)

// The part of a folder's configuration the user may change.
struct SyncSetting {
  std::string Scheduler;
  std::vector<std::string> FilterByNames;
  int64_t FilterBySize = 0;
};
ORVANE_JSON(SyncSetting, Scheduler, FilterByNames, FilterBySize)

// One sync-log entry that the user interface lists.
struct AutoBackupLog {
  uint64_t FolderId = 0;
  int64_t ID = 0;
  bool EventState = false;
  int64_t CreatedAt = 0;
  std::string Path;
  std::string Msg;
  int SyncMode = 0;
  structs::FileType FileType = FileTypeFile;
  structs::EventType EventType = 0;
  std::string LocalAbsPath;
  std::string RemoteAbsPath;
  int64_t FileId = 0;
  int64_t ParentFileId = 0;
};
ORVANE_JSON(AutoBackupLog, FolderId, ID, EventState, CreatedAt, Path, Msg, SyncMode, FileType, EventType,
            LocalAbsPath, RemoteAbsPath, FileId, ParentFileId)

struct DravikProjectWhileListItem {
  int64_t Id = 0;
  std::string FolderPath;
  std::string FileName;
};
ORVANE_JSON(DravikProjectWhileListItem, Id, FolderPath, FileName)

// The partner project white list. ProjectHasNoWhiteList travels as "Empty".
struct DravikProjectWhileList {
  std::vector<DravikProjectWhileListItem> List;
  bool ProjectHasNoWhiteList = false;
};
void to_json(Json& j, const DravikProjectWhileList& v);
void from_json(const Json& j, DravikProjectWhileList& v);

}  // namespace orvane::structs
