/*
 * Turns a work item into the forms used elsewhere: a progress summary, a log line, a stored task
 * and a metadata record. Each result is a snapshot, so it must be taken after the fields it needs
 * are set. An upload, for example, fills in the file and version ids only once the service has
 * answered.
 */
#include "internal/pkg/sync/oneway/copyer_task_item.h"

#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

TaskSummaryInfo TaskItem::Summary() const {
  TaskSummaryInfo s;
  s.TaskId = TaskId;
  s.Path = Path.String();
  s.Name = Name;
  s.FileType = FileType;
  s.Size = Size;
  s.FileId = FileID;
  s.TransferProgress = Progress;
  s.FinishedSize = FinishedSize;
  s.Instruction = Instruction;
  s.Direction = Direction;
  return s;
}

std::string TaskItem::String() const {
  return libs::Sprintf("TaskItem|Path:%v|Direction:%v|Instruction:%v|", Path.String(), Direction.String(),
                       Instruction.String());
}

TaskMetadata taskMetadataOf(const TaskItem& item) {
  TaskMetadata m;
  m.Path = item.Path.String();
  m.Name = item.Name;
  m.Size = item.Size;
  m.FileType = item.FileType;
  m.Hash = item.Hash;
  m.Inode = item.Inode;
  m.LocalModTime = item.LocalModTime;
  m.FileID = item.FileID;
  m.VersionID = item.VersionID;
  m.RemoteModTime = item.RemoteModTime;
  // The upload task reads a protected file through the plug-in, so the
  // marks travel with the task.
  m.LocalExtraAttribute = item.LocalExtraAttribute;
  m.RemoteExtraAttribute = item.RemoteExtraAttribute;
  m.Encrypt = item.Encrypt;
  m.KeyId = item.EncryptKeyPair.KeyId;
  // Only the encrypted form of the key is stored; PlainText is left out.
  m.EncryptionKey = item.EncryptKeyPair.CipherText;
  m.Instruction = item.Instruction;
  m.Direction = item.Direction;
  m.AutoRename = false;
  // The item's Progress and FinishedSize are not carried over.
  m.Status = TaskStatusWait;
  return m;
}

structs::DbFileInfo recordOfItem(const TaskItem& item) {
  structs::DbFileInfo record;
  record.FileType = item.FileType;
  record.Path = item.Path;
  record.Filename = item.Name;
  // For an encrypted upload, size and hash describe different bytes: a 20000-byte file goes up as
  // 20016 bytes of ciphertext, whose hash is recorded beside the size 20000.
  record.Size = item.Size;
  record.Hash = structs::ParseHash(item.Hash);
  record.Inode = item.Inode;
  record.LocalModTime = item.LocalModTime;
  record.FileID = item.FileID;
  record.VersionID = item.VersionID;
  record.RemoteModTime = item.RemoteModTime;
  record.ParentFileID = item.ParentFileID;
  record.ExtraData.LocalTime = item.LocalTime;
  return record;
}

}  // namespace orvane::sync
