/*
 * Builds a pass from the folder's helpers and runs it as a chain of steps, where a step that
 * returns false ends the chain. Discovery fills the pass's phrase with sync items, propagation
 * takes them from there, and the statistics read the counters of both, so the steps depend on this
 * order. The pass object carries that state from step to step, and one context, handed out by the
 * status machine at the start, reaches them for cancellation. Failures in the first two steps end
 * the pass early and go to the folder's error handler.
 */
#include "internal/pkg/sync/twoway/merge_engine.h"

#include <chrono>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/hash_tool.h"
#include "internal/pkg/sync/twoway/job_operations.h"

namespace orvane::sync {

using structs::Path;

// Each empty seam falls back to the real clock, discovery or propagator. The initializers rely on
// the member order in the class: logger_ reads folderHelper_, which must therefore be set, and
// status_ copies logger_ for its report of a wrong status.
mergeEngineImpl::mergeEngineImpl(mergeEngineInput in)
    : folderHelper_(std::move(in.folderHelper)),
      localFs_(std::move(in.localFs)),
      remoteFs_(std::move(in.remoteFs)),
      account_(std::move(in.account)),
      eventSender_(in.eventSender),
      interceptor_(std::move(in.interceptor)),
      discoveryFileCallback_(std::move(in.discoveryFileCallback)),
      fileFinishCallback_(std::move(in.fileFinishCallback)),
      errorHandle_(std::move(in.errorHandle)),
      clock_(in.seams.clock ? std::move(in.seams.clock) : libs::RealClock()),
      newRootDiscovery_(in.seams.newRootDiscovery
                            ? std::move(in.seams.newRootDiscovery)
                            : newRootDiscoveryFunc(newDiscovery)),
      newPropagator_(in.seams.newPropagator ? std::move(in.seams.newPropagator)
                                            : newPropagatorFunc([](propagatorInput p) {
                                                return newPropagator(std::move(p), newJobOperations());
                                              })),
      logger_(libs::NewLogger(libs::Sprintf("[folder:%v] MergeEngine", folderHelper_->GetFolderId()))),
      status_(logger_, "merge-engine", [log = logger_](const mergeEngineStatus& s) {
        log.Fatalf("MergeEngine 错误的状态: %v", s.String());
      }) {
  // Checks the member, not `in.errorHandle`, which has been moved from by now.
  Assert(errorHandle_ != nullptr, "merge engine without error handler");
}

std::shared_ptr<mergeEngineImpl> newMergeEngine(mergeEngineInput in) {
  return std::make_shared<mergeEngineImpl>(std::move(in));
}

// Packs its arguments into a mergeEngineInput and forwards them, so construction has a single
// path.
std::shared_ptr<mergeEngineImpl> newMergeEngine(std::shared_ptr<sync::folderHelper> folderHelper,
                                                std::shared_ptr<LocalFs> localFs, std::shared_ptr<RemoteFs> remoteFs,
                                                std::shared_ptr<Account> account, EventSender* sender,
                                                std::shared_ptr<interceptor::Interceptor> interceptor,
                                                sync::discoveryFileCallback discoveryFileCallback,
                                                sync::fileFinishCallback fileFinishCallback,
                                                sync::errorHandle errHandle, mergeEngineSeams seams) {
  mergeEngineInput in;
  in.folderHelper = std::move(folderHelper);
  in.localFs = std::move(localFs);
  in.remoteFs = std::move(remoteFs);
  in.account = std::move(account);
  in.eventSender = sender;
  in.interceptor = std::move(interceptor);
  in.discoveryFileCallback = std::move(discoveryFileCallback);
  in.fileFinishCallback = std::move(fileFinishCallback);
  in.errorHandle = std::move(errHandle);
  in.seams = std::move(seams);
  return newMergeEngine(std::move(in));
}

// ---- self-touched paths ----

void mergeEngineImpl::AddSelfTouchedFile(const Path& path) {
  const int64_t now = clock_->Unix();
  std::lock_guard lk(lock_);
  // Old entries are dropped on insertion, which keeps the map from growing over the engine's life.
  // The 10 seconds only need to exceed the 2 seconds IsSelfTouchedFile looks back.
  std::erase_if(selfTouchedFiles_, [now](const auto& e) { return now - e.second > 10; });
  selfTouchedFiles_[path] = now;
}

bool mergeEngineImpl::IsSelfTouchedFile(const Path& path) {
  const int64_t now = clock_->Unix();
  std::lock_guard lk(lock_);
  auto it = selfTouchedFiles_.find(path);
  // The clock counts whole seconds: a path touched at 100 is a match at 101 and no longer at 102.
  // An insertion at 111 or later removes it.
  return it != selfTouchedFiles_.end() && now - it->second < 2;
}

// ---- StartMerge and Stop ----

void mergeEngineImpl::StartMerge(PathSet changedFiles, bool forceScan) {
  // Shared between the step lambdas and lastPass_, so the phrase can still be read after the chain
  // has ended, until the next StartMerge replaces it.
  auto p = std::make_shared<pass>();
  p->forceScan = forceScan;
  p->ctx = status_.StartPass();

  discoveryPhraseInput pin;
  pin.ctx = p->ctx;
  pin.logger = libs::NewLogger("DiscoveryPhrase");
  pin.changedFiles = std::move(changedFiles);
  pin.folderHelper = folderHelper_;
  pin.eventSender = eventSender_;
  pin.remoteFs = remoteFs_;
  pin.discoveryFileCallback = discoveryFileCallback_;
  pin.clock = clock_;
  p->discoveryPhrase = newDiscoveryPhrase(std::move(pin));

  discoveryInput din;
  din.ctx = p->ctx;
  // A raw pointer: the pass owns the phrase and must outlive the discovery job that uses it.
  din.discoveryPhrase = p->discoveryPhrase.get();
  din.path.RemotePath = structs::RemotePath(Path(), folderHelper_->GetRemoteRootPath().FileID, 0);
  din.localMode = DiscoveryModeNormal;
  din.remoteMode = DiscoveryModeNormal;
  din.mustBeRecursive = forceScan;
  din.folderHelper = folderHelper_;
  din.localFs = localFs_;
  din.remoteFs = remoteFs_;
  din.interceptor = interceptor_;
  din.account = account_;
  din.eventSender = eventSender_;
  din.errorHandle = errorHandle_;
  din.logger = libs::NewLogger(libs::Sprintf("[folder:%v] Discovery", folderHelper_->GetFolderId()));
  din.hashTool = std::make_shared<hashToolImpl>(libs::NewLogger("HashTool"));
  std::shared_ptr<const IgnoreFileJudge> rules = folderHelper_->IgnoreFileJudge();
  // The default judge is only borrowed by reference, so the deleter does nothing. Without it the
  // shared pointer would delete an object it does not own.
  if (!rules) rules = std::shared_ptr<const IgnoreFileJudge>(&DefaultIgnoreFileJudge(), [](const IgnoreFileJudge*) {});
  p->ignored = newCountingIgnoreFileJudge(std::move(rules));
  din.ignoreFileJudge = p->ignored;
  p->discoveryPhrase->AddDiscoveryJob(newRootDiscovery_(std::move(din)));
  // Must come before the chain starts, so that the walk's marks fall between BeginWalk and
  // EndWalk. EndWalk is reached only if the cancel check passes; after a broken-off walk, folders
  // not yet visited would otherwise be taken for gone.
  if (settledFolders* settled = folderHelper_->SettledFolders()) settled->BeginWalk();

  // The chain keeps the engine alive until the pass has ended.
  auto self = shared_from_this();
  std::vector<libs::ChainRunner> steps{
      [self, p] { return self->checkRemotePermission(*p); },
      [self] { return self->updateWhiteList(); },
      [p] {
        p->discoveryPhrase->Start(p->forceScan);
        return true;
      },
      [self] {
        if (!self->cancelCheck()) return false;
        // The walk ran to its end: the settled folders it did not walk are gone.
        if (settledFolders* settled = self->folderHelper_->SettledFolders()) settled->EndWalk();
        return true;
      },
      [self, p] { return self->propagate(*p); },
      [self, p] { return self->folderStatistic(*p); },
      [self] { return self->end(); },
  };
  // Held across both assignments and the start of the chain, so a reader never sees the pass of
  // one run with the chain of another.
  std::lock_guard lk(passLock_);
  lastPass_ = p;
  lastChain_ = libs::RunInChains(std::move(steps));
}

void mergeEngineImpl::WaitPass() {
  std::shared_ptr<libs::ChainStatus> chain;
  {
    // Only the pointer is copied under the lock. Waiting with passLock_ held would block
    // StartMerge and LastDiscoveryPhrase for the length of the pass.
    std::lock_guard lk(passLock_);
    chain = lastChain_;
  }
  if (chain) chain->Wait();
}

std::shared_ptr<DiscoveryPhrase> mergeEngineImpl::LastDiscoveryPhrase() {
  std::lock_guard lk(passLock_);
  return lastPass_ ? lastPass_->discoveryPhrase : nullptr;
}

// ---- the steps ----

void mergeEngineImpl::reportFailure(const Error& err) {
  // The status is ended first, so the handler meets an engine whose pass is already over.
  status_.EndPassEarly();
  errorHandle_(err);
}

// Compares the permission the service reports now with the one in the folder's config, adapts
// local file modes if write access came or went, then stores the new value. An error or an empty
// permission stops the pass before discovery.
bool mergeEngineImpl::checkRemotePermission(pass& p) {
  const auto root = folderHelper_->GetRemoteRootPath();
  const auto old = folderHelper_->RemotePermission();
  auto queried = folderHelper_->QueryRemotePermission(p.ctx);
  // Tested before the general error branch, which would otherwise report a deleted root as an
  // ordinary query failure.
  if (!queried && remoteFs_ && remoteFs_->IsNoSuchFileError(queried.error())) {
    // The service knows no entry by the root's id any more: the root was
    // deleted. Said as such, the folder stops and shows it, and is tried
    // again later; nothing local is touched by this pass.
    logger_.Errorf("云端同步根目录已被删除: %v", root.String());
    reportFailure(ErrRemoteRootDeleted);
    return false;
  }
  if (!queried) {
    logger_.Errorf("fail to query remote permission of folder '%v': %v", root.String(), queried.error().Message());
    reportFailure(queried.error());
    return false;
  }
  const auto now = *queried;
  if (now.empty()) {
    logger_.Errorf("no sufficient permission on folder '%v'", root.String());
    reportFailure(ErrInsufficientRemotePermission);
    return false;
  }
  // Only a switch between read and read-write-delete touches file modes. Any other change, such as
  // from an empty old value to read, is just stored.
  const bool gained = old == structs::RemotePermissionRead && now == structs::RemotePermissionReadWriteDelete;
  const bool lost = old == structs::RemotePermissionReadWriteDelete && now == structs::RemotePermissionRead;
  if (gained || lost) {
    logger_.Infof("remote permission change: %v -> %v", old.String(), now.String());
    if (folderHelper_->ChangeLocalFilePermission()) {
      // Octal modes: 0644 gives the owner write access, 0444 leaves everyone with read only.
      setLocalFileMode(p.ctx, gained ? 0644 : 0444);
      if (gained) {
        logger_.Infof("get write permission, set write permission for all local files: %v", root.String());
      } else {
        logger_.Infof("lost write permission, set readonly for all local files: %v", root.String());
      }
    }
  }
  // Reached after the mode change; an unchanged permission saves the config write.
  if (now == old) return true;
  const auto config = folderHelper_->UpdateFolderConfig([&](structs::SyncConfig& c) { c.RemotePermission = now; });
  auto commonDb = folderHelper_->GetCommonDb();
  Error err;
  if (!commonDb) {
    err = Error("folder has no common store");
  } else if (auto stored = commonDb->SetSyncConfig(config); !stored) {
    err = stored.error();
  }
  if (err) {
    logger_.Errorf("fail to update config of folder '%v': %v", config.LocalPath.String(), err.Message());
    reportFailure(err);
    return false;
  }
  return true;
}

// Walks the tree with an explicit stack instead of recursion, so deep folders do not use up the
// thread's stack. Only regular files get the mode: directories are entered but keep theirs, and
// ignored names are skipped with their contents. A failed Chmod does not stop the walk;
// cancellation does, leaving the remaining files as they are.
void mergeEngineImpl::setLocalFileMode(const Context& ctx, uint32_t mode) {
  if (!localFs_) return;
  auto judge = folderHelper_->IgnoreFileJudge();
  const IgnoreFileJudge& ignore = judge ? *judge : DefaultIgnoreFileJudge();
  std::vector<Path> pending{folderHelper_->GetLocalRootPath()};
  while (!pending.empty() && !ctx.Done()) {
    Path dir = std::move(pending.back());
    pending.pop_back();
    auto entries = localFs_->List(dir, nullptr, [&ctx] { return ctx.Done(); });
    if (!entries) continue;  // unreadable: skipped with what lies below
    for (const auto& e : *entries) {
      if (ignore.IsIgnored(e.Filename)) continue;
      if (e.FileType == structs::FileTypeDirectory) {
        pending.push_back(e.Path);
      } else if (e.FileType == structs::FileTypeFile) {
        (void)localFs_->Chmod(e.Path, mode);
      }
    }
  }
}

bool mergeEngineImpl::updateWhiteList() {
  Error err = folderHelper_->UpdateDravikProjectWhiteList();
  if (!err) return true;
  logger_.Errorf("fail to update dravik project (folder: %v) white list: %v",
                 folderHelper_->GetRemoteRootPath().String(), err.Message());
  // Wrapped as a non-retryable stop, unlike the errors of the permission step, which are handed on
  // as they come.
  reportFailure(NewNoRetryableStop(err));
  return false;
}

bool mergeEngineImpl::cancelCheck() { return status_.ContinuePass(); }

bool mergeEngineImpl::propagate(pass& p) {
  propagatorInput in;
  in.ctx = p.ctx;
  // A plain pointer is enough during the run, because the chain's lambdas hold the engine.
  in.engine = this;
  in.folderHelper = folderHelper_;
  in.localFs = localFs_;
  in.remoteFs = remoteFs_;
  in.eventSender = eventSender_;
  in.items = p.discoveryPhrase->GetSyncItems();
  in.interceptor = interceptor_;
  in.fileFinishCallback = fileFinishCallback_;
  in.errorHandle = errorHandle_;
  in.clock = clock_;
  // Kept in the pass because the statistics step reads its failure counts after Run returns.
  p.propagator = newPropagator_(std::move(in));
  // Reported only while the pass still runs: a pass being stopped has
  // already told the folder "canceling".
  status_.ReportIfRunning(MergeEngineStatusTransferring);
  p.propagator->Run();
  // Returns true whatever became of the transfers, so statistics and the end step still follow.
  return true;
}

// Returns true even on errors: statistics are secondary, and stopping here would skip end() and
// leave the pass open in status_.
bool mergeEngineImpl::folderStatistic(pass& p) {
  auto db = folderHelper_->GetDb();
  if (!db) return true;
  const auto start = std::chrono::steady_clock::now();
  FolderSummaryResult r = db->UpdateFolderSummaryInfo();
  if (r.err) {
    logger_.Errorf("fail to query folder statistic: %v", r.err.Message());
    return true;
  }
  // Blacklisted paths are left out of every pass until the folder releases
  // them: they are failures as much as the jobs that failed in this pass
  // (counted once when this pass's failure put them there).
  int64_t failed = p.propagator ? p.propagator->GetFailTaskNum() - p.propagator->GetBlacklistedFailNum() : 0;
  // So are the entries the walk had to leave out.
  if (p.discoveryPhrase) failed += p.discoveryPhrase->SkippedEntries();
  // Only `total` is used, so asking for a single entry is enough. If the count fails, the sum goes
  // out without the blacklist.
  if (auto blacklist = db->GetBlackList(0, 1)) {
    failed += blacklist->total;
  } else {
    logger_.Errorf("fail to count the blacklist: %v", blacklist.error().Message());
  }
  r.summary.FailTaskCount = failed;
  folderHelper_->SetFolderInfo(r.summary);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logger_.Infof("folder info: folder-count: %v, file-count: %v, total-size: %v, ignored: %v, time-consume: %vms",
                r.summary.FolderCount, r.summary.FileCount, r.summary.TotalSize, p.ignored ? p.ignored->Count() : 0,
                took.count());
  return true;
}

bool mergeEngineImpl::end() {
  // Comes before the memory trim, so the folder does not wait for the trim to learn that the pass
  // is over. WaitPass, which waits for the whole chain, does.
  status_.EndPass();
#if defined(__GLIBC__)
  // A pass over a large folder frees most of what it allocated (listings,
  // pairings, decisions) on several threads; the allocator would keep those
  // pages in its per-thread arenas until the next pass. Handing them back
  // keeps the resident size of an idle folder near what it really holds.
  malloc_trim(0);
#endif
  return false;
}

}  // namespace orvane::sync
