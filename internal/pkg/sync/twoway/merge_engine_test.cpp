/*
 * Runs whole passes of the two-way merge engine against a fake remote tree, a LevelDB store and a
 * fake clock, then checks the statuses, errors and folder totals they leave. The engine gets its
 * root discovery and propagator from factories in the fixture, whose products can block so that a
 * test acts at a known step. A case calls fresh(), sets its hold flags, calls makeEngine() and
 * starts a pass; the results are read after WaitPass(), because the pass runs beside the test
 * thread. The callbacks append to lists guarded by a mutex.
 */
#include "internal/pkg/sync/twoway/merge_engine.h"

#include <gtest/gtest.h>

#include <latch>

#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "testing/fakeremote/fake_remote_fs.h"

namespace orvane::sync {
namespace {

using fakeremote::FakeRemoteFs;
using structs::NewPath;

// The step during which a case calls Stop; idle stops an engine that has no pass running, none
// lets the pass run to its end.
enum class stopAt { none, idle, permission, discovery, propagation };

// A discovery or propagation that can hold the pass: until it is canceled
// and released, or (untilCanceled false) until it is released.
struct holdPoint {
  // Neither flag is synchronized, so tests change them only while no pass is running.
  bool hold = false;
  bool untilCanceled = true;
  // A latch counts down once and cannot be reset: a second arrival with hold still set would take
  // it below zero. Clear hold before another pass, or make a new holdPoint.
  std::latch entered{1};
  std::latch release{1};  // after the cancellation, the step still waits for this
  // Announces the arrival first, so the test knows the step is under way, then blocks. The wait
  // for release comes after the cancellation, which keeps the pass in "canceling" long enough for
  // a second Stop to meet it there.
  void arrive(const Context& ctx) {
    if (!hold) return;
    entered.count_down();
    if (untilCanceled) ctx.Wait();
    release.wait();
  }
};

class heldDiscovery final : public Discovery {
 public:
  heldDiscovery(Context ctx, holdPoint& hp, std::atomic<int>& runs) : ctx_(std::move(ctx)), hp_(hp), runs_(runs) {}
  void Discover() override {
    // Counted before the hold, so a discovery that is later canceled counts too.
    ++runs_;
    hp_.arrive(ctx_);
  }
  void SetMustBeRecursive(bool) override {}

 private:
  Context ctx_;
  holdPoint& hp_;
  std::atomic<int>& runs_;
};

class heldPropagator final : public nullPropagator {
 public:
  heldPropagator(Context ctx, holdPoint& hp) : ctx_(std::move(ctx)), hp_(hp) {}
  void Run() override { hp_.arrive(ctx_); }
  // A fixed count that differs from the -1 the totals start with, so a test can tell a refreshed
  // total from an untouched one.
  int64_t GetFailTaskNum() override { return 3; }
  int64_t GetBlacklistedFailNum() override { return blacklisted; }
  int64_t blacklisted = 0;

 private:
  Context ctx_;
  holdPoint& hp_;
};

class MergeEngineTest : public ::testing::Test {
 public:
  void SetUp() override { fresh(); }
  void TearDown() override { finish(); }

  // A new remote tree, store and engine for the next case of a table.
  void fresh(fakeremote::FakeRemoteOptions opt = {}) {
    // A pass still running uses the hold points by reference and the store, so it must end before
    // they are replaced.
    finish();
    remote = std::make_shared<FakeRemoteFs>(*fakeremote::ParseTree("A/; A/a1 = 4*a"), opt);
    // Earlier directories stay in the list until the fixture goes; back() is the one for the
    // current case.
    dirs.push_back(std::make_unique<testutil::tempDir>());
    auto opened = db::newMetadataDbUsingLevelDb(dirs.back()->path() + "/meta");
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
    common = std::make_shared<testutil::memCommonDb>();
    // Used latches cannot be rearmed, so each case gets new hold points.
    discoveryHold = std::make_unique<holdPoint>();
    propagationHold = std::make_unique<holdPoint>();
    discoveries = 0;
    propagations = 0;
    takeStatuses();
    takeErrors();
  }
  // Waits for the pass, drops the engine, and only then closes the store the pass works on. The
  // null checks let it run before the first engine exists. A held step must have been released by
  // now, or WaitPass would block.
  void finish() {
    if (engine) engine->WaitPass();
    engine.reset();
    if (db) db->Close();
    db.reset();
  }

