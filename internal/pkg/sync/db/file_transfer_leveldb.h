// The transfer manager's task queues on a key-value store directory.
//
// Keys ("|" separates the parts; id8 is the task id in 8 bytes, most
// significant first, cid8 the same of the id's complement):
//   "$task|" dir "|" queue "|" id8        unfinished, success: the task;
//                                         pending, running: {Direction, TaskId}
//   "$task-log|" cid8                     succeeded tasks, newest first
//   "$progress|up|" id8                   Upload resume record
//   "$progress|up|" id8 "|s3etag|" part8  one uploaded part
//   "$progress|down|" id8                 Download resume record
//   "$downloading|" id8                   local target of a download, raw
//   "$file-transfer-info"                 run state of both directions
//   "$unique-key-fast"                    task ids
//
// Every step that changes more than one key is one batch, so a crash never
// leaves a task both finished and waiting, or running twice.
#pragma once

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/sync/db/leveldb_base.h"
#include "internal/pkg/sync/file_transfer_db.h"

namespace orvane::sync::db {

// Builders of the keys above, one stage per part.
class keyStage {
 public:
  explicit keyStage(std::string buf) : buf_(std::move(buf)) {}
  const std::string& Key() const { return buf_; }

 protected:
  std::string buf_;
};
class taskProgressTaskS3EtagBase : public keyStage {
 public:
  using keyStage::keyStage;
  std::string BlockId(int64_t part) const;
};
class taskProgressTaskBase : public keyStage {
 public:
  using keyStage::keyStage;
  taskProgressTaskS3EtagBase S3Etag() const { return taskProgressTaskS3EtagBase(buf_ + "|s3etag"); }
};
class taskProgressDirectionBase : public keyStage {
 public:
  using keyStage::keyStage;
  taskProgressTaskBase Task(uint64_t id) const { return taskProgressTaskBase(buf_ + "|" + BE8(id)); }
};
class taskProgressDomain : public keyStage {
 public:
  using keyStage::keyStage;
  taskProgressDirectionBase Direction(const structs::Direction& d) const;
};
class taskLogDomain : public keyStage {
 public:
  using keyStage::keyStage;
  std::string TaskLogKey(uint64_t id) const { return buf_ + "|" + BE8(~id); }
};
class taskStateBase : public keyStage {
 public:
  using keyStage::keyStage;
  std::string TaskKey(uint64_t id) const { return buf_ + "|" + BE8(id); }
};
class directionBase : public keyStage {
 public:
  using keyStage::keyStage;
  taskStateBase TaskQueue(const sync::TaskQueue& q) const;
};
class taskDomain : public keyStage {
 public:
  using keyStage::keyStage;
  directionBase Direction(const structs::Direction& d) const;
};
class keyBuilder {
 public:
  taskDomain TaskDomain() const { return taskDomain("$task"); }
  taskLogDomain TaskLogDomain() const { return taskLogDomain("$task-log"); }
  taskProgressDomain TaskProgressDomain() const { return taskProgressDomain("$progress"); }
};
inline keyBuilder newKeyBuilder() { return keyBuilder(); }

class KeyHelper {
 public:
  static std::string TaskKeyInPending(const FileTransferEntityRef& r) { return queueKey(r, TaskQueuePending); }
  static std::string TaskKeyInRunning(const FileTransferEntityRef& r) { return queueKey(r, TaskQueueRunning); }
  static std::string TaskKeyInUnfinished(const FileTransferEntityRef& r) { return queueKey(r, TaskQueueUnfinished); }
  static std::string TaskKeyInSuccess(const FileTransferEntityRef& r) { return queueKey(r, TaskQueueSuccess); }
  static std::string TaskPrefixKey(const structs::Direction& d, const TaskQueue& q) {
    return newKeyBuilder().TaskDomain().Direction(d).TaskQueue(q).Key();
  }
  static std::string TaskPrefixKeyOfUnfinished(const structs::Direction& d) {
    return TaskPrefixKey(d, TaskQueueUnfinished);
  }
  static std::string TaskPrefixKeyOfDirection(const structs::Direction& d) {
    return newKeyBuilder().TaskDomain().Direction(d).Key();
  }
  static std::string TaskLogPrefixKey() { return newKeyBuilder().TaskLogDomain().Key(); }
  static std::string TaskLogKey(uint64_t id) { return newKeyBuilder().TaskLogDomain().TaskLogKey(id); }
  static std::string TaskProgress(uint64_t id, const structs::Direction& d) {
    return newKeyBuilder().TaskProgressDomain().Direction(d).Task(id).Key();
  }
  static std::string TaskProgressPrefixOfDirection(const structs::Direction& d) {
    return newKeyBuilder().TaskProgressDomain().Direction(d).Key() + "|";
  }
  static std::string S3EtagPrefix(uint64_t id) {
    return newKeyBuilder().TaskProgressDomain().Direction(structs::DirectionUp).Task(id).S3Etag().Key();
  }
  static std::string S3Etag(uint64_t id, int64_t part) {
    return newKeyBuilder().TaskProgressDomain().Direction(structs::DirectionUp).Task(id).S3Etag().BlockId(part);
  }
  static std::string DownloadingPrefixKey() { return "$downloading|"; }
  static std::string ScanSessionPrefixKey() { return "$scan-session|"; }
  static std::string ScanSessionKey(uint64_t id) { return ScanSessionPrefixKey() + BE8(id); }
  static std::string DownloadingKey(uint64_t id) { return DownloadingPrefixKey() + BE8(id); }
  static std::string FileTransferInfo() { return "$file-transfer-info"; }

