// orvane as a running process: how it ends. A signal stops it with
// "Stopping..." and 0, POST /api/stop with 0, a taken port with 1, and a
// parent that goes away with 1 after the stop; a signal during the start-up
// login ends it with 0. Secrets given on the command line or in the
// environment do not stay readable in /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/win/test_support.h"
#include "sdk/api/v3/test_env.h"
#include "testing/subprocess/subprocess.h"

namespace orvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using subprocess::Subprocess;

class OrvaneProcessTest : public ::testing::Test {
 protected:
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir / "config", "TMPDIR=" + dir.path()});
    return Subprocess::Environment(extra);
  }
  // Starts a server and waits until it listens.
  void startServer(Subprocess& p, int port, std::vector<std::string> extra = {},
                   std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> args = {ORVANE_BIN, "-enable-websocket", "-port", std::to_string(port), "-logtostderr"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(p.Start(args, env(extraEnv)));
    ASSERT_TRUE(p.WaitFor("listening on 127.0.0.1:" + std::to_string(port))) << p.Output();
  }
  std::string procFile(const Subprocess& p, const char* name) {
    return win::testsupport::ReadFile("/proc/" + std::to_string(p.Pid()) + "/" + name);
  }
  std::string curl(std::vector<std::string> args) {
    Subprocess c;
    args.insert(args.begin(), {"/usr/bin/curl", "-sS"});
    EXPECT_TRUE(c.Start(args, env()));
    c.Wait();
    return c.Output();
  }

  win::testsupport::TempDir dir;
};

// A service that takes connections and never answers.
class SilentService {
 public:
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentService() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  // Waits until a client has connected (the guard only bounds a hang) and
  // keeps the connection open.
  bool waitForClient() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 120000) != 1) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    conns_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;
};

// Whether the process ends within `limit` (it is not reaped).
bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1;
  ::close(fd);
  return ended;
}

TEST_F(OrvaneProcessTest, SignalStopsWithZeroAndATakenPortEndsWithOne) {
  int port = subprocess::FreeLoopbackPort();
  Subprocess first;
  startServer(first, port, {"-password", "hunter2-secret"});
  EXPECT_THAT(curl({"http://127.0.0.1:" + std::to_string(port) + "/api/ping"}),
              HasSubstr(R"({"Code":10000,"Message":"未初始化"})"));

  Subprocess second;
  ASSERT_TRUE(second.Start({ORVANE_BIN, "-enable-websocket", "-port", std::to_string(port), "-logtostderr"}, env()));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Output(), HasSubstr("web stopped: "));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_THAT(first.Output(), HasSubstr("Stopping...\n"));
  EXPECT_THAT(first.Output(), Not(HasSubstr("hunter2")));
}

TEST_F(OrvaneProcessTest, StopRouteEndsWithZero) {
  int port = subprocess::FreeLoopbackPort();
  Subprocess p;
  startServer(p, port);
  EXPECT_EQ(curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/api/stop"}),
            R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Output(), Not(HasSubstr("Stopping...")));
}

TEST_F(OrvaneProcessTest, ParentGoneEndsWithOneAfterTheStop) {
  Subprocess parent;
  ASSERT_TRUE(parent.Start({"/bin/sleep", "1000"}, env()));
  int port = subprocess::FreeLoopbackPort();
  Subprocess p;
  startServer(p, port,
              {"-parent-process-id", std::to_string(parent.Pid()), "-check-parent-process-interval", "1"});
  EXPECT_THAT(p.Output(), HasSubstr("parent-process-id is set to " + std::to_string(parent.Pid()) +
                                    ", check interval is set to 1s"));
  // Killed and not reaped: a zombie, which counts as gone.
  parent.Signal(SIGKILL);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Output(), HasSubstr("cannot check parent process(" + std::to_string(parent.Pid()) + "): not found"));
}

