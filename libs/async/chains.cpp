/*
 * Runs a list of steps in order on a thread of BackgroundThreads() and reports their end through a
 * flag that waiters block on.
 */
#include "libs/async/chains.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "libs/async/thread_group.h"

namespace orvane::libs {

namespace {

class chainStatusImpl : public ChainStatus {
 public:
  bool IsStop() override { return finish_.load(); }

  void Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return finish_.load(); });
  }

  void markFinished() {
    {
      // The flag is atomic, yet it is set under mu_: otherwise the store and the notify could both
      // fall between a waiter's check and its sleep, and Wait would never return.
      std::lock_guard lk(mu_);
      finish_.store(true);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> finish_{false};
};

}  // namespace

std::shared_ptr<ChainStatus> RunInChains(std::vector<ChainRunner> runners) {
  auto status = std::make_shared<chainStatusImpl>();
  BackgroundThreads().Go([status, runners = std::move(runners)] {
    for (const auto& r : runners) {
      if (!r()) break;
    }
    status->markFinished();
  });
  return status;
}

}  // namespace orvane::libs
