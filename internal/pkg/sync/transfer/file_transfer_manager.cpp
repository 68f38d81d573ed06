// Construction, restore, the dispatchers and the orderly stop.
#include <filesystem>
#include <optional>
#include <system_error>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/db/file_transfer_leveldb.h"
#include "internal/pkg/sync/holder.h"
#include "internal/pkg/sync/transfer/closable_transfer_db.h"
#include "internal/pkg/sync/transfer/download_task.h"
#include "internal/pkg/sync/transfer/bundle_upload_task.h"
#include "internal/pkg/sync/transfer/upload_task.h"
#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"

namespace orvane::sync {

namespace {

using namespace std::chrono_literals;

// Builds the transfer manager, opens its task store, brings the last process's unfinished tasks
// back and moves waiting tasks onto two bounded pools until the manager stops.
// newFileTransferManager fixes the order: store opened, state restored, kept scan requests queued,
// threads started. Each dispatcher loop takes waiting tasks from the store, enters them in its
// direction's running table, marks them running and hands a runner to the pool, where poolRun
// executes it and clears the entry. The running tables, guarded by runningMu_, keep a task from
// starting twice and a child from overtaking its parent. Stop cancels the shared context, and
// stopWait joins everything before it closes the store.
constexpr int64_t kBundleFileSizeLimit = 104857600;  // 100 MiB: bigger files go alone

}  // namespace

std::pair<std::shared_ptr<FileTransferManager>, Error> NewFileTransferManager(std::shared_ptr<Holder> holder,
                                                                              TransferStatusHandler statusHandler,
                                                                              TransferTaskLimit limit) {
  auto [m, err] = newFileTransferManager(std::move(holder), std::move(statusHandler), limit);
  return {m, err};
}

// On a return with nullptr the local manager is destroyed here, and its destructor runs the whole
// stop sequence, so stopWait has to cope with threads that were never started and a store that was
// never opened.
std::pair<std::shared_ptr<fileTransferManagerImpl>, Error> newFileTransferManager(
    std::shared_ptr<Holder> holder, TransferStatusHandler statusHandler, TransferTaskLimit limit,
    FileTransferManagerOptions opt) {
  if (!holder) return {nullptr, Error("file-transfer-manager: no holder")};
  auto m = std::make_shared<fileTransferManagerImpl>(holder, std::move(statusHandler), std::move(opt));
  // The pool sizes are set before start creates the dispatchers, which work from the free slots
  // and from downloadLimit_ on their first turn.
  m->ResetTaskLimit(limit);
  if (m->networkChecker_) {
    // The manager outlives its registration only as a weak reference: a
    // recovery after the manager is gone does nothing.
    std::weak_ptr<fileTransferManagerImpl> weak = m;
    m->networkChecker_->RegisterBrokenCallback([weak] {
      if (auto self = weak.lock()) self->resumeAllDueToNetworkResume();
    });
  }

  std::shared_ptr<Account> account = holder->Account();
  if (!account) return {nullptr, Error("file-transfer-manager: the login has no account")};
  const std::string dbPath = account->GetFileUploadDownloadDbPath(holder->GetDbPath()).String();
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(dbPath).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (!ec) {
      // Only a failure to create the directory ends construction. A failure to set its mode to
      // 0755 is dropped by the clear that follows, so a directory whose mode cannot be changed is
      // still used.
      std::filesystem::permissions(parent, std::filesystem::perms(0755), ec);
      ec.clear();
    }
  }
  if (ec) {
    Error err(ec.message());
    m->logger_.Errorf("failed to create db dir '%v': %v", parent.string(), err);
    return {nullptr, err};
  }
  m->logger_.Infof("db: %v", dbPath);
  Result<std::shared_ptr<FileTransferDB>> opened = m->openDb_(dbPath);
  if (!opened) {
    m->logger_.Errorf("fail open file-transfer db(%v): %v", dbPath, opened.error());
    return {nullptr, opened.error()};
  }
  m->db_ = std::make_shared<closableTransferDb>(*opened);

  if (Error err = m->restoreTransferState()) {
    m->logger_.Errorf("fail to restore transfer-state: %v", err);
    m->db_->Close();
    return {m, err};
  }
  // Kept scan requests go into the queue before start creates the scanner that works on them.
  m->restoreScanSessions();
  m->start();
  return {m, {}};
}

namespace {
// Starts from the Linux functions and replaces just those the caller filled in. The last three
// fields are taken over as given, even when empty.
EditorPlatform mergeEditorPlatform(EditorPlatform given) {
  EditorPlatform p = EditorPlatform::Linux();
  if (given.open) p.open = std::move(given.open);
  if (given.processes) p.processes = std::move(given.processes);
  if (given.cmdLine) p.cmdLine = std::move(given.cmdLine);
  if (given.name) p.name = std::move(given.name);
  if (given.isRunning) p.isRunning = std::move(given.isRunning);
  p.heldExclusively = std::move(given.heldExclusively);
  p.clock = std::move(given.clock);
  p.tempBase = std::move(given.tempBase);
  return p;
}
}  // namespace