  // Needs fresh() first, for the directory, remote and store. The argument is the permission the
  // folder configuration already holds when the pass asks the remote for the current one.
  void makeEngine(structs::RemotePermissionLevel stored = structs::RemotePermissionReadWriteDelete) {
    structs::SyncConfig cfg;
    // The white list case below stores its special configuration under this same id.
    cfg.FolderId = 3;
    cfg.LocalPath = NewPath(dirs.back()->path() + "/local");
    cfg.RemotePath = remote->RootPath();
    cfg.RemotePermission = stored;
    folderHelperInput in;
    in.config = cfg;
    in.db = db;
    in.commonDb = common;
    in.remoteFs = remote;
    in.clock = clock;
    view = newFolderHelper(std::move(in));
    view->SetFolderInfo(FolderSummaryInfo{-1, -1, -1, -1});  // "never refreshed"

    mergeEngineSeams seams;
    seams.clock = clock;
    seams.newRootDiscovery = [this](discoveryInput in) {
      // Written during the pass without the mutex; tests read it only after WaitPass.
      rootInput = in;
      return std::make_shared<heldDiscovery>(in.ctx, *discoveryHold, discoveries);
    };
    seams.newPropagator = [this](propagatorInput in) {
      // Counts propagators made, not runs, so zero means the pass ended before it asked for one.
      ++propagations;
      auto made = std::make_shared<heldPropagator>(in.ctx, *propagationHold);
      // Copied when the propagator is made, so a test sets blacklistedFailures before it starts
      // the pass.
      made->blacklisted = blacklistedFailures;
      return made;
    };
    engine = newMergeEngine(view, nullptr, remote, nullptr, &events, nullptr, nullptr, nullptr,
                            [this](const Error& e) {
                              std::lock_guard lk(mu);
                              errors.push_back(e);
                            },
                            seams);
    engine->RegisterStatusChangeHandle([this](const mergeEngineStatus& s) {
      std::lock_guard lk(mu);
      statuses.push_back(s.String());
    });
  }

  std::vector<std::string> takeStatuses() {
    std::lock_guard lk(mu);
    // Leaves the list empty, so each call returns only what arrived since the last one and two
    // passes can be compared separately.
    return std::exchange(statuses, {});
  }
  std::vector<Error> takeErrors() {
    std::lock_guard lk(mu);
    return std::exchange(errors, {});
  }

