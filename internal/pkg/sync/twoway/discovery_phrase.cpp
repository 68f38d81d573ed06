/*
 * Runs directory discoveries one at a time from the front of a queue and gathers what they decide.
 * Each running discovery may append child discoveries, renames and sync items; the rename maps
 * then translate paths for the discoveries after it. Deletions are kept apart by path so that a
 * rename found later can withdraw them, and the byte totals follow each item added or dropped. The
 * root discovery has to be queued before Start, which returns as soon as the queue is empty. The
 * items are complete only after that.
 */
#include "internal/pkg/sync/twoway/discovery_phrase.h"

#include <limits>
#include <set>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::Path;

// Looks the path up, then its parents one by one, so the first hit is the deepest. With a -> x and
// a/b -> y, the path a/b/c becomes y/c, not x/b/c. The result is not looked up again; following a
// chain is left to the caller.
Path adjustRename(const renameMap& renames, const Path& path) {
  Path candidate = path;
  while (true) {
    if (!candidate.IsEmpty() || path.IsEmpty()) {
      auto it = renames.find(candidate);
      if (it != renames.end()) return it->second.Append(path.StripParentDir(candidate));
    }
    if (candidate.IsEmpty()) return path;
    Path parent = candidate.Parent();
    // A parent equal to its child means the top is reached. Without this stop the loop would not
    // end for such a path.
    if (parent.Equal(candidate)) return path;
    candidate = std::move(parent);
  }
}

namespace {

bool renamedIn(const renameMap& renames, const Path& path) {
  Path candidate = path;
  while (true) {
    if (renames.count(candidate)) return true;
    if (candidate.IsEmpty()) return false;
    Path parent = candidate.Parent();
    if (parent.Equal(candidate)) return false;
    candidate = std::move(parent);
  }
}

}  // namespace

// The event sender is kept as a plain pointer and not owned: it must outlive this object. Null
// turns the events off.
discoveryPhraseImpl::discoveryPhraseImpl(discoveryPhraseInput in)
    : ctx_(std::move(in.ctx)),
      logger_(std::move(in.logger)),
      changedFiles_(std::move(in.changedFiles)),
      folderHelper_(std::move(in.folderHelper)),
      eventSender_(in.eventSender),
      remoteFs_(std::move(in.remoteFs)),
      discoveryFileCallback_(std::move(in.discoveryFileCallback)),
      clock_(in.clock ? std::move(in.clock) : libs::RealClock()) {}

std::shared_ptr<discoveryPhraseImpl> newDiscoveryPhrase(discoveryPhraseInput in) {
  return std::make_shared<discoveryPhraseImpl>(std::move(in));
}

// A discovery queued while another runs goes behind those already waiting, which makes the walk
// breadth first.
void discoveryPhraseImpl::AddDiscoveryJob(std::shared_ptr<Discovery> discovery) {
  discoveryJobs_.push_back(std::move(discovery));
}

void discoveryPhraseImpl::AddLocalRename(const Path& oldPath, const Path& newPath) {
  localRenamed_[oldPath] = newPath;
}

void discoveryPhraseImpl::AddRemoteRename(const Path& oldPath, const Path& newPath) {
  remoteRenamed_[oldPath] = newPath;
}

bool discoveryPhraseImpl::IsLocalRenamed(const Path& path) { return renamedIn(localRenamed_, path); }

bool discoveryPhraseImpl::IsRemoteRenamed(const Path& path) { return renamedIn(remoteRenamed_, path); }

// One lookup is made here; chains of renames are followed only in AdjustRenameForLocal.
Path discoveryPhraseImpl::AdjustRenameForRemote(const Path& path) { return adjustRename(localRenamed_, path); }

Path discoveryPhraseImpl::AdjustRenameForLocal(const Path& path) {
  // Renames may form a cycle (two names swapped): stop at the first path
  // seen twice and keep the one given. Crossed moves (a folder moved into
  // one that was moved into it) never repeat a path, the path grows at
  // every step instead; a chain of real renames uses each rename at most
  // once, so more steps than there are renames keeps the path given too.
  std::set<Path, structs::PathLess> seen{path};
  Path current = path;
  for (size_t steps = 0;; ++steps) {
    // With p -> q and q -> r, p/f becomes q/f, then r/f, and the third lookup changes nothing,
    // which ends the loop.
    Path next = adjustRename(remoteRenamed_, current);
    if (next.Equal(current)) return current;
    if (!seen.insert(next).second) return path;
    // Two renames allow two changes, at steps 0 and 1. A path that would still change at step 2 is
    // given up.
    if (steps >= remoteRenamed_.size()) {
      logger_.Warningf("renames of this pass lead '%v' round in circles (at '%v'); it is kept where it is",
                       path.String(), next.String());
      return path;
    }
    current = std::move(next);
  }
}

