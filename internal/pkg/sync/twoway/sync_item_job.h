// One sync item job: carries out one decided change of a two-way pass and
// records its outcome.
//
// The propagator arranges the jobs in a tree that follows the directory
// tree: a job's sub-jobs are the entries inside its directory, and they run
// only after the job itself succeeded. A job never throws: its operation
// writes the outcome into the item (Success and Err), and the job stores the
// file record, the dirty marks, the retry record (or the blacklist entry)
// and one sync-log entry from it.
//
// Locks: dirLockLock_ of a job is taken before its parent's (child first,
// then parent); nothing else is held while a job runs its operation.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/records.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "internal/pkg/sync/twoway/propagator.h"
#include "libs/core/context.h"
#include "libs/filetools/dir_lock.h"
#include "libs/log/log.h"

namespace orvane::sync {

inline constexpr const char* EventSyncLog = "sync-log";

struct SyncItemJobStatusTag {};
using syncItemJobStatus = structs::TextValue<SyncItemJobStatusTag>;
inline const syncItemJobStatus SyncItemJobStatusNotStarted{"not_started"};
inline const syncItemJobStatus SyncItemJobStatusRunning{"running"};
inline const syncItemJobStatus SyncItemJobStatusFinished{"finished"};

class SyncItemJob {
 public:
  virtual ~SyncItemJob() = default;
  // Makes this job the parent of `job` and appends it to the sub-jobs.
  virtual void AppendSubJob(std::shared_ptr<SyncItemJob> job) = 0;
  // The closing step; runs once, later calls return at once.
  virtual void Finalize() = 0;
  // The item's remote file id (a directory's children learn their parent
  // id from it once it has run).
  virtual int64_t GetFileID() = 0;
  virtual SyncItemJob* GetParent() = 0;
  virtual structs::OrvaneItem GetTask() = 0;
  virtual bool IsDeleteJob() = 0;
  // "成功"/"失败" (translated), " -- ", then the item's path.
  virtual std::string JobDescribe() = 0;
  // This job and every job below it succeeded.
  virtual bool RecursiveSuccess() = 0;
  virtual void Run() = 0;
  virtual bool SelfSuccess() = 0;
  virtual void SetParent(SyncItemJob* parent) = 0;
  virtual const std::vector<std::shared_ptr<SyncItemJob>>& SubJobs() = 0;
  // Recomputes RecursiveSuccess from the item and the sub-jobs.
  virtual void UpdateJobStatus() = 0;
  virtual bool isNoneInstructionJob() = 0;
  // This job or an ancestor holds a directory lock.
  virtual bool isParentsLock() = 0;
};

class syncItemJobImpl;

// The operations a job dispatches to. Each works on the job's item and
// ends by setting its Success and Err; on success it leaves in the item
// the ids and times the stored record needs (remote FileID, ParentFileID,
// VersionID, RemoteModTime; local Inode, LocalModTime and LocalTime after a
// local change).
class jobOperations {
 public:
  virtual ~jobOperations() = default;
  virtual void doCreateLocalDir(syncItemJobImpl& job) = 0;
  virtual void doCreateRemoteDir(syncItemJobImpl& job) = 0;
  virtual void doRemoveLocalFileOrDir(syncItemJobImpl& job) = 0;
  virtual void doRemoveRemoteFileOrDir(syncItemJobImpl& job) = 0;
  virtual void doRemoteMove(syncItemJobImpl& job) = 0;
  virtual void doLocalMove(syncItemJobImpl& job) = 0;
  // Before a conflict download: moves the local file aside when the local
  // file is the one that becomes the copy.
  virtual void doConflictPrepare(syncItemJobImpl& job) = 0;
  // After a successful conflict download: removes older conflict copies.
  virtual void doConflictCleanup(syncItemJobImpl& job) = 0;
  virtual void doUploadFile(syncItemJobImpl& job) = 0;
  virtual void doDownloadFile(syncItemJobImpl& job) = 0;
  virtual void doQueryFileInfo(syncItemJobImpl& job) = 0;
  virtual void doLocalEncrypt(syncItemJobImpl& job) = 0;
  virtual void doLocalDecrypt(syncItemJobImpl& job) = 0;
  // Sets the service's encryption mark to the item's protection.
  virtual void doEncryptMark(syncItemJobImpl& job) = 0;
};

// The built-in operations (job_operations.h).
std::shared_ptr<jobOperations> defaultJobOperations();

// Everything a job is made from; the propagator fills it.
struct syncItemJobInput {
  Context ctx;
  MergeEngine* mergeEngine = nullptr;
  std::shared_ptr<sync::folderHelper> folderHelper;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<RemoteFs> remoteFs;
  std::shared_ptr<interceptor::Interceptor> interceptor;
  EventSender* eventSender = nullptr;
  Propagator* propagator = nullptr;
  sync::fileFinishCallback fileFinishCallback;
  sync::errorHandle errorHandle;
  std::shared_ptr<jobOperations> operations;
  std::shared_ptr<libs::Clock> clock;  // the real clock when empty
  structs::OrvaneItem item;
};

class syncItemJobImpl final : public SyncItemJob {
 public:
  explicit syncItemJobImpl(syncItemJobInput in);