TransferRunnerFactory TransferRunnerFactory::Default() {
  TransferRunnerFactory f;
  // The makers capture nothing: what a runner needs from the manager reaches it through env.
  f.upload = [](const TransferRunnerEnv& env, const FileTransferEntity& t) -> std::shared_ptr<transferTaskBase> {
    return std::make_shared<TransferUploadTask>(env, t);
  };
  f.download = [](const TransferRunnerEnv& env, const FileTransferEntity& t) -> std::shared_ptr<transferTaskBase> {
    return std::make_shared<TransferDownloadTask>(env, t);
  };
  f.bundle = [](const TransferRunnerEnv& env, const FileTransferEntity& first,
                const std::vector<FileTransferEntity>& rest) -> std::shared_ptr<transferTaskBase> {
    return std::make_shared<BundleUploadTask>(env, first, rest);
  };
  return f;
}

// Members are initialised in the order the header declares them, not the order of this list. The
// living data needs clock_, and the pools need logicalProcessors_ and the nudges, so those must
// stay declared earlier. hardware_concurrency may return 0, hence the floor of 1. The default
// runners replace the given ones only when both single makers are empty; a factory with just one
// of them is used as it is.
fileTransferManagerImpl::fileTransferManagerImpl(std::shared_ptr<Holder> holder, TransferStatusHandler statusHandler,
                                                 FileTransferManagerOptions opt)
    : holder_(std::move(holder)),
      logger_(libs::NewLogger("FileTransferManager")),
      statusHandler_(std::move(statusHandler)),
      clock_(opt.clock ? std::move(opt.clock) : libs::RealClock()),
      logicalProcessors_(opt.logicalProcessors > 0 ? opt.logicalProcessors
                                                   : std::max(1u, std::thread::hardware_concurrency())),
      runners_(opt.runners.upload || opt.runners.download ? std::move(opt.runners) : TransferRunnerFactory::Default()),
      openDb_(std::move(opt.openDb)),
      nudgeDispatchers_(opt.nudgeDispatchers),
      reasons_(TransferCancelReasons::New()),
      editor_(mergeEditorPlatform(std::move(opt.editor))),
      sessionQueue_(libs::NewQueue<std::shared_ptr<TransferSession>>()),
      uploadLivingData_(std::make_shared<TransferLivingData>(structs::DirectionUp, clock_)),
      downloadLivingData_(std::make_shared<TransferLivingData>(structs::DirectionDown, clock_)),
      // A runner that ends frees a slot and may be the parent that tasks
      // behind it wait for: the dispatcher looks again at once.
      uploadExecute_(libs::NewExecutor(logicalProcessors_, [this] {
        if (nudgeDispatchers_) uploadNudge_.Nudge();
      })),
      downloadExecute_(libs::NewExecutor(logicalProcessors_, [this] {
        if (nudgeDispatchers_) downloadNudge_.Nudge();
      })) {
  if (!openDb_) {
    openDb_ = [](const std::string& path) -> Result<std::shared_ptr<FileTransferDB>> {
      auto db = db::newFileTransferDb(path);
      if (!db) return Fail(db.error());
      return std::shared_ptr<FileTransferDB>(*db);
    };
  }
  remoteFs_ = holder_->RemoteFs();
  localFs_ = holder_->LocalFs();
  eventSender_ = &holder_->EventWriter();
  networkChecker_ = holder_->GetNetworkChecker();
  // Everything in the background waits on this one context or a child of it, so the single
  // cancelFunc_ call in Stop wakes all the sleeping loops.
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancelFunc_ = cancel;
}

fileTransferManagerImpl::~fileTransferManagerImpl() {
  bool stopped = false;
  {
    std::lock_guard lk(lock_);
    stopped = state_ == FileTransferManagerStateStopped;
  }
  if (!stopped) {
    // Stop only begins the stop. The private queue makes the destructor block until stopWait has
    // finished, also when another caller had already started it.
    auto q = libs::NewQueue<std::string>();
    Stop(q);
    q->Read();
  }
  // The state turns to stopped before stopWait logs and sends its answers, so that thread can
  // still be using the manager at this point.
  if (stopWaiter_.joinable()) stopWaiter_.join();
}

