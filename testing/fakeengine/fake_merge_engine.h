// A scriptable MergeEngine for the tests of folders.
//
// It keeps the engine's side of the contract: StartMerge reports "running"
// at once, Stop on an engine without a pass reports "canceled" at once, a
// Stop during a pass reports "canceling" and, later, one "canceled". Reports
// are made under the engine's own status lock, one at a time, as a real
// engine does. When the pass ends is up to the test (Transfer, Finish, or
// Report for anything out of order). Hooks run inside StartMerge and Stop
// before their effect, so a test can place another call exactly in the
// windows around them. Calls that break the contract (StartMerge while a
// pass runs) are counted, never fatal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/sync/merge_engine.h"

namespace orvane::fakeengine {

class FakeMergeEngine final : public sync::MergeEngine {
 public:
  using Status = sync::mergeEngineStatus;

  enum class StopMode {
    Contract,  // a running pass reports "canceling" now and "canceled" at Finish
    AtOnce,    // a running pass reports "canceling" and "canceled" at once
    Silent,    // records the call and reports nothing
  };

  // sync::MergeEngine
  void AddSelfTouchedFile(const structs::Path& path) override;
  bool IsBusy() override;
  bool IsSelfTouchedFile(const structs::Path& path) override;
  void MarkNeedRescan() override;
  bool NeedRescan() override;
  void RegisterStatusChangeHandle(sync::statusChangeHandle handle) override;
  void StartMerge(sync::PathSet changedFiles, bool forceScan) override;
  void Stop() override;
  std::string PassNote() override;

  // Script.
  void SetStopMode(StopMode mode);
  // When false, StartMerge stores "running" without reporting it.
  void SetReportRunning(bool report);
  void SetNeedRescan(bool v);
  // Run inside StartMerge / Stop before anything changes (without the
  // engine's lock).
  void BeforeStartMerge(std::function<void()> hook);
  void BeforeStop(std::function<void()> hook);
  // Reports "transferring" (the stored status stays "running").
  void Transfer();
  // Ends the pass: "canceled" when a Stop came, else "idle".
  void Finish();
  // Stores (unless "transferring") and reports any status, in or out of
  // order.
  void Report(const Status& status);

  // What PassNote answers from now on.
  void SetPassNote(std::string note);

  // Observations.
  std::vector<sync::PathSet> Starts() const;
  std::vector<bool> ForceFlags() const;
  int StopCalls() const;
  std::vector<std::string> Reported() const;
  int ContractViolations() const;
  Status CurrentStatus() const;
  // Block until StartMerge / Stop has been called `n` times in all.
  void WaitStarts(size_t n) const;
  void WaitStops(int n) const;
  // Blocks until `n` reports have been made and handled in all.
  void WaitReported(size_t n) const;

 private:
  void setLocked(const Status& s, bool store);  // statusLock_ held
  void store(const Status& s);                  // statusLock_ held

  mutable std::mutex statusLock_;  // the engine's status lock: reports are made under it
  Status status_ = sync::MergeEngineStatusIdle;
  sync::statusChangeHandle handle_;

  mutable std::mutex mu_;  // leaf: script and observations
  mutable std::condition_variable cv_;
  StopMode stopMode_ = StopMode::Contract;
  Status statusCopy_ = sync::MergeEngineStatusIdle;  // status_, for IsBusy without the status lock
  bool reportRunning_ = true;
  std::function<void()> beforeStart_, beforeStop_;
  std::vector<sync::PathSet> starts_;
  std::vector<bool> forces_;
  int stops_ = 0;
  int violations_ = 0;
  std::vector<std::string> reported_;
  std::atomic<bool> needRescan_{false};
  std::vector<structs::Path> touched_;
  std::string passNote_;  // guarded by mu_
};

}  // namespace orvane::fakeengine
