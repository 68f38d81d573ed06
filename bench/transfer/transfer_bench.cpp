// Transfers through the real programs: orvane's transfer manager against
// the fakecloud program, side by side with the curl command line against
// the same fake.
//
// Both programs are started from this build (or the paths given), on a
// private temporary directory. The cases, each one long run:
//   A  a first upload of N small files (distinct contents) in one folder tree
//   B  the download of those N files
//   C  the download of one big file
//   D  the upload of one big file
//   E  a new user's first sync, up: a fresh orvane with a two-way folder of
//      N small files (contents of their own) and an empty remote folder
//   F  a new user's first sync, down: a fresh orvane with an empty two-way
//      folder and a remote folder of N small files (E's, or put there first)
// For A-D, orvane gets one request on its control API and the case lasts
// until its queue has nothing unfinished and the finished log holds every
// task of the request (each file and folder). For E and F the case lasts
// from the start of the process (its own home, the folder given on the
// command line) until the end of the first pass after which every file is
// there intact; the process is then stopped over its API, and its context
// switches (all threads, from the kernel's accounting of ended children)
// are printed per file. Measured: wall time, orvane's processor time (user +
// system, from /proc, over the case) and the fake's. Then curl makes the
// same transfers against the fake's unsigned routes: for A and B from
// --clients processes, each reading its share of the URLs from a config
// file so that it keeps its connection; for C and D from one process.
// Every file that arrives is checked (size and hash) on both roads. At
// the start it prints how long the fake takes for one small request on a
// kept connection: no request of either side can be faster.
//
//   bench_transfer [--files=10000] [--small-size=4096] [--big-size=1G]
//                  [--cases=ABCD] [--clients=8] [--per-dir=100]
//                  [--dir=PATH] [--keep] [--skip-curl] [--perf=PREFIX] [--timeout=SECONDS]
//                  [--orvane=PATH] [--fakecloud=PATH] [--curl=PATH]
//                  [--data-source=OSS|LOCAL]
//
// Sizes take K, M and G (powers of 1024). --perf records a call-graph
// profile of orvane during each of its cases (`perf record -g -p`), into
// PREFIX.<case>.data; for E and F orvane is started under perf, so that
// every thread it ever starts is recorded. --keep leaves the temporary directory in place.
// --skip-curl runs orvane's side alone. --data-source picks where the fake's
// tenant keeps its contents, and with it the digest that every transfer
// computes and checks: OSS (the default) hashes with MD5, LOCAL with SHA-1.
//
// The progress is read from orvane's task list every 100 ms, or every 50 ms
// for a case of one file; in a case of many files, every 5 ms once at most
// a fiftieth of its tasks (or 50) remain, so that the end is seen within
// 5 ms of the last task (curl's end is exact). Each reading is an API call
// that orvane serves (and logs), a small cost that counts in its processor
// time. The number of
// readings is printed with each case, with their share of orvane's processor
// time: after the case, the same reading is made again 300 times against
// the idle orvane and timed by its processor time. That understates what
// the readings cost while the queue is full (a reading then walks past the
// entries of every task finished since the last compaction), so the wall
// time of the readings made during the run is printed too, as an upper
// bound of their share. Before each timed run, of either side, the file systems
// are synced, so that no run pays for writing out what the set-up or the
// other side left in the page cache.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/subprocess/subprocess.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using orvane::subprocess::Subprocess;
using Clock = std::chrono::steady_clock;

// Set by Ctrl-C or SIGTERM: the run stops at the next chance and still
// removes its temporary directory (the programs it started get the same
// Ctrl-C from the terminal).
volatile sig_atomic_t stopRequested = 0;

// ---- options ----

struct options {
  int64_t files = 10000;
  int64_t smallSize = 4096;
  int64_t bigSize = int64_t(1) << 30;
  std::string cases = "ABCD";
  int clients = 8;
  int64_t perDir = 100;
  std::string dir = "/tmp";
  bool keep = false;
  bool skipCurl = false;
  std::string perf;
  int64_t timeout = 3600;
  std::string orvane = ORVANE_BIN;
  std::string fakecloud = FAKECLOUD_BIN;
  std::string curl = "/usr/bin/curl";
  std::string dataSource = "OSS";
};

std::optional<int64_t> parseSize(std::string s) {
  if (s.empty()) return std::nullopt;
  int64_t mult = 1;
  switch (s.back()) {
    case 'K': case 'k': mult = int64_t(1) << 10; s.pop_back(); break;
    case 'M': case 'm': mult = int64_t(1) << 20; s.pop_back(); break;
    case 'G': case 'g': mult = int64_t(1) << 30; s.pop_back(); break;
    default: break;
  }
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0) return std::nullopt;
  return v * mult;
}

bool parseOptions(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string p = std::string("--") + name + "=";
      if (a.rfind(p, 0) == 0) return a.substr(p.size());
      return std::nullopt;
    };
    auto size = [&](const char* name, int64_t& out) {
      auto v = value(name);
      if (!v) return false;
      auto n = parseSize(*v);
      if (!n) {
        std::fprintf(stderr, "bad value for --%s: %s\n", name, v->c_str());
        std::exit(2);
      }
      out = *n;
      return true;
    };
    int64_t clients = o.clients;
    if (size("files", o.files) || size("small-size", o.smallSize) || size("big-size", o.bigSize) ||
        size("per-dir", o.perDir) || size("timeout", o.timeout)) {
      continue;
    }
    if (size("clients", clients)) {
      o.clients = static_cast<int>(std::max<int64_t>(1, clients));
    } else if (auto v = value("cases")) {
      o.cases = *v;
    } else if (auto v = value("dir")) {
      o.dir = *v;
    } else if (auto v = value("perf")) {
      o.perf = *v;
    } else if (auto v = value("orvane")) {
      o.orvane = *v;
    } else if (auto v = value("fakecloud")) {
      o.fakecloud = *v;
    } else if (auto v = value("curl")) {
      o.curl = *v;
    } else if (auto v = value("data-source")) {
      if (*v != "OSS" && *v != "LOCAL") {
        std::fprintf(stderr, "--data-source takes OSS or LOCAL\n");
        return false;
      }
      o.dataSource = *v;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--skip-curl") {
      o.skipCurl = true;
    } else {
      std::fprintf(stderr, "unknown argument: %s (see the top of transfer_bench.cpp)\n", a.c_str());
      return false;
    }
  }
  for (char& c : o.cases) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (o.cases.find_first_not_of("ABCDEF") != std::string::npos) {
    std::fprintf(stderr, "--cases takes letters of ABCDEF\n");
    return false;
  }
  // Always in this order: the fake keeps contents by their hash and an
  // upload of a content it already has is not sent again, so no upload may
  // come after a case that put the same contents there.
  std::sort(o.cases.begin(), o.cases.end());
  o.cases.erase(std::unique(o.cases.begin(), o.cases.end()), o.cases.end());
  o.perDir = std::max<int64_t>(1, o.perDir);
  return true;
}

