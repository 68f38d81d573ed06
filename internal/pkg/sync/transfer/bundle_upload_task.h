// BundleUploadTask: sends a group of queued uploads (a folder, its contents
// and its siblings) as one bundle.
//
// The bundle's tree, its joined byte stream, the parts and the matching of
// the created entries back to the tasks are the service client's own bundle
// pieces; this runner only feeds them the group's tasks and turns what comes
// back into one result per task.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"
#include "internal/pkg/sync/transfer/transfer_task.h"
#include "sdk/api/v3/bundle_upload.h"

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
  // Sends one tree into `remoteParent` and adds its members' results.
  void sendTree(sdk::v3::S3UploadAPI& s3, BundleUploadApi& api, sdk::v3::bundleTree& tree, int64_t remoteParent,
                Error& overall, BundleUploadResult& out);
  // The entry of `folder` (listed once per bundle, into `listed`) that
  // stands for the task: a folder of its name, or a file of its name, size
  // and content digest. Nothing when there is none.
  Result<std::optional<structs::RemoteFileInfo>> findOnService(
      std::map<int64_t, std::vector<structs::RemoteFileInfo>>& listed, int64_t folder, const FileTransferEntity& t);
  void onProgress(int64_t total, int64_t done, int64_t delta);

  TransferRunnerEnv env_;
  libs::Logger logger_;
  std::vector<FileTransferEntity> rest_;
  // The bytes of all the bundle's trees, and of those sent before the
  // current one: the progress of the whole run.
  int64_t progressTotal_ = 0;
  int64_t progressBase_ = 0;
};

}  // namespace orvane::sync
