/*
 * Drives one copy session through three steps in fixed order: discovery, propagation, and, for
 * daily-up folders, the hand-off of uploaded files. Run skips a step that the session record
 * already marks finished, so a resumed session carries on where the last pass stopped. A step
 * marks itself finished only if the context has not been stopped. Discovery items, the propagator
 * and the tasks reach back into the session for paths, progress bars and file ids. The record and
 * the remote path info are shared under mu_, the uploaded file ids under idsMu_.
 */
#include "internal/pkg/sync/oneway/copyer_session.h"

#include <chrono>
#include <vector>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/oneway/copyer_discovery.h"
#include "libs/executor/executor.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::NewPath;
using structs::Path;

std::shared_ptr<ErrorSession> NewErrorSession(Context ctx, Error err, sync::errorHandle handle) {
  return std::make_shared<ErrorSession>(std::move(ctx), std::move(err), std::move(handle));
}

// Accepts the four up and down modes only; another mode ends in AssertFail, so a session cannot be
// constructed for it.
structs::Direction getDirection(structs::SyncMode mode) {
  switch (mode) {
    case structs::SyncModeUp:
    case structs::SyncModeDailyUp:
      return structs::DirectionUp;
    case structs::SyncModeDown:
    case structs::SyncModeDailyDown:
      return structs::DirectionDown;
    default:
      AssertFail(libs::Sprintf("should not happen: unsupported sync-mode: %v", mode));
  }
}

// Members are initialized in the order the class declares them, so folderHelper_ must be declared
// before direction_, and clock_ before globalSpeedCounter_, which read them here. A missing error
// handler becomes one that does nothing, which lets later code call errorHandle_ without a check.
CopySession::CopySession(copySessionInput in)
    : ctx_(std::move(in.ctx)),
      logger_(libs::NewLogger("CopySession")),
      record_(std::move(in.record)),
      discoveryQueue_(std::make_shared<libs::queueImpl<std::shared_ptr<copyDiscoveryImpl>>>()),
      changedFiles_(std::move(in.changedFiles)),
      account_(std::move(in.account)),
      remoteFs_(std::move(in.remoteFs)),
      localFs_(std::move(in.localFs)),
      folderHelper_(std::move(in.folderHelper)),
      taskRepo_(std::move(in.taskRepo)),
      eventSender_(in.eventSender),
      errorHandle_(in.errorHandle ? std::move(in.errorHandle) : sync::errorHandle([](const Error&) {})),
      fileExchange_(std::move(in.fileExchange)),
      interceptor_(std::move(in.interceptor)),
      propagateDelete_(in.propagateDelete),
      clock_(in.clock ? std::move(in.clock) : libs::RealClock()),
      newPropagator_(std::move(in.newPropagator)),
      direction_(getDirection(folderHelper_->GetSyncMode())),
      globalSpeedCounter_(libs::speedometer::New(nullptr, clock_)) {
  progress_ = std::make_unique<copyProgressImpl>(NewPath(record_.LocalRootPath), eventSender_, direction_,
                                                 globalSpeedCounter_, clock_);
}

std::shared_ptr<CopySession> newSyncSession(copySessionInput in) {
  return std::make_shared<CopySession>(std::move(in));
}

// ---- the tasks' view ----

structs::SyncConfig CopySession::GetFolderConfig() { return folderHelper_->GetFolderConfig(); }

std::shared_ptr<MetadataDb> CopySession::GetJournalRepo() { return folderHelper_->GetDb(); }

Path CopySession::GetLocalAbsPath(const Path& p) { return GetLocalRootPath().Append(p); }

// Only the path is made absolute; the file id of rp is carried over unchanged.
structs::RemotePath CopySession::GetRemoteAbsPath(const structs::RemotePath& rp) {
  return structs::RemotePath(GetRemoteRootPath().path().Append(rp.path()), rp.FileID, 0);
}

void CopySession::NoticeTaskFinish(const TaskSummaryInfo& info, bool success) {
  progress_->NoticeTaskFinish(info, success);
}

// Each transferring task gets its own speed counter, created with the folder's counter as its
// first argument, while other stages get a dummy.
std::shared_ptr<progressbar> CopySession::newProgressbar(const TaskSummaryInfo& info, const TaskStage& stage,
                                                         ProgressCallback callback) {
  const bool transferring = stage == TaskStageTransferring;
  // Hashing does not count towards the folder's transfer speed.
  std::shared_ptr<libs::Speedometer> counter =
      transferring ? libs::speedometer::New(globalSpeedCounter_, clock_)
                   : std::shared_ptr<libs::Speedometer>(std::make_shared<libs::DummySpeedCounter>());
  // The callbacks capture this, so the session has to outlive the progress bars it hands out.
  // Bytes moved outside the transferring stage are not added to the folder's progress.
  IOCallback relay = [this, transferring](int64_t, int64_t, int64_t delta) {
    if (transferring) progress_->CopiedCallback(delta);
  };
  ProgressCallback report = [this, info, stage, callback = std::move(callback)](int percent, int64_t speed) {
    progress_->TaskProgress(info, stage, percent, speed);
    if (callback) callback(percent, speed);
  };
  return std::make_shared<progressbar>(std::move(counter), std::move(relay), std::move(report), clock_);
}

