// The decisions for the names of a directory that have no record: new on
// one side, new on both, or moved there from a recorded place.
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "internal/pkg/sync/twoway/discovery_phrase.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::Instruction;
using structs::OrvaneItem;
using structs::Path;
using structs::PathTuple;

namespace {

const Instruction& kNone = structs::InstructionNone;
const Instruction& kNew = structs::InstructionNew;
const Instruction& kRename = structs::InstructionRename;
const Instruction& kConflict = structs::InstructionConflict;
const Instruction& kMeta = structs::InstructionUpdateMetadata;

}  // namespace

Result<bool> discoveryImp::isLocalRename(const structs::DbFileInfo& old, const structs::LocalFileInfo& localFile,
                                         mergeDecisionLog& log) {
  if (localFile.Inode == 0) return false;  // without inodes a move cannot be told from a new file
  if (folderHelper_->GetSyncMode() != structs::SyncModeDual) return false;
  auto exist = localFs_->FileExist(folderHelper_->GetLocalAbsPath(old.Path));
  if (!exist) {
    logger_.Errorf("查询文件是否存在出错: %v", exist.error().Message());
    return Fail(exist.error());
  }
  if (*exist) {
    log.append("数据库存在inode记录,但本地原文件路径存在文件");
    return false;
  }
  if (localFile.ModTime != old.LocalModTime || localFile.FileType != old.FileType) return false;
  if (localFile.FileType == structs::FileTypeFile && localFile.Size != old.Size) return false;
  if (discoveryPhrase_->IsRemoteRenamed(old.Path)) return false;
  const auto remoteAbs = folderHelper_->GetRemoteAbsPath(structs::RemotePath(old.Path, old.FileID, 0));
  auto info = remoteFs_->GetFileInfo(ctx_, old.FileID);
  if (!info) {
    if (remoteFs_->IsNoSuchFileError(info.error())) return false;
    logger_.Errorf("查询云端文件出错: %v", info.error().Message());
    return Fail(info.error());
  }
  if (info->FileID <= 0 || info->Path.String() != remoteAbs.path().String() || info->FileID != old.FileID) {
    return false;
  }
  if (old.IsDir()) return true;
  return info->Size == old.Size && info->ModTime == old.RemoteModTime;
}

Result<bool> discoveryImp::isRemoteRename(const structs::RemotePath& remotePath, const structs::DbFileInfo& old,
                                          const structs::RemoteFileInfo& remoteFile, mergeDecisionLog& log) {
  if (folderHelper_->GetSyncMode() != structs::SyncModeDual) return false;
  if (isConflictFile(old.Filename)) return false;
  auto there = remoteFs_->GetFileInfoWithRelativePath(ctx_, folderHelper_->GetRemoteRootPath().FileID, old.Path, {});
  if (there) {
    log.append("数据库存在inode记录,但云端原文件路径存在文件");
    return false;
  }
  if (!remoteFs_->IsNoSuchFileError(there.error())) {
    logger_.Errorf("查询云端文件信息出错: %v", there.error().Message());
    return Fail(there.error());
  }
  if (remotePath.path().IsParentOf(old.Path)) return false;
  if (remoteFile.FileType == structs::FileTypeFile &&
      (remoteFile.Hash.String().empty() || !remoteFile.Hash.Equal(old.Hash))) {
    if (remoteFile.ModTime != old.RemoteModTime || remoteFile.Size != old.Size ||
        remoteFile.VersionID != old.VersionID) {
      return false;
    }
  }
  if (discoveryPhrase_->IsLocalRenamed(old.Path)) return false;
  const Path abs = folderHelper_->GetLocalAbsPath(old.Path);
  auto localInfo = localFs_->GetFileInfo(abs);
  if (!localInfo) {
    if (localFs_->IsNoSuchFileError(localInfo.error())) return false;
    logger_.Errorf("查询本地文件(%v)出错: %v", abs.String(), localInfo.error().Message());
    return Fail(localInfo.error());
  }
  structs::LocalFileInfo l = *localInfo;
  if (interceptor_) {
    auto processed = interceptor_->ProcessLocalFile(l);
    if (!processed) {
      logger_.Errorf("使用interceptor查询本地文件出错: %v", processed.error().Message());
      return Fail(processed.error());
    }
    l = *processed;
  }
  if (!l.IsValid() || l.Inode != old.Inode) return false;
  if (old.IsDir()) return true;
  return l.ModTime == old.LocalModTime && l.Size == old.Size;
}

