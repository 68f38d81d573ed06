// The transfer manager's persistent task queues: records and the store's
// interfaces. The key-value implementation is in db/file_transfer_leveldb.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/structs/values.h"
#include "internal/pkg/sync/records.h"
#include "libs/core/error.h"
#include "libs/core/json.h"

namespace orvane::sync {

struct TaskStateTag {};
struct TaskState : structs::TextValue<TaskStateTag> {
  using TextValue::TextValue;
  TaskState(TextValue v) : TextValue(std::move(v)) {}  // NOLINT
  // The order in which task lists show states: running before waiting
  // before paused before finished ones. Unknown states rank with running.
  bool Less(const TaskState& other) const;
};
inline const TaskState TaskStateComputeHash{"compute-hash"};
inline const TaskState TaskStateRunning{"running"};
inline const TaskState TaskStateWaiting{"waiting"};
inline const TaskState TaskStatePaused{"paused"};
inline const TaskState TaskStateFail{"fail"};
inline const TaskState TaskStateSuccess{"success"};
inline const TaskState TaskStateDeleted{"deleted"};  // only in results, never stored

struct TaskQueueTag {};
using TaskQueue = structs::TextValue<TaskQueueTag>;
inline const TaskQueue TaskQueuePending{"pending"};
inline const TaskQueue TaskQueueRunning{"running"};
inline const TaskQueue TaskQueueUnfinished{"unfinished"};
inline const TaskQueue TaskQueueSuccess{"success"};

struct FileTransferStateTag {};
using FileTransferState = structs::TextValue<FileTransferStateTag>;
inline const FileTransferState FileTransferStateRunning{"running"};
inline const FileTransferState FileTransferStatePaused{"paused"};

struct PostActionTag {};
using PostAction = structs::TextValue<PostActionTag>;
inline const PostAction PostActionNone{""};
inline const PostAction PostActionEditAtLocal{"edit-at-local"};
inline const PostAction PostActionDeleteAfterUpload{"delete-after-upload"};

struct FileTransferEntityRef {
  structs::Direction Direction;
  uint64_t TaskId = 0;

  bool IsValid() const { return !Direction.empty() && TaskId != 0; }
  std::string String() const;
};
ORVANE_JSON(FileTransferEntityRef, Direction, TaskId)

// One persisted transfer task.
struct FileTransferEntity {
  uint64_t Id = 0;
  uint64_t ParentTaskId = 0;
  std::string LocalPath;
  std::string FileName;
  bool IsLibraryFile = false;
  int64_t RemoteFileId = 0;
  std::string RemotePath;
  int64_t VersionId = 0;
  int64_t FileSize = 0;
  structs::Direction Direction;
  structs::FileType FileType = structs::FileTypeFile;
  int64_t RemoteParentFileId = 0;
  std::string EncryptScheme;  // empty or "ETF"
  int Retry = 0;
  TaskState State;
  std::string Msg;
  bool Success = false;
  sync::PostAction PostAction;
  bool HighPriority = false;
  int64_t CreateTime = 0;
  int64_t FinishTime = 0;

  bool IsValid() const { return Id != 0; }
  bool IsFile() const { return FileType == structs::FileTypeFile; }
  bool IsDir() const { return FileType == structs::FileTypeDirectory; }
  FileTransferEntityRef ToRef() const { return FileTransferEntityRef{Direction, Id}; }
  std::string String() const;
};
ORVANE_JSON(FileTransferEntity, Id, ParentTaskId, LocalPath, FileName, IsLibraryFile, RemoteFileId, RemotePath,
            VersionId, FileSize, Direction, FileType, RemoteParentFileId, EncryptScheme, Retry, State, Msg, Success,
            PostAction, HighPriority, CreateTime, FinishTime)

struct TaskResult {
  sync::TaskState TaskState;
  std::string Msg;
  structs::RemoteFileInfo RemoteFileInfo;
};

struct PrepareBundleUploadInput {
  uint64_t ParentTaskId = 0;
  uint64_t TaskId = 0;
  int64_t CurrentSize = 0;
  int FileLimit = 0;  // 0: kDefaultBundleFileLimit

