/*
 * Turns byte counts into percentages, and percentages into front-end events. A progressbar filters
 * the counts of one transfer, while passProgress adds up the shares of a pass's jobs under one
 * mutex. The propagator plans its jobs before they run, reports moved bytes and ended jobs, and
 * copies percent() into the transferCounters that the message builders read. The event functions
 * wrap the finished message as JSON under its event name.
 */
#include "internal/pkg/sync/twoway/progressbar.h"

#include "internal/pkg/i18n/i18n.h"
#include "libs/bytestool/readable.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

Event NewScanEvent(const OrvaneScanMessage& msg) { return Event{EventScanFileMessage, Json(msg)}; }
Event NewHashEvent(const OrvaneMessage& msg) { return Event{EventHashFileMessage, Json(msg)}; }
Event NewFileEvent(const OrvaneMessage& msg) { return Event{EventFileMessage, Json(msg)}; }

// Division truncates, so 999 of 1000 gives 99 and 100 appears only once done reaches total. The
// result is not capped here; passProgress::percent clamps it.
int percentOf(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  return static_cast<int>(done * 100 / total);
}

// A conflict is judged by its ConflictInstruction alone, whatever its Direction. A negative size
// counts as 0, so it cannot lower a total.
int64_t plannedTransferBytes(const structs::OrvaneItem& item) {
  if (!item.IsFile()) return 0;
  const structs::Instruction& ins = item.Instruction;
  bool moves = false;
  if (ins == structs::InstructionNew || ins == structs::InstructionUpdate || ins == structs::InstructionChangeType) {
    moves = item.Direction == structs::DirectionUp || item.Direction == structs::DirectionDown;
  } else if (ins == structs::InstructionConflict) {
    moves = item.ConflictInstruction == structs::InstructionNew || item.ConflictInstruction == structs::InstructionUpdate;
  }
  return moves ? std::max<int64_t>(item.Size, 0) : 0;
}

// A larger plan can also raise the counted bytes. With 100 planned and 130 moved, 100 count;
// planning 50 more makes that 130 and adds 30 to doneBytes_.
void passProgress::plan(jobKey job, int64_t bytes) {
  std::lock_guard lk(mu_);
  jobShare& s = jobs_[job];
  bytes = std::max<int64_t>(bytes, 0);
  const int64_t before = s.counted();
  s.planned += bytes;
  totalBytes_ += bytes;
  doneBytes_ += s.counted() - before;
}

void passProgress::moved(jobKey job, int64_t delta) {
  std::lock_guard lk(mu_);
  jobShare& s = jobs_[job];
  const int64_t before = s.counted();
  // The sum is kept even above the plan, since counted() does the capping and a later plan may
  // take in the surplus.
  s.moved += delta;
  doneBytes_ += s.counted() - before;
}

void passProgress::settle(jobKey job) {
  std::lock_guard lk(mu_);
  jobShare& s = jobs_[job];
  // Settling twice must not raise settledJobs_ again, or the share of ended jobs would come out
  // too high.
  if (s.settled) return;
  const int64_t before = s.counted();
  s.settled = true;
  ++settledJobs_;
  doneBytes_ += s.counted() - before;
}

int passProgress::percent() {
  std::lock_guard lk(mu_);
  const int now = totalBytes_ > 0 ? percentOf(doneBytes_, totalBytes_)
                                  : percentOf(settledJobs_, static_cast<int64_t>(jobs_.size()));
  // With 50 bytes done, a plan growing from 100 to 200 drops the raw value from 50 to 25; the
  // maximum keeps 50.
  shown_ = std::max(shown_, std::clamp(now, 0, 100));
  return shown_;
}

OrvaneMessage hashProgressMessage(const structs::Path& localRoot, int64_t collected, const structs::Path& path,
                                  int progress, int64_t speed) {
  OrvaneMessage m;
  m.LocalRootPath = localRoot.String();
  m.Message = i18n::TrFmt("[ %v ] %v -- 计算文件散列值... %v%%", collected, path.String(), progress);
  // The hash percent travels only in the text and here; the folder's own Progress and speeds stay
  // 0.
  m.FileDetail = OrvaneDetailMessage{path.String(), speed, SpeedTypeHash, progress};
  return m;
}

namespace {

OrvaneMessage folderMessage(const structs::Path& localRoot, const transferCounters& c) {
  OrvaneMessage m;
  m.LocalRootPath = localRoot.String();
  m.Progress = c.overallProgress;
  m.FolderUploadSpeed = c.folderUploadSpeed;
  m.FolderDownloadSpeed = c.folderDownloadSpeed;
  return m;
}

}  // namespace

OrvaneMessage transferProgressMessage(const structs::Path& localRoot, const transferCounters& counters,
                                      const structs::Path& filename, const structs::Direction& direction,
                                      int progress, int64_t speed) {
  OrvaneMessage m = folderMessage(localRoot, counters);
  m.Message = libs::Sprintf("[ %v/%v ] %v -- %v %v/s", counters.finishedJobs, counters.totalJobs, filename.String(),
                            direction.Arrow(), libs::ToReadable(speed));
  // A direction other than down is labelled an upload.
  m.FileDetail = OrvaneDetailMessage{filename.String(), speed,
                                     direction == structs::DirectionDown ? SpeedTypeDownload : SpeedTypeUpload,
                                     progress};
  return m;
}

OrvaneMessage jobFinishMessage(const structs::Path& localRoot, const transferCounters& counters,
                               const structs::Path& filePath, const structs::Path& finalName, bool success) {
  OrvaneMessage m = folderMessage(localRoot, counters);
  const std::string description = i18n::Tr(success ? "成功" : "失败") + " -- " + filePath.String();
  m.Message = i18n::TrFmt("[ %v/%v ] %v", counters.finishedJobs, counters.totalJobs, description);
  // A failed job also carries 100; only the text tells success from failure.
  m.FileDetail = OrvaneDetailMessage{finalName.String(), 0, SpeedType{}, 100};
  return m;
}

progressbar::progressbar(std::shared_ptr<libs::Speedometer> speedCounter, IOCallback relay,
                         ProgressCallback callback, std::shared_ptr<libs::Clock> clock)
    : speedCounter_(speedCounter ? std::move(speedCounter) : std::make_shared<libs::DummySpeedCounter>()),
      relay_(std::move(relay)),
      callback_(std::move(callback)),
      clock_(clock ? std::move(clock) : libs::RealClock()) {}

void progressbar::Update(int64_t totalSize, int64_t nowSize, int64_t change) {
  // Stored before the growth check, so bytes moved again after a restart still count towards the
  // speed.
  speedCounter_->Store(change);
  if (nowSize <= lastSeenSize_) return;
  lastSeenSize_ = nowSize;
  if (callback_) {
    const bool finished = totalSize > 0 && nowSize >= totalSize;
    // With a total of 0, finished stays false and only the one-second rule applies.
    if (finished || clock_->Now() - lastSeen_ >= std::chrono::seconds(1)) {
      callback_(percentOf(nowSize, totalSize), speedCounter_->Speed());
      lastSeen_ = clock_->Now();
    }
  }
  if (relay_) relay_(totalSize, nowSize, change);
}

}  // namespace orvane::sync
