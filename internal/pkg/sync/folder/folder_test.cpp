#include "internal/pkg/sync/folder/folder_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/pkg/sync/db/common_db_leveldb.h"
#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/db/task_repo_leveldb.h"
#include "internal/pkg/sync/folder/error_folder.h"
#include "libs/filetools/dir_lock.h"
#include "libs/clock/sleep_ticker.h"
#include "internal/pkg/sync/folder/folder_test_util.h"
#include "testing/fakeengine/fake_merge_engine.h"
#include "testing/fakeremote/faulty_local_fs.h"

namespace orvane::sync {
namespace {

using namespace std::chrono_literals;
using fakeengine::FakeMergeEngine;
using structs::NewPath;
using structs::Path;
namespace fs = std::filesystem;

const std::string kUid = "u-1";


// Judges an error whose text is "net" as a broken network.
class fakeNetworkChecker final : public NetworkChecker {
 public:
  bool AccumulateCheck(const Error& err) override {
    std::lock_guard lk(mu);
    outcomes.push_back(err ? err.Message() : "ok");
    return err && err.Message() == "net";
  }
  void RegisterBrokenCallback(std::function<void()>) override {}
  std::mutex mu;
  std::vector<std::string> outcomes;
};

// The watcher is gone once the folder drops it; its stop mark stays.
class fakeWatcher final : public fileWatcher {
 public:
  void Stop() override { stopped->store(true); }
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

struct madeWatcher {
  std::string status;
  fileWatcherCallback callback;
  std::shared_ptr<std::atomic<bool>> stopped;
};

// Records what the folder reports, and lets a test wait for it.
class reports {
 public:
  void add(const folderMsg& m) {
    std::lock_guard lk(mu_);
    msgs_.push_back(m);
    cv_.notify_all();
  }
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& m : msgs_) out.push_back(m.status.String());
    return out;
  }
  void waitFor(const FolderStatus& s) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      return std::any_of(msgs_.begin(), msgs_.end(), [&](const folderMsg& m) { return m.status == s; });
    });
  }
  void clear() {
    std::lock_guard lk(mu_);
    msgs_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<folderMsg> msgs_;
};

class eventLog final : public EventSender {
 public:
  void Send(Event e) override {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> folderStatuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Detail["Status"]["FolderStatus"].get<std::string>());
    return out;
  }
  std::mutex mu;
  std::vector<Event> events;
};

// Passes every call on and keeps the roots that were registered.
class rootRecordingLocalFs final : public LocalFs {
 public:
  explicit rootRecordingLocalFs(std::shared_ptr<LocalFs> inner) : in_(std::move(inner)) {}
  Error CheckFilenameLength(std::string_view p, bool isFile) override { return in_->CheckFilenameLength(p, isFile); }
  Error Chmod(const Path& p, uint32_t mode) override { return in_->Chmod(p, mode); }
  Result<std::unique_ptr<interceptor::File>> Create(const Path& p) override { return in_->Create(p); }
  Result<bool> FileExist(const Path& p) override { return in_->FileExist(p); }
  Result<structs::LocalFileInfo> GetFileInfo(const Path& p) override { return in_->GetFileInfo(p); }
  bool IsNoSuchFileError(const Error& e) override { return in_->IsNoSuchFileError(e); }
  bool IsOpenInExclusiveMode(const Path& p) override { return in_->IsOpenInExclusiveMode(p); }
  Result<std::vector<structs::LocalFileInfo>> List(const Path& p, ListProgress progress,
                                                   CancelCheck cancel) override {
    return in_->List(p, std::move(progress), std::move(cancel));
  }
  Error Mkdir(const Path& p) override { return in_->Mkdir(p); }
  Error Move(const Path& a, const Path& b) override { return in_->Move(a, b); }
  Result<std::unique_ptr<interceptor::File>> Open(const Path& p) override { return in_->Open(p); }
  Result<std::unique_ptr<interceptor::File>> OpenFile(const Path& p, int flags, uint32_t mode) override {
    return in_->OpenFile(p, flags, mode);
  }
  Error Remove(const Path& p) override { return in_->Remove(p); }
  Result<SyncRootHandle> RegisterSyncRoot(const Path& root) override {
    std::lock_guard lk(mu);
    roots.push_back(root);
    if (refuse) return Fail(Error("not a folder"));
    auto handle = std::make_shared<int>(1);
    held = handle;
    return SyncRootHandle(handle);
  }
  std::mutex mu;
  std::vector<Path> roots;
  bool refuse = false;
  std::weak_ptr<int> held;

 private:
  std::shared_ptr<LocalFs> in_;
};

struct buildOptions {
  bool paused = false;
  bool newlyCreated = false;
  bool watch = false;
  std::string scheduler{};
  std::vector<std::string> filterByNames{};
  int destroyAttempts = 30;
  std::function<void(const std::string&)> onRemove{};  // a failing remover for the store files
  std::shared_ptr<const IgnoreFileJudge> judge{};      // in place of the rules from filterByNames
  bool mayFail = false;                               // launch may fail
};

