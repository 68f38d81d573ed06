// BundleUploadTask: sends a group of queued uploads (a folder, its contents
// and its siblings) as one bundle.
//
// The bundle's tree, its joined byte stream, the parts and the matching of
// the created entries back to the tasks are the service client's own bundle
// pieces; this runner only feeds them the group's tasks and turns what comes
// back into one result per task.
#pragma once

#include <memory>
#include <vector>

#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"
#include "internal/pkg/sync/transfer/transfer_task.h"

namespace orvane::sync {

class BundleUploadTask final : public transferTaskBase {
 public:
  // `rest` must name every parent before its children (the store hands a
  // group out in that order).
  BundleUploadTask(const TransferRunnerEnv& env, const FileTransferEntity& first,
                   std::vector<FileTransferEntity> rest);
  void Run() override;

 private:
  BundleUploadResult upload();
  void onProgress(int64_t total, int64_t done, int64_t delta);

  TransferRunnerEnv env_;
  libs::Logger logger_;
  std::vector<FileTransferEntity> rest_;
};

}  // namespace orvane::sync
