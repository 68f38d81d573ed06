/*
 * Keeps the number of units in use between 0 and the capacity, with Acquire and Release each
 * waiting for the other to move it.
 */
#include "libs/semaphore/semaphore.h"

namespace orvane::libs {

namespace {

class semaphoreImpl : public Semaphore {
 public:
  explicit semaphoreImpl(unsigned c) : capacity_(c) {}

  void Acquire(unsigned n) override {
    for (unsigned i = 0; i < n; ++i) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return used_ < capacity_; });
      ++used_;
      // Acquirers and releasers wait on the same cv_, so waking just one could pick a thread whose
      // condition is still false.
      cv_.notify_all();
    }
  }

  void Release(unsigned n) override {
    for (unsigned i = 0; i < n; ++i) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return used_ > 0; });
      --used_;
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // used_ changed
  const unsigned capacity_;
  unsigned used_ = 0;
};

}  // namespace

std::unique_ptr<Semaphore> NewSemaphore(unsigned capacity) {
  return std::make_unique<semaphoreImpl>(capacity);
}

}  // namespace orvane::libs