// Ignores names ending in ".log" and nothing else (the built-in rules hide
// every name that begins with a dot).
class logOnlyJudge final : public IgnoreFileJudge {
 public:
  bool IsIgnored(std::string_view name) const override { return name.ends_with(".log"); }
};

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/folder_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    root = tmp + "/root";
    fs::create_directories(root);
    fs::create_directories(tmp + "/trash");
    clock = std::make_shared<libs::FakeClock>();
    auto common = db::NewCommonDbLevelDb(tmp + "/common");
    ASSERT_TRUE(common.has_value()) << common.error().Message();
    commonDb = *common;
    localFs = std::make_shared<fakeremote::FaultyLocalFs>(root, tmp + "/trash");
    rootFs = std::make_shared<rootRecordingLocalFs>(localFs);
  }
  void TearDown() override {
    f.reset();
    if (commonDb) commonDb->Close();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  std::string dbPath() { return root + "/.sync-l-" + kUid + ".db"; }
  std::string taskPath() { return root + "/.task-l-" + kUid + ".db"; }

  void Build(buildOptions o = {}) {
    auto db = db::newMetadataDbUsingLevelDb(dbPath());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto tasks = db::newTaskRepoLevelDb(taskPath());
    ASSERT_TRUE(tasks.has_value()) << tasks.error().Message();
    metaDb = *db;

    config = {};
    config.FolderId = 7;
    config.LocalPath = NewPath(root);
    config.RemotePath = structs::NewRemotePath(NewPath("/remote/r"), 99);
    config.Paused = o.paused;
    config.NewlyCreate = o.newlyCreated;
    config.Msg = "stored msg";
    config.CreateTime = 1234;
    config.Scheduler = o.scheduler;
    config.AutoBackup = o.watch;
    config.FilterByNames = o.filterByNames;
    config.RemotePermission = structs::RemotePermissionLevel("read-write-delete");

    folderHelperInput hin;
    hin.config = config;
    hin.db = *db;
    hin.taskRepo = *tasks;
    hin.commonDb = commonDb;
    hin.ignoreFileJudge = o.judge ? o.judge : newIgnoreFileJudge(o.filterByNames);
    hin.clock = clock;
    auto view = newFolderHelper(std::move(hin));
    helper = view;

    folderInput in;
    in.config = config;
    in.helper = view;
    in.localFs = rootFs;
    in.account = std::make_shared<foldertest::fakeAccount>(kUid);
    in.networkChecker = netChecker;
    in.eventSender = &events;
    auto timer = newScheduleTimer(o.scheduler.empty() ? defaultSchedulerText(0) : o.scheduler, 0, clock);
    ASSERT_TRUE(timer.has_value());
    in.scheduler = std::move(*timer);
    in.watch = o.watch;
    in.newWatcher = [this](const std::string&, fileWatcherCallback cb, const fileWatcherStatus& status) {
      auto w = std::make_unique<fakeWatcher>();
      std::lock_guard lk(watchersMu);
      watchers.push_back({status, std::move(cb), w->stopped});
      return Result<std::unique_ptr<fileWatcher>>(std::move(w));
    };
    in.statusHandler = [this](const folderMsg& m) { manager.add(m); };
    in.networkIsBrokenCallback = [this] { ++networkBroken; };
    in.errHandler = [this](folder&, const Error& err) {
      {
        std::lock_guard lk(errorsMu);
        errors.push_back(err ? err.Message() : "none");
      }
      if (onError) onError();
    };
    in.clock = clock;
    in.destroyAttempts = o.destroyAttempts;
    in.removeAll = o.onRemove ? std::function<Error(const std::string&)>([o](const std::string& p) -> Error {
      o.onRemove(p);
      return Error("busy");
    })
                              : nullptr;
    f = folderImpl::newFolderImpl(std::move(in));
    view->setAppendChangedFile(f->appendChangedFileForView());
    f->attachEngine(engine);
    launched = f->launch();
    if (!o.mayFail) {
      ASSERT_TRUE(launched.ok()) << launched.Message();
    }
  }

  // A fresh folder, engine and stores in place of the present ones.
  void Rebuild(buildOptions o = {}) {
    f.reset();
    engine = std::make_shared<FakeMergeEngine>();
    fs::remove_all(dbPath());
    fs::remove_all(taskPath());
    Build(std::move(o));
  }

  // The first pass, started by the timer 1 ms after the build.
  void FirstPass() {
    clock->Advance(1ms);
    engine->WaitStarts(1);
    engine->WaitReported(1);  // "running", handled by the folder
  }
  // The timer of the folder waits for a deadline (the missing-files check
  // always sleeps too).
  void WaitTimerArmed() { clock->BlockUntilSleepers(2); }

  std::string tmp, root;
  std::shared_ptr<libs::FakeClock> clock;
  std::shared_ptr<db::commonDbLevelDbImpl> commonDb;
  std::shared_ptr<fakeremote::FaultyLocalFs> localFs;
  std::shared_ptr<rootRecordingLocalFs> rootFs;
  Error launched;
  std::shared_ptr<MetadataDb> metaDb;
  std::shared_ptr<folderHelperImpl> helper;
  std::shared_ptr<fakeNetworkChecker> netChecker = std::make_shared<fakeNetworkChecker>();
  std::shared_ptr<FakeMergeEngine> engine = std::make_shared<FakeMergeEngine>();
  structs::SyncConfig config;
  eventLog events;
  reports manager;
  std::mutex watchersMu;
  std::vector<madeWatcher> watchers;
  std::atomic<int> networkBroken{0};
  std::mutex errorsMu;
  std::vector<std::string> errors;
  std::function<void()> onError;  // runs inside the manager's error handler
  folderImplPtr f;
};

