// The decisions for the names of a directory that have a record: what
// changed locally, what changed remotely, and what to do about both.
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "internal/pkg/sync/twoway/discovery_phrase.h"
#include "internal/pkg/sync/twoway/synced_removal.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::Instruction;
using structs::OrvaneItem;
using structs::Path;
using structs::PathTuple;
namespace ins {
const Instruction& none = structs::InstructionNone;
const Instruction& add = structs::InstructionNew;
const Instruction& update = structs::InstructionUpdate;
const Instruction& meta = structs::InstructionUpdateMetadata;
const Instruction& del = structs::InstructionDelete;
const Instruction& rename = structs::InstructionRename;
const Instruction& changeType = structs::InstructionChangeType;
const Instruction& conflict = structs::InstructionConflict;
}  // namespace ins
namespace dir {
const structs::Direction& up = structs::DirectionUp;
const structs::Direction& down = structs::DirectionDown;
const structs::Direction& none = structs::DirectionNone;
}  // namespace dir

void fillOrvaneItemWithLocalFileInfo(OrvaneItem& item, const structs::LocalFileInfo& local) {
  item.FileType = local.FileType;
  item.LocalModTime = local.ModTime;
  item.LocalTime = structs::LocalTimes{local.ModTimeNs, local.ChangeTimeNs};
  item.Inode = local.Inode;
  item.Size = local.Size;
  item.LocalExtraAttribute = local.ExtraAttribute;
}

void fillOrvaneItemWithRemoteFileInfoExceptHashAndSize(OrvaneItem& item, const structs::RemoteFileInfo& remote) {
  item.FileType = remote.FileType;
  item.RemoteModTime = remote.ModTime;
  item.FileID = remote.FileID;
  item.ParentFileID = remote.ParentFileID;
  item.VersionID = remote.VersionID;
  item.RemoteExtraAttribute = remote.ExtraAttribute;
}

void fillOrvaneItemWithRemoteFileInfo(OrvaneItem& item, const structs::RemoteFileInfo& remote) {
  fillOrvaneItemWithRemoteFileInfoExceptHashAndSize(item, remote);
  item.Hash = remote.Hash;
  item.Size = remote.Size;
}

void discoveryImp::applyRuleE(OrvaneItem& item) {
  if (IsInCryptoContext() || item.RemoteExtraAttribute.Encrypted) {
    item.SecondInstruction = structs::SecondInstructionEncrypt;
  }
}

void discoveryImp::applyRuleED(OrvaneItem& item) {
  applyRuleE(item);
  if (item.SecondInstruction != structs::SecondInstructionEncrypt && item.LocalExtraAttribute.Encrypted) {
    item.SecondInstruction = structs::SecondInstructionDecrypt;
  }
}

void planLocalFileAside(OrvaneItem& item, const structs::LocalFileInfo& local, const structs::RemoteFileInfo& remote,
                        bool sendLocalUp) {
  const structs::Hash localHash = item.Hash;
  fillOrvaneItemWithRemoteFileInfo(item, remote);
  if (sendLocalUp) item.Hash = localHash;
  item.ConflictFile = createConflictName(local.Filename, "", local.ModTime);
  item.Instruction = ins::conflict;
  item.Direction = dir::down;
  item.ConflictInstruction = ins::add;
}

namespace {

// The path of a sibling of the item's current path.
Path sibling(const OrvaneItem& item, std::string_view name) { return item.FilePath.Parent().NewChild(name); }

// The remote version goes to a conflict copy named `copyName` beside the
// entry; ConflictFile keeps the entry's own name.
void copyRemoteAside(OrvaneItem& item, const structs::RemoteFileInfo& remote, const Instruction& conflictInstruction,
                     std::string_view copyName) {
  fillOrvaneItemWithRemoteFileInfo(item, remote);
  item.Instruction = ins::conflict;
  item.ConflictInstruction = conflictInstruction;
  item.Direction = dir::down;
  item.ConflictFile = item.GetFinalName().GetFileName();
  item.FilePath = sibling(item, copyName);
}

bool isResolver(const std::shared_ptr<folderHelper>& view, const structs::ConflictResolver& r) {
  return view->ConflictResolver() == r;
}

// A download of what the service now holds at the name: its type, ids,
// version, size and hash. A directory is made and walked, never fetched.
void planDownloadOfRemote(OrvaneItem& item, const structs::RemoteFileInfo& remote) {
  fillOrvaneItemWithRemoteFileInfo(item, remote);
  item.Instruction = item.IsDir() ? ins::add : ins::update;
  item.Direction = dir::down;
}

}  // namespace

