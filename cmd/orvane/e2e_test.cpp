// The real programs together: fakecloud on a data directory and orvane with
// a command-line folder. A file put into the local folder arrives at the
// service, a file another user puts on the service arrives locally,
// POST /api/stop ends orvane with 0, and a restart finds nothing to
// transfer. Progress is read from orvane's own log lines; the service's
// side through fakecloud's other-user routes, with curl.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>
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

  void startOrvane(Subprocess& p, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    for (std::string a : {std::string(ORVANE_BIN), std::string("-endpoint"), endpoint, std::string("-username"),
                          banner("user"), std::string("-enable-websocket"), std::string("-port"),
                          std::to_string(port), std::string("-local-path"), dir / "local",
                          std::string("-remote-path"), std::string("/Orvane"), std::string("-auto-create-path"),
                          std::string("-logtostderr")}) {
      argv.push_back(std::move(a));
    }
    ASSERT_TRUE(p.Start(argv, env()));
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

  // POST /api/stop to the process on `port`; its exit code.
  int stopOverApi(Subprocess& p) {
    EXPECT_EQ(curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/api/stop"}),
              R"({"Code":0,"Message":"OK"})");
    return p.Wait();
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
  std::filesystem::create_directories(dir / "local");
  WriteFile(dir / "local/~$draft.docx", "an office lock file");
  Subprocess orvane;
  startOrvane(orvane);
  size_t at = passWith(orvane, 0, 0);  // the first pass: nothing to transfer
  // What the rules hid shows in the pass's summary: the lock file and the
  // folder's two stores.
  EXPECT_THAT(orvane.Output().substr(0, at), ::testing::ContainsRegex("folder info: .*, ignored: 3,"));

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

  EXPECT_EQ(stopOverApi(orvane), 0) << orvane.Output().substr(at);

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

// The user moves folder A into B while another user moves B into A on the
// service, both while orvane runs. Each pass must end (a pass that went
// round the two moves would leave the folder "scanning" for good, and a
// stop would not get through); the folder settles with the same two files
// at the same paths on both sides. Every wait has a limit, so the test
// fails instead of hanging.
TEST_F(EndToEndTest, CrossedFolderMovesSettleWithEveryFileKept) {
  std::filesystem::create_directories(dir / "local/A");
  std::filesystem::create_directories(dir / "local/B");
  WriteFile(dir / "local/A/a1.txt", "in A\n");
  WriteFile(dir / "local/B/b1.txt", "in B\n");
  Subprocess orvane;
  startOrvane(orvane);
  size_t at = passWith(orvane, 4, 0);  // two folders and their files go up
  ASSERT_TRUE(remoteEntry("Orvane/B", "b1.txt").is_object()) << curl({base + "/other-user/list?path=Orvane/B"});

  std::filesystem::rename(dir / "local/A", dir / "local/B/A");
  EXPECT_THAT(curl({"-X", "POST", base + "/other-user/move?from=Orvane/B&to=Orvane/A/B"}), HasSubstr("\"ok\":true"));

  // The files here by their folder-relative paths (the folder's own stores
  // aside); settled when the service holds the same two files at the same
  // paths.
  auto localFiles = [&] {
    std::map<std::string, std::string> out;
    const std::filesystem::path root = dir / "local";
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      const std::string rel = std::filesystem::relative(e.path(), root).string();
      if (e.is_regular_file() && rel.find("/.") == std::string::npos && rel[0] != '.') out[rel] = ReadFile(e.path());
    }
    return out;
  };
  auto settled = [&] {
    const auto files = localFiles();
    if (files.size() != 2) return false;
    for (const auto& [rel, content] : files) {
      if (curl({base + "/other-user/file?path=Orvane/" + rel}) != content) return false;
    }
    return true;
  };
  // Passes until one carries out nothing; a handful at most.
  bool quiet = false;
  for (int i = 0; i < 6 && !quiet; ++i) {
    auto line = orvane.WaitFor("Propagator -- sync task number: ", std::chrono::seconds(60), at, &at);
    ASSERT_TRUE(line) << "no pass ended: " << orvane.Output().substr(at);
    const bool none = line->ends_with("sync task number: 0");
    ASSERT_TRUE(orvane.WaitFor("merge is finished", std::chrono::seconds(60), at, &at)) << orvane.Output().substr(at);
    quiet = none && settled();
  }
  ASSERT_TRUE(quiet) << orvane.Output();
  std::set<std::string> contents;
  for (const auto& [rel, content] : localFiles()) contents.insert(content);
  EXPECT_EQ(contents, (std::set<std::string>{"in A\n", "in B\n"}));

  EXPECT_EQ(curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/api/stop"}),
            R"({"Code":0,"Message":"OK"})");
  auto exited = std::async(std::launch::async, [&] { return orvane.Wait(); });
  if (exited.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not get through";
    orvane.Signal(SIGKILL);
  }
  EXPECT_EQ(exited.get(), 0);
}

// The system's cap on watched directories, lowered for orvane alone in a
// user namespace of its own, is met while the folder's watch is set up.
// The folder neither fails nor reports a full disk: the watch goes on over
// what it got, the log says so once, and the passes sync everything.
TEST_F(EndToEndTest, WatchCapMetAtStartLeavesTheFolderSyncing) {
  const std::string unshare = "/usr/bin/unshare";
  const std::string lowerCap = "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$@\"";
  {
    Subprocess probe;
    if (access(unshare.c_str(), X_OK) != 0 ||
        !probe.Start({unshare, "-Ur", "sh", "-c", lowerCap, "sh", "/bin/true"}, Subprocess::Environment({})) ||
        probe.Wait() != 0) {
      GTEST_SKIP() << "this machine allows no user namespace whose inotify watch cap can be lowered";
    }
  }
  for (int i = 0; i < 6; ++i) {
    std::filesystem::create_directories(dir / ("local/d" + std::to_string(i)));
    WriteFile(dir / ("local/d" + std::to_string(i) + "/f.txt"), "file " + std::to_string(i) + "\n");
  }
  Subprocess orvane;
  startOrvane(orvane, {unshare, "-Ur", "sh", "-c", lowerCap, "sh"});
  size_t at = passWith(orvane, 12, 0);  // six folders and six files
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(curl({base + "/other-user/file?path=Orvane/d" + std::to_string(i) + "/f.txt"}),
              "file " + std::to_string(i) + "\n");
  }
  const std::string out = orvane.Output();
  const size_t first = out.find("watch limit reached");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("watch limit reached", first + 1), std::string::npos);
  EXPECT_THAT(out, Not(HasSubstr("本地存储不足")));
  EXPECT_THAT(out, Not(HasSubstr("No space left on device")));
  EXPECT_THAT(out, Not(HasSubstr("创建FileWatcher出错")));

  // A file in a directory without a watch still arrives, with one of the
  // next regular passes.
  WriteFile(dir / "late.txt", "late\n");
  std::filesystem::rename(dir / "late.txt", dir / "local/d5/late.txt");
  bool arrived = false;
  for (int pass = 0; pass < 3 && !arrived; ++pass) {
    ASSERT_TRUE(orvane.WaitFor("merge is finished", std::chrono::seconds(180), at, &at)) << orvane.Output().substr(at);
    arrived = remoteEntry("Orvane/d5", "late.txt").is_object();
  }
  EXPECT_EQ(curl({base + "/other-user/file?path=Orvane/d5/late.txt"}), "late\n");
  EXPECT_EQ(curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/api/stop"}),
            R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(orvane.Wait(), 0);
}