// ---- the folder status by engine report table ----

enum class Row { Listening, Scanning, Transferring, Stopping, Stopped, Destroying, Destroyed };

TEST_F(FolderTest, EngineReportTable) {
  // Expected folder status after each report; `stray` marks a pass the
  // folder did not ask for, which it stops on a task of its own. (The fake
  // engine, like the real one, does not keep "transferring" as its status,
  // so a stray "transferring" leaves an engine that runs no pass.)
  struct Cell {
    const char* to;
    bool stray = false;
    size_t events = 1;  // "folder-status" events the report brings
  };
  struct RowCase {
    Row row;
    const char* name;
    Cell idle, running, transferring, canceling, canceled;
  };
  const RowCase table[] = {
      {Row::Listening, "listening", {"listening"}, {"listening", true}, {"listening"}, {"listening", true},
       {"listening"}},
      // "running" while scanning: the pass start was shown already.
      {Row::Scanning, "scanning", {"listening"}, {"scanning", false, 0}, {"transferring"}, {"scanning"},
       {"listening"}},
      {Row::Transferring, "transferring", {"listening"}, {"transferring"}, {"transferring"}, {"transferring"},
       {"listening"}},
      {Row::Stopping, "stopping", {"stopping"}, {"stopping"}, {"stopping"}, {"stopping"}, {"stopped"}},
      {Row::Stopped, "stopped", {"stopped"}, {"stopped", true}, {"stopped"}, {"stopped", true}, {"stopped"}},
      {Row::Destroying, "destroying", {"destroying"}, {"destroying"}, {"destroying"}, {"destroying"},
       {"destroyed"}},
      {Row::Destroyed, "destroyed", {"destroyed"}, {"destroyed", true}, {"destroyed"}, {"destroyed", true},
       {"destroyed"}},
  };
  const FakeMergeEngine::Status columns[] = {MergeEngineStatusIdle, MergeEngineStatusRunning,
                                             MergeEngineStatusTransferring, MergeEngineStatusCanceling,
                                             MergeEngineStatusCanceled};
  for (const auto& r : table) {
    const Cell cells[] = {r.idle, r.running, r.transferring, r.canceling, r.canceled};
    for (size_t col = 0; col < 5; ++col) {
      SCOPED_TRACE(std::string(r.name) + " x " + columns[col].String());
      const bool paused = r.row == Row::Stopped || r.row == Row::Destroyed;
      Rebuild({.paused = paused});
      if (!paused) {
        if (r.row != Row::Listening) FirstPass();
        if (r.row == Row::Transferring) engine->Transfer();
        if (r.row == Row::Stopping || r.row == Row::Destroying) {
          engine->SetStopMode(FakeMergeEngine::StopMode::Silent);
          if (r.row == Row::Stopping) f->Stop("m", false, StoppedByManual);
          if (r.row == Row::Destroying) f->Destroy();
          engine->SetStopMode(FakeMergeEngine::StopMode::Contract);
        }
      } else if (r.row == Row::Destroyed) {
        f->Destroy();
        f->WaitUntilToDestroy();
      }
      ASSERT_EQ(f->Status().String(), r.name);
      const int stopsBefore = engine->StopCalls();
      const size_t eventsBefore = events.folderStatuses().size();
      engine->Report(columns[col]);
      EXPECT_EQ(f->Status().String(), cells[col].to);
      // One "folder-status" event per report, whether or not it changed
      // anything (a stray pass is stopped on a task that reports again).
      if (!cells[col].stray) {
        EXPECT_EQ(events.folderStatuses().size(), eventsBefore + cells[col].events);
      }
      if (cells[col].stray) engine->WaitStops(stopsBefore + 1);
      if (std::string(cells[col].to) == "destroyed") f->WaitUntilToDestroy();
    }
  }
}

TEST_F(FolderTest, StopWhileAPassIsStartingWaitsForTheStart) {
  // Window one: a Stop (or Destroy) that comes after the folder decided to
  // start a pass but before the engine started waits for the start and
  // then stops the pass it started.
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "stop");
    Rebuild();
    std::thread other;
    engine->BeforeStartMerge([&] {
      other = std::thread([&] {
        if (destroy) {
          f->Destroy();
        } else {
          f->Stop("m", false, StoppedByManual);
        }
      });
    });
    FirstPass();
    other.join();
    EXPECT_EQ(f->Status(), destroy ? FolderStatusDestroying : FolderStatusStopping);
    engine->Finish();
    EXPECT_EQ(f->Status(), destroy ? FolderStatusDestroyed : FolderStatusStopped);
    EXPECT_EQ(engine->Reported(), (std::vector<std::string>{"running", "canceling", "canceled"}));
    EXPECT_EQ(engine->ContractViolations(), 0);
    if (destroy) f->WaitUntilToDestroy();
  }
}