void discoveryImp::processSyncFile(const PathTuple& given, const fileEntry& entry) {
  if (!entry.hasDb()) AssertFail("参数错误: processSyncFile 只能处理已同步文件");
  const structs::DbFileInfo& record = entry.db;
  const structs::LocalFileInfo& local = entry.local;
  const structs::RemoteFileInfo& remote = entry.remote;
  const bool hasLocal = entry.hasLocal();
  const bool hasRemote = entry.hasRemote();

  mergeDecisionLog decisionLog(static_cast<bool>(logger_.V(5)));
  if (decisionLog.on()) decisionLog.head(libs::Sprintf("已同步文件: (%v, file-id: %v, version-id: %v): ", given.LocalPath.String(),
                                 record.FileID, record.VersionID));
  if (record.FileID <= 0) {
    // Nothing can be asked of the service about an entry without its id.
    failEntry(given.LocalPath, given.LocalPath.GetFileName(), "the record of the entry carries no remote id");
    return;
  }
  // A file that stands as recorded on both sides, under its recorded name
  // and path, is decided "none" by every stage below, and finalize keeps
  // nothing of a file with nothing to do: it ends here, before the item is
  // built. (With the decision trace on, it takes the whole way, so that
  // the trace is written.)
  if (!decisionLog.on() && hasLocal && hasRemote && record.FileType == structs::FileTypeFile &&
      local.FileType == record.FileType && remote.FileType == record.FileType &&
      !localDiffersFromRecord(local, record) && remote.ModTime == record.RemoteModTime &&
      remote.FileID == record.FileID && remote.VersionID == record.VersionID &&
      (remote.ExtraAttribute.Encrypted || IsInCryptoContext()) == record.ExtraData.PluginDLP.Encrypted &&
      local.Filename == record.Filename && remote.Filename == record.Filename &&
      given.OriginPath.Equal(given.TargetPath)) {
    ++earlyEnds_;
    return;
  }
  if (isPlannedConflictCopy(record)) {
    fetchPlannedConflictCopy(given, entry);
    return;
  }
  PathTuple path = given;
  OrvaneItem item = createFromDbFileInfo(record);
  item.FilePath = path.LocalPath;

  // Stage 1: what changed on the local side.
  if (hasLocal) {
    if (local.FileType != record.FileType) {
      item.Instruction = ins::changeType;
      item.Direction = dir::up;
      fillOrvaneItemWithLocalFileInfo(item, local);
      if (item.IsFile()) {
        auto hash = computeLocalFileHash(item);
        if (!hash) {
          recordDirty(item.FilePath);
          logger_.Errorf("fail to compute hash: file: %v, err: %v, record as dirty file and skip this time",
                         item.FilePath.String(), hash.error().Message());
          return;
        }
        item.Hash = *hash;
        decisionLog.append(libs::Sprintf("本地类型改变->文件(hash: %v)", item.Hash.String()));
      } else {
        decisionLog.append("本地类型改变->目录");
      }
    } else if (!localDiffersFromRecord(local, record)) {
      decisionLog.append("本地文件未改变");
    } else {
      item.Instruction = item.IsFile() ? ins::update : ins::meta;
      item.Direction = dir::up;
      fillOrvaneItemWithLocalFileInfo(item, local);
      if (item.IsFile()) {
        decisionLog.append("本地文件修改时间已改变");
        auto hash = computeLocalFileHash(item);
        if (!hash) {
          recordDirty(item.FilePath);
          return;
        }
        if (hash->Equal(record.Hash)) {
          item.Instruction = ins::meta;
          item.Hash = record.Hash;
          decisionLog.append(libs::Sprintf("本地文件hash未改变(hash: %v)", hash->String()));
        } else {
          item.Hash = *hash;
        }
      } else {
        decisionLog.append("本地目录修改时间已改变");
      }
    }
  } else if (discoveryPhrase_->IsLocalRenamed(item.FilePath)) {
    logger_.V(5).Debugf("目录已经重命名: %v", item.FilePath.String());
    return;
  } else {
    item.Instruction = ins::del;
    item.Direction = dir::up;
    decisionLog.append("本地删除");
  }
  Instruction localInstruction = item.Instruction;
  const structs::Hash localHash = item.Hash;

  // Stage 2: what changed on the remote side.
  Instruction remoteInstruction;
  if (hasRemote) {
    if (remote.FileType != record.FileType) {
      remoteInstruction = ins::changeType;
    } else if (remote.ModTime == record.RemoteModTime && remote.FileID == record.FileID &&
               remote.VersionID == record.VersionID) {
      // Inside a protected subtree every entry counts as protected, as it
      // is recorded (the service need not mark each one of them).
      const bool remoteProtected = remote.ExtraAttribute.Encrypted || IsInCryptoContext();
      remoteInstruction = remoteProtected == record.ExtraData.PluginDLP.Encrypted ? ins::none : ins::meta;
    } else if (record.IsDir()) {
      remoteInstruction = ins::meta;
    } else if (!remote.Hash.String().empty() && remote.Hash.Equal(record.Hash)) {
      remoteInstruction = ins::meta;
    } else if (remote.FileID == record.FileID && remote.VersionID == record.VersionID) {
      remoteInstruction = ins::meta;
    } else {
      remoteInstruction = ins::update;
    }
  } else if (remoteMode_ == DiscoveryModeParentNotChanged) {
    remoteInstruction = ins::none;
  } else if (discoveryPhrase_->IsRemoteRenamed(item.FilePath)) {
    logger_.V(5).Debugf("云端目录已经重命名: %v", item.FilePath.String());
    return;
  } else {
    auto info = remoteFs_->GetFileInfo(ctx_, record.FileID);
    if (!info) {
      if (remoteFs_->IsNoSuchFileError(info.error())) {
        remoteInstruction = ins::del;
      } else {
        remoteInstruction = ins::none;
        logger_.Errorf("fail to query remote file info of synced file: local-file: %v, file-id: %v, error: %v",
                       folderHelper_->GetLocalAbsPath(local.Path).String(), record.FileID, info.error().Message());
      }
    } else if (!folderHelper_->GetRemoteRootPath().path().IsParentOf(info->Path)) {
      remoteInstruction = ins::del;
    } else if (info->Filename != record.Filename || info->ParentFileID != record.ParentFileID) {
      remoteInstruction = ins::rename;
    } else {
      remoteInstruction = ins::none;
    }
  }

  // Stage 3: merge.
  // The cells where the remote side's change is taken as it is.
  auto takeRemote = [&](const Instruction& plan, const structs::Direction& direction, bool ruleED,
                        const char* phrase) {
    item.Instruction = plan;
    item.Direction = direction;
    fillOrvaneItemWithRemoteFileInfo(item, remote);
    if (ruleED) {
      applyRuleED(item);
    } else {
      applyRuleE(item);
    }
    decisionLog.append(phrase);
  };
  if (localInstruction == ins::none || localInstruction == ins::meta) {
    const bool touched = localInstruction == ins::meta;
    if (remoteInstruction == ins::none) {
      if (touched) applyRuleE(item);
      decisionLog.append("云端未改变");
    } else if (remoteInstruction == ins::del) {
      // A folder whose time changed here is made again remotely.
      const bool keepFolder = touched && item.IsDir();
      item.Instruction = keepFolder ? ins::add : ins::del;
      item.Direction = keepFolder ? dir::up : dir::down;
      decisionLog.append("云端删除");
    } else if (remoteInstruction == ins::update) {
      takeRemote(ins::update, dir::down, false, "云端文件更新");
    } else if (remoteInstruction == ins::changeType) {
      takeRemote(ins::changeType, dir::down, false, "云端类型改变");
    } else if (remoteInstruction == ins::meta) {
      takeRemote(ins::meta, dir::up, true, "云端metadata改变");
    }
  } else if (localInstruction == ins::update) {
    if (remoteInstruction == ins::none) {
      applyRuleE(item);
      decisionLog.append("云端未改变");
    } else if (remoteInstruction == ins::del) {
      // The file is gone remotely but changed here: it goes up again.
      item.Instruction = ins::update;
      item.Direction = dir::up;
      decisionLog.append("云端删除").append("上传");
    } else if (remoteInstruction == ins::meta) {
      item.Instruction = ins::update;
      item.Direction = dir::up;
      fillOrvaneItemWithRemoteFileInfoExceptHashAndSize(item, remote);
      applyRuleED(item);
      decisionLog.append("云端metadata改变");
    } else if (remoteInstruction == ins::update) {
      fillOrvaneItemWithRemoteFileInfoExceptHashAndSize(item, remote);
      // Both sides saved the same bytes: nothing to choose between, the
      // entry is only recorded as synced.
      structs::Hash remoteHash = remote.Hash;
      if (remoteHash.String().empty()) {
        if (auto info = remoteFs_->GetFileInfo(ctx_, remote.FileID)) remoteHash = info->Hash;
      }
      if (!remoteHash.String().empty() && item.Hash.Equal(remoteHash)) {
        decisionLog.append("hash一致");
        item.Instruction = ins::meta;
        item.Direction = dir::up;
        fillOrvaneItemWithRemoteFileInfo(item, remote);
        item.Hash = remoteHash;
      } else {
        decisionLog.append("conflict-resolver:" + folderHelper_->ConflictResolver().String());
        procedureU(item, entry, decisionLog);
      }
      applyRuleED(item);
    } else if (remoteInstruction == ins::changeType) {
      procedureT(item, entry, decisionLog);
      applyRuleE(item);
      decisionLog.append("云端类型改变");
    }
  } else if (localInstruction == ins::changeType) {
    if (remoteInstruction == ins::none) {
      applyRuleE(item);
      decisionLog.append("云端未改变");
    } else if (remoteInstruction == ins::del) {
      decisionLog.append("云端删除");
    } else if (remoteInstruction == ins::update) {
      decisionLog.append("云端修改");
      procedureC(item, entry, decisionLog);
      applyRuleE(item);
    } else if (remoteInstruction == ins::changeType) {
      item.Instruction = item.IsDir() ? ins::meta : ins::update;
      item.Direction = dir::up;
      fillOrvaneItemWithRemoteFileInfoExceptHashAndSize(item, remote);
      applyRuleED(item);
      decisionLog.append("云端类型改变");
    } else if (remoteInstruction == ins::meta) {
      item.Instruction = ins::add;
      item.Direction = dir::up;
      item.DeleteExist = true;
      applyRuleE(item);
      decisionLog.append("云端metadata改变");
    }
  } else if (localInstruction == ins::del) {
    if (remoteInstruction == ins::del || remoteInstruction == ins::rename) {
      decisionLog.append("云端删除");
      procedureD(item, entry, decisionLog);
    } else {
      decisionLog.append("r:" + remoteInstruction.String());
      procedureA(item, entry, remoteInstruction, decisionLog);
      applyRuleE(item);
    }
  }

  // A folder on the service at the name of a local file stays when it is
  // not the synced folder the user replaced: it comes down, and the file
  // is kept beside it under a conflict name, whatever the resolver.
  auto keptFolder = folderKeptAgainstFile(item, entry, localInstruction, remoteInstruction);
  if (!keptFolder) {
    logger_.Errorf("fail to look at the remote folder in the way of a local file: %v, err: %v, skip this time",
                   item.FilePath.String(), keptFolder.error().Message());
    recordDirty(item.FilePath);
    return;
  }
  if (*keptFolder) {
    decisionLog.append("云端目录有未同步的内容, 本地文件移为冲突文件");
    item = createFromDbFileInfo(record);
    item.FilePath = path.LocalPath;
    fillOrvaneItemWithLocalFileInfo(item, local);
    item.Hash = localHash;
    planLocalFileAside(item, local, **keptFolder,
                       !isResolver(folderHelper_, structs::ConflictResolverLocalFileAsConflictFile));
    applyRuleE(item);
    // The folder's entries are no longer synced here: they come down as
    // new, never taken for local removals.
    delRecord(path.LocalPath, record.IsDir());
    localInstruction = ins::add;
    remoteInstruction = ins::add;
  }

  // A name that changed only in letter case on one side is a rename too:
  // the entries pair up by name without regard to case, so the other side
  // would otherwise keep the old spelling for good.
  if ((item.Instruction == ins::none || item.Instruction == ins::meta) && !parentIsConflictDir_) {
    const bool localRenamed = hasLocal && local.Filename != record.Filename;
    const bool remoteRenamed = hasRemote && remote.Filename != record.Filename;
    if (localRenamed && !remoteRenamed) {
      path.TargetPath = path.TargetPath.Parent().NewChild(local.Filename);
      item.Direction = dir::up;
    } else if (remoteRenamed && !localRenamed) {
      path.TargetPath = path.TargetPath.Parent().NewChild(remote.Filename);
      item.Direction = dir::down;
    }
  } else if (localInstruction == ins::update && !parentIsConflictDir_ &&
             hasRemote && remote.FileID == record.FileID && remote.FileType == record.FileType &&
             local.Filename == record.Filename && remote.Filename != record.Filename) {
    // The service renamed the file (in letter case only, as it pairs here)
    // while it was edited locally. Sending the edit under the old spelling
    // would leave both spellings on the service for good, so the local file
    // follows the rename first. The record keeps the versions the pass
    // started from on both sides, without the local state: the next pass
    // sends the edit under the new name, and a remote edit meets it there
    // by the usual conflict rules.
    decisionLog.append("云端仅大小写重命名, 本地修改随后上传");
    item = createFromDbFileInfo(record);
    item.FilePath = path.LocalPath;
    item.LocalModTime = 0;
    item.LocalTime = structs::LocalTimes{};
    item.Direction = dir::down;
    path.TargetPath = path.TargetPath.Parent().NewChild(remote.Filename);
  }

  // Stage 4: renames.
  if (!path.OriginPath.Equal(path.TargetPath) && item.Instruction != ins::conflict && !parentIsConflictDir_) {
    if (item.Instruction == ins::none || item.Instruction == ins::meta) {
      toRename(item, path, localInstruction, remoteInstruction);
    }
    if (item.Instruction != ins::rename) item.FilePath = path.TargetPath;
    recordRename(item);
    decisionLog.append("final-name:").append(item.GetFinalName().String());
  }
  closeAndFinalize(std::move(item), path, decisionLog, hasLocal, hasRemote, localInstruction, remoteInstruction);
}

