/*
 * Passes store calls on to an inner store for as long as that store is open. Each forwarding
 * method takes the mutex shared, checks the closed flag and calls the inner store before letting
 * go, while Close takes the mutex exclusively, so the inner store cannot be closed in the middle
 * of a call. Shared holders don't exclude one another: calls from several threads reach the inner
 * store at the same time, and any ordering between them is its own business. Once closed, the
 * wrapper stays closed, and calls that return a value answer with one common error.
 */
#include "internal/pkg/sync/transfer/closable_transfer_db.h"

#include <mutex>
#include <utility>

namespace orvane::sync {

// The header's extern declaration gives this constant external linkage, so other files refer to
// this same object; without it a namespace-level const would be local to this file.
const Error ErrTransferDbClosed = Error::Sentinel("file-transfer db closed");

// The exclusive lock is granted only when no forwarded call is running, so a long call delays the
// close. It must not be reached from a callback that runs inside a forwarded call: that thread
// still holds the mutex shared and would wait for itself.
void closableTransferDb::Close() {
  std::unique_lock lk(mu_);
  // A second close does nothing. If it comes while the first is still running, it waits for the
  // lock and so returns only after the inner store has been closed.
  if (closed_) return;
  closed_ = true;
  inner_->Close();
}

Error closableTransferDb::DeleteDownload(uint64_t taskId) {
  // The lock comes before the check and lasts until the result has been built. Checking first
  // would let Close slip in between, and the call would reach a closed store. The other methods
  // depend on the same order.
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->DeleteDownload(taskId);
}

Error closableTransferDb::DeleteUpload(uint64_t taskId) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->DeleteUpload(taskId);
}

Result<Download> closableTransferDb::GetDownload(uint64_t taskId) {
  std::shared_lock lk(mu_);
  // Methods returning a Result wrap the error in Fail; those returning a plain Error hand it back
  // as it is.
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->GetDownload(taskId);
}

// The return type stands before the class name, outside class scope, so the nested type has to be
// qualified here although the header can use its short name.
Result<TaskProgressDB::UploadWithParts> closableTransferDb::GetUpload(uint64_t taskId) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->GetUpload(taskId);
}

Error closableTransferDb::StoreDownload(uint64_t taskId, const Download& record) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->StoreDownload(taskId, record);
}

Error closableTransferDb::StoreS3etag(uint64_t taskId, const S3etag& part) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->StoreS3etag(taskId, part);
}

Error closableTransferDb::StoreUpload(uint64_t taskId, const Upload& record) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->StoreUpload(taskId, record);
}

Result<FileTransferEntity> closableTransferDb::CreateTask(FileTransferEntity task) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  // The task was taken by value and is moved on, which avoids a second copy. When the store is
  // closed it is simply dropped.
  return inner_->CreateTask(std::move(task));
}

Result<std::vector<std::string>> closableTransferDb::DelAllDownloadTask() {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->DelAllDownloadTask();
}

Error closableTransferDb::DelAllUploadTask() {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->DelAllUploadTask();
}

Error closableTransferDb::DelLogs() {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->DelLogs();
}

Result<TaskDelResult> closableTransferDb::DelTask(const FileTransferEntityRef& ref) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->DelTask(ref);
}

Result<FileTransferInfo> closableTransferDb::GetFileTransferInfo() {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->GetFileTransferInfo();
}

Result<FileTransferEntity> closableTransferDb::GetOneWaitingDownloadTask() {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->GetOneWaitingDownloadTask();
}

Result<FileTransferEntity> closableTransferDb::GetOneWaitingUploadTask() {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->GetOneWaitingUploadTask();
}

Result<FileTransferEntity> closableTransferDb::GetParentUploadTask(uint64_t taskId) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->GetParentUploadTask(taskId);
}

Result<FileTransferEntity> closableTransferDb::GetTaskFromUnfinished(const FileTransferEntityRef& ref) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->GetTaskFromUnfinished(ref);
}

Result<FileTransferUnfinishedStatistic> closableTransferDb::GetUnfinishedStatistic(const structs::Direction& direction) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->GetUnfinishedStatistic(direction);
}

// The offset and limit go through unchecked, so negative or oversized values are for the inner
// store to deal with.
Result<std::vector<FileTransferEntity>> closableTransferDb::ListTasks(const structs::Direction& direction, const TaskQueue& queue, int offset, int limit) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->ListTasks(direction, queue, offset, limit);
}

Error closableTransferDb::MarkTaskRunning(const FileTransferEntityRef& ref) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->MarkTaskRunning(ref);
}