TEST_F(FolderTest, APassThatEndsAsTheStopArrivesStillStops) {
  // Window two: the pass ends on its own between the folder's "stopping"
  // and the engine's Stop.
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "stop");
    Rebuild();
    FirstPass();
    engine->BeforeStop([&] { engine->Finish(); });
    if (destroy) {
      f->Destroy();
      f->WaitUntilToDestroy();
    } else {
      f->Stop("m", false, StoppedByManual);
    }
    EXPECT_EQ(f->Status(), destroy ? FolderStatusDestroyed : FolderStatusStopped);
    EXPECT_EQ(engine->Reported(), (std::vector<std::string>{"running", "idle", "canceled"}));
  }
}

// ---- lifecycle ----

TEST_F(FolderTest, PendingStartRunsOnceTheEngineHasStopped) {
  Build();
  FirstPass();
  f->Stop("m", false, StoppedByManual);
  EXPECT_EQ(f->Status(), FolderStatusStopping);
  EXPECT_EQ(f->stoppedBy(), StoppedByManual);
  f->Start(false);
  EXPECT_EQ(f->Status(), FolderStatusStopping);
  EXPECT_EQ(f->stoppedBy(), "");
  engine->Finish();  // "canceled": stopped, then the pending start
  manager.waitFor(FolderStatusStopped);
  WaitTimerArmed();
  EXPECT_EQ(f->Status(), FolderStatusListening);
  clock->Advance(1ms);
  engine->WaitStarts(2);
  EXPECT_EQ(engine->ContractViolations(), 0);
}

TEST_F(FolderTest, DestroyWhilePausedDeletesTheStores) {
  Build({.paused = true});
  EXPECT_EQ(f->Status(), FolderStatusStopped);
  ASSERT_TRUE(fs::exists(dbPath()));
  f->Destroy();
  f->WaitUntilToDestroy();
  EXPECT_TRUE(f->IsDestroyed());
  EXPECT_TRUE(f->resourceClosed());
  EXPECT_FALSE(fs::exists(dbPath()));
  EXPECT_FALSE(fs::exists(taskPath()));
  EXPECT_EQ(manager.statuses(), (std::vector<std::string>{"destroying", "destroyed"}));  // each once
  // The timer is cancelled: a start asks for nothing that ever runs.
  f->Start(false);
  EXPECT_EQ(engine->Starts().size(), 0u);
  // Errors of jobs still ending are dropped.
  f->folderErrorHandle(Error("late"));
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(netChecker->outcomes.empty());
}

TEST_F(FolderTest, DestroyGivesUpOnAStoreThatCannotBeDeleted) {
  std::atomic<int> attempts{0};
  Build({.paused = true, .destroyAttempts = 3, .onRemove = [&](const std::string&) { ++attempts; }});
  libs::SleepTicker ticker(clock, 1s);
  f->Destroy();
  f->WaitUntilToDestroy();
  EXPECT_EQ(attempts.load(), 6);  // three for each store
}

TEST_F(FolderTest, DeepStopClosesTheStoresOnlyOnceThePassHasEnded) {
  Build({.watch = true});
  FirstPass();
  ASSERT_EQ(watchers.size(), 1u);
  std::vector<std::string> seen;
  std::mutex mu;
  engine->BeforeStop([&] {
    std::lock_guard lk(mu);
    seen.push_back("engine stop after " + manager.statuses().back());
  });
  f->Stop("disk full", true, StoppedByOthers);
  // The watcher goes at once, before "stopping" is reported, and "stopping"
  // comes before the engine is told.
  EXPECT_TRUE(watchers[0].stopped->load());
  EXPECT_TRUE(f->resourceClosed());
  EXPECT_EQ(seen, std::vector<std::string>{"engine stop after stopping"});
  // The pass still ending may use the stores.
  EXPECT_TRUE(metaDb->GetRecordByPath(NewPath("a")).has_value());
  engine->Finish();
  EXPECT_EQ(f->Status(), FolderStatusStopped);
  EXPECT_EQ(f->message(), "disk full");
  // Now they are closed, and a closed store answers with an error.
  EXPECT_FALSE(metaDb->GetRecordByPath(NewPath("a")).has_value());
  EXPECT_FALSE(metaDb->SetDirtyRecord(NewPath("a")).ok());

  // Stop on a stopped folder reports "stopped" again and changes nothing.
  manager.clear();
  f->Stop("again", false, StoppedByManual);
  EXPECT_EQ(manager.statuses(), std::vector<std::string>{"stopped"});
  EXPECT_EQ(f->message(), "disk full");
}

TEST_F(FolderTest, DeepStopOfAStoppedFolderClosesAtOnce) {
  Build({.paused = true});
  f->Stop("", true, StoppedByOthers);
  EXPECT_FALSE(metaDb->GetRecordByPath(NewPath("a")).has_value());
}

TEST_F(FolderTest, APausedFoldersWatcherListensAfterStart) {
  Build({.paused = true, .watch = true});
  ASSERT_EQ(watchers.size(), 1u);
  EXPECT_EQ(watchers[0].status, "paused");
  EXPECT_FALSE(f->hasListeningWatcher());
  f->Start(false);
  ASSERT_EQ(watchers.size(), 2u);
  EXPECT_EQ(watchers[1].status, "listening");
  EXPECT_TRUE(watchers[0].stopped->load());
  EXPECT_TRUE(f->hasListeningWatcher());
  // Its notices reach the next pass.
  fs::create_directories(root + "/d");
  watchers[1].callback(root + "/d/n.txt");
  WaitTimerArmed();
  clock->Advance(1ms);
  engine->WaitStarts(1);
  EXPECT_THAT(engine->Starts()[0], ::testing::Contains(NewPath("d/n.txt")));
}

