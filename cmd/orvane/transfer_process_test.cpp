// orvane as a running process with its transfer queue, driven over its
// control API (curl) against the fake service of this test: deleting one
// member of a running bundle leaves the others to finish; a request
// answered "OK" and then killed is scanned after the restart; a download
// paused or killed half way goes on from the bytes it kept; a start asked
// for a running download holds up none behind it.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/win/test_support.h"
#include "libs/core/json.h"
#include "libs/hash/random.h"
#include "sdk/api/v3/test_env.h"
#include "testing/fakecloud/bundle_routes.h"
#include "testing/fakecloud/download_routes.h"
#include "testing/fakecloud/upload_routes.h"
#include "testing/subprocess/subprocess.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using subprocess::Subprocess;
using win::testsupport::ReadFile;
using win::testsupport::WriteFile;

constexpr int64_t kMiB = 1024 * 1024;

// Waits, on the file system's own notices, until the file holds at least
// `size` bytes; false when that did not happen within the guard time.
bool waitForSize(const fs::path& file, int64_t size) {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  inotify_add_watch(fd, file.parent_path().c_str(), IN_CREATE | IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool reached = false;
  for (;;) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_size >= size) {
      reached = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      (void)!::read(fd, buf, sizeof buf);
    }
  }
  ::close(fd);
  return reached;
}

class TransferProcessTest : public sdk::v3::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
    downloads_ = std::make_unique<fakecloud::Downloads>(*cloud_, *service_);
    bundles_ = std::make_unique<fakecloud::Bundles>(*cloud_, *service_);
    fs::create_directories(dir / "run");
  }
  // Starts orvane logged in to the fake, with no folder; the same
  // directories every time, so that a restart finds its queue again.
  void start(Subprocess& p) {
    std::vector<std::string> env = Subprocess::Environment(
        {"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir / "config", "XDG_RUNTIME_DIR=" + dir / "run",
         "XDG_DATA_HOME=" + dir / "data", "TMPDIR=" + dir.path(), std::string("ORVANE_PASSWORD=") + kPassword,
         "ORVANE_CLIENT_ID=" + cloud_->config().ClientID, "ORVANE_CLIENT_SECRET=" + cloud_->config().ClientSecret});
    ASSERT_TRUE(p.Start({ORVANE_BIN, "-endpoint", cloud_->Endpoint(), "-username", kUser, "-enable-websocket", "-port",
                         std::to_string(port), "-logtostderr"},
                        env));
    ASSERT_TRUE(p.WaitFor("listening on 127.0.0.1:")) << p.Output();
  }
  void kill(Subprocess& p) {
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }

  Json api(const std::string& route, const Json& body) {
    Subprocess c;
    EXPECT_TRUE(c.Start({"/usr/bin/curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                         body.dump(), "http://127.0.0.1:" + std::to_string(port) + route},
                        Subprocess::Environment({})));
    EXPECT_EQ(c.Wait(), 0) << c.Output();
    Result<Json> j = ParseJson(c.Output());
    EXPECT_TRUE(j) << c.Output();
    return j ? *j : Json();
  }
  Json tasks(const std::string& direction, const std::string& queue) {
    Json got = api("/api/file/list", {{"Direction", direction}, {"Queue", queue}, {"Size", 100000}});
    EXPECT_EQ(got["Code"], 0) << got;
    return got["Data"]["TaskList"];
  }

  // Waits for `n` log lines holding `text` from `from` on; the place after
  // the last one.
  size_t waitLines(Subprocess& p, const std::string& text, int n, size_t from = 0) {
    for (int i = 0; i < n; ++i) {
      if (!p.WaitFor(text, std::chrono::seconds(60), from, &from)) {
        ADD_FAILURE() << "line " << i + 1 << " of " << n << " with '" << text << "' never came";
        return from;
      }
    }
    return from;
  }

  // The unfinished tasks of the direction once none is left, or those left
  // after a minute. A task's success is logged before it is recorded, so
  // the last one logged may still be on its way into the store.
  Json unfinishedOnceSettled(const std::string& direction) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      Json left = tasks(direction, "unfinished");
      if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The names in a remote folder.
  std::set<std::string> remoteNames(int64_t folder) {
    std::set<std::string> out;
    for (int64_t id : service_->Children(folder)) out.insert(service_->Get(id)->Name);
    return out;
  }
  int64_t remoteChild(int64_t folder, const std::string& name) {
    for (int64_t id : service_->Children(folder)) {
      if (service_->Get(id)->Name == name) return id;
    }
    return 0;
  }

  // The Range headers of the download calls so far.
  std::vector<std::string> downloadRanges() {
    std::vector<std::string> out;
    for (const auto& c : cloud_->Calls()) {
      if (c.Path == "/download/file") out.push_back(sdk::v3::HeaderOf(c, "Range"));
    }
    return out;
  }

  win::testsupport::TempDir dir;
  int port = subprocess::FreeLoopbackPort();
  std::unique_ptr<fakecloud::Uploads> uploads_;
  std::unique_ptr<fakecloud::Downloads> downloads_;
  std::unique_ptr<fakecloud::Bundles> bundles_;
};