// ---- processor time ----

// User + system time of a running process, in seconds; -1 when unreadable.
double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold blanks and parentheses; the fields after the
  // last ')' are plain. utime and stime are fields 14 and 15.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f;
  size_t at = close + 2;
  while (at < line.size()) {
    size_t sp = line.find(' ', at);
    if (sp == std::string::npos) sp = line.size();
    f.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  // f[0] is field 3 (state).
  if (f.size() < 13) return -1;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

double childrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string loadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- contents and hashes ----

// A fast generator of distinct contents: each file's bytes follow from its
// own seed.
struct splitmix {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  void fill(char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v = next();
      std::memcpy(p + i, &v, 8);
    }
    if (i < n) {
      uint64_t v = next();
      std::memcpy(p + i, &v, n - i);
    }
  }
};

std::string hex(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// MD5 and SHA-1 side by side: the fake reports one or the other,
// depending on the account's hash method.
class digests {
 public:
  digests() : md5_(EVP_MD_CTX_new()), sha1_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha1_, EVP_sha1(), nullptr);
  }
  ~digests() {
    EVP_MD_CTX_free(md5_);
    EVP_MD_CTX_free(sha1_);
  }
  digests(const digests&) = delete;
  digests& operator=(const digests&) = delete;
  void update(const char* p, size_t n) {
    EVP_DigestUpdate(md5_, p, n);
    EVP_DigestUpdate(sha1_, p, n);
  }
  std::pair<std::string, std::string> finish() {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md5_, buf, &n);
    std::string m = hex(buf, n);
    EVP_DigestFinal_ex(sha1_, buf, &n);
    return {m, hex(buf, n)};
  }

 private:
  EVP_MD_CTX* md5_;
  EVP_MD_CTX* sha1_;
};

struct fileInfo {
  std::string rel;  // below the tree's root, with '/'
  int64_t size = 0;
  std::string md5;
  std::string sha1;
};

// Writes `size` bytes made from `seed` to `path`, hashing them on the way.
bool writeContent(const fs::path& path, uint64_t seed, int64_t size, fileInfo& info) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  splitmix g{seed};
  digests d;
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(size, int64_t(1) << 20)) + 8);
  // The seed leads the content so that no two files are alike, whatever
  // the size.
  int64_t left = size;
  bool ok = true;
  bool first = true;
  while (left > 0 && ok) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size() - 8)));
    g.fill(buf.data(), n);
    if (first && n >= 8) std::memcpy(buf.data(), &seed, 8);
    first = false;
    d.update(buf.data(), n);
    for (size_t off = 0; off < n && ok;) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) off += static_cast<size_t>(w);
    }
    left -= static_cast<int64_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  info.size = size;
  std::tie(info.md5, info.sha1) = d.finish();
  return ok;
}

// The size and hashes of a file as it is on disk; nothing when unreadable.
std::optional<fileInfo> readInfo(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  digests d;
  std::vector<char> buf(1 << 20);
  fileInfo info;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    d.update(buf.data(), static_cast<size_t>(n));
    info.size += n;
  }
  ::close(fd);
  std::tie(info.md5, info.sha1) = d.finish();
  return info;
}

// ---- HTTP, in process, for the control API and the fake's listing ----

class http {
 public:
  http() : h_(curl_easy_init()) {}
  ~http() { curl_easy_cleanup(h_); }
  http(const http&) = delete;
  http& operator=(const http&) = delete;

  // The status (0 when no answer came) and the body.
  std::pair<long, std::string> call(const std::string& method, const std::string& url, const std::string& body = "") {
    std::string out;
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_slist* headers = nullptr;
    if (method == "POST") {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &out);
    long status = 0;
    if (curl_easy_perform(h_) == CURLE_OK) curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    return {status, out};
  }

  std::optional<Json> json(const std::string& method, const std::string& url, const std::string& body = "") {
    auto [status, text] = call(method, url, body);
    if (status == 0) return std::nullopt;
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  static std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
        out += static_cast<char>(c);
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        out += b;
      }
    }
    return out;
  }

 private:
  CURL* h_;
};

// ---- the run ----

struct caseResult {
  char name = 0;
  std::string what;
  int64_t files = 0;
  int64_t bytes = 0;
  bool ran = false;
  double orvaneWall = 0, orvaneCpu = 0, fakeCpuOrvane = 0;
  double curlWall = 0, curlCpu = 0, fakeCpuCurl = 0;
  bool orvaneIntact = false, curlIntact = false;
  std::string orvaneCheck, curlCheck;
  bool orvaneDone = false;
  int polls = 0;
  double pollCpu = -1;         // orvane's processor time per reading, measured after the case
  // The readings' wall time during the run: one thread serves a reading, so
  // this bounds their processor time from above while the queue is full.
  double pollWall = 0;
  double contextSwitches = -1;  // E, F: voluntary + involuntary, all threads
};

class bench {
 public:
  explicit bench(options o) : o_(std::move(o)) {}
  ~bench() { tearDown(); }

  bool setUp();
  bool run();
  void summary() const;
  const std::string& error() const { return err_; }

 private:
  bool fail(const std::string& e) {
    err_ = e;
    return false;
  }
  std::string fakeUrl(const std::string& route, const std::string& path) const {
    return fakeBase_ + "/other-user/" + route + "?path=" + http::escape(path);
  }
  std::string apiUrl(const std::string& route) const { return "http://127.0.0.1:" + std::to_string(port_) + route; }

  // N small files, 100 to a folder, below `top`; their sizes and hashes
  // go to `out`. Each tree's contents follow from `seedBase`.
  bool writeSmallTree(const fs::path& top, uint64_t seedBase, std::vector<fileInfo>& out);
  bool makeSmallTree();
  // The big file of a case, with contents of its own: the fake would take
  // an upload of a content it already holds without its bytes.
  bool makeBigFile(char name);
  // The files below remote `path`, by path relative to it.
  std::optional<std::map<std::string, fileInfo>> remoteTree(const std::string& path);
  std::optional<int64_t> remoteId(const std::string& path);
  // Compares what is below remote `path` (or local `dir`) with `want`;
  // an empty text when all is there and intact.
  std::string checkRemote(const std::string& path, const std::vector<fileInfo>& want);
  std::string checkLocal(const fs::path& dir, const std::vector<fileInfo>& want);

