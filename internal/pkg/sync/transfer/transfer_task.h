// The contract of a transfer runner, and the state every runner shares.
//
// A runner carries one task (or, for a bundle upload, several), runs on a
// pool thread and reports exactly once through the report function it was
// built with. It is stopped from outside by Cancel with a reason; the
// reason, when set, decides the outcome whatever the runner reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/file_transfer_db.h"
#include "internal/pkg/sync/transfer/living_data.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/speedometer/speedometer.h"

namespace orvane::sync {

// Why a runner was stopped from outside. Made once per manager.
struct TransferCancelReasons {
  // Stopped by the user: the task ends "paused". Its text is the
  // translation current when the manager starts.
  Error ManualPaused;
  // Deleted by the user: the task's records are removed.
  Error Delete;
  // The network broke: the task ends "fail" with no message and waits for
  // the network to come back.
  Error PausedByTemporaryError;

  static TransferCancelReasons New();
};

class FileTransferTask {
 public:
  virtual ~FileTransferTask() = default;

  // Remembers the reason (a later reason replaces an earlier one) and
  // cancels the runner's token.
  virtual void Cancel(const Error& reason) = 0;
  struct ProgressValue {
    int64_t Speed = 0;     // bytes per second
    double Percent = 0;
  };
  virtual ProgressValue Progress() = 0;
  // Calls fn once for every task the runner carries.
  virtual void RangeTaskEntity(const std::function<void(const FileTransferEntity&)>& fn) = 0;
  // Does the work and reports once.
  virtual void Run() = 0;
  // The first (or only) task.
  virtual FileTransferEntity TaskEntity() = 0;
};

class transferTaskBase;

// The result of a bundle upload: a failure of the whole bundle, and one
// item per task it carried.
struct BundleUploadResult {
  Error Err;
  std::vector<BundleUploadItemResult> Items;
};

// How runners report. Called on the runner's thread.
using SingleTaskReport = std::function<void(transferTaskBase& runner, const structs::RemoteFileInfo& remote,
                                            const Error& err)>;
using BundleTaskReport = std::function<void(transferTaskBase& runner, const BundleUploadResult& result)>;

// The state every runner shares: its own token and cancel reason, its own
// speedometer chained to the direction's, the bytes it added to the
// direction's FinishedSize, its progress and its timing.
class transferTaskBase : public FileTransferTask, public std::enable_shared_from_this<transferTaskBase> {
 public:
  transferTaskBase(const Context& parent, FileTransferEntity task, std::shared_ptr<TransferLivingData> living,
                   std::shared_ptr<libs::Clock> clock);

  void Cancel(const Error& reason) override;
  ProgressValue Progress() override;
  void RangeTaskEntity(const std::function<void(const FileTransferEntity&)>& fn) override;
  FileTransferEntity TaskEntity() override;

  // The reason given to Cancel; success when none.
  Error ErrUserSet() const;
  // Remembers that the user deleted this one of the tasks the runner
  // carries. A bundle cannot leave one file out of its stream, so it stops
  // as a whole; only the tasks named here are deleted, the others go back
  // to the queue.
  void MarkDeleted(uint64_t taskId);
  std::set<uint64_t> DeletedTasks() const;
  // Bytes this runner added to the direction's FinishedSize.
  int64_t Transferred() const { return transferred_.load(); }
  // Time since the runner was built.
  libs::Clock::Duration Elapsed() const { return clock_->Now() - started_; }

  // Set by the report when the outcome is written to the store later, by
  // the manager's recorder: the task stays in the running table until then.
  void SetRecordedLater() { recordedLater_.store(true); }
  bool RecordedLater() const { return recordedLater_.load(); }

  void SetSingleReport(SingleTaskReport fn) { singleReport_ = std::move(fn); }
  void SetBundleReport(BundleTaskReport fn) { bundleReport_ = std::move(fn); }

 protected:
  const Context& ctx() const { return ctx_; }
  TransferLivingData& living() { return *living_; }
  const std::shared_ptr<libs::Clock>& clock() const { return clock_; }
  // Counts bytes moved: into this runner's speed (and so the direction's),
  // the direction's FinishedSize and Transferred.
  void addTransferred(int64_t delta);
  void setPercent(double percent) { percent_.store(percent); }
  // One progress step (total, done, delta) of a transfer: bytes beyond the
  // largest `done` seen so far count once toward the direction's
  // FinishedSize and Transferred (a resent part does not count again), and
  // every delta feeds the speed; without countBytes (hashing) only the
  // timing applies. True when an event is due (at 0 bytes, at the end, or a
  // second after the last one); the percent is then brought up to date.
  bool progressStep(int64_t total, int64_t done, int64_t delta, bool countBytes);
  // A "file-transfer" event of the task with the message, the speed and
  // the current percent.
  void sendProgress(EventSender& events, const std::string& msg, int64_t speed);
  int64_t speed() const { return speed_->Speed(); }
  // Changes the runner's copy of the task (under its lock).
  void updateTask(const std::function<void(FileTransferEntity&)>& fn);
  // The report, once; later calls do nothing.
  void report(const structs::RemoteFileInfo& remote, const Error& err);
  void reportBundle(const BundleUploadResult& result);
  // The tasks a bundle carries besides the first; empty for single tasks.
  void setTaken(std::vector<FileTransferEntity> taken);

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<TransferLivingData> living_;
  std::shared_ptr<libs::Clock> clock_;
  std::shared_ptr<libs::Speedometer> speed_;
  const libs::Clock::TimePoint started_;
  std::atomic<int64_t> transferred_ = 0;
  std::atomic<double> percent_ = 0;
  std::atomic<bool> reported_ = false;
  std::atomic<bool> recordedLater_ = false;
  std::atomic<int64_t> maxDone_ = 0;
  SingleTaskReport singleReport_;
  BundleTaskReport bundleReport_;

  mutable std::mutex mu_;
  Error errUserSet_;                     // guarded by mu_
  std::set<uint64_t> deleted_;           // guarded by mu_
  FileTransferEntity task_;              // guarded by mu_
  std::vector<FileTransferEntity> taken_;  // guarded by mu_
  std::optional<libs::Clock::TimePoint> lastProgress_;  // guarded by mu_
};

}  // namespace orvane::sync
