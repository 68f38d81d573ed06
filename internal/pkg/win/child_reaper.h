// Reaps child processes that nobody waits for (the desktop handler started by
// OpenWithShell), so they do not linger as zombies.
//
// One owned thread polls a pidfd per child and a wake-up eventfd. Stopping
// (the destructor) does not wait for children still running: they are left
// to the system, which reparents them when this process ends.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "libs/core/error.h"

namespace orvane::win {

class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Takes over waiting for `pid`, a child of this process.
  Error Adopt(pid_t pid);
  // Blocks until every adopted child has been reaped.
  void WaitAll();

 private:
  void run(std::stop_token stop);
  void wake();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, pid_t> children_;  // pidfd -> pid, guarded by mu_
  int wakeFd_ = -1;
  std::jthread thread_;  // started on first Adopt, under mu_
};

}  // namespace orvane::win