// The local folder is a small file system of its own (a tmpfs mounted in a
// user and mount namespace of orvane's). A download meets the full disk:
// the folder stops and says so. Once a file below the folder is removed and
// enough room is free, the folder comes back by itself and the download
// completes. The test reaches the folder through /proc/<pid>/root.
TEST_F(EndToEndTest, AFullLocalDiskStopsTheFolderUntilRoomReturns) {
  const std::string unshare = "/usr/bin/unshare";
  const std::string local = dir / "local";
  std::filesystem::create_directories(local);
  const std::string mountTmpfs = "mount -t tmpfs -o size=16m tmpfs \"$0\" && exec \"$@\"";
  {
    Subprocess probe;
    if (access(unshare.c_str(), X_OK) != 0 ||
        !probe.Start({unshare, "-Urm", "sh", "-c", mountTmpfs, local, "/bin/true"}, Subprocess::Environment({})) ||
        probe.Wait() != 0) {
      GTEST_SKIP() << "this machine allows no user and mount namespace in which a tmpfs can be mounted";
    }
  }
  Subprocess orvane;
  startOrvane(orvane, {unshare, "-Urm", "sh", "-c", mountTmpfs, local});
  const std::string inside = "/proc/" + std::to_string(orvane.Pid()) + "/root" + local;
  size_t at = passWith(orvane, 0, 0);

  // 12 MiB of the 16 go up first (written under an ignored name, then
  // given its own), with a small file that stays.
  WriteFile(inside + "/keep.txt", "kept\n");
  WriteFile(inside + "/filler.part", std::string(12 << 20, 'f'));
  std::filesystem::rename(inside + "/filler.part", inside + "/filler.bin");
  at = passWith(orvane, 2, at);
  // 6 MiB from the other user do not fit.
  const std::string big(6 << 20, 'b');
  WriteFile(dir / "big.bin", big);
  EXPECT_THAT(curl({"-T", dir / "big.bin", base + "/other-user/file?path=Orvane/big.bin"}), HasSubstr("\"ok\":true"));
  ASSERT_TRUE(orvane.WaitFor("schedule folder to re-create retry-list", std::chrono::seconds(180), at, &at))
      << orvane.Output().substr(at);
  const std::string api = "http://127.0.0.1:" + std::to_string(port);
  auto listed = ParseJson(curl({api + "/api/folder/list?SyncMode=0"}));
  ASSERT_TRUE(listed && (*listed)["Data"].size() == 1) << curl({api + "/api/folder/list?SyncMode=0"});
  EXPECT_EQ((*listed)["Data"][0].value("FolderStatus", ""), "stopped");
  EXPECT_EQ((*listed)["Data"][0].value("FolderMsg", ""), "本地存储不足");

  // Room returns: the folder starts again by itself, long before its retry
  // timer, and the file arrives.
  std::filesystem::remove(inside + "/filler.bin");
  bool arrived = false;
  for (int pass = 0; pass < 4 && !arrived; ++pass) {
    ASSERT_TRUE(orvane.WaitFor("merge is finished", std::chrono::seconds(50), at, &at)) << orvane.Output().substr(at);
    std::error_code ec;
    arrived = std::filesystem::file_size(inside + "/big.bin", ec) == big.size();
  }
  EXPECT_TRUE(arrived) << orvane.Output().substr(at);
  EXPECT_EQ(ReadFile(inside + "/big.bin"), big);
  EXPECT_EQ(ReadFile(inside + "/keep.txt"), "kept\n");
  EXPECT_EQ(curl({"-X", "POST", api + "/api/stop"}), R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(orvane.Wait(), 0);
}

// The other user deletes the folder's remote root. The folder stops and
// says why, every local file stays, and once the root is there again (made
// anew) a start brings the folder back: the local files go up into it.
TEST_F(EndToEndTest, ADeletedRemoteRootIsShownAndTheFolderResumesOnTheNewRoot) {
  std::filesystem::create_directories(dir / "local/d");
  WriteFile(dir / "local/a.txt", "kept\n");
  WriteFile(dir / "local/d/b.txt", "kept too\n");
  Subprocess orvane;
  startOrvane(orvane);
  size_t at = passWith(orvane, 3, 0);
  const std::string api = "http://127.0.0.1:" + std::to_string(port);

  EXPECT_THAT(curl({"-X", "DELETE", base + "/other-user/entry?path=Orvane"}), HasSubstr("\"ok\":true"));
  ASSERT_TRUE(orvane.WaitFor("schedule folder to re-create retry-list", std::chrono::seconds(180), at, &at))
      << orvane.Output().substr(at);
  auto listed = ParseJson(curl({api + "/api/folder/list?SyncMode=0"}));
  ASSERT_TRUE(listed && (*listed)["Data"].size() == 1) << curl({api + "/api/folder/list?SyncMode=0"});
  const Json folder = (*listed)["Data"][0];
  EXPECT_EQ(folder.value("FolderStatus", ""), "stopped");
  EXPECT_EQ(folder.value("FolderMsg", ""), "云端目录已删除");
  EXPECT_EQ(ReadFile(dir / "local/a.txt"), "kept\n");
  EXPECT_EQ(ReadFile(dir / "local/d/b.txt"), "kept too\n");

  EXPECT_THAT(curl({"-X", "POST", base + "/other-user/folder?path=Orvane"}), HasSubstr("\"ok\":true"));
  const Json start{{"LocalRootPath", dir / "local"}};
  EXPECT_THAT(curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", start.dump(), api + "/api/folder/start"}),
              HasSubstr("\"Code\":0"));
  passWith(orvane, 3, at);
  EXPECT_EQ(curl({base + "/other-user/file?path=Orvane/a.txt"}), "kept\n");
  EXPECT_EQ(curl({base + "/other-user/file?path=Orvane/d/b.txt"}), "kept too\n");
  EXPECT_EQ(ReadFile(dir / "local/a.txt"), "kept\n");
  EXPECT_EQ(curl({"-X", "POST", api + "/api/stop"}), R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(orvane.Wait(), 0);
}

// A second orvane given the same local root (with a configuration of its
// own, as a second process or another account of the machine has) finds
// the first one's stores open. It must not move them away and start stores
// of its own under the first one: it refuses the folder and says why. The
// first one's stores stay where they are, it goes on syncing, and it starts
// again as before.
TEST_F(EndToEndTest, ASecondProcessOnTheSameLocalRootLeavesTheFirstOnesStoresAlone) {
  std::filesystem::create_directories(dir / "local");
  // The stores in the local root, by name, with their inodes.
  auto stores = [&] {
    std::map<std::string, uintmax_t> found;
    for (const auto& e : std::filesystem::directory_iterator(dir / "local")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".sync-l-") || name.starts_with(".task-l-")) {
        struct stat st {};
        EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
        found[name] = st.st_ino;
      }
    }
    return found;
  };
  Subprocess first;
  startOrvane(first);
  size_t at = passWith(first, 0, 0);
  const auto before = stores();
  ASSERT_EQ(before.size(), 2u);

  std::vector<std::string> secondEnv = env();
  for (std::string& v : secondEnv) {
    if (v.starts_with("XDG_CONFIG_HOME=")) v = "XDG_CONFIG_HOME=" + dir / "config-of-the-second";
  }
  Subprocess second;
  ASSERT_TRUE(second.Start({ORVANE_BIN, "-endpoint", endpoint, "-username", banner("user"), "-local-path",
                            dir / "local", "-remote-path", "/Orvane", "-auto-create-path", "-logtostderr"},
                           secondEnv));
  const auto refused = second.WaitFor("添加同步目录失败: ", std::chrono::seconds(120));
  if (!refused) second.Signal(SIGKILL);
  EXPECT_EQ(second.Wait(), refused ? 2 : 128 + SIGKILL) << second.Output();
  ASSERT_TRUE(refused) << second.Output();
  EXPECT_THAT(*refused, HasSubstr("in use by another process")) << second.Output();
  EXPECT_EQ(stores(), before);
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / ".local/share/Trash", ec)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".sync-l-"))) << "a store went to the trash";
  }

  // The first one goes on: a new file goes up once.
  WriteFile(dir / "after.txt", "after the second one\n");
  std::filesystem::rename(dir / "after.txt", dir / "local/after.txt");
  at = passWith(first, 1, at);
  const Json up = remoteEntry("Orvane", "after.txt");
  ASSERT_TRUE(up.is_object()) << curl({base + "/other-user/list?path=Orvane"});
  EXPECT_EQ(curl({base + "/other-user/file?path=Orvane/after.txt"}), "after the second one\n");
  EXPECT_EQ(stopOverApi(first), 0) << first.Output().substr(at);

  // It opens its stores again: nothing to transfer, no version added.
  Subprocess again;
  startOrvane(again);
  size_t end = passWith(again, 0, 0);
  EXPECT_THAT(again.Output().substr(0, end), Not(HasSubstr("cannot open db")));
  EXPECT_EQ(remoteEntry("Orvane", "after.txt").value("VersionId", 0), up.value("VersionId", 0));
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