void discoveryImp::settleLocalProtection(OrvaneItem& item) {
  if (IsInCryptoContext()) {
    if (!item.LocalExtraAttribute.Encrypted) item.SecondInstruction = structs::SecondInstructionEncrypt;
  } else if (item.LocalExtraAttribute.Encrypted) {
    item.CallServerEncryptApi = true;
  }
}

bool discoveryImp::detachedFromRemote() {
  if (remoteMode_ != DiscoveryModeParentNotExist || !parentSyncItem_.IsValid() || !parentSyncItem_.IsDir() ||
      parentSyncItem_.Instruction != kNone || parentSyncItem_.FileID <= 0) {
    return false;
  }
  auto db = folderHelper_->GetDb();
  if (!db) return false;
  auto record = db->GetRecordByPath(path_.LocalPath);
  return record && !record->IsValid();
}

void discoveryImp::undoCrossedMove(const PathTuple& path, const structs::DbFileInfo& record, bool movedHere,
                                   const structs::LocalFileInfo& local, const structs::RemoteFileInfo& remote,
                                   mergeDecisionLog& decisionLog) {
  const Path now = movedHere ? local.Path : remote.Path;
  logger_.Warningf(
      "crossed moves: '%v' was moved to '%v' %v, into a folder that was moved into it %v; that earlier move is kept "
      "and '%v' goes back to '%v' %v, nothing is removed",
      record.Path.String(), now.String(), movedHere ? "here" : "on the service",
      movedHere ? "on the service" : "here", now.String(), record.Path.String(),
      movedHere ? "here" : "on the service");
  OrvaneItem item = createFromDbFileInfo(record);
  if (!movedHere) {
    // The service's entry as it stands: its move is checked against it.
    fillOrvaneItemWithRemoteFileInfo(item, remote);
    item.ParentFileID = 0;  // the job takes its parent's id
  }
  item.FilePath = now;
  item.OriginPath = now;  // no record stands there to be taken away
  item.RenameTarget = record.Path;
  item.Instruction = kRename;
  // Back on the side where it was moved: locally when it was moved here.
  item.Direction = movedHere ? structs::DirectionDown : structs::DirectionUp;
  // The entry stays: what the walk planned for its recorded place (a
  // deletion, as it was missing there) is withdrawn, and other walks that
  // meet it leave it to this item.
  discoveryPhrase_->RemoveDeletedSyncItem(record.Path);
  discoveryPhrase_->NoteCrossedMove(record.Path);
  decisionLog.append("交叉移动, 移回原处")
      .append(libs::Sprintf("%v -> %v", item.FilePath.String(), item.RenameTarget.String()))
      .append("|> ")
      .append(item.Instruction.String())
      .append(item.Direction.String());
  logger_.V(5).Debugf("--> %v", decisionLog.String());
  // Only the entry moves: what lies inside goes with it, on both sides.
  finalize(std::move(item), path, discoveryParam{false, localMode_, remoteMode_});
}

