// Building runners, recording what they report, the network pause and
// resume, and the throttled sender of the scanning sessions.
#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <set>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"

namespace orvane::sync {

namespace {

// Stands in when this build has no runner of a kind: the task fails with a
// message that says so and waits to be started again.
class unavailableRunner final : public transferTaskBase {
 public:
  using transferTaskBase::transferTaskBase;
  void Run() override {
    if (Error reason = ErrUserSet()) {
      report({}, reason);
      return;
    }
    report({}, Error("no transfer runner of this kind is available"));
  }
};

}  // namespace

std::shared_ptr<transferTaskBase> fileTransferManagerImpl::createUploadTask(const FileTransferEntity& entity) {
  TransferRunnerEnv env{ctx_, uploadLivingData_, clock_, db_, eventSender_, localFs_, remoteFs_, this};
  std::shared_ptr<transferTaskBase> r = runners_.upload
                                            ? runners_.upload(env, entity)
                                            : std::make_shared<unavailableRunner>(ctx_, entity, uploadLivingData_, clock_);
  r->SetSingleReport([this](transferTaskBase& runner, const structs::RemoteFileInfo& remote, const Error& err) {
    uploadTaskCallback(runner, remote, err);
  });
  return r;
}

std::shared_ptr<transferTaskBase> fileTransferManagerImpl::createDownloadTask(const FileTransferEntity& entity,
                                                                              bool targetNoted) {
  TransferRunnerEnv env{ctx_, downloadLivingData_, clock_, db_, eventSender_, localFs_, remoteFs_, this, targetNoted};
  std::shared_ptr<transferTaskBase> r =
      runners_.download ? runners_.download(env, entity)
                        : std::make_shared<unavailableRunner>(ctx_, entity, downloadLivingData_, clock_);
  r->SetSingleReport([this](transferTaskBase& runner, const structs::RemoteFileInfo&, const Error& err) {
    downloadCallback(runner, err);
  });
  return r;
}

std::shared_ptr<transferTaskBase> fileTransferManagerImpl::createBundleUploadTask(
    const FileTransferEntity& entity, std::vector<FileTransferEntity> taken) {
  TransferRunnerEnv env{ctx_, uploadLivingData_, clock_, db_, eventSender_, localFs_, remoteFs_, this};
  FileTransferEntity first = entity;
  first.Msg = i18n::Tr("打包上传");
  for (auto& t : taken) t.Msg = i18n::Tr("打包上传");
  std::shared_ptr<transferTaskBase> r = runners_.bundle(env, first, taken);
  r->SetBundleReport([this](transferTaskBase& runner, const BundleUploadResult& result) {
    bundleUploadTaskCallback(runner, result);
  });
  return r;
}

void fileTransferManagerImpl::uploadTaskCallback(transferTaskBase& runner, const structs::RemoteFileInfo& remote,
                                                 const Error& err) {
  Error e = runner.ErrUserSet();
  if (!e) e = err;
  taskCallback(outcome{runner.TaskEntity(), remote, e, runner.Transferred(), runner.Elapsed(), false});
}

void fileTransferManagerImpl::bundleUploadTaskCallback(transferTaskBase& runner, const BundleUploadResult& result) {
  const Error userErr = runner.ErrUserSet();
  const bool deleteAsked = Is(userErr, reasons_.Delete);
  // A delete of one member stops the whole bundle, but only that member
  // (and what lies below it) is deleted. A delete without a named member
  // is a delete of the whole direction.
  const std::set<uint64_t> named = runner.DeletedTasks();
  const uint64_t barrier = uploadTaskDeleteBarrier_.load();
  // The items come parents first; a member below a deleted folder goes
  // with it, since the store removes a folder's task with its descendants.
  std::set<uint64_t> gone;
  // One bundle is one run: its failure counts once toward a broken
  // network, however many tasks it carried.
  Error runErr = userErr ? userErr : result.Err;
  for (const auto& item : result.Items) {
    if (!runErr) runErr = item.Err;
  }
  if (!stopping_.load()) checkNetwork(runErr);
  // Bytes of files that did not arrive leave the direction's finished size,
  // or a retried bundle would count them again.
  int64_t notDone = 0;
  // The members' results go to the store in one write. Whatever else a
  // member needs (a delete, a return to the queue) comes after the results
  // before it are written, in the same order as one by one; and nothing is
  // announced before it is stored.
  std::vector<settled> batch;
  auto flush = [&] {
    recordOutcomes(batch);
    for (const settled& s : batch) announceOutcome(s);
    batch.clear();
  };
  for (const auto& item : result.Items) {
    const FileTransferEntity& t = item.OriginTask;
    Error e = result.Err ? result.Err : item.Err;
    if (userErr && !deleteAsked) e = userErr;
    const bool deleted = named.contains(t.Id) || t.Id < barrier || (deleteAsked && named.empty());
    if (deleted || gone.contains(t.ParentTaskId) || e) {
      if (t.IsFile()) notDone += t.FileSize;
    }
    if (deleted) {
      gone.insert(t.Id);
      flush();
      taskCallback(outcome{t, item.RemoteFileInfo, reasons_.Delete, 0, runner.Elapsed(), true, true});
      continue;
    }
    if (gone.contains(t.ParentTaskId)) {
      gone.insert(t.Id);
      continue;
    }
    if (deleteAsked && e) {
      // Cut short because another member was deleted: this one did nothing
      // wrong and goes on in the next bundle.
      flush();
      requeueTask(t);
      continue;
    }
    if (auto s = settleOutcome(outcome{t, item.RemoteFileInfo, e, 0, runner.Elapsed(), true, true})) {
      batch.push_back(std::move(*s));
    }
  }
  flush();
  if (!stopping_.load()) {
    TransferLivingData& living = *uploadLivingData_;
    living.FinishedSize.Subtract(std::min(runner.Transferred(), notDone));
    living.UpdateState();
  }
}

void fileTransferManagerImpl::requeueTask(FileTransferEntity task) {
  if (stopping_.load()) return;
  if (Error err = db_->RequeueRunningTask(task.ToRef())) {
    logger_.Errorf("fail to put task %v back to the queue: %v", task.String(), err);
    return;
  }
  logger_.Infof("task %v waits again: its bundle was stopped for a deleted task", task.String());
  task.State = TaskStateWaiting;
  task.Msg.clear();
  sendTaskEvent(livingData(task.Direction), task);
}

void fileTransferManagerImpl::downloadCallback(transferTaskBase& runner, const Error& err) {
  Error e = runner.ErrUserSet();
  if (!e) e = err;
  FileTransferEntity task = runner.TaskEntity();
  if (!e) {
    std::lock_guard lk(transientMu_);
    transientDownloadTaskRoot_.erase(task.LocalPath);
  }
  // A file that arrived needs nothing more of its runner: the record goes
  // to the recorder. (An edit-at-local download opens its editor only once
  // recorded, right here.)
  const bool later = !e && task.IsFile() && task.PostAction != PostActionEditAtLocal;
  outcome o{std::move(task), {}, e, runner.Transferred(), runner.Elapsed(), false};
  std::shared_ptr<transferTaskBase> self = later ? runner.weak_from_this().lock() : nullptr;
  if (!self) {
    taskCallback(std::move(o));
    return;
  }
  std::optional<settled> s = settleOutcome(std::move(o));
  if (!s) return;
  if (recordLater(*s, std::move(self))) {
    runner.SetRecordedLater();
    return;
  }
  recordOutcomes({*s});
  announceOutcome(*s);
}

bool fileTransferManagerImpl::recordLater(settled s, std::shared_ptr<transferTaskBase> runner) {
  {
    std::lock_guard lk(recordMu_);
    if (!recorderOn_) return false;
    toRecord_.push_back(laterRecord{std::move(s), std::move(runner)});
  }
  recordCv_.notify_one();
  return true;
}

void fileTransferManagerImpl::recordLoop() {
  std::vector<laterRecord> batch;
  std::vector<settled> runs;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lk(recordMu_);
      recordCv_.wait(lk, [this] { return !toRecord_.empty() || recorderEnd_; });
      if (toRecord_.empty()) {
        recorderOn_ = false;
        return;
      }
      batch.swap(toRecord_);
    }
    runs.clear();
    for (laterRecord& r : batch) runs.push_back(std::move(r.s));
    recordOutcomes(runs);
    for (const settled& s : runs) announceOutcome(s);
    std::lock_guard lk(runningMu_);
    for (size_t i = 0; i < batch.size(); ++i) {
      // A delete may already have dropped the id; never remove another
      // runner's entry.
      RunningTable& table = runningTable(runs[i].task.Direction);
      auto it = table.find(runs[i].task.Id);
      if (it != table.end() && it->second == batch[i].runner) table.erase(it);
    }
  }
}

