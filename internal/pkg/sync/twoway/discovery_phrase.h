// The state of one two-way pass while it compares the trees: the queue of
// directory discoveries, the optional whole-tree remote listing, the renames
// found on either side, the sync items decided so far (deletions apart) and
// the bytes recorded for upload and download.
//
// The engine makes it when a pass starts, queues the root discovery, runs
// Start, then hands GetSyncItems to the propagation. Everything except the
// two counters is used from the pass's own thread only; the counters are
// atomic so that events can read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/file_info_tree.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/log/log.h"

namespace orvane::sync {

// old path -> new path, in path order.
using renameMap = std::map<structs::Path, structs::Path, structs::PathLess>;

// The path with its deepest renamed ancestor (or itself) replaced by that
// entry's new path; unchanged when no ancestor is a key. The root is looked
// at only when the path is the root.
structs::Path adjustRename(const renameMap& renames, const structs::Path& path);

class DiscoveryPhrase {
 public:
  using Path = structs::Path;
  virtual ~DiscoveryPhrase() = default;

  virtual void AddDiscoveryJob(std::shared_ptr<Discovery> discovery) = 0;
  virtual void AddLocalRename(const Path& oldPath, const Path& newPath) = 0;
  virtual void AddRemoteRename(const Path& oldPath, const Path& newPath) = 0;
  virtual void AddSyncItem(structs::OrvaneItem item) = 0;
  // The path as it is called on the local side after the remote renames.
  virtual Path AdjustRenameForLocal(const Path& path) = 0;
  // The path as it is called on the remote side after the local renames.
  virtual Path AdjustRenameForRemote(const Path& path) = 0;
  // The whole-tree listing of this pass; empty when none was fetched.
  virtual std::shared_ptr<FileInfoTree> GetRemoteFileInfoTree() = 0;
  // The items in the order they were added, then the deletions.
  virtual std::vector<structs::OrvaneItem> GetSyncItems() = 0;
  virtual void HashProgressOfSyncItem(const Path& path, int progress, int64_t speed) = 0;
  virtual bool IsLocalRenamed(const Path& path) = 0;
  virtual bool IsRemoteRenamed(const Path& path) = 0;
  // Whether a directory may hold changes: the root, or a changed path at,
  // below or above it.
  virtual bool MayBeInChanged(const Path& path) = 0;
  // Withdraws the deletions at or below the path (and drops the other items
  // there); answers how many deletions were withdrawn.
  virtual int RemoveDeletedSyncItem(const Path& path) = 0;
  // Runs the queued discoveries until none is left or the pass is canceled.
  virtual void Start(bool forceScan) = 0;
  virtual int64_t TotalDownloadSize() = 0;
  virtual int64_t TotalUploadSize() = 0;
  virtual void sendScanMsg(const std::string& message) = 0;
  // The blacklisted paths directly inside `dir`, as the store held them
  // when the pass first asked; ForgetBlacklisted drops one from that view.
  virtual std::vector<Path> BlacklistedIn(const Path& dir) = 0;
  virtual void ForgetBlacklisted(const Path& path) = 0;
  // Whether the store holds a blacklist entry under exactly this path: the
  // view read once per pass, with what the pass itself added or dropped.
  virtual bool IsBlacklisted(const Path& path) = 0;
  // The pass put the path on the blacklist.
  virtual void NoteBlacklisted(const Path& path) = 0;
  // How often the walk changed the stored records so far: records read
  // ahead of their discovery are taken only while this has not moved.
  virtual uint64_t RecordChanges() = 0;
  virtual void NoteRecordChange() = 0;
  // Entries the walk left out of this pass because they cannot be synced
  // as they are (a name the service cannot hold, names that differ only in
  // letter case, an entry without the ids it needs): each is logged and
  // counted with the pass's failures.
  virtual void NoteSkippedEntry() = 0;
  virtual int64_t SkippedEntries() = 0;
  // Entries (by their recorded path) whose crossed move this pass undoes:
  // other walks that meet them plan nothing more for them.
  virtual void NoteCrossedMove(const Path& recorded) = 0;
  virtual bool IsCrossedMove(const Path& recorded) = 0;
};

// The trace of the decisions made for one entry, for the debug log. A trace
// made while that log is off keeps nothing.
class mergeDecisionLog {
 public:
  explicit mergeDecisionLog(bool on = true) : on_(on) {}
  bool on() const { return on_; }
  mergeDecisionLog& append(std::string_view msg) {
    if (!on_) return *this;
    if (!msgBuf_.empty()) msgBuf_ += ',';
    msgBuf_ += msg;
    return *this;
  }
  mergeDecisionLog& head(std::string_view msg) {
    if (on_) msgBuf_ += msg;
    return *this;
  }
  const std::string& String() const { return msgBuf_; }

