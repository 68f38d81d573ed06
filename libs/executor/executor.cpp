#include "libs/executor/executor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "libs/async/thread_group.h"
#include "libs/core/error.h"

namespace orvane::libs {

namespace {

// How long a thread whose runner has ended waits for the next runner
// before it ends. Starting a thread and giving its stack back cost more
// than a short transfer or copy does; a steady stream of runners keeps its
// threads.
constexpr std::chrono::seconds kIdleThread{5};

class executorImpl : public Executor {
 public:
  executorImpl(unsigned workers, std::function<void()> slotFreed)
      : workers_(workers), slotFreed_(std::move(slotFreed)) {}

  // The idle threads are told to end; threads_ is destroyed first (it is
  // declared last) and joins every thread, which still touch lock_ and the
  // condition variables on their way out.
  ~executorImpl() override {
    Wait();
    {
      std::lock_guard lk(lock_);
      ending_ = true;
    }
    work_.notify_all();
  }

  bool Available() override {
    std::lock_guard lk(lock_);
    return running_ < workers_;
  }

  unsigned Free() override {
    std::lock_guard lk(lock_);
    return running_ < workers_ ? workers_ - running_ : 0;
  }

  void Execute(Runner runner, bool force) override {
    {
      std::unique_lock lk(lock_);
      if (!force) cond_.wait(lk, [&] { return running_ < workers_; });
      ++running_;
      if (idle_ > 0) {
        // An idle thread takes it; it is no longer counted as idle.
        --idle_;
        handedOver_.push_back(std::move(runner));
        work_.notify_one();
        return;
      }
    }
    threads_.Go([this, runner = std::move(runner)]() mutable { serve(std::move(runner)); });
  }

  void Reset(unsigned workers) override {
    Assert(workers > 0, "executor limit of 0");
    std::lock_guard lk(lock_);
    workers_ = workers;
  }

  void Wait() override {
    std::unique_lock lk(lock_);
    cond_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  // One thread: runs its runner, then the runners handed to it while it
  // waits idle, until none comes in time or the executor ends.
  void serve(Runner runner) {
    for (;;) {
      runner();
      runner = nullptr;  // what the runner holds goes before its slot is free
      {
        // Idle from here on: a runner handed over while the owner hears of
        // the free slot is taken below.
        std::lock_guard lk(lock_);
        --running_;
        ++idle_;
      }
      cond_.notify_all();
      if (slotFreed_) slotFreed_();

      std::unique_lock lk(lock_);
      const bool handed = work_.wait_for(lk, kIdleThread, [&] { return !handedOver_.empty() || ending_; });
      if (!handed || handedOver_.empty()) {
        // Timed out or ending: nobody counted on this thread.
        --idle_;
        return;
      }
      runner = std::move(handedOver_.front());
      handedOver_.pop_front();
    }
  }

  std::mutex lock_;
  std::condition_variable cond_;  // running_ went down
  std::condition_variable work_;  // a runner was handed over, or the executor ends
  unsigned workers_;
  unsigned running_ = 0;
  unsigned idle_ = 0;                // threads waiting for a runner, less the runners handed to them
  std::deque<Runner> handedOver_;    // runners that idle threads are to take
  bool ending_ = false;
  const std::function<void()> slotFreed_;
  ThreadGroup threads_;
};

}  // namespace

std::unique_ptr<Executor> NewExecutor(unsigned workers, std::function<void()> slotFreed) {
  Assert(workers > 0, "executor limit of 0");
  return std::make_unique<executorImpl>(workers, std::move(slotFreed));
}

}  // namespace orvane::libs