TEST_F(FolderTest, FirstPassOfANewFolderShowsCreatedOnce) {
  Build({.newlyCreated = true});
  EXPECT_EQ(f->Status(), FolderStatusCreated);
  EXPECT_EQ(f->Info().FolderMsg, "stored msg");
  FirstPass();
  // The event of the pass start still shows "created", the manager hears
  // "scanning", and the report of "running" shows "scanning".
  EXPECT_EQ(events.folderStatuses(), (std::vector<std::string>{"created", "scanning"}));
  EXPECT_EQ(manager.statuses(), (std::vector<std::string>{"scanning", "scanning"}));
  EXPECT_EQ(engine->ForceFlags(), std::vector<bool>{true});
  {
    // Later passes start with one "scanning" event, not a second one for
    // the engine's "running".
    engine->Report(MergeEngineStatusIdle);
    WaitTimerArmed();
    const size_t before = events.folderStatuses().size();
    clock->Advance(std::chrono::hours(1));
    engine->WaitStarts(2);
    engine->WaitReported(3);
    auto after = events.folderStatuses();
    EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()), std::vector<std::string>{"scanning"});
  }
  // The event carries the root and the folder record.
  std::lock_guard lk(events.mu);
  const Json& d = events.events[0].Detail;
  EXPECT_EQ(events.events[0].EventType, "folder-status");
  EXPECT_EQ(d["LocalRootPath"], root);
  EXPECT_EQ(d["Status"]["FolderId"], 7);
  EXPECT_EQ(d["Status"]["RemoteRootPath"], "/remote/r");
  EXPECT_EQ(d["Status"]["RemoteRootPathID"], 99);
  EXPECT_TRUE(d["Status"]["ExcludePaths"].is_null());
}

TEST_F(FolderTest, MessageAfterAPass) {
  struct Case {
    const char* permission;
    int mode;
    const char* msg;
    const char* engineNote = "";
    int64_t failed = 3;
  };
  const Case cases[] = {
      {"read-write-delete", 0, "失败 3"},
      {"read", 0, "权限不足,只读状态"},
      {"read", 1, "失败 3"},
      // What the engine has to say of its pass is shown too.
      {"read", 1, "失败 3; 2 records skipped", "2 records skipped"},
      {"read-write-delete", 1, "2 records skipped", "2 records skipped", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.permission) + " mode " + std::to_string(c.mode) + " " + c.engineNote);
    Rebuild();
    helper->UpdateFolderConfig([&](structs::SyncConfig& cfg) {
      cfg.RemotePermission = structs::RemotePermissionLevel(c.permission);
      cfg.SyncMode = c.mode;
    });
    engine->SetPassNote(c.engineNote);
    FirstPass();
    helper->SetFolderInfo(FolderSummaryInfo{1, 2, 3, c.failed});
    engine->Finish();
    EXPECT_EQ(f->Status(), FolderStatusListening);
    EXPECT_EQ(f->Info().FolderMsg, c.msg);
  }
}

// ---- change notices and the after-pass cycle ----

TEST_F(FolderTest, ChangeNoticesThatAreDroppedAndKept) {
  Build({.judge = std::make_shared<logOnlyJudge>()});
  ASSERT_TRUE(f->AddExcludePath({NewPath("ex")}).ok());
  helper->AddTempExcludeFile("tmp.txt");
  ASSERT_TRUE(metaDb->SetBlacklist(Blacklist{"bl.txt", "fails", 1}).ok());
  for (const std::string& p : std::vector<std::string>{
           "/elsewhere/a.txt",                    // outside the root
           root + "/.sync-l-" + kUid + ".db/000003.log",  // the folder's own stores
           root + "/.task-l-" + kUid + ".db",
           root + "/.sync-" + kUid + ".db.backup",
           root + "/x.log",        // ignored by the folder's rules
           root + "/ex/inner.txt",  // excluded
           root + "/tmp.txt",       // written by a job just now
           // kept: user files whose names merely begin like the stores
           root + "/.sync-notes.txt", root + "/.tasks/a.txt", root + "/bl.txt", root + "/plain.txt"}) {
    f->receiveFileChange(p);
  }
  EXPECT_THAT(f->changedFilesForTest(),
              ::testing::ElementsAre(NewPath(".sync-notes.txt"), NewPath(".tasks/a.txt"), NewPath("bl.txt"),
                                     NewPath("plain.txt")));
  EXPECT_EQ(metaDb->IsInBlacklist(NewPath("bl.txt")).value(), false);

  // addFileChanges goes on after a dropped first path.
  f->addFileChanges({root + "/y.log", root + "/z.txt"});
  EXPECT_THAT(f->changedFilesForTest(), ::testing::Contains(NewPath("z.txt")));

  // The pass gets them all, as a fresh set.
  FirstPass();
  EXPECT_EQ(engine->Starts()[0].size(), 5u);
  EXPECT_TRUE(f->changedFilesForTest().empty());
}

