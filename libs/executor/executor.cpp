#include "libs/executor/executor.h"

#include <condition_variable>
#include <mutex>

#include "libs/async/thread_group.h"
#include "libs/core/error.h"

namespace orvane::libs {

namespace {

class executorImpl : public Executor {
 public:
  executorImpl(unsigned workers, std::function<void()> slotFreed)
      : workers_(workers), slotFreed_(std::move(slotFreed)) {}

  // threads_ is destroyed first (it is declared last) and joins every
  // runner thread, which still touch lock_ and cond_ on their way out.
  ~executorImpl() override { Wait(); }

  bool Available() override {
    std::lock_guard lk(lock_);
    return running_ < workers_;
  }

  void Execute(Runner runner, bool force) override {
    {
      std::unique_lock lk(lock_);
      if (!force) cond_.wait(lk, [&] { return running_ < workers_; });
      ++running_;
    }
    threads_.Go([this, runner = std::move(runner)] {
      runner();
      {
        std::lock_guard lk(lock_);
        --running_;
      }
      cond_.notify_all();
      if (slotFreed_) slotFreed_();
    });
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
  std::mutex lock_;
  std::condition_variable cond_;  // running_ went down
  unsigned workers_;
  unsigned running_ = 0;
  const std::function<void()> slotFreed_;
  ThreadGroup threads_;
};

}  // namespace

std::unique_ptr<Executor> NewExecutor(unsigned workers, std::function<void()> slotFreed) {
  Assert(workers > 0, "executor limit of 0");
  return std::make_unique<executorImpl>(workers, std::move(slotFreed));
}

}  // namespace orvane::libs
