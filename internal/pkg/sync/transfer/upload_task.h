// TransferUploadTask: uploads one task: makes a remote folder, or uploads
// one file (packed first into an encrypted transfer file when asked).
#pragma once

#include <memory>
#include <string>

#include "internal/pkg/plugins/interceptor/streams.h"
#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"
#include "internal/pkg/sync/transfer/transfer_task.h"

namespace orvane::sync {

class TransferUploadTask final : public transferTaskBase {
 public:
  TransferUploadTask(const TransferRunnerEnv& env, const FileTransferEntity& task);
  ~TransferUploadTask() override;
  void Run() override;

 private:
  Error upload(FileTransferEntity& task, structs::RemoteFileInfo& out);
  Result<std::unique_ptr<interceptor::File>> openFile(FileTransferEntity& task);
  Result<std::unique_ptr<interceptor::File>> packEtf(FileTransferEntity& task);
  void removeEtfWorkDir();

  TransferRunnerEnv env_;
  libs::Logger logger_;
  // The private folder the ETF file of this run is built in; removed with
  // all it holds at the end of the run, so nothing beside the user's files
  // is ever written or deleted.
  std::string etfWorkDir_;
};

}  // namespace orvane::sync
