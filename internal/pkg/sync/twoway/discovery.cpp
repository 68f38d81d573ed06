#include "internal/pkg/sync/twoway/discovery.h"
#include "internal/pkg/sync/twoway/local_root_guard.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/discovery_phrase.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "libs/fmtv/fmtv.h"
#include "libs/speedometer/speedometer.h"

namespace orvane::sync {

using structs::Path;
using structs::PathTuple;

const Error ErrLocalRootReplaced = Error::Sentinel("本地同步目录已被替换, 请确认后手动启动同步");
const Error ErrLocalRootEmptied = Error::Sentinel("本地同步目录为空, 请确认后手动启动同步");

structs::OrvaneItem createFromDbFileInfo(const structs::DbFileInfo& record) {
  structs::OrvaneItem item;
  item.Instruction = structs::InstructionNone;
  item.Direction = structs::DirectionNone;
  item.OriginPath = record.Path;
  item.Inode = record.Inode;
  item.FileType = record.FileType;
  item.Size = record.Size;
  item.LocalModTime = record.LocalModTime;
  item.LocalTime = record.ExtraData.LocalTime;
  item.FileID = record.FileID;
  item.ParentFileID = record.ParentFileID;
  item.RemoteModTime = record.RemoteModTime;
  item.VersionID = record.VersionID;
  item.Hash = record.Hash;
  item.LocalExtraAttribute.Encrypted = record.ExtraData.PluginDLP.Encrypted;
  item.RemoteExtraAttribute.Encrypted = record.ExtraData.PluginDLP.Encrypted;
  item.ConflictFile = record.Conflict;
  return item;
}

bool isChangedInstruction(const structs::Instruction& ins) {
  return ins == structs::InstructionNew || ins == structs::InstructionUpdate ||
         ins == structs::InstructionUpdateMetadata || ins == structs::InstructionRename ||
         ins == structs::InstructionConflict;
}

bool localDiffersFromRecord(const structs::LocalFileInfo& local, const structs::DbFileInfo& record) {
  if (local.Size != record.Size || local.Inode != record.Inode || local.ModTime != record.LocalModTime) return true;
  const structs::LocalTimes& t = record.ExtraData.LocalTime;
  if (t.ModTimeNs != 0 && local.ModTimeNs != 0 && t.ModTimeNs != local.ModTimeNs) return true;
  if (t.ChangeTimeNs != 0 && local.ChangeTimeNs != 0 && t.ChangeTimeNs != local.ChangeTimeNs) return true;
  return false;
}

discoveryImp::discoveryImp(discoveryInput in)
    : ctx_(std::move(in.ctx)),
      discoveryPhrase_(in.discoveryPhrase),
      path_(std::move(in.path)),
      localMode_(std::move(in.localMode)),
      remoteMode_(std::move(in.remoteMode)),
      folderHelper_(std::move(in.folderHelper)),
      localFs_(std::move(in.localFs)),
      remoteFs_(std::move(in.remoteFs)),
      interceptor_(std::move(in.interceptor)),
      mustBeRecursive_(in.mustBeRecursive),
      logger_(std::move(in.logger)),
      hashTool_(in.hashTool ? std::move(in.hashTool) : newHashTool()),
      ignoreFileJudge_(std::move(in.ignoreFileJudge)),
      account_(std::move(in.account)),
      eventSender_(in.eventSender),
      errorHandle_(in.errorHandle ? std::move(in.errorHandle) : sync::errorHandle([](const Error&) {})) {}

std::shared_ptr<Discovery> newDiscovery(discoveryInput in) { return std::make_shared<discoveryImp>(std::move(in)); }

void discoveryImp::sendScan(const std::string& message) {
  if (!eventSender_ || !eventSender_->Wanted()) return;
  OrvaneScanMessage m;
  m.LocalRootPath = folderHelper_->GetLocalRootPath().String();
  m.Message = message;
  eventSender_->Send(NewScanEvent(m));
}

void discoveryImp::recordDirty(const Path& path) {
  auto db = folderHelper_->GetDb();
  Error err = db ? db->SetDirtyRecord(path) : Error("folder has no metadata store");
  if (err) logger_.Errorf("记录dirty file失败: path: %v, error: %v", path.String(), err.Message());
}

void discoveryImp::failEntry(const Path& dirty, const std::string& name, const std::string& why) {
  logger_.Errorf("skip entry %q of '%v' in this pass: %v", name, path_.LocalPath.String(), why);
  discoveryPhrase_->NoteSkippedEntry();
  const std::string shown = (path_.LocalPath.IsEmpty() ? "" : path_.LocalPath.String() + "/") + name;
  sendScan(libs::Sprintf("%v: %v", jsonx::SanitizeUtf8(shown), why));
  recordDirty(dirty);
}

// Whoever comes first reads the listings: a worker of the prefetcher, or
// the discovery itself when no worker has come to it yet.
struct discoveryImp::prefetchedList {
  enum class state { pending, reading, done, takenBack };
  Path localPath;       // empty: the local side is not listed
  Path recordsDir;
  uint64_t recordChanges = 0;  // the walk's count of record changes when the reading was asked for
  std::mutex mu;
  std::condition_variable doneCv;
  state at = state::pending;  // guarded by mu
  // Written by the reader before `done`, read by the discovery after it.
  Result<std::vector<structs::LocalFileInfo>> listed{std::vector<structs::LocalFileInfo>{}};
  std::vector<int64_t> progress;  // the counts reported while reading the folder
  Result<std::vector<structs::DbFileInfo>> records{std::vector<structs::DbFileInfo>{}};
  bool recordsRead = false;
  std::optional<RecordsVersion> recordsVersion;  // taken before the records were read
  // The remote side from the pass's whole-tree listing, when it had one.
  std::shared_ptr<FileInfoTree> remoteTree;
  int64_t remoteId = 0;
  Result<std::vector<structs::RemoteFileInfo>> remote{std::vector<structs::RemoteFileInfo>{}};
  // The folder's entry among the settled folders when both listings, and
  // its records' version, were found as they were kept, with the digest
  // that matched. Then only the remote subfolders were listed and the
  // records were not read.
  settledFolders* settledCache = nullptr;
  std::optional<listingDigest> digest;
  std::shared_ptr<const settledFolders::folder> settled;
  bool remoteFoldersOnly = false;
};

// ---- the walk of one directory ----

namespace {

// Names that would climb out of the folder, split into several components
// or carry a NUL or a control character are refused on every side.
bool acceptableName(std::string_view name) { return !structs::ValidateEntryName(name); }

bool endsWithLnk(const std::string& lowerKey) {
  return lowerKey.size() >= 4 && lowerKey.compare(lowerKey.size() - 4, 4, ".lnk") == 0;
}

}  // namespace

void discoveryImp::Discover() {
  const Path localAbs = folderHelper_->GetLocalAbsPath(path_.LocalPath);
  const structs::RemotePath remoteAbs = folderHelper_->GetRemoteAbsPath(path_.RemotePath);
  if (logger_.V(5)) logger_.V(5).Debugf("scan - local: %v  <---> remote: %v", localAbs.String(), remoteAbs.String());
  sendScan(i18n::TrFmt("扫描目录: %v", path_.LocalPath.String()));

  if (settledFolders* settledCache = folderHelper_->SettledFolders()) settledCache->Seen(path_.OriginPath.String());
  if (localMode_ != DiscoveryModeParentNotExist) localMode_ = DiscoveryModeNormal;
  const bool mayBeChanged = discoveryPhrase_->MayBeInChanged(path_.LocalPath);
  if (remoteMode_ == DiscoveryModeParentNotChanged && (mustBeRecursive_ || mayBeChanged)) {
    remoteMode_ = DiscoveryModeNormal;
  }
  // A side that does not exist stays unlisted, even in a forced walk.

  // Root checks.
  const auto remoteRoot = folderHelper_->GetRemoteRootPath();
  auto rootThere = syncRemoteRootNotChanged();
  if (!rootThere) {
    logger_.Errorf("获取云端同步根目录(%v)出错: %v", remoteRoot.String(), rootThere.error().Message());
    errorHandle_(rootThere.error());
    return;
  }
  if (!*rootThere) {
    logger_.Errorf("云端同步根目录已被删除: %v", remoteRoot.String());
    errorHandle_(ErrRemoteRootDeleted);
    return;
  }
  if (Error e = setupInitialCryptoContext()) {
    logger_.Errorf("获取云端同步根目录(%v)的加密信息失败: %v", remoteRoot.String(), e.Message());
    errorHandle_(e);
    return;
  }
  const auto permission = folderHelper_->RemotePermission();
  if (permission != structs::RemotePermissionReadWriteDelete && permission != structs::RemotePermissionRead) {
    logger_.Errorf("云端同步根目录(%v)权限不足", remoteRoot.String());
    errorHandle_(ErrInsufficientRemotePermission);
    return;
  }
  auto localThere = syncLocalRootNotDelete();
  if (!localThere) {
    logger_.Errorf("获取本地同步根目录(%v)出错: %v", folderHelper_->GetLocalRootPath().String(),
                   localThere.error().Message());
    errorHandle_(ErrLocalRootDeleted);
    return;
  }
  if (!*localThere) {
    logger_.Errorf("本地同步根目录已被删除: %v", folderHelper_->GetLocalRootPath().String());
    errorHandle_(ErrLocalRootDeleted);
    return;
  }

  // Listings.
  std::vector<structs::RemoteFileInfo> remoteList;
  if (remoteMode_ == DiscoveryModeNormal) {
    auto listed = getRemoteFileList(remoteAbs);
    if (!listed) {
      logger_.Errorf("获取云端目录文件列表出错: path:%v, error:%v", remoteAbs.String(), listed.error().Message());
      if (remoteFs_->IsNoPermissionError(listed.error())) {
        addToBlacklist(path_.RemotePath.path(), listed.error().Message());
      } else {
        errorHandle_(listed.error());
      }
      return;
    }
    remoteList = std::move(*listed);
  }
  if (localMode_ == DiscoveryModeNormal) {
    auto listed = getLocalFileList(localAbs);
    if (!listed) {
      logger_.Errorf("获取本地目录文件列表出错: path:%v, error:%v", localAbs.String(), listed.error().Message());
      recordDirty(path_.LocalPath);
      return;
    }
    localList_ = std::move(*listed);
  }
  if (isRootDiscovery()) {
    if (Error e = checkLocalRootMarker(localList_)) {
      errorHandle_(NewNoRetryableStop(e));
      return;
    }
  }
  auto db = folderHelper_->GetDb();
  // A folder found settled by an earlier walk and found again as it was
  // then: its files are left alone (see settled_folders.h), and only the
  // subfolders' records, kept with it, are needed.
  const std::string origin = path_.OriginPath.String();
  settledFolders* const settledCache = mayRememberSettled() ? folderHelper_->SettledFolders() : nullptr;
  folderWalkContext walkContext;
  std::optional<listingDigest> digest;
  std::shared_ptr<const settledFolders::folder> settled;
  if (settledCache && db) {
    walkContext = currentWalkContext(localAbs);
    std::shared_ptr<const settledFolders::folder> known;
    if (localAhead_ && remoteAhead_ && prefetched_->settled) {
      digest = prefetched_->digest;
      known = prefetched_->settled;
    } else {
      known = settledCache->Find(origin);
      // Made the way the remote side was listed.
      if (auto tree = discoveryPhrase_->GetRemoteFileInfoTree()) {
        if (auto d = digestListings(localList_, *tree, path_.RemotePath.FileID)) digest = *d;
      } else {
        digest = digestListings(localList_, remoteList);
      }
    }
    // A folder with blacklisted entries needs the whole remote listing to
    // tell which of them are gone.
    if (known && digest && *digest == known->listings && known->context == walkContext &&
        db->ChildRecordsVersion(path_.OriginPath) == known->records && !hasBlacklistedEntries()) {
      settled = std::move(known);
    }
  }
  if (remoteFoldersOnly_ && !settled) {
    // Read ahead as settled, but not taken as such: the remote side in full.
    auto tree = discoveryPhrase_->GetRemoteFileInfoTree();
    auto listed = tree ? tree->List(path_.RemotePath.FileID) : Result<std::vector<structs::RemoteFileInfo>>(
                                                                  Fail("the whole-tree listing is gone"));
    if (!listed) {
      logger_.Errorf("获取云端目录文件列表出错: path:%v, error:%v", remoteAbs.String(), listed.error().Message());
      errorHandle_(listed.error());
      return;
    }
    remoteList = std::move(*listed);
    remoteFoldersOnly_ = false;
  }
  std::optional<RecordsVersion> recordsVersion;
  if (settled) {
    settledCache->NoteTaken();
    dbList_ = settled->folderRecords;
  } else {
    auto records = getRecordList(recordsVersion);
    if (!records) {
      logger_.Errorf("查询数据库文件列表出错: path: %v, error: %v", path_.OriginPath.String(),
                     records.error().Message());
      return;
    }
    dbList_ = std::move(*records);
  }
  dropVanishedBlacklistEntries(remoteList);

  // Pairing by name without regard to case. Names that occur twice on one
  // side in different cases cannot be told apart by the service: they are
  // left alone and reported.
  //
  // Each name gets one slot (its key, its lower-cased form and the three
  // views); the slots are found by key and by lower-cased name through
  // hash maps, and visited in key order below. The slots never move (room
  // for every listed entry is reserved first), so the maps can point into
  // them.
  struct slot {
    std::string key;
    std::string lower;
    fileEntry entry;
  };
  std::vector<slot> slots;
  slots.reserve(localList_.size() + dbList_.size() + remoteList.size());
  std::unordered_map<std::string_view, size_t> byKey;
  std::unordered_map<std::string_view, size_t> byLower;  // lower-cased name -> the slot of its key
  byKey.reserve(slots.capacity());
  byLower.reserve(slots.capacity());
  // The slot of `key` (whose lower-cased form is `lower`), made when new.
  auto slotOf = [&](std::string_view key, std::string&& lower) -> size_t {
    auto it = byKey.find(key);
    if (it != byKey.end()) return it->second;
    slots.push_back(slot{std::string(key), std::move(lower), fileEntry{}});
    const size_t at = slots.size() - 1;
    byKey.emplace(slots[at].key, at);
    return at;
  };
  auto pointLower = [&](size_t at) { byLower.insert_or_assign(std::string_view(slots[at].lower), at); };
  std::set<std::string> twins;    // lower-cased names
  std::set<std::string> refused;  // lower-cased names
  // (In a settled folder no two names differ only in case: its listings are
  // the ones that had none.)
  if (!settled) {
    std::vector<std::string> lowered;
    auto findTwins = [&] {
      std::sort(lowered.begin(), lowered.end());
      for (size_t i = 1; i < lowered.size(); ++i) {
        if (lowered[i] == lowered[i - 1]) twins.insert(lowered[i]);
      }
      lowered.clear();
    };
    lowered.reserve(std::max(localList_.size(), remoteList.size()));
    for (const auto& l : localList_) lowered.push_back(structs::LowerName(l.Filename));
    findTwins();
    for (const auto& r : remoteList) lowered.push_back(structs::LowerName(r.Filename));
    findTwins();
  }
  const Path localRoot = folderHelper_->GetLocalRootPath();
  for (const auto& listed : localList_) {
    if (settled && listed.FileType != structs::FileTypeDirectory) continue;
    structs::LocalFileInfo l = listed;
    if (interceptor_) {
      if (auto processed = interceptor_->ProcessLocalFile(l)) l = std::move(*processed);
    }
    std::string lower = structs::LowerName(l.Filename);
    if (!acceptableName(l.Filename)) refused.insert(lower);
    l.Path = l.Path.StripParentDir(localRoot);
    const size_t at = slotOf(l.Filename, std::move(lower));
    pointLower(at);
    slots[at].entry.local = std::move(l);
  }
  // The slot a name of the store or the service pairs with: the one its
  // lower-cased form points to, else a slot of its own.
  auto pairedSlot = [&](const std::string& name) -> size_t {
    std::string lower = structs::LowerName(name);
    auto it = byLower.find(lower);
    return it != byLower.end() ? it->second : slotOf(name, std::move(lower));
  };
  for (const auto& d : dbList_) {
    const std::string lower = structs::LowerName(d.Filename);
    auto it = byLower.find(lower);
    const bool localThere = it != byLower.end() && slots[it->second].entry.hasLocal() &&
                            slots[it->second].entry.local.Inode == 0;
    if (d.Inode == 0 && !localThere) {
      // A record without an inode (from an older version) is taken out so
      // that the entry is matched afresh; it still counts in this pass. On a
      // volume without inodes the record stays.
      Error e = db->DelRecord(d.Path, d.IsDir());
      discoveryPhrase_->NoteRecordChange();
      if (e) {
        logger_.Errorf("删除inode为0的数据库操作出错: %v", e.Message());
        recordDirty(path_.LocalPath);
        return;
      }
    }
    const size_t at = pairedSlot(d.Filename);
    slots[at].entry.db = d;
    pointLower(at);
  }
  const Path remoteRootPath = remoteRoot.path();
  for (auto& r : remoteList) {
    if (settled && r.FileType != structs::FileTypeDirectory) continue;
    const size_t at = pairedSlot(r.Filename);
    const std::string& lower = slots[at].lower;
    if (!acceptableName(r.Filename)) {
      refused.insert(lower);
    } else if (r.FileID <= 0) {
      // An entry the service described without its id cannot be paired or
      // acted on. (A missing parent or version is caught where a change
      // needs it, in finalize.)
      refused.insert(lower);
    } else if (r.FileID == path_.RemotePath.FileID ||
               std::find(remoteAncestors_.begin(), remoteAncestors_.end(), r.FileID) != remoteAncestors_.end()) {
      logger_.Errorf("the service lists folder %v inside itself below '%v'; the entry is left alone", r.FileID,
                     path_.RemotePath.path().String());
      refused.insert(lower);
    }
    r.Path = r.Path.StripParentDir(remoteRootPath);
    if (r.Path.IsEmpty() && !refused.count(lower)) {
      recordDirty(path_.RemotePath.path());
      return;
    }
    slots[at].entry.remote = std::move(r);
    pointLower(at);
  }
  std::vector<size_t> order(slots.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slots[a].key < slots[b].key; });