// The process listing shows each secret of the command line as the same
// mask, whatever its length, and the environment block keeps none of the
// secret variables' values.
TEST_F(OrvaneProcessTest, SecretsDoNotShowInProc) {
  const std::vector<std::string> secretEnv = {"ORVANE_PASSWORD=env-pw-81723", "ORVANE_SECRET_KEY=env-sk-55120",
                                              "ORVANE_CLIENT_SECRET=env-cs-90431"};
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // in the listing
  } cases[] = {
      {{"-password", "hunter2-secret"}, "-password ********"},
      {{"-password=x"}, "-password=********"},
      {{"-secret-key", "sk-0123456789abcdefghijklmnopqrstuvwxyz", "-password", "p"},
       "-secret-key ******** -password ********"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    int port = subprocess::FreeLoopbackPort();
    Subprocess p;
    startServer(p, port, c.args, secretEnv);
    std::string cmdline = procFile(p, "cmdline");
    EXPECT_THAT(cmdline, HasSubstr(c.shown));
    for (const char* secret : {"hunter2", "=x", "sk-0", " p"}) EXPECT_THAT(cmdline, Not(HasSubstr(secret)));
    // Nothing after the title: no run of NULs that would give a length away.
    EXPECT_EQ(cmdline.find('\0'), cmdline.size() - 1) << cmdline;
    std::string environ = procFile(p, "environ");
    for (const char* secret : {"env-pw", "env-sk", "env-cs"}) EXPECT_THAT(environ, Not(HasSubstr(secret)));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_THAT(p.Output(), Not(HasSubstr("hunter2")));
  }
}

// A service that takes the connection and never answers: Ctrl-C during the
// start-up login ends the process at once, with 0.
TEST_F(OrvaneProcessTest, ASignalDuringTheStartUpLoginEndsItWithZero) {
  SilentService silent;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Subprocess p;
    ASSERT_TRUE(p.Start({ORVANE_BIN, "-endpoint", silent.endpoint(), "-username", "u", "-password", "p", "-logtostderr"},
                        env({"ORVANE_CLIENT_ID=id", "ORVANE_CLIENT_SECRET=secret"})));
    ASSERT_TRUE(silent.waitForClient()) << p.Output();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    EXPECT_THAT(p.Output(), HasSubstr("Stopping...\n"));
  }
}

// Requests waiting on a silent service do not keep ping and stop out, and a
// stop then ends the process although a login is still waiting. The first
// of many initialisations at once logs in and waits; the others find the
// initialisation lock held and are answered "busy" at once instead of each
// holding a request thread while they wait for it.
TEST_F(OrvaneProcessTest, PingAndStopGetThroughWhileALoginWaitsOnASilentServiceAndTheStopEndsTheProcess) {
  SilentService silent;
  // The second service's settings (made-up keys of the right form), so
  // that its login goes as far as the service.
  std::filesystem::create_directories(dir / "config/p/windows_keldrin");
  win::testsupport::WriteFile(dir / "config/p/windows_keldrin/tarvo.json",
                              R"({"bodyKey":"0123456789abcdef","infoKey":"fedcba9876543210","encryptedKey":")" +
                                  std::string(340, 'A') + R"(AA==","deviceSerial":")" + std::string(32, 's') +
                                  R"("})");
  int port = subprocess::FreeLoopbackPort();
  Subprocess p;
  startServer(p, port);
  const std::string body = R"({"Endpoint":")" + silent.endpoint() +
                           R"(","ClientUUID":"c-1","Lang":"zh_CN","AppVersion":"1.0","ProjectName":"p",)"
                           R"("Username":"alice","Password":"pw-1"})";
  const std::string init = "POST /api/init HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  // More than the request threads and their queue take.
  std::vector<int> inits;
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, init.data(), init.size(), MSG_NOSIGNAL), static_cast<ssize_t>(init.size()));
    inits.push_back(fd);
  }
  ASSERT_TRUE(silent.waitForClient()) << p.Output();

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(curl({"-m", "1", base + "/api/ping"}), R"({"Code":10000,"Message":"未初始化"})");
  // The stop waits its two seconds for the login to let go of the
  // executor, then answers.
  EXPECT_EQ(curl({"-m", "5", "-X", "POST", base + "/api/stop"}), R"({"Code":0,"Message":"OK"})");
  const bool ended = endsWithin(p.Pid(), std::chrono::seconds(10));
  EXPECT_TRUE(ended) << p.Output();
  if (!ended) p.Signal(SIGKILL);
  EXPECT_EQ(p.Wait(), 0);
  for (int fd : inits) ::close(fd);
}

