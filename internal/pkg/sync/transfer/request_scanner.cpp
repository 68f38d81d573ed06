// The request scanner: runs the accepted sessions one after another.
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"

namespace orvane::sync {

void fileTransferManagerImpl::scanningLoop() {
  while (!ctx_.Done()) {
    std::optional<std::shared_ptr<TransferSession>> item = sessionQueue_->Read();
    if (!item) return;
    std::shared_ptr<TransferSession> session = std::move(*item);
    Assert(session && !session->Direction.empty(), "a transfer session without direction");
    if (session->Direction == structs::DirectionUp) {
      scanningUploadSession(session);
    } else {
      scanningDownloadSession(session);
    }
  }
}

namespace {

void sendUnsupported(fileTransferManagerImpl& m, const TransferSession& session, const char* what) {
  m.logger().Errorf("no %v in this build; session dropped: %v", what, session.Req.String());
  TaskScanning scanning;
  scanning.Msg = what;
  scanning.IsError = true;
  m.eventSender().Send(
      Event{EventFileTransferScanning, Json(m.livingData(session.Direction).DetailWithTaskScanning(scanning))});
}

}  // namespace

void fileTransferManagerImpl::scanningUploadSession(std::shared_ptr<TransferSession> session) {
  sendUnsupported(*this, *session, "upload scanning");
  endScanning(*session);
}

void fileTransferManagerImpl::scanningDownloadSession(std::shared_ptr<TransferSession> session) {
  sendUnsupported(*this, *session, "download scanning");
  endScanning(*session);
}

void fileTransferManagerImpl::doUploadAfterEdit(std::shared_ptr<TransferSession> session) {
  sendUnsupported(*this, *session, "upload scanning");
  endScanning(*session);
}

void fileTransferManagerImpl::doEditLocalSession(std::shared_ptr<TransferSession> session) {
  sendUnsupported(*this, *session, "edit-at-local");
  endScanning(*session);
}

void fileTransferManagerImpl::startNativeEditor(const FileTransferEntity& task) {
  logger_.Warningf("no native editor in this build for task %v", task.String());
}

}  // namespace orvane::sync
