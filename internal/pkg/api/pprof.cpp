#include "internal/pkg/api/pprof.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gperftools/profiler.h>

#include "libs/fmtv/fmtv.h"

namespace orvane::api {

namespace {

constexpr int kDefaultSeconds = 30;

RouteReply text(int status, std::string body) { return RouteReply{status, std::move(body), "text/plain; charset=utf-8"}; }

class cpuProfiler final : public Profiler {
 public:
  explicit cpuProfiler(std::chrono::seconds maxSeconds) : maxSeconds_(maxSeconds) {}

  RouteReply Handle(const RouteRequest& req) override {
    if (req.method != "GET") return text(404, "404 page not found");
    if (req.path == "/debug/pprof/" || req.path == "/debug/pprof") {
      return text(200, "profiles:\n  profile: CPU profile (?seconds=N)\n");
    }
    if (req.path == "/debug/pprof/profile") return profile(req);
    return text(404, "404 page not found");
  }

 private:
  RouteReply profile(const RouteRequest& req) {
    int seconds = kDefaultSeconds;
    if (auto it = req.query.find("seconds"); it != req.query.end() && !it->second.empty()) {
      const std::string& v = it->second.front();
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (ec != std::errc() || p != v.data() + v.size() || seconds <= 0) return text(400, "bad seconds");
    }
    if (seconds > maxSeconds_.count()) {
      return text(400, libs::Sprintf("seconds above the limit of %v", maxSeconds_.count()));
    }
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return text(409, "a CPU profile is already running");
    RouteReply r = run(seconds);
    busy_ = false;
    return r;
  }

  RouteReply run(int seconds) {
    std::string path = (std::filesystem::temp_directory_path() / "orvane-cpu-XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0) return text(500, "cannot create the profile file");
    close(fd);
    if (!ProfilerStart(path.c_str())) {
      unlink(path.c_str());
      return text(500, "cannot start the CPU profiler");
    }
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(seconds));
    }
    ProfilerStop();
    std::string data;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[65536];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
      close(fd);
    }
    unlink(path.c_str());
    return RouteReply{200, std::move(data), "application/octet-stream"};
  }

  const std::chrono::seconds maxSeconds_;
  std::atomic<bool> busy_ = false;
  std::mutex mu_;
  std::condition_variable cv_;  // only waited on with a time limit
};

}  // namespace

std::unique_ptr<Profiler> newProfiler(std::chrono::seconds maxSeconds) {
  return std::make_unique<cpuProfiler>(maxSeconds);
}

}  // namespace orvane::api
