#include "internal/pkg/sync/backend/network_checker.h"

#include <cerrno>

#include "sdk/errors.h"
#include "sdk/transport/http_client.h"

namespace orvane::sync {

const std::vector<brokenNetworkErrno>& brokenNetworkErrnos() {
  static const std::vector<brokenNetworkErrno> table = {
      {ENETDOWN, "ENETDOWN"},         {ENETUNREACH, "ENETUNREACH"}, {ENETRESET, "ENETRESET"},
      {ECONNABORTED, "ECONNABORTED"}, {ECONNRESET, "ECONNRESET"},   {ETIMEDOUT, "ETIMEDOUT"},
      {ECONNREFUSED, "ECONNREFUSED"}, {EHOSTDOWN, "EHOSTDOWN"},     {EHOSTUNREACH, "EHOSTUNREACH"},
  };
  return table;
}

int networkErrorWeight(const Error& err) {
  const sdk::SdkError* e = sdk::AsSdkError(err);
  if (e == nullptr) return 0;
  auto [cause, isNetwork] = e->IsNetworkBrokenError();
  if (!isNetwork) return 0;
  // The transport's error -> the failed system call -> its error number.
  const sdk::SyscallError* sys = As<sdk::SyscallError>(cause);
  if (sys == nullptr || sys->Errno == 0) return 1;
  for (const auto& b : brokenNetworkErrnos()) {
    if (b.number == sys->Errno) return 100;
  }
  return 10;
}

networkChecker::networkChecker(std::shared_ptr<sdk::v3::APIv3> api, std::shared_ptr<libs::Clock> clock)
    : api_(std::move(api)), clock_(std::move(clock)), logger_(libs::NewLogger("NetworkChecker")) {
  std::tie(stopCtx_, cancel_) = WithCancel(Background());
}

std::shared_ptr<networkChecker> newNetworkChecker(std::shared_ptr<sdk::v3::APIv3> api,
                                                  std::shared_ptr<libs::Clock> clock) {
  return std::make_shared<networkChecker>(std::move(api), std::move(clock));
}

networkChecker::~networkChecker() { Stop(); }

void networkChecker::Stop() {
  std::jthread probe;
  {
    std::lock_guard lk(lock_);
    stopped_ = true;
    probe = std::move(probeThread_);
  }
  cancel_();
  if (!probe.joinable()) return;
  if (probe.get_id() == std::this_thread::get_id()) {
    // Stopped from a recovery callback: the thread ends right after it, and
    // nothing is left for it to do.
    probe.detach();
    return;
  }
  probe.join();
}

bool networkChecker::AccumulateCheck(const Error& err) {
  std::jthread finished;  // a probe that has ended, joined after the lock is released
  std::lock_guard lk(lock_);
  int weight = networkErrorWeight(err);
  if (weight == 0) {
    errCount_ = 0;
    return false;
  }
  errCount_ += weight;
  if (errCount_ < kBrokenScore) return false;
  logger_.Warningf("network is very bad, err count: %v", errCount_);
  if (!isCheckingNetwork_ && !stopped_) {
    logger_.Warningf("start to check network");
    isCheckingNetwork_ = true;
    finished = std::move(probeThread_);
    probeThread_ = std::jthread([this, ctx = stopCtx_, weak = weak_from_this()] { probe(ctx, weak); });
  }
  return true;
}

void networkChecker::RegisterBrokenCallback(std::function<void()> callback) {
  std::lock_guard lk(lock_);
  networkResumeCallback_.push_back(std::move(callback));
}

void networkChecker::probe(const Context& ctx, const std::weak_ptr<networkChecker>& weak) {
  sdk::v3::FileListOp op;
  op.FileId = 0;
  op.Offset = 0;
  op.Limit = 1;
  op.Sort = 0;
  op.Order = 1;
  op.Small = false;
  while (true) {
    if (ctx.Done()) return;
    if (api_->FileList(ctx, op)) break;
    if (!clock_->SleepFor(ctx, kProbeInterval)) return;
  }
  // Until here the owner's destructor stops and joins this thread. From
  // here on a callback may drop the last reference, so the checker is held
  // until the probe is done with it; when the owner is already going away
  // there is nothing left to do.
  std::shared_ptr<networkChecker> self = weak.lock();
  if (!self) return;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lk(lock_);
    if (stopped_) return;
    logger_.Warningf("network recovers");
    errCount_ = 0;
    callbacks = networkResumeCallback_;
  }
  for (const auto& cb : callbacks) {
    if (ctx.Done()) return;  // stopped meanwhile: the owner is going away
    cb();
  }
  std::lock_guard lk(lock_);
  isCheckingNetwork_ = false;
}

int networkChecker::ErrCount() const {
  std::lock_guard lk(lock_);
  return errCount_;
}

bool networkChecker::IsCheckingNetwork() const {
  std::lock_guard lk(lock_);
  return isCheckingNetwork_;
}

}  // namespace orvane::sync
