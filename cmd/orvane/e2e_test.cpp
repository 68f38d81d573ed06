// The real programs together: fakecloud on a data directory and orvane with
// a command-line folder. A file put into the local folder arrives at the
// service, a file another user puts on the service arrives locally,
// POST /api/stop ends orvane with 0, and a restart finds nothing to
// transfer. Progress is read from orvane's own log lines; the service's
// side through fakecloud's other-user routes, with curl.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/win/test_support.h"
#include "libs/core/json.h"
#include "testing/subprocess/subprocess.h"

namespace orvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using subprocess::Subprocess;
using win::testsupport::ReadFile;
using win::testsupport::TempDir;
using win::testsupport::WriteFile;

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "run");
    ASSERT_TRUE(fake.Start({FAKECLOUD_BIN, "-port", "0", "-data", dir / "fakecloud"}, Subprocess::Environment({})));
    ASSERT_TRUE(fake.WaitFor("other user ")) << fake.Output();
    endpoint = banner("endpoint");
    base = endpoint.substr(0, endpoint.rfind("/api"));
  }
  void TearDown() override {
    fake.Signal(SIGINT);
    EXPECT_EQ(fake.Wait(), 0);
  }

  // A value of the fake's banner (complete once SetUp has seen its last line).
  std::string banner(const std::string& name) {
    std::string out = "\n" + fake.Output();
    size_t at = out.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
  }

  std::vector<std::string> env() {
    return Subprocess::Environment(
        {"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir / "config", "XDG_RUNTIME_DIR=" + dir / "run",
         "TMPDIR=" + dir.path(), "ORVANE_PASSWORD=" + banner("password"), "ORVANE_CLIENT_ID=" + banner("client id"),
         "ORVANE_CLIENT_SECRET=" + banner("client secret")});
  }

  void startOrvane(Subprocess& p) {
    ASSERT_TRUE(p.Start({ORVANE_BIN, "-endpoint", endpoint, "-username", banner("user"), "-enable-websocket", "-port",
                         std::to_string(port), "-local-path", dir / "local", "-remote-path", "/Orvane",
                         "-auto-create-path", "-logtostderr"},
                        env()));
    ASSERT_TRUE(p.WaitFor("listening on 127.0.0.1:")) << p.Output();
  }

  // Waits for the next pass, from `from` on, that carries out `tasks`
  // tasks, and for its end; the place after it.
  size_t passWith(Subprocess& p, int tasks, size_t from) {
    size_t at = from;
    EXPECT_TRUE(p.WaitFor("Propagator -- sync task number: " + std::to_string(tasks), std::chrono::seconds(180), from,
                          &at))
        << p.Output().substr(from);
    EXPECT_TRUE(p.WaitFor("merge is finished", std::chrono::seconds(180), at, &at)) << p.Output().substr(from);
    return at;
  }

  std::string curl(std::vector<std::string> args) {
    Subprocess c;
    args.insert(args.begin(), {"/usr/bin/curl", "-sS"});
    EXPECT_TRUE(c.Start(args, Subprocess::Environment({})));
    EXPECT_EQ(c.Wait(), 0) << c.Output();
    return c.Output();
  }

  // The entry of the service's folder listing named `name`.
  Json remoteEntry(const std::string& folder, const std::string& name) {
    auto listing = ParseJson(curl({base + "/other-user/list?path=" + folder}));
    if (!listing || !listing->contains("children")) return nullptr;
    for (const Json& c : (*listing)["children"]) {
      if (c.value("Name", "") == name) return c;
    }
    return nullptr;
  }

  TempDir dir;
  Subprocess fake;
  std::string endpoint, base;
  int port = subprocess::FreeLoopbackPort();
};

TEST_F(EndToEndTest, BothWaysThenStopAndARestartThatTransfersNothing) {
  Subprocess orvane;
  startOrvane(orvane);
  size_t at = passWith(orvane, 0, 0);  // the first pass: both sides empty

  // Local to the service: the file is written beside the folder and moved
  // in, so the pass never sees it half written.
  WriteFile(dir / "up.txt", "written on this machine\n");
  std::filesystem::rename(dir / "up.txt", dir / "local/up.txt");
  at = passWith(orvane, 1, at);
  Json up = remoteEntry("Orvane", "up.txt");
  ASSERT_TRUE(up.is_object()) << curl({base + "/other-user/list?path=Orvane"});
  EXPECT_EQ(up.value("Size", 0), 24);
  EXPECT_EQ(curl({base + "/other-user/file?path=Orvane/up.txt"}), "written on this machine\n");

  // The service to local: another member of the account adds a file.
  WriteFile(dir / "down.txt", "written by someone else\n");
  EXPECT_THAT(curl({"-T", dir / "down.txt", base + "/other-user/file?path=Orvane/down.txt"}), HasSubstr("\"ok\":true"));
  at = passWith(orvane, 1, at);
  EXPECT_EQ(ReadFile(dir / "local/down.txt"), "written by someone else\n");

  EXPECT_EQ(curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/api/stop"}),
            R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(orvane.Wait(), 0) << orvane.Output().substr(at);

  // A restart finds both sides in step: its first pass transfers nothing,
  // and the service keeps the versions it had.
  Subprocess again;
  startOrvane(again);
  size_t end = passWith(again, 0, 0);
  EXPECT_THAT(again.Output().substr(0, end), Not(::testing::ContainsRegex("sync task number: [1-9]")));
  EXPECT_EQ(remoteEntry("Orvane", "up.txt").value("VersionId", 0), up.value("VersionId", 0));
  EXPECT_EQ(remoteEntry("Orvane", "down.txt").value("UserId", 0), 2);
  EXPECT_EQ(ReadFile(dir / "local/up.txt"), "written on this machine\n");
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_THAT(again.Output(), HasSubstr("Stopping..."));
}

// A start that fails after the login (here: the folder of the command line
// does not exist) ends with 2, but the folder stored by an earlier run has
// started with the login: it is stopped before the process ends, rather
// than syncing on while main tears the process down (which crashed it now
// and then).
TEST_F(EndToEndTest, AStartThatFailsAfterTheLoginStopsTheStoredFoldersFirst) {
  Subprocess first;
  startOrvane(first);
  passWith(first, 0, 0);
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(), 0);

  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    Subprocess failing;
    ASSERT_TRUE(failing.Start({ORVANE_BIN, "-endpoint", endpoint, "-username", banner("user"), "-local-path",
                               dir / "missing", "-remote-path", "/Orvane", "-logtostderr"},
                              env()));
    EXPECT_EQ(failing.Wait(), 2) << failing.Output();
    size_t at = 0;
    ASSERT_TRUE(failing.WaitFor("添加同步目录失败: ", std::chrono::seconds(1), 0, &at)) << failing.Output();
    EXPECT_TRUE(failing.WaitFor("called merge-engine stop function", std::chrono::seconds(1), at))
        << failing.Output().substr(at);
  }
}

}  // namespace
}  // namespace orvane