Result<std::optional<structs::RemoteFileInfo>> discoveryImp::folderKeptAgainstFile(
    const OrvaneItem& item, const fileEntry& entry, const Instruction& localInstruction,
    const Instruction& remoteInstruction) {
  const structs::DbFileInfo& record = entry.db;
  const structs::RemoteFileInfo& remote = entry.remote;
  if (!entry.hasLocal() || entry.local.FileType != structs::FileTypeFile) return std::nullopt;
  if (localInstruction == ins::changeType && record.IsDir() &&
      (remoteInstruction == ins::none || remoteInstruction == ins::meta)) {
    // The synced folder was replaced here: it may go only as recorded.
    const removalScope scope{ctx_, *folderHelper_, folderHelper_->GetLocalRootPath(),
                             folderHelper_->GetRemoteRootPath().path(), logger_};
    auto synced = remoteSyncedAsRecorded(scope, *remoteFs_, item.FilePath, record);
    if (!synced) return Fail(synced.error());
    if (*synced) return std::nullopt;
    if (entry.hasRemote()) return std::optional(remote);
    auto info = remoteFs_->GetFileInfo(ctx_, record.FileID);
    if (!info) return Fail(info.error());
    return std::optional(*info);
  }
  if (localInstruction == ins::update && remoteInstruction == ins::changeType && entry.hasRemote() &&
      remote.IsDir()) {
    // The other user made a folder of the name of the file edited here;
    // an empty one may make way.
    auto children = remoteFs_->List(ctx_, remote.FileID, nullptr, {});
    if (!children) return Fail(children.error());
    if (children->empty()) return std::nullopt;
    return std::optional(remote);
  }
  return std::nullopt;
}

