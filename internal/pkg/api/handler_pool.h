// The threads that run the route bodies of the control API: a fixed number,
// started with the server, and a bounded queue in front of them. A request
// that finds every thread busy and the queue full is refused at once, so a
// stuck operation cannot make the server pile up threads for ever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/core/error.h"

namespace orvane::api {

class handlerPool {
 public:
  ~handlerPool() { stop(); }

  // Starts up to `threads` threads; an error only when none could be.
  Error start(size_t threads, size_t queue);

  // Queues `fn` (taken only when true): false when it would have to wait
  // behind a full queue.
  bool tryPost(std::function<void()>& fn);

  // Lets the queued work run, then ends and joins the threads.
  void stop();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;  // work was queued, or the pool stops
  std::deque<std::function<void()>> queue_;
  size_t cap_ = 0;
  size_t idle_ = 0;  // threads waiting for work
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace orvane::api