bool discoveryPhraseImpl::MayBeInChanged(const Path& path) {
  if (path.IsEmpty()) return true;
  for (const auto& changed : changedFiles_) {
    // A changed d/e/f counts for d because the walk has to pass through d to reach it. The
    // opposite case covers a folder reported as changed as a whole.
    if (changed.Equal(path) || path.IsParentOf(changed) || changed.IsParentOf(path)) return true;
  }
  return false;
}

// An item must be taken back in the state it was added in, or the totals drift. Items without a
// direction move no total.
void discoveryPhraseImpl::recordTransferSize(const structs::OrvaneItem& item, int sign) {
  const int64_t delta = plannedTransferBytes(item) * sign;
  if (delta == 0) return;
  if (item.Direction == structs::DirectionUp) {
    uploadSize_ += delta;
  } else if (item.Direction == structs::DirectionDown) {
    downloadSize_ += delta;
  }
}

void discoveryPhraseImpl::AddSyncItem(structs::OrvaneItem item) {
  recordTransferSize(item, +1);
  // The path and the dirty flag are read before the item is moved into its container, since both
  // are needed afterwards.
  const Path filePath = item.FilePath;
  const bool dirty = item.Instruction != structs::InstructionNone;
  if (item.Instruction == structs::InstructionDelete) {
    // A second deletion of the same path replaces the first, so a path is deleted at most once.
    deletedSyncItems_[filePath] = std::move(item);
  } else {
    syncItems_.push_back(std::move(item));
  }
  if (discoveryFileCallback_) discoveryFileCallback_(folderHelper_->GetLocalRootPath(), filePath, dirty);
  // Scan messages are made only for a listener: one per item adds up.
  if (eventSender_ && eventSender_->Wanted()) {
    // The number shown leaves deletions out: a deletion as the first item of a pass reports 0.
    sendScanMsg(libs::Sprintf("[ %v ] %v", syncItems_.size(), filePath.String()));
  }
}

