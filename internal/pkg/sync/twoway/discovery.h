// The directory discovery of a two-way pass: one object per directory,
// queued in the pass state and run one after another (breadth first).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/structs/values.h"
#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "internal/pkg/sync/twoway/hash_tool.h"
#include "internal/pkg/sync/twoway/ignore_file_judge.h"
#include "libs/core/context.h"
#include "libs/log/log.h"

namespace orvane::sync {

class DiscoveryPhrase;
class listingPrefetcher;

// How one side of a directory is listed.
struct DiscoveryModeTag {};
using discoveryMode = structs::TextValue<DiscoveryModeTag>;
// The side is listed.
inline const discoveryMode DiscoveryModeNormal{"normal"};
// The side's directory does not exist: nothing is listed.
inline const discoveryMode DiscoveryModeParentNotExist{"parent_not_exist"};
// Remote only: the directory is known unchanged; its entries count as
// present and unchanged without a listing.
inline const discoveryMode DiscoveryModeParentNotChanged{"parent_not_changed"};

class Discovery {
 public:
  virtual ~Discovery() = default;
  // Walks this one directory: lists the sides, decides every entry and
  // queues the subdirectories that need walking. Never fails: problems are
  // reported or left as dirty marks.
  virtual void Discover() = 0;
  // Walk every subdirectory and list both sides of it.
  virtual void SetMustBeRecursive(bool on) = 0;
  // Starts reading the local folder, the stored records and (from the
  // pass's whole-tree listing) the remote folder this discovery will list,
  // on the prefetcher's threads, so that the walk does not wait for them.
  // Nothing is decided earlier than before: Discover takes the listings as
  // if it had read them itself (the records only while the walk has not
  // changed any meanwhile).
  virtual void ReadListingsAhead(listingPrefetcher& prefetcher) { (void)prefetcher; }
};

// A few threads that read local folders ahead of the walk. Tasks not begun
// when it is destroyed are dropped (their discoveries read for themselves);
// running ones are waited for.
class listingPrefetcher {
 public:
  explicit listingPrefetcher(unsigned workers);
  ~listingPrefetcher();
  listingPrefetcher(const listingPrefetcher&) = delete;
  listingPrefetcher& operator=(const listingPrefetcher&) = delete;
  void Submit(std::function<void()> task);

