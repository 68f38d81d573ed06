#include "internal/pkg/sync/oneway/copyer_merge_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/oneway/oneway_test_util.h"
#include "libs/bytestool/readable.h"

namespace orvane::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using structs::NewPath;

class CopyerMergeEngineTest : public testutil::OneWayTest {};

TEST_F(CopyerMergeEngineTest, StatusSequences) {
  Start(structs::SyncModeUp, "a = 1*a");
  engine->Stop();
  EXPECT_THAT(statuses(), ElementsAre("canceled"));
  EXPECT_FALSE(engine->IsBusy());
  EXPECT_THAT(Pass(), IsEmpty());
  EXPECT_THAT(statuses(), ElementsAre("running", "idle"));

  // Two stops while a pass runs: one "canceling", one "canceled".
  onTask = [this](const Task&, CopySession&) {
    engine->Stop();
    engine->Stop();
    return false;
  };
  ASSERT_FALSE(local->Put("b", "1*b"));
  Pass();
  EXPECT_THAT(statuses(), ElementsAre("running", "canceling", "canceled"));
  EXPECT_EQ(engine->Status().String(), "canceled");
}

TEST_F(CopyerMergeEngineTest, UnreadableStoreReportsARetryableStopAndGoesIdle) {
  Start(structs::SyncModeUp, "a = 1*a");
  tasks->restoreError = Error("store is broken");
  EXPECT_THAT(Pass(), IsEmpty());
  EXPECT_THAT(statuses(), ElementsAre("running", "idle"));
  auto errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  const auto* stop = errors[0].payload<ErrRetryableStop>();
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->err.Message(), "store is broken");
  EXPECT_EQ(localListings(), 0);
}

// A pass stopped in the middle of its tasks, then the stores closed and
// opened again as after a crash: the next pass walks nothing, shows the
// resumed totals and runs the rest, the interrupted task included.
TEST_F(CopyerMergeEngineTest, ResumeRunsOnlyTheRemainingTasksWithoutASecondDiscovery) {
  Start(structs::SyncModeUp, "");
  for (auto name : {"a", "b", "c", "d"}) ASSERT_FALSE(local->Put(name, std::string(10, name[0])));
  int seen = 0;
  onTask = [this, &seen](const Task&, CopySession&) {
    if (++seen < 2) return true;
    engine->Stop();  // the second task is running when the pass is stopped
    return false;
  };
  EXPECT_THAT(Pass(), ElementsAre("new a"));
  EXPECT_THAT(statuses(), ElementsAre("running", "canceling", "canceled"));

  engine.reset();
  closeStores();
  openStores();
  makeView();
  makeEngine();
  onTask = nullptr;
  const int listingsBefore = localListings();
  const size_t scansBefore = events.ofType(EventScanFileMessage).size();
  EXPECT_THAT(Pass(), ElementsAre("new b", "new c", "new d"));
  EXPECT_EQ(localListings(), listingsBefore) << "no second discovery";
  const auto scans = events.ofType(EventScanFileMessage);
  ASSERT_GT(scans.size(), scansBefore);
  EXPECT_EQ(scans[scansBefore].Detail["Message"], "[ 3/" + libs::ToReadable(30) + " ] 恢复中");
  EXPECT_THAT(takeErrors(), IsEmpty());

  // That session is finished: the next pass discovers afresh and finds
  // everything synced.
  EXPECT_THAT(Pass(), IsEmpty());
  EXPECT_GT(localListings(), listingsBefore);
}

TEST_F(CopyerMergeEngineTest, SessionWhoseDiscoveryNeverEndedStartsOver) {
  Start(structs::SyncModeUp, "");
  SessionRecord stale;
  stale.FolderId = 9;
  stale.LocalRootPath = root;
  auto stored = tasks->NewSession(stale);
  ASSERT_TRUE(stored);
  TaskMetadata leftover;
  leftover.Path = leftover.Name = "leftover";
  leftover.Instruction = structs::InstructionNew;
  leftover.Direction = structs::DirectionUp;
  ASSERT_FALSE(tasks->CreateTask(leftover));
  ASSERT_FALSE(local->Put("fresh", "1*f"));
  EXPECT_THAT(Pass(), ElementsAre("new fresh"));
  EXPECT_NE(engine->LastSession()->Record().Id, stored->Id);
}

