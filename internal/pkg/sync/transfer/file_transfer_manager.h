// FileTransferManager: the persistent upload and download queue of a login.
//
// Requests from the user become persisted tasks; two dispatchers hand the
// waiting tasks to bounded pools of runners, and the outcome of every run
// is recorded in the transfer store, so that what the user asked for
// survives restarts, network loss and pauses and finishes exactly once.
// One manager exists per login of the primary back end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/pkg/sync/file_transfer_db.h"
#include "internal/pkg/sync/transfer/transfer_records.h"
#include "libs/core/error.h"
#include "libs/queue/queue.h"

namespace orvane::sync {

class Holder;

class FileTransferManager {
 public:
  virtual ~FileTransferManager() = default;

  // Deletes the task log.
  virtual Error Clear() = 0;
  // Deletes every task of the direction, cancelling its scans and runners.
  virtual Error DeleteAllTask(const structs::Direction& direction) = 0;
  // Deletes a task and its descendants; a running one is cancelled and
  // removes itself.
  virtual Error DeleteTask(uint64_t id, const structs::Direction& direction) = 0;
  // Accepts a download request; it is scanned later.
  virtual Error DownloadFiles(FileTransferRequest req) = 0;
  // queue: "pending", "running", "unfinished" or "success" (the task log).
  virtual Result<ListTaskResult> ListTask(const structs::Direction& direction, const TaskQueue& queue, int offset,
                                          int size) = 0;
  virtual Error PauseAllTask(const structs::Direction& direction) = 0;
  // Resizes both pools; running work is not interrupted.
  virtual void ResetTaskLimit(const TransferTaskLimit& limit) = 0;
  virtual Error StartAllTask(const structs::Direction& direction) = 0;
  // Puts a paused or failed task and its descendants back to waiting.
  virtual Error StartTask(uint64_t id, const structs::Direction& direction) = 0;
  virtual FileTransferManagerState Status() = 0;
  // Stops the manager: "stopped" is sent on the queue once every thread it
  // owns has ended and the store is closed. Later calls are answered too.
  virtual void Stop(std::shared_ptr<libs::Queue<std::string>> stopped) = 0;
  // Pauses a task: cancels it when it runs, else pauses it in the store.
  virtual Error StopTask(uint64_t id, const structs::Direction& direction) = 0;
  // Checks the sources and accepts an upload request; it is scanned later.
  virtual Error UploadFiles(FileTransferRequest req) = 0;
};

// Kept for the caller; the manager never calls it.
using TransferStatusHandler = std::function<void(const std::string&)>;

// Builds the manager, restores the persisted queues and starts it. When the
// restore fails the manager comes back together with the error, its store
// closed and nothing started; any other failure gives no manager.
std::pair<std::shared_ptr<FileTransferManager>, Error> NewFileTransferManager(std::shared_ptr<Holder> holder,
                                                                              TransferStatusHandler statusHandler,
                                                                              TransferTaskLimit limit);

}  // namespace orvane::sync