  std::vector<std::unique_ptr<testutil::tempDir>> dirs;
  std::shared_ptr<FakeRemoteFs> remote;
  std::shared_ptr<MetadataDb> db;
  std::shared_ptr<testutil::memCommonDb> common = std::make_shared<testutil::memCommonDb>();
  std::shared_ptr<libs::FakeClock> clock = std::make_shared<libs::FakeClock>();
  std::shared_ptr<folderHelperImpl> view;
  testutil::eventRecorder events;
  std::shared_ptr<mergeEngineImpl> engine;
  std::unique_ptr<holdPoint> discoveryHold, propagationHold;
  std::atomic<int> discoveries{0}, propagations{0};
  int64_t blacklistedFailures = 0;  // of the 3 failures the held propagator reports
  discoveryInput rootInput;
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<Error> errors;
};

// Each case stops a fresh engine at one step, compares the exact status sequence, then runs a
// second pass on the same engine to show that the stop left nothing behind.
TEST_F(MergeEngineTest, StatusSequences) {
  struct testCase {
    const char* name;
    stopAt stop;
    bool doubleStop;
    std::vector<std::string> want;
    bool canceledError;  // the error handler hears the cancellation
    bool statistics;     // the folder totals were refreshed
  };
  // Two Stops on an idle engine report "canceled" twice, while a second Stop during a pass adds
  // nothing. A stop in propagation still expects refreshed totals; one in discovery or the
  // permission query does not.
  const testCase cases[] = {
      {"plain pass", stopAt::none, false, {"running", "transferring", "idle"}, false, true},
      {"stop when idle", stopAt::idle, false, {"canceled"}, false, false},
      {"double stop when idle", stopAt::idle, true, {"canceled", "canceled"}, false, false},
      {"stop during permission", stopAt::permission, false, {"running", "canceling", "canceled"}, true, false},
      {"stop during discovery", stopAt::discovery, false, {"running", "canceling", "canceled"}, false, false},
      {"double stop during discovery", stopAt::discovery, true, {"running", "canceling", "canceled"}, false, false},
      {"stop during propagation",
       stopAt::propagation,
       false,
       {"running", "transferring", "canceling", "canceled"},
       false,
       true},
      {"double stop during propagation",
       stopAt::propagation,
       true,
       {"running", "transferring", "canceling", "canceled"},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::shared_ptr<fakeremote::Gate> gate;
    discoveryHold->hold = c.stop == stopAt::discovery;
    propagationHold->hold = c.stop == stopAt::propagation;
    // A pass nothing stops is held in discovery until it has been seen busy.
    if (c.stop == stopAt::none) {
      // Without this hold the pass could finish before the IsBusy check below.
      discoveryHold->hold = true;
      discoveryHold->untilCanceled = false;
    }
    if (c.stop == stopAt::permission) gate = remote->HoldAt(fakeremote::Op::Permission, {});
    makeEngine();

    if (c.stop == stopAt::idle) {
      engine->Stop();
      if (c.doubleStop) engine->Stop();
    } else {
      engine->StartMerge({}, true);
      EXPECT_TRUE(engine->IsBusy());
      if (c.stop == stopAt::permission) gate->WaitArrived();
      // Stop must land inside the chosen step: called earlier, it could cancel the pass before
      // "transferring" and change the sequence.
      if (c.stop == stopAt::discovery) discoveryHold->entered.wait();
      if (c.stop == stopAt::propagation) propagationHold->entered.wait();
      if (c.stop != stopAt::none) {
        engine->Stop();
        if (c.doubleStop) engine->Stop();
      }
      // Released only after the Stop calls, so both meet a pass that is still held. Counting down
      // a latch nobody waits on does no harm, so both are released whatever the case.
      discoveryHold->release.count_down();
      propagationHold->release.count_down();
      engine->WaitPass();
    }
    EXPECT_EQ(takeStatuses(), c.want);
    EXPECT_FALSE(engine->IsBusy());
    auto errs = takeErrors();
    if (c.canceledError) {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_TRUE(remote->IsCanceledError(errs[0])) << errs[0].Message();
    } else {
      EXPECT_TRUE(errs.empty());
    }
    const FolderSummaryInfo stats = view->GetStatistic();
    if (c.statistics) {
      // With no blacklist entries, the total is the propagator's 3 failures unchanged.
      EXPECT_EQ(stats.FailTaskCount, 3);
      EXPECT_EQ(stats.FileCount, 0);
    } else {
      // Still the -1 set in makeEngine: the pass ended without refreshing the totals.
      EXPECT_EQ(stats.FailTaskCount, -1);
    }
    EXPECT_EQ(propagations.load(), c.statistics ? 1 : 0);

    // A stopped engine starts again normally.
    discoveryHold->hold = propagationHold->hold = false;
    // Removes the hold on the permission query, which would otherwise catch the second pass as
    // well.
    remote->ClearFaults();
    engine->StartMerge({}, true);
    engine->WaitPass();
    EXPECT_EQ(takeStatuses(), (std::vector<std::string>{"running", "transferring", "idle"}));
  }
}

// Blacklisted paths are left out of the passes: the folder's failure count
// shows them, each once, beside the jobs that failed in the pass.
TEST_F(MergeEngineTest, FailureCountIncludesTheBlacklist) {
  // SetBlacklist returns an Error that converts to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(db->SetBlacklist(Blacklist{"old", "failed three times", 1}));
  ASSERT_FALSE(db->SetBlacklist(Blacklist{"now", "failed three times", 2}));
  blacklistedFailures = 1;  // "now" failed for the third time in this pass
  makeEngine();
  engine->StartMerge({}, true);
  engine->WaitPass();
  // Of the 3 failed jobs, 1 is also on the blacklist and is taken out; the 2 blacklist entries are
  // then added, which gives 4.
  EXPECT_EQ(view->GetStatistic().FailTaskCount, 3 - 1 + 2);
}

// A step that fails before discovery ends the pass as "idle", not "canceled", with exactly one
// error and neither discovery nor propagator started.
TEST_F(MergeEngineTest, EarlyStepFailuresEndThePassIdleAndReportTheError) {
  struct testCase {
    const char* name;
    bool whiteList;  // the back end offers a white list
    std::function<void(MergeEngineTest&)> setup;
    std::function<bool(MergeEngineTest&, const Error&)> isExpected;
  };
  const testCase cases[] = {
      {"permission query fails", false,
       [](MergeEngineTest& t) {
         t.remote->Inject(fakeremote::Op::Permission, {}, fakeremote::Fails(fakeremote::ErrKind::Network));
       },
       [](MergeEngineTest& t, const Error& e) { return t.remote->IsNetworkError(e); }},
      {"no permission", false, [](MergeEngineTest& t) { t.remote->SetPermission("", "L"); },
       [](MergeEngineTest&, const Error& e) { return Is(e, ErrInsufficientRemotePermission); }},
      {"white list cannot be stored", true,
       [](MergeEngineTest& t) {
         // The refreshed list differs from the stored one, and storing fails.
         ASSERT_FALSE(t.common->SetClientSpecialFolderConfig(
             3, R"({"DravikProjectWhiteList":"{\"List\":[],\"Empty\":false}"})"));
         // Loads the empty list just stored into the folder view, so the one-entry list from the
         // remote counts as a change that must be written.
         ASSERT_FALSE(t.view->loadClientSpecialConfig());
         // Comes last, because the setup itself has to write to the same store.
         t.common->failWrites(Error("store is read-only"));
       },
       [](MergeEngineTest&, const Error& e) {
         auto* stop = As<ErrNoRetryableStop>(e);
         return stop != nullptr && stop->err.Message() == "store is read-only";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeremote::FakeRemoteOptions opt;
    if (c.whiteList) opt.whiteList = structs::DravikProjectWhileList{{{1, "/d", "f.txt"}}, false};
    fresh(opt);
    makeEngine();
    // Runs after makeEngine, because a setup may use the view created there.
    c.setup(*this);
    engine->StartMerge({}, true);
    engine->WaitPass();
    EXPECT_EQ(takeStatuses(), (std::vector<std::string>{"running", "idle"}));
    auto errs = takeErrors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(c.isExpected(*this, errs[0])) << errs[0].Message();
    EXPECT_EQ(discoveries.load(), 0);
    EXPECT_EQ(propagations.load(), 0);
  }
}

TEST_F(MergeEngineTest, PermissionChangeIsStoredOnlyWhenItChanges) {
  makeEngine(structs::RemotePermissionReadWriteDelete);
  engine->StartMerge({}, true);
  engine->WaitPass();
  // The remote grants what the configuration already holds, so the pass writes nothing.
  EXPECT_EQ(common->syncConfigWrites(), 0);

  remote->SetPermission("", "LR");
  engine->StartMerge({}, true);
  engine->WaitPass();
  EXPECT_EQ(common->syncConfigWrites(), 1);
  EXPECT_EQ(view->RemotePermission(), structs::RemotePermissionRead);
  auto stored = common->GetSyncConfig(view->GetLocalRootPath());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RemotePermission, structs::RemotePermissionRead);
  // Nothing took the statuses between the passes, so both sequences appear in one list.
  EXPECT_EQ(takeStatuses(), (std::vector<std::string>{"running", "transferring", "idle", "running", "transferring",
                                                      "idle"}));
}

TEST_F(MergeEngineTest, RootDiscoveryStartsAtTheRootAndRescanFlagClears) {
  makeEngine();
  engine->MarkNeedRescan();
  EXPECT_TRUE(engine->NeedRescan());
  engine->StartMerge(PathSet{NewPath("b"), NewPath("a")}, true);
  // Checked before WaitPass: StartMerge itself clears the flag, not the end of the pass.
  EXPECT_FALSE(engine->NeedRescan());
  engine->WaitPass();
  // The changed paths do not move the starting point: the relative paths are empty and only the
  // file id names the root. The paths show up in the discovery phrase checked below, where "a" may
  // have changed and "c" may not.
  EXPECT_TRUE(rootInput.path.LocalPath.IsEmpty());
  EXPECT_TRUE(rootInput.path.RemotePath.IsEmpty());
  EXPECT_EQ(rootInput.path.RemotePath.FileID, remote->RootId());
  EXPECT_TRUE(rootInput.mustBeRecursive);
  EXPECT_EQ(rootInput.localMode, DiscoveryModeNormal);
  EXPECT_EQ(rootInput.remoteMode, DiscoveryModeNormal);
  EXPECT_EQ(discoveries.load(), 1);
  auto phrase = engine->LastDiscoveryPhrase();
  ASSERT_TRUE(phrase);
  EXPECT_TRUE(phrase->MayBeInChanged(NewPath("a")));
  EXPECT_FALSE(phrase->MayBeInChanged(NewPath("c")));
}

TEST_F(MergeEngineTest, SelfTouchedFilesExpire) {
  makeEngine();
  engine->AddSelfTouchedFile(NewPath("a.txt"));
  EXPECT_TRUE(engine->IsSelfTouchedFile(NewPath("a.txt")));
  EXPECT_FALSE(engine->IsSelfTouchedFile(NewPath("b.txt")));
  // After two seconds the entry no longer counts, though it is dropped only by an insert once it
  // is over ten seconds old.
  clock->Advance(std::chrono::seconds(2));
  EXPECT_FALSE(engine->IsSelfTouchedFile(NewPath("a.txt")));

  // Entries older than ten seconds go at the next insert of any path.
  engine->AddSelfTouchedFile(NewPath("old"));
  clock->Advance(std::chrono::seconds(11));
  engine->AddSelfTouchedFile(NewPath("new"));
  // Expiry alone would also hide "old", so the clock returns to the moment it was added. Its age
  // would then be 0 and it would count, unless the insert of "new" 11 seconds later had removed
  // it; "new" now has an age of -11.
  clock->Set(clock->Now() - std::chrono::seconds(11));  // back in time: "old" would count again if kept
  EXPECT_FALSE(engine->IsSelfTouchedFile(NewPath("old")));
  EXPECT_TRUE(engine->IsSelfTouchedFile(NewPath("new")));  // a negative age counts
}

}  // namespace
}  // namespace orvane::sync
