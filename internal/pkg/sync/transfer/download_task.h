// TransferDownloadTask: downloads one task: makes a local folder, or
// fetches one remote file version (unpacking an encrypted transfer file
// when asked).
#pragma once

#include <string>

#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"
#include "internal/pkg/sync/transfer/transfer_task.h"

namespace orvane::sync {

class TransferDownloadTask final : public transferTaskBase {
 public:
  TransferDownloadTask(const TransferRunnerEnv& env, const FileTransferEntity& task);
  void Run() override;

 private:
  Error download(const FileTransferEntity& task);
  Error decryptEtf(const FileTransferEntity& task);
  // Whether the file at `local` is the remote version: its size and its
  // digest (a version without a digest of ours never counts).
  bool holdsVersion(const structs::Path& local, const structs::RemoteFileInfo& remote);

  TransferRunnerEnv env_;
  libs::Logger logger_;
  Download resume_;            // the resume record of this run, across its tries
  int64_t storedFinished_ = 0;  // FinishSize of the last record stored
};

}  // namespace orvane::sync
