/*
 * Keeps the byte and task totals of one copy session and turns them into events for the front end.
 * Discovery raises the totals, or a resumed count replaces them; transfers then shift bytes from
 * remaining to finished, and each ended task raises the finished count. Messages read the counters
 * as they are sent, so a counter has to change before its event. Without an event sender the
 * counters still run.
 */
#include "internal/pkg/sync/oneway/copyer_progress.h"

#include <algorithm>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "libs/bytestool/readable.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

namespace {

// Shortest gap between two scan events for newly created tasks: 200 ms, in nanoseconds to match
// UnixNano.
constexpr int64_t kScanThrottleNs = 200'000'000;

// The remaining bytes drop below zero when transfers report more than was announced; -150 is shown
// as 0.
std::string readable(int64_t n) { return libs::ToReadable(std::max<int64_t>(n, 0)); }

}  // namespace

copyProgressImpl::copyProgressImpl(structs::Path localRootPath, EventSender* eventSender,
                                   structs::Direction direction, std::shared_ptr<libs::Speedometer> speedCounter,
                                   std::shared_ptr<libs::Clock> clock)
    : eventSender_(eventSender),
      direction_(std::move(direction)),
      localRootPath_(std::move(localRootPath)),
      speedCounter_(std::move(speedCounter)),
      clock_(clock ? std::move(clock) : libs::RealClock()) {}

int copyProgressImpl::FinishPercent() const {
  return std::clamp(percentOf(finishedFileSize_.load(), totalFileSize_.load()), 0, 100);
}

std::string copyProgressImpl::head() const {
  return libs::Sprintf("[ %v/%v %v%% - ", finishTaskNum_.load(), totalTaskNum_.load(), FinishPercent()) +
         i18n::Tr("剩余") + libs::Sprintf(" %v %v/s ]", readable(remainFileSize_.load()), readable(folderSpeed()));
}

void copyProgressImpl::sendScan(const std::string& text) {
  if (!eventSender_) return;
  OrvaneScanMessage m;
  m.LocalRootPath = localRootPath_.String();
  m.Message = text;
  m.Scan.TotalSize = totalFileSize_.load();
  m.Scan.FileCount = totalTaskNum_.load();
  eventSender_->Send(NewScanEvent(m));
}

OrvaneMessage copyProgressImpl::message(const std::string& text, const std::string& filename) const {
  OrvaneMessage m;
  m.LocalRootPath = localRootPath_.String();
  m.Message = text;
  m.Progress = FinishPercent();
  const int64_t speed = folderSpeed();
  m.FolderUploadSpeed = direction_ == structs::DirectionUp ? speed : 0;
  m.FolderDownloadSpeed = direction_ == structs::DirectionUp ? 0 : speed;
  m.FileDetail.Filename = filename;
  return m;
}

// Stores instead of adding, so it can be called again while the count grows: {2, 10} and then {5,
// 2048} leave 5 tasks and 2048 bytes. Each call sends its event, without the throttle.
void copyProgressImpl::SetTotalTask(TaskSys sys) {
  totalTaskNum_.store(static_cast<int64_t>(sys.Count));
  totalFileSize_.store(static_cast<int64_t>(sys.TotalSize));
  remainFileSize_.store(static_cast<int64_t>(sys.TotalSize));
  finishTaskNum_.store(0);
  sendScan(libs::Sprintf("[ %v/%v ] %v", totalTaskNum_.load(), readable(totalFileSize_.load()), i18n::Tr("恢复中")));
}

void copyProgressImpl::NoticeNewTask(const TaskSummaryInfo& info, const TaskStage& stage) {
  // NoticeTaskFinish makes the same check; the two must agree, or the finished count could pass
  // the total.
  if (info.Instruction == structs::InstructionNone) return;
  totalTaskNum_.fetch_add(1);
  totalFileSize_.fetch_add(info.Size);
  remainFileSize_.fetch_add(info.Size);
  const int64_t now = clock_->UnixNano();
  const int64_t last = lastMessageSendTime_.load();
  // The counters are already raised, so a skipped event loses nothing: the next one carries the
  // sums. A last time of 0 means that none was sent here yet.
  if (stage == TaskStageCreate && last != 0 && now - last < kScanThrottleNs) return;
  lastMessageSendTime_.store(now);
  ScanMessage(info.Path);
}

void copyProgressImpl::ScanMessage(const std::string& dir) {
  sendScan(libs::Sprintf("[ %v/%v ] %v ", totalTaskNum_.load(), readable(totalFileSize_.load()),
                         i18n::TrFmt("扫描中: %v", dir)));
}

// Both counters move by the same delta in opposite directions, so their sum stays the same.
void copyProgressImpl::CopiedCallback(int64_t delta) {
  finishedFileSize_.fetch_add(delta);
  remainFileSize_.fetch_sub(delta);
}

void copyProgressImpl::TaskProgress(const TaskSummaryInfo& info, const TaskStage& stage, int progress, int64_t speed) {
  if (!eventSender_) return;
  progress = std::clamp(progress, 0, 100);
  if (stage == TaskStageComputeHash) {
    OrvaneMessage m = message(head() + libs::Sprintf(" %v -- ", info.Path) + i18n::Tr("计算文件散列值") +
                                  libs::Sprintf("... %v/s -- %v%%", readable(speed), progress),
                              info.Path);
    // Hashing moves no bytes of the folder, so the folder speeds set by message() are cleared and
    // the hashing speed goes to the file's own fields.
    m.FolderUploadSpeed = 0;
    m.FolderDownloadSpeed = 0;
    m.FileDetail.Speed = speed;
    m.FileDetail.SpeedType = SpeedTypeHash;
    m.FileDetail.Progress = progress;
    eventSender_->Send(NewHashEvent(m));
  } else if (stage == TaskStageTransferring) {
    OrvaneMessage m = message(
        head() + libs::Sprintf(" %v -- %v: %v/s", info.Name, info.Direction.String(), readable(speed)), info.Path);
    m.FileDetail.Speed = speed;
    m.FileDetail.SpeedType = info.Direction == structs::DirectionDown ? SpeedTypeDownload : SpeedTypeUpload;
    m.FileDetail.Progress = progress;
    eventSender_->Send(NewFileEvent(m));
  }
}

void copyProgressImpl::NoticeTaskFinish(const TaskSummaryInfo& info, bool success) {
  if (info.Instruction == structs::InstructionNone) return;
  finishTaskNum_.fetch_add(1);
  // A failed transfer hands back the bytes it had reported: with 40 of 100 copied, finished
  // returns to 0 and remaining to 100. This comes before the message is built, so the event shows
  // the corrected percent.
  if (!success && info.FinishedSize > 0) {
    finishedFileSize_.fetch_sub(info.FinishedSize);
    remainFileSize_.fetch_add(info.FinishedSize);
  }
  if (!eventSender_) return;
  OrvaneMessage m = message(
      head() + libs::Sprintf(" %v -- %v", i18n::Tr(success ? "成功" : "失败"), info.Path), info.Path);
  m.FileDetail.Speed = folderSpeed();
  m.FileDetail.SpeedType = info.Direction == structs::DirectionDown ? SpeedTypeDownload : SpeedTypeUpload;
  m.FileDetail.Progress = m.Progress;
  eventSender_->Send(NewFileEvent(m));
}

}  // namespace orvane::sync
