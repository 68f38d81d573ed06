/*
 * Serves the profiling routes: Handle picks one by path. The heap and thread reports are built at
 * once and touch none of the object's fields. A CPU profile first passes the checks in profile and
 * then blocks the calling thread in run until its time is up. Stop sets a flag under the mutex and
 * wakes that wait, so a running profile returns early with the samples it has, and later requests
 * get a 503. An atomic flag admits one CPU profile at a time, since gperftools keeps a single
 * profiler per process.
 */
#include "internal/pkg/api/pprof.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gperftools/profiler.h>

#include "libs/fmtv/fmtv.h"

namespace orvane::api {

namespace {

constexpr int kDefaultSeconds = 30;

RouteReply text(int status, std::string body) { return RouteReply{status, std::move(body), "text/plain; charset=utf-8"}; }

class cpuProfiler final : public Profiler {
 public:
  explicit cpuProfiler(std::chrono::seconds maxSeconds) : maxSeconds_(maxSeconds) {}

  void Stop() override {
    {
      std::lock_guard lk(mu_);
      // Set under the mutex so that a profile that has just tested the flag and is about to sleep
      // cannot miss the wake-up.
      stopped_ = true;
    }
    cv_.notify_all();
  }

  RouteReply Handle(const RouteRequest& req) override {
    if (req.method != "GET") return text(404, "404 page not found");
    if (req.path == "/debug/pprof/" || req.path == "/debug/pprof") {
      return text(200,
                  "profiles:\n"
                  "  profile: CPU profile (?seconds=N), for pprof\n"
                  "  heap: the allocator's state (malloc_info XML)\n"
                  "  threads: every thread of the process: id, name, state, CPU time\n");
    }
    if (req.path == "/debug/pprof/profile") return profile(req);
    if (req.path == "/debug/pprof/heap") return heap();
    if (req.path == "/debug/pprof/threads") return threads();
    return text(404, "404 page not found");
  }

 private:
  // The C library allocator's own report of its arenas and free lists.
  static RouteReply heap() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (f == nullptr) return text(500, "cannot report the heap");
    int rc = malloc_info(0, f);
    // The stream fills in buf and len for good only when it is closed, so this comes before the
    // copy. The buffer then belongs to the caller and is released with free.
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    if (rc != 0) return text(500, "cannot report the heap");
    return RouteReply{200, std::move(out), "application/xml"};
  }

  // One line per thread from /proc/self/task: id, name, state, user and
  // system CPU time in clock ticks.
  static RouteReply threads() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return text(500, "cannot list the threads");
    std::vector<long> ids;
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long id = std::strtol(e->d_name, &end, 10);
      // Only names that are digits to the end count, which leaves out "." and "..".
      if (end != e->d_name && *end == '\0') ids.push_back(id);
    }
    closedir(d);
    std::sort(ids.begin(), ids.end());
    std::string out = libs::Sprintf("threads: %v\n", ids.size());
    for (long id : ids) {
      // A thread that ended since the listing gives no text here and gets no line, so the count in
      // the heading can be higher than the number of lines.
      std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "tid (name) S ..." - the name may hold blanks and ')', so the fields
      // are counted from the last ')'.
      size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;  // ended meanwhile
      std::string name = stat.substr(open + 1, close - open - 1);
      std::vector<std::string> fields;
      // Skips the ')' and the blank after it. In "12 (a) b) S 1" the first '(' is at 3 and the
      // last ')' at 8: the name is "a) b", and the fields start at 10 with "S".
      size_t pos = close + 2;
      while (pos < stat.size()) {
        size_t blank = stat.find(' ', pos);
        fields.push_back(stat.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
        if (blank == std::string::npos) break;
        pos = blank + 1;
      }
      // Fields after the name: state is the first, utime the 12th, stime the 13th.
      if (fields.size() < 13) continue;
      out += libs::Sprintf("%v %v %v utime=%v stime=%v\n", id, name, fields[0], fields[11], fields[12]);
    }
    return text(200, std::move(out));
  }

  RouteReply profile(const RouteRequest& req) {
    int seconds = kDefaultSeconds;
    if (auto it = req.query.find("seconds"); it != req.query.end() && !it->second.empty()) {
      const std::string& v = it->second.front();
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      // The whole value must be a positive number that fits an int: "30s" leaves an "s" over, and
      // "0", "-5" and an empty value are refused too.
      if (ec != std::errc() || p != v.data() + v.size() || seconds <= 0) return text(400, "bad seconds");
    }
    // This also applies to the default: with a limit of 10, a request that names no seconds asks
    // for 30 and gets a 400.
    if (seconds > maxSeconds_.count()) {
      return text(400, libs::Sprintf("seconds above the limit of %v", maxSeconds_.count()));
    }
    {
      std::lock_guard lk(mu_);
      // A stop that arrives after this check is still noticed, because the wait in run tests the
      // same flag before it sleeps.
      if (stopped_) return text(503, "the server is stopping");
    }
    bool expected = false;
    // Tests and sets in one step, so of two requests at the same moment one gets the 409 instead
    // of waiting its turn.
    if (!busy_.compare_exchange_strong(expected, true)) return text(409, "a CPU profile is already running");
    RouteReply r = run(seconds);
    busy_ = false;
    return r;
  }

  RouteReply run(int seconds) {
    std::string path = (std::filesystem::temp_directory_path() / "orvane-cpu-XXXXXX").string();
    // Replaces the X's in path itself, so path holds the real file name from here on.
    int fd = mkstemp(path.data());
    if (fd < 0) return text(500, "cannot create the profile file");
    close(fd);
    if (!ProfilerStart(path.c_str())) {
      unlink(path.c_str());
      return text(500, "cannot start the CPU profiler");
    }
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(seconds), [&] { return stopped_; });
    }
    // Writes the remaining samples to the file, so it has to come before the file is read.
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
  std::condition_variable cv_;  // stopped_ was set
  bool stopped_ = false;        // guarded by mu_
};

}  // namespace

std::unique_ptr<Profiler> newProfiler(std::chrono::seconds maxSeconds) {
  return std::make_unique<cpuProfiler>(maxSeconds);
}

}  // namespace orvane::api