// A conflict copy the service's version was moved to in an earlier pass
// that ended before the copy came down: it comes down now. A planned copy
// that never reached the service (the move failed or never ran) or that
// is gone from it leaves only its record, which goes.
void discoveryImp::fetchPlannedConflictCopy(const PathTuple& path, const fileEntry& entry) {
  const structs::DbFileInfo& record = entry.db;
  if (entry.hasLocal()) return;  // whatever stands here is the user's
  structs::RemoteFileInfo remote = entry.remote;
  if (!entry.hasRemote() && remoteMode_ == DiscoveryModeParentNotChanged) {
    // The folder was not listed: the copy is looked up by its id.
    auto info = remoteFs_->GetFileInfo(ctx_, record.FileID);
    if (!info && !remoteFs_->IsNoSuchFileError(info.error())) {
      logger_.Errorf("fail to query the planned conflict copy %v: %v", path.LocalPath.String(), info.error().Message());
      recordDirty(path.LocalPath);
      return;
    }
    if (info && info->Filename == record.Filename && info->ParentFileID == record.ParentFileID) remote = *info;
  }
  if (remote.FileID != record.FileID || remote.IsDir()) {
    delRecord(path.LocalPath, false);
    return;
  }
  logger_.Infof("冲突文件尚未下载, 现在下载: %v", path.LocalPath.String());
  OrvaneItem item;
  item.OriginPath = record.Path;
  item.FilePath = path.LocalPath;
  fillOrvaneItemWithRemoteFileInfo(item, remote);
  item.Instruction = ins::conflict;
  item.ConflictInstruction = ins::add;
  item.Direction = dir::down;
  item.ConflictFile = record.Conflict;
  applyRuleE(item);
  mergeDecisionLog decisionLog(false);
  closeAndFinalize(std::move(item), path, decisionLog, false, true, ins::none, ins::add);
}