void fileTransferManagerImpl::stopRecorder() {
  {
    std::lock_guard lk(recordMu_);
    recorderEnd_ = true;
  }
  recordCv_.notify_one();
  if (recorder_.joinable()) recorder_.join();
}

void fileTransferManagerImpl::taskCallback(outcome o) {
  std::optional<settled> s = settleOutcome(std::move(o));
  if (!s) return;
  recordOutcomes({*s});
  announceOutcome(*s);
}

std::optional<fileTransferManagerImpl::settled> fileTransferManagerImpl::settleOutcome(outcome o) {
  FileTransferEntity& task = o.task;
  if (task.Direction.empty()) {
    logger_.Errorf("task %v reported without a direction; nothing recorded", task.Id);
    return std::nullopt;
  }
  // While the manager stops the runners are cancelled for the stop, not by
  // the user: nothing is recorded, and the task, still in the running
  // queue, waits again at the next start.
  if (stopping_.load()) return std::nullopt;
  TransferLivingData& living = livingData(task.Direction);

  if (!o.networkCounted) checkNetwork(o.err);
  if (o.err && remoteFs_ && remoteFs_->IsStorageInsufficientError(o.err)) {
    logger_.Errorf("storage insufficient: %v", o.err);
  }

  if (Is(o.err, reasons_.Delete)) {
    logger_.Infof("task has been set deleted: %v", task.String());
    if (Error err = delFromDb(task.ToRef())) logger_.Errorf("fail to del task '%v': %v", task.String(), err);
    living.FinishedSize.Subtract(o.transferred);
    living.UpdateState();
    return std::nullopt;
  }

  const bool up = task.Direction == structs::DirectionUp;
  if (up) {
    task.RemoteFileId = o.remote.FileID;
    task.VersionId = o.remote.VersionID;
  }
  TaskState state;
  std::string msg;
  if (!o.err) {
    state = TaskStateSuccess;
    living.UpdateWith(task);
    if (up) {
      logger_.Infof("%v-task success: %v, time consumes: %v, is-bundle-upload: %v", task.Direction.String(),
                    task.String(), std::chrono::duration<double>(o.took).count(), o.bundle);
    } else {
      logger_.Infof("%v-task success: %v, time consumes: %v", task.Direction.String(), task.String(),
                    std::chrono::duration<double>(o.took).count());
    }
  } else {
    if (Is(o.err, reasons_.ManualPaused)) {
      state = TaskStatePaused;
      msg = i18n::Tr("手动暂停");
    } else if (Is(o.err, reasons_.PausedByTemporaryError)) {
      state = TaskStateFail;
    } else {
      state = TaskStateFail;
      msg = o.err.Message();
    }
    living.FinishedSize.Subtract(o.transferred);
    logger_.Errorf("%v-task fail: %v : %v", task.Direction.String(), task.String(), o.err);
  }

  settled s{std::move(task), TaskResult{state, std::move(msg), o.remote}, {}};
  s.shownMsg = s.task.Msg;
  s.task.State = state;
  return s;
}