Error fileTransferManagerImpl::restoreTransferState() {
  // Uploads that were on their way when the last process ended: a bundle's
  // members may stand on the service already, and are looked up there
  // before they are sent again.
  if (Result<std::vector<uint64_t>> running = db_->RunningTaskIds(structs::DirectionUp); running) {
    // The ids are read first, while the store still shows what the last process had running;
    // RestoreRunningTask then deals with those same tasks. Failing to read them is only logged,
    // whereas a failure of RestoreRunningTask ends the restore.
    std::lock_guard lk(restoredMu_);
    restoredUploads_.insert(running->begin(), running->end());
  } else {
    logger_.Errorf("fail to read the running upload tasks: %v", running.error());
  }
  Result<int64_t> restored = db_->RestoreRunningTask();
  if (!restored) {
    logger_.Errorf("fail to restore running-tasks: %v", restored.error());
    return restored.error();
  }
  logger_.Infof("restore %v running task", *restored);
  (void)db_->ResumeAllFailTaskTask(structs::DirectionUp);
  (void)db_->ResumeAllFailTaskTask(structs::DirectionDown);

  for (TransferLivingData* living : {uploadLivingData_.get(), downloadLivingData_.get()}) {
    Result<FileTransferUnfinishedStatistic> stat = db_->GetUnfinishedStatistic(living->Direction);
    if (!stat) {
      logger_.Errorf("fail to load file-transfer unfinished statistic: %v", stat.error());
      return Error::Wrap(stat.error(), living->Direction == structs::DirectionUp
                                           ? "fail to build upload transfer-living-data"
                                           : "fail to build download transfer-living-data");
    }
    // A direction whose remaining tasks are all paused starts paused.
    const bool paused = stat->WaitingCount == 0 && stat->RemainFiles + stat->RemainFolds > 0;
    // With 3 files left and none waiting the direction starts paused. With nothing left at all it
    // starts running, so that new tasks are not held up.
    living->SetState(paused ? FileTransferStatePaused : FileTransferStateRunning);
    living->AllFiles.Set(stat->RemainFiles);
    // The totals and the remainders start equal, so progress counts from this start: 5 files left
    // over show as 0 of 5 done, whatever an earlier process had finished.
    living->RemainFiles.Set(stat->RemainFiles);
    living->AllFolders.Set(stat->RemainFolds);
    living->RemainFolders.Set(stat->RemainFolds);
    living->TotalSize.Set(stat->RemainSize);
    living->FinishedSize.Set(0);
  }
  logger_.Infof("upload remain files: %v, remain folders: %v; download remain files: %v, remain folders: %v",
                uploadLivingData_->RemainFiles.Get(), uploadLivingData_->RemainFolders.Get(),
                downloadLivingData_->RemainFiles.Get(), downloadLivingData_->RemainFolders.Get());
  // Targets of unfinished downloads are claimed before any scan runs, so a new download cannot be
  // given a path that a restored one is going to write.
  restoreDownloadTargets();
  return {};
}

void fileTransferManagerImpl::start() {
  // Holding lock_ throughout keeps Stop from slipping in between. A Stop that came first has
  // changed the state, so no thread is started; one that comes later finds all the thread members
  // set and can join them.
  std::lock_guard lk(lock_);
  if (state_ != FileTransferManagerStateWorking) return;
  started_ = true;
  logger_.Infof("file-transfer-manager starts");
  scanner_ = std::jthread([this] { scanningLoop(); });
  uploadDispatcher_ = std::jthread([this] { dispatchLoop(structs::DirectionUp); });
  downloadDispatcher_ = std::jthread([this] { dispatchLoop(structs::DirectionDown); });
  keepAlive_ = std::jthread([this] { keepAliveLoop(); });
  {
    std::lock_guard rk(recordMu_);
    // Switched on before the thread exists, which is fine because entries wait in toRecord_. A
    // runner that succeeds before this line finds the recorder off, and its outcome is recorded by
    // the caller instead.
    recorderOn_ = true;
  }
  recorder_ = std::jthread([this] { recordLoop(); });
}

// ---- tables by direction ----

TransferLivingData& fileTransferManagerImpl::livingData(const structs::Direction& direction) {
  return *livingDataPtr(direction);
}

// A direction other than DirectionUp selects the download side, here and in the lookups below.
const std::shared_ptr<TransferLivingData>& fileTransferManagerImpl::livingDataPtr(const structs::Direction& direction) {
  return direction == structs::DirectionUp ? uploadLivingData_ : downloadLivingData_;
}

fileTransferManagerImpl::RunningTable& fileTransferManagerImpl::runningTable(const structs::Direction& direction) {
  return direction == structs::DirectionUp ? uploadTaskRunning_ : downloadTaskRunning_;
}

// poolRun cancels a task as deleted when its id is below this value. It starts at 0, which no id
// is below.
std::atomic<uint64_t>& fileTransferManagerImpl::deleteBarrier(const structs::Direction& direction) {
  return direction == structs::DirectionUp ? uploadTaskDeleteBarrier_ : downloadTaskDeleteBarrier_;
}

