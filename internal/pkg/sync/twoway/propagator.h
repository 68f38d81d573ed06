// The propagation of a two-way pass: carries out the decided items as a
// job tree, at most eight jobs at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/speedometer/speedometer.h"

namespace orvane::sync {

class SyncItemJob;
class jobOperations;

class Propagator {
 public:
  virtual ~Propagator() = default;
  // Entries moved during this pass (old path -> new path), so that later
  // jobs find entries whose parents have already moved.
  virtual void AddLocalRename(const structs::Path& oldPath, const structs::Path& newPath) = 0;
  virtual void AddRemoteRename(const structs::Path& oldPath, const structs::Path& newPath) = 0;
  virtual structs::Path AdjustRenameForLocal(const structs::Path& path) = 0;
  virtual structs::Path AdjustRenameForRemote(const structs::Path& path) = 0;
  // Bytes moved by a transfer of `job` since its last call.
  virtual void FinishSizeChange(const SyncItemJob& job, int64_t change) = 0;
  // A conflict copy that `job` fetches besides its own transfer: its bytes
  // join the pass's total when the job decides on it.
  virtual void PlanTransfer(const SyncItemJob& job, int64_t bytes) = 0;
  // Jobs of this pass that did not succeed.
  virtual int64_t GetFailTaskNum() = 0;
  // Of those, the jobs whose failure left their path on the blacklist.
  virtual int64_t GetBlacklistedFailNum() = 0;
  virtual void JobFinish(SyncItemJob& job) = 0;
  // A transfer under way: a "file-message" with its percent and speed.
  virtual void Progress(const std::string& filename, const structs::Direction& direction, int progress,
                        int64_t speed) = 0;
  // Runs every job; returns when all that started have been finalized.
  virtual void Run() = 0;
  // The folder-wide byte-rate counter of the direction ("up", else down).
  virtual std::shared_ptr<libs::Speedometer> SpeedCounter(const structs::Direction& direction) = 0;
};

// A propagation that carries out nothing (stand-ins in tests and for a
// pass that has nothing to carry out).
class nullPropagator : public Propagator {
 public:
  void AddLocalRename(const structs::Path&, const structs::Path&) override {}
  void AddRemoteRename(const structs::Path&, const structs::Path&) override {}
  structs::Path AdjustRenameForLocal(const structs::Path& path) override { return path; }
  structs::Path AdjustRenameForRemote(const structs::Path& path) override { return path; }
  void FinishSizeChange(const SyncItemJob&, int64_t) override {}
  void PlanTransfer(const SyncItemJob&, int64_t) override {}
  int64_t GetFailTaskNum() override { return 0; }
  int64_t GetBlacklistedFailNum() override { return 0; }
  void JobFinish(SyncItemJob&) override {}
  void Progress(const std::string&, const structs::Direction&, int, int64_t) override {}
  void Run() override {}
  std::shared_ptr<libs::Speedometer> SpeedCounter(const structs::Direction&) override {
    return std::make_shared<libs::DummySpeedCounter>();
  }
};

// Everything the propagation of one pass is made from. The engine outlives
// the propagation.
struct propagatorInput {
  Context ctx;
  MergeEngine* engine = nullptr;
  std::shared_ptr<sync::folderHelper> folderHelper;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<RemoteFs> remoteFs;
  EventSender* eventSender = nullptr;
  std::vector<structs::OrvaneItem> items;
  std::shared_ptr<interceptor::Interceptor> interceptor;
  sync::fileFinishCallback fileFinishCallback;
  sync::errorHandle errorHandle;
  std::shared_ptr<libs::Clock> clock;  // the pass's time; the real clock when empty
};

using newPropagatorFunc = std::function<std::shared_ptr<Propagator>(propagatorInput)>;

// The job propagator of a pass. `operations` carries out the items' changes
// on disk and on the service; empty takes the built-in ones.
std::shared_ptr<Propagator> newPropagator(propagatorInput in, std::shared_ptr<jobOperations> operations = nullptr);

}  // namespace orvane::sync
