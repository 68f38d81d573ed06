#include "internal/pkg/sync/folder/folder_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/sync/db/common_db_leveldb.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/folder/folder_impl.h"
#include "internal/pkg/sync/folder/folder_test_util.h"
#include "internal/pkg/win/test_support.h"
#include "libs/async/thread_group.h"
#include "testing/fakeengine/fake_merge_engine.h"

namespace orvane::sync {
namespace {

using namespace std::chrono_literals;
using structs::NewPath;
using structs::Path;
namespace fs = std::filesystem;

const std::string kUid = "u-7";
const char kDiskFull[] = "write x: There is not enough space on the disk.";

// The status socket as the manager drives it.
class recordingStatusServer final : public FileStatusManager {
 public:
  void AddDirtyFile(const Path&, const Path&) override {}
  void DelDirtyFile(const Path&, const Path&) override {}
  void RegisterFolder(folderInfo info) override {
    std::lock_guard lk(mu);
    roots.insert(info.localRootPath.String());
  }
  Error Start() override { return {}; }
  void Stop() override {}
  void UnregisterFolder(const Path& root) override {
    std::lock_guard lk(mu);
    roots.erase(root.String());
  }
  OrvaneStatus getFileStatus(const std::string&) override { return 0; }
  std::set<std::string> Roots() {
    std::lock_guard lk(mu);
    return roots;
  }
  std::mutex mu;
  std::set<std::string> roots;
};

class quietWatcher final : public fileWatcher {
 public:
  void Stop() override {}
};

class FolderManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/folder_manager_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    fs::create_directories(tmp + "/stores");
    auto common = db::NewCommonDbLevelDb(tmp + "/common");
    ASSERT_TRUE(common.has_value());
    commonDb = *common;
    holder = std::make_shared<foldertest::fakeHolder>(commonDb, kUid, NewPath(tmp + "/stores"));
  }
  void TearDown() override {
    // The manager may be taken apart on another thread (when a callback of
    // its own held the last reference), and a folder too: everything that
    // uses the holder and the stores has ended before they go.
    manager.reset();
    {
      std::unique_lock lk(managersMu);
      managersGone.wait(lk, [&] { return liveManagers == 0; });
    }
    libs::BackgroundThreads().JoinAll();
    holder.reset();
    commonDb->Close();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  std::string Dir(const std::string& rel) {
    const std::string p = tmp + "/" + rel;
    fs::create_directories(p);
    return p;
  }
  structs::SyncConfig Config(const std::string& rel, int mode = 0, const std::string& remote = "/r",
                             bool newly = true) {
    structs::SyncConfig c;
    c.SyncMode = mode;
    c.LocalPath = NewPath(Dir(rel));
    c.RemotePath = structs::NewRemotePath(NewPath(remote), 5);
    c.NewlyCreate = newly;
    c.CreateTime = ++createTime;
    return c;
  }

  folderManagerOptions Options() {
    folderManagerOptions o;
    o.clock = clock;
    o.folder.clock = folderClock;
    o.folder.twoWay = [this](std::shared_ptr<folderHelper> helper, Holder&, discoveryFileCallback, fileFinishCallback,
                             errorHandle handle) {
      {
        std::lock_guard lk(mu);
        lastErrorHandle = handle;
        helpers[helper->GetLocalRootPath().String()] = helper;
      }
      return std::shared_ptr<MergeEngine>(NewEngine());
    };
    o.folder.oneWay = [this](oneWayEngineInput in) -> Result<std::shared_ptr<MergeEngine>> {
      ++oneWayBuilds;
      if (Error err = oneWayFailure()) return Fail(err);
      {
        std::lock_guard lk(mu);
        deleteAfterUpload.push_back(in.helper->GetFolderConfig().DeleteFileAfterUploaded);
      }
      auto engine = NewEngine();
      // The id a pass reads when it starts (the one-way engine stores its
      // session under it).
      engine->BeforeStartMerge([this, h = in.helper] {
        std::lock_guard lk(mu);
        idsAtStart.push_back(h->GetFolderId());
      });
      return std::shared_ptr<MergeEngine>(engine);
    };
    o.folder.newWatcher = [](const std::string&, fileWatcherCallback, const fileWatcherStatus&) {
      return Result<std::unique_ptr<fileWatcher>>(std::make_unique<quietWatcher>());
    };
    o.newFileStatusManager = [this] {
      auto s = std::make_unique<recordingStatusServer>();
      statusServer = s.get();
      return std::unique_ptr<FileStatusManager>(std::move(s));
    };
    o.isNetworkDrive = [this](const std::string& p) { return networkDrives.count(p) > 0; };
    o.newRemovalWatcher = [this](const std::string&, fileWatcherCallback cb, const fileWatcherStatus&) {
      std::lock_guard lk(mu);
      removalCallbacks.push_back(std::move(cb));
      return Result<std::unique_ptr<fileWatcher>>(std::make_unique<quietWatcher>());
    };
    return o;
  }
  std::shared_ptr<fakeengine::FakeMergeEngine> NewEngine() {
    auto e = std::make_shared<fakeengine::FakeMergeEngine>();
    std::lock_guard lk(mu);
    engines.push_back(e);
    return e;
  }
  // The holder as one manager holds it: its last copy goes when that
  // manager has been taken apart.
  std::shared_ptr<Holder> HolderForAManager() {
    {
      std::lock_guard lk(managersMu);
      ++liveManagers;
    }
    return std::shared_ptr<Holder>(holder.get(), [this, keep = holder](Holder*) {
      std::lock_guard lk(managersMu);
      if (--liveManagers == 0) managersGone.notify_all();
    });
  }
  Error Make(bool clear = false) {
    auto [m, err] = NewFolderManager(HolderForAManager(), [this](const FolderManagerStatus& s) {
      std::lock_guard lk(mu);
      handlerHeard.push_back(s);
    }, clear, Options());
    manager = m;
    return err;
  }
  Error oneWayFailure() {
    std::lock_guard lk(mu);
    return nextOneWayError;
  }
  void SetOneWayFailure(Error err) {
    std::lock_guard lk(mu);
    nextOneWayError = std::move(err);
  }
  // A stored one-way folder whose first build meets a full disk: its retry
  // task waits, and `removed` is the watch that tells it of removals.
  void StartOnAFullDisk(const structs::SyncConfig& cfg, fileWatcherCallback& removed) {
    ASSERT_TRUE(commonDb->SetSyncConfig(cfg).has_value());
    SetOneWayFailure(Error(kDiskFull));
    ASSERT_FALSE(Make());
    clock->BlockUntilSleepCalls(1);
    std::lock_guard lk(mu);
    ASSERT_EQ(removalCallbacks.size(), 1u);
    removed = removalCallbacks[0];
  }
  std::shared_ptr<folderHelper> HelperOf(const std::string& rel) {
    std::lock_guard lk(mu);
    return helpers[NewPath(tmp + "/" + rel).String()];
  }
  std::string StatusOf(const std::string& rel) {
    auto info = manager->FolderStatus(NewPath(tmp + "/" + rel));
    return info ? info->FolderStatus : "missing";
  }
  // Builds the manager over stored configurations (folders that are not
  // new report their real status at once).
  void Restore(std::vector<structs::SyncConfig> configs) {
    for (auto& c : configs) {
      c.NewlyCreate = false;
      ASSERT_TRUE(commonDb->SetSyncConfig(c).has_value());
    }
    ASSERT_FALSE(Make());
  }
  // A new two-way folder whose first pass runs; it ends only when the test
  // says so.
  std::shared_ptr<fakeengine::FakeMergeEngine> FolderInAPass(const std::string& rel) {
    EXPECT_FALSE(Make());
    EXPECT_FALSE(manager->CreateFolder(Config(rel, 0, "/r" + rel)));
    std::shared_ptr<fakeengine::FakeMergeEngine> engine;
    {
      std::lock_guard lk(mu);
      engine = engines.back();
    }
    folderClock->Advance(1ms);
    engine->WaitStarts(1);
    return engine;
  }
  // Yields until the condition holds (a bounded number of times).
  template <typename Fn>
  static bool Eventually(Fn fn) {
    for (int i = 0; i < 1000000; ++i) {
      if (fn()) return true;
      std::this_thread::yield();
    }
    return fn();
  }
  // Stops the manager and waits for its answer.
  void StopAndWait() {
    std::latch done(1);
    manager->Stop([&] { done.count_down(); });
    done.wait();
  }

  std::string tmp;
  std::shared_ptr<libs::FakeClock> clock = std::make_shared<libs::FakeClock>();
  std::shared_ptr<libs::FakeClock> folderClock = std::make_shared<libs::FakeClock>();
  std::shared_ptr<db::commonDbLevelDbImpl> commonDb;
  std::shared_ptr<foldertest::fakeHolder> holder;
  std::shared_ptr<FolderManager> manager;
  std::map<std::string, std::shared_ptr<folderHelper>> helpers;  // by local root
  recordingStatusServer* statusServer = nullptr;
  std::set<std::string> networkDrives;
  std::atomic<int> oneWayBuilds{0};
  int64_t createTime = 100;

  std::mutex managersMu;
  std::condition_variable managersGone;
  int liveManagers = 0;  // guarded by managersMu

  std::mutex mu;
  Error nextOneWayError;
  std::vector<std::shared_ptr<fakeengine::FakeMergeEngine>> engines;
  std::vector<bool> deleteAfterUpload;
  std::vector<fileWatcherCallback> removalCallbacks;
  errorHandle lastErrorHandle;
  std::vector<uint64_t> idsAtStart;
  std::vector<FolderManagerStatus> handlerHeard;
};

TEST_F(FolderManagerTest, OverlapRules) {
  struct Case {
    std::string name;
    // The existing folder: local root, mode, remote root.
    std::string eLocal;
    int eMode;
    std::string eRemote;
    // The new one.
    std::string nLocal;
    int nMode;
    std::string nRemote;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"inside an existing root", "a", 2, "/r1", "a/b", 1, "/r2", "本地父目录已经在同步中"},
      {"around an existing root", "a/b", 0, "/r1", "a", 2, "/r2", "本地子目录已经在同步中"},
      {"the same root", "a", 0, "/r1", "a", 0, "/r2", "本地本目录已经在同步中"},
      {"two-way pair on one remote root", "a", 0, "/r", "b", 0, "/r", "云端本目录已经在同步中"},
      {"two-way below a two-way remote root", "a", 0, "/r", "b", 0, "/r/x", "云端父目录已经在同步中"},
      {"two-way above a two-way remote root", "a", 0, "/r/x", "b", 0, "/r", "云端子目录已经在同步中"},
      {"a download folder on a two-way remote root", "a", 0, "/r", "b", 2, "/r", ""},
      {"a two-way folder on a one-way remote root", "a", 1, "/r", "b", 0, "/r", ""},
      {"a sibling whose name only starts alike", "a", 0, "/r", "ab", 0, "/rb", ""},
      {"a link into an existing root", "a", 0, "/r1", "@link-into-a", 0, "/r2", "本地父目录已经在同步中"},
      {"a link to an existing root", "a", 0, "/r1", "@link-to-a", 0, "/r2", "本地本目录已经在同步中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Make());
    ASSERT_FALSE(manager->CreateFolder(Config(c.eLocal, c.eMode, c.eRemote)));
    Dir("a/inner");
    fs::create_directory_symlink(tmp + "/a/inner", tmp + "/link-into-a");
    fs::create_directory_symlink(tmp + "/a", tmp + "/link-to-a");
    structs::SyncConfig n = Config("x", c.nMode, c.nRemote);
    n.LocalPath = c.nLocal[0] == '@' ? NewPath(tmp + "/" + c.nLocal.substr(1)) : NewPath(Dir(c.nLocal));
    const Error err = manager->CreateFolder(n);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(manager->FoldersStatus().size(), 2u);
    } else {
      EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
      EXPECT_EQ(manager->FoldersStatus().size(), 1u);
      // With IgnoreExistError the overlap is no error, and nothing is made.
      n.IgnoreExistError = true;
      EXPECT_FALSE(manager->CreateFolder(n));
      EXPECT_EQ(manager->FoldersStatus().size(), 1u);
    }
    StopAndWait();
    TearDown();
    SetUp();
  }
}