 private:
  void loop(std::stop_token stop);
  std::mutex mu_;
  std::condition_variable_any work_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::vector<std::jthread> workers_;        // last: joined before the rest goes
};

// Everything a directory discovery is made from. The pass state and the
// folder view outlive every discovery of the pass.
struct discoveryInput {
  Context ctx;
  DiscoveryPhrase* discoveryPhrase = nullptr;
  structs::PathTuple path;
  discoveryMode localMode = DiscoveryModeNormal;
  discoveryMode remoteMode = DiscoveryModeNormal;
  bool mustBeRecursive = false;
  std::shared_ptr<sync::folderHelper> folderHelper;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<RemoteFs> remoteFs;
  std::shared_ptr<interceptor::Interceptor> interceptor;
  std::shared_ptr<Account> account;
  EventSender* eventSender = nullptr;
  sync::errorHandle errorHandle;
  libs::Logger logger;
  std::shared_ptr<HashTool> hashTool;
  // The rules of the pass (a counting judge); the folder's own when empty.
  std::shared_ptr<const IgnoreFileJudge> ignoreFileJudge;
};

using newRootDiscoveryFunc = std::function<std::shared_ptr<Discovery>(discoveryInput)>;

// The local root was replaced by another folder (another volume mounted, or
// a folder of the same name made again): nothing is changed on the service
// until the folder is started by hand.
extern const Error ErrLocalRootReplaced;
// The local root is empty while the folder has synced entries (for instance
// an unmounted volume): nothing is changed until the folder is started by
// hand.
extern const Error ErrLocalRootEmptied;

// The three views of one name of a directory.
struct fileEntry {
  structs::LocalFileInfo local;    // present when its Path is not empty
  structs::RemoteFileInfo remote;  // present when its FileID > 0
  structs::DbFileInfo db;          // present when its Path is not empty
  bool hasLocal() const { return !local.Path.IsEmpty(); }
  bool hasRemote() const { return remote.FileID > 0; }
  bool hasDb() const { return !db.Path.IsEmpty(); }
};

// How a child directory is walked.
struct discoveryParam {
  bool Recursive = false;
  discoveryMode LocalMode;
  discoveryMode RemoteMode;
};

// The item of a record: instruction and direction "none", the record's path
// as OriginPath, its ids, times, size, hash, type and protection.
structs::OrvaneItem createFromDbFileInfo(const structs::DbFileInfo& record);

// "new", "update", "update-metadata", "rename", "conflict".
bool isChangedInstruction(const structs::Instruction& ins);

// Whether a local file differs from its record: by modification time, size
// and inode, and, where both sides know them, by the modification and
// status-change times to the nanosecond.
bool localDiffersFromRecord(const structs::LocalFileInfo& local, const structs::DbFileInfo& record);

// Copies of one view into an item; FilePath, RenameTarget and OriginPath
// stay.
void fillOrvaneItemWithLocalFileInfo(structs::OrvaneItem& item, const structs::LocalFileInfo& local);
void fillOrvaneItemWithRemoteFileInfoExceptHashAndSize(structs::OrvaneItem& item,
                                                       const structs::RemoteFileInfo& remote);
void fillOrvaneItemWithRemoteFileInfo(structs::OrvaneItem& item, const structs::RemoteFileInfo& remote);

// The remote entry takes the name, and the local file moves aside under a
// conflict name (its own name and time) before it comes down. With
// `sendLocalUp` the item keeps the local hash, with which the job sends the
// moved file up under that name (a folder cannot be the copy).
void planLocalFileAside(structs::OrvaneItem& item, const structs::LocalFileInfo& local,
                        const structs::RemoteFileInfo& remote, bool sendLocalUp);

class mergeDecisionLog;

// One directory of a two-way pass. Runs on the pass's thread only.
class discoveryImp final : public Discovery, public std::enable_shared_from_this<discoveryImp> {
 public:
  explicit discoveryImp(discoveryInput in);

  void Discover() override;
  void SetMustBeRecursive(bool on) override { mustBeRecursive_ = on; }
  void ReadListingsAhead(listingPrefetcher& prefetcher) override;

  std::shared_ptr<Discovery> newSubDiscovery(const structs::OrvaneItem& item, structs::PathTuple path,
                                             const discoveryMode& localMode, const discoveryMode& remoteMode);
  bool IsInCryptoContext() const { return inCryptoContext_; }
  discoveryParam createDiscoveryParam(const structs::Path& file, structs::FileType fileType, bool localExist,
                                      bool remoteExist, const structs::Instruction& finalInstruct,
                                      const structs::Instruction& localInstruct,
                                      const structs::Instruction& remoteInstruct);
  Result<structs::Hash> computeLocalFileHash(const structs::OrvaneItem& item);
  void recordDirty(const structs::Path& path);
  bool isCanceled() const { return ctx_.Done(); }

  // The decisions: entries with a record, and entries without one.
  void processFile(const structs::PathTuple& path, const fileEntry& entry);
  void processSyncFile(const structs::PathTuple& path, const fileEntry& entry);
  // The entry of `record` was moved (here when `movedHere`, else on the
  // service) into a folder that was moved into it on the other side: plans
  // it back to its recorded place on the side where it was moved, and
  // nothing below it.
  void undoCrossedMove(const structs::PathTuple& path, const structs::DbFileInfo& record, bool movedHere,
                       const structs::LocalFileInfo& local, const structs::RemoteFileInfo& remote,
                       mergeDecisionLog& decisionLog);
  void processUnsyncFile(const structs::PathTuple& path, const fileEntry& entry);