TEST_F(TransferProcessTest, DeletingOneMemberOfARunningBundleLeavesTheOthersToFinish) {
  const int kFiles = 40;
  std::set<std::string> names;
  fs::create_directories(dir / "batch");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    WriteFile(dir / ("batch/" + name), "content of " + name);
    names.insert(name);
  }
  Subprocess orvane;
  start(orvane);
  // The bundle's first part is held at the service while one member is
  // deleted.
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/s3/part", fakecloud::Fault{.Hold = gate}, 1);
  Json up = api("/api/file/upload", {{"Src", {{{"Path", dir / "batch"}}}}, {"Dest", {{"RemoteFileId", 0}}}});
  ASSERT_EQ(up["Code"], 0) << up;
  gate->WaitArrived(1);

  Json running = tasks("up", "running");
  ASSERT_EQ(running.size(), static_cast<size_t>(kFiles + 1)) << running;
  uint64_t victim = 0;
  std::string victimName;
  for (const Json& t : running) {
    if (t["FileType"] == 0) {
      victim = t["TaskId"];
      victimName = fs::path(t["LocalPath"].get<std::string>()).filename();
      break;
    }
  }
  ASSERT_GT(victim, 0u);
  Json cancelled = api("/api/file/cancelTask", {{"Direction", "up"}, {"TaskId", victim}});
  ASSERT_EQ(cancelled["Code"], 0) << cancelled;
  gate->Open();

  // The folder and every other file arrive; only the deleted one is gone.
  waitLines(orvane, "up-task success", kFiles);
  const int64_t batch = remoteChild(fakecloud::Service::kRootId, "batch");
  ASSERT_GT(batch, 0);
  names.erase(victimName);
  EXPECT_EQ(remoteNames(batch), names);
  EXPECT_EQ(unfinishedOnceSettled("up"), Json::array());
  const std::string out = orvane.Output();
  size_t deletedLines = 0;
  for (size_t at = out.find("task deleted in db: task-detail"); at != std::string::npos;
       at = out.find("task deleted in db: task-detail", at + 1)) {
    ++deletedLines;
  }
  EXPECT_EQ(deletedLines, 1u) << out;
}

TEST_F(TransferProcessTest, ARequestAnsweredAndThenKilledIsScannedAfterTheRestart) {
  const int kSources = 300;
  Json src = Json::array();
  fs::create_directories(dir / "many");
  for (int i = 0; i < kSources; ++i) {
    const fs::path f = dir / ("many/s" + std::to_string(i) + ".txt");
    WriteFile(f, "source " + std::to_string(i));
    src.push_back({{"Path", f.string()}});
  }
  const int64_t dest = service_->AddFolder(fakecloud::Service::kRootId, "dest");
  {
    Subprocess orvane;
    start(orvane);
    // The scan stops at its first look at the destination; the process
    // dies there, after the request was answered.
    auto gate = std::make_shared<fakecloud::Gate>();
    cloud_->InjectFault("/file/metadata", fakecloud::Fault{.Hold = gate}, 1);
    Json up = api("/api/file/upload", {{"Src", src}, {"Dest", {{"RemoteFileId", dest}}}});
    ASSERT_EQ(up["Code"], 0) << up;
    gate->WaitArrived(1);
    kill(orvane);
    gate->Open();
  }
  Subprocess again;
  start(again);
  waitLines(again, "up-task success", kSources);
  EXPECT_EQ(remoteNames(dest).size(), static_cast<size_t>(kSources));
  EXPECT_EQ(unfinishedOnceSettled("up"), Json::array());
}

TEST_F(TransferProcessTest, APausedDownloadGoesOnFromTheBytesItKept) {
  const std::string content = libs::hash::RandomBytes(2 * kMiB);
  const int64_t id = downloads_->AddFile(fakecloud::Service::kRootId, "big.bin", content);
  fs::create_directories(dir / "down");
  Subprocess orvane;
  start(orvane);
  auto stall = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/download/file", fakecloud::Fault{.CutAfter = kMiB, .StallGate = stall}, 1);
  Json down = api("/api/file/download", {{"Src", {{{"RemoteFileId", id}}}}, {"Dest", {{"Path", dir / "down"}}}});
  ASSERT_EQ(down["Code"], 0) << down;
  ASSERT_TRUE(waitForSize(dir / "down/.big.bin.__download__", kMiB));

  Json running = tasks("down", "running");
  ASSERT_EQ(running.size(), 1u) << running;
  const uint64_t task = running[0]["TaskId"];
  ASSERT_EQ(api("/api/file/stopTask", {{"Direction", "down"}, {"TaskId", task}})["Code"], 0);
  size_t at = waitLines(orvane, "down-task fail", 1);
  stall->Open();
  ASSERT_EQ(api("/api/file/startTask", {{"Direction", "down"}, {"TaskId", task}})["Code"], 0);
  waitLines(orvane, "down-task success", 1, at);

  EXPECT_EQ(ReadFile(dir / "down/big.bin"), content);
  EXPECT_THAT(downloadRanges(), ::testing::ElementsAre("bytes=0-" + std::to_string(2 * kMiB - 1),
                                                       "bytes=" + std::to_string(kMiB) + "-" +
                                                           std::to_string(2 * kMiB - 1)));
}