// A new folder's first build clears old stores at its store directory; when
// that directory is another folder's, the request is refused before anything
// is moved, and the other folder keeps its stores.
TEST_F(FolderManagerTest, AStoreDirectoryAnotherFolderUsesIsRefusedBeforeAnythingIsRemoved) {
  win::testsupport::ScopedEnv trash("XDG_DATA_HOME", tmp + "/data");
  struct Case {
    std::string name;
    std::string existingDbDir;  // "" keeps the stores in the existing root "a"
    std::string newDbDir;       // relative to tmp
  };
  const std::vector<Case> cases = {
      {"the same store directory", "dbs", "dbs"},
      {"the same one through a link", "dbs", "dbs-link"},
      {"the other folder's root, where it keeps its stores", "", "a"},
      {"a store directory that is the new folder's own root", "b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Make());
    structs::SyncConfig e = Config("a", 0, "/ra");
    if (!c.existingDbDir.empty()) e.FolderDbDir = NewPath(Dir(c.existingDbDir));
    ASSERT_FALSE(manager->CreateFolder(e));
    fs::create_directory_symlink(tmp + "/dbs", tmp + "/dbs-link");
    const std::string stores = (c.existingDbDir.empty() ? tmp + "/a" : tmp + "/" + c.existingDbDir);

    structs::SyncConfig n = Config("b", 0, "/rb");
    if (!c.newDbDir.empty()) n.FolderDbDir = NewPath(tmp + "/" + c.newDbDir);
    n.RemoveOldDb = true;
    const Error err = manager->CreateFolder(n);
    EXPECT_TRUE(err);
    EXPECT_NE(err.Message().find("sync database"), std::string::npos) << err.Message();
    EXPECT_EQ(manager->FoldersStatus().size(), 1u);
    EXPECT_TRUE(fs::is_directory(stores + "/.sync-l-" + kUid + ".db"));
    EXPECT_TRUE(fs::is_directory(stores + "/.task-l-" + kUid + ".db"));
    EXPECT_FALSE(fs::exists(tmp + "/data/Trash/files"));
    StopAndWait();
    TearDown();
    SetUp();
  }
}

// A new folder starts its first pass on its own, 1 ms after its build;
// however slow the rest of the creation is, that pass already carries the
// folder's id.
TEST_F(FolderManagerTest, TheFirstPassOfANewFolderKnowsTheFoldersId) {
  // Whenever the common store is asked for once a folder has been built, the
  // first pass comes due first.
  holder->beforeCommonDb = [this] {
    std::shared_ptr<fakeengine::FakeMergeEngine> built;
    {
      std::lock_guard lk(mu);
      if (engines.empty() || !idsAtStart.empty()) return;
      built = engines.back();
    }
    folderClock->Advance(1ms);
    built->WaitStarts(1);
  };
  ASSERT_FALSE(Make());
  ASSERT_FALSE(manager->CreateFolder(Config("up", 1, "/r")));
  const uint64_t id = manager->FolderStatus(NewPath(tmp + "/up"))->FolderId;
  ASSERT_GT(id, 0u);
  folderClock->Advance(1ms);
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(engines.empty());
  }
  engines.back()->WaitStarts(1);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(idsAtStart, std::vector<uint64_t>{id});
  }
  engines.back()->Finish();
  StopAndWait();
}

