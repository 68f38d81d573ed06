// orvane as a running process with its transfer queue, driven over its
// control API (curl) against the fake service of this test: deleting one
// member of a running bundle leaves the others to finish; a request
// answered "OK" and then killed is scanned after the restart; a download
// paused or killed half way goes on from the bytes it kept, with the
// version it was asked for; a start asked for a running download holds up
// none behind it; two downloads are never given one target; a deleted
// download leaves no temporary file; a bundle cut by a kill is not sent
// twice.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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

// Whether `entry` is a temporary file of a download of `name`: the hidden
// ".<name>.<task>.__download__" beside it.
bool isTempOf(const fs::path& entry, const std::string& name) {
  const std::string n = entry.filename().string();
  return n.starts_with("." + name + ".") && n.ends_with(".__download__");
}

// Waits, on the file system's own notices, until a temporary file of a
// download of `name` in `folder` holds at least `size` bytes; its path, or
// an empty one when that did not happen within the guard time.
fs::path waitForTemp(const fs::path& folder, const std::string& name, int64_t size) {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return {};
  int watch = -1;  // the folder may be made by the download itself
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  fs::path reached;
  for (;;) {
    if (watch < 0) watch = inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      struct stat st {};
      if (isTempOf(e.path(), name) && ::stat(e.path().c_str(), &st) == 0 && st.st_size >= size) reached = e.path();
    }
    if (!reached.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int64_t wait = watch < 0 ? std::min<int64_t>(left.count(), 50) : left.count();
    if (::poll(&p, 1, static_cast<int>(wait)) > 0) {
      char buf[4096];
      (void)!::read(fd, buf, sizeof buf);
    }
  }
  ::close(fd);
  return reached;
}

