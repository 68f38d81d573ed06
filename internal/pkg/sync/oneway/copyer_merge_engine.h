// The engine of a folder in sync modes 1 to 4: each pass is a copy session
// (copyer_session.h), resumed when the last one did not end.
//
// Status: status_ (merge_engine_status.h) makes every transition and its
// report one at a time and in order. Its lock is never held while the store
// is read or written: StartMerge registers the pass and its cancel function
// first and leaves the choice between resuming and starting afresh (which
// may count every stored task) to the pass thread, so Stop is answered at
// once and cancels that count too.
//
// Locks: the status lock (before the folder's status lock, taken by the
// callback); passMu_ is a leaf lock.
#pragma once

#include <memory>
#include <mutex>

#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/file_exchange.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/merge_engine_status.h"
#include "internal/pkg/sync/oneway/copyer_session.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/task_repo.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "libs/async/chains.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/log/log.h"

namespace orvane::sync {

// The parts of a pass that tests replace; an empty one takes the engine's
// own.
struct copyerMergeEngineSeams {
  std::shared_ptr<libs::Clock> clock;
  newCopyerPropagatorFunc newPropagator;
};

struct copyerMergeEngineInput {
  std::shared_ptr<sync::folderHelper> folderHelper;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<RemoteFs> remoteFs;
  std::shared_ptr<Account> account;
  EventSender* eventSender = nullptr;  // outlives the engine
  std::shared_ptr<FileExchange> fileExchange;  // mode 3; may be null otherwise
  sync::errorHandle errorHandle;              // never empty
  std::shared_ptr<interceptor::Interceptor> interceptor;
  bool propagateDelete = false;
  copyerMergeEngineSeams seams;
};

class copyerMergeEngine final : public MergeEngine, public std::enable_shared_from_this<copyerMergeEngine> {
 public:
  explicit copyerMergeEngine(copyerMergeEngineInput in);

  void AddSelfTouchedFile(const structs::Path&) override {}
  bool IsBusy() override { return status_.IsBusy(); }
  bool IsSelfTouchedFile(const structs::Path&) override { return false; }
  void MarkNeedRescan() override { status_.MarkNeedRescan(); }
  bool NeedRescan() override { return status_.NeedRescan(); }
  void RegisterStatusChangeHandle(statusChangeHandle handle) override {
    status_.RegisterStatusChangeHandle(std::move(handle));
  }
  void StartMerge(PathSet changedFiles, bool forceScan) override;
  void Stop() override { status_.Stop(); }
  // Says how many task records of the last pass could not be read.
  std::string PassNote() override;

  mergeEngineStatus Status() const { return status_.Status(); }
  // Blocks until the last pass has ended (tests, shutdown).
  void WaitPass();
  // The session of the current or last pass; null when none was made.
  std::shared_ptr<CopySession> LastSession();

 private:
  // The pass thread: choose the session, run it, end the pass.
  void runPass(Context ctx, PathSet changedFiles);
  Result<std::shared_ptr<CopySession>> prepareSessions(const Context& ctx, PathSet changedFiles);
  std::shared_ptr<CopySession> newSession(const Context& ctx, SessionRecord record, PathSet changedFiles);

  const std::shared_ptr<sync::folderHelper> folderHelper_;
  const std::shared_ptr<TaskRepo> taskRepo_;
  const std::shared_ptr<LocalFs> localFs_;
  const std::shared_ptr<RemoteFs> remoteFs_;
  const std::shared_ptr<Account> account_;
  EventSender* const eventSender_;
  const std::shared_ptr<FileExchange> fileExchange_;
  const sync::errorHandle errorHandle_;
  const std::shared_ptr<interceptor::Interceptor> interceptor_;
  const bool propagateDelete_;
  const std::shared_ptr<libs::Clock> clock_;
  const newCopyerPropagatorFunc newPropagator_;
  const libs::Logger logger_;

  mergeEngineStatusMachine status_;

  std::mutex passMu_;
  std::shared_ptr<CopySession> lastSession_;      // guarded by passMu_
  std::shared_ptr<libs::ChainStatus> lastChain_;  // guarded by passMu_
};

std::shared_ptr<copyerMergeEngine> newCopyerMergeEngine(copyerMergeEngineInput in);
std::shared_ptr<copyerMergeEngine> newCopyerMergeEngine(
    std::shared_ptr<sync::folderHelper> folderHelper, std::shared_ptr<LocalFs> localFs,
    std::shared_ptr<RemoteFs> remoteFs, std::shared_ptr<Account> account, EventSender* sender,
    std::shared_ptr<FileExchange> fileExchange, sync::errorHandle errHandle,
    std::shared_ptr<interceptor::Interceptor> interceptor, bool propagateDelete, copyerMergeEngineSeams seams = {});

}  // namespace orvane::sync
