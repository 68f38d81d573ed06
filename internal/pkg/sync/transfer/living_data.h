// TransferLivingData: the live counters and state of one transfer direction.
//
// Dispatchers, runners, callbacks and API calls all touch it at once: the
// counters and the state are atomics, the network-break flag too, and the
// message sits behind a mutex of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/pkg/sync/transfer/transfer_records.h"
#include "libs/atomic/int64.h"
#include "libs/clock/clock.h"
#include "libs/speedometer/speedometer.h"

namespace orvane::sync {

class TransferLivingData {
 public:
  TransferLivingData(structs::Direction direction, std::shared_ptr<libs::Clock> clock);

  const structs::Direction Direction;

  void SetState(const FileTransferState& s);
  FileTransferState State() const;

  TransferDetail Detail() const;
  TransferDetail DetailWithTaskDetail(const TaskDetail& task) const;
  TransferDetail DetailWithMsg(const std::string& msg) const;
  TransferDetail DetailWithTaskScanning(const TaskScanning& scanning) const;

  // One task of the batch is done: a folder counts down the folders, anything
  // else the files.
  void UpdateWith(const FileTransferEntity& task);
  bool HasRemainTasks() const;
  // Starts a new batch: the counters are zeroed, the speed reset, the
  // network-break mark cleared and the state set "running". The start time
  // and the message stay.
  void Clear();
  // Clear, once nothing remains. The details go on showing the finished
  // batch (all of it done) until a task of the next one is counted, so that
  // a caller that waits for "all N done" sees it.
  void UpdateState();

  bool PauseByBrokenNetwork() const { return pauseByBrokenNetwork_.load(); }
  void SetPauseByBrokenNetwork(bool v) { pauseByBrokenNetwork_.store(v); }
  std::string Msg() const;
  void SetMsg(std::string msg);

  libs::Int64 AllFiles;
  libs::Int64 AllFolders;
  libs::Int64 TotalSize;
  libs::Int64 FinishedSize;
  libs::Int64 RemainFiles;
  libs::Int64 RemainFolders;
  const libs::Clock::TimePoint StartTime;
  // The direction's speed; every runner's own speedometer feeds it.
  const std::shared_ptr<libs::Speedometer> Speedometer;

 private:
  void clearCounters();

  // The totals of the last batch that ran to its end, shown while no task
  // of a new batch is counted.
  struct finishedBatch {
    int64_t allFiles = 0, allFolders = 0, totalSize = 0, finishedSize = 0;
  };
  mutable std::mutex finishedMu_;
  std::optional<finishedBatch> finished_;  // guarded by finishedMu_
  std::atomic<bool> paused_ = false;  // the state: "paused" when set
  std::atomic<bool> pauseByBrokenNetwork_ = false;
  mutable std::mutex msgMu_;
  std::string msg_;  // guarded by msgMu_
};

}  // namespace orvane::sync