 private:
  bool on_;
  std::string msgBuf_;
};

struct discoveryPhraseInput {
  Context ctx;
  libs::Logger logger;
  PathSet changedFiles;
  std::shared_ptr<sync::folderHelper> folderHelper;
  EventSender* eventSender = nullptr;
  std::shared_ptr<RemoteFs> remoteFs;
  sync::discoveryFileCallback discoveryFileCallback;  // may be empty
  std::shared_ptr<libs::Clock> clock;                 // the real clock when empty
};

class discoveryPhraseImpl final : public DiscoveryPhrase {
 public:
  explicit discoveryPhraseImpl(discoveryPhraseInput in);

  void AddDiscoveryJob(std::shared_ptr<Discovery> discovery) override;
  void AddLocalRename(const Path& oldPath, const Path& newPath) override;
  void AddRemoteRename(const Path& oldPath, const Path& newPath) override;
  void AddSyncItem(structs::OrvaneItem item) override;
  Path AdjustRenameForLocal(const Path& path) override;
  Path AdjustRenameForRemote(const Path& path) override;
  std::shared_ptr<FileInfoTree> GetRemoteFileInfoTree() override { return fileInfoTree_; }
  std::vector<structs::OrvaneItem> GetSyncItems() override;
  void HashProgressOfSyncItem(const Path& path, int progress, int64_t speed) override;
  bool IsLocalRenamed(const Path& path) override;
  bool IsRemoteRenamed(const Path& path) override;
  bool MayBeInChanged(const Path& path) override;
  int RemoveDeletedSyncItem(const Path& path) override;
  void Start(bool forceScan) override;
  int64_t TotalDownloadSize() override { return downloadSize_.load(); }
  int64_t TotalUploadSize() override { return uploadSize_.load(); }
  void sendScanMsg(const std::string& message) override;
  std::vector<Path> BlacklistedIn(const Path& dir) override;
  void ForgetBlacklisted(const Path& path) override;
  bool IsBlacklisted(const Path& path) override;
  void NoteBlacklisted(const Path& path) override;
  uint64_t RecordChanges() override { return recordChanges_; }
  void NoteRecordChange() override { ++recordChanges_; }
  void NoteSkippedEntry() override { ++skippedEntries_; }
  int64_t SkippedEntries() override { return skippedEntries_; }
  void NoteCrossedMove(const Path& recorded) override { crossedMoves_.insert(recorded); }
  bool IsCrossedMove(const Path& recorded) override { return crossedMoves_.count(recorded) > 0; }

  // Items without the deletions (for tests and events).
  size_t syncItemCount() const { return syncItems_.size(); }

 private:
  // sign +1 records the bytes the item will transfer, -1 takes them back.
  void recordTransferSize(const structs::OrvaneItem& item, int sign);

  Context ctx_;
  libs::Logger logger_;
  PathSet changedFiles_;
  renameMap localRenamed_;
  renameMap remoteRenamed_;
  std::deque<std::shared_ptr<Discovery>> discoveryJobs_;
  std::shared_ptr<sync::folderHelper> folderHelper_;
  EventSender* eventSender_;
  std::shared_ptr<RemoteFs> remoteFs_;
  std::shared_ptr<FileInfoTree> fileInfoTree_;
  sync::discoveryFileCallback discoveryFileCallback_;
  std::vector<structs::OrvaneItem> syncItems_;
  std::map<Path, structs::OrvaneItem, structs::PathLess> deletedSyncItems_;
  std::atomic<int64_t> uploadSize_{0};
  std::atomic<int64_t> downloadSize_{0};
  libs::Clock::TimePoint lastHashMessageTime_{};
  // Reads the blacklist once per pass.
  void loadBlacklist();
  // Blacklisted paths by their folder, read once per pass.
  std::optional<std::map<Path, std::vector<Path>, structs::PathLess>> blacklisted_;
  // The same entries by the exact path they are stored under; not used
  // when reading the blacklist failed (the store is asked each time then).
  std::unordered_set<std::string> blacklistedKeys_;
  bool blacklistRead_ = false;
  uint64_t recordChanges_ = 0;
  int64_t skippedEntries_ = 0;
  std::set<Path, structs::PathLess> crossedMoves_;
  std::shared_ptr<libs::Clock> clock_;
};

std::shared_ptr<discoveryPhraseImpl> newDiscoveryPhrase(discoveryPhraseInput in);

}  // namespace orvane::sync