  // Filters and decisions, in name order so that passes over the same
  // trees decide alike.
  auto judge = ignoreFileJudge_ ? ignoreFileJudge_ : folderHelper_->IgnoreFileJudge();
  const IgnoreFileJudge& ignore = judge ? *judge : DefaultIgnoreFileJudge();
  // Whether the folder is settled: every slot decided, each with all three
  // views under one name and of one kind, and every file's decision ended
  // early (earlyEnds_).
  size_t decided = 0, files = 0;
  bool allComplete = true;
  earlyEnds_ = 0;
  for (size_t at : order) {
    const std::string& key = slots[at].key;
    const std::string& lower = slots[at].lower;
    fileEntry& entry = slots[at].entry;
    if (isCanceled()) {
      logger_.Infof("DiscoveryPhrase已停止,退出文件对比过程");
      return;
    }
    if (endsWithLnk(lower)) continue;
    // An entry that is neither file nor folder is left alone; one whose
    // name the service cannot hold (the listing gives a name with "\\" no
    // type) is reported below.
    if (entry.hasLocal() && entry.local.FileType == structs::FileTypeSkip && !refused.count(lower)) continue;
    // Neither file nor folder on the service (a kind of entry a synced
    // folder cannot hold): nothing is done with it.
    if (entry.remote.FileID > 0 && entry.remote.FileType == structs::FileTypeSkip && !refused.count(lower)) continue;
    const bool hasLocal = entry.hasLocal(), hasRemote = entry.remote.FileID > 0, hasDb = entry.hasDb();
    const std::string& localName = entry.local.Filename;
    const std::string& remoteName = entry.remote.Filename;
    const std::string& dbName = entry.db.Filename;
    if (hasLocal && ignore.IsIgnored(localName)) {
      logger_.Infof("忽略预定的文件名: %v", localName);
      continue;
    }
    if (hasLocal && isConflictFile(localName)) {
      logger_.Infof("忽略冲突文件: %v", localName);
      continue;
    }
    // A name equal to one already looked at gets the same answer.
    if (hasDb && !(hasLocal && dbName == localName) && isConflictFile(dbName) && !isPlannedConflictCopy(entry.db)) {
      logger_.Infof("忽略冲突文件记录: %v", dbName);
      continue;
    }
    if (hasRemote && !(hasLocal && remoteName == localName) && !(hasDb && remoteName == dbName) &&
        isConflictFile(remoteName)) {
      logger_.Infof("忽略云端冲突文件: %v", remoteName);
      continue;
    }
    if (hasRemote && !(hasLocal && remoteName == localName) && ignore.IsIgnored(remoteName)) {
      logger_.Infof("忽略预定的文件名: %v", remoteName);
      continue;
    }
    if (hasLocal && !entry.local.IsDir() && folderHelper_->IgnoreBySize(entry.local.Size)) {
      logger_.Infof("忽略超过大小限制的文件名: %v", localName);
      continue;
    }
    if (hasRemote && !entry.remote.IsDir() && folderHelper_->IgnoreBySize(entry.remote.Size)) {
      logger_.Infof("忽略超过大小限制的文件名: %v", remoteName);
      continue;
    }
    if (twins.count(lower)) {
      failEntry(path_.LocalPath.NewChild(key), key, "names that differ only in letter case cannot be synced side by side");
      continue;
    }
    if (refused.count(lower)) {
      // The name itself may be hostile: the directory is marked instead.
      failEntry(path_.LocalPath, key, "the name or the service's description of the entry cannot be used");
      continue;
    }
    PathTuple child = path_.NewChild(hasLocal ? localName : "", hasDb ? dbName : "", hasRemote ? remoteName : "", key);
    const bool localListed = localMode_ == DiscoveryModeNormal;
    if (localListed && discoveryPhrase_->IsBlacklisted(child.LocalPath)) {
      logger_.Infof("文件在黑名单里: %v", child.LocalPath.String());
      continue;
    }
    // The same path was just looked up (nothing writes the blacklist while
    // a folder is walked).
    if (remoteMode_ == DiscoveryModeNormal && !(localListed && child.RemotePath.path().Equal(child.LocalPath)) &&
        discoveryPhrase_->IsBlacklisted(child.RemotePath.path())) {
      logger_.Infof("云端文件在黑名单里: %v", child.RemotePath.path().String());
      continue;
    }
    if (folderHelper_->IsNoSyncPath(child.LocalPath)) {
      logger_.Infof("该目录被设置为不同步: %v", child.LocalPath.String());
      continue;
    }
    ++decided;
    if (!completeAndAlike(entry)) allComplete = false;
    if (entry.local.FileType == structs::FileTypeFile) ++files;
    processFile(child, entry);
  }

