// The client's own cost per service call: processor time (user and system)
// and context switches of the thread that makes the calls, one call after
// another on a kept connection, against the standalone fakecloud program.
//   G  GETs of one 4 KiB file through the SDK's HttpClient (body read whole)
//   P  PUTs of 4 KiB files through the SDK's HttpClient
//   U  small files through the SDK's whole upload road: the instant upload
//      by hash (a miss), then the multipart route (create, part request
//      parameters, the part, complete, create the file): six signed or
//      built calls per file, request building, signing and reply decoding
//      included
// Beside G and P the curl command line makes the same requests from one
// process (a config file of URLs, so that it keeps its connection); its
// figures come from the kernel's accounting of the ended child.
//
//   bench_sdk_calls [--requests=6000] [--size=4096] [--cases=GPU] [--threads=1]
//                   [--skip-curl] [--fakecloud=PATH] [--curl=PATH]
//
// With --threads=T the SDK's requests are made by T threads at a time
// through one client, as the upload workers of a client make them (the
// requests shared out between them); the figures are then the whole
// process's. curl stays one process.
//
// To look at the calls of the SDK alone, run it under `strace -c -f` or
// `perf stat -e context-switches` with --skip-curl.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "sdk/api/v3/api.h"
#include "sdk/api/v3/s3_uploader.h"
#include "sdk/api/v3/upload.h"
#include "sdk/digest.h"
#include "sdk/transport/http_client.h"
#include "testing/subprocess/subprocess.h"
#include "bench/common/distinct_content.h"

extern char** environ;

namespace {

using namespace orvane;
using orvane::subprocess::Subprocess;

struct options {
  int64_t requests = 6000;
  size_t size = 4096;
  std::string cases = "GPU";
  int threads = 1;
  bool skipCurl = false;
  std::string fakecloud = FAKECLOUD_BIN;
  std::string curl = "/usr/bin/curl";
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double wall() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct usage {
  double user = 0, sys = 0, wall = 0;
  long vcsw = 0, ivcsw = 0;
  usage operator-(const usage& o) const {
    return {user - o.user, sys - o.sys, wall - o.wall, vcsw - o.vcsw, ivcsw - o.ivcsw};
  }
};

// The calling thread's use, or the process's when several threads call.
int usageWho = RUSAGE_THREAD;

usage threadUsage() {
  rusage ru{};
  getrusage(usageWho, &ru);
  return {seconds(ru.ru_utime), seconds(ru.ru_stime), wall(), ru.ru_nvcsw, ru.ru_nivcsw};
}

void print(const char* who, const char* what, int64_t n, const usage& u) {
  const double d = static_cast<double>(n);
  std::printf("  %-5s %-34s %6.3f ms CPU/call (user %6.3f, sys %6.3f)  %5.2f vcsw + %5.2f ivcsw/call  wall %6.2f s\n",
              who, what, 1000 * (u.user + u.sys) / d, 1000 * u.user / d, 1000 * u.sys / d,
              static_cast<double>(u.vcsw) / d, static_cast<double>(u.ivcsw) / d, u.wall);
}

using orvane::bench::DistinctContent;

// Runs the curl command line on `config` and returns what the ended child
// used; wall is the whole run.
std::optional<usage> runCurl(const options& o, const std::string& config) {
  std::vector<std::string> argv = {o.curl, "-s", "-f", "-K", config};
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  const double w0 = wall();
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    return std::nullopt;
  }
  return usage{seconds(ru.ru_utime), seconds(ru.ru_stime), wall() - w0, ru.ru_nvcsw, ru.ru_nivcsw};
}

class run {
 public:
  explicit run(options o) : o_(std::move(o)) {}

