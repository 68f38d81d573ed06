// The entry of orvane: parses the command line, answers -version, runs the
// decrypt mode, or brings up the sync service: the primary back end and one
// folder from the flags, the exit handler, the parent-process monitor and
// the control API, then waits until something asks the process to end.
//
// Exit codes: 0 normal end (signal, POST /api/stop), 1 refused start or a
// failure while running, 2 bad command line or failed initialisation, 255 a
// fatal log line.
//
// The command line is never logged: it may hold a password. -password and
// -secret-key can come from the environment (ORVANE_PASSWORD,
// ORVANE_SECRET_KEY) or, given as "-", from standard input instead. Values
// given on the command line are masked in the process listing as the first
// thing the process does, and the secret variables are cleared in its
// environment block once read.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/orvane/secret_args.h"
#include "internal/pkg/api/api.h"
#include "internal/pkg/api/executor.h"
#include "internal/pkg/heartbeat/heartbeat.h"
#include "internal/pkg/plugins/etffile/decrypt_mode.h"
#include "internal/pkg/version/version.h"
#include "libs/clock/clock.h"
#include "libs/flags/flags.h"
#include "libs/log/log.h"

namespace {

using orvane::Error;
namespace flags = orvane::libs::flags;

// An unsigned flag of `bits` bits, written in decimal.
class UintValue : public flags::Value {
 public:
  UintValue(uint64_t* p, int bits) : p_(p), bits_(bits) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (text.empty() || end != text.data() + text.size()) return Error("parse error");
    if (ec == std::errc::result_out_of_range || (bits_ < 64 && v >> bits_ != 0)) return Error("value out of range");
    *p_ = v;
    return {};
  }
  std::string TypeName() const override { return "uint"; }

 private:
  uint64_t* p_;
  int bits_;
};

// The origins whose pages may call the control API: the desktop front
// end's "file://" and each -allow-origin. An origin is the scheme, "://",
// the host and an optional port, exactly as a browser sends it; a pattern
// or "null" (which any sandboxed page can send) would open the API to
// pages nobody chose.
class OriginList : public flags::Value {
 public:
  explicit OriginList(std::vector<std::string>* p) : p_(p) {}
  std::string String() const override {
    std::string out;
    for (const std::string& o : *p_) out += (out.empty() ? "" : ",") + o;
    return out;
  }
  Error Set(std::string_view text) override {
    if (!isOrigin(text)) return Error("not an origin (scheme://host or scheme://host:port)");
    if (std::find(p_->begin(), p_->end(), text) == p_->end()) p_->emplace_back(text);
    return {};
  }
  std::string TypeName() const override { return "origin"; }

 private:
  static bool isOrigin(std::string_view o) {
    size_t sep = o.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (size_t i = 0; i < sep; ++i) {
      const char c = o[i];
      const bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    std::string_view host = o.substr(sep + 3);
    if (host.empty()) return o == "file://";
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
                      c == '[' || c == ']';
      if (!ok) return false;
    }
    return true;
  }

  std::vector<std::string>* p_;
};

struct Options {
  bool enableWebsocket = false;
  std::string endpoint;
  std::string clientUUID;
  std::string username;
  std::string password;
  std::string accessKey;
  std::string secretKey;
  bool autoCreatePath = false;
  std::string localPath;
  std::string remotePath;
  int64_t remotePathID = -1;
  uint64_t port = 0;
  uint64_t parentProcessID = 0;
  uint64_t checkParentProcessInterval = 10;
  bool version = false;
  bool pprof = false;
  bool decryptFile = false;
  std::vector<std::string> allowOrigins = {"file://"};
};