// When the inner store runs take during the call, it runs with the mutex held shared. It must
// therefore not call this object again, and a slow callback holds up Close.
Result<std::vector<FileTransferEntity>> closableTransferDb::TakeWaitingTasks(
    const structs::Direction& direction, size_t limit, const std::function<TakeAnswer(FileTransferEntity&)>& take) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->TakeWaitingTasks(direction, limit, take);
}

// The lock covers one call, not a sequence. Close may come between MarkTaskRunning and this call,
// which then answers with the closed error and leaves the task as it was.
Error closableTransferDb::RequeueRunningTask(const FileTransferEntityRef& ref) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->RequeueRunningTask(ref);
}

// The record is an opaque string here: it is neither parsed nor checked on its way through.
Error closableTransferDb::StoreScanSession(uint64_t id, const std::string& record) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->StoreScanSession(id, record);
}

Error closableTransferDb::StoreScanProgress(uint64_t id, const std::string& progress) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->StoreScanProgress(id, progress);
}

Error closableTransferDb::DeleteScanSession(uint64_t id) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->DeleteScanSession(id);
}

Result<std::vector<FileTransferDB::KeptScanSession>> closableTransferDb::ListScanSessions() {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->ListScanSessions();
}

Result<uint64_t> closableTransferDb::NextTaskId() {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->NextTaskId();
}

Error closableTransferDb::PauseAllTask(const structs::Direction& direction, const std::string& msg) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->PauseAllTask(direction, msg);
}

Result<TaskPauseResult> closableTransferDb::PauseTask(const FileTransferEntityRef& ref) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->PauseTask(ref);
}

// The ban on store calls in onFailed comes from this lock: a thread may not take a
// std::shared_mutex it already holds, even shared. With a Close waiting, the second lock could
// block for good.
Result<TaskProcessInfo> closableTransferDb::ProcessFailBundleUpload(const std::vector<BundleUploadItemResult>& items, const std::string& errMsg, const std::function<void(const FileTransferEntity&)>& onFailed) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->ProcessFailBundleUpload(items, errMsg, onFailed);
}

Result<TaskProcessInfo> closableTransferDb::ProcessSuccessBundleUpload(const std::vector<BundleUploadItemResult>& items) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->ProcessSuccessBundleUpload(items);
}

Error closableTransferDb::ProcessTask(FileTransferEntity task, const TaskResult& result) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->ProcessTask(std::move(task), result);
}

// The whole batch goes through under one lock, so Close comes before or after it and never between
// two of its runs.
Error closableTransferDb::ProcessTasks(const std::vector<std::pair<FileTransferEntity, TaskResult>>& runs) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->ProcessTasks(runs);
}

// After the close the caller gets an error and not a count of 0, so the two cannot be confused.
Result<int64_t> closableTransferDb::RestoreRunningTask() {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->RestoreRunningTask();
}

Error closableTransferDb::ResumeAllFailTaskTask(const structs::Direction& direction) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->ResumeAllFailTaskTask(direction);
}

Error closableTransferDb::ResumeAllPausedTask(const structs::Direction& direction) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->ResumeAllPausedTask(direction);
}

Error closableTransferDb::SetFileTransferState(const structs::Direction& direction, const FileTransferState& state) {
  std::shared_lock lk(mu_);
  if (closed_) return ErrTransferDbClosed;
  return inner_->SetFileTransferState(direction, state);
}

Result<RetryResult> closableTransferDb::SetRetryTask(const FileTransferEntityRef& ref) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->SetRetryTask(ref);
}

// There is no return value to carry an error, so after the close the path is dropped without
// notice. A caller that has to know must learn it from another call.
void closableTransferDb::StoreDownloadingFile(uint64_t taskId, const std::string& path) {
  std::shared_lock lk(mu_);
  if (!closed_) inner_->StoreDownloadingFile(taskId, path);
}

Result<std::vector<FileTransferEntity>> closableTransferDb::TryTakeSiblingsAndDescendantUploadTask( const PrepareBundleUploadInput& input) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->TryTakeSiblingsAndDescendantUploadTask(input);
}

// The ids are returned by value and stay valid after a close, but they describe the moment of the
// call: the lock is gone once the caller reads them.
Result<std::vector<uint64_t>> closableTransferDb::RunningTaskIds(const structs::Direction& direction) {
  std::shared_lock lk(mu_);
  if (closed_) return Fail(ErrTransferDbClosed);
  return inner_->RunningTaskIds(direction);
}

}  // namespace orvane::sync