  // The second instruction: "encrypt" inside an encrypted subtree or for a
  // remote file marked encrypted (E); else "decrypt" for a protected local
  // file (ED).
  void applyRuleE(structs::OrvaneItem& item);
  void applyRuleED(structs::OrvaneItem& item);

  // The gate between a decision and the pass state.
  void finalize(structs::OrvaneItem item, const structs::PathTuple& path, discoveryParam param);
  void delRecord(const structs::Path& path, bool isDir);
  bool isOpenInExcludeMode(const structs::OrvaneItem& item);
  void addToBlacklist(const structs::Path& path, const std::string& msg);
  // With both sides of the directory listed: drops the blacklist entries
  // of names that neither side holds any more (the file was renamed or
  // removed), so that they do not outlive their path.
  void dropVanishedBlacklistEntries(const std::vector<structs::RemoteFileInfo>& remoteList);

  // Lookups over this directory's lists (empty values when none).
  structs::LocalFileInfo conflictFileExist(const std::string& name) const;
  structs::DbFileInfo conflictRecordExist(const std::string& name) const;
  structs::DbFileInfo getDbInfo(const std::string& name) const;

  const discoveryMode& localMode() const { return localMode_; }
  const discoveryMode& remoteMode() const { return remoteMode_; }
  const structs::PathTuple& path() const { return path_; }

 private:
  bool isRootDiscovery() const { return path_.RemotePath.path().IsEmpty(); }
  Result<bool> syncRemoteRootNotChanged();
  Error setupInitialCryptoContext();
  Result<bool> syncLocalRootNotDelete();
  // The root's identity against the one the records were made with; an
  // error stops the walk before anything is decided.
  Error checkLocalRootMarker(const std::vector<structs::LocalFileInfo>& rootList);
  Result<std::vector<structs::RemoteFileInfo>> getRemoteFileList(const structs::RemotePath& path);
  Result<std::vector<structs::LocalFileInfo>> getLocalFileList(const structs::Path& path);
  // `version` is the records' version taken before they were read.
  Result<std::vector<structs::DbFileInfo>> getRecordList(std::optional<RecordsVersion>& version);
  // Whether this walk of the folder may take it as settled, or keep it as
  // such: both sides listed in full, the local listing used as listed, no
  // decision trace, and no rename above it.
  bool mayRememberSettled();
  folderWalkContext currentWalkContext(const structs::Path& localAbs) const;
  static bool completeAndAlike(const fileEntry& entry);
  // The paths the blacklist may hold this folder's entries under: its local
  // path, and its remote path when that differs.
  std::vector<structs::Path> blacklistDirs() const;
  bool hasBlacklistedEntries();
  // Whether the listings were read ahead (waiting for a reader still at
  // it); false when the discovery reads them itself.
  bool takeReadAhead();
  // An entry that cannot be handled now: logged, announced and left dirty
  // for a later pass; the pass goes on.
  void failEntry(const structs::Path& dirty, const std::string& name, const std::string& why);
  void sendScan(const std::string& message);

  // The merge procedures of a recorded entry whose two sides both changed.
  void procedureU(structs::OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log);
  void procedureR1(structs::OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log);
  void procedureT(structs::OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log);
  void procedureR2(structs::OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log);
  void procedureC(structs::OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log);
  void procedureR3(structs::OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log);
  void procedureA(structs::OrvaneItem& item, const fileEntry& entry, const structs::Instruction& remoteInstruction,
                  mergeDecisionLog& log);
  void procedureD(structs::OrvaneItem& item, const fileEntry& entry, mergeDecisionLog& log);
  // The record of a conflict copy planned before the service's version was
  // moved aside, met before the copy came down.
  void fetchPlannedConflictCopy(const structs::PathTuple& path, const fileEntry& entry);
  // A local file where the service holds a folder that is not the synced
  // folder the user replaced (something in it changed, is new, or the
  // folder is new): the remote folder the item was planned against, to be
  // kept beside the file; nothing when the folder may make way. An error
  // when the service could not be asked.
  Result<std::optional<structs::RemoteFileInfo>> folderKeptAgainstFile(const structs::OrvaneItem& item,
                                                                       const fileEntry& entry,
                                                                       const structs::Instruction& localInstruction,
                                                                       const structs::Instruction& remoteInstruction);

