#include "libs/async/thread_group.h"

#include <utility>

namespace orvane::libs {

ThreadGroup::~ThreadGroup() { JoinAll(); }

void ThreadGroup::Go(std::function<void()> fn) {
  reapFinished();
  std::lock_guard lk(mu_);
  uint64_t id = nextId_++;
  // The new thread cannot move itself to finished_ before it is registered:
  // it needs mu_, which is held until the insertion below.
  std::thread t([this, id, fn = std::move(fn)] {
    fn();
    std::lock_guard lk2(mu_);
    auto it = running_.find(id);
    finished_.push_back(std::move(it->second));
    running_.erase(it);
    cv_.notify_all();
  });
  running_.emplace(id, std::move(t));
}

void ThreadGroup::JoinAll() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_.empty(); });
  }
  reapFinished();
}

void ThreadGroup::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    done.swap(finished_);
  }
  // A finished thread may still be releasing mu_; join waits for that.
  for (auto& t : done) t.join();
}

ThreadGroup& BackgroundThreads() {
  // Never destroyed, so never joined at exit: a step that is still running
  // when main returns (or exit is called) would otherwise hold the process
  // open for ever. The threads keep this group as their owner for as long
  // as the process lives, and whoever needs them ended stops them through
  // their contexts and may JoinAll.
  static ThreadGroup* const group = new ThreadGroup();
  return *group;
}

}  // namespace orvane::libs