libs::Executor& fileTransferManagerImpl::pool(const structs::Direction& direction) {
  return direction == structs::DirectionUp ? *uploadExecute_ : *downloadExecute_;
}

// ---- dispatchers ----

Context dispatchNudge::Arm(const Context& parent, bool idle) {
  auto [ctx, cancel] = WithCancel(parent);
  std::lock_guard lk(mu_);
  // A runner that ends while the dispatcher is busy finds no cancel_ and sets nudged_, so this
  // next wait gets a context that has already ended. A remembered Queued does this only for an
  // idle wait; for any other wait it stays noted. Both flags can be cleared together because the
  // dispatcher looks at everything afresh after the wait.
  if (nudged_ || (idle && queued_)) {
    nudged_ = false;
    queued_ = false;
    cancel();
  } else {
    cancel_ = std::move(cancel);
    idleWait_ = idle;
  }
  return ctx;
}

void dispatchNudge::Disarm() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    // Nudge or Queued may have taken the function already, which leaves it empty. It is called
    // after mu_ is released, so nothing it wakes runs under the lock. Arm can call it under the
    // lock because nobody waits on that context yet.
    cancel.swap(cancel_);
    idleWait_ = false;
  }
  if (cancel) cancel();
}

void dispatchNudge::Looking() {
  std::lock_guard lk(mu_);
  // The look that follows sees whatever was queued up to now, so only later arrivals need
  // remembering.
  queued_ = false;
}

void dispatchNudge::Queued() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (cancel_ && idleWait_) {
      cancel.swap(cancel_);
      idleWait_ = false;
    } else {
      queued_ = true;
    }
  }
  if (cancel) cancel();
}

void dispatchNudge::Nudge() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (cancel_) {
      cancel.swap(cancel_);
    } else {
      // Several nudges before the next wait merge into one, which is enough: after waking, the
      // dispatcher checks all slots and tasks again.
      nudged_ = true;
    }
  }
  if (cancel) cancel();
}

dispatchNudge& fileTransferManagerImpl::nudgeOf(const structs::Direction& direction) {
  return direction == structs::DirectionUp ? uploadNudge_ : downloadNudge_;
}

void fileTransferManagerImpl::dispatchWait(const structs::Direction& direction, Duration d, bool idle) {
  dispatchNudge& nudge = nudgeOf(direction);
  Context wait = nudge.Arm(ctx_, idle);
  clock_->SleepFor(wait, d);
  // Needed even when the wait ran its full time. A cancel_ left behind would be used up by the
  // next Nudge, which would then not set nudged_, and the following wait would run its full
  // length.
  nudge.Disarm();
}

void fileTransferManagerImpl::dispatchLoop(const structs::Direction& direction) {
  const bool up = direction == structs::DirectionUp;
  TransferLivingData& living = livingData(direction);
  libs::Executor& exec = pool(direction);
  // The waits below are upper bounds: a runner that ends ends them
  // (dispatchWait), so a free slot or a parent folder that is done is used
  // at once rather than at the next poll.
  while (!ctx_.Done()) {
    const unsigned free = exec.Free();
    // A pause holds back only this loop. HighPriority tasks handed straight to doUploadTask or
    // doDownloadTask still start.
    if (living.State() == FileTransferStatePaused) {
      dispatchWait(direction, 100ms);
      continue;
    }
    if (!up) {
      // Several free slots are filled in one turn, and up to twice as many
      // downloads again are queued for the slots to go on with: the runners
      // of small files end faster than one task at a time could be handed
      // out. With no free slot the dispatcher waits until the queue runs low.
      const size_t queued = queuedDownloads();
      const size_t ahead = downloadsAhead();
      // With a pool of 4, ahead is 8. While no slot is free, 5 queued downloads are enough to wait
      // (10 > 8), and 4 are not (8 > 8 is false). runQueuedDownloads nudges at the same threshold,
      // so its wake-up is not turned away here.
      if (free == 0 && queued * 2 > ahead) {
        dispatchWait(direction, 100ms);
        continue;
      }
      bool idle = false;
      // With 2 free slots, 8 ahead and 3 queued, up to 2 + 5 = 7 tasks are taken. The comparison
      // guards the unsigned subtraction, since queued can exceed ahead once the pool has been made
      // smaller.
      Duration wait = dispatchDownloads(free, static_cast<unsigned>(free + (ahead > queued ? ahead - queued : 0)), idle);
      if (wait > Duration::zero()) dispatchWait(direction, wait, idle);
      continue;
    }
    if (free == 0) {
      dispatchWait(direction, 100ms);
      continue;
    }
    Result<FileTransferEntity> task = db_->GetOneWaitingUploadTask();
    if (!task) {
      logger_.Errorf("fail to get one waiting %v-task: %v", direction.String(), task.error());
      // Sleeps on ctx_ directly, so runners that end do not shorten the pause after a store error;
      // only the stop does. A nudge in the meantime is kept for the next dispatchWait.
      clock_->SleepFor(ctx_, 1s);
      continue;
    }
    // An Id of 0 means that no upload is waiting.
    if (task->Id == 0) {
      dispatchWait(direction, 1s);
      continue;
    }
    Duration wait = doUploadTask(std::move(*task));
    // The wait ends early on stop, so that stopping never waits for a
    // blocked task's next turn.
    if (wait > Duration::zero()) dispatchWait(direction, wait);
  }
}

