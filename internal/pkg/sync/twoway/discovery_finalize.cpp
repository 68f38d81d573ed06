// The gate between a decision and the pass state: checks the planned item,
// settles its encryption flags, holds back what must not run now and queues
// the rest, with the walk of a directory that needs one.
#include <set>

#include "internal/pkg/sync/twoway/discovery.h"
#include "internal/pkg/sync/twoway/discovery_phrase.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::OrvaneItem;
using structs::Path;

namespace {

// An empty path counts as relative, so an item without a RenameTarget or OriginPath passes the
// check in finalize.
bool absolute(const Path& p) { return !p.String().empty() && p.String()[0] == '/'; }

}  // namespace

// The item is taken by value because its flags and parent id are settled here before it is handed
// on. In each branch the checks come first, then AddSyncItem, then the walk, so that an entry is
// queued before its children are looked at. A return before that point leaves the entry out of
// this pass, and its subtree with it.
void discoveryImp::finalize(OrvaneItem item, const structs::PathTuple& path, discoveryParam param) {
  if (item.FilePath.IsEmpty()) AssertFail("路径设置不能未空: " + libs::NiceOutputString(item.FilePath));
  if (absolute(item.FilePath) || absolute(item.RenameTarget) || absolute(item.OriginPath)) {
    AssertFail("路径应为相对路径");
  }

  const bool crypto = IsInCryptoContext();
  // The encrypt call is planned only outside a crypto context, for an entry flagged locally but
  // not remotely: local true and remote false give true, while true on both sides gives false.
  // Inside a crypto context the remote flag is set instead and no call is planned.
  item.CallServerEncryptApi = !crypto && item.LocalExtraAttribute.Encrypted && !item.RemoteExtraAttribute.Encrypted;
  if (crypto) item.RemoteExtraAttribute.Encrypted = true;

  // Ids come from the service and the store: an entry without them is left
  // for a later pass instead of being acted on.
  auto idMissing = [&](int64_t id, const char* what) {
    // Zero and negative ids both count as missing. The failure is noted here, so a caller only has
    // to return when the answer is true.
    if (id > 0) return false;
    failEntry(item.FilePath, item.FilePath.GetFileName(), libs::Sprintf("the entry has no valid %v", what));
    return true;
  };
  auto allowedUpload = [&](const char* refusal) {
    // The white list governs what goes up: a download passes without being asked about. An upload
    // is judged by its final name, not by FilePath.
    if (item.Direction != structs::DirectionUp) return true;
    const Path& finalName = item.GetFinalName();
    if (folderHelper_->IsAllowedUpload(finalName)) return true;
    logger_.Infof(refusal, finalName.String());
    return false;
  };
  auto walk = [&](const discoveryParam& p) {
    if (!p.Recursive) return;
    // The child is built from the item as changed above, flags and parent id included. The modes
    // come from p rather than param, which lets the delete branch choose its own.
    auto child = newSubDiscovery(item, path, p.LocalMode, p.RemoteMode);
    if (!child) {
      failEntry(item.FilePath, item.FilePath.GetFileName(), "the remote folder has no id to list it by");
      return;
    }
    discoveryPhrase_->AddDiscoveryJob(std::move(child));
  };

  // This is a reference into item, and walk reads item too. The calls below therefore pass a copy
  // to AddSyncItem; moving the item into it would leave both reading a moved-from value.
  const structs::Instruction& ins = item.Instruction;
  if (ins == structs::InstructionNone) {
    // An unchanged file needs nothing more. An unchanged directory is still queued and walked,
    // since its entries may have changed.
    if (!item.IsDir()) return;
    if (idMissing(item.FileID, "file id")) return;
    discoveryPhrase_->AddSyncItem(item);
    walk(param);
  } else if (ins == structs::InstructionNew) {
    // The parent id is demanded only when the remote side is in normal mode. In the other modes a
    // missing one is let through and 0 becomes -1 below.
    if (param.RemoteMode == DiscoveryModeNormal && idMissing(item.ParentFileID, "parent id")) return;
    // A file to be downloaded is named by its version as well, so it waits for a later pass
    // without one. Uploads and directories are not held back for this.
    if (item.Direction == structs::DirectionDown && item.IsFile() && idMissing(item.VersionID, "version")) return;
    if (item.ParentFileID == 0) item.ParentFileID = -1;
    if (isOpenInExcludeMode(item)) {
      recordDirty(item.FilePath);
      return;
    }
    // A refusal keeps only this entry out of the queue. The walk goes on, and each entry below is
    // judged by its own name.
    if (allowedUpload("this file is not in dravik white list, cannot upload: %v")) discoveryPhrase_->AddSyncItem(item);
    walk(param);
  } else if (ins == structs::InstructionUpdate || ins == structs::InstructionChangeType ||
             ins == structs::InstructionUpdateMetadata) {
    if (idMissing(item.FileID, "file id")) return;
    if (isOpenInExcludeMode(item)) {
      recordDirty(item.FilePath);
      return;
    }
    // A metadata update skips the white list altogether: the left side of the condition is enough,
    // so nothing is refused or logged.
    if (ins == structs::InstructionUpdateMetadata || allowedUpload("this file is not in dravik white list, no upload: %v")) {
      discoveryPhrase_->AddSyncItem(item);
    }
    walk(param);
  } else if (ins == structs::InstructionDelete) {
    if (idMissing(item.FileID, "file id")) return;
    if (isOpenInExcludeMode(item)) return;
    if (allowedUpload("this file is not in dravik white list, cannot delete remote file: %v")) {
      discoveryPhrase_->AddSyncItem(item);
    }
    if (item.IsDir()) {
      // A folder is never deleted as a whole on one decision: its entries
      // are decided one by one on the side that still has them, so that
      // what that side added or changed since is seen and kept.
      const bool localGone = item.Direction == structs::DirectionUp;
      // The walk is recursive whatever param says. With direction up the local folder is gone, so
      // local gets ParentNotExist and remote Normal; with direction down the two are the other way
      // round.
      walk(discoveryParam{true, localGone ? DiscoveryModeParentNotExist : DiscoveryModeNormal,
                          localGone ? DiscoveryModeNormal : DiscoveryModeParentNotExist});
    }
  } else if (ins == structs::InstructionRename) {
    if (idMissing(item.FileID, "file id")) return;
    if (item.RenameTarget.IsEmpty()) AssertFail("RenameTarget路径设置不能未空: " + item.FilePath.String());
    // This must come before AddSyncItem, because it also drops the other items at or below the
    // path and would take the rename queued under FilePath with it. It also comes before the
    // open-file check, so that a postponed rename leaves no deletion of the old path behind.
    discoveryPhrase_->RemoveDeletedSyncItem(item.FilePath);
    if (isOpenInExcludeMode(item)) {
      recordDirty(item.FilePath);
      return;
    }
    if (allowedUpload("this file is not in dravik white list, cannot rename remote file: %v")) {
      discoveryPhrase_->AddSyncItem(item);
    }
    walk(param);
  } else if (ins == structs::InstructionConflict) {
    // Nothing to do while the user has not dealt with the copy.
    if (item.ConflictInstruction == structs::InstructionNone) return;
    if (idMissing(item.FileID, "file id")) return;
    // The user's choice is queued as it is, with neither the white list nor the open-file check
    // applied.
    discoveryPhrase_->AddSyncItem(item);
    walk(param);
  } else {
    AssertFail("未处理的指令: " + ins.String());
  }
}