 private:
  static std::string queueKey(const FileTransferEntityRef& r, const TaskQueue& q) {
    return newKeyBuilder().TaskDomain().Direction(r.Direction).TaskQueue(q).TaskKey(r.TaskId);
  }
};

class fileTransferLevelDB final : public FileTransferDB {
 public:
  explicit fileTransferLevelDB(baseLevelDB base) : base_(std::move(base)) {}

  std::string GetDbPath() const { return base_.GetDbPath(); }

  void Close() override { base_.Close(); }
  Result<FileTransferEntity> CreateTask(FileTransferEntity task) override;
  Result<std::vector<std::string>> DelAllDownloadTask() override;
  Error DelAllUploadTask() override;
  Error DelLogs() override;
  Result<TaskDelResult> DelTask(const FileTransferEntityRef& ref) override;
  Error DeleteDownload(uint64_t taskId) override;
  Error DeleteUpload(uint64_t taskId) override;
  Result<Download> GetDownload(uint64_t taskId) override;
  Result<FileTransferInfo> GetFileTransferInfo() override;
  Result<FileTransferEntity> GetOneWaitingDownloadTask() override { return getOneWaitingTask(structs::DirectionDown); }
  Result<FileTransferEntity> GetOneWaitingUploadTask() override { return getOneWaitingTask(structs::DirectionUp); }
  Result<FileTransferEntity> GetParentUploadTask(uint64_t taskId) override;
  Result<FileTransferEntity> GetTaskFromUnfinished(const FileTransferEntityRef& ref) override;
  Result<FileTransferUnfinishedStatistic> GetUnfinishedStatistic(const structs::Direction& direction) override;
  Result<UploadWithParts> GetUpload(uint64_t taskId) override;
  Result<std::vector<FileTransferEntity>> ListTasks(const structs::Direction& direction, const TaskQueue& queue,
                                                    int offset, int limit) override;
  Error MarkTaskRunning(const FileTransferEntityRef& ref) override;
  Result<std::vector<FileTransferEntity>> TakeWaitingTasks(
      const structs::Direction& direction, size_t limit, const std::function<bool(FileTransferEntity&)>& take) override;
  Error RequeueRunningTask(const FileTransferEntityRef& ref) override;
  Error StoreScanSession(uint64_t id, const std::string& record) override;
  Error DeleteScanSession(uint64_t id) override;
  Result<std::vector<std::pair<uint64_t, std::string>>> ListScanSessions() override;
  Result<uint64_t> NextTaskId() override { return base_.createUniqueIntegerFast(); }
  Error PauseAllTask(const structs::Direction& direction, const std::string& msg) override;
  Result<TaskPauseResult> PauseTask(const FileTransferEntityRef& ref) override;
  Result<TaskProcessInfo> ProcessFailBundleUpload(const std::vector<BundleUploadItemResult>& items,
                                                  const std::string& errMsg,
                                                  const std::function<void(const FileTransferEntity&)>& onFailed) override;
  Result<TaskProcessInfo> ProcessSuccessBundleUpload(const std::vector<BundleUploadItemResult>& items) override;
  Error ProcessTask(FileTransferEntity task, const TaskResult& result) override;
  Error ProcessTasks(const std::vector<std::pair<FileTransferEntity, TaskResult>>& runs) override;
  Result<int64_t> RestoreRunningTask() override;
  Error ResumeAllFailTaskTask(const structs::Direction& direction) override {
    return resumeTask(direction, TaskStateFail);
  }
  Error ResumeAllPausedTask(const structs::Direction& direction) override {
    return resumeTask(direction, TaskStatePaused);
  }
  Error SetFileTransferState(const structs::Direction& direction, const FileTransferState& state) override;
  Result<RetryResult> SetRetryTask(const FileTransferEntityRef& ref) override;
  Error StoreDownload(uint64_t taskId, const Download& record) override;
  void StoreDownloadingFile(uint64_t taskId, const std::string& path) override;
  Error StoreS3etag(uint64_t taskId, const S3etag& part) override;
  Error StoreUpload(uint64_t taskId, const Upload& record) override;
  Result<std::vector<FileTransferEntity>> TryTakeSiblingsAndDescendantUploadTask(
      const PrepareBundleUploadInput& input) override;
  Result<std::vector<uint64_t>> RunningTaskIds(const structs::Direction& direction) override;