  // Whether an entry without a record was moved there from a recorded
  // place: locally (found by inode) or on the service (found by file id).
  Result<bool> isLocalRename(const structs::DbFileInfo& old, const structs::LocalFileInfo& localFile,
                             mergeDecisionLog& log);
  Result<bool> isRemoteRename(const structs::RemotePath& remotePath, const structs::DbFileInfo& old,
                              const structs::RemoteFileInfo& remoteFile, mergeDecisionLog& log);
  // The path stage shared by both decisions: an entry that stays the same
  // but sits below a renamed folder becomes a rename in the direction of
  // its own change, or of its parent's rename.
  void toRename(structs::OrvaneItem& item, const structs::PathTuple& path, structs::Instruction& localInstruction,
                structs::Instruction& remoteInstruction);
  void recordRename(const structs::OrvaneItem& item);
  // Writes the trace, plans the walk of the entry's children and hands the
  // item to finalize.
  void closeAndFinalize(structs::OrvaneItem item, const structs::PathTuple& path, mergeDecisionLog& decisionLog,
                        bool hasLocal, bool hasRemote, const structs::Instruction& localInstruction,
                        const structs::Instruction& remoteInstruction);
  // A new local entry in an encrypted subtree is encrypted; a protected one
  // outside it gets the service's encryption mark.
  void settleLocalProtection(structs::OrvaneItem& item);
  // The directory under discovery is unchanged here and gone from its
  // remote place, and its record was dropped earlier in this pass.
  bool detachedFromRemote();

  Context ctx_;
  DiscoveryPhrase* discoveryPhrase_;
  structs::PathTuple path_;
  discoveryMode localMode_;
  discoveryMode remoteMode_;
  std::shared_ptr<sync::folderHelper> folderHelper_;
  structs::OrvaneItem parentSyncItem_;
  std::shared_ptr<LocalFs> localFs_;
  std::shared_ptr<RemoteFs> remoteFs_;
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  bool mustBeRecursive_;
  libs::Logger logger_;
  std::shared_ptr<HashTool> hashTool_;
  std::shared_ptr<const IgnoreFileJudge> ignoreFileJudge_;
  std::shared_ptr<Account> account_;
  EventSender* eventSender_;
  sync::errorHandle errorHandle_;
  bool inCryptoContext_ = false;
  bool parentIsConflictDir_ = false;
  // The remote folders above this one, from the root down: a listing that
  // names one of them (or this folder) again would make the walk endless.
  std::vector<int64_t> remoteAncestors_;

  // The listings read ahead, when ReadListingsAhead started them.
  struct prefetchedList;
  std::shared_ptr<prefetchedList> prefetched_;

  // Whether the local and the remote listing in use are the ones read
  // ahead; the files whose decision ended at the first check.
  bool localAhead_ = false;
  bool remoteAhead_ = false;
  bool remoteFoldersOnly_ = false;  // the remote listing read ahead holds the subfolders only
  size_t earlyEnds_ = 0;

  // This directory's listings, for the conflict and record lookups.
  std::vector<structs::LocalFileInfo> localList_;
  std::vector<structs::DbFileInfo> dbList_;

  friend class discoveryTestPeer;
};

// The root discovery of a pass.
std::shared_ptr<Discovery> newDiscovery(discoveryInput in);

}  // namespace orvane::sync