// Stop is answered at once while a resumed session is still being counted,
// and the count ends with the pass.
TEST_F(CopyerMergeEngineTest, StopDoesNotWaitForTheResumeCount) {
  Start(structs::SyncModeUp, "");
  ASSERT_FALSE(local->Put("a", "1*a"));
  onTask = [this](const Task&, CopySession&) {
    engine->Stop();
    return false;
  };
  Pass();
  onTask = nullptr;
  statuses();

  std::promise<void> counting;
  tasks->onCountStart = [&counting] { counting.set_value(); };
  tasks->countWaitsForCancel = true;
  engine->StartMerge({}, true);
  counting.get_future().wait();
  engine->Stop();  // would hang here if it waited on the count
  engine->WaitPass();
  EXPECT_THAT(statuses(), ElementsAre("running", "canceling", "canceled"));
  EXPECT_THAT(takeErrors(), IsEmpty());
}

// Mode 3: the uploaded files are handed over at the end of the session; a
// hand-off that keeps failing leaves them stored, the session open and the
// folder told; the next pass resumes it only to hand them over.
TEST_F(CopyerMergeEngineTest, HandOffSurvivesFailureAndIsRetriedByTheResumedSession) {
  Start(structs::SyncModeDailyUp, "");
  ASSERT_FALSE(local->Put("a", "1*a"));
  ASSERT_FALSE(local->Put("b", "1*b"));
  exchange->failures = 5;
  std::thread waker([this, before = clock->SleepCalls()] { WakeSleeps(5, before); });
  EXPECT_THAT(Pass(), UnorderedElementsAre("new a", "new b"));
  waker.join();
  auto errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].Message().find("trying again"), std::string::npos) << errors[0].Message();
  const uint64_t session = engine->LastSession()->Record().Id;
  EXPECT_EQ(tasks->GetHandOffFiles(session).value(), (std::vector<int64_t>{1000, 1001}));

  const int listings = localListings();
  EXPECT_THAT(Pass(), IsEmpty());
  EXPECT_EQ(localListings(), listings) << "resumed for the hand-off only";
  EXPECT_EQ(engine->LastSession()->Record().Id, session);
  ASSERT_EQ(exchange->calls().size(), 6u);
  EXPECT_EQ(exchange->calls().back(), (std::vector<int64_t>{1000, 1001}));
  EXPECT_THAT(tasks->GetHandOffFiles(session).value(), IsEmpty());
  EXPECT_THAT(takeErrors(), IsEmpty());

  // Nothing left to hand over: a new session, and no hand-off call.
  EXPECT_THAT(Pass(), IsEmpty());
  EXPECT_NE(engine->LastSession()->Record().Id, session);
  EXPECT_EQ(exchange->calls().size(), 6u);
}

// A hand-off that fails in pass after pass is given up after a few, and the
// folder is told; the session then ends.
TEST_F(CopyerMergeEngineTest, HandOffIsGivenUpAfterAFewFailingPasses) {
  Start(structs::SyncModeDailyUp, "");
  ASSERT_FALSE(local->Put("a", "1*a"));
  exchange->failures = 5 * kHandOffPasses;
  uint64_t session = 0;
  for (int pass = 1; pass <= kHandOffPasses; ++pass) {
    std::thread waker([this, before = clock->SleepCalls()] { WakeSleeps(5, before); });
    Pass();
    waker.join();
    if (pass == 1) session = engine->LastSession()->Record().Id;
    EXPECT_EQ(engine->LastSession()->Record().Id, session) << pass;
    auto errors = takeErrors();
    ASSERT_EQ(errors.size(), 1u) << pass;
    const bool retried = errors[0].Message().find("trying again") != std::string::npos;
    EXPECT_EQ(retried, pass < kHandOffPasses) << errors[0].Message();
  }
  EXPECT_THAT(tasks->GetHandOffFiles(session).value(), IsEmpty());
  Pass();
  EXPECT_NE(engine->LastSession()->Record().Id, session);
  EXPECT_EQ(exchange->calls().size(), static_cast<size_t>(5 * kHandOffPasses));
}

TEST_F(CopyerMergeEngineTest, MayBeInChangedAndRemoteAbsPath) {
  Start(structs::SyncModeUp, "");
  Pass();
  auto s = engine->LastSession();
  s->setChangedFiles(PathSet{NewPath("A/B")});
  for (auto p : {"", "A", "A/B", "A/B/c"}) EXPECT_TRUE(s->MayBeInChanged(NewPath(p))) << p;
  EXPECT_FALSE(s->MayBeInChanged(NewPath("A/C")));
  EXPECT_FALSE(s->MayBeInChanged(NewPath("AB")));
  s->setChangedFiles({});
  EXPECT_TRUE(s->MayBeInChanged(NewPath("Z")));
  auto abs = s->GetRemoteAbsPath(structs::RemotePath(NewPath("x/y"), 42, 7));
  EXPECT_EQ(abs.VersionID, 0);
  EXPECT_EQ(abs.FileID, 42);
  EXPECT_EQ(abs.path().String(), remote->RootPath().path().Append(NewPath("x/y")).String());
}

}  // namespace
}  // namespace orvane::sync