 private:
  // Where the walk for a direction's next waiting task begins. Dispatch
  // deletes pending keys from the front of the range, and the engine keeps
  // walking over deleted keys until it compacts them away; starting at the
  // smallest id that can still wait keeps finding the next task one seek.
  struct pendingStart {
    uint64_t floor = 0;   // no pending key of the direction has a smaller id
    uint64_t queued = 0;  // how often pending keys were written (noteQueued)
    // The first waiting tasks of the direction, in order, as a take read
    // them ahead: the next takes hand them out without a walk of the store.
    // Every change that queues a task at or below the last of them, or
    // rewrites the queue in bulk, drops them; a task whose wait ends leaves
    // them when that change is in the store (noteEnded).
    std::deque<FileTransferEntity> ahead;
    uint64_t drops = 0;  // how often `ahead` was dropped
    // While a take reads ahead: the ids whose wait ended and the smallest id
    // queued meanwhile, which the walk's view may not show.
    bool filling = false;
    std::vector<uint64_t> endedWhileFilling;
    uint64_t lowestQueuedWhileFilling = std::numeric_limits<uint64_t>::max();
  };
  // The references a change writes to the pending queues; noteQueued hears
  // of them once the change is in the store.
  using queuedRefs = std::vector<FileTransferEntityRef>;
  void noteQueued(const queuedRefs& refs);
  // A change that ended the wait of these tasks (run, finished, paused,
  // deleted) was written, or, when `written` is false, may have been.
  void noteEnded(const structs::Direction& direction, const std::vector<uint64_t>& ids, bool written);
  // A change rewrote the direction's queue in bulk.
  void dropAhead(const structs::Direction& direction);
  static void dropAheadLocked(pendingStart& start);
  // Reads up to kReadAhead waiting tasks into the direction's read-ahead,
  // unless something changed meanwhile that the walk's view cannot show.
  void fillAhead(const structs::Direction& direction);
  // The take without a read-ahead: walks the store itself.
  Result<std::vector<FileTransferEntity>> takeWalking(const structs::Direction& direction, size_t limit,
                                                      const std::function<bool(FileTransferEntity&)>& take);
  void noteRunsEnded(const std::vector<std::pair<FileTransferEntity, TaskResult>>& runs, bool written);
  // Deletes a broken pending reference met on a walk.
  void healPending(const structs::Direction& direction, std::string_view key);
  static constexpr size_t kReadAhead = 64;
  pendingStart& startOf(const structs::Direction& direction);

  Result<FileTransferEntity> getOneWaitingTask(const structs::Direction& direction);
  // Walks the direction's waiting tasks in id order, from the floor, with
  // one iterator: `visit` gets each task whose pending reference and record
  // are sound (broken references are deleted on the way, as dispatch heals
  // them) and answers whether the walk goes on. The walk also stops at a
  // record it cannot read. Afterwards raiseFloor may move the floor up to
  // where it stopped.
  struct waitingWalk {
    uint64_t queuedBefore = 0;    // the direction's write count when the walk began
    std::optional<uint64_t> at;  // the id the walk stopped at; none: it ran to the end
    Error readErr;                // the record of the task at `at` could not be read
  };
  Result<waitingWalk> walkWaiting(const structs::Direction& direction,
                                  const std::function<bool(FileTransferEntity&)>& visit);
  // No waiting task of the direction has an id below where `walk` stopped,
  // unless a pending key was written since it began.
  void raiseFloor(const structs::Direction& direction, const waitingWalk& walk);
  // Writes the running marks of the tasks a take chose, all or none; once
  // they are in, the floor may rise as `walk` says.
  Result<std::vector<FileTransferEntity>> markTaken(const structs::Direction& direction, leveldb::WriteBatch& batch,
                                                    std::vector<FileTransferEntity> taken, const waitingWalk& walk);
  Error resumeTask(const structs::Direction& direction, const TaskState& state);
  // The ids of the direction's tasks that a runner holds (running queue).
  Result<std::set<uint64_t>> runningTaskIds(const structs::Direction& direction);
  // The tasks below the reference's task in its direction's unfinished
  // queue, in id order (a folder's task always precedes its children's).
  Result<std::vector<FileTransferEntity>> getAllDescendentTaskInUnfinished(const FileTransferEntityRef& ref);
  Result<TaskDelResult> pauseOrDelete(const FileTransferEntityRef& ref, bool del);

  baseLevelDB base_;
  std::mutex pendingMu_;
  pendingStart upStart_;    // guarded by pendingMu_
  pendingStart downStart_;  // guarded by pendingMu_
  std::mutex takeMu_;  // one take at a time: each task of a read-ahead goes out once
};

// Opens (creating, repairing damage, hiding) the store directory.
Result<std::shared_ptr<fileTransferLevelDB>> newFileTransferDb(const std::string& path, const OpenOptions& opts = {});

}  // namespace orvane::sync::db