TEST_F(FolderManagerTest, OfTwoConcurrentCreatesOfOneRootExactlyOneWins) {
  ASSERT_FALSE(Make());
  for (int round = 0; round < 5; ++round) {
    const std::string rel = "c" + std::to_string(round);
    structs::SyncConfig a = Config(rel, 0, "/ra" + std::to_string(round));
    structs::SyncConfig b = Config(rel + "/sub", 0, "/rb" + std::to_string(round));
    std::latch go(2);
    Error ea, eb;
    std::thread ta([&] { go.arrive_and_wait(); ea = manager->CreateFolder(a); });
    std::thread tb([&] { go.arrive_and_wait(); eb = manager->CreateFolder(b); });
    ta.join();
    tb.join();
    EXPECT_NE(!ea, !eb) << ea.Message() << " / " << eb.Message();
  }
  EXPECT_EQ(manager->FoldersStatus().size(), 5u);
  auto stored = commonDb->GetSyncConfigs();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 5u);
  StopAndWait();
}

TEST_F(FolderManagerTest, RecreationBacksOffAndEndsOnStop) {
  // A stored one-way folder that cannot be built for a reason worth retrying.
  structs::SyncConfig cfg = Config("up", 1, "/r", false);
  ASSERT_TRUE(commonDb->SetSyncConfig(cfg).has_value());
  SetOneWayFailure(NewRetryableStop(Error("the service is busy")));
  ASSERT_FALSE(Make());
  EXPECT_EQ(oneWayBuilds.load(), 1);
  EXPECT_EQ(StatusOf("up"), "stopped");  // the error folder

  int64_t sleeps = 1;
  for (int64_t delay : {60, 120, 240, 480, 960, 1800, 1800}) {
    SCOPED_TRACE(delay);
    clock->BlockUntilSleepCalls(sleeps);
    const int before = oneWayBuilds.load();
    clock->Advance(std::chrono::seconds(delay - 1));
    EXPECT_EQ(oneWayBuilds.load(), before);
    clock->Advance(1s);
    clock->BlockUntilSleepCalls(++sleeps);
    EXPECT_EQ(oneWayBuilds.load(), before + 1);
  }
  StopAndWait();
  EXPECT_EQ(holder->releases.load(), 1);
  // The task ends at its wait once the manager stopped.
  EXPECT_TRUE(Eventually([&] { return clock->Sleepers() == 0; }));
}

