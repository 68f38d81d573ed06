/*
 * Keeps the running totals of one transfer direction and turns them into TransferDetail snapshots.
 * UpdateWith counts finished tasks down; when none is left, UpdateState moves the totals into
 * finished_ and zeroes the live counters. Detail falls back on finished_ while those counters are
 * empty, and the other Detail variants build on its result.
 */
#include "internal/pkg/sync/transfer/living_data.h"

#include <algorithm>

#include <chrono>

namespace orvane::sync {

TransferLivingData::TransferLivingData(structs::Direction direction, std::shared_ptr<libs::Clock> clock)
    : Direction(std::move(direction)), StartTime(clock->Now()), Speedometer(libs::speedometer::New(nullptr, clock)) {}

// The state is held as one flag, so a value other than paused reads back as running.
void TransferLivingData::SetState(const FileTransferState& s) { paused_.store(s == FileTransferStatePaused); }

FileTransferState TransferLivingData::State() const {
  return paused_.load() ? FileTransferStatePaused : FileTransferStateRunning;
}

TransferDetail TransferLivingData::Detail() const {
  TransferDetail d;
  d.Direction = Direction;
  d.TransferState = State();
  d.AllFileAndFolder = AllFiles.Get() + AllFolders.Get();
  d.TotalSize = TotalSize.Get();
  d.FinishedSize = FinishedSize.Get();
  d.RemainFiles = RemainFiles.Get();
  d.RemainFolders = RemainFolders.Get();
  // Only a fully empty set of counters falls back on the saved batch. One counted file or folder
  // is enough to show the live numbers again.
  if (d.AllFileAndFolder == 0 && d.RemainFiles == 0 && d.RemainFolders == 0) {
    std::lock_guard lk(finishedMu_);
    if (finished_) {
      d.AllFileAndFolder = finished_->allFiles + finished_->allFolders;
      d.TotalSize = finished_->totalSize;
      d.FinishedSize = finished_->finishedSize;
    }
  }
  // Bytes sent again after a failed try, or taken back twice, must not
  // show as more than everything or less than nothing.
  d.FinishedSize = std::clamp<int64_t>(d.FinishedSize, 0, std::max<int64_t>(d.TotalSize, 0));
  // Whole percent, rounded down: 999 of 1000 bytes gives 99, so 100 appears only when both sizes
  // are equal. A batch with no bytes, such as folders alone, stays at 0.
  d.Progress = d.TotalSize > 0 ? d.FinishedSize * 100 / d.TotalSize : 0;
  d.Speed = Speedometer->Speed();
  d.StartTime = std::chrono::duration_cast<std::chrono::seconds>(StartTime.time_since_epoch()).count();
  d.FinishTime = kUnsetTimeUnix;
  d.Msg = Msg();
  return d;
}

TransferDetail TransferLivingData::DetailWithTaskDetail(const TaskDetail& task) const {
  TransferDetail d = Detail();
  d.TaskDetail = task;
  return d;
}

TransferDetail TransferLivingData::DetailWithMsg(const std::string& msg) const {
  TransferDetail d = Detail();
  d.Msg = msg;
  return d;
}

TransferDetail TransferLivingData::DetailWithTaskScanning(const TaskScanning& scanning) const {
  TransferDetail d = Detail();
  d.TaskScanning = scanning;
  return d;
}

void TransferLivingData::UpdateWith(const FileTransferEntity& task) {
  if (task.IsDir()) {
    RemainFolders.SubtractOne();
  } else {
    RemainFiles.SubtractOne();
  }
}

bool TransferLivingData::HasRemainTasks() const { return RemainFiles.Get() + RemainFolders.Get() > 0; }

// Leaves finished_ alone, since UpdateState fills it just before this call. Both callers already
// hold finishedMu_, which is not recursive, so it must not be locked here.
void TransferLivingData::clearCounters() {
  AllFiles.Set(0);
  AllFolders.Set(0);
  TotalSize.Set(0);
  FinishedSize.Set(0);
  RemainFiles.Set(0);
  RemainFolders.Set(0);
  Speedometer->Reset();
  pauseByBrokenNetwork_.store(false);
  SetState(FileTransferStateRunning);
}

void TransferLivingData::Clear() {
  std::lock_guard lk(finishedMu_);
  finished_.reset();
  clearCounters();
}

// With three files done and none remaining, the first call saves allFiles = 3 and zeroes the
// counters. A second call finds 0 + 0 and keeps that saved batch instead of overwriting it with
// zeros.
void TransferLivingData::UpdateState() {
  std::lock_guard lk(finishedMu_);
  if (HasRemainTasks()) {
    finished_.reset();  // the next batch is under way
    return;
  }
  // A batch already cleared (a later outcome, a delete) keeps what it showed.
  if (AllFiles.Get() + AllFolders.Get() > 0) {
    finished_ = finishedBatch{AllFiles.Get(), AllFolders.Get(), TotalSize.Get(), FinishedSize.Get()};
  }
  clearCounters();
}

std::string TransferLivingData::Msg() const {
  std::lock_guard lk(msgMu_);
  return msg_;
}

void TransferLivingData::SetMsg(std::string msg) {
  std::lock_guard lk(msgMu_);
  msg_ = std::move(msg);
}

}  // namespace orvane::sync
