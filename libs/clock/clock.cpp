/*
 * Supplies the system clock behind RealClock and a FakeClock whose sleepers block on a condition
 * variable until time is moved by hand. FakeClock keeps its time and counters in one State under
 * one mutex. A change of time, a sleeper's coming or going and a cancelled context all notify the
 * same condition variable, so each waiter rechecks its own condition on every wake-up.
 */
#include "libs/clock/clock.h"

#include <condition_variable>
#include <mutex>

namespace orvane::libs {

int64_t Clock::UnixNano() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

int64_t Clock::Unix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

namespace {

class realClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  bool SleepUntil(const Context& ctx, TimePoint deadline) override {
    // Sleep on a steady clock so that a wall-clock step neither cuts the
    // wait short nor stretches it without bound.
    auto left = deadline - Now();
    // A deadline already reached needs no wait, but an ended context still makes the result false.
    if (left <= Duration::zero()) return !ctx.Done();
    return !ctx.WaitFor(left);
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<realClock>();
  return clock;
}

struct FakeClock::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // time moved, a context ended, or the sleeper count changed
  TimePoint now;
  int sleepers = 0;
  int64_t sleepCalls = 0;
  bool instant = false;
};

FakeClock::FakeClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lk(state_->mu);
  return state_->now;
}

bool FakeClock::SleepUntil(const Context& ctx, TimePoint deadline) {
  // The cancel callback may run on another thread after this call returned,
  // so it holds the state, not the clock.
  std::weak_ptr<State> weak = state_;
  // Registered before mu is taken: on an ended context OnCancel runs the callback right here, and
  // it locks mu itself. That lock also keeps a cancel from slipping between a sleeper's check and
  // its wait.
  uint64_t id = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      s->cv.notify_all();
    }
  });
  bool reached;
  {
    std::unique_lock lk(state_->mu);
    ++state_->sleepers;
    ++state_->sleepCalls;
    if (state_->instant && !ctx.Done() && state_->now < deadline) state_->now = deadline;
    state_->cv.notify_all();
    state_->cv.wait(lk, [&] { return state_->now >= deadline || ctx.Done(); });
    // When the deadline is reached and the context has ended too, the context wins.
    reached = state_->now >= deadline && !ctx.Done();
    --state_->sleepers;
    state_->cv.notify_all();
  }
  ctx.RemoveCallback(id);
  return reached;
}

void FakeClock::SetInstantSleeps(bool on) {
  std::lock_guard lk(state_->mu);
  state_->instant = on;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lk(state_->mu);
  state_->now += d;
  state_->cv.notify_all();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lk(state_->mu);
  state_->now = t;
  state_->cv.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lk(state_->mu);
  return state_->sleepers;
}

void FakeClock::BlockUntilSleepers(int n) const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->sleepers >= n; });
}

// sleepCalls never falls, so this also sees sleeps that returned without blocking, which
// BlockUntilSleepers can miss.
void FakeClock::BlockUntilSleepCalls(int64_t n) const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->sleepCalls >= n; });
}

int64_t FakeClock::SleepCalls() const {
  std::lock_guard lk(state_->mu);
  return state_->sleepCalls;
}

}  // namespace orvane::libs