  if (settledCache) {
    const bool allSettled = decided == slots.size() && allComplete && earlyEnds_ == files;
    if (settled) {
      if (!allSettled) settledCache->Forget(origin);
    } else if (allSettled && digest && recordsVersion) {
      auto kept = std::make_shared<settledFolders::folder>();
      kept->context = std::move(walkContext);
      kept->listings = *digest;
      kept->records = *recordsVersion;
      for (const auto& d : dbList_) {
        if (d.IsDir()) kept->folderRecords.push_back(d);
      }
      settledCache->Keep(origin, std::move(kept));
    } else {
      settledCache->Forget(origin);
    }
  }
}

// Present on all three sides under one spelling, of one kind (file or
// folder), and naming no conflict copy.
bool discoveryImp::completeAndAlike(const fileEntry& entry) {
  if (!entry.hasLocal() || !entry.hasRemote() || !entry.hasDb()) return false;
  const auto kind = entry.db.FileType;
  if (kind != structs::FileTypeFile && kind != structs::FileTypeDirectory) return false;
  return entry.local.FileType == kind && entry.remote.FileType == kind && entry.local.Filename == entry.db.Filename &&
         entry.remote.Filename == entry.db.Filename && entry.db.Conflict.empty();
}

bool discoveryImp::mayRememberSettled() {
  return localMode_ == DiscoveryModeNormal && remoteMode_ == DiscoveryModeNormal &&
         (!interceptor_ || interceptor_->KeepsListedRecords()) && !logger_.V(5) &&
         path_.OriginPath.Equal(path_.TargetPath);
}

