// networkChecker: the NetworkChecker of the primary service.
//
// Network failures add to a score by how sure they are to mean a broken
// network: an error number of the table below weighs 100, any other error
// number 10, a failure without one (a time-out inside the HTTP client, a TLS
// failure) 1. Anything else, success included, clears the score. At 30 the
// network counts as broken and one probe thread lists the service's root
// every 10 s until a listing succeeds; then the score is cleared and the
// recovery callbacks run, in registration order, on the probe thread.
//
// Made only through newNetworkChecker (the probe needs a shared owner).
//
// Lock order: lock_ is a leaf; callbacks run outside it, so they may call
// back into the checker.
//
// A recovery callback may drop the last reference of the checker's owner
// (and so of the checker): the probe keeps the checker alive from the moment
// it runs the callbacks until it has finished with it, and the checker is
// then destroyed on the probe thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/pkg/sync/network_checker.h"
#include "libs/clock/clock.h"
#include "libs/log/log.h"
#include "sdk/api/v3/api.h"

namespace orvane::sync {

// The system error numbers that mean the network itself is broken, with
// their names.
struct brokenNetworkErrno {
  int number;
  std::string_view name;
};
const std::vector<brokenNetworkErrno>& brokenNetworkErrnos();

// The weight of one failure: 100, 10 or 1 as above; 0 when `err` is not a
// network failure of the service client.
int networkErrorWeight(const Error& err);

class networkChecker final : public NetworkChecker, public std::enable_shared_from_this<networkChecker> {
 public:
  static constexpr int kBrokenScore = 30;
  static constexpr std::chrono::seconds kProbeInterval{10};

  networkChecker(std::shared_ptr<sdk::v3::APIv3> api, std::shared_ptr<libs::Clock> clock);
  // Stops and joins the probe (unless it runs on the probe thread itself).
  ~networkChecker() override;
  networkChecker(const networkChecker&) = delete;
  networkChecker& operator=(const networkChecker&) = delete;

  bool AccumulateCheck(const Error& err) override;
  void RegisterBrokenCallback(std::function<void()> callback) override;

  // Ends the probe (waiting for callbacks that are running) and starts no
  // other; once it returns no callback runs any more. The holder calls it
  // on release.
  void Stop();

  // For tests: the current score and whether a probe runs.
  int ErrCount() const;
  bool IsCheckingNetwork() const;

 private:
  void probe(const Context& ctx, const std::weak_ptr<networkChecker>& weak);

  std::shared_ptr<sdk::v3::APIv3> api_;
  std::shared_ptr<libs::Clock> clock_;
  libs::Logger logger_;
  Context stopCtx_;
  CancelFunc cancel_;

  mutable std::mutex lock_;  // guards everything below
  int errCount_ = 0;
  bool isCheckingNetwork_ = false;
  bool stopped_ = false;
  std::vector<std::function<void()>> networkResumeCallback_;
  std::jthread probeThread_;
};

std::shared_ptr<networkChecker> newNetworkChecker(std::shared_ptr<sdk::v3::APIv3> api,
                                                  std::shared_ptr<libs::Clock> clock = libs::RealClock());

}  // namespace orvane::sync
