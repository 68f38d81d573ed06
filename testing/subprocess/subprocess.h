// A program run by a test: started with an argument vector and an
// environment, its standard output and error collected as they come, lines
// waited for (bounded, as a guard against a hang), signals sent, and the exit
// code read.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::subprocess {

// A port of 127.0.0.1 that nothing listened on a moment ago, for a program
// that must be told its port; -1 when none could be had.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class Subprocess {
 public:
  Subprocess() = default;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // The environment of the test process minus `drop` (names), plus `extra`.
  static std::vector<std::string> Environment(const std::vector<std::string>& extra,
                                              const std::vector<std::string>& drop = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      bool skip = false;
      for (const std::string& d : drop) skip = skip || kv.starts_with(d + "=");
      for (const std::string& x : extra) skip = skip || kv.starts_with(x.substr(0, x.find('=') + 1));
      if (!skip) env.push_back(kv);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts `argv[0]` with `input` on standard input; false when it cannot.
  bool Start(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& input = "") {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return false;
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& s : envCopy) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    int rc = posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(in[1]);
      pid_ = -1;
      return false;
    }
    // A short input fits the pipe; the child reads it when it wants.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        std::lock_guard lk(mu_);
        output_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
    return true;
  }

  pid_t Pid() const { return pid_; }

  // How much output there is so far: a place to wait from.
  size_t Mark() {
    std::lock_guard lk(mu_);
    return output_.size();
  }

  // Waits until the output from `from` on holds `text` (and the end of its
  // line); the line it is on, or nothing when the output ended (or the guard
  // time passed) first. `next`, when given, gets the place after that line.
  std::optional<std::string> WaitFor(const std::string& text,
                                     std::chrono::seconds guard = std::chrono::seconds(120), size_t from = 0,
                                     size_t* next = nullptr) {
    std::unique_lock lk(mu_);
    size_t at = std::string::npos;
    cv_.wait_for(lk, guard, [&] {
      at = output_.find(text, from);
      return (at != std::string::npos && output_.find('\n', at) != std::string::npos) || eof_;
    });
    at = output_.find(text, from);
    if (at == std::string::npos) return std::nullopt;
    if (next != nullptr) {
      size_t eol = output_.find('\n', at);
      *next = eol == std::string::npos ? output_.size() : eol + 1;
    }
    size_t begin = output_.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = output_.find('\n', at);
    return output_.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }

  std::string Output() {
    std::lock_guard lk(mu_);
    return output_;
  }

  void Signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }

  // The exit code (128 + the signal for a process ended by one).
  int Wait() {
    if (exited_) return code_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (reader_.joinable()) reader_.join();
    return code_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

}  // namespace orvane::subprocess