  // The most tasks a bundle takes besides its first one.
  static constexpr int kDefaultBundleFileLimit = 200;
  static int TakeLimit(int fileLimit) { return fileLimit == 0 ? kDefaultBundleFileLimit : std::max(fileLimit, 0); }
};

struct TaskProcessInfo {
  int64_t SuccessFolderCount = 0;
  int64_t SuccessFileCount = 0;
  int64_t FailFolderCount = 0;
  int64_t FailFileCount = 0;
  int64_t FailFileSizeSum = 0;
};

struct FileTransferUnfinishedStatistic {
  int64_t RemainFiles = 0;
  int64_t RemainFolds = 0;
  int64_t RemainSize = 0;
  int64_t WaitingCount = 0;
};

struct RetryResult {
  std::vector<FileTransferEntity> Tasks;
};

// What a pause or a delete touched: the named task first, then its
// descendants in id order.
struct TaskDelResult {
  int64_t Folders = 0;
  int64_t Files = 0;
  int64_t TotalSize = 0;
  std::vector<FileTransferEntity> Tasks;
};
using TaskPauseResult = TaskDelResult;

struct FileTransferInfo {
  FileTransferState UploadState;
  FileTransferState DownloadState;
};
ORVANE_JSON(FileTransferInfo, UploadState, DownloadState)

// The outcome of one item of a bundle upload.
struct BundleUploadItemResult {
  Error Err;
  FileTransferEntity OriginTask;
  int64_t RemoteParentFileId = 0;
  structs::RemoteFileInfo RemoteFileInfo;
};

// What the upload and download runners keep while a file is on its way.
class TaskProgressDB {
 public:
  virtual ~TaskProgressDB() = default;
  virtual Error DeleteDownload(uint64_t taskId) = 0;
  // Removes the upload record with all its parts.
  virtual Error DeleteUpload(uint64_t taskId) = 0;
  // An empty record when none is stored.
  virtual Result<Download> GetDownload(uint64_t taskId) = 0;
  struct UploadWithParts {
    sync::Upload Upload;
    std::vector<S3etag> Parts;  // in part order
  };
  // An empty record and no parts when none is stored.
  virtual Result<UploadWithParts> GetUpload(uint64_t taskId) = 0;
  virtual Error StoreDownload(uint64_t taskId, const Download& record) = 0;
  virtual Error StoreS3etag(uint64_t taskId, const S3etag& part) = 0;
  virtual Error StoreUpload(uint64_t taskId, const Upload& record) = 0;
};

class FileTransferDB : public TaskProgressDB {
 public:
  virtual void Close() = 0;
  // Gives the task a new id and queues it.
  virtual Result<FileTransferEntity> CreateTask(FileTransferEntity task) = 0;
  // Removes every download task with its resume records and returns the
  // local targets of the downloads that were in progress.
  virtual Result<std::vector<std::string>> DelAllDownloadTask() = 0;
  // Removes every upload task with its resume records.
  virtual Error DelAllUploadTask() = 0;
  virtual Error DelLogs() = 0;
  virtual Result<TaskDelResult> DelTask(const FileTransferEntityRef& ref) = 0;
  virtual Result<FileTransferInfo> GetFileTransferInfo() = 0;
  // The oldest waiting task, or one with Id 0 when none waits. It stays
  // waiting until MarkTaskRunning.
  virtual Result<FileTransferEntity> GetOneWaitingDownloadTask() = 0;
  virtual Result<FileTransferEntity> GetOneWaitingUploadTask() = 0;
  // The succeeded upload task of that id (a folder whose remote folder now
  // exists), or one with Id 0.
  virtual Result<FileTransferEntity> GetParentUploadTask(uint64_t taskId) = 0;
  virtual Result<FileTransferEntity> GetTaskFromUnfinished(const FileTransferEntityRef& ref) = 0;
  virtual Result<FileTransferUnfinishedStatistic> GetUnfinishedStatistic(const structs::Direction& direction) = 0;
  // A page of one queue of the direction, in key order. "success" is the
  // task log (newest first) kept to the direction's own tasks; "pending"
  // and "running" give the records of the tasks their references name. A
  // record that cannot be read is set aside and left out.
  virtual Result<std::vector<FileTransferEntity>> ListTasks(const structs::Direction& direction,
                                                            const TaskQueue& queue, int offset, int limit) = 0;
  virtual Error MarkTaskRunning(const FileTransferEntityRef& ref) = 0;
  // What a take's `take` answers for each next waiting task: taken; left
  // waiting while the walk goes on to the tasks behind it; or left waiting
  // with every task behind it (the walk ends).
  enum class TakeAnswer { Take, Skip, Stop };
  // Hands out up to `limit` waiting tasks of the direction, in the order
  // the GetOneWaiting calls give them, as `take` answers for each. The
  // taken tasks are marked running in one write before they are returned;
  // a taken download of a file has its LocalPath (as `take` left it) noted
  // in that write as StoreDownloadingFile notes it.
  // On an error nothing is taken, whatever `take` answered; a task that
  // cannot be read ends the walk, with an error only when nothing was taken
  // before it.
  virtual Result<std::vector<FileTransferEntity>> TakeWaitingTasks(
      const structs::Direction& direction, size_t limit,
      const std::function<TakeAnswer(FileTransferEntity&)>& take) = 0;
  // Accepted requests whose scan has not ended, kept so that a scan cut by
  // a crash goes on at the next start. The record is the manager's text,
  // stored once; it never holds a password. The progress of its scan is a
  // small text of its own, written as the scan moves on.
  virtual Error StoreScanSession(uint64_t id, const std::string& record) = 0;
  virtual Error StoreScanProgress(uint64_t id, const std::string& progress) = 0;
  // Drops the record with its progress.
  virtual Error DeleteScanSession(uint64_t id) = 0;
  struct KeptScanSession {
    uint64_t Id = 0;
    std::string Record;
    std::string Progress;  // empty while none was noted

