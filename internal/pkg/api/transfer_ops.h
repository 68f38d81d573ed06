// The transfer operations of the control API over the transfer manager of
// a login: the API's records become the manager's, and each operation is
// one call of the manager.
#pragma once

#include <memory>

#include "internal/pkg/api/executor.h"
#include "internal/pkg/sync/transfer/file_transfer_manager.h"

namespace orvane::api {

// The manager's records of the API's; ids absent in the request are 0.
sync::TransferFileSource toManager(const TransferFileSource& in);
sync::TransferFileDest toManager(const TransferFileDest& in);
sync::FileTransferRequest toManager(const fileTransferRequest& in);
// A download of the one source, opened in its editor once it is here.
sync::FileTransferRequest toManager(const fileEditAtLocalRequest& in);

class transferOps final : public FileTransferManager {
 public:
  explicit transferOps(std::shared_ptr<sync::FileTransferManager> manager);

  void Stop(std::function<void()> stopped) override;

  Result<Json> uploadFiles(const fileTransferRequest& in) override;
  Result<Json> downloadFiles(const fileTransferRequest& in) override;
  Result<Json> startTask(const taskIdInput& in) override;
  Result<Json> stopTask(const taskIdInput& in) override;
  Result<Json> startAllTask(const directionInput& in) override;
  Result<Json> stopAllTask(const directionInput& in) override;
  Result<Json> cancelAllFileTransferTask(const directionInput& in) override;
  Result<Json> cancelTask(const taskIdInput& in) override;
  Result<Json> listTransferItems(const transferListInput& in) override;
  Result<Json> clearTask(const clearTaskInput& in) override;
  Result<Json> resetTransferConcurrent(const transferLimitInput& in) override;
  Result<Json> editAtLocal(const fileEditAtLocalRequest& in) override;

 private:
  const std::shared_ptr<sync::FileTransferManager> manager_;
};

}  // namespace orvane::api