TEST_F(FolderTest, ChangesDuringAPassWaitForTheNextOne) {
  Build();
  FirstPass();
  f->receiveFileChange(root + "/during.txt");
  engine->Finish();
  // No dirty path and no rescan: the next pass comes at the schedule's
  // time (20 s), not 2 s after the notice.
  WaitTimerArmed();
  clock->Advance(2s);
  clock->Advance(17s);
  EXPECT_EQ(engine->Starts().size(), 1u);
  clock->Advance(1s);
  engine->WaitStarts(2);
  EXPECT_THAT(engine->Starts()[1], ::testing::ElementsAre(NewPath("during.txt")));
}

TEST_F(FolderTest, DirtyPathsGoToTheNextPassUnlessHeldOpen) {
  Build();
  fs::create_directories(root + "/busy");
  fs::create_directories(root + "/free");
  std::ofstream(root + "/busy/f.doc") << "x";
  ASSERT_TRUE(metaDb->SetDirtyRecord(NewPath("busy/f.doc")).ok());
  ASSERT_TRUE(metaDb->SetDirtyRecord(NewPath("free")).ok());
  localFs->HoldExclusive("busy/f.doc", true);
  FirstPass();
  engine->Finish();
  // "free" is handed over: a pass 2 s later, entering it.
  WaitTimerArmed();
  clock->Advance(2s);
  engine->WaitStarts(2);
  EXPECT_THAT(engine->Starts()[1], ::testing::ElementsAre(NewPath("free/_FAKE_FILE_")));
  // The held file stays dirty; the processing mark of "free" is dropped
  // after the pass.
  engine->Finish();
  auto dirty = metaDb->GetAllDirtyRecords();
  ASSERT_TRUE(dirty.has_value());
  EXPECT_THAT(*dirty, ::testing::ElementsAre(NewPath("busy/f.doc")));
}

TEST_F(FolderTest, ARescanRequestBringsThePassForward) {
  Build();
  FirstPass();
  engine->SetNeedRescan(true);
  engine->Finish();
  WaitTimerArmed();
  clock->Advance(2s);
  engine->WaitStarts(2);
}

// Lock files left by a process killed in the middle of a pass are gone
// once the folder is built; one that is still held, and a user's file of
// that name, stay.
TEST_F(FolderTest, StaleLockFilesAreRemovedAtTheStart) {
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/held");
  for (const std::string d : {"", "/a", "/a/b"}) std::ofstream(root + d + "/.__lock__");
  fs::create_directories(root + "/mine");
  std::ofstream(root + "/mine/.__lock__") << "a user's notes";
  auto held = libs::filetools::New(root + "/held");
  ASSERT_TRUE(held);
  Build();
  for (const std::string d : {"", "/a", "/a/b"}) EXPECT_FALSE(fs::exists(root + d + "/.__lock__")) << d;
  EXPECT_TRUE(fs::exists(root + "/held/.__lock__"));
  EXPECT_TRUE(fs::exists(root + "/mine/.__lock__"));
  EXPECT_FALSE((*held)->Unlock());
}

TEST_F(FolderTest, TheRootIsRegisteredWhileTheFolderLives) {
  Build();
  EXPECT_THAT(rootFs->roots, ::testing::ElementsAre(NewPath(root)));
  EXPECT_FALSE(rootFs->held.expired());
  f.reset();
  EXPECT_TRUE(rootFs->held.expired());

  // A root that cannot be registered ends the build.
  rootFs->refuse = true;
  Rebuild({.mayFail = true});
  EXPECT_EQ(launched.Message(), "not a folder");
}

// ---- errors ----

TEST_F(FolderTest, ErrorsGoToTheNetworkCheckOrTheManager) {
  Build();
  f->folderErrorHandle(Error());
  f->folderErrorHandle(Error("disk"));
  f->folderErrorHandle(Error("net"));
  EXPECT_EQ(netChecker->outcomes, (std::vector<std::string>{"ok", "disk", "net"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"none", "disk"}));
  EXPECT_EQ(networkBroken.load(), 1);
}

TEST_F(FolderTest, TheManagerMayDropTheFolderFromInsideItsCallback) {
  // As when a full disk makes the manager put a placeholder in the
  // folder's place: the last reference goes while the folder's own error
  // routing runs on a job's thread.
  Build({.watch = true});
  FirstPass();
  auto route = f->errorHandleForEngine();
  onError = [this] { f.reset(); };
  std::thread job([&] { route(Error("disk")); });
  job.join();
  libs::BackgroundThreads().JoinAll();  // the folder is taken apart there
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(watchers[0].stopped->load());
  // Its stores were closed: they open again.
  metaDb.reset();
  auto again = db::newMetadataDbUsingLevelDb(dbPath());
  EXPECT_TRUE(again.has_value());
  // Reports of its engine after that reach nothing.
  engine->Finish();
}

// ---- the missing-files check ----

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

int64_t mtimeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st.st_mtime;
}