void Register(flags::FlagSet& fs, Options& o) {
  fs.BoolVar(&o.enableWebsocket, "enable-websocket", false, "是否启动websocket");
  fs.StringVar(&o.endpoint, "endpoint", "", "http server: http://127.0.0.1:8089/api");
  fs.StringVar(&o.clientUUID, "client-uuid", "", "client-uuid");
  fs.StringVar(&o.username, "username", "", "用户名");
  fs.StringVar(&o.password, "password", "",
               "用户的密码 (or $ORVANE_PASSWORD; \"-\" reads it from standard input)");
  fs.StringVar(&o.accessKey, "access-key", "", "access key");
  fs.StringVar(&o.secretKey, "secret-key", "",
               "secret key (or $ORVANE_SECRET_KEY; \"-\" reads it from standard input)");
  fs.BoolVar(&o.autoCreatePath, "auto-create-path", false, "如果目录不存在,是否自动创建,默认为否");
  fs.StringVar(&o.localPath, "local-path", "", "本地同步目录");
  fs.StringVar(&o.remotePath, "remote-path", "", "云端同步目录");
  fs.IntVar(&o.remotePathID, "remote-path-id", -1, "云端同步目录的id");
  fs.Var(std::make_unique<UintValue>(&o.port, 64), "port", "本地监控端口");
  fs.Var(std::make_unique<UintValue>(&o.parentProcessID, 32), "parent-process-id",
         "如果提供这个值，则会定期检查该进程是否存在。如果不存在则退出");
  fs.Var(std::make_unique<UintValue>(&o.checkParentProcessInterval, 32), "check-parent-process-interval",
         "定期检查父进程的间隔");
  fs.BoolVar(&o.version, "version", false, "查询版本信息");
  fs.BoolVar(&o.pprof, "pprof", false, "pprof");
  fs.BoolVar(&o.decryptFile, "decrypt-file", false, "解密文件");
  fs.Var(std::make_unique<OriginList>(&o.allowOrigins), "allow-origin",
         "an origin (scheme://host[:port]) whose pages may call the control API, besides file://; repeatable");
}

// The credentials the start validates.
struct Authentication {
  std::string Username;
  std::string Password;
  std::string AccessKey;
  std::string SecretKey;
  std::string ClientUUID;

  std::pair<bool, std::string> IsValid() const {
    if (!Username.empty()) {
      if (Password.empty()) return {false, "提供用户名的情况下,密码不能为空"};
      return {true, ""};
    }
    if (!AccessKey.empty()) {
      if (SecretKey.empty() || ClientUUID.empty()) return {false, "提供AccessKey时,需要同时提供 SecretKey和ClientUUID"};
      return {true, ""};
    }
    return {false, "未提供认证信息"};
  }
};

// The deployment settings of the service client: the identity registered
// for this application, from the environment.
orvane::api::Backends backends() {
  orvane::api::Backends b = orvane::api::PrimaryBackends();
  if (const char* v = std::getenv("ORVANE_CLIENT_ID")) b.holderDefaults.ClientID = v;
  if (auto v = orvane::cmd::takeSecretEnv("ORVANE_CLIENT_SECRET")) b.holderDefaults.ClientSecret = *v;
  return b;
}

// Waits for the first interrupt or terminate signal and then stops the
// service; later signals are ignored. The signals are blocked in every
// thread (the mask is set before any thread starts) and read here.
//
// It runs from before the start-up login: a login to a service that does
// not answer can take a minute, and Ctrl-C must end it.
class ExitHandler {
 public:
  explicit ExitHandler(orvane::api::API& api) : api_(api) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigfd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~ExitHandler() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(sigfd_);
    close(wake_);
  }

 private:
  void run() {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) break;
    }
    signalfd_siginfo info{};
    (void)!read(sigfd_, &info, sizeof info);
    stopping_ = true;
    std::cout << "Stopping..." << std::endl;
    // While the start-up is still logging in (the login is kept once it
    // succeeded), nothing else runs yet: no folder, no transfer, no store
    // is open. The login cannot be interrupted and the stop below would
    // wait for it, so ending the process is what cancels it.
    if (starting_ && !api_.Executor().holder()) {
      orvane::libs::Logging().Flush();
      std::_Exit(0);
    }
    // Stops the executor under its lock, then the normal end; a stop that
    // waits behind a call to a silent service is given up after a while.
    api_.Stop();
    // During the start-up the main thread is still in it (the folder call
    // after the login can wait on a silent service for a minute) and does
    // not wait for the end yet: the end is here.
    if (starting_) {
      orvane::libs::Logging().Flush();
      std::_Exit(0);
    }
  }

 public:
  // The start-up is over: a signal now always stops the running service.
  void started() { starting_ = false; }
  // A signal has come; its stop is under way or done and ends the process.
  bool stopping() const { return stopping_; }

 private:
  std::atomic<bool> starting_ = true;
  std::atomic<bool> stopping_ = false;
  orvane::api::API& api_;
  int sigfd_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