void fileTransferManagerImpl::recordOutcomes(const std::vector<settled>& runs) {
  if (runs.size() > 1) {
    std::vector<std::pair<FileTransferEntity, TaskResult>> batch;
    batch.reserve(runs.size());
    for (const settled& s : runs) batch.emplace_back(s.task, s.result);
    // One write for all; should it fail, each is tried on its own, so that
    // one that cannot be written does not keep the others from the store.
    if (!db_->ProcessTasks(batch)) return;
  }
  for (const settled& s : runs) {
    if (Error err = db_->ProcessTask(s.task, s.result)) {
      logger_.Errorf("fail to process task %v: %v", s.task.String(), err);
    }
  }
}

void fileTransferManagerImpl::announceOutcome(const settled& s) {
  const FileTransferEntity& task = s.task;
  const bool up = task.Direction == structs::DirectionUp;
  TransferLivingData& living = livingData(task.Direction);
  living.UpdateState();
  // The event shows the message the task carried into the run; the new one
  // is in the store, where listings read it.
  sendTaskEvent(living, task, s.shownMsg);
  if (task.PostAction == PostActionEditAtLocal && !up) {
    if (task.State == TaskStateSuccess) {
      startNativeEditor(task);
    } else {
      // Not done: a later start may hand it over again.
      std::lock_guard lk(runningMu_);
      editStarted_.erase(task.Id);
    }
  }
  // An edited copy that is back on the service is no longer needed; one
  // whose upload failed stays for the next attempt.
  if (task.State == TaskStateSuccess && up) removeEditCopy(task.LocalPath);
}

