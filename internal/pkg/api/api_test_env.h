// Test doubles of the control API's seams and a small HTTP client.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <csignal>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/api/api.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/holder.h"

extern char** environ;

namespace orvane::api::apitest {

// Every operation the fakes were asked for, with its bound input.
struct CallLog {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> calls;

  void add(std::string name, Json in) {
    std::lock_guard lk(mu);
    calls.emplace_back(std::move(name), std::move(in));
  }
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

// A stop that waits until the test lets it finish.
struct StopGate {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool entered = false;
  void wait() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
  }
  void waitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

#define ORVANE_FAKE_OP(name, In)                              \
  Result<Json> name(const In& in) override {                  \
    log.add(#name, Json(in));                                 \
    if (throwOn == #name) throw std::runtime_error("boom");   \
    return Json{{"op", #name}};                               \
  }

class FakeFolderManager final : public FolderManager {
 public:
  explicit FakeFolderManager(CallLog& l, StopGate* gate) : log(l), gate_(gate) {}
  std::string Status() override { return "running"; }
  void Stop(std::function<void()> stopped) override {
    log.add("folderManager.Stop", nullptr);
    if (gate_) gate_->wait();
    stopped();
  }
  ORVANE_FAKE_OP(folderList, folderListInput)
  ORVANE_FAKE_OP(createFolder, createFolderInput)
  ORVANE_FAKE_OP(destroyFolder, folderPathInput)
  ORVANE_FAKE_OP(startFolder, folderPathInput)
  ORVANE_FAKE_OP(stopFolder, folderPathInput)
  ORVANE_FAKE_OP(addExcludePath, excludePathInput)
  ORVANE_FAKE_OP(delExcludePath, excludePathInput)
  ORVANE_FAKE_OP(getFolderSetting, folderIdInput)
  ORVANE_FAKE_OP(setFolderSetting, folderSettingInput)
  ORVANE_FAKE_OP(changeFolderPath, changeFolderPathInput)
  ORVANE_FAKE_OP(listBlacklist, queryBlacklistInput)
  ORVANE_FAKE_OP(syncLogList, syncLogQueryInput)
  ORVANE_FAKE_OP(clearSyncLog, syncModeInput)
  ORVANE_FAKE_OP(folderLogList, folderLogQueryInput)

  CallLog& log;
  std::string throwOn;

 private:
  StopGate* gate_;
};

class FakeTransferManager final : public FileTransferManager {
 public:
  explicit FakeTransferManager(CallLog& l) : log(l) {}
  void Stop(std::function<void()> stopped) override {
    log.add("transferManager.Stop", nullptr);
    stopped();
  }
  ORVANE_FAKE_OP(uploadFiles, fileTransferRequest)
  ORVANE_FAKE_OP(downloadFiles, fileTransferRequest)
  ORVANE_FAKE_OP(startTask, taskIdInput)
  ORVANE_FAKE_OP(stopTask, taskIdInput)
  ORVANE_FAKE_OP(startAllTask, directionInput)
  ORVANE_FAKE_OP(stopAllTask, directionInput)
  ORVANE_FAKE_OP(cancelAllFileTransferTask, directionInput)
  ORVANE_FAKE_OP(cancelTask, taskIdInput)
  ORVANE_FAKE_OP(listTransferItems, transferListInput)
  ORVANE_FAKE_OP(clearTask, clearTaskInput)
  ORVANE_FAKE_OP(resetTransferConcurrent, transferLimitInput)
  ORVANE_FAKE_OP(editAtLocal, fileEditAtLocalRequest)

  CallLog& log;
  std::string throwOn;
};
#undef ORVANE_FAKE_OP

class FakeProxy final : public sync::NetworkProxy {
 public:
  explicit FakeProxy(CallLog& l) : log_(l) {}
  Error Reset(const sync::NetworkProxyConfig& c) override {
    log_.add("proxy.Reset", Json{{"Http", c.Http}, {"Password", c.Password}});
    return {};
  }

 private:
  CallLog& log_;
};

// A holder without a primary service client, like the second service's.
class FakeHolder final : public sync::Holder {
 public:
  explicit FakeHolder(CallLog& l) : log_(l), proxy_(std::make_shared<FakeProxy>(l)) {}
  std::shared_ptr<sync::Account> Account() override { return nullptr; }
  std::shared_ptr<sdk::v3::APIv3> Api() override { return nullptr; }
  Result<std::shared_ptr<sync::CommonDb>> CommonDb() override { return Fail("none"); }
  sync::EventReader& EventReader() override { return sync::defaultEventQueue(); }
  sync::EventSender& EventWriter() override { return sync::defaultEventQueue(); }
  std::string GetConfigDir() override { return ""; }
  std::string GetDbPath() override { return ""; }
  Result<structs::Path> GetFolderDbDir() override { return Fail("none"); }
  std::shared_ptr<sync::NetworkChecker> GetNetworkChecker() override { return nullptr; }
  Result<std::shared_ptr<sync::TaskRepo>> GetTransferDb() override { return Fail("none"); }
  std::shared_ptr<interceptor::Interceptor> Interceptor() override { return nullptr; }
  std::shared_ptr<sync::LocalFs> LocalFs() override { return nullptr; }
  std::shared_ptr<sync::NetworkProxy> Network() override { return proxy_; }
  void Release() override {}
  std::shared_ptr<sync::RemoteFs> RemoteFs() override { return nullptr; }
  void SetLanguage(const std::string& lang) override { log_.add("holder.SetLanguage", lang); }

 private:
  CallLog& log_;
  std::shared_ptr<FakeProxy> proxy_;
};

// The back ends of the tests: what each login made, and the faults to give.
struct FakeWorld {
  CallLog log;
  StopGate gate;
  std::mutex mu;
  Error loginError;          // NewHolder fails with it
  Error folderManagerError;  // NewFolderManager fails with it
  std::string throwOn;       // an operation that throws
  std::vector<sync::HolderConfig> logins;

  Backends backends() {
    Backends b;
    b.newTarvoHolder = [this](const sync::HolderConfig& c) -> Result<std::shared_ptr<sync::Holder>> {
      std::lock_guard lk(mu);
      logins.push_back(c);
      if (loginError) return Fail(loginError);
      return std::make_shared<FakeHolder>(log);
    };
    b.newFolderManager = [this](std::shared_ptr<sync::Holder>, bool) {
      std::lock_guard lk(mu);
      auto fm = std::make_shared<FakeFolderManager>(log, &gate);
      fm->throwOn = throwOn;
      return std::pair<std::shared_ptr<FolderManager>, Error>(fm, folderManagerError);
    };
    b.newFileTransferManager = [this](std::shared_ptr<sync::Holder>, TransferTaskLimit) {
      return std::pair<std::shared_ptr<FileTransferManager>, Error>(std::make_shared<FakeTransferManager>(log), {});
    };
    return b;
  }
  size_t loginCount() {
    std::lock_guard lk(mu);
    return logins.size();
  }
};

struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  Json json() const { return Json::parse(body); }
};

inline size_t collectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

inline size_t collectHeader(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// One request with libcurl. A body is sent whenever `body` is given.
inline HttpResult http(const std::string& method, const std::string& url, const std::string* body = nullptr,
                       std::vector<std::string> headers = {}) {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  headers.push_back("Expect:");
  if (body) headers.push_back("Content-Type: application/json");
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// A child process whose standard output the test reads.
struct Child {
  pid_t pid = 0;
  int out = -1;
};

inline Child spawnReading(std::vector<std::string> args) {
  int fds[2];
  // Close-on-exec, so that other children do not keep this pipe open.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  c.out = fds[0];
  return c;
}

inline int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One line of the child's output without its line break; nullopt at the end.
inline std::optional<std::string> readLine(int fd) {
  std::string line;
  char buf[1];
  for (;;) {
    ssize_t n = read(fd, buf, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (buf[0] == '\n') return line;
    line.push_back(buf[0]);
  }
}

// The user that tests run other clients as.
inline constexpr uid_t kNobody = 65534;

// Runs `fn` in a forked child that has become user and group `id`, and
// gives its exit code; nullopt where this process cannot change its user.
// `fn` runs after fork in a process with threads: plain system calls only,
// no allocation.
inline std::optional<int> runAsUser(uid_t id, const std::function<int()>& fn) {
  if (geteuid() != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(125);
    _exit(fn());
  }
  int code = waitExit(pid);
  if (code == 125) return std::nullopt;
  return code;
}

// A TCP connection to 127.0.0.1:port; -1 on failure. Safe after fork.
inline int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on a new connection and reads the answer into `out` (at
// most `cap` bytes) until the server closes; the bytes read, or -1 when
// the connection failed. Safe after fork.
inline ssize_t rawExchange(uint16_t port, const char* request, size_t length, char* out, size_t cap) {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  for (size_t sent = 0; sent < length;) {
    ssize_t n = send(fd, request + sent, length - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  size_t got = 0;
  for (;;) {
    ssize_t n = recv(fd, out + got, cap - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == cap) break;
  }
  close(fd);
  return static_cast<ssize_t>(got);
}

// What a child process is started with beyond its arguments: lowered
// limits and another user.
struct SpawnLimits {
  std::optional<rlim_t> files;    // RLIMIT_NOFILE
  std::optional<rlim_t> threads;  // RLIMIT_NPROC: tasks of its user
  std::optional<uid_t> user;      // user and group
};

// A child process whose standard output and error are collected by a
// thread of the test (so a chatty child never blocks on a full pipe).
class Process {
 public:
  Process(std::vector<std::string> args, SpawnLimits limits) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Plain system calls only: this process has threads.
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      rlimit r{};
      if (limits.files) {
        r.rlim_cur = r.rlim_max = *limits.files;
        if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(126);
      }
      if (limits.threads) {
        r.rlim_cur = r.rlim_max = *limits.threads;
        if (setrlimit(RLIMIT_NPROC, &r) != 0) _exit(126);
      }
      if (limits.user && (setgroups(0, nullptr) != 0 || setgid(*limits.user) != 0 || setuid(*limits.user) != 0)) {
        _exit(126);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitExit(pid_);
    }
    reader_.join();
  }

  // Waits until the output holds one of `texts` (true) or the process has
  // closed its output (false).
  bool waitFor(std::initializer_list<std::string_view> texts) {
    auto found = [&] {
      for (std::string_view t : texts) {
        if (out_.find(t) != std::string::npos) return true;
      }
      return false;
    };
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_ || found(); });
    return found();
  }
  bool waitFor(const std::string& text) { return waitFor({text}); }
  // The line that holds `text`, once there is one; empty at the end.
  std::string lineWith(const std::string& text) {
    if (!waitFor(text)) return "";
    std::lock_guard lk(mu_);
    size_t at = out_.find(text);
    size_t from = out_.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return out_.substr(from, out_.find('\n', at) - from);
  }
  size_t count(const std::string& text) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }
  std::string output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // Waits for the end; the exit code, or 128 + the signal.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  std::thread reader_;
};

// A WebSocket client of python's websockets library listening on "/ws": it
// prints "open" once connected, then every message it receives on a line
// of its own, and ends after a message that holds `endText` (or when no
// message came for two minutes).
class WsListener {
 public:
  WsListener(uint16_t port, std::string endText) {
    std::string script =
        "import asyncio, sys, websockets\n"
        "async def main():\n"
        "    async with websockets.connect(sys.argv[1], open_timeout=60, max_size=None) as ws:\n"
        "        print('open', flush=True)\n"
        "        while True:\n"
        "            m = await asyncio.wait_for(ws.recv(), 120)\n"
        "            print(m, flush=True)\n"
        "            if sys.argv[2] in m:\n"
        "                return\n"
        "asyncio.run(main())\n";
    child_ = spawnReading({"/usr/bin/python3", "-c", script, "ws://127.0.0.1:" + std::to_string(port) + "/ws",
                           std::move(endText)});
    EXPECT_EQ(line().value_or("<ended>"), "open");
  }
  ~WsListener() {
    if (child_.pid > 0) {
      kill(child_.pid, SIGKILL);
      waitExit(child_.pid);
    }
    if (child_.out >= 0) close(child_.out);
  }

  // Reads messages up to and including the first one that holds `text`.
  std::vector<Json> until(const std::string& text) {
    return until([&](const Json&, const std::string& raw) { return raw.find(text) != std::string::npos; }, text);
  }
  // Reads messages up to and including the first one that `match` accepts.
  std::vector<Json> until(const std::function<bool(const Json&, const std::string&)>& match,
                          const std::string& what = "a matching message") {
    std::vector<Json> got;
    while (auto l = line()) {
      got.push_back(Json::parse(*l));
      if (match(got.back(), *l)) return got;
    }
    ADD_FAILURE() << "the listener ended before " << what;
    return got;
  }
  // Reads the rest of the messages until the listener ends, and its exit
  // code.
  std::pair<std::vector<Json>, int> finish() {
    std::vector<Json> got;
    while (auto l = line()) got.push_back(Json::parse(*l));
    int code = waitExit(child_.pid);
    child_.pid = 0;
    return {got, code};
  }

 private:
  // The next line of the listener's output; read in large pieces, since
  // the messages can be large and a listener that cannot write its output
  // stops reading its connection.
  std::optional<std::string> line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[1 << 16];
      ssize_t n = read(child_.out, chunk, sizeof chunk);
      if (n <= 0) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, {});
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  Child child_;
  std::string buf_;
};

// An API served on a free port of 127.0.0.1 for the length of a test.
class TestServer {
 public:
  explicit TestServer(Backends backends, APIOptions options = {}, bool pprof = false)
      : executor_(std::make_shared<executor>(std::move(backends))) {
    std::promise<uint16_t> listening;
    auto port = listening.get_future();
    options.anyPort = true;
    options.onListening = [&listening](uint16_t p) { listening.set_value(p); };
    api_ = std::make_unique<API>(executor_, options);
    api_->EnableWebsocket(0);
    if (pprof) api_->EnablePprof();
    serving_ = std::jthread([this] { api_->Run(); });
    port_ = port.get();
  }
  ~TestServer() {
    api_->Shutdown();
    serving_.join();
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  HttpResult get(const std::string& path, std::vector<std::string> headers = {}) {
    return http("GET", url(path), nullptr, std::move(headers));
  }
  HttpResult post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    return http("POST", url(path), &body, std::move(headers));
  }
  API& api() { return *api_; }
  executor& ex() { return *executor_; }

 private:
  std::shared_ptr<executor> executor_;
  std::unique_ptr<API> api_;
  std::jthread serving_;
  uint16_t port_ = 0;
};

}  // namespace orvane::api::apitest
