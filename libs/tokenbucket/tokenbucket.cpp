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
    double r = static_cast<double>(max_) / 1000 * static_cast<double>(elapsed) / 1e6;
    uint64_t refill = r >= static_cast<double>(max_) ? max_ : static_cast<uint64_t>(r);
    // Below 1000 bytes per second a 1 ms step earns less than one token;
    // dropping that fraction every step would starve the caller for good,
    // so the time keeps adding up until it is worth a token.
    if (refill == 0) return;
    lastTime_ = now;
    balance_ = (balance_ >= max_ - refill) ? max_ : balance_ + refill;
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
