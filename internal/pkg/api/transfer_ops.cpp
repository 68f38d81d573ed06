/*
 * Turns the control API's request records into the manager's own types, passes each to the shared
 * manager, and folds the outcome into a Result. An operation with nothing to return goes through
 * done, which gives an empty Json on success and a Fail holding the manager's error otherwise.
 * Uploads and downloads share one conversion, so the direction of a transfer lies solely in which
 * manager method is called.
 */
#include "internal/pkg/api/transfer_ops.h"

#include "libs/queue/queue.h"

namespace orvane::api {

namespace {

Result<Json> done(const Error& err) {
  if (err) return Fail(err);
  return Json();
}

}  // namespace

sync::TransferFileSource toManager(const TransferFileSource& in) {
  return sync::TransferFileSource{in.Path, in.RemoteFileId.Int64(), in.VersionId.Int64(), in.IsLibraryFile};
}

sync::TransferFileDest toManager(const TransferFileDest& in) {
  return sync::TransferFileDest{in.Path, in.RemoteFileId.Int64(), in.IsLibraryFile};
}

sync::FileTransferRequest toManager(const fileTransferRequest& in) {
  sync::FileTransferRequest out;
  out.Src.reserve(in.Src.size());
  for (const TransferFileSource& s : in.Src) out.Src.push_back(toManager(s));
  out.Dest = toManager(in.Dest);
  out.Encrypt = sync::TransferEncrypt{in.Encrypt.Scheme, in.Encrypt.Password};
  out.PostAction = sync::PostActionNone;
  return out;
}

// Dest and Encrypt keep their default values here, since the edit request supplies just the
// source; the post action is what sets this download apart from a plain one.
sync::FileTransferRequest toManager(const fileEditAtLocalRequest& in) {
  sync::FileTransferRequest out;
  out.Src = {toManager(in.Src)};
  out.PostAction = sync::PostActionEditAtLocal;
  return out;
}

transferOps::transferOps(std::shared_ptr<sync::FileTransferManager> manager) : manager_(std::move(manager)) {}

void transferOps::Stop(std::function<void()> stopped) {
  // The queue goes to the manager first and is then read, so stopped runs on the calling thread
  // and not before Read has returned.
  auto q = libs::NewQueue<std::string>();
  manager_->Stop(q);
  (void)q->Read();
  stopped();
}

Result<Json> transferOps::uploadFiles(const fileTransferRequest& in) { return done(manager_->UploadFiles(toManager(in))); }

Result<Json> transferOps::downloadFiles(const fileTransferRequest& in) {
  return done(manager_->DownloadFiles(toManager(in)));
}

Result<Json> transferOps::editAtLocal(const fileEditAtLocalRequest& in) {
  return done(manager_->DownloadFiles(toManager(in)));
}

Result<Json> transferOps::startTask(const taskIdInput& in) { return done(manager_->StartTask(in.TaskId, in.Direction)); }

Result<Json> transferOps::stopTask(const taskIdInput& in) { return done(manager_->StopTask(in.TaskId, in.Direction)); }

Result<Json> transferOps::startAllTask(const directionInput& in) { return done(manager_->StartAllTask(in.Direction)); }

// Stopping everything maps to the manager's pause call, whereas the cancel operations map to its
// delete calls.
Result<Json> transferOps::stopAllTask(const directionInput& in) { return done(manager_->PauseAllTask(in.Direction)); }

Result<Json> transferOps::cancelAllFileTransferTask(const directionInput& in) {
  return done(manager_->DeleteAllTask(in.Direction));
}

Result<Json> transferOps::cancelTask(const taskIdInput& in) { return done(manager_->DeleteTask(in.TaskId, in.Direction)); }

Result<Json> transferOps::listTransferItems(const transferListInput& in) {
  // The listing holds either the items or an error, so it must be tested before it is
  // dereferenced.
  auto listing = manager_->ListTask(in.Direction, in.Queue, in.Offset, in.Size);
  if (!listing) return Fail(listing.error());
  return Json(*listing);
}

// The kind of entries to clear is not told apart: the whole task log goes.
Result<Json> transferOps::clearTask(const clearTaskInput&) { return done(manager_->Clear()); }

Result<Json> transferOps::resetTransferConcurrent(const transferLimitInput& in) {
  // Both limits are replaced in one call, so a request has to carry the two values even when one
  // is unchanged.
  manager_->ResetTaskLimit(sync::TransferTaskLimit{in.UploadConcurrentLimit, in.DownloadConcurrentLimit});
  return Json();
}

}  // namespace orvane::api