  // The environment of an orvane whose home is `home` (made here).
  std::vector<std::string> orvaneEnv(const fs::path& home) const;
  // The transfer manager's orvane, started on first use.
  bool startTransferOrvane();
  // The orvane processor time one set of readings of the task list costs,
  // as measured against the idle orvane right after a case.
  double pollCost(const std::string& direction);

  // One request to orvane and the wait until its tasks are done.
  bool orvaneTransfer(const std::string& route, const Json& request, const std::string& direction, int64_t tasks,
                      caseResult& r);
  // curl processes, one per config file; false when one of them failed.
  bool curlRun(const std::vector<std::vector<std::string>>& argvs, caseResult& r);
  // curl's side of a case: the run, then `check` of what arrived.
  void curlSide(caseResult& r, const std::vector<std::vector<std::string>>& argvs,
                const std::function<std::string()>& check);
  std::vector<std::vector<std::string>> curlSmall(bool upload, const std::string& remoteRoot, const fs::path& localRoot,
                                                  const std::string& tag, const std::vector<fileInfo>& files);
  bool seedSmall(const std::string& remoteRoot, const fs::path& localRoot, const std::vector<fileInfo>& files);
  bool seedBig(const std::string& remotePath);

  // The time of one small request to the fake, on a kept connection: what
  // every request of either side costs at least.
  void probeFake();

  bool caseA(caseResult& r);
  bool caseB(caseResult& r);
  bool caseC(caseResult& r);
  bool caseD(caseResult& r);
  bool caseE(caseResult& r);
  bool caseF(caseResult& r);
  // A fresh orvane with a two-way folder from `local` to remote `remote`,
  // timed until the first pass after which `check` finds all there.
  bool firstSync(const fs::path& local, const std::string& remote, caseResult& r,
                 const std::function<std::string()>& check);
  bool makeTwoWayTree();

  void tearDown();

  options o_;
  std::string err_;
  fs::path root_;
  Subprocess fake_;
  Subprocess orvane_;
  std::string fakeBase_;
  std::string endpoint_, user_, password_, clientId_, clientSecret_;
  int port_ = 0;
  http api_;
  http fakeHttp_;
  std::vector<fileInfo> small_;
  int64_t smallDirs_ = 0;
  fileInfo big_;
  // E's tree, with contents of its own: the fake would take an upload of a
  // content it holds from A without its bytes.
  std::vector<fileInfo> twoWay_;
  std::string twoWayRemote_;  // where F finds them
  std::vector<caseResult> results_;
};