// Ends the process once the parent is gone: stops the service and ends
// with code 1, at the latest 5 s after the first report.
class ParentWatch {
 public:
  ParentWatch(orvane::api::API& api, const orvane::libs::Logger& log, uint64_t pid, std::chrono::seconds interval)
      : api_(api), log_(log), pid_(pid) {
    auto [ctx, cancel] = orvane::WithCancel(orvane::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, interval] {
      orvane::heartbeat::Monit(ctx, *orvane::libs::RealClock(), pid_, interval, [this](Error e) { report(e); });
    });
  }
  ~ParentWatch() {
    cancel_();
    thread_.join();
  }

 private:
  void report(const Error& e) {
    log_.Errorf("cannot check parent process(%v): %v", pid_, e.Message());
    if (reported_.exchange(true)) return;
    orvane::api::executor::finalStop stop = api_.Executor().beginFinalStop();
    if (stop.done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      log_.Errorf("orvane is not stopped after 5 seconds, exit now");
      orvane::libs::Logging().Flush();
      std::_Exit(1);
    }
    api_.StopC().Send(Error(orvane::libs::Sprintf("parent process %v is gone", pid_)));
  }

  orvane::api::API& api_;
  orvane::libs::Logger log_;
  uint64_t pid_;
  std::function<void()> cancel_;
  std::atomic<bool> reported_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = orvane::cmd::hideSecretArguments(argc, argv, environ);

  // libarchive converts entry names through the locale; without a UTF-8
  // one, names outside ASCII fail.
  std::setlocale(LC_CTYPE, "C.UTF-8");

  // The stop signals are read by the exit handler. They are blocked before
  // any thread starts (the logger starts its own), so that every thread
  // inherits the mask; the one-shot modes below take them back.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  flags::FlagSet& fs = flags::CommandLine();
  orvane::libs::Logging();  // registers the logger's own options
  orvane::etffile::RegisterFlags(fs);
  static Options opts;
  Register(fs, opts);
  fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));  // a bad command line ends the process here
  // Parsing stops at the first argument that is not a flag. Whatever
  // follows it would be dropped without a word: "-auto-create-path true
  // -port 8080" would run without its port (a bool flag takes its value as
  // -flag=value). Refuse the command line like any other bad one.
  if (!fs.Args().empty()) {
    std::cerr << "unexpected argument: " << fs.Args().front()
              << " (flags come first; a bool flag takes its value as -flag=value)\n";
    fs.PrintUsage();
    return 2;
  }

  if (opts.version) {
    orvane::version::Print(std::cout);
    return 0;
  }
  if (opts.decryptFile) {
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    orvane::etffile::ReadFromStdIoAndDecrypt();
    return 0;
  }
  if (!orvane::cmd::secretsFromOutside(opts.password, opts.secretKey, std::cin)) {
    std::cout << "cannot read -password or -secret-key from standard input" << std::endl;
    return 2;
  }

  orvane::libs::Logger log = orvane::libs::NewLogger("main");
  log.Infof("orvane version: version: %v, git-rev: %v", orvane::version::Version, orvane::version::GitRev);
  auto ex = std::make_shared<orvane::api::executor>(backends());
  orvane::api::APIOptions apiOptions;
  apiOptions.onListening = [log](uint16_t port) { log.Infof("listening on 127.0.0.1:%v", port); };
  apiOptions.allowOrigins = opts.allowOrigins;
  orvane::api::API api(ex, apiOptions);

  if (opts.enableWebsocket) {
    api.EnableWebsocket(opts.port);
    if (opts.pprof) api.EnablePprof();
  }
  ExitHandler exitHandler(api);
  // The end of a start that failed. The login may have succeeded and
  // started the stored folders with it: they are stopped, and their stores
  // closed, before the process ends (or given up on after a while, when the
  // stop waits behind a call to a silent service). After a login the process then ends
  // without tearing down the objects that the login's remaining threads
  // (the event pump, requests being cancelled) may still touch, as the
  // normal end does. A failure that a signal's stop caused is no failure:
  // the process ends as that stop says.
  bool loginTried = false;
  auto failStart = [&](const std::string& text, int code) {
    if (exitHandler.stopping()) return api.StopC().Wait() ? 1 : 0;
    std::cout << text << std::endl;
    orvane::api::executor::finalStop stop = ex->beginFinalStop();
    const bool stopped = stop.done.wait_until(stop.began + orvane::api::kStopLimit) == std::future_status::ready;
    orvane::libs::Logging().Flush();
    if (loginTried || !stopped) std::_Exit(code);
    return code;
  };
  const std::string refused = "由于endpoint不为空, ";
  if (!opts.endpoint.empty()) {
    Authentication auth{opts.username, opts.password, opts.accessKey, opts.secretKey, opts.clientUUID};
    if (auto [ok, message] = auth.IsValid(); !ok) return failStart(refused + " " + message, 1);
    loginTried = true;
    if (Error err = api.Init(opts.endpoint, opts.username, opts.password, opts.accessKey, opts.secretKey,
                             opts.clientUUID)) {
      return failStart(err.Message(), 2);
    }
  }
  if (!opts.localPath.empty()) {
    if (opts.remotePath.empty()) return failStart(refused + " " + "-remote-path 不能为空", 1);
    if (Error err = api.AddFolder(opts.localPath, opts.remotePath, opts.remotePathID, opts.autoCreatePath)) {
      return failStart(err.Message(), 2);
    }
  } else if (opts.endpoint.empty() && !opts.enableWebsocket) {
    fs.PrintUsage();
    return 1;
  }
  exitHandler.started();

  std::unique_ptr<ParentWatch> parentWatch;
  std::thread server;
  std::promise<void> serving;
  std::future<void> served = serving.get_future();
  if (!exitHandler.stopping()) {
    if (opts.parentProcessID != 0) {
      uint64_t seconds = opts.checkParentProcessInterval == 0 ? 10 : opts.checkParentProcessInterval;
      log.Infof("parent-process-id is set to %v, check interval is set to %v", opts.parentProcessID,
                orvane::libs::Sprintf("%vs", seconds));
      parentWatch = std::make_unique<ParentWatch>(api, log, opts.parentProcessID, std::chrono::seconds(seconds));
    }
    server = std::thread([&api, &serving] {
      api.Run();
      serving.set_value();
    });
  }

  Error err = api.StopC().Wait();
  int code = 0;
  if (err) {
    log.Errorf("error: %v", err.Message());
    code = 1;
  }
  // The stop of the executor ends the folders and transfers and closes
  // their stores. Whatever sent the end has begun it (a failed server has
  // not: it begins here); it and the request threads are waited for a
  // limited time, since one of them may be blocked on a silent service.
  // Past that, the process ends without them.
  api.Shutdown();
  orvane::api::executor::finalStop stop = ex->beginFinalStop();
  const auto deadline = stop.began + orvane::api::kStopLimit;
  bool ended = stop.done.wait_until(deadline) == std::future_status::ready;
  if (server.joinable()) {
    const auto serverDeadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    ended = served.wait_until(serverDeadline) == std::future_status::ready && ended;
  }
  if (!ended) log.Errorf("the stop has not ended after %v seconds, exit now", orvane::api::kStopLimit.count());
  orvane::libs::Logging().Flush();
  if (!ended || ex->inited()) std::_Exit(code);
  if (server.joinable()) server.join();
  parentWatch.reset();
  return code;
}