void discoveryImp::toRename(OrvaneItem& item, const PathTuple& path, Instruction& localInstruction,
                            Instruction& remoteInstruction) {
  structs::Direction direction = item.Direction;
  if (parentSyncItem_.IsValid() && parentSyncItem_.Instruction == ins::rename) direction = parentSyncItem_.Direction;
  if (direction == dir::up) {
    item.FilePath = discoveryPhrase_->AdjustRenameForRemote(path.OriginPath);
    localInstruction = ins::rename;
  } else if (direction == dir::down) {
    item.FilePath = discoveryPhrase_->AdjustRenameForLocal(path.OriginPath);
    remoteInstruction = ins::rename;
  } else {
    // Without a direction there is nothing to move: the entry stays where
    // it is rather than fail as a rename every pass.
    logger_.Infof("重命名里未处理的操作方向: %v", direction.String());
    return;
  }
  item.Instruction = ins::rename;
  item.RenameTarget = path.TargetPath;
  item.Direction = direction;
}

void discoveryImp::recordRename(const OrvaneItem& item) {
  if (item.Direction == dir::up) {
    discoveryPhrase_->AddLocalRename(item.FilePath, item.GetFinalName());
  } else if (item.Direction == dir::down) {
    discoveryPhrase_->AddRemoteRename(item.FilePath, item.GetFinalName());
  }
}