std::vector<Path> discoveryImp::blacklistDirs() const {
  std::vector<Path> dirs{path_.LocalPath};
  if (!path_.RemotePath.path().Equal(path_.LocalPath)) dirs.push_back(path_.RemotePath.path());
  return dirs;
}

bool discoveryImp::hasBlacklistedEntries() {
  for (const Path& dir : blacklistDirs()) {
    if (!discoveryPhrase_->BlacklistedIn(dir).empty()) return true;
  }
  return false;
}

folderWalkContext discoveryImp::currentWalkContext(const Path& localAbs) const {
  folderWalkContext c;
  c.localAbs = localAbs.String();
  c.local = path_.LocalPath.String();
  c.origin = path_.OriginPath.String();
  c.target = path_.TargetPath.String();
  c.remote = path_.RemotePath.path().String();
  c.remoteId = path_.RemotePath.FileID;
  c.inCryptoContext = inCryptoContext_;
  c.parentIsConflictDir = parentIsConflictDir_;
  c.remoteAncestors = remoteAncestors_;
  return c;
}

void discoveryImp::processFile(const PathTuple& path, const fileEntry& entry) {
  if (entry.hasDb()) {
    processSyncFile(path, entry);
  } else {
    processUnsyncFile(path, entry);
  }
}

// ---- root checks ----