// The result tells the caller how to go on: zero when the task was handed over or is already held,
// 1 ms when a task's state was changed and the store should be looked at again, 1 s when the task
// is blocked, the direction is paused or the store failed. The parent is settled first because the
// upload needs the remote id of its folder.
fileTransferManagerImpl::Duration fileTransferManagerImpl::doUploadTask(FileTransferEntity entity) {
  {
    std::lock_guard lk(runningMu_);
    if (entity.ParentTaskId != 0 && uploadTaskRunning_.contains(entity.ParentTaskId)) return 1s;
  }
  if (!entity.HighPriority && uploadLivingData_->State() == FileTransferStatePaused) return 1s;

  int64_t remoteParent = entity.RemoteParentFileId;
  if (entity.ParentTaskId != 0) {
    Result<FileTransferEntity> parent = db_->GetParentUploadTask(entity.ParentTaskId);
    if (!parent) {
      logger_.Errorf("fail to query db: %v", parent.error());
      return 1s;
    }
    // The parent is looked for a second time among the unfinished tasks. If it is in neither place
    // the child fails. If it is paused, the child is paused with it instead of being offered again
    // as waiting.
    if (parent->Id == 0) {
      parent = db_->GetTaskFromUnfinished(FileTransferEntityRef{structs::DirectionUp, entity.ParentTaskId});
      if (!parent) {
        logger_.Errorf("fail to query upload-task parent-task-log(taskId: %v): %v", entity.ParentTaskId,
                       parent.error());
        return 1s;
      }
      if (parent->Id == 0) {
        logger_.Errorf("upload-task parent-task-log(taskId: %v) is not found, mark task(%v) as fail",
                       entity.ParentTaskId, entity.Id);
        if (Error err = db_->ProcessTask(entity, TaskResult{TaskStateFail, i18n::Tr("父任务未找到"), {}})) {
          logger_.Errorf("fail to process task %v: %v", entity.String(), err);
        }
        return 1ms;
      }
      if (parent->State == TaskStatePaused) {
        if (Error err = db_->ProcessTask(entity, TaskResult{TaskStatePaused, i18n::Tr("父任务已暂停"), {}})) {
          logger_.Errorf("fail to process task %v: %v", entity.String(), err);
        }
        return 1ms;
      }
    }
    if (!parent->Success) {
      // A parent with 4 retries is set to be tried again and this child stays waiting; with 5 the
      // child fails. A negative RemoteParentFileId fails the child whatever the count. Only this
      // child is marked here, and its siblings meet the same test on their own turn.
      if (parent->Retry >= 5 || parent->RemoteParentFileId < 0) {
        logger_.Errorf("upload-task '%+v' has failed %v times, mark all child task failure. parent-task: %+v",
                       entity.String(), parent->Retry, parent->String());
        if (Error err = db_->ProcessTask(entity, TaskResult{TaskStateFail, i18n::Tr("父目录创建失败"), {}})) {
          logger_.Errorf("fail to process task %v: %v", entity.String(), err);
        }
        return 1ms;
      }
      Result<RetryResult> retried = db_->SetRetryTask(FileTransferEntityRef{structs::DirectionUp, parent->Id});
      if (!retried) {
        logger_.Errorf("fail to set retry for parent-task-log(taskId: %v): %v", parent->Id, retried.error());
        return 1s;
      }
      return 1ms;
    }
    // The folder's id on the service is known only once the parent has succeeded. A task without a
    // parent keeps the RemoteParentFileId it was stored with.
    remoteParent = parent->RemoteFileId;
  }
  entity.RemoteParentFileId = remoteParent;

  {
    std::lock_guard lk(runningMu_);
    // The null entry reserves the task before the store is touched or a runner built. The
    // dispatcher and the edit-at-local code can both arrive with the same task, and the second one
    // finds the entry and leaves.
    if (!uploadTaskRunning_.emplace(entity.Id, nullptr).second) return Duration::zero();
  }
  const FileTransferEntityRef ref{structs::DirectionUp, entity.Id};
  if (Error err = db_->MarkTaskRunning(ref)) {
    logger_.Errorf("fail to mark upload-task %v to running: %v", entity.Id, err);
    std::lock_guard lk(runningMu_);
    // Without this the placeholder would stay, and each later attempt would take the task for one
    // already running.
    uploadTaskRunning_.erase(entity.Id);
    return 1s;
  }

  std::shared_ptr<transferTaskBase> runner;
  std::vector<uint64_t> takenIds;
  // Encrypted files, library files and files of 104857600 bytes or more go alone; a file of
  // 104857599 bytes can still be bundled. Folders have no size limit here.
  const bool bundle = runners_.bundle && entity.EncryptScheme.empty() && remoteFs_ &&
                      remoteFs_->IsBundlerUploadEnabled() && !entity.IsLibraryFile &&
                      (entity.IsDir() || entity.FileSize < kBundleFileSizeLimit);
  if (bundle) {
    Result<std::vector<FileTransferEntity>> taken = db_->TryTakeSiblingsAndDescendantUploadTask(
        PrepareBundleUploadInput{entity.ParentTaskId, entity.Id, entity.FileSize, remoteFs_->FileLimitOfBundlerUpload()});
    if (!taken) {
      logger_.Errorf("failed to take out siblings and descendants of task(id: %v): %v", entity.Id, taken.error());
    }
    // This task is already reserved and marked running, so if no others can be taken along, or
    // taking them fails, it is uploaded by itself.
    if (!taken || taken->empty()) {
      runner = createUploadTask(entity);
    } else {
      for (const auto& t : *taken) takenIds.push_back(t.Id);
      runner = createBundleUploadTask(entity, std::move(*taken));
    }
  } else {
    runner = createUploadTask(entity);
  }
  {
    std::lock_guard lk(runningMu_);
    // All tasks of a bundle share one runner, so looking up any of their ids finds it, and
    // children of a folder in the bundle wait for it. This must come before Execute: poolRun
    // removes only entries that hold its own runner, so a quick run would leave the placeholder,
    // and a finished runner would then be entered for good.
    for (uint64_t id : takenIds) uploadTaskRunning_[id] = runner;
    uploadTaskRunning_[entity.Id] = runner;
  }
  // Read now because the next statement moves entity into the closure.
  const bool force = entity.HighPriority;
  uploadExecute_->Execute([this, runner, entity = std::move(entity)] { poolRun(runner, entity); }, force);
  return Duration::zero();
}

