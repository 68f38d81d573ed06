// mergeEngineStatusMachine: the status of an engine's pass, shared by the
// two-way and the one-way engine.
//
// It keeps the status in an atomic cell (Status and IsBusy never wait), the
// cancel function of the running pass and the status callback, and makes
// every transition and its report under one lock, one at a time and in
// order. Stop cancels the pass context only after that lock is released:
// cancelling runs the context's callbacks on the calling thread, and none of
// them may find the lock held. The rescan flag lives here too, because a new
// pass clears it together with its move to "running".
//
// Locks: mu_ is taken before the folder's status lock (taken by the
// callback).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "internal/pkg/sync/merge_engine.h"
#include "libs/core/context.h"
#include "libs/log/log.h"

namespace orvane::sync {

class mergeEngineStatusMachine {
 public:
  // Ends the process when the end of a pass finds a status other than
  // "running" or "canceling"; gets that status.
  using badStateFunc = std::function<void(const mergeEngineStatus&)>;

  // name: how Stop's log lines call the engine ("merge-engine").
  mergeEngineStatusMachine(libs::Logger logger, std::string name, badStateFunc badState);

  // The stored status ("transferring" is never stored).
  mergeEngineStatus Status() const;
  // True unless the status is "idle" or "canceled". Takes no lock.
  bool IsBusy() const;
  void RegisterStatusChangeHandle(statusChangeHandle handle);
  void MarkNeedRescan() { needRescan_.store(true); }
  bool NeedRescan() const { return needRescan_.load(); }

  // From "idle" or "canceled" to "running": clears the rescan flag and
  // hands back the context of the new pass. Any other status ends the
  // process.
  Context StartPass();
  // "running" becomes "canceling" and the pass is canceled; "idle" and
  // "canceled" report "canceled" at once; a second Stop while "canceling"
  // reports nothing.
  void Stop();

  // Reports a status without storing it, only while the pass still runs.
  void ReportIfRunning(const mergeEngineStatus& s);
  // A check inside the pass: true while it runs; a pass being stopped ends
  // here as "canceled" (false).
  bool ContinuePass();
  // The end of a pass: "canceling" becomes "canceled", "running" "idle".
  void EndPass();
  // The end of a pass that failed early: "canceled" when a stop is pending,
  // else "idle".
  void EndPassEarly();

 private:
  enum class state : int { idle, running, canceling, canceled };
  static const mergeEngineStatus& text(state s);
  // Under mu_: store, then report.
  void setLocked(state s);
  // Under mu_: the pass has ended with status s.
  void endLocked(state s);

  const libs::Logger logger_;
  const std::string name_;
  const badStateFunc badState_;

  std::mutex mu_;
  std::atomic<state> status_{state::idle};  // written under mu_
  CancelFunc cancelFunc_;                   // guarded by mu_
  statusChangeHandle statusChangeHandle_;   // guarded by mu_
  std::atomic<bool> needRescan_{false};
};

}  // namespace orvane::sync
