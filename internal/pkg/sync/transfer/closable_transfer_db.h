// The transfer store as the manager holds it: every call and the close are
// serialised against each other, so a runner or an API call that reaches
// the store while the manager stops gets an error, never a closed engine.
#pragma once

#include <memory>
#include <shared_mutex>

#include "internal/pkg/sync/file_transfer_db.h"

namespace orvane::sync {

// What every call answers once the store is closed.
extern const Error ErrTransferDbClosed;  // "file-transfer db closed"

class closableTransferDb : public FileTransferDB {
 public:
  explicit closableTransferDb(std::shared_ptr<FileTransferDB> inner) : inner_(std::move(inner)) {}

  // Waits for the calls in progress, then closes the store once.
  void Close() override;

  Error DeleteDownload(uint64_t taskId) override;
  Error DeleteUpload(uint64_t taskId) override;
  Result<Download> GetDownload(uint64_t taskId) override;
  Result<UploadWithParts> GetUpload(uint64_t taskId) override;
  Error StoreDownload(uint64_t taskId, const Download& record) override;
  Error StoreS3etag(uint64_t taskId, const S3etag& part) override;
  Error StoreUpload(uint64_t taskId, const Upload& record) override;

  Result<FileTransferEntity> CreateTask(FileTransferEntity task) override;
  Result<std::vector<std::string>> DelAllDownloadTask() override;
  Error DelAllUploadTask() override;
  Error DelLogs() override;
  Result<TaskDelResult> DelTask(const FileTransferEntityRef& ref) override;
  Result<FileTransferInfo> GetFileTransferInfo() override;
  Result<FileTransferEntity> GetOneWaitingDownloadTask() override;
  Result<FileTransferEntity> GetOneWaitingUploadTask() override;
  Result<FileTransferEntity> GetParentUploadTask(uint64_t taskId) override;
  Result<FileTransferEntity> GetTaskFromUnfinished(const FileTransferEntityRef& ref) override;
  Result<FileTransferUnfinishedStatistic> GetUnfinishedStatistic(const structs::Direction& direction) override;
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
  Result<uint64_t> NextTaskId() override;
  Error PauseAllTask(const structs::Direction& direction, const std::string& msg) override;
  Result<TaskPauseResult> PauseTask(const FileTransferEntityRef& ref) override;
  // onFailed runs inside the call: it must not call the store.
  Result<TaskProcessInfo> ProcessFailBundleUpload(const std::vector<BundleUploadItemResult>& items,
                                                  const std::string& errMsg,
                                                  const std::function<void(const FileTransferEntity&)>& onFailed) override;
  Result<TaskProcessInfo> ProcessSuccessBundleUpload(const std::vector<BundleUploadItemResult>& items) override;
  Error ProcessTask(FileTransferEntity task, const TaskResult& result) override;
  Error ProcessTasks(const std::vector<std::pair<FileTransferEntity, TaskResult>>& runs) override;
  Result<int64_t> RestoreRunningTask() override;
  Error ResumeAllFailTaskTask(const structs::Direction& direction) override;
  Error ResumeAllPausedTask(const structs::Direction& direction) override;
  Error SetFileTransferState(const structs::Direction& direction, const FileTransferState& state) override;
  Result<RetryResult> SetRetryTask(const FileTransferEntityRef& ref) override;
  void StoreDownloadingFile(uint64_t taskId, const std::string& path) override;
  Result<std::vector<FileTransferEntity>> TryTakeSiblingsAndDescendantUploadTask(
      const PrepareBundleUploadInput& input) override;
  Result<std::vector<uint64_t>> RunningTaskIds(const structs::Direction& direction) override;

 private:

  std::shared_mutex mu_;
  bool closed_ = false;  // guarded by mu_
  std::shared_ptr<FileTransferDB> inner_;
};

}  // namespace orvane::sync