fileTransferManagerImpl::Duration fileTransferManagerImpl::dispatchDownloads(unsigned free, unsigned want,
                                                                           bool& idle) {
  downloadNudge_.Looking();
  std::vector<std::shared_ptr<transferTaskBase>> runners;
  std::optional<Duration> refused;  // how long the first task asked to wait
  // Each accepted task is in the running table before the next is looked
  // at, so a child behind its parent folder's task in the same turn waits,
  // and the walk ends there, as the tasks behind a waiting one wait. A task
  // that a runner already holds is no reason to wait: the walk passes it.
  using TakeAnswer = FileTransferDB::TakeAnswer;
  Result<std::vector<FileTransferEntity>> taken =
      db_->TakeWaitingTasks(structs::DirectionDown, want, [&](FileTransferEntity& t) {
        // The target in the form the runner uses: the take notes it as the
        // download in progress together with the running mark.
        if (t.IsFile()) t.LocalPath = structs::NewPath(t.LocalPath).String();
        downloadStart start = reserveDownload(t, true);
        if (start.held) return TakeAnswer::Skip;
        if (!start.runner) {
          // Only a refusal of the very first candidate counts. If some tasks were accepted before
          // it, the turn returns zero and the next turn meets the refused task first.
          if (runners.empty()) refused = start.wait;
          return TakeAnswer::Stop;
        }
        runners.push_back(std::move(start.runner));
        return TakeAnswer::Take;
      });
  if (!taken) {
    // What was queued before goes on all the same.
    startQueuedDownloads(free);
    // No runner means that nothing was reserved when the store failed. Otherwise the tasks were
    // accepted but not marked running, so each reservation is undone and they can be offered
    // again.
    if (runners.empty()) {
      logger_.Errorf("fail to get one waiting %v-task: %v", structs::DirectionDown.String(), taken.error());
      clock_->SleepFor(ctx_, 1s);
      return Duration::zero();
    }
    for (const auto& r : runners) {
      const uint64_t id = r->TaskEntity().Id;
      logger_.Errorf("fail to mark task %v as running: %v", id, taken.error());
      dropDownload(id);
    }
    return 1s;
  }
  {
    std::lock_guard lk(readyMu_);
    // The two vectors match by index because a runner is added only when the callback answers
    // Take, and only those tasks are returned.
    for (size_t i = 0; i < taken->size(); ++i) queuedDownloads_.emplace_back(std::move(runners[i]), std::move((*taken)[i]));
  }
  startQueuedDownloads(free);
  if (!taken->empty()) return Duration::zero();
  if (refused) return *refused;
  // None waits: the next download queued ends the wait.
  idle = true;
  return 1s;
}