int discoveryPhraseImpl::RemoveDeletedSyncItem(const Path& path) {
  int removed = 0;
  for (auto it = deletedSyncItems_.begin(); it != deletedSyncItems_.end();) {
    if (it->first.Equal(path) || path.IsParentOf(it->first)) {
      recordTransferSize(it->second, -1);
      it = deletedSyncItems_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  std::erase_if(syncItems_, [&](const structs::OrvaneItem& i) {
    if (!i.FilePath.Equal(path) && !path.IsParentOf(i.FilePath)) return false;
    // The predicate runs exactly once for each item, so its bytes are taken back once. These items
    // do not count in the answer, which covers deletions only.
    recordTransferSize(i, -1);
    return true;
  });
  return removed;
}

std::vector<structs::OrvaneItem> discoveryPhraseImpl::GetSyncItems() {
  std::vector<structs::OrvaneItem> out = syncItems_;
  out.reserve(syncItems_.size() + deletedSyncItems_.size());
  for (const auto& [_, item] : deletedSyncItems_) out.push_back(item);
  return out;
}

void discoveryPhraseImpl::sendScanMsg(const std::string& message) {
  // Asked again here because Start calls this directly, without the check in AddSyncItem.
  if (!eventSender_ || !eventSender_->Wanted()) return;
  OrvaneScanMessage m;
  m.LocalRootPath = folderHelper_->GetLocalRootPath().String();
  m.Message = message;
  m.Scan = OrvaneSummaryMessage{downloadSize_.load() + uploadSize_.load(), static_cast<int64_t>(syncItems_.size())};
  eventSender_->Send(NewScanEvent(m));
}

void discoveryPhraseImpl::loadBlacklist() {
  if (blacklisted_) return;
  // Filled in before the read, so a failed read is not repeated within the pass. blacklistRead_
  // tells an empty list from one that could not be read.
  blacklisted_.emplace();
  auto db = folderHelper_->GetDb();
  auto page = db ? db->GetBlackList(0, std::numeric_limits<int64_t>::max())
                 : Result<BlacklistPage>(Fail(Error("folder has no metadata store")));
  if (!page) {
    logger_.Errorf("failed to read the blacklist: %v", page.error().Message());
    return;
  }
  blacklistRead_ = true;
  for (const auto& entry : page->list) {
    const Path path = structs::NewPath(entry.Path);
    (*blacklisted_)[path.Parent()].push_back(path);
    // The key is the string as stored, not the Path made from it, because IsBlacklisted answers
    // for exactly that spelling.
    blacklistedKeys_.insert(entry.Path);
  }
}

std::vector<Path> discoveryPhraseImpl::BlacklistedIn(const Path& dir) {
  loadBlacklist();
  auto it = blacklisted_->find(dir);
  return it == blacklisted_->end() ? std::vector<Path>{} : it->second;
}

void discoveryPhraseImpl::ForgetBlacklisted(const Path& path) {
  // Nothing has been read yet, so there is no view to correct.
  if (!blacklisted_) return;
  auto it = blacklisted_->find(path.Parent());
  if (it != blacklisted_->end()) std::erase_if(it->second, [&](const Path& p) { return p.Equal(path); });
  blacklistedKeys_.erase(path.String());
}

bool discoveryPhraseImpl::IsBlacklisted(const Path& path) {
  loadBlacklist();
  if (!blacklistRead_) return folderHelper_->IsBlackListFile(path);
  return blacklistedKeys_.count(path.String()) > 0;
}

void discoveryPhraseImpl::NoteBlacklisted(const Path& path) {
  if (!blacklisted_) return;  // read later, with the entry in it
  (*blacklisted_)[path.Parent()].push_back(path);
  blacklistedKeys_.insert(path.String());
}

void discoveryPhraseImpl::HashProgressOfSyncItem(const Path& path, int progress, int64_t speed) {
  const auto now = clock_->Now();
  // Progress 0 and 100 pass even within the second, and they restart the interval like any other
  // message. The time is also moved on when nobody listens.
  if (now - lastHashMessageTime_ < std::chrono::seconds(1) && progress != 0 && progress != 100) return;
  if (eventSender_ && eventSender_->Wanted()) {
    eventSender_->Send(NewHashEvent(hashProgressMessage(folderHelper_->GetLocalRootPath(),
                                                        static_cast<int64_t>(syncItems_.size()), path, progress,
                                                        speed)));
  }
  lastHashMessageTime_ = clock_->Now();
}

namespace {

// Local folders read ahead of the walk: a few at a time, so that what is
// held in memory stays small.
constexpr unsigned kPrefetchThreads = 3;
// This limits how many waiting directories at the front of the queue can have listings held for
// them.
constexpr size_t kPrefetchWindow = 8;

}  // namespace

// Offers local listings for reading ahead, fetches the whole remote tree if that is due, then
// works through the queue. Cancellation is looked at between discoveries, so one that is running
// finishes first.
void discoveryPhraseImpl::Start(bool forceScan) {
  listingPrefetcher prefetcher(kPrefetchThreads);
  size_t offered = 0;  // the queued discoveries at the front that were offered to the prefetcher
  auto offer = [&] {
    for (; offered < discoveryJobs_.size() && offered < kPrefetchWindow; ++offered) {
      discoveryJobs_[offered]->ReadListingsAhead(prefetcher);
    }
  };
  // Offered before the remote listing is requested, so that local folders can be read while that
  // answer is awaited.
  offer();
  const auto root = folderHelper_->GetRemoteRootPath();
  // The age has to exceed an hour: 59 minutes is too young, and exactly 60 is as well.
  const bool due = forceScan || clock_->Now() - folderHelper_->GetLastRemoteFullScan() > std::chrono::hours(1);
  if (due && remoteFs_ && remoteFs_->Config().HasListBatch) {
    auto tree = remoteFs_->FileListBatch(ctx_, root.FileID, [this](int64_t n) {
      sendScanMsg(i18n::TrFmt("批量获取云端文件列表: 已读取 %v", n));
    });
    // Both an error and an empty answer end up here. The walk goes on without the tree, and the
    // scan time stays as it was, so the next pass finds the listing still due.
    if (!tree || !*tree) {
      logger_.Errorf("failed to list-batch (file-id: %v): %v", root.FileID,
                     tree ? std::string("no listing") : tree.error().Message());
    } else {
      fileInfoTree_ = *tree;
      folderHelper_->SetLastRemoteFullScan(clock_->Now());
      // Only the front discovery is told, so the root must be the first one queued.
      if (!discoveryJobs_.empty()) discoveryJobs_.front()->SetMustBeRecursive(true);
    }
  }
  while (!ctx_.Done() && !discoveryJobs_.empty()) {
    offer();
    auto job = std::move(discoveryJobs_.front());
    // Taken off the queue before it runs, because Discover may append to the same queue. The local
    // pointer keeps it alive.
    discoveryJobs_.pop_front();
    // The positions have moved up by one. After eight were offered, seven remain at the front, and
    // the next offer starts with the one now at index 7.
    if (offered > 0) --offered;
    job->Discover();
  }
  // After a cancellation, discoveries still waiting are released here, while the prefetcher they
  // were offered to still exists.
  discoveryJobs_.clear();
}

}  // namespace orvane::sync
