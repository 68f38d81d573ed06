// The two-way engine of a folder in sync mode 0.
//
// One pass at a time. A pass runs as a chain of seven steps on a thread of
// its own: remote permission check, project white-list refresh, discovery,
// cancel check, propagation, folder statistics, end. StartMerge only builds
// the pass (no I/O) and returns.
//
// Status: status_ (merge_engine_status.h) makes every transition and its
// report one at a time and in order. The error handler runs after the
// status lock is released.
//
// A running pass keeps the engine alive; the engine has no close operation
// and the folder simply drops it once it has heard "canceled".
//
// Locks: the status lock (before the folder's status lock, taken by the
// callback); lock_ and passLock_ are leaf locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/structs/path.h"
#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/merge_engine_status.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "internal/pkg/sync/twoway/discovery_phrase.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "internal/pkg/sync/twoway/propagator.h"
#include "libs/async/chains.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/log/log.h"

namespace orvane::sync {

// The parts of a pass that can be replaced (tests, and the parts built
// later); an empty one takes the engine's own.
struct mergeEngineSeams {
  std::shared_ptr<libs::Clock> clock;
  newRootDiscoveryFunc newRootDiscovery;
  newPropagatorFunc newPropagator;
};

struct mergeEngineInput {
  std::shared_ptr<sync::folderHelper> folderHelper;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<RemoteFs> remoteFs;
  std::shared_ptr<Account> account;
  EventSender* eventSender = nullptr;  // the process-wide queue; outlives the engine
  std::shared_ptr<interceptor::Interceptor> interceptor;
  sync::discoveryFileCallback discoveryFileCallback;
  sync::fileFinishCallback fileFinishCallback;
  sync::errorHandle errorHandle;  // never empty
  mergeEngineSeams seams;
};

class mergeEngineImpl final : public MergeEngine, public std::enable_shared_from_this<mergeEngineImpl> {
 public:
  explicit mergeEngineImpl(mergeEngineInput in);

  void AddSelfTouchedFile(const structs::Path& path) override;
  bool IsBusy() override { return status_.IsBusy(); }
  bool IsSelfTouchedFile(const structs::Path& path) override;
  void MarkNeedRescan() override { status_.MarkNeedRescan(); }
  bool NeedRescan() override { return status_.NeedRescan(); }
  void RegisterStatusChangeHandle(statusChangeHandle handle) override {
    status_.RegisterStatusChangeHandle(std::move(handle));
  }
  void StartMerge(PathSet changedFiles, bool forceScan) override;
  void Stop() override { status_.Stop(); }

  // The stored status ("transferring" is never stored).
  mergeEngineStatus Status() const { return status_.Status(); }
  // Blocks until the chain of the last pass has ended (tests, shutdown).
  void WaitPass();
  // The pass state of the current or last pass.
  std::shared_ptr<DiscoveryPhrase> LastDiscoveryPhrase();

 private:
  struct pass {
    Context ctx;
    std::shared_ptr<discoveryPhraseImpl> discoveryPhrase;
    std::shared_ptr<Propagator> propagator;
    // The folder's ignore rules, counting what they hide in this pass.
    std::shared_ptr<countingIgnoreFileJudge> ignored;
    bool forceScan = true;
  };

  bool checkRemotePermission(pass& p);
  bool updateWhiteList();
  bool cancelCheck();
  bool propagate(pass& p);
  bool folderStatistic(pass& p);
  bool end();
  // Ends the pass after a failed step 1 or 2 and hands the error on.
  void reportFailure(const Error& err);
  void setLocalFileMode(const Context& ctx, uint32_t mode);

  const std::shared_ptr<sync::folderHelper> folderHelper_;
  const std::shared_ptr<LocalFs> localFs_;
  const std::shared_ptr<RemoteFs> remoteFs_;
  const std::shared_ptr<Account> account_;
  EventSender* const eventSender_;
  const std::shared_ptr<interceptor::Interceptor> interceptor_;
  const sync::discoveryFileCallback discoveryFileCallback_;
  const sync::fileFinishCallback fileFinishCallback_;
  const sync::errorHandle errorHandle_;
  const std::shared_ptr<libs::Clock> clock_;
  const newRootDiscoveryFunc newRootDiscovery_;
  const newPropagatorFunc newPropagator_;
  const libs::Logger logger_;

  mergeEngineStatusMachine status_;

  std::mutex lock_;
  std::map<structs::Path, int64_t, structs::PathLess> selfTouchedFiles_;  // guarded by lock_

  std::mutex passLock_;
  std::shared_ptr<pass> lastPass_;                 // guarded by passLock_
  std::shared_ptr<libs::ChainStatus> lastChain_;   // guarded by passLock_
};

std::shared_ptr<mergeEngineImpl> newMergeEngine(mergeEngineInput in);
std::shared_ptr<mergeEngineImpl> newMergeEngine(std::shared_ptr<sync::folderHelper> folderHelper,
                                                std::shared_ptr<LocalFs> localFs, std::shared_ptr<RemoteFs> remoteFs,
                                                std::shared_ptr<Account> account, EventSender* sender,
                                                std::shared_ptr<interceptor::Interceptor> interceptor,
                                                sync::discoveryFileCallback discoveryFileCallback,
                                                sync::fileFinishCallback fileFinishCallback,
                                                sync::errorHandle errHandle, mergeEngineSeams seams = {});

}  // namespace orvane::sync