void fileTransferManagerImpl::startQueuedDownloads(unsigned free) {
  // A slot for each queued download, as far as they go.
  const size_t n = std::min<size_t>(free, queuedDownloads());
  for (size_t i = 0; i < n; ++i) downloadExecute_->Execute([this] { runQueuedDownloads(); });
}

size_t fileTransferManagerImpl::queuedDownloads() {
  std::lock_guard lk(readyMu_);
  return queuedDownloads_.size();
}

void fileTransferManagerImpl::runQueuedDownloads() {
  for (;;) {
    std::shared_ptr<transferTaskBase> runner;
    FileTransferEntity entity;
    bool low = false;
    {
      std::lock_guard lk(readyMu_);
      // After the stop nothing new starts: the queued tasks are still
      // marked running in the store and wait again at the next start.
      if (queuedDownloads_.empty() || ctx_.Done()) return;
      runner = std::move(queuedDownloads_.front().first);
      entity = std::move(queuedDownloads_.front().second);
      queuedDownloads_.pop_front();
      low = queuedDownloads_.size() * 2 <= downloadsAhead();
    }
    // The pool sees one long job while a slot goes from download to download, so its own callback
    // does not fire in between. With a pool of 4 this nudge comes once 4 or fewer are left queued.
    // It is sent after readyMu_ is released.
    if (low && nudgeDispatchers_) downloadNudge_.Nudge();
    poolRun(runner, entity);
  }
}

fileTransferManagerImpl::downloadStart fileTransferManagerImpl::reserveDownload(const FileTransferEntity& entity,
                                                                                bool targetNoted) {
  {
    std::lock_guard lk(runningMu_);
    // A child waits until its parent's entry has left the table. This is an ordinary wait, not
    // held, so the dispatcher's walk stops here instead of passing on to later tasks.
    if (entity.ParentTaskId != 0 && downloadTaskRunning_.contains(entity.ParentTaskId)) return {nullptr, 1s};
    if (downloadTaskRunning_.contains(entity.Id)) {
      logger_.Errorf("task(%v) is already running, this is a bug", entity.Id);
      return {nullptr, 100ms, true};
    }
    if (entity.PostAction == PostActionEditAtLocal && editStarted_.contains(entity.Id)) return {nullptr, {}, true};
  }
  if (!entity.HighPriority && downloadLivingData_->State() == FileTransferStatePaused) return {nullptr, 1s};

  std::shared_ptr<transferTaskBase> runner = createDownloadTask(entity, targetNoted);
  {
    std::lock_guard lk(runningMu_);
    // The runner is built without the lock, so another caller may have taken the task since the
    // first check. The test is therefore repeated as part of the insertion, and the runner that
    // comes second is discarded.
    if (!downloadTaskRunning_.emplace(entity.Id, runner).second) return {nullptr, {}, true};
    if (entity.PostAction == PostActionEditAtLocal && !editStarted_.insert(entity.Id).second) {
      // The entry was added just above, so it has to go again when the edit-at-local task turns
      // out to have been started before.
      downloadTaskRunning_.erase(entity.Id);
      return {nullptr, {}, true};
    }
  }
  return {std::move(runner), Duration::zero()};
}

void fileTransferManagerImpl::dropDownload(uint64_t id) {
  std::lock_guard lk(runningMu_);
  downloadTaskRunning_.erase(id);
  // An edit-at-local task is let in only once while its id is in this set, so a failed start has
  // to remove it or the task could not be started again.
  editStarted_.erase(id);
}

void fileTransferManagerImpl::launchDownload(std::shared_ptr<transferTaskBase> runner, FileTransferEntity entity) {
  const bool force = entity.HighPriority;
  downloadExecute_->Execute(
      [this, runner = std::move(runner), entity = std::move(entity)] { poolRun(runner, entity); }, force);
}

// The direct way for a single task. It goes to the pool without passing through queuedDownloads_,
// so it does not stand behind the downloads queued there.
fileTransferManagerImpl::Duration fileTransferManagerImpl::doDownloadTask(FileTransferEntity entity) {
  downloadStart start = reserveDownload(entity);
  if (!start.runner) return start.wait;
  if (Error err = db_->MarkTaskRunning(FileTransferEntityRef{structs::DirectionDown, entity.Id})) {
    logger_.Errorf("fail to mark task %v as running: %v", entity.Id, err);
    dropDownload(entity.Id);
    return 1s;
  }
  launchDownload(std::move(start.runner), std::move(entity));
  return Duration::zero();
}

