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
//   "$scan-session|" id8                  an accepted request, until scanned
//   "$scan-progress|" id8                 how far its scan got
//   "$damaged|" key                       an entry that could not be read,
//                                         moved aside with its bytes
//
// Every step that changes more than one key is one batch, so a crash never
// leaves a task both finished and waiting, or running twice.
#pragma once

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
  static std::string ScanProgressPrefixKey() { return "$scan-progress|"; }
  static std::string ScanProgressKey(uint64_t id) { return ScanProgressPrefixKey() + BE8(id); }
  static std::string DamagedKey(std::string_view key) { return "$damaged|" + std::string(key); }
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
      const structs::Direction& direction, size_t limit,
      const std::function<TakeAnswer(FileTransferEntity&)>& take) override;
  Error RequeueRunningTask(const FileTransferEntityRef& ref) override;
  Error StoreScanSession(uint64_t id, const std::string& record) override;
  Error StoreScanProgress(uint64_t id, const std::string& progress) override;
  Error DeleteScanSession(uint64_t id) override;
  Result<std::vector<KeptScanSession>> ListScanSessions() override;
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
  };
  // The references a change writes to the pending queues; noteQueued hears
  // of them once the change is in the store.
  using queuedRefs = std::vector<FileTransferEntityRef>;
  void noteQueued(const queuedRefs& refs);
  pendingStart& startOf(const structs::Direction& direction);

  // An entry a read met that cannot stand: a reference that does not
  // decode or names no task, or a record that does not decode. Reads only
  // note them; they are set aside by a write after the read, or by the
  // transaction the read belongs to, never from inside a walk (a walk that
  // wrote would wait at the gate for the transaction it runs in).
  struct brokenEntry {
    std::string key;
    std::string raw;        // the bytes as read: the entry is set aside only while it still holds them
    bool keep = false;      // moved under "$damaged|" rather than dropped
    std::optional<FileTransferEntityRef> task;  // a task's record: its queue references go with it
  };
  using brokenEntries = std::vector<brokenEntry>;
  // A record under `key` (a task's, naming `task` when known) failed to
  // decode with `err`: logged and noted.
  void noteDamaged(brokenEntries& broken, std::string_view key, std::string_view raw, const Error& err,
                   std::optional<FileTransferEntityRef> task = std::nullopt) const;
  // Sets the entries aside inside the transaction.
  static void setAside(Transaction& tx, const brokenEntries& broken);
  // The same in a transaction of its own. Never call it while holding one.
  void setAsideNow(const brokenEntries& broken);
  // Decodes each task record of the prefix range (a queue of `direction`,
  // or the task log) and calls fn with it; records that do not decode are
  // noted in `broken` and skipped.
  Error walkTasks(std::string_view prefix, brokenEntries& broken,
                  const std::function<Error(std::string_view key, FileTransferEntity&)>& fn) const;
  // A task record read by key: the zero task when missing; a record that
  // does not decode is set aside and reads as missing.
  Result<FileTransferEntity> getTaskOrZero(const std::string& key, std::optional<FileTransferEntityRef> task);

  Result<FileTransferEntity> getOneWaitingTask(const structs::Direction& direction);
  // Walks the direction's waiting tasks in id order, from the floor, with
  // one iterator: `visit` gets each task whose pending reference and record
  // are sound and answers whether the walk goes on. Broken references and
  // records are noted in the result for the caller to set aside. The walk
  // stops at a record the engine cannot read. Afterwards raiseFloor may
  // move the floor up to where it stopped.
  struct waitingWalk {
    uint64_t queuedBefore = 0;    // the direction's write count when the walk began
    std::optional<uint64_t> at;  // the id the walk stopped at; none: it ran to the end
    Error readErr;                // the record of the task at `at` could not be read
    brokenEntries broken;
  };
  Result<waitingWalk> walkWaiting(const structs::Direction& direction,
                                  const std::function<bool(FileTransferEntity&)>& visit);
  // No waiting task of the direction has an id below where `walk` stopped,
  // unless a pending key was written since it began.
  void raiseFloor(const structs::Direction& direction, const waitingWalk& walk);
  Error resumeTask(const structs::Direction& direction, const TaskState& state);
  // The ids of the direction's tasks that a runner holds (running queue).
  Result<std::set<uint64_t>> runningTaskIds(const structs::Direction& direction);
  // The tasks below the reference's task in its direction's unfinished
  // queue, in id order (a folder's task always precedes its children's).
  Result<std::vector<FileTransferEntity>> getAllDescendentTaskInUnfinished(const FileTransferEntityRef& ref,
                                                                          brokenEntries& broken);
  Result<TaskDelResult> pauseOrDelete(const FileTransferEntityRef& ref, bool del);

  baseLevelDB base_;
  std::mutex pendingMu_;
  pendingStart upStart_;    // guarded by pendingMu_
  pendingStart downStart_;  // guarded by pendingMu_
};

// Opens (creating, repairing damage, hiding) the store directory.
Result<std::shared_ptr<fileTransferLevelDB>> newFileTransferDb(const std::string& path, const OpenOptions& opts = {});

}  // namespace orvane::sync::db