void discoveryImp::closeAndFinalize(OrvaneItem item, const PathTuple& path, mergeDecisionLog& decisionLog,
                                    bool hasLocal, bool hasRemote, const Instruction& localInstruction,
                                    const Instruction& remoteInstruction) {
  decisionLog.append("|> ").append(item.Instruction.String());
  if (!item.ConflictInstruction.empty()) decisionLog.append(item.ConflictInstruction.String());
  if (!item.SecondInstruction.empty()) decisionLog.append(item.SecondInstruction.String());
  decisionLog.append(item.Direction.String());
  logger_.V(5).Debugf("--> %v", decisionLog.String());

  bool localExist = hasLocal;
  bool remoteExist = hasRemote || remoteMode_ == DiscoveryModeParentNotChanged;
  if (item.Instruction == ins::rename) localExist = remoteExist = true;
  discoveryParam param = createDiscoveryParam(path.TargetPath, item.FileType, localExist, remoteExist, item.Instruction,
                                              localInstruction, remoteInstruction);
  if (item.IsDir() && !item.SecondInstruction.empty()) param.Recursive = true;
  finalize(std::move(item), path, param);
}

// ---- procedures of the merge ----

void discoveryImp::procedureU(OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log) {
  const auto& remote = entry.remote;
  if (isResolver(folderHelper_, structs::ConflictResolverLocalFileAsConflictFile)) {
    fillOrvaneItemWithRemoteFileInfo(item, remote);
    item.ConflictFile = createConflictName(item.FilePath.GetFileName(), remote.CreatorNick, entry.local.ModTime);
    item.Instruction = ins::conflict;
    item.Direction = dir::down;
    item.ConflictInstruction = ins::add;
  } else if (isResolver(folderHelper_, structs::ConflictResolverRemoteFileAsConflictFile)) {
    procedureR1(item, entry, log);
  } else {
    // The local version goes up, but the service's version is not
    // replaced: it is moved aside under a conflict name first (the version
    // the pass saw, in item.VersionID) and comes down as a conflict copy.
    log.append("云端文件时间变").append("本地优先, 云端移为冲突文件");
    item.Instruction = ins::update;
    item.Direction = dir::up;
    item.ConflictInstruction = ins::rename;
    item.ConflictFile = createConflictName(remote.Filename, remote.CreatorNick, remote.ModTime);
  }
}

void discoveryImp::procedureR1(OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log) {
  const auto& remote = entry.remote;
  const auto& local = entry.local;
  const auto& record = entry.db;
  item.Direction = dir::down;
  const std::string conflictName = createConflictName(item.FilePath.GetFileName(), remote.CreatorNick, remote.ModTime);
  const structs::LocalFileInfo localConflictFile = conflictFileExist(local.Filename);
  const structs::DbFileInfo conflictRecord = getDbInfo(record.Conflict);
  const bool hasCopy = localConflictFile.IsValid();
  const bool hasCopyRecord = conflictRecord.IsValid();
  // The user put the copy in the file's place: its version is taken.
  const bool copyTookName = hasCopyRecord && !hasCopy && local.Inode == conflictRecord.Inode &&
                            local.Size == conflictRecord.Size && local.ModTime == conflictRecord.LocalModTime;
  // The copy was made of the version the service holds now, so nothing of
  // the service is lost when the local version replaces it there.
  const bool copyIsCurrent =
      hasCopyRecord && (conflictRecord.Filename == conflictName ||
                        (conflictRecord.FileID == remote.FileID && conflictRecord.VersionID == remote.VersionID));
  if (copyTookName) {
    item.VersionID = conflictRecord.VersionID;
    item.FileID = conflictRecord.FileID;
    item.ParentFileID = conflictRecord.ParentFileID;
    item.Hash = conflictRecord.Hash;
    item.RemoteModTime = conflictRecord.RemoteModTime;
    item.Instruction = ins::meta;
    item.Direction = dir::down;
  } else if (copyIsCurrent) {
    // The local version keeps the name and must reach the service, whether
    // or not the user has already removed the copy.
    log.append(hasCopy ? "云端文件时间变更, 已存在冲突文件" : "云端文件时间变更, 冲突文件已不在").append("上传");
    item.Instruction = ins::update;
    item.Direction = dir::up;
  } else if (hasCopyRecord && hasCopy) {
    log.append("云端文件时间变更, 已存在冲突文件但云端有更新");
    fillOrvaneItemWithRemoteFileInfo(item, remote);
    item.ConflictInstruction = ins::update;
    item.DeleteExistConflictFiles.push_back(localConflictFile.Filename);
    item.Inode = record.Inode;
    item.Instruction = ins::conflict;
    item.ConflictFile = item.GetFinalName().GetFileName();
    item.FilePath = sibling(item, conflictName);
  } else if (hasCopyRecord) {
    // The service changed again after the copy was made and removed: the
    // newer version is kept as a copy before the local one replaces it.
    log.append("云端文件时间变更, 冲突文件已不在, 重新生成冲突文件");
    copyRemoteAside(item, remote, ins::add, conflictName);
    item.Inode = 0;
  } else if (hasCopy) {
    log.append("云端文件时间变更, 已存在冲突文件但缺少db记录");
    copyRemoteAside(item, remote, ins::meta, localConflictFile.Filename);
  } else {
    log.append("云端文件时间变更, 不存在冲突文件");
    copyRemoteAside(item, remote, ins::add, conflictName);
    item.Inode = 0;
  }
}