  void AppendSubJob(std::shared_ptr<SyncItemJob> job) override;
  void Finalize() override;
  int64_t GetFileID() override { return item_.FileID; }
  SyncItemJob* GetParent() override { return parent_; }
  structs::OrvaneItem GetTask() override { return item_; }
  bool IsDeleteJob() override { return item_.Instruction == structs::InstructionDelete; }
  std::string JobDescribe() override;
  bool RecursiveSuccess() override { return allSuccess_; }
  void Run() override;
  bool SelfSuccess() override { return item_.Success; }
  void SetParent(SyncItemJob* parent) override { parent_ = parent; }
  const std::vector<std::shared_ptr<SyncItemJob>>& SubJobs() override { return subJobs_; }
  void UpdateJobStatus() override;
  bool isNoneInstructionJob() override { return item_.Instruction == structs::InstructionNone; }
  bool isParentsLock() override;

  // ---- what the operations work with ----
  const Context& ctx() const { return ctx_; }
  structs::OrvaneItem& item() { return item_; }
  MergeEngine* mergeEngine() const { return mergeEngine_; }
  const std::shared_ptr<sync::folderHelper>& folderHelper() const { return folderHelper_; }
  const std::shared_ptr<LocalFs>& localFs() const { return localFs_; }
  const std::shared_ptr<RemoteFs>& remoteFs() const { return remoteFs_; }
  const std::shared_ptr<interceptor::Interceptor>& interceptor() const { return interceptor_; }
  EventSender* eventSender() const { return eventSender_; }
  Propagator* propagator() const { return propagator_; }
  const libs::Logger& logger() const { return logger_; }
  const std::shared_ptr<libs::Clock>& clock() const { return clock_; }
  bool deleteExistItem() const { return deleteExistItem_; }
  // A move that found the entry changed keeps the dirty mark.
  void clearDeleteDirty() { deleteDirty_ = false; }
  // Takes the ".__lock__" of the item's directory unless one is held.
  void lockDir();
  void addDirtyRecord(const structs::Path& path);
  // A mark that this pass's Finalize may drop again.
  void addProcessingDirtyRecord(const structs::Path& path);
  void delDirtyRecord(const structs::Path& path);
  // Fails the item with `err`.
  void fail(const Error& err);
  // The failure says nothing of the path and is not counted towards its
  // blacklist (a network failure of an upload that went on from an earlier
  // attempt: the service may just be restarting).
  void failureNotCounted() { failureNotCounted_ = true; }
  // The remote file that was moved aside from the item's name before the
  // local entry went up: it comes down as a conflict copy once the item ran.
  void noteMovedAside(const structs::RemoteFileInfo& moved) { movedAside_ = moved; }
  // The local file that was moved aside under the conflict name to make
  // way for a folder coming down.
  void noteLocalMovedAside() { localMovedAside_ = true; }
  // The job whose share of the pass's progress this job's transfers fill:
  // itself, or for a conflict copy fetched on behalf of a job, that job.
  const SyncItemJob& progressOwner() const { return *progressOwner_; }

