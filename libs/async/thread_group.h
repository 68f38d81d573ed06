// Owned background threads.
//
// Every thread of the program has an owner that joins it. A ThreadGroup is
// that owner for threads started fire-and-forget style: it starts them,
// joins the ones that have finished whenever a new one starts, and joins the
// rest when asked or when it is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::libs {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Joins every thread; must not run on one of them.
  ~ThreadGroup();

  // Runs fn on a new thread owned by this group.
  void Go(std::function<void()> fn);
  // Blocks until every thread started so far has ended, and joins them.
  void JoinAll();

 private:
  void reapFinished();

  std::mutex mu_;
  std::condition_variable cv_;       // a thread finished
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;  // ended (or ending) but not yet joined
};

// The process-wide owner of threads that outlive the call that started them
// and whose handle the caller may drop. It is not joined at process exit:
// the process ends with whatever still runs there, so the callers stop that
// work through its contexts before they let the process end.
ThreadGroup& BackgroundThreads();

}  // namespace orvane::libs