void discoveryImp::procedureT(OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log) {
  const auto& remote = entry.remote;
  if (isResolver(folderHelper_, structs::ConflictResolverLocalFileAsConflictFile)) {
    fillOrvaneItemWithRemoteFileInfo(item, remote);
    item.ConflictFile = createConflictName(remote.Filename, remote.CreatorNick, remote.ModTime);
    item.Instruction = ins::conflict;
    item.Direction = dir::down;
    item.ConflictInstruction = ins::add;
  } else if (isResolver(folderHelper_, structs::ConflictResolverRemoteFileAsConflictFile)) {
    procedureR2(item, entry, log);
  } else {
    item.FileID = remote.FileID;
    item.DeleteExist = true;
  }
}

void discoveryImp::procedureR2(OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log) {
  const auto& remote = entry.remote;
  const std::string conflictName = createConflictName(remote.Filename, remote.CreatorNick, remote.ModTime);
  const structs::LocalFileInfo localConflictFile = conflictFileExist(entry.local.Filename);
  const structs::DbFileInfo conflictRecord = getDbInfo(entry.db.Conflict);
  const bool hasCopy = localConflictFile.IsValid();
  const bool hasCopyRecord = conflictRecord.IsValid();
  if (hasCopyRecord && !hasCopy) {
    fillOrvaneItemWithRemoteFileInfo(item, remote);
    item.Instruction = ins::add;
    item.Direction = dir::up;
    item.DeleteExist = true;
    return;
  }
  if (hasCopy && hasCopyRecord) {
    if (conflictRecord.FileID == remote.FileID && conflictRecord.RemoteModTime == remote.ModTime) {
      log.append("云端类型改变, 已存在冲突文件");
      item.ConflictInstruction = ins::none;
    } else {
      log.append("云端类型改变, 已存在冲突文件但云端有更新");
      fillOrvaneItemWithRemoteFileInfo(item, remote);
      item.ConflictInstruction = ins::meta;
    }
    item.Instruction = ins::conflict;
    item.Direction = dir::down;
    item.ConflictFile = item.GetFinalName().GetFileName();
    item.FilePath = sibling(item, conflictName);
    return;
  }
  if (hasCopy) {
    log.append("云端类型改变, 已存在冲突文件但缺少db记录");
    fillOrvaneItemWithRemoteFileInfo(item, remote);
    item.Instruction = ins::conflict;
    item.ConflictInstruction = ins::meta;
    item.Direction = dir::down;
  } else {
    log.append("云端类型改变, 缺少db记录亦缺少冲突文件");
    fillOrvaneItemWithRemoteFileInfo(item, remote);
    item.Instruction = ins::conflict;
    item.ConflictInstruction = ins::add;
    item.Direction = dir::down;
    item.Inode = 0;
  }
  item.ConflictFile = item.GetFinalName().GetFileName();
  item.FilePath = sibling(item, conflictName);
}