Result<bool> discoveryImp::syncRemoteRootNotChanged() {
  if (!isRootDiscovery()) return true;
  const auto root = folderHelper_->GetRemoteRootPath();
  auto info = remoteFs_->GetFileInfoVerbose(ctx_, root.FileID);
  if (!info) {
    if (remoteFs_->IsNoSuchFileError(info.error())) return false;
    return Fail(info.error());
  }
  if (info->info.Path.String() == root.path().String()) {
    folderHelper_->SetRemotePathInfo(info->verbose);
    return true;
  }
  logger_.Errorf("同步目录已经被移动: %v->%v", root.path().String(), info->info.Path.String());
  return Fail(ErrRemoteRootMoved);
}

Error discoveryImp::setupInitialCryptoContext() {
  const auto root = folderHelper_->GetRemoteRootPath();
  if (root.FileID != path_.RemotePath.FileID) return {};
  auto info = remoteFs_->GetFileInfo(ctx_, root.FileID);
  if (!info) {
    logger_.Errorf("failed to query sync-root directory info '%v': %v", root.String(), info.error().Message());
    return info.error();
  }
  if (info->ExtraAttribute.Encrypted) inCryptoContext_ = true;
  return {};
}

Result<bool> discoveryImp::syncLocalRootNotDelete() {
  const Path root = folderHelper_->GetLocalRootPath();
  auto info = localFs_->GetFileInfo(root);
  if (!info) {
    if (localFs_->IsNoSuchFileError(info.error())) {
      logger_.Errorf("本地同步目录已经被删除: %v", root.String());
      return false;
    }
    logger_.Errorf("获取本地同步根目录出错: %v, error: %v", root.String(), info.error().Message());
    return Fail(ErrLocalRootDeleted);
  }
  if (!info->IsDir()) {
    logger_.Errorf("本地同步根目录已变成了文件: %v", root.String());
    return Fail(ErrLocalRootDeleted);
  }
  return true;
}