// The names in a local folder.
std::set<std::string> localNames(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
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

  // Asks for the download of `id` into `folder` and waits until its
  // temporary file holds the first MiB of `name`; the service stalls the
  // rest until the returned gate opens, and then ends the connection.
  std::shared_ptr<fakecloud::Gate> downloadHalf(int64_t id, const fs::path& folder, const std::string& name) {
    auto stall = std::make_shared<fakecloud::Gate>();
    cloud_->InjectFault("/download/file", fakecloud::Fault{.CutAfter = kMiB, .StallGate = stall}, 1);
    Json down = api("/api/file/download", {{"Src", {{{"RemoteFileId", id}}}}, {"Dest", {{"Path", folder}}}});
    EXPECT_EQ(down["Code"], 0) << down;
    EXPECT_FALSE(waitForTemp(folder, name, kMiB).empty());
    return stall;
  }
  // Pauses the one running download and waits until it has stopped; its
  // task id.
  uint64_t pauseTheRunningDownload(Subprocess& p) {
    Json running = tasks("down", "running");
    EXPECT_EQ(running.size(), 1u) << running;
    if (running.size() != 1) return 0;
    const uint64_t task = running[0]["TaskId"];
    const size_t mark = p.Mark();
    EXPECT_EQ(api("/api/file/stopTask", {{"Direction", "down"}, {"TaskId", task}})["Code"], 0);
    waitLines(p, "down-task fail", 1, mark);
    return task;
  }

  // While another download is held at the service by `hold`, from `from`
  // in p's output on: asks for the download of `id` into `folder`, waits
  // for it to succeed, lets the held one go and waits for that too.
  void downloadBesideTheHeldOne(Subprocess& p, fakecloud::Gate& hold, int64_t id, const fs::path& folder,
                                size_t from = 0) {
    Json down = api("/api/file/download", {{"Src", {{{"RemoteFileId", id}}}}, {"Dest", {{"Path", folder}}}});
    ASSERT_EQ(down["Code"], 0) << down;
    const size_t at = waitLines(p, "down-task success", 1, from);
    hold.Open();
    waitLines(p, "down-task success", 1, at);
  }
  // The folder holds exactly these files, with these contents, and no
  // download is left.
  void expectFiles(const fs::path& folder, const std::map<std::string, std::string>& files) {
    std::set<std::string> names;
    for (const auto& [name, content] : files) {
      names.insert(name);
      EXPECT_TRUE(ReadFile(folder / name) == content) << name;
    }
    EXPECT_EQ(localNames(folder), names);
    EXPECT_EQ(unfinishedOnceSettled("down"), Json::array());
  }

  // A local folder "batch" of `n` small files; their names.
  std::set<std::string> makeBatch(int n) {
    std::set<std::string> names;
    fs::create_directories(dir / "batch");
    for (int i = 0; i < n; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      WriteFile(dir / ("batch/" + name), "content of " + name);
      names.insert(name);
    }
    return names;
  }
  // Uploads "batch" into the remote root with the first call to `route`
  // held at the service until the returned gate opens; returns once it is
  // held.
  std::shared_ptr<fakecloud::Gate> uploadBatchHeldAt(const std::string& route) {
    auto gate = std::make_shared<fakecloud::Gate>();
    cloud_->InjectFault(route, fakecloud::Fault{.Hold = gate}, 1);
    Json up = api("/api/file/upload", {{"Src", {{{"Path", dir / "batch"}}}}, {"Dest", {{"RemoteFileId", 0}}}});
    EXPECT_EQ(up["Code"], 0) << up;
    gate->WaitArrived(1);
    return gate;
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
  std::set<std::string> names = makeBatch(kFiles);
  Subprocess orvane;
  start(orvane);
  // The bundle's first part is held at the service while one member is
  // deleted.
  std::shared_ptr<fakecloud::Gate> gate = uploadBatchHeldAt("/s3/part");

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
  std::shared_ptr<fakecloud::Gate> stall = downloadHalf(id, dir / "down", "big.bin");
  const size_t at = orvane.Mark();
  const uint64_t task = pauseTheRunningDownload(orvane);
  ASSERT_GT(task, 0u);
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
    ASSERT_FALSE(waitForTemp(dir / "down", "huge.bin", 105 * kMiB).empty());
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

// A kill while many small downloads are on their way, some of them queued
// for a slot of the pool: after the restart every file arrives whole, once,
// and no temporary file is left behind.
TEST_F(TransferProcessTest, SmallDownloadsKilledMidRunAllArriveAfterTheRestart) {
  const int64_t folder = service_->AddFolder(fakecloud::Service::kRootId, "many");
  std::map<std::string, std::string> files;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    files[name] = libs::hash::RandomBytes(4096);
    downloads_->AddFile(folder, name, files[name]);
  }
  fs::create_directories(dir / "down");
  {
    Subprocess orvane;
    start(orvane);
    // One download is held at the service while the others go on.
    auto hold = std::make_shared<fakecloud::Gate>();
    cloud_->InjectFault("/download/file", fakecloud::Fault{.Hold = hold}, 10);
    Json down = api("/api/file/download", {{"Src", {{{"RemoteFileId", folder}}}}, {"Dest", {{"Path", dir / "down"}}}});
    ASSERT_EQ(down["Code"], 0) << down;
    waitLines(orvane, "down-task success", 20);
    kill(orvane);
    hold->Open();
  }
  Subprocess again;
  start(again);
  EXPECT_EQ(unfinishedOnceSettled("down"), Json::array());
  expectFiles(dir / "down/many", files);
}

// A file downloaded into a folder whose own download has not made that
// file yet (it exists only as a temporary file): the second task gets a
// name of its own, and each file holds its own content.
TEST_F(TransferProcessTest, ADownloadIntoAFolderStillDownloadingGetsANameOfItsOwn) {
  const std::string inFolder = libs::hash::RandomBytes(2 * kMiB);
  const std::string single = libs::hash::RandomBytes(2 * kMiB);
  const int64_t photos = service_->AddFolder(fakecloud::Service::kRootId, "photos");
  downloads_->AddFile(photos, "a.jpg", inFolder);
  const int64_t other = service_->AddFolder(fakecloud::Service::kRootId, "other");
  const int64_t loose = downloads_->AddFile(other, "a.jpg", single);
  fs::create_directories(dir / "down");
  Subprocess orvane;
  start(orvane);
  // The folder's file is held at the service, with its temporary file
  // made; the folder's own task is done.
  auto hold = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/download/file", fakecloud::Fault{.Hold = hold}, 1);
  ASSERT_EQ(api("/api/file/download", {{"Src", {{{"RemoteFileId", photos}}}}, {"Dest", {{"Path", dir / "down"}}}})["Code"],
            0);
  hold->WaitArrived(1);
  ASSERT_FALSE(waitForTemp(dir / "down/photos", "a.jpg", 0).empty());
  const size_t at = waitLines(orvane, "down-task success", 1);
  ASSERT_NO_FATAL_FAILURE(downloadBesideTheHeldOne(orvane, *hold, loose, dir / "down/photos", at));
  expectFiles(dir / "down/photos", {{"a.jpg", inFolder}, {"a (1).jpg", single}});
}

// A download cut by a kill keeps its target after the restart: a download
// of another file of that name, asked for before the first one is done,
// gets a name of its own.
TEST_F(TransferProcessTest, ATargetLeftByAKilledDownloadStaysTakenAfterTheRestart) {
  const std::string first = libs::hash::RandomBytes(2 * kMiB);
  const std::string second = libs::hash::RandomBytes(2 * kMiB);
  const int64_t a = downloads_->AddFile(fakecloud::Service::kRootId, "r.bin", first);
  const int64_t other = service_->AddFolder(fakecloud::Service::kRootId, "other");
  const int64_t b = downloads_->AddFile(other, "r.bin", second);
  fs::create_directories(dir / "down");
  {
    Subprocess orvane;
    start(orvane);
    std::shared_ptr<fakecloud::Gate> stall = downloadHalf(a, dir / "down", "r.bin");
    kill(orvane);
    stall->Open();
  }
  // After the restart the first download is held at the service until the
  // second one is done.
  auto hold = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/download/file", fakecloud::Fault{.Hold = hold}, 1);
  Subprocess again;
  start(again);
  hold->WaitArrived(1);
  ASSERT_NO_FATAL_FAILURE(downloadBesideTheHeldOne(again, *hold, b, dir / "down"));
  expectFiles(dir / "down", {{"r.bin", first}, {"r (1).bin", second}});
}

// A paused download whose file gets a newer version meanwhile goes on
// after a restart with the version it was asked for, checked against that
// version's own digest.
TEST_F(TransferProcessTest, APausedDownloadFinishesWithTheVersionAskedForAfterANewerOneCame) {
  const std::string asked = libs::hash::RandomBytes(2 * kMiB);
  const int64_t id = downloads_->AddFile(fakecloud::Service::kRootId, "v.bin", asked);
  fs::create_directories(dir / "down");
  {
    Subprocess orvane;
    start(orvane);
    std::shared_ptr<fakecloud::Gate> stall = downloadHalf(id, dir / "down", "v.bin");
    const uint64_t task = pauseTheRunningDownload(orvane);
    ASSERT_GT(task, 0u);
    stall->Open();
    downloads_->AddVersion(id, "a newer version, of another size and digest");
    // Resumed by hand, held at the service, and killed there: it goes on
    // once more after the restart.
    auto hold = std::make_shared<fakecloud::Gate>();
    cloud_->InjectFault("/download/file", fakecloud::Fault{.Hold = hold}, 1);
    ASSERT_EQ(api("/api/file/startTask", {{"Direction", "down"}, {"TaskId", task}})["Code"], 0);
    hold->WaitArrived(1);
    kill(orvane);
    hold->Open();
  }
  // It was running when the process died, so it goes on by itself.
  Subprocess again;
  start(again);
  waitLines(again, "down-task success", 1);
  EXPECT_TRUE(ReadFile(dir / "down/v.bin") == asked);
  EXPECT_EQ(localNames(dir / "down"), (std::set<std::string>{"v.bin"}));
}

// A paused download that is deleted, alone or with all others, leaves no
// temporary file in the user's folder.
TEST_F(TransferProcessTest, DeletingAPausedDownloadRemovesItsTemporaryFile) {
  const std::string content = libs::hash::RandomBytes(2 * kMiB);
  const int64_t id = downloads_->AddFile(fakecloud::Service::kRootId, "p.bin", content);
  Subprocess orvane;
  start(orvane);
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "delete all" : "delete one");
    const fs::path down = dir / (all ? "down-all" : "down-one");
    fs::create_directories(down);
    std::shared_ptr<fakecloud::Gate> stall = downloadHalf(id, down, "p.bin");
    const uint64_t task = pauseTheRunningDownload(orvane);
    ASSERT_GT(task, 0u);
    stall->Open();
    ASSERT_EQ(tasks("down", "unfinished")[0]["TaskState"], "paused");
    Json deleted = all ? api("/api/file/cancelAllTask", {{"Direction", "down"}})
                       : api("/api/file/cancelTask", {{"Direction", "down"}, {"TaskId", task}});
    ASSERT_EQ(deleted["Code"], 0) << deleted;
    EXPECT_EQ(localNames(down), std::set<std::string>{});
    EXPECT_EQ(tasks("down", "unfinished"), Json::array());
  }
}

