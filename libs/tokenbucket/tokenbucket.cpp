#include "libs/tokenbucket/tokenbucket.h"

#include <algorithm>
#include <chrono>

namespace orvane::libs {

namespace {

class tokenBucket : public TokenBucket {
 public:
  tokenBucket(uint64_t max, std::shared_ptr<Clock> clock) : max_(max), clock_(std::move(clock)) {}

  void SetLimit(uint64_t max) override { newMax_.store(max); }

  uint64_t Take(const Context& ctx, uint64_t want) override {
    // Held across the sleeps on purpose: a waiting Take keeps later callers
    // queued behind it, so tokens go out in arrival order.
    std::lock_guard lk(lock_);
    if (uint64_t pending = newMax_.exchange(0); pending != 0) {
      max_ = pending;
      balance_ = 0;
    }
    want = std::min(want, max_);
    while (!ctx.Done()) {
      refill();
      if (balance_ >= want) {
        balance_ -= want;
        return want;
      }
      uint64_t granted = balance_;
      balance_ = 0;
      if (granted > 0) return granted;
      clock_->SleepFor(ctx, std::chrono::milliseconds(1));
    }
    return 0;
  }

 private:
  void refill() {
    int64_t now = clock_->UnixNano();
    int64_t elapsed = now - lastTime_;
    if (elapsed <= 0) {
      lastTime_ = now;
      return;
    }
    // Whole tokens earned since the last refill. Only the time they stand
    // for is used up: the fraction of a token left over stays with the time
    // still to count, or every refill would lose it (at 1500 B/s a 1 ms step
    // earns 1.5 tokens, and dropping the half would leave 1000 B/s).
    using u128 = unsigned __int128;
    constexpr u128 kNanos = 1'000'000'000;
    u128 earned = static_cast<u128>(max_) * static_cast<u128>(elapsed) / kNanos;
    // Below one token the time keeps adding up until it is worth one.
    if (earned == 0) return;
    uint64_t room = max_ - balance_;
    if (earned >= room) {
      // A full bucket holds no remainder.
      balance_ = max_;
      lastTime_ = now;
      return;
    }
    balance_ += static_cast<uint64_t>(earned);
    // The nanoseconds the granted tokens took, rounded up so that no time is
    // counted twice.
    u128 used = (earned * kNanos + max_ - 1) / max_;
    lastTime_ += static_cast<int64_t>(used);
  }

  std::mutex lock_;  // guards max_, balance_, lastTime_
  uint64_t max_;
  std::atomic<uint64_t> newMax_{0};  // pending limit; 0 = none
  uint64_t balance_ = 0;
  int64_t lastTime_ = 0;  // ns since the epoch of the last refill; 0 makes a new bucket full
  std::shared_ptr<Clock> clock_;
};

}  // namespace

std::unique_ptr<TokenBucket> NewTokenBucket(uint64_t max, std::shared_ptr<Clock> clock) {
  return std::make_unique<tokenBucket>(max, std::move(clock));
}

}  // namespace orvane::libs