TEST_F(FolderManagerTest, AFullDiskIsRetriedEarlyOnceARemovalLeavesEnoughSpace) {
  structs::SyncConfig cfg = Config("up", 1, "/r", false);
  fileWatcherCallback removed;
  ASSERT_NO_FATAL_FAILURE(StartOnAFullDisk(cfg, removed));
  // Too little space: the removal wakes the task, which looks once more a
  // moment later (the room of a removed file can show late), then waits
  // again.
  holder->account->freeSpace = 10485760;
  removed(cfg.LocalPath.String() + "/old");
  clock->BlockUntilSleepCalls(2);
  clock->Advance(2s);
  clock->BlockUntilSleepCalls(3);
  EXPECT_EQ(oneWayBuilds.load(), 1);
  // Enough: a try at once, which now succeeds, and the task ends.
  SetOneWayFailure({});
  holder->account->freeSpace = 10485761;
  removed(cfg.LocalPath.String() + "/old2");
  EXPECT_TRUE(Eventually([&] { return StatusOf("up") == "listening"; }));
  EXPECT_EQ(oneWayBuilds.load(), 2);
  StopAndWait();
}

TEST_F(FolderManagerTest, AFullDiskIsRetriedWhenTheRoomOfARemovalShowsLate) {
  structs::SyncConfig cfg = Config("up", 1, "/r", false);
  fileWatcherCallback removed;
  ASSERT_NO_FATAL_FAILURE(StartOnAFullDisk(cfg, removed));
  holder->account->freeSpace = 10485760;
  removed(cfg.LocalPath.String() + "/old");
  clock->BlockUntilSleepCalls(2);
  // The room shows after the notice, with no further removal.
  SetOneWayFailure({});
  holder->account->freeSpace = 10485761;
  clock->Advance(2s);
  EXPECT_TRUE(Eventually([&] { return StatusOf("up") == "listening"; }));
  EXPECT_EQ(oneWayBuilds.load(), 2);
  StopAndWait();
}

