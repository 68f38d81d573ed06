// The task types of a copy session and their factory. Every task ends
// through its callback exactly once: success, or failure with its error
// ("task canceled" once it was canceled).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "internal/pkg/sync/oneway/copyer_propagator.h"

namespace orvane::sync {

extern const Error ErrTaskCanceled;  // "task canceled"

class baseTask : public TaskInf {
 public:
  baseTask(Context ctx, CopySession& session, TaskItem item, std::shared_ptr<LocalFs> localFs,
           std::shared_ptr<RemoteFs> remoteFs, std::shared_ptr<interceptor::Interceptor> interceptor,
           TaskCallback& callback);

  void Cancel() override { canceled_.store(true); }
  void Run() final;

 protected:
  // The task's work; the error it answers is its outcome.
  virtual Error work() = 0;
  // Runs after the callback took a success without complaint, so after the
  // item's record was written.
  virtual void afterSuccess() {}

  Context ctx_;
  CopySession& session_;
  libs::Logger logger_;
  TaskItem taskItem_;
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::shared_ptr<LocalFs> localFs_;
  std::shared_ptr<RemoteFs> remoteFs_;

 private:
  // Whether the callback took a success without complaint.
  bool finalize(Error err);
  std::atomic<bool> canceled_{false};
  TaskCallback& callback_;
};

// Builds a transfer task (an upload or a download); empty: such tasks fail
// as not supported.
using transferTaskFunc = std::function<std::shared_ptr<TaskInf>(
    const Context& ctx, CopySession& session, TaskItem item, std::shared_ptr<LocalFs> localFs,
    std::shared_ptr<RemoteFs> remoteFs, std::shared_ptr<interceptor::Interceptor> interceptor,
    TaskCallback& callback)>;

// The factory: picks the task type from the instruction, the file type and
// the direction.
createTaskFunc newTaskFactory(transferTaskFunc upload, transferTaskFunc download);

// The transfer tasks.
std::shared_ptr<TaskInf> newUploadTask(const Context& ctx, CopySession& session, TaskItem item,
                                       std::shared_ptr<LocalFs> localFs, std::shared_ptr<RemoteFs> remoteFs,
                                       std::shared_ptr<interceptor::Interceptor> interceptor, TaskCallback& callback);
std::shared_ptr<TaskInf> newDownloadTask(const Context& ctx, CopySession& session, TaskItem item,
                                         std::shared_ptr<LocalFs> localFs, std::shared_ptr<RemoteFs> remoteFs,
                                         std::shared_ptr<interceptor::Interceptor> interceptor,
                                         TaskCallback& callback);

// The factory with every task type.
inline createTaskFunc newCopyTaskFactory() { return newTaskFactory(newUploadTask, newDownloadTask); }

// How often a key is offered to the service for a new encrypted file, a
// second apart, before the unreadable file is taken off the service again.
inline constexpr int kBindKeyTries = 3;

}  // namespace orvane::sync
