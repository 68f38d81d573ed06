/*
 * Plays a merge engine that merges nothing: each call moves a status, hands it to the registered
 * handler and leaves a record for the test. statusLock_ is held through a whole status change,
 * handler included, while mu_ is held only for short accesses to script and records; where both
 * are needed, statusLock_ is taken first. A handler may therefore ask IsBusy or CurrentStatus, but
 * one that calls StartMerge, Stop or Finish on the same thread would wait for a lock that thread
 * already holds.
 */
#include "testing/fakeengine/fake_merge_engine.h"

#include <algorithm>

namespace orvane::fakeengine {

using sync::MergeEngineStatusCanceled;
using sync::MergeEngineStatusCanceling;
using sync::MergeEngineStatusIdle;
using sync::MergeEngineStatusRunning;
using sync::MergeEngineStatusTransferring;

void FakeMergeEngine::store(const Status& s) {
  status_ = s;
  std::lock_guard lk(mu_);
  statusCopy_ = s;
}

void FakeMergeEngine::setLocked(const Status& s, bool keep) {
  // Stored before the handler runs, so a handler that asks IsBusy gets the answer for the status
  // it was just given. For "transferring" keep is false and the old status stays.
  if (keep) store(s);
  if (handle_) handle_(s);
  // Recorded once the handler has returned, so a test that waits for the
  // report sees what the handler did.
  std::lock_guard lk(mu_);
  reported_.push_back(s.String());
  // Waiters for starts, stops and reports share this one condition variable, so waking a single
  // one could pick a waiter whose count has not changed.
  cv_.notify_all();
}

void FakeMergeEngine::AddSelfTouchedFile(const structs::Path& path) {
  std::lock_guard lk(mu_);
  touched_.push_back(path);
}

bool FakeMergeEngine::IsSelfTouchedFile(const structs::Path& path) {
  std::lock_guard lk(mu_);
  return std::find(touched_.begin(), touched_.end(), path) != touched_.end();
}

bool FakeMergeEngine::IsBusy() {
  // The real engine reads an atomic cell here; this one takes a lock that
  // it never holds while waiting for anything, which is the same for the
  // caller.
  std::lock_guard lk(mu_);
  // "canceling" still counts as busy: the pass is over only at "idle" or "canceled".
  return statusCopy_ != MergeEngineStatusIdle && statusCopy_ != MergeEngineStatusCanceled;
}

void FakeMergeEngine::MarkNeedRescan() { needRescan_.store(true); }
bool FakeMergeEngine::NeedRescan() { return needRescan_.load(); }
void FakeMergeEngine::SetNeedRescan(bool v) { needRescan_.store(v); }

void FakeMergeEngine::RegisterStatusChangeHandle(sync::statusChangeHandle handle) {
  std::lock_guard lk(statusLock_);
  handle_ = std::move(handle);
}

void FakeMergeEngine::StartMerge(sync::PathSet changedFiles, bool forceScan) {
  std::function<void()> hook;
  bool report;
  {
    std::lock_guard lk(mu_);
    hook = beforeStart_;
    report = reportRunning_;
  }
  // Runs with no lock held, so the hook can itself call Stop or Finish. The report flag was read
  // before it, so a SetReportRunning made in the hook counts from the next start.
  if (hook) hook();
  std::lock_guard st(statusLock_);
  {
    std::lock_guard lk(mu_);
    // A start during a pass is counted and then carried out like any other.
    if (status_ != MergeEngineStatusIdle && status_ != MergeEngineStatusCanceled) ++violations_;
    starts_.push_back(std::move(changedFiles));
    forces_.push_back(forceScan);
    cv_.notify_all();
  }
  // Cleared before the report, so that a MarkNeedRescan made by the handler survives into the
  // pass.
  needRescan_.store(false);
  if (report) {
    setLocked(MergeEngineStatusRunning, true);
  } else {
    store(MergeEngineStatusRunning);
  }
}

std::string FakeMergeEngine::PassNote() {
  std::lock_guard lk(mu_);
  return passNote_;
}

void FakeMergeEngine::SetPassNote(std::string note) {
  std::lock_guard lk(mu_);
  passNote_ = std::move(note);
}

void FakeMergeEngine::Stop() {
  std::function<void()> hook;
  StopMode mode;
  {
    std::lock_guard lk(mu_);
    hook = beforeStop_;
    mode = stopMode_;
  }
  if (hook) hook();
  std::lock_guard st(statusLock_);
  {
    std::lock_guard lk(mu_);
    ++stops_;
    cv_.notify_all();
  }
  // A silent Stop is counted but leaves the status as it was, so IsBusy stays true during a pass.
  if (mode == StopMode::Silent) return;
  if (status_ == MergeEngineStatusIdle || status_ == MergeEngineStatusCanceled) {
    setLocked(MergeEngineStatusCanceled, true);
  } else if (status_ == MergeEngineStatusRunning) {
    setLocked(MergeEngineStatusCanceling, true);
    if (mode == StopMode::AtOnce) setLocked(MergeEngineStatusCanceled, true);
  }
  // "canceling": the first Stop's "canceled" is still to come.
}

void FakeMergeEngine::Transfer() {
  std::lock_guard st(statusLock_);
  setLocked(MergeEngineStatusTransferring, false);
}

void FakeMergeEngine::Finish() {
  std::lock_guard st(statusLock_);
  // StartMerge, Stop, Finish in contract mode give "running", "canceling", "canceled"; without the
  // Stop they give "running", "idle".
  setLocked(status_ == MergeEngineStatusCanceling ? MergeEngineStatusCanceled : MergeEngineStatusIdle, true);
}

void FakeMergeEngine::Report(const Status& status) {
  std::lock_guard st(statusLock_);
  setLocked(status, status != MergeEngineStatusTransferring);
}

void FakeMergeEngine::SetStopMode(StopMode mode) {
  std::lock_guard lk(mu_);
  stopMode_ = mode;
}

void FakeMergeEngine::SetReportRunning(bool report) {
  std::lock_guard lk(mu_);
  reportRunning_ = report;
}

void FakeMergeEngine::BeforeStartMerge(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  beforeStart_ = std::move(hook);
}

void FakeMergeEngine::BeforeStop(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  beforeStop_ = std::move(hook);
}

std::vector<sync::PathSet> FakeMergeEngine::Starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

std::vector<bool> FakeMergeEngine::ForceFlags() const {
  std::lock_guard lk(mu_);
  return forces_;
}

int FakeMergeEngine::StopCalls() const {
  std::lock_guard lk(mu_);
  return stops_;
}

std::vector<std::string> FakeMergeEngine::Reported() const {
  std::lock_guard lk(mu_);
  return reported_;
}

int FakeMergeEngine::ContractViolations() const {
  std::lock_guard lk(mu_);
  return violations_;
}

FakeMergeEngine::Status FakeMergeEngine::CurrentStatus() const {
  std::lock_guard lk(mu_);
  return statusCopy_;
}

void FakeMergeEngine::WaitStarts(size_t n) const {
  std::unique_lock lk(mu_);
  // The count runs over the engine's whole life and there is no timeout. The start is recorded
  // before "running" is stored, so CurrentStatus may still show the old status when this returns.
  cv_.wait(lk, [&] { return starts_.size() >= n; });
}

void FakeMergeEngine::WaitReported(size_t n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return reported_.size() >= n; });
}

void FakeMergeEngine::WaitStops(int n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stops_ >= n; });
}

}  // namespace orvane::fakeengine