TEST_F(FolderManagerTest, AManualStopEndsTheRecreation) {
  structs::SyncConfig cfg = Config("up", 1, "/r", false);
  ASSERT_TRUE(commonDb->SetSyncConfig(cfg).has_value());
  SetOneWayFailure(NewRetryableStop(Error("the service is busy")));
  ASSERT_FALSE(Make());
  clock->BlockUntilSleepCalls(1);
  ASSERT_FALSE(manager->StopFolder(cfg.LocalPath, true, "手动停止", false, true, StoppedByManual));
  EXPECT_TRUE(Eventually([&] { return clock->Sleepers() == 0; }));
  clock->Advance(3600s);
  EXPECT_EQ(oneWayBuilds.load(), 1);
  StopAndWait();
}

TEST_F(FolderManagerTest, AFullDiskReplacesTheFolderAndStopWaitsForTheReplacedOne) {
  auto engine = FolderInAPass("a");
  errorHandle report;
  {
    std::lock_guard lk(mu);
    report = lastErrorHandle;
  }
  report(Error(kDiskFull));
  // The error folder takes the place; the folder it replaced is still
  // ending its pass.
  ASSERT_TRUE(Eventually([&] {
    auto info = manager->FolderStatus(NewPath(tmp + "/a"));
    return info && info->FolderStatus == "stopped";
  }));
  EXPECT_EQ(manager->FolderStatus(NewPath(tmp + "/a"))->FolderMsg, "本地存储不足");
  EXPECT_TRUE(statusServer->Roots().empty());
  std::atomic<int> answers{0};
  manager->Stop([&] { ++answers; });
  EXPECT_EQ(answers.load(), 0);
  EXPECT_EQ(manager->Status(), FolderManagerStopping);
  engine->Finish();
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(holder->releases.load(), 1);
}