    bool operator==(const KeptScanSession&) const = default;
  };
  // In the order they were accepted.
  virtual Result<std::vector<KeptScanSession>> ListScanSessions() = 0;
  // Puts a task a runner held back to waiting, as it was queued (no retry
  // counted, no message). Nothing happens when the task is gone.
  virtual Error RequeueRunningTask(const FileTransferEntityRef& ref) = 0;
  // Consumes one id: larger than every task id handed out before.
  virtual Result<uint64_t> NextTaskId() = 0;
  virtual Error PauseAllTask(const structs::Direction& direction, const std::string& msg) = 0;
  virtual Result<TaskPauseResult> PauseTask(const FileTransferEntityRef& ref) = 0;
  virtual Result<TaskProcessInfo> ProcessFailBundleUpload(
      const std::vector<BundleUploadItemResult>& items, const std::string& errMsg,
      const std::function<void(const FileTransferEntity&)>& onFailed) = 0;
  virtual Result<TaskProcessInfo> ProcessSuccessBundleUpload(const std::vector<BundleUploadItemResult>& items) = 0;
  // Records the end of a run: "success", "fail" or "paused".
  virtual Error ProcessTask(FileTransferEntity task, const TaskResult& result) = 0;
  // Records the ends of several runs, as ProcessTask does each, in one
  // write: all of them or, on failure, none.
  virtual Error ProcessTasks(const std::vector<std::pair<FileTransferEntity, TaskResult>>& runs) = 0;
  // At start: every task that was running waits again. Returns how many.
  virtual Result<int64_t> RestoreRunningTask() = 0;
  virtual Error ResumeAllFailTaskTask(const structs::Direction& direction) = 0;
  virtual Error ResumeAllPausedTask(const structs::Direction& direction) = 0;
  virtual Error SetFileTransferState(const structs::Direction& direction, const FileTransferState& state) = 0;
  // Puts a failed or paused task and its subtree back to waiting. A task
  // that a runner holds right now is left to it and not in the result:
  // queued a second time it would meet its own runner at dispatch.
  virtual Result<RetryResult> SetRetryTask(const FileTransferEntityRef& ref) = 0;
  // Remembers the local target of a download in progress. A failure is
  // logged only: it costs at most a stray temporary file.
  virtual void StoreDownloadingFile(uint64_t taskId, const std::string& path) = 0;
  // Takes further waiting uploads of the same tree into a bundle and marks
  // them running.
  virtual Result<std::vector<FileTransferEntity>> TryTakeSiblingsAndDescendantUploadTask(
      const PrepareBundleUploadInput& input) = 0;
  // The ids of the direction's tasks marked running; before the start's
  // restore, those the last process held when it ended.
  virtual Result<std::vector<uint64_t>> RunningTaskIds(const structs::Direction& direction) = 0;
};

}  // namespace orvane::sync