Error discoveryImp::checkLocalRootMarker(const std::vector<structs::LocalFileInfo>& rootList) {
  return sync::checkLocalRootMarker(*folderHelper_, *localFs_, rootList, true, logger_);
}

// ---- listings ----

Result<std::vector<structs::RemoteFileInfo>> discoveryImp::getRemoteFileList(const structs::RemotePath& path) {
  if (!folderHelper_->IsRemotePathFetched()) {
    AssertFail("remote listing before the remote root was checked");
  }
  const auto verbose = folderHelper_->GetRemotePathVerboseInfo();
  if (auto tree = discoveryPhrase_->GetRemoteFileInfoTree()) {
    if (takeReadAhead() && prefetched_->remoteTree == tree && prefetched_->remoteId == path.FileID) {
      prefetched_->remoteTree = nullptr;  // taken
      remoteAhead_ = true;
      remoteFoldersOnly_ = prefetched_->remoteFoldersOnly;
      return std::move(prefetched_->remote);
    }
    return tree->List(path.FileID);
  }
  Result<std::vector<structs::RemoteFileInfo>> listed;
  if (verbose.InOrganization.OrganizationId > 0) {
    listed = remoteFs_->OrganizationFileList(ctx_, path.FileID, verbose.InOrganization.OrganizationId,
                                             [this] { return isCanceled(); });
  } else {
    listed = remoteFs_->List(ctx_, path.FileID, [this](int64_t n) {
      discoveryPhrase_->sendScanMsg(i18n::TrFmt(
          "扫描目录: %v", path_.LocalPath.String() + " " + i18n::TrFmt("获取云端文件列表: 已读取 %v", n)));
    });
  }
  if (!listed) {
    if (remoteFs_->IsNoSuchFileError(listed.error())) {
      remoteMode_ = DiscoveryModeParentNotExist;
      logger_.Infof("云端目录不存在: path:%v, error:%v", path.String(), listed.error().Message());
      return std::vector<structs::RemoteFileInfo>{};
    }
    logger_.Errorf("获取云端目录文件列表出错: path:%v, error:%v", path.String(), listed.error().Message());
  }
  return listed;
}

// ---- reading ahead ----

listingPrefetcher::listingPrefetcher(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this](std::stop_token stop) { loop(stop); });
}

listingPrefetcher::~listingPrefetcher() {
  for (auto& w : workers_) w.request_stop();
  // The jthreads join here.
}

void listingPrefetcher::Submit(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
  }
  work_.notify_one();
}

