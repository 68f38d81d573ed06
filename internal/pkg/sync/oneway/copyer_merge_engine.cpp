/*
 * Runs the passes of a one-way copy in the background. StartMerge opens a pass and starts a chain
 * for it; runPass then gets a session from prepareSessions, runs it and closes the pass. That
 * session is either the last one, resumed with the tasks it left, or a new one that starts from an
 * empty task list. If none can be prepared, an error session runs in its place, so a failure ends
 * the pass in the same way. passMu_ guards the last chain and the last session, which other
 * threads may ask for during a pass.
 */
#include "internal/pkg/sync/oneway/copyer_merge_engine.h"

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/oneway/copyer_task.h"

namespace orvane::sync {

// The task store comes from folderHelper_, the member, because the input's pointer has been moved
// away by then. Members are initialised in the order the class declares them, so folderHelper_
// must stay declared before taskRepo_, and logger_ before status_. An empty seam falls back to the
// real clock or the real propagator.
copyerMergeEngine::copyerMergeEngine(copyerMergeEngineInput in)
    : folderHelper_(std::move(in.folderHelper)),
      taskRepo_(folderHelper_->GetTaskDb()),
      localFs_(std::move(in.localFs)),
      remoteFs_(std::move(in.remoteFs)),
      account_(std::move(in.account)),
      eventSender_(in.eventSender),
      fileExchange_(std::move(in.fileExchange)),
      errorHandle_(std::move(in.errorHandle)),
      interceptor_(std::move(in.interceptor)),
      propagateDelete_(in.propagateDelete),
      clock_(in.seams.clock ? std::move(in.seams.clock) : libs::RealClock()),
      newPropagator_(in.seams.newPropagator ? std::move(in.seams.newPropagator)
                                            : newCopyerPropagatorFunc([](copyerPropagatorInput pin) {
                                                return std::shared_ptr<copyerPropagator>(
                                                    newCopyerPropagator(std::move(pin), newCopyTaskFactory()));
                                              })),
      logger_(libs::NewLogger("CopyerMergeEngine")),
      status_(logger_, "copyer-merge-engine",
              [](const mergeEngineStatus& s) { AssertFail("illegal merge-engine status: " + s.String()); }) {
  // Checked here because the handler is otherwise first needed when something has already gone
  // wrong.
  Assert(errorHandle_ != nullptr, "copyer merge engine without error handler");
}

// The engine has to be owned by a shared pointer: StartMerge calls shared_from_this, which throws
// for an object that no shared pointer owns.
std::shared_ptr<copyerMergeEngine> newCopyerMergeEngine(copyerMergeEngineInput in) {
  return std::make_shared<copyerMergeEngine>(std::move(in));
}

// The same construction with separate arguments. The sender stays a plain pointer that the engine
// hands to its sessions, so it must outlive them.
std::shared_ptr<copyerMergeEngine> newCopyerMergeEngine(
    std::shared_ptr<sync::folderHelper> folderHelper, std::shared_ptr<LocalFs> localFs,
    std::shared_ptr<RemoteFs> remoteFs, std::shared_ptr<Account> account, EventSender* sender,
    std::shared_ptr<FileExchange> fileExchange, sync::errorHandle errHandle,
    std::shared_ptr<interceptor::Interceptor> interceptor, bool propagateDelete, copyerMergeEngineSeams seams) {
  copyerMergeEngineInput in;
  in.folderHelper = std::move(folderHelper);
  in.localFs = std::move(localFs);
  in.remoteFs = std::move(remoteFs);
  in.account = std::move(account);
  in.eventSender = sender;
  in.fileExchange = std::move(fileExchange);
  in.errorHandle = std::move(errHandle);
  in.interceptor = std::move(interceptor);
  in.propagateDelete = propagateDelete;
  in.seams = std::move(seams);
  return newCopyerMergeEngine(std::move(in));
}

// ---- StartMerge and Stop ----

void copyerMergeEngine::StartMerge(PathSet changedFiles, bool /*forceScan*/) {
  // The pass is opened on the caller's thread, before its chain exists. The matching EndPass is
  // the last step of runPass.
  const Context ctx = status_.StartPass();
  // The pass keeps the engine alive until it has ended.
  auto self = shared_from_this();
  // Behind a shared pointer, copies of the lambda share one set, and the lambda can move it out
  // without being mutable. The move empties the set, so the lambda is good for a single run.
  auto files = std::make_shared<PathSet>(std::move(changedFiles));
  // Held while the chain starts, so a pass that is quick to reach its own use of passMu_ waits
  // until lastChain_ is set.
  std::lock_guard lk(passMu_);
  lastChain_ = libs::RunInChains({[self, ctx, files] {
    self->runPass(ctx, std::move(*files));
    return true;
  }});
}

void copyerMergeEngine::WaitPass() {
  std::shared_ptr<libs::ChainStatus> chain;
  {
    std::lock_guard lk(passMu_);
    // Only the pointer is taken under the lock. runPass needs passMu_ to publish its session, so
    // waiting for the chain with the lock held would deadlock.
    chain = lastChain_;
  }
  // Null before the first StartMerge, when there is nothing to wait for.
  if (chain) chain->Wait();
}

// Null until a pass has prepared a session. A pass that fails to prepare one leaves the earlier
// session here.
std::shared_ptr<CopySession> copyerMergeEngine::LastSession() {
  std::lock_guard lk(passMu_);
  return lastSession_;
}

std::string copyerMergeEngine::PassNote() {
  auto session = LastSession();
  // The count belongs to the last session, so the note disappears once a newer session has no
  // unreadable tasks.
  const int64_t unreadable = session ? session->UnreadableTasks() : 0;
  return unreadable > 0 ? i18n::TrFmt("任务记录无法读取, 已跳过 %v 个任务", unreadable) : std::string();
}

// ---- the pass ----

void copyerMergeEngine::runPass(Context ctx, PathSet changedFiles) {
  // Stays null when the pass was cancelled before it began: no session is prepared and nothing
  // runs, but the pass is still ended below.
  std::shared_ptr<Runnable> runnable;
  if (!ctx.Done()) {
    auto session = prepareSessions(ctx, std::move(changedFiles));
    if (!session) {
      logger_.Errorf("failed to create session: %v", session.error().Message());
      runnable = NewErrorSession(ctx, NewRetryableStop(session.error()), errorHandle_);
    } else {
      // The session is published before it runs, so LastSession can return it while it works. The
      // lock is released at the end of this branch, not held through Run.
      std::lock_guard lk(passMu_);
      lastSession_ = *session;
      runnable = *session;
    }
  }
  if (runnable) runnable->Run();
  status_.EndPass();
}

std::shared_ptr<CopySession> copyerMergeEngine::newSession(const Context& ctx, SessionRecord record,
                                                           PathSet changedFiles) {
  // The engine's own parts are copied, since later passes need them again; the record and the
  // changed paths belong to this session alone and are moved.
  copySessionInput in;
  in.ctx = ctx;
  in.record = std::move(record);
  in.changedFiles = std::move(changedFiles);
  in.account = account_;
  in.remoteFs = remoteFs_;
  in.localFs = localFs_;
  in.folderHelper = folderHelper_;
  in.taskRepo = taskRepo_;
  in.eventSender = eventSender_;
  in.errorHandle = errorHandle_;
  in.fileExchange = fileExchange_;
  in.interceptor = interceptor_;
  in.propagateDelete = propagateDelete_;
  in.clock = clock_;
  in.newPropagator = newPropagator_;
  return newSyncSession(std::move(in));
}

// Chooses between resuming and starting afresh. A session that finished its discovery with three
// tasks still waiting is resumed; one interrupted during discovery is not, because its task list
// may lack entries, and a new walk finds them.
Result<std::shared_ptr<CopySession>> copyerMergeEngine::prepareSessions(const Context& ctx, PathSet changedFiles) {
  if (!taskRepo_) return Fail("the folder has no task store");
  auto last = taskRepo_->RestoreLastSession(folderHelper_->GetFolderId());
  if (!last) {
    logger_.Errorf("failed to retrieve last session: %v", last.error().Message());
    return Fail(last.error());
  }
  // Files of the last session that still wait for their hand-off keep it
  // open.
  bool handOffPending = false;
  // Asked only in this mode, so in the others a finished session is never held open by its files.
  if (last->IsValid() && folderHelper_->GetSyncMode() == structs::SyncModeDailyUp) {
    auto pending = taskRepo_->GetHandOffFiles(last->Id);
    if (!pending) {
      logger_.Errorf("failed to retrieve last session: %v", pending.error().Message());
      return Fail(pending.error());
    }
    handOffPending = !pending->empty();
  }
  if (last->IsValid() && last->DiscoveryFinish && (!last->IsFinished() || handOffPending)) {
    // Comes before the tasks are counted and run, so that those left marked as running by the
    // interrupted session are taken up again.
    if (Error e = taskRepo_->ResetRunningTask()) {
      logger_.Errorf("cannot reset running task: %v", e.Message());
      return Fail(e);
    }
    // Built from the stored record as it is, so the session keeps its id and creation time and
    // NewSession is not called.
    auto session = newSession(ctx, *last, std::move(changedFiles));
    session->markResumed();
    auto& progress = session->Progress();
    // The total is set from the returned count, and the callback lets the store set it again.
    progress.SetTotalTask(taskRepo_->GetTaskCount(ctx, [&progress](TaskSys sys) { progress.SetTotalTask(sys); }));
    logger_.Infof("resume session %v of folder %v", last->Id, last->FolderId);
    return session;
  }
  // The old tasks go before the new session is stored. In the opposite order, a failed delete
  // would leave a new session with tasks from the old one in its list.
  if (Error e = taskRepo_->DeleteAllTask()) {
    logger_.Errorf("cannot delete the tasks of the last session: %v", e.Message());
    return Fail(e);
  }
  SessionRecord fresh;
  fresh.FolderId = folderHelper_->GetFolderId();
  fresh.LocalRootPath = folderHelper_->GetLocalRootPath().String();
  const structs::RemotePath remoteRoot = folderHelper_->GetRemoteRootPath();
  fresh.RemoteRootPath = remoteRoot.path().String();
  fresh.RemoteRootFileId = remoteRoot.FileID;
  fresh.CreateTime = clock_->Unix();
  auto stored = taskRepo_->NewSession(fresh);
  if (!stored) {
    logger_.Errorf("cannot store a new session: %v", stored.error().Message());
    return Fail(stored.error());
  }
  // Uses the record the store returned, not the one filled in above, which was given no id here.
  return newSession(ctx, *stored, std::move(changedFiles));
}

}  // namespace orvane::sync