bool discoveryImp::isOpenInExcludeMode(const OrvaneItem& item) {
  // Only a file about to be changed from the remote side can be blocked by a local program.
  // Uploads and directories answer false without touching the disk.
  if (item.Direction != structs::DirectionDown || !item.IsFile()) return false;
  return localFs_->IsOpenInExclusiveMode(folderHelper_->GetLocalAbsPath(item.FilePath));
}

void discoveryImp::delRecord(const Path& path, bool isDir) {
  auto db = folderHelper_->GetDb();
  Error err = db ? db->DelRecord(path, isDir) : Error("folder has no metadata store");
  // The change is counted even when the deletion failed. Records read ahead are then no longer
  // taken, which costs a new read at worst.
  discoveryPhrase_->NoteRecordChange();
  if (!err) return;
  const std::string message = libs::Sprintf("删除同步记录时,数据库操作出错: %v", err.Message());
  logger_.Errorf("%v", message);
  sendScan(message);
}

void discoveryImp::addToBlacklist(const Path& path, const std::string& msg) {
  auto db = folderHelper_->GetDb();
  Blacklist entry;
  entry.Path = path.String();
  entry.Note = msg;
  entry.CreatedAt = libs::RealClock()->Unix();
  Error err = db ? db->SetBlacklist(entry) : Error("folder has no metadata store");
  if (err) {
    logger_.Errorf("保存黑名单失败: path: %v, error: %v", path.String(), err.Message());
    // The pass's own view is left alone when saving failed, so that it does not list an entry the
    // store lacks.
    return;
  }
  discoveryPhrase_->NoteBlacklisted(path);
  logger_.Errorf("云端目录文件加入黑名单: path:%v, 原因: %v", path.String(), msg);
}

void discoveryImp::dropVanishedBlacklistEntries(const std::vector<structs::RemoteFileInfo>& remoteList) {
  // In any other mode one side's folder is missing, and names absent from its list would not prove
  // that the entry has vanished.
  if (localMode_ != DiscoveryModeNormal || remoteMode_ != DiscoveryModeNormal) return;
  auto db = folderHelper_->GetDb();
  if (!db) return;
  const std::vector<Path> dirs = blacklistDirs();
  std::vector<std::vector<Path>> listed;
  bool any = false;
  for (const Path& dir : dirs) {
    // BlacklistedIn returns a copy, so ForgetBlacklisted can shrink the pass's own lists while the
    // loop below runs over these.
    listed.push_back(discoveryPhrase_->BlacklistedIn(dir));
    any = any || !listed.back().empty();
  }
  if (!any) return;
  // Names are paired without regard to case: a name either side holds in
  // any case keeps its entry.
  std::set<std::string> held;
  // An entry "Report.txt" stays as long as either side lists "report.txt", since both are lowered
  // before the lookup.
  for (const auto& l : localList_) held.insert(structs::LowerName(l.Filename));
  for (const auto& r : remoteList) held.insert(structs::LowerName(r.Filename));
  for (const auto& entries : listed) {
    for (const Path& entry : entries) {
      if (held.count(structs::LowerName(entry.GetFileName()))) continue;
      if (Error err = db->DelBlacklist(entry)) {
        logger_.Errorf("删除黑名单记录失败: path: %v, error: %v", entry.String(), err.Message());
        // A failed deletion keeps the entry in the pass's view too, so the view and the store
        // still agree.
        continue;
      }
      discoveryPhrase_->ForgetBlacklisted(entry);
      logger_.Infof("neither side holds the blacklisted path any more, dropped from the blacklist: %v", entry.String());
    }
  }
}

}  // namespace orvane::sync
