#include "libs/speedometer/speedometer.h"

#include <array>

namespace orvane::libs {

namespace {

struct speedDataNode {
  int64_t increase = 0;
  int64_t timePoint = 0;  // Unix seconds
  speedDataNode* pre = nullptr;
  speedDataNode* next = nullptr;  // the newer slot
};

constexpr int64_t nodeCount = 5;

class speedCounterImpl : public Speedometer {
 public:
  speedCounterImpl(std::shared_ptr<Speedometer> parent, std::shared_ptr<Clock> clock)
      : parent_(parent ? std::move(parent) : std::make_shared<DummySpeedCounter>()),
        clock_(std::move(clock)) {
    for (size_t i = 0; i < ring_.size(); ++i) {
      ring_[i].next = &ring_[(i + 1) % ring_.size()];
      ring_[i].pre = &ring_[(i + ring_.size() - 1) % ring_.size()];
    }
    doubleLink_ = &ring_[0];
    doubleLink_->timePoint = clock_->Unix();
  }

  void Reset() override {
    std::lock_guard lk(mu_);
    for (auto& n : ring_) n.increase = 0;
  }

  int64_t Speed() override {
    std::lock_guard lk(mu_);
    int64_t now = clock_->Unix();
    clearStale(now);
    int64_t sum = 0, interval = 0;
    for (speedDataNode* n = doubleLink_->pre; n != doubleLink_ && now - n->timePoint < nodeCount; n = n->pre) {
      sum += n->increase;
      interval = doubleLink_->timePoint - n->timePoint;
    }
    return interval != 0 ? sum / interval : 0;
  }

  // Locks are taken child first: the parent's Store runs under this lock,
  // and parents never call their children.
  bool Store(int64_t increase) override {
    std::lock_guard lk(mu_);
    parent_->Store(increase);
    int64_t now = clock_->Unix();
    if (now == doubleLink_->timePoint) {
      doubleLink_->increase += increase;
      return false;
    }
    clearStale(now);
    doubleLink_->increase = increase;
    doubleLink_->timePoint = now;
    return true;
  }

 private:
  // Moves the current slot forward to `now`, zeroing each slot it enters;
  // a gap of a whole ring or more clears every slot once.
  void clearStale(int64_t now) {
    speedDataNode* start = doubleLink_;
    for (int64_t step = now - doubleLink_->timePoint; step >= 1; --step) {
      doubleLink_ = doubleLink_->next;
      doubleLink_->increase = 0;
      doubleLink_->timePoint = now - step + 1;
      if (doubleLink_ == start) break;
    }
  }

  std::mutex mu_;
  std::array<speedDataNode, nodeCount> ring_;
  speedDataNode* doubleLink_;  // the current slot
  std::shared_ptr<Speedometer> parent_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace

namespace speedometer {
std::shared_ptr<Speedometer> New(std::shared_ptr<Speedometer> parent, std::shared_ptr<Clock> clock) {
  return std::make_shared<speedCounterImpl>(std::move(parent), std::move(clock));
}
}  // namespace speedometer

}  // namespace orvane::libs
