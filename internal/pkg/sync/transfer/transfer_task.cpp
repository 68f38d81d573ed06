/*
 * Carries the bookkeeping of a running transfer: its cancel reason, its byte counts and its single
 * final report. Progress callbacks go through progressStep, which feeds the shared totals and the
 * speed and says when sendProgress is due. The outcome leaves through report or reportBundle,
 * which share one flag. Tasks, reason and deleted ids sit behind one mutex, while the counters are
 * atomics.
 */
#include "internal/pkg/sync/transfer/transfer_task.h"

#include "internal/pkg/i18n/i18n.h"

namespace orvane::sync {

TransferCancelReasons TransferCancelReasons::New() {
  return TransferCancelReasons{
      Error::Sentinel(i18n::Tr("手动暂停")),
      Error::Sentinel("deleted"),
      Error::Sentinel("temporary-error"),
  };
}

// Members initialise in declaration order, so living_ and clock_ must stay declared before speed_
// and started_, which read them.
transferTaskBase::transferTaskBase(const Context& parent, FileTransferEntity task,
                                   std::shared_ptr<TransferLivingData> living, std::shared_ptr<libs::Clock> clock)
    : living_(std::move(living)),
      clock_(std::move(clock)),
      speed_(libs::speedometer::New(living_->Speedometer, clock_)),
      started_(clock_->Now()),
      task_(std::move(task)) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  task_.State = TaskStateRunning;
}

void transferTaskBase::Cancel(const Error& reason) {
  {
    // The reason is stored before the token fires, so code woken by the cancellation already finds
    // it. The lock is dropped first, so a cancel callback may read this runner's state.
    std::lock_guard lk(mu_);
    errUserSet_ = reason;
  }
  cancel_();
}

Error transferTaskBase::ErrUserSet() const {
  std::lock_guard lk(mu_);
  return errUserSet_;
}

void transferTaskBase::MarkDeleted(uint64_t taskId) {
  std::lock_guard lk(mu_);
  deleted_.insert(taskId);
}

std::set<uint64_t> transferTaskBase::DeletedTasks() const {
  std::lock_guard lk(mu_);
  return deleted_;
}

FileTransferTask::ProgressValue transferTaskBase::Progress() {
  return ProgressValue{speed_->Speed(), percent_.load()};
}

void transferTaskBase::RangeTaskEntity(const std::function<void(const FileTransferEntity&)>& fn) {
  // fn works on copies outside the lock, so it may call TaskEntity or Cancel without deadlocking
  // on mu_.
  std::vector<FileTransferEntity> all;
  {
    std::lock_guard lk(mu_);
    all.push_back(task_);
    all.insert(all.end(), taken_.begin(), taken_.end());
  }
  for (const auto& t : all) fn(t);
}

FileTransferEntity transferTaskBase::TaskEntity() {
  std::lock_guard lk(mu_);
  return task_;
}

void transferTaskBase::addTransferred(int64_t delta) {
  if (delta == 0) return;
  transferred_.fetch_add(delta);
  living_->FinishedSize.Add(delta);
  speed_->Store(delta);
}

bool transferTaskBase::progressStep(int64_t total, int64_t done, int64_t delta, bool countBytes) {
  if (countBytes) {
    int64_t prev = maxDone_.load();
    // A failed exchange reloads prev, so done is still above prev afterwards only if this thread
    // raised the maximum. With a maximum of 100, a resent step at 80 feeds the speed but not the
    // totals.
    while (done > prev && !maxDone_.compare_exchange_weak(prev, done)) {
    }
    if (done > prev) {
      transferred_.fetch_add(delta);
      living_->FinishedSize.Add(delta);
    }
    speed_->Store(delta);
  }
  const libs::Clock::TimePoint now = clock_->Now();
  std::lock_guard lk(mu_);
  if (done != 0 && done != total && lastProgress_ && now - *lastProgress_ <= std::chrono::seconds(1)) return false;
  lastProgress_ = now;
  // The division is on integers: 1 of 3 gives 33, and a total of 0 gives 0.
  percent_.store(total > 0 ? static_cast<double>(done * 100 / total) : 0.0);
  return true;
}

void transferTaskBase::sendProgress(EventSender& events, const std::string& msg, int64_t speed) {
  if (!events.Wanted()) return;
  TaskDetail d = newTaskDetail(TaskEntity(), msg);
  d.Progress = percent_.load();
  d.Speed = speed;
  events.Send(Event{EventFileTransfer, Json(living_->DetailWithTaskDetail(d))});
}

void transferTaskBase::updateTask(const std::function<void(FileTransferEntity&)>& fn) {
  std::lock_guard lk(mu_);
  fn(task_);
}

void transferTaskBase::setTaken(std::vector<FileTransferEntity> taken) {
  std::lock_guard lk(mu_);
  taken_ = std::move(taken);
  for (auto& t : taken_) t.State = TaskStateRunning;
}

void transferTaskBase::report(const structs::RemoteFileInfo& remote, const Error& err) {
  // exchange returns the old value, so of two racing callers one passes.
  if (reported_.exchange(true)) return;
  if (singleReport_) singleReport_(*this, remote, err);
}

void transferTaskBase::reportBundle(const BundleUploadResult& result) {
  if (reported_.exchange(true)) return;
  if (bundleReport_) bundleReport_(*this, result);
}

}  // namespace orvane::sync