void listingPrefetcher::loop(std::stop_token stop) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      work_.wait(lk, stop, [this] { return !tasks_.empty(); });
      if (stop.stop_requested() || tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void discoveryImp::ReadListingsAhead(listingPrefetcher& prefetcher) {
  auto db = folderHelper_->GetDb();
  if (prefetched_ || !db) return;
  auto ahead = std::make_shared<prefetchedList>();
  if (localMode_ != DiscoveryModeParentNotExist) ahead->localPath = folderHelper_->GetLocalAbsPath(path_.LocalPath);
  ahead->recordsDir = path_.OriginPath;
  ahead->recordChanges = discoveryPhrase_->RecordChanges();
  if (remoteMode_ != DiscoveryModeParentNotExist) {
    ahead->remoteTree = discoveryPhrase_->GetRemoteFileInfoTree();
    ahead->remoteId = path_.RemotePath.FileID;
  }
  // The folder helper outlives the pass and its reader.
  ahead->settledCache = folderHelper_->SettledFolders();
  prefetched_ = ahead;
  prefetcher.Submit([ahead, fs = localFs_, db = std::move(db), ctx = ctx_, helper = folderHelper_] {
    {
      std::lock_guard lk(ahead->mu);
      if (ahead->at != prefetchedList::state::pending) return;
      ahead->at = prefetchedList::state::reading;
    }
    if (!ahead->localPath.IsEmpty()) {
      ahead->listed = fs->List(
          ahead->localPath, [&ahead](int64_t n) { ahead->progress.push_back(n); }, [&ctx] { return ctx.Done(); });
    }
    // The discovery checks the rest (its place in the walk, the version once
    // more) and lists and reads the rest itself when it does not take the
    // folder as settled.
    if (ahead->settledCache && !ahead->localPath.IsEmpty() && ahead->remoteTree && ahead->listed) {
      if (auto known = ahead->settledCache->Find(ahead->recordsDir.String())) {
        auto digest = digestListings(*ahead->listed, *ahead->remoteTree, ahead->remoteId);
        if (digest && *digest == known->listings &&
            db->ChildRecordsVersion(ahead->recordsDir) == known->records) {
          ahead->digest = *digest;
          ahead->settled = std::move(known);
          ahead->remote = ahead->remoteTree->ListFolders(ahead->remoteId);
          ahead->remoteFoldersOnly = true;
        }
      }
    }
    if (ahead->remoteTree && !ahead->settled) ahead->remote = ahead->remoteTree->List(ahead->remoteId);
    if (!ahead->settled) {
      ahead->recordsVersion = db->ChildRecordsVersion(ahead->recordsDir);
      ahead->records = db->GetFileList(ahead->recordsDir);
      ahead->recordsRead = true;
    }
    {
      std::lock_guard lk(ahead->mu);
      ahead->at = prefetchedList::state::done;
    }
    ahead->doneCv.notify_all();
  });
}

bool discoveryImp::takeReadAhead() {
  if (!prefetched_) return false;
  std::unique_lock lk(prefetched_->mu);
  using state = prefetchedList::state;
  if (prefetched_->at == state::pending) prefetched_->at = state::takenBack;
  if (prefetched_->at == state::takenBack) return false;
  prefetched_->doneCv.wait(lk, [this] { return prefetched_->at == state::done; });
  return true;
}

Result<std::vector<structs::DbFileInfo>> discoveryImp::getRecordList(std::optional<RecordsVersion>& version) {
  if (takeReadAhead() && prefetched_->recordsRead && prefetched_->recordChanges == discoveryPhrase_->RecordChanges() &&
      prefetched_->recordsDir.String() == path_.OriginPath.String()) {
    version = prefetched_->recordsVersion;
    return std::move(prefetched_->records);
  }
  auto db = folderHelper_->GetDb();
  if (!db) return Fail("no store");
  version = db->ChildRecordsVersion(path_.OriginPath);
  return db->GetFileList(path_.OriginPath);
}

Result<std::vector<structs::LocalFileInfo>> discoveryImp::getLocalFileList(const Path& path) {
  auto progress = [this](int64_t n) {
    discoveryPhrase_->sendScanMsg(i18n::TrFmt(
        "扫描目录: %v", path_.LocalPath.String() + " " + i18n::TrFmt("获取本地文件列表: 已读取 %v", n)));
  };
  Result<std::vector<structs::LocalFileInfo>> listed{std::vector<structs::LocalFileInfo>{}};
  if (takeReadAhead() && !prefetched_->localPath.IsEmpty() && prefetched_->localPath.String() == path.String()) {
    // The progress the reader saw, told on this thread as it would have
    // been had the folder been read here.
    for (int64_t n : prefetched_->progress) progress(n);
    listed = std::move(prefetched_->listed);
    prefetched_->localPath = Path();  // taken
    localAhead_ = true;
  } else {
    listed = localFs_->List(path, progress, [this] { return isCanceled(); });
  }
  if (!listed) {
    if (localFs_->IsNoSuchFileError(listed.error())) {
      logger_.Infof("本地目录不存在: path:%v, error:%v", path.String(), listed.error().Message());
    } else {
      logger_.Errorf("获取本地目录文件列表出错: path:%v, error:%v", path.String(), listed.error().Message());
    }
  }
  return listed;
}

// ---- lookups ----

namespace {

// The first entry of `list` named as a conflict copy of `name`. Only a name
// that is a conflict copy at all can be one of `name`: the patterns for
// `name` are compiled when the first such name comes, which in most folders
// is never.
template <class Entry>
Entry firstCopyOf(const std::vector<Entry>& list, const std::string& name) {
  std::function<bool(std::string_view)> matches;
  for (const auto& e : list) {
    if (!isConflictFile(e.Filename)) continue;
    if (!matches) matches = createConflictNameMatcher(name);
    if (matches(e.Filename)) return e;
  }
  return {};
}

}  // namespace

structs::LocalFileInfo discoveryImp::conflictFileExist(const std::string& name) const {
  return firstCopyOf(localList_, name);
}

structs::DbFileInfo discoveryImp::conflictRecordExist(const std::string& name) const {
  return firstCopyOf(dbList_, name);
}

structs::DbFileInfo discoveryImp::getDbInfo(const std::string& name) const {
  for (const auto& d : dbList_) {
    if (d.Filename == name) return d;
  }
  return {};
}

// ---- hashing ----

Result<structs::Hash> discoveryImp::computeLocalFileHash(const structs::OrvaneItem& item) {
  if (item.FilePath.IsEmpty() || item.FileType != structs::FileTypeFile) {
    AssertFail("hashing an entry that is not a file: " + item.FilePath.String());
  }
  const Path abs = folderHelper_->GetLocalAbsPath(item.FilePath);
  auto opened = localFs_->Open(abs);
  if (!opened) {
    logger_.Errorf("failed to open '%v' for compute file hash: %v", abs.String(), opened.error().Message());
    return Fail(opened.error());
  }
  std::unique_ptr<interceptor::ReadSeekCloser> stream = std::move(*opened);
  if (item.LocalExtraAttribute.Encrypted && interceptor_) {
    auto plain = interceptor_->DecryptStream(std::move(stream));
    if (!plain) {
      logger_.Errorf("failed to decrypt file '%v': %v", abs.String(), plain.error().Message());
      return Fail(plain.error());
    }
    stream = std::move(*plain);
  }
  auto speed = libs::speedometer::New();
  int lastPercent = 0;
  const structs::HashMethod method = account_ ? account_->GetHashMethod() : remoteFs_->HashMethod();
  auto hash = hashTool_->ComputeHash(
      ctx_, method, HashTarget{abs, stream.get(), item.Size},
      [&](int64_t total, int64_t now, int64_t change) {
        const int percent = total > 0 ? static_cast<int>(now * 100 / total) : 100;
        speed->Store(change);
        if (percent != lastPercent) {
          discoveryPhrase_->HashProgressOfSyncItem(item.FilePath, percent, speed->Speed());
          lastPercent = percent;
        }
      },
      [this] { return isCanceled(); });
  (void)stream->Close();
  if (!hash) {
    logger_.Errorf("计算文件hash值出错: file: %v, error: %v", abs.String(), hash.error().Message());
    if (isCanceled()) return Fail(ErrCanceled);
    return Fail(hash.error());
  }
  return *hash;
}

// ---- child discoveries ----

discoveryParam discoveryImp::createDiscoveryParam(const Path& file, structs::FileType fileType, bool localExist,
                                                  bool remoteExist, const structs::Instruction& finalInstruct,
                                                  const structs::Instruction& localInstruct,
                                                  const structs::Instruction& remoteInstruct) {
  discoveryParam p{false, localMode_, remoteMode_};
  const bool isDir = fileType == structs::FileTypeDirectory;
  if (isDir) {
    if (isChangedInstruction(localInstruct)) {
      p.Recursive = true;
      p.LocalMode = DiscoveryModeNormal;
    }
    if (isChangedInstruction(remoteInstruct)) {
      p.Recursive = true;
      p.RemoteMode = DiscoveryModeNormal;
    }
    if (discoveryPhrase_->MayBeInChanged(file) || mustBeRecursive_) {
      p.Recursive = true;
      p.LocalMode = DiscoveryModeNormal;
      p.RemoteMode = DiscoveryModeNormal;
    }
  }
  if (!localExist || (isDir && remoteInstruct == structs::InstructionChangeType)) {
    p.LocalMode = DiscoveryModeParentNotExist;
  }
  if (!remoteExist || (isDir && localInstruct == structs::InstructionChangeType)) {
    p.RemoteMode = DiscoveryModeParentNotExist;
  }
  if (remoteExist && remoteInstruct == structs::InstructionNone) p.RemoteMode = DiscoveryModeParentNotChanged;
  if (finalInstruct == structs::InstructionConflict && isDir) p.LocalMode = DiscoveryModeParentNotExist;
  return p;
}

std::shared_ptr<Discovery> discoveryImp::newSubDiscovery(const structs::OrvaneItem& item, PathTuple path,
                                                         const discoveryMode& localMode,
                                                         const discoveryMode& remoteMode) {
  path.RemotePath.FileID = item.FileID;
  if (remoteMode == DiscoveryModeNormal && item.FileID <= 0) return nullptr;  // the caller refuses the entry
  if (item.Instruction == structs::InstructionConflict && item.ConflictInstruction == structs::InstructionNew &&
      item.IsDir()) {
    path.TargetPath = path.TargetPath.Parent().NewChild(item.FilePath.GetFileName());
  }
  discoveryInput in;
  in.ctx = ctx_;
  in.discoveryPhrase = discoveryPhrase_;
  in.path = std::move(path);
  in.localMode = localMode;
  in.remoteMode = remoteMode;
  in.mustBeRecursive = mustBeRecursive_;
  in.folderHelper = folderHelper_;
  in.localFs = localFs_;
  in.remoteFs = remoteFs_;
  in.interceptor = interceptor_;
  in.account = account_;
  in.eventSender = eventSender_;
  in.errorHandle = errorHandle_;
  in.logger = logger_;
  in.hashTool = newHashTool();
  in.ignoreFileJudge = ignoreFileJudge_;
  auto child = std::make_shared<discoveryImp>(std::move(in));
  child->parentSyncItem_ = item;
  child->inCryptoContext_ = inCryptoContext_ || item.SecondInstruction == structs::SecondInstructionEncrypt ||
                            item.RemoteExtraAttribute.Encrypted;
  child->parentIsConflictDir_ = !item.ConflictFile.empty() || parentIsConflictDir_;
  child->remoteAncestors_ = remoteAncestors_;
  child->remoteAncestors_.push_back(path_.RemotePath.FileID);
  return child;
}

}  // namespace orvane::sync
