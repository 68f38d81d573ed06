// Time as a dependency.
//
// Code whose behaviour depends on the passage of time (rate limits, speed
// meters, schedules, timers) takes a Clock so that tests can drive time by
// hand with FakeClock instead of waiting for real.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "libs/core/context.h"

namespace orvane::libs {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  // Wall-clock time.
  virtual TimePoint Now() const = 0;

  // Blocks until the clock has reached `deadline` or `ctx` is done.
  // True when the deadline was reached, false when the context ended first.
  virtual bool SleepUntil(const Context& ctx, TimePoint deadline) = 0;

  bool SleepFor(const Context& ctx, Duration d) { return SleepUntil(ctx, Now() + d); }

  // Nanoseconds / whole seconds since the Unix epoch.
  int64_t UnixNano() const;
  int64_t Unix() const;
};

// The process-wide real clock (system time, real sleeps).
std::shared_ptr<Clock> RealClock();

// A clock that only moves when told to. Sleepers wake as soon as the fake
// time reaches their deadline or their context ends.
class FakeClock : public Clock {
 public:
  // Starts at `start`; by default at 2024-01-01 00:00:00 UTC, so that code
  // which measures from the epoch sees a plausible present.
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1704067200)));

  TimePoint Now() const override;
  bool SleepUntil(const Context& ctx, TimePoint deadline) override;

  // With `on`, a sleeper moves the time to its deadline (never back) and
  // returns at once: for tests that run whole passes and only need their
  // waits to happen, not to be timed.
  void SetInstantSleeps(bool on);
  // Moves the time forward (or to `t`) and wakes the sleepers that are due.
  void Advance(Duration d);
  void Set(TimePoint t);

  // The number of callers currently blocked in SleepUntil.
  int Sleepers() const;
  // Blocks until at least `n` callers are blocked in SleepUntil: lets a test
  // know that the code under test has reached its wait before it moves time.
  void BlockUntilSleepers(int n) const;
  // Blocks until SleepUntil has been entered `n` times in all since the
  // clock was made: for code that sleeps again after each wake-up.
  void BlockUntilSleepCalls(int64_t n) const;
  // How often SleepUntil has been entered since the clock was made.
  int64_t SleepCalls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane::libs