// A folder made in this run that stops for a full disk comes back: by
// itself when the retry timer runs out, and at once when the user starts
// it. The re-created folder keeps the stores of the one it replaces.
TEST_F(FolderManagerTest, AFullDiskStopIsRetriedByItselfAndByAManualStart) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "a manual start" : "the retry timer");
    auto engine = FolderInAPass("a");
    const Path root = NewPath(tmp + "/a");
    errorHandle report;
    {
      std::lock_guard lk(mu);
      report = lastErrorHandle;
    }
    report(Error(kDiskFull));
    ASSERT_TRUE(Eventually([&] {
      auto info = manager->FolderStatus(root);
      return info && info->FolderStatus == "stopped" && info->FolderMsg == "本地存储不足";
    }));
    engine->Finish();  // the pass that met the full disk ends
    clock->BlockUntilSleepCalls(1);
    if (manual) {
      EXPECT_FALSE(manager->StartFolder(root, true, true));
    } else {
      clock->Advance(60s);
    }
    EXPECT_TRUE(Eventually([&] { return StatusOf("a") == "listening"; })) << StatusOf("a");
    // The folder registers with the status server just after it says so.
    EXPECT_TRUE(Eventually([&] { return statusServer->Roots().count(root.String()) > 0; }));
    // One folder, stored once, with the id it had.
    auto stored = commonDb->GetSyncConfigs();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(manager->FolderStatus(root)->FolderId, (*stored)[0].FolderId);
    StopAndWait();
    TearDown();
    SetUp();
  }
}

TEST_F(FolderManagerTest, NetworkLossStopsRunningFoldersAndResumesExactlyThose) {
  Restore({Config("a", 0, "/ra"), Config("b", 0, "/rb"), Config("c", 0, "/rc")});
  ASSERT_FALSE(manager->StopFolder(NewPath(tmp + "/c"), true, "手动停止", false, true, StoppedByManual));

  manager->stopAllDueToBrokenNetwork();
  EXPECT_EQ(StatusOf("a"), "stopped");
  EXPECT_EQ(StatusOf("b"), "stopped");
  EXPECT_EQ(manager->FolderStatus(NewPath(tmp + "/a"))->FolderMsg, "网络异常");

  holder->checker->NetworkBack();
  EXPECT_EQ(StatusOf("a"), "listening");
  EXPECT_EQ(StatusOf("b"), "listening");
  EXPECT_EQ(StatusOf("c"), "stopped");
  // A second return of the network starts nothing.
  ASSERT_FALSE(manager->StopFolder(NewPath(tmp + "/a"), false, "", false, true, StoppedByManual));
  holder->checker->NetworkBack();
  EXPECT_EQ(StatusOf("a"), "stopped");
  StopAndWait();
}

// A local root held back as emptied or replaced is confirmed only by a start
// the user asks for, never by the network coming back.
TEST_F(FolderManagerTest, OnlyAStartByHandConfirmsAHeldLocalRoot) {
  Restore({Config("a", 0, "/ra")});
  auto helper = HelperOf("a");
  ASSERT_NE(helper, nullptr);
  helper->HoldLocalRoot();

  manager->stopAllDueToBrokenNetwork();
  holder->checker->NetworkBack();
  ASSERT_EQ(StatusOf("a"), "listening");
  EXPECT_FALSE(helper->TakeAcceptLocalRoot());

  ASSERT_FALSE(manager->StopFolder(NewPath(tmp + "/a"), true, "手动停止", false, true, StoppedByManual));
  ASSERT_FALSE(manager->StartFolder(NewPath(tmp + "/a"), false, false));
  EXPECT_TRUE(helper->TakeAcceptLocalRoot());
  EXPECT_FALSE(helper->TakeAcceptLocalRoot());
  StopAndWait();
}

