// Test aid: lets code that sleeps in a loop run on a FakeClock as it would on
// a real one.
//
// From a thread of its own, the ticker moves the clock on by one step each
// time a caller goes to sleep on it, exactly once per sleep, so a rate
// limiter that waits 1 ms at a time sees 1 ms pass per wait and the fake
// time it took can be read off the clock afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "libs/clock/clock.h"

namespace orvane::libs {

class SleepTicker {
 public:
  // Sleeps that began before the ticker was made get no tick.
  SleepTicker(std::shared_ptr<FakeClock> clock, Clock::Duration step) : clock_(std::move(clock)) {
    const int64_t first = clock_->SleepCalls() + 1;
    thread_ = std::jthread([this, step, first] {
      for (int64_t n = first;; ++n) {
        clock_->BlockUntilSleepCalls(n);
        if (stop_.load()) return;
        clock_->Advance(step);
      }
    });
  }
  SleepTicker(const SleepTicker&) = delete;
  SleepTicker& operator=(const SleepTicker&) = delete;

  ~SleepTicker() {
    stop_.store(true);
    // One more sleep lets the ticker see the stop wherever it waits.
    auto [ctx, cancel] = WithCancel(Background());
    auto sleeper = std::async(std::launch::async, [clock = clock_, c = ctx] {
      clock->SleepFor(c, std::chrono::hours(1));
    });
    thread_.join();
    cancel();
    sleeper.get();
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::atomic<bool> stop_ = false;
  std::jthread thread_;
};

}  // namespace orvane::libs