// A kill while a bundle's reply is on its way: after the restart what the
// service made from it is found there and not sent again, and what the
// bundle still lacks goes into the folder found.
TEST_F(TransferProcessTest, ABundleCutByAKillIsNotSentTwice) {
  const int kFiles = 250;  // more than one bundle takes
  const std::set<std::string> names = makeBatch(kFiles);
  {
    Subprocess orvane;
    start(orvane);
    // The service makes the bundle's entries; its reply is held until the
    // process is gone.
    std::shared_ptr<fakecloud::Gate> gate = uploadBatchHeldAt("/oss/create-small-file");
    kill(orvane);
    gate->Open();
  }
  const int64_t batch = remoteChild(fakecloud::Service::kRootId, "batch");
  ASSERT_GT(batch, 0);
  const size_t madeBefore = service_->Children(batch).size();
  ASSERT_GT(madeBefore, 0u);
  ASSERT_LT(madeBefore, static_cast<size_t>(kFiles));

  Subprocess again;
  start(again);
  waitLines(again, "up-task success", kFiles + 1);
  const Json left = unfinishedOnceSettled("up");
  EXPECT_EQ(left.size(), 0u) << (left.empty() ? Json() : left[0]);
  size_t batches = 0;
  for (int64_t id : service_->Children(fakecloud::Service::kRootId)) batches += service_->Get(id)->Name == "batch";
  EXPECT_EQ(batches, 1u);
  EXPECT_EQ(remoteNames(batch), names);
  EXPECT_EQ(service_->Children(batch).size(), static_cast<size_t>(kFiles)) << "no file stands twice";
  // Nothing of what the first bundle made was sent again.
  size_t resent = 0;
  for (const Json& body : bundles_->Bodies()) {
    std::function<void(const Json&)> count = [&](const Json& items) {
      for (const Json& item : items) {
        if (item["FileType"] == 0) ++resent;
        if (item.contains("Sub")) count(item["Sub"]);
      }
    };
    count(body["FileList"]);
  }
  EXPECT_EQ(resent, static_cast<size_t>(kFiles)) << "each file went in a bundle once";
}

}  // namespace
}  // namespace orvane