TEST_F(FolderManagerTest, StopAnswersEveryCallerOnceTheLastFolderStoppedAndRefusesNewFolders) {
  auto engine = FolderInAPass("a");

  std::atomic<int> answers{0};
  manager->Stop([&] { ++answers; });
  manager->Stop([&] { ++answers; });
  EXPECT_EQ(manager->Status(), FolderManagerStopping);
  EXPECT_EQ(answers.load(), 0);
  EXPECT_TRUE(manager->CreateFolder(Config("late", 0, "/rl")));
  EXPECT_TRUE(manager->StartFolder(NewPath(tmp + "/a"), true, true));

  engine->Finish();
  EXPECT_EQ(answers.load(), 2);
  EXPECT_EQ(manager->Status(), FolderManagerStopped);
  EXPECT_EQ(holder->releases.load(), 1);
  manager->Stop([&] { ++answers; });
  EXPECT_EQ(answers.load(), 3);
  EXPECT_EQ(holder->releases.load(), 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(handlerHeard, std::vector<FolderManagerStatus>{"stopped"});
}

TEST_F(FolderManagerTest, StopFolderGivesUpOnAFolderThatDoesNotStop) {
  auto engine = FolderInAPass("a");
  engine->SetStopMode(fakeengine::FakeMergeEngine::StopMode::Silent);
  // Persisting needs a stored configuration: a root without one fails
  // before any folder is looked at.
  EXPECT_TRUE(manager->StopFolder(NewPath(tmp + "/nowhere"), true, "手动停止", false, true, StoppedByManual));
  Error err;
  std::thread stopper([&] { err = manager->StopFolder(NewPath(tmp + "/a"), false, "", false, true, StoppedByManual); });
  for (int poll = 1; poll <= 21; ++poll) {
    clock->BlockUntilSleepCalls(poll);
    clock->Advance(500ms);
  }
  stopper.join();
  EXPECT_EQ(err.Message(), "停止同步失败");
  engine->SetStopMode(fakeengine::FakeMergeEngine::StopMode::AtOnce);
  engine->Report(MergeEngineStatusCanceled);
  StopAndWait();
}

TEST_F(FolderManagerTest, StopWithNoFoldersAnswersAtOnce) {
  ASSERT_FALSE(Make());
  EXPECT_TRUE(manager->FoldersStatus().empty());
  int answers = 0;
  manager->Stop([&] { ++answers; });
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(holder->releases.load(), 1);
  EXPECT_EQ(manager->Status(), FolderManagerStopped);
}

TEST_F(FolderManagerTest, ADestroyRacingStopEndsTheStop) {
  auto engine = FolderInAPass("a");
  std::latch stopped(1);
  manager->Stop([&] { stopped.count_down(); });
  std::thread destroyer([&] { (void)manager->DestroyFolder(NewPath(tmp + "/a")); });
  engine->WaitStops(2);
  engine->Finish();
  destroyer.join();
  stopped.wait();
  EXPECT_EQ(manager->Status(), FolderManagerStopped);
  EXPECT_EQ(holder->releases.load(), 1);
}

TEST_F(FolderManagerTest, RestoreBringsBackTheStoredFoldersAsTheyWere) {
  std::ofstream(tmp + "/config.ini") << "[backup]\ndelete_after_uploaded = true\n";
  holder->account->configFile = NewPath(tmp + "/config.ini");
  ASSERT_FALSE(Make());
  ASSERT_FALSE(manager->CreateFolder(Config("two", 0, "/r2")));
  ASSERT_FALSE(manager->CreateFolder(Config("up", 1, "/r1")));
  ASSERT_FALSE(manager->StopFolder(NewPath(tmp + "/two"), true, "手动停止", false, true, StoppedByManual));
  const folderArray before = manager->FoldersStatus();
  StopAndWait();
  manager.reset();

  ASSERT_FALSE(Make());
  const folderArray after = manager->FoldersStatus();
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].FolderId, before[i].FolderId);
    EXPECT_EQ(after[i].LocalRootPath, before[i].LocalRootPath);
  }
  EXPECT_EQ(StatusOf("two"), "stopped");
  EXPECT_EQ(StatusOf("up"), "listening");
  {
    // The mode-1 folder deletes after upload; its stored flag stays its own.
    std::lock_guard lk(mu);
    EXPECT_EQ(deleteAfterUpload, (std::vector<bool>{true, true}));
  }
  auto stored = commonDb->GetSyncConfig(NewPath(tmp + "/up"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->DeleteFileAfterUploaded);
  // The network's return does not start the folder the user stopped.
  holder->checker->NetworkBack();
  EXPECT_EQ(StatusOf("two"), "stopped");
  StopAndWait();

  // A value that is not a boolean: no folder, and an error.
  manager.reset();
  std::ofstream(tmp + "/config.ini") << "[backup]\ndelete_after_uploaded = maybe\n";
  EXPECT_TRUE(Make());
  EXPECT_TRUE(manager->FoldersStatus().empty());
}