TEST_F(FolderTest, MissingFilesCheckFindsWhatDiffersFromTheRecords) {
  Build({.filterByNames = {"log"}});
  FirstPass();  // "scanning" keeps the timer quiet
  auto record = [&](const std::string& rel, int64_t size, bool dir, int64_t mtime) {
    structs::DbFileInfo r;
    r.Path = NewPath(rel);
    r.Filename = r.Path.GetFileName();
    r.Size = size;
    r.LocalModTime = mtime;
    r.FileType = dir ? structs::FileTypeDirectory : structs::FileTypeFile;
    ASSERT_TRUE(metaDb->SetRecord(r).ok());
  };
  writeFile(root + "/same.txt", "abc");
  record("same.txt", 3, false, mtimeOf(root + "/same.txt"));
  writeFile(root + "/size.txt", "abcd");
  record("size.txt", 3, false, mtimeOf(root + "/size.txt"));
  writeFile(root + "/time.txt", "abc");
  record("time.txt", 3, false, mtimeOf(root + "/time.txt") - 5);
  writeFile(root + "/new.txt", "n");
  writeFile(root + "/newdir/deep/x.txt", "x");  // one change for the whole new tree
  writeFile(root + "/old/inner.txt", "i");
  record("old", 0, true, mtimeOf(root + "/old"));
  writeFile(root + "/skip.log", "l");
  writeFile(root + "/.hidden", "s");  // the built-in rules hide it

  f->checkMissingFiles();
  EXPECT_THAT(f->changedFilesForTest(),
              ::testing::ElementsAre(NewPath("new.txt"), NewPath("newdir"),
                                     NewPath("old/inner.txt"), NewPath("size.txt"), NewPath("time.txt")));
  EXPECT_FALSE(f->forceScanSet());
}

TEST_F(FolderTest, MissingFilesCheckGivesUpAboveAThousand) {
  Build();
  FirstPass();
  for (int i = 0; i < 1000; ++i) writeFile(root + "/f" + std::to_string(i), "");
  f->checkMissingFiles();
  EXPECT_EQ(f->changedFilesForTest().size(), 1000u);
  EXPECT_FALSE(f->forceScanSet());

  writeFile(root + "/one-more", "");
  f->checkMissingFiles();  // 1,001 changes: nothing more handed over, a full scan instead
  EXPECT_EQ(f->changedFilesForTest().size(), 1000u);
  EXPECT_TRUE(f->forceScanSet());
}

TEST_F(FolderTest, MissingFilesCheckRunsTwoHoursAfterTheBuildThenHourly) {
  Build();
  FirstPass();  // "scanning" from here on: the folder's timer stays quiet
  writeFile(root + "/late.txt", "x");
  clock->BlockUntilSleepers(1);  // the check's loop, and nothing else, waits on the clock
  const int64_t base = clock->SleepCalls();
  clock->Advance(1h);
  clock->BlockUntilSleepCalls(base + 1);
  EXPECT_EQ(f->missingFilesChecks(), 0);
  EXPECT_TRUE(f->changedFilesForTest().empty());
  clock->Advance(1h);
  clock->BlockUntilSleepCalls(base + 2);
  EXPECT_EQ(f->missingFilesChecks(), 1);
  EXPECT_THAT(f->changedFilesForTest(), ::testing::ElementsAre(NewPath("late.txt")));
  clock->Advance(1h);
  clock->BlockUntilSleepCalls(base + 3);
  EXPECT_EQ(f->missingFilesChecks(), 2);
  // A deep stop ends the loop.
  f->Stop("", true, StoppedByOthers);
  engine->Finish();
  clock->Advance(3h);
  EXPECT_EQ(f->missingFilesChecks(), 2);
}

// ---- settings ----

TEST_F(FolderTest, UpdateSettingSwapsTimerWatcherAndFilters) {
  Build({.watch = true, .filterByNames = {"b", "a"}});
  ASSERT_EQ(watchers.size(), 1u);
  // Same text, the same names in another order, the same size: nothing
  // stored, the names now sorted.
  ASSERT_TRUE(f->UpdateSetting({"", {"a", "b"}, 0}).ok());
  EXPECT_EQ(helper->GetFolderConfig().FilterByNames, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(commonDb->GetSyncConfig(NewPath(root)).value().FolderId, 0u);

  // A bad text changes nothing.
  Error err = f->UpdateSetting({"@scheduler 5x", {}, 0});
  EXPECT_TRUE(Is(err, ErrBadSchedulerFormat));
  EXPECT_EQ(helper->GetFolderConfig().Scheduler, "");

  // An hourly schedule: the watcher stops, the text is stored.
  ASSERT_TRUE(f->UpdateSetting({"@scheduler 1h", {"a", "b"}, 10}).ok());
  EXPECT_TRUE(watchers[0].stopped->load());
  EXPECT_EQ(f->GetSetting().Scheduler, "@scheduler 1h");
  auto stored = commonDb->GetSyncConfig(NewPath(root));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Scheduler, "@scheduler 1h");
  EXPECT_EQ(stored->FilterBySize, 10);
  EXPECT_FALSE(stored->AutoBackup);
  // The new timer runs the passes, 1 h apart; the first pass that was due
  // 1 ms after the build went with the old timer.
  clock->Advance(1h);
  engine->WaitStarts(1);
  engine->Finish();
  WaitTimerArmed();
  clock->Advance(59min);
  EXPECT_EQ(engine->Starts().size(), 1u);
  clock->Advance(1min);
  engine->WaitStarts(2);
  engine->Finish();

  // Back to the default: a new listening watcher and the 20 s schedule.
  ASSERT_TRUE(f->UpdateSetting({"", {"a", "b"}, 10}).ok());
  ASSERT_EQ(watchers.size(), 2u);
  EXPECT_EQ(watchers[1].status, "listening");
  EXPECT_TRUE(helper->GetFolderConfig().AutoBackup);
  // New ignore rules apply at once.
  ASSERT_TRUE(f->UpdateSetting({"", {"txt"}, 10}).ok());
  f->receiveFileChange(root + "/n.txt");
  EXPECT_TRUE(f->changedFilesForTest().empty());
}