  // ---- for tests ----
  const syncItemJobStatus& status() const { return status_; }
  const Job& jobRecord() const { return jobRecord_; }
  bool holdsDirLock();

  // The stored record of an item, and the check it must pass before it is
  // stored. Exposed for the record tests.
  static structs::DbFileInfo createDbFileInfo(const structs::OrvaneItem& item);
  static Error checkRecord(const structs::DbFileInfo& record);

 private:
  void prepareJobInfo();
  void doJob();
  // The "new" rows and conflict downloads need the parent directory's id;
  // false (item failed) when there is none.
  bool takeParentFileID();
  void doUpdateMetadata();
  void doConflict();
  // Fetches the file noted by noteMovedAside under its conflict name, as a
  // job of its own; a folder moved aside stays on the service.
  void bringMovedAsideCopyDown();
  // Sends the file noted by noteLocalMovedAside up under its conflict name,
  // as a job of its own, unless the folder's conflict copies stay local.
  // Answers whether the copy went up.
  bool sendLocalCopyUp(const structs::Hash& hash);
  // Runs a job of its own for `item`, made like this one; a failure is
  // logged with `failure` (path, error). Answers whether it succeeded.
  bool runSiblingJob(structs::OrvaneItem item, libs::FormatAt failure);
  void runOperation(void (jobOperations::*op)(syncItemJobImpl&));
  // Fails a successful item whose record would not pass the check.
  void checkOutcome();
  void storeRecord();
  void storeSyncLog(const structs::OrvaneItem& item);
  void storeSucceededRecord(bool& stop);
  void countFailure();
  bool storeChecked(structs::DbFileInfo record);
  void unLockDir();
  int64_t now() const;

  // What this job was made from, its item aside: a job it starts of its
  // own (a conflict copy to fetch) is made alike. First, so that it is
  // copied before the members below take their parts of the input.
  const syncItemJobInput siblingInput_;
  const Context ctx_;
  MergeEngine* const mergeEngine_;
  const std::shared_ptr<sync::folderHelper> folderHelper_;
  const libs::Logger logger_;
  syncItemJobStatus status_ = SyncItemJobStatusNotStarted;
  structs::OrvaneItem item_;
  Job jobRecord_;
  Propagator* const propagator_;
  const std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::vector<std::shared_ptr<SyncItemJob>> subJobs_;
  SyncItemJob* parent_ = nullptr;
  const std::shared_ptr<LocalFs> localFs_;
  const std::shared_ptr<RemoteFs> remoteFs_;
  EventSender* const eventSender_;
  bool logAlreadyStored_ = false;
  const bool deleteExistItem_;
  bool allSuccess_ = false;
  bool deleteDirty_ = true;
  bool finalizeCalled_ = false;
  const sync::fileFinishCallback fileFinishCallback_;
  const sync::errorHandle errorHandle_;
  const std::shared_ptr<jobOperations> operations_;
  const std::shared_ptr<libs::Clock> clock_;
  std::optional<structs::RemoteFileInfo> movedAside_;
  bool localMovedAside_ = false;
  // The local file moved aside went up under its conflict name: it is an
  // entry of its own on both sides now, not a copy paired with the item.
  bool localCopySent_ = false;
  bool failureNotCounted_ = false;
  const SyncItemJob* progressOwner_ = this;
  std::mutex dirLockLock_;
  std::unique_ptr<libs::filetools::DirLock> dirLock_;  // guarded by dirLockLock_
};

std::shared_ptr<syncItemJobImpl> newSyncItemJob(syncItemJobInput in);

// Whether the local entry of the item wins over what the service holds at
// its name, which is first moved aside under the item's ConflictFile name:
// a new or updated entry going up with ConflictInstruction "rename" (a new
// entry on both sides, or a file edited on both, with no resolver).
bool asksRemoteMovedAside(const structs::OrvaneItem& item);

// The sync-log kind of an item: 1-7, or 0 / -1 when the item leaves no entry.
structs::EventType syncLogEventType(const structs::OrvaneItem& item);

}  // namespace orvane::sync