void fileTransferManagerImpl::poolRun(const std::shared_ptr<transferTaskBase>& runner,
                                      const FileTransferEntity& entity) {
  const structs::Direction& direction = entity.Direction;
  TransferLivingData& living = livingData(direction);
  // Time may have passed between taking the task and getting a slot, so a pause or a delete-all
  // from that interval is caught here. Run is still called after either cancel.
  if (!entity.HighPriority && living.State() == FileTransferStatePaused) runner->Cancel(reasons_.ManualPaused);
  if (entity.Id < deleteBarrier(direction).load()) runner->Cancel(reasons_.Delete);

  const bool up = direction == structs::DirectionUp;
  runner->RangeTaskEntity([&](const FileTransferEntity& t) {
    sendTaskEvent(living, t, up ? i18n::Tr("打包上传") : t.Msg);
  });
  runner->Run();
  // The recorder lets the entries go once the outcome is written.
  if (runner->RecordedLater()) return;

  // The ids are collected before the lock is taken, so the runner's own code does not run under
  // runningMu_. As long as the entries are in the table, children of these tasks keep waiting.
  std::vector<uint64_t> ids;
  runner->RangeTaskEntity([&](const FileTransferEntity& t) { ids.push_back(t.Id); });
  std::lock_guard lk(runningMu_);
  RunningTable& table = runningTable(direction);
  for (uint64_t id : ids) {
    auto it = table.find(id);
    // A delete may already have dropped the id; never remove another
    // runner's entry.
    if (it != table.end() && it->second == runner) table.erase(it);
  }
}

// ---- keep-alive ----

void fileTransferManagerImpl::keepAliveLoop() {
  // SleepFor gives false once the context ends, which ends the loop. The tables are only glanced
  // at under the lock; the events are built and sent after it is released.
  while (clock_->SleepFor(ctx_, 60s)) {
    bool upRunning = false;
    bool downRunning = false;
    {
      std::lock_guard lk(runningMu_);
      upRunning = !uploadTaskRunning_.empty();
      downRunning = !downloadTaskRunning_.empty();
    }
    if (upRunning) eventSender_->Send(Event{EventFileTransferStatus, Json(uploadLivingData_->Detail())});
    if (downRunning) eventSender_->Send(Event{EventFileTransferStatus, Json(downloadLivingData_->Detail())});
  }
}

// ---- stop ----

FileTransferManagerState fileTransferManagerImpl::Status() {
  std::lock_guard lk(lock_);
  return state_;
}

void fileTransferManagerImpl::Stop(std::shared_ptr<libs::Queue<std::string>> stopped) {
  {
    std::lock_guard lk(lock_);
    // A manager that has already stopped answers at once. While it is stopping, a further call
    // only adds its queue to the list, so a single waiter thread is ever started. The queue may be
    // null when the caller wants no answer.
    if (state_ == FileTransferManagerStateStopped) {
      if (stopped) stopped->Send("stopped");
      cancelFunc_();
      return;
    }
    if (stopped) stopCC_.push_back(std::move(stopped));
    if (state_ == FileTransferManagerStateStopping) return;
    state_ = FileTransferManagerStateStopping;
    stopping_.store(true);
    logger_.Infof("FileTransferManager Stopping");
    cancelFunc_();
    sessionQueue_->Close();
    // The joins run on their own thread, so Stop returns without waiting for the runners. stopWait
    // takes lock_ only at its end, and so does not need the lock held here until the joins are
    // done.
    stopWaiter_ = std::jthread([this] { stopWait(); });
  }
}

void fileTransferManagerImpl::stopWait() {
  // Every thread the manager owns ends before the store closes: the
  // scanner and the dispatchers first (no new runner starts after them),
  // then the sessions, then the runners of both pools, then the recorder
  // of what they handed over.
  for (std::jthread* t : {&scanner_, &uploadDispatcher_, &downloadDispatcher_, &keepAlive_}) {
    // The threads are not joinable when start never ran, as after a failed restore.
    if (t->joinable()) t->join();
  }
  // Sessions can still hand tasks to the pools, so they have to end before the pools are waited
  // for. Runners in turn hand successes to the recorder, which is why it is stopped after both
  // pools.
  sessions_.JoinAll();
  uploadExecute_->Wait();
  downloadExecute_->Wait();
  stopRecorder();
  // The store is null when construction failed before it was opened.
  if (db_) db_->Close();

  std::vector<std::shared_ptr<libs::Queue<std::string>>> waiters;
  {
    std::lock_guard lk(lock_);
    state_ = FileTransferManagerStateStopped;
    // The state change and the swap share one lock. A concurrent Stop either gets its queue into
    // the list before the swap or sees the stopped state and answers it directly, so no caller is
    // left without an answer.
    waiters.swap(stopCC_);
  }
  logger_.Infof("FileTransferManager Stopped");
  for (auto& q : waiters) q->Send("stopped");
}

}  // namespace orvane::sync
