// The task list of a one-way folder: resumable sessions, their tasks and the
// resume records of the files they transfer. The key-value implementation
// is in db/task_repo_leveldb.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/structs/values.h"
#include "internal/pkg/sync/records.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/json.h"

namespace orvane::sync {

struct TaskStatusTag {};
using TaskStatus = structs::TextValue<TaskStatusTag>;
inline const TaskStatus TaskStatusWait{"wait"};
inline const TaskStatus TaskStatusRunning{"running"};
inline const TaskStatus TaskStatusFail{"fail"};
inline const TaskStatus TaskStatusSuccess{"success"};

// The stored description of one task.
struct TaskMetadata {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  structs::FileType FileType = structs::FileTypeFile;
  std::string Hash;
  uint64_t Inode = 0;
  int64_t LocalModTime = 0;
  int64_t FileID = 0;
  int64_t VersionID = 0;
  int64_t RemoteModTime = 0;
  structs::ExtraAttribute LocalExtraAttribute;
  structs::ExtraAttribute RemoteExtraAttribute;
  bool Encrypt = false;
  std::string KeyId;
  std::string EncryptionKey;
  structs::Instruction Instruction;
  structs::Direction Direction;
  bool AutoRename = false;
  TaskStatus Status;
  std::string Msg;
};
ORVANE_JSON(TaskMetadata, Path, Name, Size, FileType, Hash, Inode, LocalModTime, FileID, VersionID, RemoteModTime,
            LocalExtraAttribute, RemoteExtraAttribute, Encrypt, KeyId, EncryptionKey, Instruction, Direction,
            AutoRename, Status, Msg)

// A task with its id; its JSON form has the metadata's fields beside Id.
struct Task {
  uint64_t Id = 0;
  TaskMetadata Meta;

  bool IsValid() const { return Id != 0 || !Meta.Name.empty(); }
  bool IsDir() const { return Meta.FileType == structs::FileTypeDirectory; }
  TaskSummaryInfo Summary() const;
};
void to_json(Json& j, const Task& t);
void from_json(const Json& j, Task& t);

// One pass of a folder.
struct SessionRecord {
  uint64_t Id = 0;
  uint64_t FolderId = 0;
  std::string LocalRootPath = {};
  std::string RemoteRootPath = {};
  int64_t RemoteRootFileId = 0;
  bool DiscoveryFinish = false;
  bool PropagateFinish = false;
  int64_t CreateTime = 0;

  bool IsValid() const { return Id != 0; }
  bool IsFinished() const { return DiscoveryFinish && PropagateFinish; }
};
ORVANE_JSON(SessionRecord, Id, FolderId, LocalRootPath, RemoteRootPath, RemoteRootFileId, DiscoveryFinish,
            PropagateFinish, CreateTime)

// The resume record of one multipart upload, named by the text that joins
// its source and destination.
struct UploadTask {
  uint64_t TaskId = 0;
  std::string FromTo;
  sync::Upload Upload;
};
void to_json(Json& j, const UploadTask& t);
void from_json(const Json& j, UploadTask& t);

struct DownloadTask {
  uint64_t TaskId = 0;
  sync::Download Download;
};
void to_json(Json& j, const DownloadTask& t);
void from_json(const Json& j, DownloadTask& t);

struct TaskSys {
  uint64_t Count = 0;
  uint64_t TotalSize = 0;
};

struct TaskExtraInfo {
  int64_t DestFileId = 0;
};

// A waiting task whose stored record cannot be read. GetOneTask answers it
// with an error carrying this payload, so that the propagator can take the
// task out of the list (TaskFail) and go on with the next one: a record that
// is read again at every resume would hold the session up for good.
struct UnreadableTask {
  uint64_t Id = 0;
};
Error NewUnreadableTaskError(uint64_t taskId, const Error& cause);
// The unreadable task `err` reports, or null.
const UnreadableTask* AsUnreadableTask(const Error& err);

class TaskRepo {
 public:
  virtual ~TaskRepo() = default;

  virtual void Close() = 0;
  // Stores a new waiting task with the next id.
  virtual Error CreateTask(const TaskMetadata& meta) = 0;
  virtual Error DelDownload(uint64_t taskId) = 0;
  virtual Error DelEtags(const std::string& fromTo) = 0;
  virtual Error DelUpload(const std::string& fromTo) = 0;
  // Removes every task with the resume records; sessions stay.
  virtual Error DeleteAllTask() = 0;
  virtual Error FinishDiscovery(uint64_t sessionId) = 0;
  virtual Error FinishPropagator(uint64_t sessionId) = 0;
  virtual Error FinishSession(uint64_t sessionId) = 0;
  virtual std::string GetDbPath() = 0;
  // An empty record when none is stored.
  virtual Result<Download> GetDownload(uint64_t taskId) = 0;
  // In part order.
  virtual Result<std::vector<S3etag>> GetEtags(const std::string& fromTo) = 0;
  // The oldest waiting task, or one with Id 0. The result carries the
  // context's error when it has ended. A record that cannot be decoded is
  // answered with NewUnreadableTaskError.
  virtual Result<Task> GetOneTask(const Context& ctx) = 0;
  // Number and file bytes of the waiting tasks; `progress` hears the totals
  // at most once a second. A cancelled context returns what was counted.
  virtual TaskSys GetTaskCount(const Context& ctx, const std::function<void(TaskSys)>& progress) = 0;
  virtual Result<std::vector<int64_t>> GetTaskIds() = 0;
  // An empty record when none is stored.
  virtual Result<Upload> GetUpload(const std::string& fromTo) = 0;
  virtual Error MoveTaskToRunning(uint64_t taskId) = 0;
  // Stores the session under a new id and makes it the folder's last one.
  virtual Result<SessionRecord> NewSession(SessionRecord record) = 0;
  virtual Error ResetRunningTask() = 0;
  // The folder's last session, or an empty record (also when the stored
  // record cannot be decoded: a new session then takes its place).
  virtual Result<SessionRecord> RestoreLastSession(uint64_t folderId) = 0;
  virtual Error SetDownload(const DownloadTask& task) = 0;
  virtual Error SetEtag(const std::string& fromTo, S3etag part) = 0;
  virtual Error SetUpload(const UploadTask& task) = 0;
  virtual Error TaskFail(uint64_t taskId, const Error& cause) = 0;
  virtual Error TaskSuccess(uint64_t taskId, const TaskExtraInfo& extra) = 0;

  // The files a session uploaded that still wait to be handed to other
  // users (sync mode 3). They outlive a stop or a crash, so a resumed
  // session hands them over. A store without them refuses.
  virtual Error AddHandOffFile(uint64_t sessionId, int64_t fileId) {
    (void)sessionId, (void)fileId;
    return Error("this task store keeps no hand-off list");
  }
  // In id order; empty when none wait.
  virtual Result<std::vector<int64_t>> GetHandOffFiles(uint64_t sessionId) {
    (void)sessionId;
    return std::vector<int64_t>{};
  }
  // Forgets the session's waiting files and its count of failed hand-offs.
  virtual Error DelHandOffFiles(uint64_t sessionId) {
    (void)sessionId;
    return {};
  }
  // Counts one more pass whose hand-off failed; answers the count so far.
  virtual Result<int> CountHandOffFailure(uint64_t sessionId) {
    (void)sessionId;
    return 1;
  }
};

}  // namespace orvane::sync