bool bench::setUp() {
  fs::create_directories(o_.dir);
  std::string tmpl = (fs::path(o_.dir) / "transfer-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("cannot make a temporary directory in " + o_.dir);
  root_ = tmpl;
  for (const char* d : {"fake", "curl"}) {
    fs::create_directories(root_ / d);
  }

  if (!fake_.Start({o_.fakecloud, "-port", "0", "-data", (root_ / "fake").string(), "-data-source", o_.dataSource}, Subprocess::Environment({}))) {
    return fail("cannot start " + o_.fakecloud);
  }
  if (!fake_.WaitFor("other user ", std::chrono::seconds(60))) return fail("fakecloud did not start:\n" + fake_.Output());
  const std::string said = fake_.Output();
  auto banner = [&](const std::string& key) {
    for (size_t at = 0; at < said.size();) {
      size_t eol = said.find('\n', at);
      if (eol == std::string::npos) eol = said.size();
      std::string line = said.substr(at, eol - at);
      if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
      at = eol + 1;
    }
    return std::string();
  };
  endpoint_ = banner("endpoint");
  user_ = banner("user");
  password_ = banner("password");
  clientId_ = banner("client id");
  clientSecret_ = banner("client secret");
  std::string other = banner("other user");
  if (endpoint_.empty() || password_.empty()) return fail("unexpected banner of fakecloud:\n" + fake_.Output());
  // "http://127.0.0.1:PORT/other-user/" -> "http://127.0.0.1:PORT"
  fakeBase_ = other.substr(0, other.find("/other-user"));
  std::printf("fakecloud pid %d at %s (contents in %s storage, %s digests), files in %s\n", fake_.Pid(),
              fakeBase_.c_str(), o_.dataSource.c_str(), o_.dataSource == "LOCAL" ? "SHA-1" : "MD5", root_.c_str());
  return true;
}

std::vector<std::string> bench::orvaneEnv(const fs::path& home) const {
  for (const char* d : {"config", "data", "state", "run"}) fs::create_directories(home / d);
  return Subprocess::Environment(
      {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
       "XDG_DATA_HOME=" + (home / "data").string(), "XDG_STATE_HOME=" + (home / "state").string(),
       "XDG_RUNTIME_DIR=" + (home / "run").string(), "TMPDIR=" + home.string(), "ORVANE_PASSWORD=" + password_,
       "ORVANE_CLIENT_ID=" + clientId_, "ORVANE_CLIENT_SECRET=" + clientSecret_});
}

// Waits until orvane answers on `port`; false when it ended or took a minute.
bool answers(http& api, const std::string& ping, pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (api.call("GET", ping).first == 200) return true;
    if (Clock::now() > deadline || ::kill(pid, 0) != 0 || stopRequested) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool bench::startTransferOrvane() {
  if (orvane_.Pid() > 0) return true;
  port_ = orvane::subprocess::FreeLoopbackPort();
  if (!orvane_.Start({o_.orvane, "-endpoint", endpoint_, "-username", user_, "-enable-websocket", "-port",
                      std::to_string(port_)},
                     orvaneEnv(root_ / "home"))) {
    return fail("cannot start " + o_.orvane);
  }
  if (!answers(api_, apiUrl("/api/ping"), orvane_.Pid())) {
    return fail("orvane did not answer on its control API:\n" + orvane_.Output());
  }
  std::printf("orvane's transfer manager: pid %d on port %d\n", orvane_.Pid(), port_);
  return true;
}

void bench::tearDown() {
  if (orvane_.Pid() > 0) {
    orvane_.Signal(SIGTERM);
    orvane_.Wait();
  }
  if (fake_.Pid() > 0) {
    fake_.Signal(SIGINT);
    fake_.Wait();
  }
  if (!root_.empty()) {
    if (o_.keep) {
      std::printf("kept %s\n", root_.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
    root_.clear();
  }
}

bool bench::makeSmallTree() {
  if (!small_.empty()) return true;
  smallDirs_ = 0;
  return writeSmallTree(root_ / "src" / "orvane-small", 0x5eed0000ull, small_);
}

bool bench::makeTwoWayTree() {
  if (!twoWay_.empty()) return true;
  const int64_t dirs = smallDirs_;
  const bool ok = writeSmallTree(root_ / "src" / "twoway", 0x7e0a0000000ull, twoWay_);
  smallDirs_ = dirs;
  return ok;
}

bool bench::writeSmallTree(const fs::path& top, uint64_t seedBase, std::vector<fileInfo>& out) {
  out.reserve(static_cast<size_t>(o_.files));
  for (int64_t i = 0; i < o_.files; ++i) {
    char dir[32], name[32];
    std::snprintf(dir, sizeof dir, "d%04" PRId64, i / o_.perDir);
    std::snprintf(name, sizeof name, "f%06" PRId64 ".bin", i);
    if (i % o_.perDir == 0) {
      fs::create_directories(top / dir);
      ++smallDirs_;
    }
    fileInfo f;
    f.rel = std::string(dir) + "/" + name;
    if (!writeContent(top / f.rel, seedBase + static_cast<uint64_t>(i), o_.smallSize, f)) {
      return fail("cannot write " + (top / f.rel).string());
    }
    out.push_back(std::move(f));
  }
  return true;
}

bool bench::makeBigFile(char name) {
  fs::create_directories(root_ / "bigsrc");
  big_.rel = "big.bin";
  if (!writeContent(root_ / "bigsrc" / big_.rel, 0xb16b00b500ull + static_cast<uint64_t>(name), o_.bigSize, big_)) {
    return fail("cannot write the big file");
  }
  return true;
}

std::optional<int64_t> bench::remoteId(const std::string& path) {
  auto j = fakeHttp_.json("GET", fakeUrl("list", path));
  if (!j || !j->value("ok", false)) return std::nullopt;
  return (*j)["entry"]["FileId"].get<int64_t>();
}

std::optional<std::map<std::string, fileInfo>> bench::remoteTree(const std::string& path) {
  std::map<std::string, fileInfo> out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    auto j = fakeHttp_.json("GET", fakeUrl("list", rel.empty() ? path : path + "/" + rel));
    if (!j || !j->value("ok", false)) return std::nullopt;
    const Json& entry = (*j)["entry"];
    if (entry.value("Type", "") == "file") {
      fileInfo f;
      f.size = entry.value("Size", int64_t(0));
      f.md5 = entry.value("Hash", "");
      out[rel] = f;
      continue;
    }
    for (const Json& c : (*j)["children"]) {
      std::string name = rel.empty() ? c.value("Name", "") : rel + "/" + c.value("Name", "");
      if (c.value("Type", "") == "folder") {
        todo.push_back(name);
      } else {
        fileInfo f;
        f.size = c.value("Size", int64_t(0));
        f.md5 = c.value("Hash", "");
        out[name] = f;
      }
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string bench::checkRemote(const std::string& path, const std::vector<fileInfo>& want) {
  auto got = remoteTree(path);
  if (!got) return "cannot list " + path + " at the fake";
  int64_t missing = 0, wrong = 0;
  std::string example;
  for (const fileInfo& w : want) {
    auto it = got->find(w.rel);
    if (it == got->end()) {
      if (missing++ == 0 && example.empty()) example = "missing " + w.rel;
      continue;
    }
    const std::string h = lower(it->second.md5);
    if (it->second.size != w.size || (h != w.md5 && h != w.sha1)) {
      if (wrong++ == 0 && example.empty()) example = "differs: " + w.rel;
    }
  }
  const int64_t extra = static_cast<int64_t>(got->size()) - (static_cast<int64_t>(want.size()) - missing);
  if (missing == 0 && wrong == 0 && extra == 0) return "";
  return std::to_string(missing) + " missing, " + std::to_string(wrong) + " differ, " + std::to_string(extra) +
         " extra (" + example + ")";
}

std::string bench::checkLocal(const fs::path& dir, const std::vector<fileInfo>& want) {
  int64_t missing = 0, wrong = 0, present = 0;
  std::string example;
  for (const fileInfo& w : want) {
    auto got = readInfo(dir / w.rel);
    if (!got) {
      if (missing++ == 0 && example.empty()) example = "missing " + w.rel;
      continue;
    }
    if (got->size != w.size || got->md5 != w.md5) {
      if (wrong++ == 0 && example.empty()) example = "differs: " + w.rel;
    }
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A two-way folder keeps orvane's own stores at its top.
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && (name.rfind(".sync-", 0) == 0 || name.rfind(".task-", 0) == 0)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) ++present;
  }
  const int64_t extra = present - (static_cast<int64_t>(want.size()) - missing);
  if (missing == 0 && wrong == 0 && extra == 0) return "";
  return std::to_string(missing) + " missing, " + std::to_string(wrong) + " differ, " + std::to_string(extra) +
         " extra (" + example + ")";
}

bool bench::orvaneTransfer(const std::string& route, const Json& request, const std::string& direction, int64_t tasks,
                           caseResult& r) {
  if (!startTransferOrvane()) return false;
  // The finished log is emptied first, so that it holds this case's tasks
  // alone.
  auto cleared = api_.json("POST", apiUrl("/api/file/clear"), "{}");
  if (!cleared || (*cleared)["Code"] != 0) return fail("cannot clear orvane's task log");

  std::unique_ptr<Subprocess> perf;
  if (!o_.perf.empty()) {
    perf = std::make_unique<Subprocess>();
    const std::string out = o_.perf + "." + std::string(1, r.name) + ".data";
    if (!perf->Start({"/usr/bin/perf", "record", "-g", "-o", out, "-p", std::to_string(orvane_.Pid())},
                     Subprocess::Environment({}))) {
      return fail("cannot start perf");
    }
    // perf tells nothing when it is ready; a moment lets it attach.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  ::sync();
  const double cpu0 = processCpu(orvane_.Pid());
  const double fake0 = processCpu(fake_.Pid());
  const auto t0 = Clock::now();
  auto answer = api_.json("POST", apiUrl(route), request.dump());
  if (!answer || (*answer)["Code"] != 0) {
    return fail("orvane refused " + route + ": " + (answer ? answer->dump() : std::string("no answer")));
  }
  const Json unfinished = {{"Direction", direction}, {"Queue", "unfinished"}, {"Offset", 0}, {"Size", 1}};
  // Whether the finished log holds at least `n` tasks.
  auto finishedAtLeast = [&](int64_t n) -> std::optional<bool> {
    const Json q = {{"Direction", direction}, {"Queue", "success"}, {"Offset", n - 1}, {"Size", 1}};
    auto s = api_.json("POST", apiUrl("/api/file/list"), q.dump());
    if (!s || (*s)["Code"] != 0) return std::nullopt;
    return !(*s)["Data"]["TaskList"].empty();
  };
  const auto deadline = t0 + std::chrono::seconds(o_.timeout);
  std::string lastFailure;
  // Every file and folder of the request is a task of its own. Should a
  // version of orvane make fewer (no folder tasks, say), the files alone
  // count once nothing has changed for two seconds; the end is then the
  // moment they were first all there.
  bool filesDone = false;
  Clock::time_point filesDoneAt{};
  double filesDoneCpu = 0, filesDoneFakeCpu = 0;
  for (;;) {
    ++r.polls;
    const auto asked = Clock::now();
    auto u = api_.json("POST", apiUrl("/api/file/list"), unfinished.dump());
    r.pollWall += seconds(Clock::now() - asked);
    if (!u || (*u)["Code"] != 0) return fail("cannot list orvane's tasks");
    const Json& list = (*u)["Data"]["TaskList"];
    if (list.empty()) {
      auto all = finishedAtLeast(tasks);
      if (!all) return fail("cannot list orvane's finished tasks");
      if (*all) {
        filesDone = false;
        break;
      }
      auto files = finishedAtLeast(r.files);
      if (!files) return fail("cannot list orvane's finished tasks");
      if (*files && !filesDone) {
        filesDone = true;
        filesDoneAt = Clock::now();
        filesDoneCpu = processCpu(orvane_.Pid());
        filesDoneFakeCpu = processCpu(fake_.Pid());
      }
      if (filesDone && Clock::now() - filesDoneAt > std::chrono::seconds(2)) break;
    } else {
      filesDone = false;
      if (list[0].value("TaskState", "") == "fail") {
        std::string msg = list[0].value("LocalPath", "") + ": " + list[0].value("Msg", "");
        if (msg != lastFailure) std::printf("  orvane reports a failed task: %s\n", msg.c_str());
        lastFailure = msg;
      }
    }
    if (Clock::now() > deadline) {
      r.orvaneWall = seconds(Clock::now() - t0);
      r.orvaneCpu = processCpu(orvane_.Pid()) - cpu0;
      return fail("orvane's transfer did not finish in " + std::to_string(o_.timeout) + " s");
    }
    if (::kill(orvane_.Pid(), 0) != 0) return fail("orvane ended:\n" + orvane_.Output());
    if (stopRequested) return fail("interrupted");
    // The end is seen at the first reading after it: near the end the
    // readings come closer together, so that the wall time is not
    // overstated by up to a whole interval (curl's end is exact). A few
    // more readings, each counted as above.
    const Json& detail = (*u)["Data"]["TransferDetail"];
    const int64_t remain = detail.value("RemainFiles", int64_t{-1}) + detail.value("RemainFolders", int64_t{0});
    const bool nearEnd = r.files > 1 && remain >= 0 && remain <= std::max<int64_t>(50, tasks / 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(nearEnd ? 5 : (r.files == 1 ? 50 : 100)));
  }
  r.orvaneWall = seconds(Clock::now() - t0);
  r.orvaneCpu = processCpu(orvane_.Pid()) - cpu0;
  r.fakeCpuOrvane = processCpu(fake_.Pid()) - fake0;
  if (filesDone) {
    std::printf("  (orvane made fewer tasks than files and folders; the end is when the files were done)\n");
    r.orvaneWall = seconds(filesDoneAt - t0);
    r.orvaneCpu = filesDoneCpu - cpu0;
    r.fakeCpuOrvane = filesDoneFakeCpu - fake0;
  }
  r.orvaneDone = true;
  if (perf) {
    perf->Signal(SIGINT);
    perf->Wait();
  }
  r.pollCpu = pollCost(direction);
  return true;
}

double bench::pollCost(const std::string& direction) {
  // Enough readings for the clock ticks of /proc to resolve them.
  const int kRounds = 300;
  const Json unfinished = {{"Direction", direction}, {"Queue", "unfinished"}, {"Offset", 0}, {"Size", 1}};
  const double cpu0 = processCpu(orvane_.Pid());
  for (int i = 0; i < kRounds; ++i) api_.call("POST", apiUrl("/api/file/list"), unfinished.dump());
  // Readings in the run are this call (the last ones add a look at the
  // finished log); during the run the queue it reads is full, here empty.
  return (processCpu(orvane_.Pid()) - cpu0) / kRounds;
}

bool bench::curlRun(const std::vector<std::vector<std::string>>& argvs, caseResult& r) {
  ::sync();
  const double fake0 = processCpu(fake_.Pid());
  const double children0 = childrenCpu();
  const auto t0 = Clock::now();
  std::vector<std::unique_ptr<Subprocess>> procs;
  for (const auto& argv : argvs) {
    procs.push_back(std::make_unique<Subprocess>());
    if (!procs.back()->Start(argv, Subprocess::Environment({}))) return fail("cannot start " + o_.curl);
  }
  bool ok = true;
  std::string out;
  for (auto& p : procs) {
    if (p->Wait() != 0) {
      ok = false;
      out += p->Output();
    }
  }
  r.curlWall = seconds(Clock::now() - t0);
  r.curlCpu = childrenCpu() - children0;
  r.fakeCpuCurl = processCpu(fake_.Pid()) - fake0;
  if (!ok) std::printf("  curl failed: %.400s\n", out.c_str());
  return ok;
}

void bench::curlSide(caseResult& r, const std::vector<std::vector<std::string>>& argvs,
                     const std::function<std::string()>& check) {
  if (o_.skipCurl) {
    r.curlCheck = "not run";
    return;
  }
  curlRun(argvs, r);
  r.curlCheck = check();
  r.curlIntact = r.curlCheck.empty();
}

// One config file per client, the files dealt out in turn; each process
// goes through its list on one connection.
std::vector<std::vector<std::string>> bench::curlSmall(bool upload, const std::string& remoteRoot,
                                                       const fs::path& localRoot, const std::string& tag,
                                                       const std::vector<fileInfo>& files) {
  std::vector<std::ofstream> cfg;
  std::vector<std::vector<std::string>> argvs;
  const int n = static_cast<int>(std::min<int64_t>(o_.clients, std::max<int64_t>(1, o_.files)));
  for (int c = 0; c < n; ++c) {
    const fs::path p = root_ / "curl" / (tag + "-" + std::to_string(c) + ".cfg");
    cfg.emplace_back(p);
    argvs.push_back({o_.curl, "-q", "-sS", "--fail", "--create-dirs", "--config", p.string()});
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::ofstream& f = cfg[i % cfg.size()];
    const fileInfo& s = files[i];
    f << "url = \"" << fakeUrl("file", remoteRoot + "/" + s.rel) << "\"\n";
    if (upload) {
      f << "upload-file = \"" << (localRoot / s.rel).string() << "\"\n";
      f << "output = \"/dev/null\"\n";
    } else {
      f << "output = \"" << (localRoot / s.rel).string() << "\"\n";
    }
  }
  return argvs;
}

bool bench::seedSmall(const std::string& remoteRoot, const fs::path& localRoot, const std::vector<fileInfo>& files) {
  if (remoteId(remoteRoot)) return true;
  std::printf("  (putting the %zu files at the fake first, with curl)\n", files.size());
  caseResult scratch;
  return curlRun(curlSmall(true, remoteRoot, localRoot, "seed", files), scratch) ||
         fail("cannot put the small files at the fake");
}

bool bench::seedBig(const std::string& remotePath) {
  if (remoteId(remotePath)) return true;
  std::printf("  (putting the big file at the fake first, with curl)\n");
  caseResult scratch;
  return curlRun({{o_.curl, "-q", "-sS", "--fail", "-o", "/dev/null", "-T", (root_ / "bigsrc" / big_.rel).string(),
                   fakeUrl("file", remotePath)}},
                 scratch) ||
         fail("cannot put the big file at the fake");
}

void bench::probeFake() {
  const int kRequests = 50;
  fileInfo f;
  const fs::path probe = root_ / "curl" / "probe.bin";
  if (!writeContent(probe, 0x9e0be, 4096, f)) return;
  caseResult scratch;
  if (!curlRun({{o_.curl, "-q", "-sS", "--fail", "-o", "/dev/null", "-T", probe.string(), fakeUrl("file", "probe/p.bin")}},
               scratch)) {
    return;
  }
  const fs::path cfg = root_ / "curl" / "probe.cfg";
  {
    std::ofstream out(cfg);
    for (int i = 0; i < kRequests; ++i) out << "url = \"" << fakeUrl("file", "probe/p.bin") << "\"\noutput = \"/dev/null\"\n";
  }
  if (!curlRun({{o_.curl, "-q", "-sS", "--fail", "--config", cfg.string()}}, scratch)) return;
  std::printf("the fake answers a 4 KiB GET on a kept connection in %.1f ms (%d in a row with curl)\n",
              scratch.curlWall * 1000 / kRequests, kRequests);
}

bool bench::caseA(caseResult& r) {
  r.what = "upload " + std::to_string(o_.files) + " x " + std::to_string(o_.smallSize) + " B";
  r.files = o_.files;
  r.bytes = o_.files * o_.smallSize;
  if (!makeSmallTree()) return false;
  Json req = {{"Src", {{{"Path", (root_ / "src" / "orvane-small").string()}}}}, {"Dest", {{"RemoteFileId", 0}}}};
  if (!orvaneTransfer("/api/file/upload", req, "up", o_.files + smallDirs_ + 1, r)) return false;
  r.orvaneCheck = checkRemote("orvane-small", small_);
  r.orvaneIntact = r.orvaneCheck.empty();
  curlSide(r, curlSmall(true, "curl-small", root_ / "src" / "orvane-small", "A", small_),
           [&] { return checkRemote("curl-small", small_); });
  return true;
}

bool bench::caseB(caseResult& r) {
  r.what = "download " + std::to_string(o_.files) + " x " + std::to_string(o_.smallSize) + " B";
  r.files = o_.files;
  r.bytes = o_.files * o_.smallSize;
  if (!makeSmallTree() || !seedSmall("orvane-small", root_ / "src" / "orvane-small", small_)) return false;
  auto id = remoteId("orvane-small");
  if (!id) return fail("no remote folder orvane-small");
  const fs::path down = root_ / "down-orvane";
  fs::create_directories(down);
  Json req = {{"Src", {{{"RemoteFileId", *id}}}}, {"Dest", {{"Path", down.string()}}}};
  if (!orvaneTransfer("/api/file/download", req, "down", o_.files + smallDirs_ + 1, r)) return false;
  r.orvaneCheck = checkLocal(down / "orvane-small", small_);
  r.orvaneIntact = r.orvaneCheck.empty();
  fs::remove_all(down);
  const fs::path curlDown = root_ / "down-curl";
  curlSide(r, curlSmall(false, "orvane-small", curlDown, "B", small_), [&] { return checkLocal(curlDown, small_); });
  fs::remove_all(curlDown);
  return true;
}

bool bench::caseC(caseResult& r) {
  r.what = "download 1 x " + std::to_string(o_.bigSize) + " B";
  r.files = 1;
  r.bytes = o_.bigSize;
  if (!makeBigFile(r.name) || !seedBig("big-c/big.bin")) return false;
  fs::remove(root_ / "bigsrc" / big_.rel);  // only its hash is needed from here on
  auto id = remoteId("big-c/big.bin");
  if (!id) return fail("no remote file big-c/big.bin");
  const fs::path down = root_ / "down-big-orvane";
  fs::create_directories(down);
  Json req = {{"Src", {{{"RemoteFileId", *id}}}}, {"Dest", {{"Path", down.string()}}}};
  if (!orvaneTransfer("/api/file/download", req, "down", 1, r)) return false;
  r.orvaneCheck = checkLocal(down, {big_});
  r.orvaneIntact = r.orvaneCheck.empty();
  fs::remove_all(down);
  const fs::path curlDown = root_ / "down-big-curl";
  fs::create_directories(curlDown);
  curlSide(r, {{o_.curl, "-q", "-sS", "--fail", "-o", (curlDown / big_.rel).string(), fakeUrl("file", "big-c/big.bin")}},
           [&] { return checkLocal(curlDown, {big_}); });
  fs::remove_all(curlDown);
  return true;
}

bool bench::caseD(caseResult& r) {
  r.what = "upload 1 x " + std::to_string(o_.bigSize) + " B";
  r.files = 1;
  r.bytes = o_.bigSize;
  if (!makeBigFile(r.name)) return false;
  auto made = fakeHttp_.json("POST", fakeUrl("folder", "big-d"));
  auto id = remoteId("big-d");
  if (!made || !id) return fail("cannot make the remote folder big-d");
  Json req = {{"Src", {{{"Path", (root_ / "bigsrc" / big_.rel).string()}}}}, {"Dest", {{"RemoteFileId", *id}}}};
  if (!orvaneTransfer("/api/file/upload", req, "up", 1, r)) return false;
  r.orvaneCheck = checkRemote("big-d", {big_});
  r.orvaneIntact = r.orvaneCheck.empty();
  curlSide(r, {{o_.curl, "-q", "-sS", "--fail", "-o", "/dev/null", "-T", (root_ / "bigsrc" / big_.rel).string(),
               fakeUrl("file", "big-d-curl/big.bin")}},
           [&] { return checkRemote("big-d-curl", {big_}); });
  fs::remove(root_ / "bigsrc" / big_.rel);
  return true;
}

double childrenContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// The pid of the only child of `parent` (the program perf started); -1
// until there is one.
pid_t onlyChild(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t child = -1;
  if (!(in >> child)) return -1;
  return child;
}

bool bench::firstSync(const fs::path& local, const std::string& remote, caseResult& r,
                      const std::function<std::string()>& check) {
  const fs::path home = root_ / ("home-" + std::string(1, r.name));
  const int port = orvane::subprocess::FreeLoopbackPort();
  std::vector<std::string> argv;
  if (!o_.perf.empty()) {
    argv = {"/usr/bin/perf", "record", "-g", "-o", o_.perf + "." + std::string(1, r.name) + ".data", "--"};
  }
  for (const std::string& a : {o_.orvane, std::string("-endpoint"), endpoint_, std::string("-username"), user_,
                               std::string("-port"), std::to_string(port), std::string("-local-path"), local.string(),
                               std::string("-remote-path"), "/" + remote, std::string("-auto-create-path"),
                               std::string("-logtostderr")}) {
    argv.push_back(a);
  }
  const std::vector<std::string> env = orvaneEnv(home);
  Subprocess p;
  ::sync();
  const double switches0 = childrenContextSwitches();
  const double fake0 = processCpu(fake_.Pid());
  const auto t0 = Clock::now();
  if (!p.Start(argv, env)) return fail("cannot start " + argv[0]);
  pid_t pid = p.Pid();
  if (!o_.perf.empty()) {
    while ((pid = onlyChild(p.Pid())) < 0) {
      if (::kill(p.Pid(), 0) != 0 || Clock::now() - t0 > std::chrono::seconds(30)) return fail("perf started no orvane");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Every pass ends with this line; the case ends with the first pass
  // after which all is there (a pass can end with a failed file, to be
  // carried out by the next).
  size_t at = 0;
  std::string why;
  for (;;) {
    const auto left = std::chrono::seconds(o_.timeout) - (Clock::now() - t0);
    if (left <= Clock::duration::zero() || stopRequested) {
      why = "orvane's first sync did not finish in " + std::to_string(o_.timeout) + " s (" + check() + ")";
      break;
    }
    auto line = p.WaitFor("merge is finished", std::chrono::duration_cast<std::chrono::seconds>(left) +
                                                   std::chrono::seconds(1),
                          at, &at);
    if (!line) {
      why = "orvane ended or took too long:\n" + p.Output().substr(p.Output().size() > 4000 ? p.Output().size() - 4000 : 0);
      break;
    }
    const auto end = Clock::now();
    const double cpu = processCpu(pid);
    const double fake = processCpu(fake_.Pid());
    const std::string missing = check();
    if (missing.empty()) {
      r.orvaneWall = seconds(end - t0);
      r.orvaneCpu = cpu;
      r.fakeCpuOrvane = fake - fake0;
      r.orvaneDone = true;
      r.orvaneIntact = true;
      break;
    }
    std::printf("  a pass ended with files still missing: %s\n", missing.c_str());
  }
  // Stopped as a user would; the kernel's accounting of the ended process
  // holds every thread it had.
  http api;
  api.call("POST", "http://127.0.0.1:" + std::to_string(port) + "/api/stop");
  const auto stopBy = Clock::now() + std::chrono::seconds(60);
  while (::kill(pid, 0) == 0 && Clock::now() < stopBy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  p.Signal(SIGTERM);
  p.Wait();
  r.contextSwitches = childrenContextSwitches() - switches0;
  if (!r.orvaneDone) return fail(why);
  return true;
}

bool bench::caseE(caseResult& r) {
  r.what = "2-way 1st sync up " + std::to_string(o_.files) + " x " + std::to_string(o_.smallSize);
  r.files = o_.files;
  r.bytes = o_.files * o_.smallSize;
  if (!makeTwoWayTree()) return false;
  const fs::path local = root_ / "src" / "twoway";
  if (!firstSync(local, "twoway", r, [&] { return checkRemote("twoway", twoWay_); })) return false;
  twoWayRemote_ = "twoway";
  r.orvaneCheck = "";
  curlSide(r, curlSmall(true, "curl-twoway", local, "E", twoWay_), [&] { return checkRemote("curl-twoway", twoWay_); });
  return true;
}

bool bench::caseF(caseResult& r) {
  r.what = "2-way 1st sync down " + std::to_string(o_.files) + " x " + std::to_string(o_.smallSize);
  r.files = o_.files;
  r.bytes = o_.files * o_.smallSize;
  if (!makeTwoWayTree()) return false;
  if (twoWayRemote_.empty()) {
    if (!seedSmall("twoway-seeded", root_ / "src" / "twoway", twoWay_)) return false;
    twoWayRemote_ = "twoway-seeded";
  }
  const fs::path down = root_ / "twoway-down";
  fs::create_directories(down);
  if (!firstSync(down, twoWayRemote_, r, [&] { return checkLocal(down, twoWay_); })) return false;
  fs::remove_all(down);
  const fs::path curlDown = root_ / "twoway-down-curl";
  curlSide(r, curlSmall(false, twoWayRemote_, curlDown, "F", twoWay_), [&] { return checkLocal(curlDown, twoWay_); });
  fs::remove_all(curlDown);
  return true;
}

void printCase(const caseResult& r) {
  std::string how;
  char b[160];
  if (r.contextSwitches >= 0) {
    std::snprintf(b, sizeof b, "%.1f context switches per file", r.contextSwitches / static_cast<double>(r.files));
    how = b;
  } else {
    std::snprintf(b, sizeof b, "%d readings of the task list", r.polls);
    how = b;
    if (r.pollCpu >= 0) {
      std::snprintf(b, sizeof b, ", %.0f us of CPU each: %.1f%% of orvane's", r.pollCpu * 1e6,
                    r.orvaneCpu > 0 ? 100 * r.pollCpu * r.polls / r.orvaneCpu : 0.0);
      how += b;
    }
    if (r.polls > 0) {
      std::snprintf(b, sizeof b, "; in the run %.1f ms of wall each, at most %.1f%%", 1e3 * r.pollWall / r.polls,
                    r.orvaneCpu > 0 ? 100 * r.pollWall / r.orvaneCpu : 0.0);
      how += b;
    }
  }
  std::printf("  orvane: %.2f s wall, %.2f s CPU (fake %.2f s CPU; %s), %s\n", r.orvaneWall, r.orvaneCpu,
              r.fakeCpuOrvane, how.c_str(), r.orvaneIntact ? "all intact" : ("NOT INTACT: " + r.orvaneCheck).c_str());
  if (r.curlCheck == "not run") return;
  std::printf("  curl:   %.2f s wall, %.2f s CPU (fake %.2f s CPU), %s\n", r.curlWall, r.curlCpu, r.fakeCpuCurl,
              r.curlIntact ? "all intact" : ("NOT INTACT: " + r.curlCheck).c_str());
  std::fflush(stdout);
}

bool bench::run() {
  std::printf("load average %s\n", loadAverage().c_str());
  probeFake();
  for (char c : o_.cases) {
    if (stopRequested) return fail("interrupted");
    caseResult r;
    r.name = c;
    std::printf("case %c ...\n", c);
    std::fflush(stdout);
    bool ok = c == 'A'   ? caseA(r)
              : c == 'B' ? caseB(r)
              : c == 'C' ? caseC(r)
              : c == 'D' ? caseD(r)
              : c == 'E' ? caseE(r)
                         : caseF(r);
    if (!ok) {
      std::printf("case %c: %s\n", c, err_.c_str());
      return false;
    }
    r.ran = true;
    std::printf("case %c: %s (load average %s)\n", c, r.what.c_str(), loadAverage().c_str());
    printCase(r);
    results_.push_back(r);
  }
  return true;
}

void bench::summary() const {
  if (results_.empty()) return;
  std::printf("\n%-4s %-34s %10s %10s %12s %10s %10s %9s %9s %7s  %s\n", "case", "what", "orv wall", "orv CPU",
              "CPU/file", "orv MB/s", "curl wall", "curl MB/s", "fake CPU", "ratio", "goal");
  bool allIntact = true;
  for (const caseResult& r : results_) {
    const double mb = static_cast<double>(r.bytes) / 1e6;
    const double orvMbs = r.orvaneWall > 0 ? mb / r.orvaneWall : 0;
    const double curlMbs = r.curlWall > 0 ? mb / r.curlWall : 0;
    const double perFile = r.files > 0 ? r.orvaneCpu * 1000 / static_cast<double>(r.files) : 0;
    // Wall time of orvane over curl's: 1.00 is as fast.
    const double ratio = r.curlWall > 0 ? r.orvaneWall / r.curlWall : 0;
    std::string goal;
    if (r.name == 'A') {
      goal = std::string("CPU/file < 1 ms: ") + (perFile < 1.0 ? "met" : "NOT met") +
             "; wall <= curl: " + (r.curlWall <= 0 ? "n/a" : ratio <= 1.0 ? "met" : "NOT met");
    } else if (r.name == 'B') {
      goal = std::string("CPU/file <= 0.65 ms: ") + (perFile <= 0.65 ? "met" : "NOT met") +
             "; wall <= 2.5x curl: " + (r.curlWall <= 0 ? "n/a" : ratio <= 2.5 ? "met" : "NOT met");
    } else if (r.name == 'E' || r.name == 'F') {
      goal = std::string("CPU/file <= 1 ms: ") + (perFile <= 1.0 ? "met" : "NOT met") + " (wall beside curl's)";
    } else {
      const double share = curlMbs > 0 ? orvMbs / curlMbs : 0;
      char b[96];
      std::snprintf(b, sizeof b, ">= 80%% of curl's speed: %.0f%%, %s", share * 100,
                    curlMbs <= 0 ? "n/a" : share >= 0.8 ? "met" : "NOT met");
      goal = b;
    }
    char perFileText[32];
    std::snprintf(perFileText, sizeof perFileText, "%.3f ms", perFile);
    if (r.files == 1) std::snprintf(perFileText, sizeof perFileText, "-");
    std::printf("%-4c %-34s %9.2fs %9.2fs %12s %10.1f %9.2fs %9.1f %8.2fs %7.2f  %s\n", r.name, r.what.c_str(),
                r.orvaneWall, r.orvaneCpu, perFileText, orvMbs, r.curlWall, curlMbs, r.fakeCpuOrvane, ratio,
                goal.c_str());
    allIntact = allIntact && r.orvaneIntact && (r.curlIntact || o_.skipCurl);
  }
  std::printf("(ratio: orvane's wall time over curl's; fake CPU: the fake's processor time during orvane's run)\n");
  std::printf("%s\n", !allIntact   ? "SOME FILES DID NOT ARRIVE INTACT (see above)"
                     : o_.skipCurl ? "every file arrived intact (size and hash checked) through orvane (curl not run)"
                                   : "every file arrived intact (size and hash checked), through orvane and through curl");
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parseOptions(argc, argv, o)) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopRequested = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  int code = 0;
  {
    bench b(o);
    if (!b.setUp()) {
      std::fprintf(stderr, "set-up failed: %s\n", b.error().c_str());
      code = 1;
    } else {
      if (!b.run()) code = 1;
      b.summary();
    }
  }
  curl_global_cleanup();
  return code;
}