// ---- the error folder and the folder list ----

TEST(ErrorFolderTest, StandsInForAFolderThatCouldNotBeBuilt) {
  structs::SyncConfig cfg;
  cfg.FolderId = 12;
  cfg.LocalPath = NewPath("/data/a");
  cfg.RemotePath = structs::NewRemotePath(NewPath("/r/a"), 5);
  cfg.ExtraData = "{}";
  cfg.AutoBackup = true;
  cfg.CreateTime = 77;
  cfg.ExcludePaths = {NewPath("x")};
  std::vector<folderMsg> msgs;
  auto ef = newErrorFolder(Error("There is not enough space on the disk."), cfg,
                           [&](const folderMsg& m) { msgs.push_back(m); });
  EXPECT_TRUE(ef->IsStopped());
  EXPECT_TRUE(ef->IsDestroyed());
  EXPECT_EQ(ef->InstanceID(), 12u);
  EXPECT_EQ(ef->Status(), FolderStatusStopped);
  ef->Start(true);
  ef->Stop("x", true, StoppedByManual);
  EXPECT_EQ(ef->Status(), FolderStatusStopped);
  FolderInfo info = ef->Info();
  EXPECT_EQ(info.FolderMsg, "本地存储不足");
  EXPECT_EQ(info.LocalRootPath, "/data/a");
  EXPECT_EQ(info.RemoteRootPath, "/r/a");
  EXPECT_EQ(info.RemoteRootPathID, 5);
  EXPECT_EQ(info.FolderStatus, "stopped");
  EXPECT_FALSE(info.ExcludePaths.has_value());
  EXPECT_EQ(info.FolderSummaryInfo, FolderSummaryInfo{});
  EXPECT_EQ(ef->getFolderHelper()->GetExcludePaths(), std::vector<std::string>{"x"});
  EXPECT_EQ(ef->UpdateSetting({}).Message(), "There is not enough space on the disk.");
  ef->Destroy();
  EXPECT_EQ(ef->Status(), FolderStatusDestroyed);
  ef->WaitUntilToDestroy();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].status, FolderStatusStopped);
  EXPECT_EQ(msgs[2].status, FolderStatusDestroyed);
  EXPECT_EQ(msgs[2].instanceID, 12u);
  EXPECT_EQ(msgs[2].path, NewPath("/data/a"));

  auto plain = newErrorFolder(Error("cannot open store"), cfg, nullptr);
  EXPECT_EQ(plain->Info().FolderMsg, "cannot open store");
  auto list = plain->ListBlacklist(0, 10);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->total, 0);
}

TEST(FolderArrayTest, OldestFirstAndJsonShape) {
  folderArray list(3);
  list[0].CreateTime = 30;
  list[1].CreateTime = -5;
  list[2].CreateTime = 10;
  sortFolderArray(list);
  EXPECT_EQ(list[0].CreateTime, -5);
  EXPECT_EQ(list[2].CreateTime, 30);

  FolderInfo info;
  info.FolderId = 18446744073709551615ull;
  info.ExcludePaths = std::vector<std::string>{"a"};
  EXPECT_EQ(ToJsonText(info),
            R"({"SyncMode":0,"FolderId":18446744073709551615,"LocalRootPath":"","RemoteRootPath":"",)"
            R"("RemoteRootPathID":0,"FolderStatus":"","FolderMsg":"","ExcludePaths":["a"],"ExtraData":"",)"
            R"("AutoBackup":false,"CreateTime":0,"FolderSummaryInfo":{"FolderCount":0,"FileCount":0,)"
            R"("TotalSize":0,"FailTaskCount":0}})");
  auto back = DecodeJson<FolderInfo>(ToJsonText(info));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->FolderId, info.FolderId);
  EXPECT_EQ(back->ExcludePaths, info.ExcludePaths);

  EXPECT_EQ(ToBackupState(FolderStatusListening), 1);
  EXPECT_EQ(ToBackupState(FolderStatusTransferring), 1);
  EXPECT_EQ(ToBackupState(FolderStatusStopped), 2);
  EXPECT_EQ(ToBackupState(FolderStatusCreated), 2);
}

TEST(FolderInstanceTest, IdsDoNotRepeat) {
  const uint64_t a = nextFolderInstanceID();
  const uint64_t b = nextFolderInstanceID();
  EXPECT_NE(a, b);
  EXPECT_LE(a, uint64_t(INT64_MAX));
  EXPECT_GT(a, uint64_t(1) << 61);  // never a small folder id
}

}  // namespace
}  // namespace orvane::sync