// A start asked for a download that is running leaves it to its runner:
// the downloads queued behind it run meanwhile, not after it.
TEST_F(TransferProcessTest, StartingARunningDownloadHoldsUpNoDownloadBehindIt) {
  const std::string bigContent = libs::hash::RandomBytes(kMiB);
  const int64_t big = downloads_->AddFile(fakecloud::Service::kRootId, "big.bin", bigContent);
  const int64_t folder = service_->AddFolder(fakecloud::Service::kRootId, "small");
  const int kSmall = 20;
  for (int i = 0; i < kSmall; ++i) downloads_->AddFile(folder, "s" + std::to_string(i) + ".txt", "small " + std::to_string(i));
  fs::create_directories(dir / "down");
  Subprocess orvane;
  start(orvane);
  ASSERT_EQ(api("/api/file/setTransferTaskLimit", {{"UploadConcurrentLimit", 4}, {"DownloadConcurrentLimit", 4}})["Code"],
            0);
  // The big file's body is held at the service while the rest is asked for.
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/download/file", fakecloud::Fault{.Hold = gate}, 1);
  Json down = api("/api/file/download", {{"Src", {{{"RemoteFileId", big}}}}, {"Dest", {{"Path", dir / "down"}}}});
  ASSERT_EQ(down["Code"], 0) << down;
  gate->WaitArrived(1);
  Json running = tasks("down", "running");
  ASSERT_EQ(running.size(), 1u) << running;
  const uint64_t task = running[0]["TaskId"];
  ASSERT_EQ(api("/api/file/startTask", {{"Direction", "down"}, {"TaskId", task}})["Code"], 0);
  Json more = api("/api/file/download", {{"Src", {{{"RemoteFileId", folder}}}}, {"Dest", {{"Path", dir / "down"}}}});
  ASSERT_EQ(more["Code"], 0) << more;

  // The folder and each of its files, while the big one is still held.
  const size_t at = waitLines(orvane, "down-task success", kSmall + 1);
  EXPECT_FALSE(fs::exists(dir / "down/big.bin"));
  for (int i = 0; i < kSmall; ++i) {
    EXPECT_EQ(ReadFile(dir / ("down/small/s" + std::to_string(i) + ".txt")), "small " + std::to_string(i));
  }
  gate->Open();
  waitLines(orvane, "down-task success", 1, at);
  EXPECT_TRUE(ReadFile(dir / "down/big.bin") == bigContent);
  EXPECT_EQ(unfinishedOnceSettled("down"), Json::array());
}

TEST_F(TransferProcessTest, ADownloadKilledHalfWayGoesOnFromItsLastRecordAfterTheRestart) {
  // Progress is noted every 100 MiB, so the file is larger than that.
  const int64_t size = 110 * kMiB;
  const std::string content = libs::hash::RandomBytes(size);
  const int64_t id = downloads_->AddFile(fakecloud::Service::kRootId, "huge.bin", content);
  fs::create_directories(dir / "down");
  auto stall = std::make_shared<fakecloud::Gate>();
  {
    Subprocess orvane;
    start(orvane);
    cloud_->InjectFault("/download/file", fakecloud::Fault{.CutAfter = 105 * kMiB, .StallGate = stall}, 1);
    Json down = api("/api/file/download", {{"Src", {{{"RemoteFileId", id}}}}, {"Dest", {{"Path", dir / "down"}}}});
    ASSERT_EQ(down["Code"], 0) << down;
    ASSERT_TRUE(waitForSize(dir / "down/.huge.bin.__download__", 105 * kMiB));
    kill(orvane);
    stall->Open();
  }
  Subprocess again;
  start(again);
  waitLines(again, "down-task success", 1);
  EXPECT_TRUE(ReadFile(dir / "down/huge.bin") == content);
  std::vector<std::string> ranges = downloadRanges();
  ASSERT_EQ(ranges.size(), 2u);
  // The second request starts past the first 100 MiB, where the record
  // the killed process stored says its bytes are good.
  ASSERT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
  EXPECT_GT(std::stoll(ranges[1].substr(6)), 100 * kMiB) << ranges[1];
  EXPECT_TRUE(ranges[1].ends_with("-" + std::to_string(size - 1))) << ranges[1];
}

}  // namespace
}  // namespace orvane
