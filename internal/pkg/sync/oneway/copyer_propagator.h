// The propagation step of a copy session: runs the stored tasks in list
// order, at most eight at once, a task never before a running task on one
// of its ancestors has ended.
//
// A task ends through TaskCallback: Success records the entry in the
// folder's metadata store and takes the task off the list; Fail takes it
// off too (a canceled task stays in the running list, for a resumed session
// to retry), marks the path dirty and reports the error to the folder. Both
// write the sync log and the progress.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "internal/pkg/sync/oneway/copyer_session.h"

namespace orvane::sync {

class TaskCallback {
 public:
  virtual ~TaskCallback() = default;
  virtual Error Fail(TaskItem item, Error err) = 0;
  virtual Error Success(TaskItem item) = 0;
};

// An executable task. Run does the work and ends through the callback
// exactly once.
class TaskInf {
 public:
  virtual ~TaskInf() = default;
  virtual void Cancel() = 0;
  virtual void Run() = 0;
};

// The task factory (the task types are built beside it).
using createTaskFunc = std::function<std::shared_ptr<TaskInf>(
    const Context& ctx, CopySession& session, TaskItem item, std::shared_ptr<LocalFs> localFs,
    std::shared_ptr<RemoteFs> remoteFs, std::shared_ptr<interceptor::Interceptor> interceptor,
    TaskCallback& callback)>;

// The error of a task whose parent folder has no record (its own task
// failed, or it was never made).
extern const Error ErrParentNotCreated;  // "上级目录创建失败"

// How often a failing read of a task's parent record is tried, a second
// apart, before the task fails.
inline constexpr int kParentLookupTries = 3;

class CopyerPropagator final : public copyerPropagator, public TaskCallback {
 public:
  CopyerPropagator(copyerPropagatorInput in, createTaskFunc createTask);

  bool Run() override;
  Error Fail(TaskItem item, Error err) override;
  Error Success(TaskItem item) override;

  TaskItem createTaskItem(const Task& task, int64_t parentFileId) const;

 private:
  // The remote id of the task's parent folder; an empty result asks the
  // loop to look at the list again.
  std::optional<int64_t> parentFileId(const Task& task);
  void storeJobHistory(const TaskItem& item, const Error& err);
  // Takes a task whose record cannot be read out of the list, as a failure
  // of its own; false when the list could not be changed.
  bool setAside(uint64_t taskId, const Error& err);
  bool mustStop(const Error& err) const;
  enum class blocked { no, waited, never };
  // Whether the task must wait (started already, or an ancestor runs); if
  // so, waits until some running task has ended. `never`: the task ran in
  // this propagation already and nothing runs that could change that.
  blocked waitIfBlocked(const Task& task);
  void pause(std::chrono::milliseconds d);

  copyerPropagatorInput in_;
  createTaskFunc createTask_;
  std::shared_ptr<libs::Clock> clock_;
  libs::Logger logger_;

  std::mutex mu_;
  std::condition_variable ended_;                       // a running task ended
  uint64_t endedCount_ = 0;                             // guarded by mu_
  std::set<uint64_t> runningOrSuccessTasks_;            // guarded by mu_
  std::map<uint64_t, structs::Path> runningTaskMap_;    // guarded by mu_
  std::map<uint64_t, int> parentLookupFailures_;        // the loop's own
};

std::shared_ptr<CopyerPropagator> newCopyerPropagator(copyerPropagatorInput in, createTaskFunc createTask);

}  // namespace orvane::sync
