// orvane as a running process: how it ends. A signal stops it with
// "Stopping..." and 0, POST /api/stop with 0, a taken port with 1, and a
// parent that goes away with 1 after the stop; a signal during the start-up
// login ends it with 0. Secrets given on the command line or in the
// environment do not stay readable in /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/win/test_support.h"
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
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api";

  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Subprocess p;
    ASSERT_TRUE(p.Start({ORVANE_BIN, "-endpoint", endpoint, "-username", "u", "-password", "p", "-logtostderr"},
                        env({"ORVANE_CLIENT_ID=id", "ORVANE_CLIENT_SECRET=secret"})));
    // The login has connected (the guard only bounds a hang).
    pollfd pfd{lfd, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 120000), 1) << p.Output();
    int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    EXPECT_THAT(p.Output(), HasSubstr("Stopping...\n"));
    ::close(conn);
  }
  ::close(lfd);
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

}  // namespace
}  // namespace orvane
