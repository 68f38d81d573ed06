// orvane as a running process: how it ends. A signal stops it with
// "Stopping..." and 0, POST /api/stop with 0, a taken port with 1, and a
// parent that goes away with 1 after the stop. The password given on the
// command line does not stay readable in its process listing.
#include <sys/wait.h>
#include <unistd.h>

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
  std::vector<std::string> env() {
    return Subprocess::Environment({"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir / "config",
                                    "TMPDIR=" + dir.path()});
  }
  // Starts a server and waits until it listens.
  void startServer(Subprocess& p, int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {ORVANE_BIN, "-enable-websocket", "-port", std::to_string(port), "-logtostderr"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(p.Start(args, env()));
    ASSERT_TRUE(p.WaitFor("listening on 127.0.0.1:" + std::to_string(port))) << p.Output();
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
  // The process listing shows no password.
  std::string cmdline = win::testsupport::ReadFile("/proc/" + std::to_string(first.Pid()) + "/cmdline");
  EXPECT_THAT(cmdline, HasSubstr("-password"));
  EXPECT_THAT(cmdline, Not(HasSubstr("hunter2")));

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

}  // namespace
}  // namespace orvane
