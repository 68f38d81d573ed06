// An unbounded blocking FIFO shared between threads.
//
// Readers block while the queue is empty and open. Closing wakes every
// reader; items queued before the close are still handed out, and only a
// closed and drained queue answers "no item".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::libs {

template <typename T>
class Queue {
 public:
  virtual ~Queue() = default;
  // Closes the queue for senders; readers drain what is left. Idempotent.
  virtual void Close() = 0;
  // Puts an item at the front. False (and nothing queued) once closed.
  virtual bool InsertFront(T item) = 0;
  // The front item, waiting while the queue is empty and open; nullopt once
  // the queue is closed and empty.
  virtual std::optional<T> Read() = 0;
  // Puts an item at the back. False (and nothing queued) once closed.
  virtual bool Send(T item) = 0;
  virtual size_t Size() = 0;
};

template <typename T>
class queueImpl final : public Queue<T> {
 public:
  void Close() override {
    {
      std::lock_guard lk(mu_);
      close_ = true;
    }
    cond_.notify_all();
  }

  bool InsertFront(T item) override { return put(std::move(item), true); }
  bool Send(T item) override { return put(std::move(item), false); }

  std::optional<T> Read() override {
    std::unique_lock lk(mu_);
    cond_.wait(lk, [&] { return !queue_.empty() || close_; });
    if (queue_.empty()) return std::nullopt;
    std::optional<T> item(std::move(queue_.front()));
    queue_.pop_front();
    return item;
  }

  size_t Size() override {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  bool put(T item, bool front) {
    {
      std::lock_guard lk(mu_);
      if (close_) return false;
      if (front) {
        queue_.push_front(std::move(item));
      } else {
        queue_.push_back(std::move(item));
      }
    }
    cond_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<T> queue_;  // front first
  bool close_ = false;
};

template <typename T>
std::shared_ptr<Queue<T>> NewQueue() {
  return std::make_shared<queueImpl<T>>();
}

}  // namespace orvane::libs