void fileTransferManagerImpl::checkNetwork(const Error& err) {
  if (!networkChecker_ || !networkChecker_->AccumulateCheck(err)) return;
  logger_.Warningf("network is broken, pause task");
  for (TransferLivingData* l : {uploadLivingData_.get(), downloadLivingData_.get()}) {
    if (!l->HasRemainTasks()) continue;
    stopAllRunningTask(reasons_.PausedByTemporaryError, l->Direction);
    l->SetPauseByBrokenNetwork(true);
    l->SetMsg(i18n::TrFmt("网络异常: %v", err));
  }
}

void fileTransferManagerImpl::resumeAllDueToNetworkResume() {
  if (stopping_.load()) return;
  for (TransferLivingData* l : {uploadLivingData_.get(), downloadLivingData_.get()}) {
    if (!l->PauseByBrokenNetwork()) continue;
    l->SetState(FileTransferStateRunning);
    l->SetPauseByBrokenNetwork(false);
    const bool up = l->Direction == structs::DirectionUp;
    logger_.Infof(up ? "resume upload tasks after network resumes" : "resume download tasks after network resumes");
    if (Error err = db_->ResumeAllFailTaskTask(l->Direction)) {
      logger_.Errorf(up ? "fail to resume all upload tasks failed task: %v"
                        : "fail to resume all download tasks failed task: %v",
                     err);
    }
  }
}

std::function<void(Event)> fileTransferManagerImpl::throttleMessageSender() {
  auto last = std::make_shared<std::atomic<int64_t>>(LLONG_MIN);
  return [this, last](Event e) {
    const int64_t now = clock_->UnixNano();
    const int64_t prev = last->load();
    if (prev != LLONG_MIN && now - prev < 500'000'000) return;
    last->store(now);
    eventSender_->Send(std::move(e));
  };
}

void fileTransferManagerImpl::SetEtfPassword(uint64_t taskId, std::string password) {
  std::lock_guard lk(passwordMu_);
  etfEncryptPasswordRepo_[taskId] = std::move(password);
}

std::string fileTransferManagerImpl::EtfPassword(uint64_t taskId) {
  std::lock_guard lk(passwordMu_);
  auto it = etfEncryptPasswordRepo_.find(taskId);
  return it == etfEncryptPasswordRepo_.end() ? std::string() : it->second;
}

