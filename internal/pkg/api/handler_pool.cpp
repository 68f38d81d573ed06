/*
 * Runs posted functions on a fixed set of threads: tryPost queues or refuses under the lock, each
 * worker loops taking the oldest entry, and stop lets the workers empty the queue before joining
 * them.
 */
#include "internal/pkg/api/handler_pool.h"

#include <system_error>

#include "libs/fmtv/fmtv.h"

namespace orvane::api {

Error handlerPool::start(size_t threads, size_t queue) {
  cap_ = queue;
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      if (threads_.empty()) return Error(libs::Sprintf("cannot start the request threads: %v", e.what()));
      break;
    }
  }
  return {};
}

bool handlerPool::tryPost(std::function<void()>& fn) {
  {
    std::lock_guard lk(mu_);
    // Idle threads extend the room: with 2 idle and a queue of 4, 6 entries fit.
    if (stopping_ || queue_.size() >= idle_ + cap_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void handlerPool::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  threads_.clear();
}

void handlerPool::work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      // Empty here means stopping, so queued work is finished first.
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

}  // namespace orvane::api