void discoveryImp::procedureC(OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log) {
  const auto& remote = entry.remote;
  if (isResolver(folderHelper_, structs::ConflictResolverLocalFileAsConflictFile)) {
    log.append("冲突处理: 本地文件作为冲突文件");
    fillOrvaneItemWithRemoteFileInfo(item, remote);
    item.Instruction = ins::conflict;
    item.Direction = dir::down;
    item.ConflictInstruction = ins::add;
    item.ConflictFile = createConflictName(entry.local.Filename, "", entry.local.ModTime);
  } else if (isResolver(folderHelper_, structs::ConflictResolverRemoteFileAsConflictFile)) {
    procedureR3(item, entry, log);
    log.append("冲突处理: 云端文件作为冲突文件");
  } else {
    log.append("冲突处理: 上传");
    item.Instruction = ins::add;
    item.Direction = dir::up;
    item.DeleteExist = true;
    item.ParentFileID = remote.ParentFileID;
    // The edited remote file is moved aside on the service under a conflict
    // name before the folder takes its place, and comes down as a copy:
    // only the version seen here moves.
    item.FileID = remote.FileID;
    item.VersionID = remote.VersionID;
    item.ConflictInstruction = ins::rename;
    item.ConflictFile = createConflictName(remote.Filename, remote.CreatorNick, remote.ModTime);
  }
}

void discoveryImp::procedureR3(OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log) {
  const auto& remote = entry.remote;
  const std::string conflictName = createConflictName(remote.Filename, remote.CreatorNick, remote.ModTime);
  const structs::DbFileInfo conflictRecord = conflictRecordExist(entry.db.Filename);
  const structs::LocalFileInfo localConflictFile = conflictFileExist(entry.db.Filename);
  if (conflictRecord.IsValid()) {
    log.append("本地已有冲突记录");
    if (localConflictFile.IsValid() && localConflictFile.Filename == conflictRecord.Filename) {
      copyRemoteAside(item, remote, conflictRecord.Filename == conflictName ? ins::none : ins::add, conflictName);
    } else {
      // The download fetches what the service holds now.
      fillOrvaneItemWithRemoteFileInfo(item, remote);
      item.Instruction = ins::add;
      item.Direction = dir::down;
      item.ParentFileID = remote.ParentFileID;
      item.ConflictFile = conflictRecord.Filename;
    }
    return;
  }
  log.append("本地无冲突记录");
  copyRemoteAside(item, remote, ins::add, conflictName);
}

void discoveryImp::procedureA(OrvaneItem& item, const fileEntry& entry, const Instruction& remoteInstruction,
                              mergeDecisionLog& log) {
  const auto& remote = entry.remote;
  const auto& record = entry.db;
  const structs::LocalFileInfo localConflictFile = conflictFileExist(record.Filename);
  // A file deleted here but edited on the service comes back: the edit is
  // newer than the deletion, as an edit here is newer than a deletion
  // there.
  const bool remoteEdited = remoteInstruction == ins::update && record.FileType == structs::FileTypeFile;
  if (isResolver(folderHelper_, structs::ConflictResolverLocalFileAsConflictFile) && localConflictFile.IsValid()) {
    item.Instruction = ins::none;
    item.Direction = dir::none;
    log.append("存在冲突文件").append("等待用户删除冲突文件或重命名冲突文件");
    return;
  }
  if (isResolver(folderHelper_, structs::ConflictResolverRemoteFileAsConflictFile) && !record.Conflict.empty()) {
    log.append("存在冲突记录");
    if (localConflictFile.IsValid()) {
      item.Instruction = ins::none;
      item.Direction = dir::none;
      log.append("存在冲突文件").append("等待用户重命名冲突文件");
    } else if (remoteEdited) {
      log.append("冲突文件未找到").append("云端文件已修改, 重新下载");
      planDownloadOfRemote(item, remote);
    } else {
      log.append("冲突文件未找到");
      item.Instruction = ins::del;
      item.Direction = dir::up;
      fillOrvaneItemWithRemoteFileInfo(item, remote);
    }
    return;
  }
  if (remoteInstruction == ins::none) {
    item.Instruction = ins::del;
    item.Direction = dir::up;
  } else if (remoteInstruction == ins::changeType || remote.FileID != record.FileID) {
    planDownloadOfRemote(item, remote);
  } else if (remoteEdited) {
    log.append("云端文件已修改, 重新下载");
    planDownloadOfRemote(item, remote);
  } else {
    item.Instruction = ins::del;
    item.Direction = dir::up;
  }
}

void discoveryImp::procedureD(OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log) {
  delRecord(item.FilePath, item.IsDir());
  const structs::LocalFileInfo localConflictFile = conflictFileExist(entry.db.Filename);
  if (localConflictFile.IsValid()) {
    // The copy may hold the only copy of a version: it stays on disk (the
    // passes leave conflict copies alone); only its record goes.
    log.append("存在冲突记录").append("保留本地冲突文件");
    delRecord(sibling(item, localConflictFile.Filename), item.IsDir());
  }
  log.append("删除本地同步记录");
  item.Instruction = ins::none;
}

}  // namespace orvane::sync