// The service restarts after the last part of an upload and before the
// join, and forgets the upload on the way. The join of the next attempt is
// refused with a bad request: the stored upload is given up for a fresh
// one, and the file arrives whole, at the next pass.
TEST_F(EndToEndTest, AServiceRestartBeforeTheJoinLeadsToAFreshUpload) {
  const std::string servicePort = endpoint.substr(endpoint.rfind(':') + 1, endpoint.rfind("/api") - endpoint.rfind(':') - 1);
  auto startFake = [&](Subprocess& p, std::vector<std::string> extra) {
    std::vector<std::string> argv = {FAKECLOUD_BIN, "-port", servicePort, "-data", dir / "fakecloud"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(p.Start(argv, Subprocess::Environment({})));
    ASSERT_TRUE(p.WaitFor("other user ")) << p.Output();
  };
  // The fake of SetUp makes way for one that holds the join.
  fake.Signal(SIGINT);
  ASSERT_EQ(fake.Wait(), 0);
  Subprocess holding;
  startFake(holding, {"-hold", "/oss/complete-multipart-upload"});

  std::string content(300 << 10, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  std::filesystem::create_directories(dir / "local");
  WriteFile(dir / "local/report.bin", content);
  Subprocess orvane;
  startOrvane(orvane);
  ASSERT_TRUE(holding.WaitFor("held /oss/complete-multipart-upload", std::chrono::seconds(180)))
      << holding.Output() << orvane.Output();
  holding.Signal(SIGKILL);
  holding.Wait();
  const size_t at = orvane.Output().size();
  Subprocess restarted;
  startFake(restarted, {});

  bool arrived = false;
  size_t from = at;
  for (int pass = 0; pass < 4 && !arrived; ++pass) {
    ASSERT_TRUE(orvane.WaitFor("merge is finished", std::chrono::seconds(180), from, &from))
        << orvane.Output().substr(at);
    arrived = remoteEntry("Orvane", "report.bin").is_object();
  }
  ASSERT_TRUE(arrived) << orvane.Output().substr(at);
  EXPECT_EQ(curl({base + "/other-user/file?path=Orvane/report.bin"}), content);
  const std::string log = orvane.Output().substr(at);
  EXPECT_THAT(log, HasSubstr("UploadId and ObjectKey"));
  EXPECT_THAT(log, HasSubstr("starting a fresh upload"));
  EXPECT_EQ(curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(port) + "/api/stop"}),
            R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(orvane.Wait(), 0);
  restarted.Signal(SIGINT);
  EXPECT_EQ(restarted.Wait(), 0);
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
    EXPECT_TRUE(failing.WaitFor("enter merge-engine stop function", std::chrono::seconds(1), at))
        << failing.Output().substr(at);
  }
}

}  // namespace
}  // namespace orvane
