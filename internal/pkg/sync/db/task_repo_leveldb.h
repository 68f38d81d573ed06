// The task repository of a one-way folder on a key-value store directory of
// its own.
//
// Keys (id8: an id in 8 bytes, most significant first):
//   "$task:" id8                          TaskMetadata: a task waiting to run
//   "$task-run:" id8                      the same bytes: a task a worker runs
//   "$task-session:session-id:" id8       SessionRecord
//   "$task-session:folder-id:" id8        the folder's last session id, 8 bytes
//   "$upload-task:" FromTo                UploadTask
//   "$etag:" FromTo ":" part8             S3etag of one uploaded part
//   "$download-task:" id8                 DownloadTask
//   "$unique-key-fast" / "$unique-key-slow"  task ids / session ids
//   "$hand-off:" session8 file8          a file still to be handed over (empty)
//   "$hand-off-fail:" session8           failed hand-off passes, 8 bytes
//
// "$task-run:" sorts before "$task:" ('-' < ':'), so the waiting range never
// meets running tasks. A finished task is simply removed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/sync/db/leveldb_base.h"
#include "internal/pkg/sync/task_repo.h"
#include "libs/clock/clock.h"

namespace orvane::sync::db {

class taskRepoLevelDb final : public TaskRepo {
 public:
  taskRepoLevelDb(baseLevelDB base, std::shared_ptr<libs::Clock> clock)
      : base_(std::move(base)), clock_(std::move(clock)) {}

  void Close() override { base_.Close(); }
  Error CreateTask(const TaskMetadata& meta) override;
  Error DelDownload(uint64_t taskId) override;
  Error DelEtags(const std::string& fromTo) override;
  Error DelUpload(const std::string& fromTo) override;
  Error DeleteAllTask() override;
  Error FinishDiscovery(uint64_t sessionId) override { return finish(sessionId, true, false); }
  Error FinishPropagator(uint64_t sessionId) override { return finish(sessionId, false, true); }
  Error FinishSession(uint64_t sessionId) override { return finish(sessionId, true, true); }
  std::string GetDbPath() override { return base_.GetDbPath(); }
  Result<Download> GetDownload(uint64_t taskId) override;
  Result<std::vector<S3etag>> GetEtags(const std::string& fromTo) override;
  Result<Task> GetOneTask(const Context& ctx) override;
  TaskSys GetTaskCount(const Context& ctx, const std::function<void(TaskSys)>& progress) override;
  Result<std::vector<int64_t>> GetTaskIds() override { return Fail("implement me"); }
  Result<Upload> GetUpload(const std::string& fromTo) override;
  Error MoveTaskToRunning(uint64_t taskId) override;
  Result<SessionRecord> NewSession(SessionRecord record) override;
  Error ResetRunningTask() override;
  Result<SessionRecord> RestoreLastSession(uint64_t folderId) override;
  Error SetDownload(const DownloadTask& task) override;
  Error SetEtag(const std::string& fromTo, S3etag part) override;
  Error SetUpload(const UploadTask& task) override;
  Error TaskFail(uint64_t taskId, const Error& cause) override;
  Error TaskSuccess(uint64_t taskId, const TaskExtraInfo& extra) override;
  Error AddHandOffFile(uint64_t sessionId, int64_t fileId) override;
  Result<std::vector<int64_t>> GetHandOffFiles(uint64_t sessionId) override;
  Error DelHandOffFiles(uint64_t sessionId) override;
  Result<int> CountHandOffFailure(uint64_t sessionId) override;

 private:
  Error finish(uint64_t sessionId, bool discovery, bool propagate);
  // Calls fn(key) for each part key of exactly this upload.
  Error walkEtags(const std::string& fromTo, const std::function<Error(std::string_view, std::string_view)>& fn);

  baseLevelDB base_;
  std::shared_ptr<libs::Clock> clock_;
};

// Opens (creating, repairing damage, hiding) the repository directory.
// The clock paces the progress reports of GetTaskCount.
Result<std::shared_ptr<taskRepoLevelDb>> newTaskRepoLevelDb(const std::string& path, const OpenOptions& opts = {},
                                                            std::shared_ptr<libs::Clock> clock = libs::RealClock());

}  // namespace orvane::sync::db
