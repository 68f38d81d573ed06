// The running totals of one copy session and the progress events they give
// the front end: "scan-file-message" while tasks are found or counted,
// "hash-file-message" while a file is hashed and "file-message" while bytes
// move and as each task ends.
//
// Every counter is atomic on its own; a message reads several one after the
// other. Percentages are kept within 0..100 and the bytes left never show
// below zero, whatever order the reports arrive in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/values.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/records.h"
#include "internal/pkg/sync/task_repo.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "libs/clock/clock.h"
#include "libs/speedometer/speedometer.h"

namespace orvane::sync {

struct TaskStageTag {};
using TaskStage = structs::TextValue<TaskStageTag>;
inline const TaskStage TaskStageCreate{"create"};
inline const TaskStage TaskStageComputeHash{"compute-hash"};
inline const TaskStage TaskStageTransferring{"transferring"};

class Progress {
 public:
  virtual ~Progress() = default;
  // Bytes moved by a transfer since its last report.
  virtual void CopiedCallback(int64_t delta) = 0;
  virtual void NoticeNewTask(const TaskSummaryInfo& info, const TaskStage& stage) = 0;
  virtual void NoticeTaskFinish(const TaskSummaryInfo& info, bool success) = 0;
  virtual void PauseTask(const TaskSummaryInfo& info, const std::string& reason) = 0;
  // A transfer's or a hashing run's own percent and speed. (C++ gives the
  // interface's name to no operation, hence not "Progress".)
  virtual void TaskProgress(const TaskSummaryInfo& info, const TaskStage& stage, int progress, int64_t speed) = 0;
  virtual void ScanMessage(const std::string& dir) = 0;
  // The totals of a resumed session (partial while they are counted).
  virtual void SetTotalTask(TaskSys sys) = 0;
};

class copyProgressImpl final : public sync::Progress {
 public:
  copyProgressImpl(structs::Path localRootPath, EventSender* eventSender, structs::Direction direction,
                   std::shared_ptr<libs::Speedometer> speedCounter,
                   std::shared_ptr<libs::Clock> clock = libs::RealClock());

  void CopiedCallback(int64_t delta) override;
  void NoticeNewTask(const TaskSummaryInfo& info, const TaskStage& stage) override;
  void NoticeTaskFinish(const TaskSummaryInfo& info, bool success) override;
  void PauseTask(const TaskSummaryInfo&, const std::string&) override {}
  void TaskProgress(const TaskSummaryInfo& info, const TaskStage& stage, int progress, int64_t speed) override;
  void ScanMessage(const std::string& dir) override;
  void SetTotalTask(TaskSys sys) override;

  int64_t TotalTaskNum() const { return totalTaskNum_.load(); }
  int64_t TotalFileSize() const { return totalFileSize_.load(); }
  int64_t FinishTaskNum() const { return finishTaskNum_.load(); }
  int64_t FinishedFileSize() const { return finishedFileSize_.load(); }
  int64_t RemainFileSize() const { return remainFileSize_.load(); }
  // finishedFileSize * 100 / totalFileSize, kept within 0..100.
  int FinishPercent() const;

 private:
  std::string head() const;  // "[ done/total pct% - 剩余 remain speed/s ]"
  void sendScan(const std::string& message);
  OrvaneMessage message(const std::string& text, const std::string& filename) const;
  int64_t folderSpeed() const { return speedCounter_ ? speedCounter_->Speed() : 0; }

  EventSender* const eventSender_;
  const structs::Direction direction_;
  const structs::Path localRootPath_;
  const std::shared_ptr<libs::Speedometer> speedCounter_;
  const std::shared_ptr<libs::Clock> clock_;

  std::atomic<int64_t> totalFileSize_{0};
  std::atomic<int64_t> remainFileSize_{0};
  std::atomic<int64_t> totalTaskNum_{0};
  std::atomic<int64_t> finishTaskNum_{0};
  std::atomic<int64_t> finishedFileSize_{0};
  // Unix nanoseconds of the last throttled scan event; 0 before the first.
  std::atomic<int64_t> lastMessageSendTime_{0};
};

}  // namespace orvane::sync
