/*
 * Turns a path stack into text, widens the short metadata record into the full one, and converts
 * the records of the changing calls to and from JSON. The converters are written by hand where a
 * key differs from its field name, a value is sent conditionally or a reply may not be an object.
 * Each writer has a reader that uses the same keys, so the two must change together.
 */
#include "sdk/api/v3/records.h"

namespace orvane::sdk::v3 {

namespace {
constexpr FileType kSpaceRootType = 29;
}

std::string String(const PathStack& stack) {
  std::string out;
  for (size_t i = 0; i < stack.size(); ++i) {
    // Only the first tuple can be skipped: types 29, 1, 1 named "s", "a", "b" give "/a/b", while a
    // 29 further down keeps its name.
    if (i == 0 && stack[i].FileType == kSpaceRootType) continue;
    out += "/" + stack[i].Name;
  }
  return out.empty() ? "/" : out;
}

FileMetadata FileMetadataV2::To() const {
  FileMetadata m;
  m.Metadata.Id = Metadata.FileId;
  m.Metadata.UserId = Metadata.UserId;
  m.Metadata.FileName = Metadata.FileName;
  m.Metadata.VersionId = Metadata.VersionId;
  m.Metadata.FileSize = Metadata.FileSize;
  // Narrows from 64 to 32 bits.
  m.Metadata.FileType = static_cast<FileType>(Metadata.FileType);
  m.Metadata.CreateTime = Metadata.CreateTime;
  m.Metadata.LastModifyTime = Metadata.LastModifyTime;
  m.Metadata.UploadTime = Metadata.UploadTime;
  m.Metadata.RowUpdatedAt = Metadata.RowUpdatedAt;
  // The short record has no parent field; -1 differs from the default 0.
  m.Metadata.ParentFileId = -1;
  m.PathStack = PathStack;
  return m;
}

void to_json(Json& j, const MkdirInput& in) {
  j = Json::object();
  j["ParentFileId"] = in.ParentFileId;
  j["FileName"] = in.FileName;
  // At 0 the key is left out altogether, not sent as 0.
  if (in.SetLastModifyTime != 0) j["SetLastModifyTime"] = in.SetLastModifyTime;
}

void from_json(const Json& j, MkdirInput& in) {
  jsonx::Take(j, "ParentFileId", in.ParentFileId);
  jsonx::Take(j, "FileName", in.FileName);
  jsonx::Take(j, "SetLastModifyTime", in.SetLastModifyTime);
}

void to_json(Json& j, const MoveInput& in) {
  j = Json::object();
  j["Source"] = in.SourceID;
  j["Target"] = in.TargetPathID;
  j["AutoRename"] = in.AutoRename;
  j["Rename"] = in.Rename;
}

void from_json(const Json& j, MoveInput& in) {
  jsonx::Take(j, "Source", in.SourceID);
  jsonx::Take(j, "Target", in.TargetPathID);
  jsonx::Take(j, "AutoRename", in.AutoRename);
  jsonx::Take(j, "Rename", in.Rename);
}

void to_json(Json& j, const CopyInput& in) {
  j = Json::object();
  j["Source"] = in.SourceID;
  j["Target"] = in.TargetPathID;
  j["AutoRename"] = in.AutoRename;
}

void from_json(const Json& j, CopyInput& in) {
  jsonx::Take(j, "Source", in.SourceID);
  jsonx::Take(j, "Target", in.TargetPathID);
  jsonx::Take(j, "AutoRename", in.AutoRename);
}

void to_json(Json& j, const RemoveInfo& in) {
  j = Json::object();
  j["ParentFolderId"] = in.ParentFolderId;
  j["ParentFolderUpdatedAt"] = in.ParentFolderUpdatedAt;
}

void from_json(const Json& j, RemoveInfo& in) {
  // Leaves before any key is looked up in a value that has none.
  if (!j.is_object()) return;
  jsonx::Take(j, "ParentFolderId", in.ParentFolderId);
  jsonx::Take(j, "ParentFolderUpdatedAt", in.ParentFolderUpdatedAt);
}

}  // namespace orvane::sdk::v3