// ---- discovery's and the propagator's view ----

SessionRecord CopySession::Record() const {
  std::lock_guard lk(mu_);
  return record_;
}

Path CopySession::GetLocalRootPath() const {
  std::lock_guard lk(mu_);
  return NewPath(record_.LocalRootPath);
}

structs::RemotePath CopySession::GetRemoteRootPath() const {
  std::lock_guard lk(mu_);
  return structs::RemotePath(NewPath(record_.RemoteRootPath), record_.RemoteRootFileId, 0);
}

// Tells whether p can be touched by this pass. An empty path or an empty change list means no
// restriction. With "A/b" changed, "A" passes because the walk must go through it, "A/b/c" passes
// because it lies below, and "A/x" does not.
bool CopySession::MayBeInChanged(const Path& p) const {
  if (p.IsEmpty() || changedFiles_.empty()) return true;
  for (const auto& c : changedFiles_) {
    if (c.Equal(p) || c.IsParentOf(p) || p.IsParentOf(c)) return true;
  }
  return false;
}

// Path and info change under one lock, so a reader never sees them half updated. A non-empty path
// is what IsRemotePathFetched takes as the sign that the info is there.
void CopySession::SetRemotePathInfo(const Path& p, const structs::FileVerboseInfo& verbose) {
  std::lock_guard lk(mu_);
  remotePath_ = p;
  remotePathVerbose_ = verbose;
}

structs::FileVerboseInfo CopySession::GetRemotePathVerboseInfo() const {
  std::lock_guard lk(mu_);
  return remotePathVerbose_;
}

bool CopySession::IsRemotePathFetched() const {
  std::lock_guard lk(mu_);
  return !remotePath_.IsEmpty();
}

// Only files of daily-up folders are kept. The id goes into memory for this pass and into the task
// store for a later one; the lock is released before the store is called.
void CopySession::recordFileId(const TaskItem& item) {
  if (folderHelper_->GetSyncMode() != structs::SyncModeDailyUp || item.FileType != structs::FileTypeFile) return;
  {
    std::lock_guard lk(idsMu_);
    successFileIds_.insert(item.FileID);
  }
  if (Error e = taskRepo_->AddHandOffFile(Record().Id, item.FileID)) {
    // Still handed over at the end of this pass; only a crash loses it.
    logger_.Errorf("failed to keep file %v for the hand-off: %v", item.FileID, e.Message());
  }
}

// ---- the steps ----

void CopySession::Run() {
  if (!Record().DiscoveryFinish && !ctx_.Done()) {
    timeCounter timer(clock_);
    runDiscovery();
    logger_.Infof("discovery time usage: %v",
                  std::chrono::duration_cast<std::chrono::milliseconds>(timer.Count()).count());
    if (auto common = folderHelper_->GetCommonDb()) {
      if (Error e = common->ClearFolderFailLog(folderHelper_->GetFolderId())) {
        logger_.Errorf("fail to clear folder fail logs: %v", e.Message());
      }
    }
  }
  // A stop during discovery leaves DiscoveryFinish false, but the context is then done and
  // propagation is skipped, which is what the assertion in propagatorFinish relies on.
  if (!ctx_.Done() && !Record().PropagateFinish) {
    timeCounter timer(clock_);
    runPropagator();
    logger_.Infof("propagator time usage: %v",
                  std::chrono::duration_cast<std::chrono::milliseconds>(timer.Count()).count());
  }
  handOff();
}

void CopySession::runDiscovery() {
  copyDiscoveryInput in;
  in.ctx = ctx_;
  in.logger = libs::NewLogger("Discovery");
  in.queue = discoveryQueue_;
  in.remoteFs = remoteFs_;
  in.localFs = localFs_;
  in.pathTarget = PathTarget{Path(), folderHelper_->GetRemoteRootPath().FileID};
  in.direction = direction_;
  in.session = this;
  in.errorHandle = errorHandle_;
  in.propagateDelete = propagateDelete_;
  // The root item starts the walk; further items come from running ones.
  discoveryQueue_->Send(newCopyDiscovery(std::move(in)));

  auto pool = libs::NewExecutor(8);
  while (!ctx_.Done()) {
    if (discoveryQueue_->Size() == 0) {
      // An item that is still running may queue its subdirectories.
      pool->Wait();
      // With the pool idle nothing can add items, so a queue still empty here means the walk is
      // complete. Checking only before the wait could end it while a folder is still being listed.
      if (discoveryQueue_->Size() == 0) break;
    }
    auto next = discoveryQueue_->Read();
    if (!next || !*next) AssertFail("discovery queue holds no discovery item");
    std::shared_ptr<copyDiscoveryImpl> item = std::move(*next);
    pool->Execute([item] { item->Discovery(); });
  }
  // After a stop, items may still be running, and they hold a raw pointer to this session, so they
  // must end before the method returns.
  pool->Wait();
  discoveryFinish();
}

