// The task repository on an SQLite file: the per-user copy-task file
// ("file_transfer_<uuid>.db"), and the one-way folders' task files of older
// versions (".task-<uuid>.db"), which are read once and copied into the
// key-value repository.
//
// Tables: task, sync_session, upload_task, download_task, s3etag. In s3etag,
// upload_id holds the FromTo text of the upload.
//
// Where it departs from the key-value repository: GetOneTask picks a task
// and marks it running in one step; MoveTaskToRunning and ResetRunningTask
// are not supported; GetTaskIds is; GetTaskCount is one query and reports no
// progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/sync/db/sqlite_orm.h"
#include "internal/pkg/sync/task_repo.h"
#include "libs/log/log.h"

namespace orvane::sync::db {

class taskRepoImpl final : public TaskRepo {
 public:
  taskRepoImpl(std::string dbPath, std::unique_ptr<sqlDb> db);

  void Close() override;
  Error CreateTask(const TaskMetadata& meta) override;
  Error DelDownload(uint64_t taskId) override;
  Error DelEtags(const std::string& fromTo) override;
  Error DelUpload(const std::string& fromTo) override;
  Error DeleteAllTask() override;
  Error FinishDiscovery(uint64_t sessionId) override;
  Error FinishPropagator(uint64_t sessionId) override;
  Error FinishSession(uint64_t sessionId) override;
  std::string GetDbPath() override { return dbPath_; }
  Result<Download> GetDownload(uint64_t taskId) override;
  Result<std::vector<S3etag>> GetEtags(const std::string& fromTo) override;
  // A waiting task none of whose ancestor directories' tasks is still to
  // succeed, marked running; the lowest id first.
  Result<Task> GetOneTask(const Context& ctx) override;
  TaskSys GetTaskCount(const Context& ctx, const std::function<void(TaskSys)>& progress) override;
  Result<std::vector<int64_t>> GetTaskIds() override;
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

  // Not used by the program: the task of the path with the smallest id.
  Result<Task> GetTask(const std::string& path);
  void MarkRunning() {}

  // For the migration: one page of the tasks that have not succeeded, in id
  // order, and every session in id order.
  Result<std::vector<Task>> unfinishedTaskPage(int64_t offset, int64_t limit);
  Result<std::vector<SessionRecord>> allSessions();

 private:
  Error exec(const std::string& sql, const SqlParams& params);

  libs::Logger logger_;
  std::string dbPath_;
  std::unique_ptr<sqlDb> db_;
};

// Opens (creating when missing) the file for use and adds missing tables and
// columns.
Result<std::shared_ptr<taskRepoImpl>> newTaskRepo(const std::string& dbPath);

// Opens an existing file only to copy it, through a private copy (a journal
// left by a crash is rolled back there), nothing upgraded; a missing column
// reads as its zero value, a missing table as empty.
Result<std::shared_ptr<taskRepoImpl>> openTaskRepoForMigration(const std::string& dbPath);

}  // namespace orvane::sync::db
