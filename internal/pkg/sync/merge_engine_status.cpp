/*
 * Moves an engine's pass through idle, running, canceling and canceled. StartPass opens a pass and
 * hands out its context; the pass can ask ContinuePass whether to go on and closes with EndPass or
 * EndPassEarly, while Stop may come in between. Each change stores the status and calls the
 * callback under mu_, so reports keep the order of the changes. cancelFunc_ is held from StartPass
 * until the pass ends, and StartPass and Stop end in AssertFail when it disagrees with the status.
 */
#include "internal/pkg/sync/merge_engine_status.h"

#include <algorithm>

namespace orvane::sync {

namespace {

// "copyer-merge-engine" -> "copyer merge engine", for the invariant texts.
std::string spaced(std::string name) {
  std::replace(name.begin(), name.end(), '-', ' ');
  return name;
}

}  // namespace

mergeEngineStatusMachine::mergeEngineStatusMachine(libs::Logger logger, std::string name, badStateFunc badState)
    : logger_(std::move(logger)), name_(std::move(name)), badState_(std::move(badState)) {
  // Tests the member, since the parameter has already been moved from.
  Assert(badState_ != nullptr, "merge engine status without a bad-state handler");
}

const mergeEngineStatus& mergeEngineStatusMachine::text(state s) {
  switch (s) {
    case state::idle:
      return MergeEngineStatusIdle;
    case state::running:
      return MergeEngineStatusRunning;
    case state::canceling:
      return MergeEngineStatusCanceling;
    case state::canceled:
      return MergeEngineStatusCanceled;
  }
  AssertFail("unknown merge engine state");
}

mergeEngineStatus mergeEngineStatusMachine::Status() const { return text(status_.load()); }

bool mergeEngineStatusMachine::IsBusy() const {
  const state s = status_.load();
  return s != state::idle && s != state::canceled;
}

void mergeEngineStatusMachine::RegisterStatusChangeHandle(statusChangeHandle handle) {
  std::lock_guard lk(mu_);
  statusChangeHandle_ = std::move(handle);
}

// The store comes first, so a callback that asks IsBusy already sees the status being reported.
void mergeEngineStatusMachine::setLocked(state s) {
  status_.store(s);
  if (statusChangeHandle_) statusChangeHandle_(text(s));
}

Context mergeEngineStatusMachine::StartPass() {
  std::lock_guard lk(mu_);
  const state s = status_.load();
  if (s != state::idle && s != state::canceled) AssertFail("StartMerge while the engine is " + text(s).String());
  // Cleared only here, so a rescan asked for during the pass is still set after it ends.
  needRescan_.store(false);
  setLocked(state::running);
  if (cancelFunc_) AssertFail("StartMerge while a pass still has its cancel function");
  auto [ctx, cancel] = WithCancel(Background());
  // Set after the "running" report but under the same lock, so Stop cannot find "running" without
  // it.
  cancelFunc_ = std::move(cancel);
  return ctx;
}

void mergeEngineStatusMachine::Stop() {
  logger_.Infof("enter %v stop function", name_);
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    switch (status_.load()) {
      case state::idle:
        if (cancelFunc_) AssertFail("idle " + spaced(name_) + " with a running pass");
        setLocked(state::canceled);
        return;
      case state::running:
        if (!cancelFunc_) AssertFail("running " + spaced(name_) + " without a pass");
        setLocked(state::canceling);
        // A copy, because the pass may end and clear cancelFunc_ between the unlock and the call.
        // It belongs to this pass, so it cannot cancel one started meanwhile.
        cancel = cancelFunc_;
        break;
      case state::canceling:
        logger_.Infof("%v status is canceling", name_);
        return;
      case state::canceled:
        logger_.Infof("%v status is canceled", name_);
        setLocked(state::canceled);
        return;
    }
  }
  // Outside the lock: the context runs its cancel callbacks right here.
  cancel();
  logger_.Infof("called %v stop function", name_);
}

void mergeEngineStatusMachine::ReportIfRunning(const mergeEngineStatus& s) {
  std::lock_guard lk(mu_);
  if (status_.load() == state::running && statusChangeHandle_) statusChangeHandle_(s);
}

void mergeEngineStatusMachine::endLocked(state s) {
  cancelFunc_ = nullptr;
  setLocked(s);
}

// After false the pass is already closed: it must not call EndPass too, which would find
// "canceled" and go to the bad-state handler.
bool mergeEngineStatusMachine::ContinuePass() {
  std::lock_guard lk(mu_);
  switch (status_.load()) {
    case state::canceling:
      endLocked(state::canceled);
      return false;
    case state::running:
      return true;
    default:
      // The handler runs with mu_ held, so it must not call a method that locks it.
      badState_(text(status_.load()));
      AssertFail("merge engine bad-state handler returned");
  }
}

void mergeEngineStatusMachine::EndPass() {
  std::lock_guard lk(mu_);
  switch (status_.load()) {
    case state::canceling:
      endLocked(state::canceled);
      return;
    case state::running:
      endLocked(state::idle);
      return;
    default:
      badState_(text(status_.load()));
      AssertFail("merge engine bad-state handler returned");
  }
}

void mergeEngineStatusMachine::EndPassEarly() {
  std::lock_guard lk(mu_);
  endLocked(status_.load() == state::canceling ? state::canceled : state::idle);
}

}  // namespace orvane::sync
