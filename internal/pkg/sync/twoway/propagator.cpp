#include "internal/pkg/sync/twoway/propagator.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/pkg/sync/twoway/discovery_phrase.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "libs/fmtv/fmtv.h"
#include "libs/log/log.h"

namespace orvane::sync {

using structs::OrvaneItem;
using structs::Path;

namespace {

constexpr unsigned kMaxJobs = 8;

// A fixed set of worker threads that pull tasks from one first-in
// first-out queue. A task may queue further tasks. Wait returns once the
// queue is empty and no worker is running a task. A pool without workers
// runs the queue on the thread that waits.
class jobPool {
 public:
  explicit jobPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { loop(); });
  }
  ~jobPool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_.notify_all();
    // The jthreads join here.
  }

  void Submit(std::vector<std::function<void()>> tasks) {
    if (tasks.empty()) return;
    {
      std::lock_guard lk(mu_);
      for (auto& t : tasks) tasks_.push_back(std::move(t));
    }
    if (tasks.size() == 1) {
      work_.notify_one();
    } else {
      work_.notify_all();
    }
  }

  void Wait() {
    std::unique_lock lk(mu_);
    if (workers_.empty()) {
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        task();
        lk.lock();
      }
      return;
    }
    idle_.wait(lk, [this] { return tasks_.empty() && active_ == 0; });
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (true) {
      work_.wait(lk, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      ++active_;
      lk.unlock();
      task();
      lk.lock();
      --active_;
      if (tasks_.empty() && active_ == 0) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  unsigned active_ = 0;                      // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::jthread> workers_;        // last: joined before the rest goes
};

// The jobs a pass has started, in start order.
class queueJob {
 public:
  void PushBack(std::shared_ptr<SyncItemJob> job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  std::vector<std::shared_ptr<SyncItemJob>> Snapshot() {
    std::lock_guard lk(mu_);
    return jobs_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<SyncItemJob>> jobs_;  // guarded by mu_
};

class propagatorImpl final : public Propagator {
 public:
  propagatorImpl(propagatorInput in, std::shared_ptr<jobOperations> operations)
      : ctx_(std::move(in.ctx)),
        syncItems_(std::move(in.items)),
        mergeEngine_(in.engine),
        folderHelper_(std::move(in.folderHelper)),
        localFs_(std::move(in.localFs)),
        remoteFs_(std::move(in.remoteFs)),
        interceptor_(std::move(in.interceptor)),
        eventSender_(in.eventSender),
        errorHandle_(std::move(in.errorHandle)),
        fileFinishCallback_(std::move(in.fileFinishCallback)),
        operations_(operations ? std::move(operations) : defaultJobOperations()),
        clock_(in.clock ? std::move(in.clock) : libs::RealClock()),
        logger_(libs::NewLogger("Propagator")),
        uploadSpeedometer_(libs::speedometer::New(nullptr, clock_)),
        downloadSpeedometer_(libs::speedometer::New(nullptr, clock_)) {}

  void AddLocalRename(const Path& oldPath, const Path& newPath) override {
    std::lock_guard lk(lock_);
    localRenamed_[oldPath] = newPath;
  }
  void AddRemoteRename(const Path& oldPath, const Path& newPath) override {
    std::lock_guard lk(lock_);
    remoteRenamed_[oldPath] = newPath;
  }
  Path AdjustRenameForLocal(const Path& path) override {
    std::lock_guard lk(lock_);
    return adjustRename(localRenamed_, path);
  }
  Path AdjustRenameForRemote(const Path& path) override {
    std::lock_guard lk(lock_);
    return adjustRename(remoteRenamed_, path);
  }
  void FinishSizeChange(const SyncItemJob& job, int64_t change) override { progress_.moved(&job, change); }
  void PlanTransfer(const SyncItemJob& job, int64_t bytes) override { progress_.plan(&job, bytes); }
  int64_t GetFailTaskNum() override { return failTaskNum_.load(); }
  int64_t GetBlacklistedFailNum() override { return blacklistedFailNum_.load(); }
  void JobFinish(SyncItemJob& job) override;
  void Progress(const std::string& filename, const structs::Direction& direction, int progress,
                int64_t speed) override;
  void Run() override;
  std::shared_ptr<libs::Speedometer> SpeedCounter(const structs::Direction& direction) override {
    return direction == structs::DirectionUp ? uploadSpeedometer_ : downloadSpeedometer_;
  }

 private:
  std::shared_ptr<SyncItemJob> newJob(OrvaneItem item);
  void buildTree();
  // Queues the job: a worker starts it unless the pass was cancelled.
  std::function<void()> startTask(jobPool& pool, std::shared_ptr<SyncItemJob> job);
  transferCounters counters();
  // Plans every job below `job` with the bytes it will transfer.
  void planTree(SyncItemJob& job);
  // Jobs below a job that failed never run in this pass: they count as
  // ended for the overall progress.
  void settleSkipped(SyncItemJob& job);

  const Context ctx_;
  std::vector<OrvaneItem> syncItems_;
  std::shared_ptr<SyncItemJob> root_;
  std::vector<std::shared_ptr<SyncItemJob>> deleteDirectoryJobs_;
  int64_t totalTaskNum_ = 0;
  std::atomic<int64_t> finishTaskNum_{0};
  passProgress progress_;
  std::atomic<int64_t> failTaskNum_{0};
  std::atomic<int64_t> blacklistedFailNum_{0};
  // Counting a finished job and sending its message happen as one step, so
  // the last message sent carries the highest count.
  std::mutex finishMu_;
  MergeEngine* const mergeEngine_;
  const std::shared_ptr<sync::folderHelper> folderHelper_;
  const std::shared_ptr<LocalFs> localFs_;
  const std::shared_ptr<RemoteFs> remoteFs_;
  const std::shared_ptr<interceptor::Interceptor> interceptor_;
  EventSender* const eventSender_;
  const sync::errorHandle errorHandle_;
  const sync::fileFinishCallback fileFinishCallback_;
  const std::shared_ptr<jobOperations> operations_;
  const std::shared_ptr<libs::Clock> clock_;
  const libs::Logger logger_;
  std::mutex lock_;
  renameMap localRenamed_;   // guarded by lock_
  renameMap remoteRenamed_;  // guarded by lock_
  const std::shared_ptr<libs::Speedometer> uploadSpeedometer_;
  const std::shared_ptr<libs::Speedometer> downloadSpeedometer_;
  queueJob started_;
};

std::shared_ptr<SyncItemJob> propagatorImpl::newJob(OrvaneItem item) {
  syncItemJobInput in;
  in.ctx = ctx_;
  in.mergeEngine = mergeEngine_;
  in.folderHelper = folderHelper_;
  in.localFs = localFs_;
  in.remoteFs = remoteFs_;
  in.interceptor = interceptor_;
  in.eventSender = eventSender_;
  in.propagator = this;
  in.fileFinishCallback = fileFinishCallback_;
  in.errorHandle = errorHandle_;
  in.operations = operations_;
  in.clock = clock_;
  in.item = std::move(item);
  return newSyncItemJob(std::move(in));
}

void propagatorImpl::buildTree() {
  structs::OrvaneItemSlice slice{std::move(syncItems_)};
  slice.Sort();
  syncItems_ = std::move(slice.items);

  OrvaneItem rootItem;
  rootItem.Instruction = structs::InstructionNone;
  rootItem.Direction = structs::DirectionNone;
  rootItem.FileID = folderHelper_->GetRemoteRootPath().FileID;
  root_ = newJob(std::move(rootItem));

  // The root (empty path) lies above every path.
  auto above = [](const Path& dir, const Path& p) { return dir.IsEmpty() || dir.IsParentOf(p); };
  std::vector<std::pair<Path, SyncItemJob*>> stack{{Path(), root_.get()}};
  std::optional<Path> skipped;
  // Downloads of this pass by remote id: the path that needs the id.
  std::map<int64_t, Path> pendingDownloads;
  int64_t jobs = 0;
  for (const auto& item : syncItems_) {
    const Path& path = item.GetFinalName();
    if (skipped && skipped->IsParentOf(path)) continue;
    while (!above(stack.back().first, path)) stack.pop_back();
    if (item.Direction == structs::DirectionDown && item.Instruction != structs::InstructionDelete &&
        item.FileID > 0) {
      pendingDownloads[item.FileID] = path;
    }
    auto job = newJob(item);
    const bool deferred = item.IsDir() ? item.Instruction == structs::InstructionDelete
                                       : item.Instruction == structs::InstructionChangeType;
    if (deferred) {
      deleteDirectoryJobs_.push_back(job);
      skipped = path;
    } else {
      stack.back().second->AppendSubJob(job);
    }
    if (item.IsDir()) stack.emplace_back(path, job.get());
    if (item.Instruction != structs::InstructionNone) ++jobs;
  }

  // A deferred removal of an entry whose remote id another job of this
  // pass downloads would take away what that download is about to place:
  // it waits for the next pass, which sees both sides afresh.
  auto db = folderHelper_->GetDb();
  std::erase_if(deleteDirectoryJobs_, [&](const std::shared_ptr<SyncItemJob>& job) {
    const OrvaneItem item = job->GetTask();
    auto it = pendingDownloads.find(item.FileID);
    if (item.FileID <= 0 || it == pendingDownloads.end() || it->second.Equal(item.GetFinalName())) return false;
    logger_.Warningf("skip %v of '%v': file id %v is still needed by the download of '%v'",
                     item.Instruction.String(), item.GetFinalName().String(), item.FileID, it->second.String());
    if (db) {
      if (Error err = db->SetDirtyRecord(item.FilePath)) {
        logger_.Errorf("记录dirty出错: path: %v, error: %v", item.FilePath.String(), err.Message());
      }
    }
    if (item.Instruction != structs::InstructionNone) --jobs;
    return true;
  });

  logger_.Infof("sync task number: %v", jobs);
  totalTaskNum_ = jobs;
  planTree(*root_);
  for (const auto& job : deleteDirectoryJobs_) {
    if (!job->isNoneInstructionJob()) progress_.plan(job.get(), plannedTransferBytes(job->GetTask()));
  }
}

void propagatorImpl::planTree(SyncItemJob& job) {
  for (const auto& sub : job.SubJobs()) {
    if (!sub->isNoneInstructionJob()) progress_.plan(sub.get(), plannedTransferBytes(sub->GetTask()));
    planTree(*sub);
  }
}

void propagatorImpl::settleSkipped(SyncItemJob& job) {
  for (const auto& sub : job.SubJobs()) {
    if (!sub->isNoneInstructionJob()) progress_.settle(sub.get());
    settleSkipped(*sub);
  }
}

std::function<void()> propagatorImpl::startTask(jobPool& pool, std::shared_ptr<SyncItemJob> job) {
  return [this, &pool, job = std::move(job)] {
    if (ctx_.Done()) return;  // cancelled: nothing new starts
    started_.PushBack(job);
    job->Run();
    if (job->SelfSuccess()) {
      std::vector<std::function<void()>> children;
      for (const auto& sub : job->SubJobs()) children.push_back(startTask(pool, sub));
      pool.Submit(std::move(children));
    } else {
      settleSkipped(*job);
    }
    JobFinish(*job);
  };
}

void propagatorImpl::Run() {
  buildTree();
  if (auto common = folderHelper_->GetCommonDb()) {
    if (Error err = common->ClearFolderFailLog(folderHelper_->GetFolderId())) {
      logger_.Errorf("fail to clear folder fail logs: %v", err.Message());
    }
  }

  // A pass with nothing to carry out (every job only confirms what is
  // already in step) starts no workers: its jobs are store look-ups that
  // take less time than waking a thread.
  const bool nothingToCarryOut = totalTaskNum_ == 0 && deleteDirectoryJobs_.empty();
  jobPool pool(nothingToCarryOut ? 0 : kMaxJobs);
  pool.Submit({startTask(pool, root_)});
  pool.Wait();

  // Directory removals and type changes, one at a time, after everything
  // else has run.
  for (const auto& job : deleteDirectoryJobs_) {
    if (ctx_.Done()) break;
    job->Run();
    JobFinish(*job);
    started_.PushBack(job);
  }

  // Children before their parents. The workers' jobs are queued in runs
  // (up to the next job finalized here, in the same order): most of them,
  // every file that went well, finalized themselves already, and waking the
  // workers once per job cost more than the jobs.
  const auto started = started_.Snapshot();
  for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->UpdateJobStatus();
  std::vector<std::function<void()>> finalizing;
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    if ((*it)->IsDeleteJob()) {
      pool.Submit(std::exchange(finalizing, {}));
      (*it)->Finalize();
    } else {
      finalizing.push_back([job = *it] { job->Finalize(); });
    }
  }
  pool.Submit(std::move(finalizing));
  pool.Wait();
  logger_.Infof("sync finished");
}

transferCounters propagatorImpl::counters() {
  transferCounters c;
  c.finishedJobs = finishTaskNum_.load();
  c.totalJobs = totalTaskNum_;
  c.overallProgress = progress_.percent();
  c.folderUploadSpeed = uploadSpeedometer_->Speed();
  c.folderDownloadSpeed = downloadSpeedometer_->Speed();
  return c;
}

void propagatorImpl::JobFinish(SyncItemJob& job) {
  if (job.isNoneInstructionJob()) return;
  std::lock_guard lk(finishMu_);
  progress_.settle(&job);
  finishTaskNum_.fetch_add(1);
  const bool success = job.SelfSuccess();
  const OrvaneItem item = job.GetTask();
  if (!success) {
    failTaskNum_.fetch_add(1);
    // The job stored its outcome when it ended: a failure that counted
    // three times (or a refusal) put the path on the blacklist.
    if (auto db = folderHelper_->GetDb()) {
      auto listed = db->IsInBlacklist(item.GetFinalName());
      if (listed && *listed) blacklistedFailNum_.fetch_add(1);
    }
  }
  // With nobody listening the message is not built: one per file.
  if (!eventSender_ || !eventSender_->Wanted()) return;
  eventSender_->Send(NewFileEvent(
      jobFinishMessage(folderHelper_->GetLocalRootPath(), counters(), item.FilePath, item.GetFinalName(), success)));
}

void propagatorImpl::Progress(const std::string& filename, const structs::Direction& direction, int progress,
                              int64_t speed) {
  if (!eventSender_ || !eventSender_->Wanted()) return;
  eventSender_->Send(NewFileEvent(transferProgressMessage(folderHelper_->GetLocalRootPath(), counters(),
                                                          structs::NewPath(filename), direction, progress, speed)));
}

}  // namespace

std::shared_ptr<Propagator> newPropagator(propagatorInput in, std::shared_ptr<jobOperations> operations) {
  return std::make_shared<propagatorImpl>(std::move(in), std::move(operations));
}

}  // namespace orvane::sync