  bool setUp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sdk-calls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "fake");
    if (!fake_.Start({o_.fakecloud, "-port", "0", "-data", (dir_ / "fake").string(), "-access-key", "ak-bench",
                      "-secret-key", "sk-bench", "-client-secret", "cs-bench"},
                     Subprocess::Environment({}))) {
      return false;
    }
    if (!fake_.WaitFor("other user ", std::chrono::seconds(60))) {
      std::fprintf(stderr, "fakecloud did not start:\n%s\n", fake_.Output().c_str());
      return false;
    }
    endpoint_ = banner("endpoint");
    clientId_ = banner("client id");
    const std::string other = banner("other user");
    base_ = other.substr(0, other.find("/other-user"));
    http_ = sdk::NewCurlClient();
    return !endpoint_.empty() && !base_.empty();
  }

  ~run() {
    fake_.Signal(SIGTERM);
    fake_.Wait();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool gets() {
    const std::string url = base_ + "/other-user/file?path=get.bin";
    const std::string data = DistinctContent(o_.size, 0, 'G');
    if (!send("PUT", url, data)) return false;
    // One request first, so that neither side pays for the connection.
    if (!send("GET", url, "", data.size())) return false;
    const usage u0 = threadUsage();
    if (!each(o_.requests, [&](int64_t) { return send("GET", url, "", data.size()); })) return false;
    print("sdk", "GET of a small file", o_.requests, threadUsage() - u0);
    if (o_.skipCurl) return true;
    const auto cfg = dir_ / "get.curl";
    {
      std::ofstream f(cfg);
      for (int64_t i = 0; i <= o_.requests; ++i) f << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }
    auto c = runCurl(o_, cfg.string());
    if (!c) return false;
    print("curl", "GET of a small file", o_.requests + 1, *c);
    return true;
  }

  bool puts() {
    auto urlOf = [&](const char* who, int64_t i) {
      return base_ + "/other-user/file?path=put-" + who + "/" + std::to_string(i);
    };
    const std::string data = DistinctContent(o_.size, 0, 'P');
    if (!send("PUT", urlOf("sdk", -1), data)) return false;
    const usage u0 = threadUsage();
    if (!each(o_.requests, [&](int64_t i) { return send("PUT", urlOf("sdk", i), data); })) return false;
    print("sdk", "PUT of a small file", o_.requests, threadUsage() - u0);
    if (o_.skipCurl) return true;
    const auto file = dir_ / "put.bin";
    const auto cfg = dir_ / "put.curl";
    {
      std::ofstream(file, std::ios::binary) << data;
      std::ofstream f(cfg);
      for (int64_t i = 0; i < o_.requests; ++i) {
        f << "url = \"" << urlOf("curl", i) << "\"\nupload-file = \"" << file.string()
          << "\"\noutput = \"/dev/null\"\n";
      }
    }
    auto c = runCurl(o_, cfg.string());
    if (!c) return false;
    print("curl", "PUT of a small file", o_.requests, *c);
    return true;
  }

  bool uploads() {
    sdk::v3::Builder b;
    b.WithEndPointer(endpoint_)
        .WithHttpClient(http_)
        .WithDefaultClientIdentity(clientId_, "cs-bench")
        .WithAccessToken(sdk::AccessToken{"ak-bench", "sk-bench"});
    auto api = b.Build();
    if (!api) {
      std::fprintf(stderr, "%s\n", api.error().Message().c_str());
      return false;
    }
    const int64_t files = std::max<int64_t>(1, o_.requests / 6);
    auto one = [&](int64_t i) -> bool {
      const std::string data = DistinctContent(o_.size, i, 'U');
      const std::string hash = sdk::Md5Hex(data);
      const std::string name = "u" + std::to_string(i);
      sdk::v3::FileFlashInput flash;
      flash.Hash = hash;
      flash.FileName = name;
      flash.FileSize = static_cast<int64_t>(data.size());
      if (auto hit = (*api)->FileFlash(Background(), flash)) {
        std::fprintf(stderr, "the instant upload of a new content succeeded\n");
        return false;
      }
      sdk::v3::S3UploaderBuilder ub = (*api)->NewS3UploaderBuilder(Background(), false);
      ub.SetFileInfo(std::make_shared<sdk::BytesReader>(data), name, static_cast<int64_t>(data.size()), hash, 0, 0)
          .SetS3MultipartSize(static_cast<int64_t>(o_.size));
      auto up = ub.Create();
      if (!up) {
        std::fprintf(stderr, "%s\n", up.error().Message().c_str());
        return false;
      }
      auto rec = (*up)->Upload();
      if (!rec) {
        std::fprintf(stderr, "upload: %s\n", rec.error().Message().c_str());
        return false;
      }
      return true;
    };
    if (!one(-1)) return false;
    const usage u0 = threadUsage();
    if (!each(files, one)) return false;
    print("sdk", "call of the upload road (6/file)", files * 6, threadUsage() - u0);
    return true;
  }

 private:
  // f(0) .. f(n-1), shared out between the threads; false when any failed.
  bool each(int64_t n, const std::function<bool(int64_t)>& f) {
    if (o_.threads <= 1) {
      for (int64_t i = 0; i < n; ++i) {
        if (!f(i)) return false;
      }
      return true;
    }
    std::atomic<bool> ok{true};
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < o_.threads; ++t) {
        workers.emplace_back([&, t] {
          for (int64_t i = t; i < n && ok; i += o_.threads) {
            if (!f(i)) ok = false;
          }
        });
      }
    }
    return ok;
  }

  std::string banner(const std::string& key) {
    const std::string said = fake_.Output();
    for (size_t at = 0; at < said.size();) {
      size_t eol = said.find('\n', at);
      if (eol == std::string::npos) eol = said.size();
      std::string line = said.substr(at, eol - at);
      if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
      at = eol + 1;
    }
    return {};
  }

  // One request through the SDK's transport, its reply read whole; false
  // (with a word why) on any failure or an unexpected length.
  bool send(const std::string& method, const std::string& url, const std::string& body, size_t want = SIZE_MAX) {
    sdk::HttpRequest req;
    req.Ctx = Background();
    req.Method = method;
    req.Url = url;
    if (!body.empty()) {
      req.Body = std::make_shared<sdk::BytesReader>(body);
      req.ContentLength = static_cast<int64_t>(body.size());
      // As the SDK's calls hand it over: the body can be produced again.
      req.GetBody = [body]() -> Result<std::shared_ptr<Reader>> { return std::make_shared<sdk::BytesReader>(body); };
    }
    auto resp = http_->Do(std::move(req));
    if (!resp) {
      std::fprintf(stderr, "%s %s: %s\n", method.c_str(), url.c_str(), resp.error().Message().c_str());
      return false;
    }
    size_t got = 0;
    char buf[16 * 1024];
    for (;;) {
      auto n = resp->Body->Read(buf);
      if (!n) {
        std::fprintf(stderr, "%s %s: %s\n", method.c_str(), url.c_str(), n.error().Message().c_str());
        return false;
      }
      if (*n == 0) break;
      got += *n;
    }
    resp->Body->Close();
    if (resp->StatusCode != 200 || (want != SIZE_MAX && got != want)) {
      std::fprintf(stderr, "%s %s: status %d, %zu bytes\n", method.c_str(), url.c_str(), resp->StatusCode, got);
      return false;
    }
    return true;
  }

  options o_;
  std::filesystem::path dir_;
  Subprocess fake_;
  std::string endpoint_, clientId_, base_;
  std::shared_ptr<sdk::HttpClient> http_;
};

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string p = std::string("--") + name + "=";
      if (a.rfind(p, 0) == 0) return a.substr(p.size());
      return std::nullopt;
    };
    if (auto v = value("requests")) {
      o.requests = std::max<int64_t>(1, std::atoll(v->c_str()));
    } else if (auto v = value("size")) {
      o.size = static_cast<size_t>(std::max<long long>(1, std::atoll(v->c_str())));
    } else if (auto v = value("cases")) {
      o.cases = *v;
    } else if (auto v = value("fakecloud")) {
      o.fakecloud = *v;
    } else if (auto v = value("curl")) {
      o.curl = *v;
    } else if (auto v = value("threads")) {
      o.threads = std::max(1, std::atoi(v->c_str()));
    } else if (a == "--skip-curl") {
      o.skipCurl = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_sdk_calls [--requests=N] [--size=BYTES] [--cases=GPU] [--skip-curl] "
                   "[--threads=T] [--fakecloud=PATH] [--curl=PATH]\n");
      return 2;
    }
  }
  if (o.threads > 1) usageWho = RUSAGE_SELF;
  run r(o);
  if (!r.setUp()) {
    std::fprintf(stderr, "cannot start the fake\n");
    return 1;
  }
  std::printf("%lld requests of %zu bytes, one after another on a kept connection, from %d thread(s)\n",
              static_cast<long long>(o.requests), o.size, o.threads);
  for (char c : o.cases) {
    bool ok = c == 'G' ? r.gets() : c == 'P' ? r.puts() : c == 'U' ? r.uploads() : true;
    if (!ok) return 1;
  }
  return 0;
}