void CopySession::discoveryFinish() {
  std::lock_guard lk(mu_);
  if (ctx_.Done()) return;
  // The flag in memory is set even if the store write below fails; the error is reported and this
  // pass goes on to propagation.
  record_.DiscoveryFinish = true;
  if (Error e = taskRepo_->FinishDiscovery(record_.Id)) {
    logger_.Errorf("failed to change discovery part of session to finished: %v", e.Message());
    errorHandle_(e);
  }
}

void CopySession::runPropagator() {
  if (newPropagator_) {
    copyerPropagatorInput in;
    in.logger = libs::NewLogger("Propagator");
    in.ctx = ctx_;
    in.session = this;
    in.taskRepo = taskRepo_;
    in.journalRepo = folderHelper_->GetDb();
    in.localFs = localFs_;
    in.remoteFs = remoteFs_;
    in.interceptor = interceptor_;
    in.eventSender = eventSender_;
    in.concurrent = 8;
    in.clock = clock_;
    propagator_ = newPropagator_(std::move(in));
  }
  // False means tasks are left, so PropagateFinish stays unset. Without a propagator the step
  // counts as finished at once.
  if (propagator_ && !propagator_->Run()) {
    logger_.Errorf("session %v stops with tasks left; the next pass resumes it", Record().Id);
    return;
  }
  propagatorFinish();
}

void CopySession::propagatorFinish() {
  std::lock_guard lk(mu_);
  if (!record_.DiscoveryFinish) AssertFail("propagation finished before discovery");
  if (ctx_.Done()) return;
  record_.PropagateFinish = true;
  if (Error e = taskRepo_->FinishSession(record_.Id)) {
    logger_.Errorf("failed to change session to finish status: %v", e.Message());
    errorHandle_(e);
  }
}

void CopySession::handOff() {
  const SessionRecord record = Record();
  if (ctx_.Done() || !record.IsFinished() || folderHelper_->GetSyncMode() != structs::SyncModeDailyUp) return;
  std::set<int64_t> ids;
  {
    std::lock_guard lk(idsMu_);
    ids = successFileIds_;
  }
  if (auto stored = taskRepo_->GetHandOffFiles(record.Id)) {
    // Merging into a set drops duplicates: {1, 2} in memory and {2, 3} stored give 1, 2, 3. In a
    // resumed session the stored ids supply what earlier passes uploaded.
    ids.insert(stored->begin(), stored->end());
  } else {
    logger_.Errorf("failed to read the files waiting for the hand-off: %v", stored.error().Message());
  }
  if (ids.empty()) return;
  const std::vector<int64_t> list(ids.begin(), ids.end());
  Error err;
  // Up to five attempts, each failure followed by a one-second sleep. A missing file exchange
  // counts as a failed attempt. A stop during a sleep returns before the failed pass is counted.
  for (int attempt = 0; attempt < 5; ++attempt) {
    err = fileExchange_ ? fileExchange_->GiveFileTo(list) : Error("the folder has no file exchange");
    if (!err) {
      if (Error e = taskRepo_->DelHandOffFiles(record.Id)) {
        logger_.Errorf("failed to clear the handed-over files: %v", e.Message());
      }
      std::lock_guard lk(idsMu_);
      successFileIds_.clear();
      return;
    }
    logger_.Errorf("failed to file-exchange: %v", err.Message());
    // A stop keeps the files for the next pass.
    if (!clock_->SleepFor(ctx_, std::chrono::seconds(1))) return;
  }
  // The files stay listed, so the next pass resumes this session for them;
  // after a few passes they are given up, and the folder hears of it.
  auto failures = taskRepo_->CountHandOffFailure(record.Id);
  // A count that cannot be obtained is treated like one below the limit, so files are never given
  // up because of a store error.
  if (!failures || *failures < kHandOffPasses) {
    errorHandle_(Error::WrapWithMessage(
        err, libs::Sprintf("failed to hand over %v uploaded files, trying again in the next pass: %v", list.size(),
                           err.Message())));
    return;
  }
  logger_.Errorf("giving up the hand-off of %v uploaded files of session %v: %v", list.size(), record.Id,
                 err.Message());
  if (Error e = taskRepo_->DelHandOffFiles(record.Id)) {
    logger_.Errorf("failed to clear the given-up files: %v", e.Message());
  }
  errorHandle_(Error::WrapWithMessage(
      err, libs::Sprintf("failed to hand over %v uploaded files: %v", list.size(), err.Message())));
}

}  // namespace orvane::sync
