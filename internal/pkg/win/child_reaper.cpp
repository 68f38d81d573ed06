#include "internal/pkg/win/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "internal/pkg/win/sys.h"

namespace orvane::win {

ChildReaper::ChildReaper() {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Assert(wakeFd_ >= 0, "eventfd for the child reaper");
}

ChildReaper::~ChildReaper() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake();
    thread_.join();
  }
  for (auto& [fd, pid] : children_) close(fd);
  close(wakeFd_);
}

void ChildReaper::wake() {
  uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write only delays.
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

Error ChildReaper::Adopt(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    int err = errno;
    // Without a pidfd there is nothing to poll; wait in place rather than
    // leave a zombie. Only reached on kernels older than 5.3.
    if (err == ENOSYS) {
      waitpid(pid, nullptr, 0);
      return {};
    }
    return ErrnoError("pidfd_open", std::to_string(pid), err);
  }
  {
    std::lock_guard lock(mu_);
    children_.emplace(fd, pid);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
  }
  wake();
  return {};
}

void ChildReaper::WaitAll() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return children_.empty(); });
}

void ChildReaper::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      for (auto& [fd, pid] : children_) fds.push_back({fd, POLLIN, 0});
    }
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      AssertFail("poll in the child reaper");
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = read(wakeFd_, &v, sizeof v);
    }
    std::lock_guard lock(mu_);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = children_.find(fds[i].fd);
      if (it == children_.end()) continue;
      // ECHILD (someone else reaped it, or SIGCHLD is ignored) ends it too.
      while (waitpid(it->second, nullptr, 0) < 0 && errno == EINTR) {
      }
      close(it->first);
      children_.erase(it);
    }
    cv_.notify_all();
  }
}

}  // namespace orvane::win
