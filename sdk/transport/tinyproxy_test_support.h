// A real HTTP proxy for tests: tinyproxy from the distribution, started on
// 127.0.0.1 with a configuration of the test's choosing (optionally with
// basic authentication). Its log is read from its standard output, which
// tells when it accepts connections and which requests it carried.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/core/error.h"
#include "internal/pkg/win/env.h"

namespace orvane::testsupport {

class Tinyproxy {
 public:
  // Empty user: no authentication.
  static Result<std::unique_ptr<Tinyproxy>> Start(const std::string& user = "", const std::string& password = "") {
    std::unique_ptr<Tinyproxy> p(new Tinyproxy());
    if (Error e = p->launch(user, password)) return Fail(e);
    return p;
  }

  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();  // ends at the end of the pipe
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request lines the proxy has logged so far ("GET http://...
  // HTTP/1.1"). Its log can trail the reply the client saw: WaitRequests
  // waits (boundedly) until `n` are in.
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requestsLocked();
  }
  std::vector<std::string> WaitRequests(size_t n) const {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return requestsLocked().size() >= n || ended_; });
    return requestsLocked();
  }
  // Waits (boundedly) until a request line holding `needle` is in. The
  // proxy logs a request as it reads it, so by then every request answered
  // before that one was sent is in the log too.
  std::vector<std::string> WaitRequest(std::string_view needle) const {
    std::unique_lock lk(mu_);
    auto holds = [&] {
      for (const auto& r : requestsLocked()) {
        if (r.find(needle) != std::string::npos) return true;
      }
      return false;
    };
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return holds() || ended_; });
    return requestsLocked();
  }

 private:
  std::vector<std::string> requestsLocked() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      size_t at = l.find("]: Request (file descriptor");
      if (at == std::string::npos) continue;
      size_t colon = l.find("): ", at);
      if (colon != std::string::npos) out.push_back(l.substr(colon + 3));
    }
    return out;
  }

  Tinyproxy() = default;

  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  Error launch(const std::string& user, const std::string& password) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-tinyproxy-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp failed");
    dir_ = tmpl;
    port_ = freePort();
    std::string conf = dir_ + "/tinyproxy.conf";
    {
      std::ofstream f(conf);
      f << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 32\nLogLevel Info\n"
        << "Allow 127.0.0.1\n";
      if (!user.empty()) f << "BasicAuth " << user << " " << password << "\n";
    }
    int fds[2];
    if (::pipe(fds) != 0) return Error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args{"tinyproxy", "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envEntries = win::Environ();
    std::vector<char*> envp = win::EnvPointers(envEntries);
    int rc = ::posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return Error("cannot start tinyproxy (install the tinyproxy-bin package)");
    }
    reader_ = std::thread([this, fd = fds[0]] {
      std::string buf;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::lock_guard lk(mu_);
          lines_.push_back(buf.substr(0, nl));
          if (lines_.back().find("Accepting connections") != std::string::npos) ready_ = true;
          buf.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return ready_ || ended_; });
    if (!ready_) {
      std::string log;
      for (const auto& l : lines_) log += l + "\n";
      return Error("tinyproxy did not start:\n" + log);
    }
    return {};
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool ready_ = false;              // guarded by mu_
  bool ended_ = false;              // guarded by mu_
};

}  // namespace orvane::testsupport