// Pages of the origins given with -allow-origin reach the API, besides the
// front end's file://; others are refused, and a pattern is no origin.
TEST_F(OrvaneProcessTest, AllowOriginAddsOriginsToTheAllowList) {
  int port = subprocess::FreeLoopbackPort();
  Subprocess p;
  startServer(p, port, {"-allow-origin", "http://localhost:5173", "-allow-origin=http://127.0.0.1:8080"});
  const std::string ping = "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
  auto status = [&](const std::string& origin) {
    return curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Origin: " + origin, ping});
  };
  EXPECT_EQ(status("http://localhost:5173"), "200");
  EXPECT_EQ(status("http://127.0.0.1:8080"), "200");
  EXPECT_EQ(status("file://"), "200");
  EXPECT_EQ(status("http://localhost:5174"), "403");
  EXPECT_EQ(status("null"), "403");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);

  for (const char* bad : {"*", "null", "http://localhost:5173/", "localhost:5173", "http://*.example.com"}) {
    Subprocess refused;
    ASSERT_TRUE(refused.Start({ORVANE_BIN, "-enable-websocket", "-allow-origin", bad}, env()));
    EXPECT_EQ(refused.Wait(), 2) << bad;
    EXPECT_THAT(refused.Output(), HasSubstr("not an origin")) << bad;
  }
}

// The start-up logs in, then creates the command line's folder; the
// service answers the login and then goes silent. A signal then ends the
// process within a few seconds, with 0, as it does during the login.
class StartUpFolderTest : public sdk::v3::ServiceTest {
 protected:
  void TearDown() override {
    release();
    ServiceTest::TearDown();
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }

  win::testsupport::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
};

TEST_F(StartUpFolderTest, ASignalDuringTheStartUpFolderCallEndsItWithZero) {
  // Every look-up of a remote path waits until the end of the test.
  cloud_->Route("GET", "/file/metadata", [this](const fakecloud::Call&) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return fakecloud::Reply::Raw(503, "gone");
  });
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Subprocess p;
    const std::string home = dir / std::to_string(sig);
    ASSERT_TRUE(p.Start({ORVANE_BIN, "-endpoint", cloud_->Endpoint(), "-username", kUser, "-local-path",
                         home + "/local", "-remote-path", "/synced", "-auto-create-path", "-logtostderr"},
                        Subprocess::Environment({"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                                 "XDG_RUNTIME_DIR=" + home, "XDG_DATA_HOME=" + home + "/data",
                                                 "TMPDIR=" + home, std::string("ORVANE_PASSWORD=") + kPassword,
                                                 "ORVANE_CLIENT_ID=" + cloud_->config().ClientID,
                                                 "ORVANE_CLIENT_SECRET=" + cloud_->config().ClientSecret})));
    {
      // The folder call has reached the service (the guard only bounds a
      // hang).
      std::unique_lock lk(mu);
      const int before = sig == SIGINT ? 0 : 1;
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(120), [&] { return arrived > before; })) << p.Output();
    }
    p.Signal(sig);
    const bool ended = endsWithin(p.Pid(), std::chrono::seconds(15));
    EXPECT_TRUE(ended) << p.Output();
    if (!ended) p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    EXPECT_THAT(p.Output(), HasSubstr("Stopping...\n"));
  }
}

}  // namespace
}  // namespace orvane
