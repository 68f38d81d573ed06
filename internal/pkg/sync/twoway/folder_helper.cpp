/*
 * Keeps the shared state of one synced folder: its configuration, excluded paths, short-lived
 * exclusions, root paths, remote facts and the project white list. Three locks split the mutable
 * part: excludeLock_ for excluded paths and the change callback, tempLock_ for temporary
 * exclusions, stateLock_ for the configuration, published facts and white list. Methods here take
 * them one after another, not nested. Excluded paths and the white list are changed in memory
 * first and then written to the common store, so a store error leaves the memory change in place.
 */
#include "internal/pkg/sync/twoway/folder_helper.h"

#include <algorithm>

namespace orvane::sync {

using structs::Path;

const std::vector<std::string>& readWriteDeletePermissions() {
  static const std::vector<std::string> letters{"L", "R", "W", "M", "D"};
  return letters;
}

const std::vector<std::string>& readPermissions() {
  static const std::vector<std::string> letters{"L", "R"};
  return letters;
}

// Members are initialised in the order of their declaration, so folderConfig_, which moves
// in.config away, must be declared after every field copied from it. For the same reason the body
// reads ExcludePaths from folderConfig_ and not from the input.
folderHelperImpl::folderHelperImpl(folderHelperInput in)
    : db_(std::move(in.db)),
      taskRepo_(std::move(in.taskRepo)),
      commonDb_(std::move(in.commonDb)),
      remoteFs_(std::move(in.remoteFs)),
      syncMode_(in.config.SyncMode),
      localRoot_(in.config.LocalPath),
      remoteRootPath_(in.config.RemotePath.path()),
      remoteRootId_(in.config.RemotePath.FileID),
      createTime_(in.config.CreateTime),
      extraData_(in.config.ExtraData),
      autoBackup_(in.config.AutoBackup),
      fileEncrypt_(in.config.FileEncrypt),
      clock_(in.clock ? std::move(in.clock) : libs::RealClock()),
      logger_(libs::NewLogger("FolderHelper")),
      appendChangedFile_(std::move(in.appendChangedFile)),
      folderConfig_(std::make_shared<const structs::SyncConfig>(std::move(in.config))),
      ignoreFileJudge_(std::move(in.ignoreFileJudge)) {
  for (const auto& p : folderConfig_->ExcludePaths) excludePaths_.insert(p);
}

std::shared_ptr<folderHelperImpl> newFolderHelper(folderHelperInput in) {
  return std::make_shared<folderHelperImpl>(std::move(in));
}

// Guarded by excludeLock_ because the callback is also called with that lock held. It must
// therefore not wait for a thread that needs the same lock.
void folderHelperImpl::setAppendChangedFile(std::function<void(const structs::Path&)> fn) {
  std::lock_guard lk(excludeLock_);
  appendChangedFile_ = std::move(fn);
}

// ---- exclude paths ----

bool folderHelperImpl::isNoSyncPathLocked(const Path& rel) const {
  // The caller holds excludeLock_. An entry covers itself and everything below it.
  for (const auto& e : excludePaths_) {
    if (e.Equal(rel) || e.IsParentOf(rel)) return true;
  }
  return false;
}

bool folderHelperImpl::IsNoSyncPath(const Path& rel) {
  std::lock_guard lk(excludeLock_);
  return isNoSyncPathLocked(rel);
}

Error folderHelperImpl::AddExcludePath(const std::vector<Path>& paths) {
  {
    std::lock_guard lk(excludeLock_);
    for (const auto& p : paths) {
      // Paths already covered are skipped: with "a" excluded, "a/b" adds nothing. The other way
      // round, adding "a" after "a/b" keeps both entries.
      if (!isNoSyncPathLocked(p)) excludePaths_.insert(p);
    }
  }
  return persisExcludePaths();
}

Error folderHelperImpl::DelExcludePath(const std::vector<Path>& paths) {
  {
    std::lock_guard lk(excludeLock_);
    for (const auto& p : paths) {
      for (auto it = excludePaths_.begin(); it != excludePaths_.end();) {
        // Removes the path and the entries below it, but no entry above it: with "a" excluded,
        // deleting "a/b" changes nothing.
        if (it->Equal(p) || p.IsParentOf(*it)) {
          // Copied because erase destroys the element, and the callback needs the path afterwards.
          Path removed = *it;
          it = excludePaths_.erase(it);
          if (appendChangedFile_) appendChangedFile_(removed);
        } else {
          ++it;
        }
      }
    }
  }
  return persisExcludePaths();
}

Error folderHelperImpl::persisExcludePaths() {
  std::vector<Path> copy;
  {
    std::lock_guard lk(excludeLock_);
    // The store is handed a copy of the complete set, so excludeLock_ is not held during the
    // database call.
    copy.assign(excludePaths_.begin(), excludePaths_.end());
  }
  if (!commonDb_) return Error("folder has no common store");
  return commonDb_->ResetExcludePath(localRoot_, remoteRootPath_, copy);
}

std::vector<std::string> folderHelperImpl::GetExcludePaths() {
  std::lock_guard lk(excludeLock_);
  std::vector<std::string> out;
  out.reserve(excludePaths_.size());
  for (const auto& p : excludePaths_) out.push_back(p.String());
  return out;
}

void folderHelperImpl::ResetSyncPaths(const std::vector<Path>& paths) {
  std::lock_guard lk(excludeLock_);
  // The given paths become the excluded set. Nothing is written to the store and no change is
  // reported to appendChangedFile_, unlike in AddExcludePath and DelExcludePath.
  excludePaths_ = PathSet(paths.begin(), paths.end());
}

// ---- temporary exclusions ----

void folderHelperImpl::AddTempExcludeFile(const std::string& rel) {
  std::lock_guard lk(tempLock_);
  // A zero Timeout means no expiry. Adding a path again overwrites its entry and so cancels an
  // expiry that is already running.
  tempExcludeFiles_[rel] = tempExcludeFile{rel, TimePoint{}};
}

void folderHelperImpl::DelTempExcludeFile(const std::string& rel) {
  std::lock_guard lk(tempLock_);
  auto it = tempExcludeFiles_.find(rel);
  // The entry lives on for one second, so a notice that arrives just after the work still finds
  // it. Removed at second 10, it holds up to and including second 11. An unknown path is ignored.
  if (it != tempExcludeFiles_.end()) it->second.Timeout = clock_->Now() + std::chrono::seconds(1);
}

bool folderHelperImpl::IsTempExcludeFile(const std::string& rel) {
  const TimePoint now = clock_->Now();
  std::lock_guard lk(tempLock_);
  bool found = false;
  // Each query also clears out expired entries, which is why the loop runs on after a match. Only
  // the exact string matches; a path below an excluded one does not.
  for (auto it = tempExcludeFiles_.begin(); it != tempExcludeFiles_.end();) {
    const TimePoint t = it->second.Timeout;
    if (t != TimePoint{} && t < now) {
      it = tempExcludeFiles_.erase(it);
      continue;
    }
    if (it->first == rel) found = true;
    ++it;
  }
  return found;
}

// ---- configuration and published facts ----

structs::SyncConfig folderHelperImpl::GetFolderConfig() {
  std::lock_guard lk(stateLock_);
  return *folderConfig_;
}

structs::SyncConfig folderHelperImpl::UpdateFolderConfig(const std::function<void(structs::SyncConfig&)>& change) {
  std::lock_guard lk(stateLock_);
  // The change is made on a copy that then replaces the old object, so a holder of the old pointer
  // never sees a half-made change. The function runs under stateLock_ and must not wait for
  // anything that needs it. Fields copied out by the constructor, such as localRoot_ and
  // remoteRootId_, do not follow.
  auto next = std::make_shared<structs::SyncConfig>(*folderConfig_);
  change(*next);
  folderConfig_ = next;
  return *next;
}

structs::ConflictResolver folderHelperImpl::ConflictResolver() {
  std::lock_guard lk(stateLock_);
  return folderConfig_->ConflictResolver;
}

uint64_t folderHelperImpl::GetFolderId() {
  std::lock_guard lk(stateLock_);
  return folderConfig_->FolderId;
}

void folderHelperImpl::SetFolderId(uint64_t id) {
  UpdateFolderConfig([id](structs::SyncConfig& c) { c.FolderId = id; });
}

structs::RemotePermissionLevel folderHelperImpl::RemotePermission() {
  std::lock_guard lk(stateLock_);
  return folderConfig_->RemotePermission;
}

bool folderHelperImpl::IgnoreBySize(int64_t size) {
  std::lock_guard lk(stateLock_);
  const int64_t limit = folderConfig_->FilterBySize;
  // A limit of zero or less turns the filter off. With a limit of 100, a size of 100 is kept and
  // 101 is ignored.
  return limit > 0 && size > limit;
}

std::shared_ptr<const sync::IgnoreFileJudge> folderHelperImpl::IgnoreFileJudge() {
  std::lock_guard lk(stateLock_);
  return ignoreFileJudge_;
}

void folderHelperImpl::SetIgnoreFileJudge(std::shared_ptr<const sync::IgnoreFileJudge> judge) {
  std::lock_guard lk(stateLock_);
  ignoreFileJudge_ = std::move(judge);
}

folderHelper::TimePoint folderHelperImpl::GetLastRemoteFullScan() {
  std::lock_guard lk(stateLock_);
  return lastRemoteFullScan_;
}

void folderHelperImpl::SetLastRemoteFullScan(TimePoint t) {
  std::lock_guard lk(stateLock_);
  lastRemoteFullScan_ = t;
}

structs::FileVerboseInfo folderHelperImpl::GetRemotePathVerboseInfo() {
  std::lock_guard lk(stateLock_);
  return remoteRootVerbose_;
}

bool folderHelperImpl::IsRemotePathFetched() {
  std::lock_guard lk(stateLock_);
  return remoteRootInit_;
}

void folderHelperImpl::SetRemotePathInfo(const structs::FileVerboseInfo& info) {
  std::lock_guard lk(stateLock_);
  // The info and its flag are set under one lock, so a caller that sees IsRemotePathFetched return
  // true will find the info in place.
  remoteRootVerbose_ = info;
  remoteRootInit_ = true;
}

FolderSummaryInfo folderHelperImpl::GetStatistic() {
  std::lock_guard lk(stateLock_);
  return folderStatistic_;
}

void folderHelperImpl::SetFolderInfo(const FolderSummaryInfo& info) {
  std::lock_guard lk(stateLock_);
  folderStatistic_ = info;
}

// ---- roots and stores ----

Path folderHelperImpl::GetLocalAbsPath(const Path& rel) { return localRoot_.Append(rel); }

structs::RemotePath folderHelperImpl::GetRemoteAbsPath(const structs::RemotePath& rel) {
  // Only the path gains the remote root as prefix; the file and version IDs pass through
  // unchanged.
  return structs::RemotePath(remoteRootPath_.Append(rel.path()), rel.FileID, rel.VersionID);
}

structs::RemotePath folderHelperImpl::GetRemoteRootPath() {
  return structs::RemotePath(remoteRootPath_, remoteRootId_, 0);
}

Path folderHelperImpl::GetDbFile() { return db_ ? structs::NewPath(db_->GetDbPath()) : Path(); }

Path folderHelperImpl::GetTaskDbFile() { return taskRepo_ ? structs::NewPath(taskRepo_->GetDbPath()) : Path(); }

Error folderHelperImpl::ChangeBlackListToDirty(bool force) {
  if (!db_) return Error("folder has no metadata store");
  return db_->ChangeBlacklistToDirtRecords(force);
}

bool folderHelperImpl::IsBlackListFile(const Path& rel) {
  if (!db_) return false;
  // A failed lookup answers false, the same as a missing store, so callers cannot tell an error
  // from a path that is not listed.
  auto r = db_->IsInBlacklist(rel);
  return r && *r;
}

// ---- remote permission ----

Result<structs::RemotePermissionLevel> folderHelperImpl::QueryRemotePermission(const Context& ctx) {
  if (!remoteFs_) return Fail("folder has no remote file system");
  // The wider set is asked for first, and a "no" falls through to the read set. An error ends the
  // query at once, so it is never mistaken for a missing permission. If neither set is granted,
  // the result is the zero-initialised level. The folder configuration is not updated here.
  auto full = remoteFs_->HaveSufficientPermission(ctx, remoteRootId_, readWriteDeletePermissions());
  if (!full) return Fail(full.error());
  if (*full) return structs::RemotePermissionReadWriteDelete;
  auto read = remoteFs_->HaveSufficientPermission(ctx, remoteRootId_, readPermissions());
  if (!read) return Fail(read.error());
  if (*read) return structs::RemotePermissionRead;
  return structs::RemotePermissionLevel{};
}

// ---- project white list ----

bool folderHelperImpl::updateDravikProjectWhiteList(const std::vector<structs::DravikProjectWhileListItem>& list,
                                                    bool empty) {
  std::vector<Path> gained;
  bool changed = false;
  {
    std::lock_guard lk(stateLock_);
    // No list and an empty list are different states: without a value IsAllowedUpload lets
    // everything through, while an empty set lets nothing through.
    if (empty) {
      changed = dravikWhiteList_.has_value();
      dravikWhiteList_.reset();
      return changed;
    }
    PathSet next;
    for (const auto& item : list) {
      // Leading slashes go so that the entry is relative: "//p/docs" with the file name "x.txt"
      // becomes "p/docs/x.txt".
      std::string_view folder = item.FolderPath;
      while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
      Path p = structs::NewPath(folder).NewChild(item.FileName);
      next.insert(p);
      // Collects what the previous list did not have: going from {a, b} to {b, c} gains c.
      if (dravikWhiteList_ && dravikWhiteList_->count(p) == 0) {
        gained.push_back(p);
        changed = true;
      }
    }
    dravikWhiteList_ = std::move(next);
  }
  // Reported only after stateLock_ has been released, so the callback does not run under it and
  // the two locks are never held together.
  if (!gained.empty()) {
    std::lock_guard lk(excludeLock_);
    if (appendChangedFile_) {
      for (const auto& p : gained) appendChangedFile_(p);
    }
  }
  return changed;
}

Error folderHelperImpl::UpdateDravikProjectWhiteList() {
  // A folder without a remote file system, or a service without this interface, is no error; the
  // list held so far stays in force.
  if (!remoteFs_) return {};
  auto api = remoteFs_->DravikProjectWhiteListAPI();
  if (!api || !api->Available()) return {};
  auto fetched = api->GetWhileList(remoteRootId_);
  if (!fetched) return fetched.error();
  if (!updateDravikProjectWhiteList(fetched->List, fetched->ProjectHasNoWhiteList)) return {};
  if (!commonDb_) return Error("folder has no common store");
  // Encoding replaces invalid UTF-8 and cannot fail.
  const std::string text = ToJsonText(ClientSpecialFolderConfig{ToJsonText(*fetched)});
  return commonDb_->SetClientSpecialFolderConfig(GetFolderId(), text);
}

Error folderHelperImpl::loadClientSpecialConfig() {
  const uint64_t id = GetFolderId();
  // A folder ID of 0 has no stored record to look up. That, an empty text and an empty inner list
  // all count as success and leave the current list alone.
  if (id == 0) return {};
  if (!commonDb_) return Error("folder has no common store");
  auto text = commonDb_->GetClientSpecialFolderConfig(id);
  if (!text) return text.error();
  if (text->empty()) return {};
  auto stored = DecodeJson<ClientSpecialFolderConfig>(*text);
  if (!stored) return stored.error();
  if (stored->DravikProjectWhiteList.empty()) return {};
  auto list = DecodeJson<structs::DravikProjectWhileList>(stored->DravikProjectWhiteList);
  if (!list) return list.error();
  // The result is not needed, because the list has just come from the store and need not be
  // written back.
  updateDravikProjectWhiteList(list->List, list->ProjectHasNoWhiteList);
  return {};
}

bool folderHelperImpl::IsAllowedUpload(const Path& rel) {
  std::lock_guard lk(stateLock_);
  if (!dravikWhiteList_) return true;
  if (dravikWhiteList_->empty()) return false;
  for (const auto& e : *dravikWhiteList_) {
    // An entry admits itself in whatever letter case, and the paths below it. With only
    // "docs/A.txt" listed, "docs/a.TXT" is allowed and "docs/b.txt" is not.
    if (e.IsParentOf(rel) || e.EqualIgnoreCase(rel)) return true;
  }
  return false;
}

}  // namespace orvane::sync