TEST_F(FolderManagerTest, DestroyRemovesOnlyTheFoldersOwnStoreDirectory) {
  ASSERT_FALSE(Make());
  // A network-drive folder gets a store directory of its own, named with
  // its id.
  structs::SyncConfig net = Config("net", 0, "/rn");
  networkDrives.insert(net.LocalPath.String());
  ASSERT_FALSE(manager->CreateFolder(net));
  auto stored = commonDb->GetSyncConfig(net.LocalPath);
  ASSERT_TRUE(stored.has_value());
  const std::string dbDir = tmp + "/stores/" + folderDbDirName(net.LocalPath, stored->FolderId);
  EXPECT_EQ(stored->FolderDbDir.String(), dbDir);
  EXPECT_TRUE(fs::exists(dbDir + "/.sync-l-" + kUid + ".db"));

  // A store directory that names the synced folder itself (as a request
  // may say) is never removed.
  structs::SyncConfig own = Config("own", 0, "/ro");
  own.FolderDbDir = own.LocalPath;
  ASSERT_FALSE(manager->CreateFolder(own));
  std::ofstream(tmp + "/own/keep.txt") << "user data";

  EXPECT_FALSE(manager->DestroyFolder(net.LocalPath));
  EXPECT_FALSE(manager->DestroyFolder(own.LocalPath));
  EXPECT_FALSE(fs::exists(dbDir));
  EXPECT_TRUE(fs::exists(tmp + "/stores"));
  EXPECT_TRUE(fs::exists(tmp + "/own/keep.txt"));
  EXPECT_TRUE(manager->FoldersStatus().empty());
  EXPECT_TRUE(statusServer->Roots().empty());
  auto configs = commonDb->GetSyncConfigs();
  ASSERT_TRUE(configs.has_value());
  EXPECT_TRUE(configs->empty());
  StopAndWait();
}

TEST_F(FolderManagerTest, ChangeFolderPathChecksFirstAndKeepsTheId) {
  Restore({Config("old", 1, "/r"), Config("other", 0, "/ro")});
  const uint64_t id = manager->FolderStatus(NewPath(tmp + "/old"))->FolderId;

  // A missing root, and a root inside another folder: nothing changes.
  EXPECT_TRUE(manager->ChangeFolderPath(id, NewPath(tmp + "/missing")));
  EXPECT_TRUE(manager->ChangeFolderPath(id, NewPath(Dir("other/in"))));
  EXPECT_EQ(StatusOf("old"), "listening");
  // The folder cannot be built at the new root: the old one runs on.
  Dir("new");
  SetOneWayFailure(Error("no engine today"));
  EXPECT_TRUE(manager->ChangeFolderPath(id, NewPath(tmp + "/new")));
  EXPECT_EQ(StatusOf("old"), "listening");
  EXPECT_EQ(StatusOf("new"), "missing");
  SetOneWayFailure({});

  ASSERT_FALSE(manager->ChangeFolderPath(id, NewPath(tmp + "/new")));
  EXPECT_EQ(StatusOf("old"), "missing");
  EXPECT_EQ(StatusOf("new"), "listening");
  EXPECT_EQ(manager->FolderStatus(NewPath(tmp + "/new"))->FolderId, id);
  auto stored = commonDb->GetSyncConfig(NewPath(tmp + "/new"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->FolderId, id);
  auto gone = commonDb->GetSyncConfig(NewPath(tmp + "/old"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->FolderId, 0u);
  EXPECT_EQ(statusServer->Roots(), (std::set<std::string>{tmp + "/new", tmp + "/other"}));
  StopAndWait();
}

}  // namespace
}  // namespace orvane::sync