Result<FileTransferEntity> fileTransferManagerImpl::createTask(const FileTransferEntity& task,
                                                              const std::string* etfPassword) {
  // Claimed before it is stored, so that no other scan can be given it in
  // between.
  const bool down = task.Direction == structs::DirectionDown;
  if (down) AddTransientDownloadRoot(task.LocalPath);
  Result<FileTransferEntity> created;
  if (etfPassword == nullptr) {
    created = db_->CreateTask(task);
  } else {
    std::lock_guard lk(passwordMu_);
    created = db_->CreateTask(task);
    if (created) etfEncryptPasswordRepo_[created->Id] = *etfPassword;
  }
  // A download dispatcher that found nothing to do looks again at once,
  // rather than after its idle wait.
  if (created && down && nudgeDispatchers_) downloadNudge_.Queued();
  return created;
}

void fileTransferManagerImpl::DropEtfPassword(uint64_t taskId) {
  std::lock_guard lk(passwordMu_);
  etfEncryptPasswordRepo_.erase(taskId);
}

void fileTransferManagerImpl::AddTransientDownloadRoot(const std::string& path) {
  std::lock_guard lk(transientMu_);
  transientDownloadTaskRoot_.insert(path);
}

bool fileTransferManagerImpl::IsTransientDownloadRoot(const std::string& path) {
  std::lock_guard lk(transientMu_);
  if (transientDownloadTaskRoot_.contains(path)) return true;
  const std::string inside = path.ends_with('/') ? path : path + "/";
  auto below = transientDownloadTaskRoot_.lower_bound(inside);
  return below != transientDownloadTaskRoot_.end() && below->starts_with(inside);
}

bool fileTransferManagerImpl::wasRunningAtRestart(uint64_t taskId) {
  std::lock_guard lk(restoredMu_);
  return restoredUploads_.contains(taskId);
}

void fileTransferManagerImpl::releaseDownloadTargets(const std::vector<FileTransferEntity>& tasks) {
  std::lock_guard lk(transientMu_);
  for (const FileTransferEntity& t : tasks) {
    if (t.Direction == structs::DirectionDown) transientDownloadTaskRoot_.erase(t.LocalPath);
  }
}

void fileTransferManagerImpl::restoreDownloadTargets() {
  Result<std::vector<FileTransferEntity>> unfinished =
      db_->ListTasks(structs::DirectionDown, TaskQueueUnfinished, 0, std::numeric_limits<int>::max());
  if (!unfinished) {
    // Names may then be given twice; each task still has its own temporary
    // file and its move never replaces what stands at the target.
    logger_.Errorf("fail to read the targets of unfinished downloads: %v", unfinished.error());
    return;
  }
  std::lock_guard lk(transientMu_);
  for (const FileTransferEntity& t : *unfinished) {
    if (!t.LocalPath.empty()) transientDownloadTaskRoot_.insert(t.LocalPath);
  }
}

void fileTransferManagerImpl::storeDownloadingFile(uint64_t taskId, const std::string& path) {
  db_->StoreDownloadingFile(taskId, path);
}

namespace {
// About 170 bytes each (17 MB at most): a request of more files keeps the
// first ones, and its other tasks ask the service.
constexpr size_t kListedVersionsKept = 100000;
}  // namespace

void fileTransferManagerImpl::rememberListedVersion(uint64_t taskId, const structs::RemoteFileInfo& entry) {
  const structs::Hash& h = entry.Hash;
  if (entry.IsDir() || entry.VersionID <= 0 || h.hash.empty() ||
      (h.method != structs::HashMethodMd5 && h.method != structs::HashMethodSha1)) {
    return;
  }
  std::lock_guard lk(listedMu_);
  if (listed_.size() >= kListedVersionsKept) return;
  listed_[taskId] = listedVersion{entry.VersionID, entry.Size, h};
}

std::optional<fileTransferManagerImpl::listedVersion> fileTransferManagerImpl::takeListedVersion(uint64_t taskId) {
  std::lock_guard lk(listedMu_);
  auto it = listed_.find(taskId);
  if (it == listed_.end()) return std::nullopt;
  listedVersion v = std::move(it->second);
  listed_.erase(it);
  return v;
}

}  // namespace orvane::sync