void discoveryImp::processUnsyncFile(const PathTuple& pathIn, const fileEntry& entry) {
  if (entry.hasDb()) AssertFail("processUnsyncFile with a record");
  PathTuple path = pathIn;
  const PathTuple original = pathIn;
  const structs::LocalFileInfo& local = entry.local;
  structs::RemoteFileInfo remote = entry.remote;
  const bool hasLocal = entry.hasLocal();
  const bool hasRemote = entry.hasRemote();

  mergeDecisionLog decisionLog(static_cast<bool>(logger_.V(5)));
  decisionLog.head("未同步文件:");
  if (hasLocal && detachedFromRemote()) {
    // The folder's record went in this pass (the service moved the folder
    // onto a name where an unsynced local entry stands), so the remote id
    // the walk holds for it names the moved folder. Its entries go up as
    // new in the next pass, with the folder made again.
    logger_.Infof("目录已与云端脱离, 下次同步时上传: %v", path.LocalPath.String());
    return;
  }
  OrvaneItem item;
  if (parentSyncItem_.IsValid() && parentSyncItem_.Instruction != structs::InstructionChangeType) {
    item.ParentFileID = path_.RemotePath.FileID;
  }
  item.FilePath = path.LocalPath;
  item.OriginPath = path.OriginPath;

  // The record of the entry when it was found moved on one side.
  structs::DbFileInfo movedRecord;

  // Stage 1: the local side.
  Instruction localInstruction;
  auto db = folderHelper_->GetDb();
  if (!hasLocal) {
    localInstruction = kNone;
    item.Instruction = kNone;
  } else {
    fillOrvaneItemWithLocalFileInfo(item, local);
    item.FilePath = local.Path;
    decisionLog.append("本地: " + local.Path.String());
    structs::DbFileInfo old;
    if (local.Inode != 0) {
      auto found = db->GetRecordByInode(local.Inode);
      if (!found) {
        logger_.Errorf("通过inode查找文件时,数据库操作出错: %v", found.error().Message());
        return;
      }
      old = *found;
    }
    localInstruction = kNew;
    if (old.IsValid()) {
      auto moved = isLocalRename(old, local, decisionLog);
      if (!moved) {
        logger_.Errorf("fail to check isLocalRename: local-name: %v, err: %v, treat as new",
                       libs::NiceOutputString(local), moved.error().Message());
      } else if (*moved && discoveryPhrase_->IsCrossedMove(old.Path)) {
        logger_.Infof("crossed moves: '%v' is moved back to '%v' in this pass", local.Path.String(), old.Path.String());
        return;
      } else if (*moved) {
        movedRecord = old;
        path.OriginPath = old.Path;
        path.RemotePath = structs::RemotePath(old.Path, old.FileID, 0);
        item.Instruction = kRename;
        item.Direction = structs::DirectionUp;
        item.RenameTarget = item.FilePath;
        item.OriginPath = old.Path;
        item.FilePath = old.Path;
        item.Hash = old.Hash;
        item.LocalModTime = old.LocalModTime;
        item.FileID = old.FileID;
        item.RemoteModTime = old.RemoteModTime;
        decisionLog.append("本地重命名: " +
                           libs::Sprintf("%v->%v", old.Path.String(), item.RenameTarget.String()));
        localInstruction = kRename;
      }
    }
    if (IsInCryptoContext() && !local.ExtraAttribute.Encrypted) {
      item.SecondInstruction = structs::SecondInstructionEncrypt;
    }
    if (localInstruction == kNew) {
      item.Instruction = kNew;
      item.Direction = structs::DirectionUp;
      fillOrvaneItemWithLocalFileInfo(item, local);
      if (item.IsFile()) {
        auto hash = computeLocalFileHash(item);
        if (!hash) {
          logger_.Errorf("计算hash失败: %v, %v", item.FilePath.String(), hash.error().Message());
          recordDirty(item.FilePath);
          return;
        }
        item.Hash = *hash;
      }
    }
  }

  // Stage 2: the remote side.
  Instruction remoteInstruction = kNone;
  structs::DbFileInfo oldByFileId;
  if (hasRemote) {
    decisionLog.append(libs::Sprintf("云端: %v(file-id: %v)", remote.Path.String(), remote.FileID));
    auto found = db->GetRecordByFileID(remote.FileID);
    if (!found) {
      logger_.Errorf("通过file-id查找文件时,数据库操作出错: %v", found.error().Message());
      return;
    }
    oldByFileId = *found;
    remoteInstruction = kNew;
    if (oldByFileId.IsValid()) {
      auto moved = isRemoteRename(path.RemotePath, oldByFileId, remote, decisionLog);
      if (!moved) {
        logger_.Errorf("fail to check isRemoteRename: remote-path: %v, err: %v, treat as new",
                       path.RemotePath.String(), moved.error().Message());
      } else if (*moved && discoveryPhrase_->IsCrossedMove(oldByFileId.Path)) {
        logger_.Infof("crossed moves: '%v' is moved back to '%v' in this pass", remote.Path.String(),
                      oldByFileId.Path.String());
        return;
      } else if (*moved) {
        remoteInstruction = kRename;
      }
    }
    if (remoteInstruction == kNew && (IsInCryptoContext() || remote.ExtraAttribute.Encrypted) &&
        !item.LocalExtraAttribute.Encrypted) {
      item.SecondInstruction = structs::SecondInstructionEncrypt;
    }
  }

  // Stage 3: merge.
  const structs::ConflictResolver resolver = folderHelper_->ConflictResolver();
  const bool localAsConflict = resolver == structs::ConflictResolverLocalFileAsConflictFile;
  const bool remoteAsConflict = resolver == structs::ConflictResolverRemoteFileAsConflictFile;
  if (item.Instruction == kNone && remoteInstruction == kNew) {
    // Procedure N: new on the service only.
    fillOrvaneItemWithRemoteFileInfo(item, remote);
    item.Instruction = kNew;
    item.Direction = structs::DirectionDown;
    const structs::LocalFileInfo localConflictFile = conflictFileExist(remote.Filename);
    if (remoteAsConflict && oldByFileId.IsValid() && isConflictFile(oldByFileId.Filename) &&
        oldByFileId.Conflict == remote.Filename && oldByFileId.Path.Parent().Equal(remote.Path.Parent())) {
      if (localConflictFile.IsValid()) {
        decisionLog.append("存在冲突记录和文件").append("等待用户处理");
        item.Instruction = kConflict;
        item.ConflictInstruction = kNone;
      } else {
        decisionLog.append("存在冲突记录不存在文件");
        (void)db->DelRecord(oldByFileId.Path, oldByFileId.IsDir());
        discoveryPhrase_->NoteRecordChange();
      }
    } else {
      decisionLog.append("云端新增");
    }
    if (IsInCryptoContext() || remote.ExtraAttribute.Encrypted) {
      item.SecondInstruction = structs::SecondInstructionEncrypt;
    }
  } else if (item.Instruction == kNone && remoteInstruction == kRename) {
    // Procedure M: moved on the service from a recorded place.
    const structs::LocalFileInfo localConflictFile = conflictFileExist(remote.Filename);
    if (remoteAsConflict && isConflictFile(oldByFileId.Filename) && oldByFileId.Conflict == remote.Filename &&
        localConflictFile.IsValid()) {
      decisionLog.append("存在冲突记录和文件").append("等待用户处理");
      item.Instruction = kConflict;
      item.Direction = structs::DirectionDown;
      item.ConflictInstruction = kNone;
    } else {
      path.OriginPath = oldByFileId.Path;
      path.LocalPath = oldByFileId.Path;
      movedRecord = oldByFileId;
      item.FilePath = oldByFileId.Path;
      item.OriginPath = oldByFileId.Path;
      item.RenameTarget = remote.Path;
      fillOrvaneItemWithRemoteFileInfo(item, remote);
      item.LocalModTime = oldByFileId.LocalModTime;
      item.Inode = oldByFileId.Inode;
      item.Instruction = kRename;
      item.Direction = structs::DirectionDown;
      decisionLog.append("云端重命名")
          .append(libs::Sprintf("%v -> %v", item.OriginPath.String(), item.RenameTarget.String()));
      if ((IsInCryptoContext() || remote.ExtraAttribute.Encrypted) && !oldByFileId.ExtraData.PluginDLP.Encrypted) {
        item.SecondInstruction = structs::SecondInstructionEncrypt;
        decisionLog.append(",本地需要加密");
      }
    }
  } else if (remoteInstruction == kNone) {
    // Procedure L: only the local side has it.
    decisionLog.append("云端不存在");
    settleLocalProtection(item);
  } else {
    // Procedure B: both sides have an entry at the name, neither recorded.
    path = original;
    decisionLog.append("li:" + localInstruction.String()).append("ri:" + remoteInstruction.String());
    if (remoteInstruction == kRename) {
      // The service moved a recorded entry onto a name where a local entry
      // it never saw stands. The local entry at the old place cannot follow
      // the move; its record points at what now lives here, so the old
      // place would never be decided again. Without the record it counts as
      // new and goes up in a later pass; the two entries at this name are
      // decided as new on both sides.
      // What the walk already planned at or below the old place went by the
      // remote id that now names the moved entry; it is withdrawn too.
      decisionLog.append("云端重命名到本地未同步文件");
      delRecord(oldByFileId.Path, oldByFileId.IsDir());
      discoveryPhrase_->RemoveDeletedSyncItem(oldByFileId.Path);
    }
    const bool sameType = remote.FileType == item.FileType;
    if (sameType && item.IsFile() && remote.Hash.String().empty()) {
      // The listing may lack the hash; without it equal files would look
      // different and one side would have to give way.
      if (auto info = remoteFs_->GetFileInfo(ctx_, remote.FileID)) remote.Hash = info->Hash;
    }
    if (sameType && item.IsDir()) {
      fillOrvaneItemWithRemoteFileInfoExceptHashAndSize(item, remote);
      item.Instruction = kMeta;
      item.Direction = structs::DirectionUp;
      decisionLog.append("更新信息");
    } else if (sameType && item.IsFile() && item.Hash.Equal(remote.Hash)) {
      decisionLog.append("hash一致");
      fillOrvaneItemWithRemoteFileInfo(item, remote);
      item.Instruction = kMeta;
      item.Direction = structs::DirectionUp;
    } else {
      // A folder cannot be kept aside as a copy (its content could not
      // come down under a conflict name), so against a local file it always
      // takes the name: the file moves aside locally under a conflict name
      // and, unless the local side is the one to stay local, goes up there.
      const bool folderTakesName = item.IsFile() && remote.IsDir();
      if (localAsConflict || folderTakesName) {
        decisionLog.append(localAsConflict ? "文件冲突" : "云端目录优先, 本地文件移为冲突文件");
        planLocalFileAside(item, local, remote, folderTakesName && !localAsConflict);
      } else if (remoteAsConflict) {
        const std::string conflictName = createConflictName(local.Filename, remote.CreatorNick, remote.ModTime);
        const structs::DbFileInfo conflictRecord = conflictRecordExist(local.Filename);
        const structs::LocalFileInfo localConflictFile = conflictFileExist(local.Filename);
        if (conflictRecord.IsValid() && localConflictFile.IsValid()) {
          decisionLog.append("本地已有冲突记录");
          item.Instruction = kConflict;
          item.Direction = structs::DirectionDown;
          item.ConflictInstruction = conflictRecord.Filename == conflictName ? kNone : kNew;
        } else {
          // Without a copy at hand the remote version is copied aside
          // first, before the local one replaces it.
          decisionLog.append(conflictRecord.IsValid() ? "本地已有冲突记录" : "本地无冲突记录");
          decisionLog.append(localConflictFile.IsValid() ? "存在冲突文件" : "本地不存在冲突文件");
          item.Instruction = kConflict;
          item.Direction = structs::DirectionDown;
          item.ConflictInstruction = kNew;
        }
        fillOrvaneItemWithRemoteFileInfo(item, remote);
        item.ConflictFile = item.FilePath.GetFileName();
        item.FilePath = item.FilePath.Parent().NewChild(conflictName);
      } else {
        // The local side wins, but what the service holds at the name is
        // not replaced or deleted: it is moved aside under a conflict name
        // first (ConflictInstruction "rename"), then the local entry goes
        // up.
        decisionLog.append("本地优先, 云端移为冲突文件");
        item.ParentFileID = remote.ParentFileID;
        item.FileID = remote.FileID;
        item.VersionID = remote.VersionID;  // only this version is moved aside
        item.Instruction = kNew;
        item.Direction = structs::DirectionUp;
        item.DeleteExist = false;
        item.ConflictInstruction = kRename;
        item.ConflictFile = createConflictName(remote.Filename, remote.CreatorNick, remote.ModTime);
      }
      settleLocalProtection(item);
    }
  }

  // Crossed moves: a folder moved on one side into a folder that was moved
  // into it on the other. Following both would put it inside itself; the
  // move found first in this pass is kept and this one is undone.
  if (item.Instruction == kRename && movedRecord.IsValid() && movedRecord.IsDir()) {
    const bool movedHere = item.Direction == structs::DirectionUp;
    const Path landing = movedHere ? discoveryPhrase_->AdjustRenameForLocal(path.TargetPath)
                                   : discoveryPhrase_->AdjustRenameForRemote(path.TargetPath);
    if (movedRecord.Path.IsParentOf(landing)) {
      undoCrossedMove(path, movedRecord, movedHere, local, remote, decisionLog);
      return;
    }
  }

  // Stage 4: path adjustment.
  if (!path.OriginPath.EqualIgnoreCase(path.TargetPath)) {
    if (item.Instruction == kConflict || parentIsConflictDir_) {
      item.FilePath = path.TargetPath;
    } else {
      discoveryPhrase_->RemoveDeletedSyncItem(path.OriginPath);
      if (item.Instruction == kNone || item.Instruction == kMeta || item.Instruction == kRename) {
        toRename(item, path, localInstruction, remoteInstruction);
      }
      if (item.Instruction != kRename) item.FilePath = path.TargetPath;
      recordRename(item);
      decisionLog.append("file-path-adjust:")
          .append(item.FilePath.String())
          .append("->")
          .append(item.GetFinalName().String());
    }
  }
  // A local folder that goes up where the service holds a file (which is
  // moved aside first): the file has no children, so the folder's entries
  // are walked as new there rather than by listing the file as a folder.
  const bool remoteChildren = hasRemote && !(item.IsDir() && !remote.IsDir());
  closeAndFinalize(std::move(item), path, decisionLog, hasLocal, remoteChildren, localInstruction,
                   remoteInstruction);
}

}  // namespace orvane::sync
