#include "internal/pkg/sync/oneway/copyer_propagator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/oneway/oneway_test_util.h"

namespace orvane::sync {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using structs::NewPath;

// A task whose outcome the test decides per path; a success gets a new
// remote id.
class scriptedTask final : public TaskInf {
 public:
  scriptedTask(TaskItem item, TaskCallback& cb, std::function<Error(const TaskItem&)> script, int64_t id)
      : item_(std::move(item)), cb_(cb), script_(std::move(script)), id_(id) {}
  void Cancel() override {}
  void Run() override {
    Error err = script_(item_);
    if (err) {
      (void)cb_.Fail(item_, err);
      return;
    }
    if (item_.FileID <= 0) item_.FileID = id_;
    (void)cb_.Success(item_);
  }

 private:
  TaskItem item_;
  TaskCallback& cb_;
  std::function<Error(const TaskItem&)> script_;
  int64_t id_;
};

class CopyerPropagatorTest : public testutil::OneWayTest {
 public:
  void SetUp() override {
    OneWayTest::SetUp();
    propagatorFactory = [this](copyerPropagatorInput in) {
      return newCopyerPropagator(std::move(in), [this](const Context&, CopySession&, TaskItem item,
                                                        std::shared_ptr<LocalFs>, std::shared_ptr<RemoteFs>,
                                                        std::shared_ptr<interceptor::Interceptor>, TaskCallback& cb) {
        std::lock_guard lk(mu);
        started.push_back(item.Path.String() + "@" + std::to_string(item.ParentFileID));
        return std::make_shared<scriptedTask>(
            item, cb, [this](const TaskItem& i) { return script ? script(i) : Error(); }, nextId++);
      });
    };
  }
  std::vector<std::string> takeStarted() {
    std::lock_guard lk(mu);
    return std::exchange(started, {});
  }

  std::function<Error(const TaskItem&)> script;
  std::mutex mu;
  std::vector<std::string> started;
  int64_t nextId = 500;
};

TEST_F(CopyerPropagatorTest, ParentsComeFirstAndAFailedFolderFailsItsChildren) {
  Start(structs::SyncModeUp, "");
  for (auto p : {"A/a", "B/b"}) ASSERT_FALSE(local->Put(p, "x"));
  script = [](const TaskItem& i) { return i.Path.String() == "A" ? Error("boom") : Error(); };
  Pass();
  const auto s = takeStarted();
  const int64_t root = remote->RootId();
  // B/b started only once B had its record, with B's id as parent; A/a
  // never started.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_THAT(s, UnorderedElementsAre("A@" + std::to_string(root), "B@" + std::to_string(root),
                                      ::testing::StartsWith("B/b@5")));
  std::vector<std::string> messages;
  for (const auto& e : takeErrors()) messages.push_back(e.Message());
  EXPECT_THAT(messages, UnorderedElementsAre("boom", "上级目录创建失败"));
  EXPECT_EQ(recordPaths(), "B/; B/b");
  auto dirty = store->GetAllDirtyRecords();
  ASSERT_TRUE(dirty);
  std::vector<std::string> dirtyPaths;
  for (const auto& p : *dirty) dirtyPaths.push_back(p.String());
  EXPECT_THAT(dirtyPaths, UnorderedElementsAre("A", "A/a"));
  // The failed tasks left the list: the session is finished, the next pass
  // finds both again.
  script = nullptr;
  Pass();
  EXPECT_THAT(takeStarted(), UnorderedElementsAre(::testing::StartsWith("A@"), ::testing::StartsWith("A/a@")));
}

TEST_F(CopyerPropagatorTest, CanceledTaskStaysForTheResumedSession) {
  Start(structs::SyncModeUp, "");
  ASSERT_FALSE(local->Put("a", "x"));
  script = [this](const TaskItem&) {
    engine->Stop();
    return ErrCanceled;
  };
  Pass();
  EXPECT_THAT(takeErrors(), IsEmpty()) << "a cancel is no failure";
  EXPECT_EQ(recordPaths(), "");
  script = nullptr;
  takeStarted();
  Pass();
  EXPECT_THAT(takeStarted(), UnorderedElementsAre(::testing::StartsWith("a@")));
  EXPECT_EQ(recordPaths(), "a");
}

// A vanished parent folder on the service: deeper, the parent's records go
// so the folder is made again; at the top, the folder's root is reported
// gone and no record is touched.
TEST_F(CopyerPropagatorTest, ParentNotExistOnTheService) {
  Start(structs::SyncModeUp, "A/; A/old = 1*o; top = 1*t");
  ASSERT_FALSE(local->Put("A/new", "x"));
  ASSERT_FALSE(local->Put("new", "y"));
  script = [](const TaskItem& i) {
    if (i.Instruction != structs::InstructionNew) return Error();
    return fakeremote::MakeError(fakeremote::ErrKind::ParentNotExist, i.Path.String());
  };
  Pass();
  bool rootReported = false;
  for (const auto& e : takeErrors()) rootReported = rootReported || e.SameAs(ErrRemoteRootDeleted);
  EXPECT_TRUE(rootReported);
  EXPECT_EQ(recordPaths(), "top") << "A's records went, top's stayed";
}

// A parent record that cannot be read is read again a second apart on the
// clock, then the task fails: the loop never spins.
TEST_F(CopyerPropagatorTest, UnreadableParentRecordFailsTheTaskAfterAFewTries) {
  Start(structs::SyncModeUp, "A/");
  ASSERT_FALSE(local->Put("A/x", "x"));
  hookedStore->failRecordOf = NewPath("A");
  const int64_t before = clock->SleepCalls();
  std::thread waker([&] { WakeSleeps(kParentLookupTries - 1, before); });
  Pass();
  waker.join();
  // The folder itself may get a metadata task (adding x moved its time on
  // the real clock); the file under the unreadable record never starts.
  EXPECT_THAT(takeStarted(), ::testing::Not(::testing::Contains(::testing::StartsWith("A/x@"))));
  const auto errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].Message(), ::testing::HasSubstr("cannot read the parent record"));
  EXPECT_EQ(clock->SleepCalls() - before, kParentLookupTries - 1);
  auto dirty = store->GetAllDirtyRecords();
  ASSERT_TRUE(dirty);
  ASSERT_EQ(dirty->size(), 1u);
  EXPECT_EQ((*dirty)[0].String(), "A/x");
}

// A task list that cannot be read ends the propagation, not the session:
// the next pass resumes it and runs the tasks left, without a new walk.
TEST_F(CopyerPropagatorTest, UnreadableTaskListLeavesTheSessionToResume) {
  Start(structs::SyncModeUp, "");
  for (auto p : {"a", "b", "c"}) ASSERT_FALSE(local->Put(p, "x"));
  tasks->failOneTaskAt = 2;  // once the first task is handed out
  const int64_t before = clock->SleepCalls();
  std::thread waker([&] { WakeSleeps(1, before); });
  Pass();
  waker.join();
  const auto errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].Message(), ::testing::HasSubstr("task store unreadable"));
  EXPECT_EQ(takeStarted().size(), 1u);
  auto last = tasks->RestoreLastSession(view->GetFolderId());
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->DiscoveryFinish);
  EXPECT_FALSE(last->PropagateFinish) << "tasks are left: the session is not over";

  const int listings = localListings();
  Pass();
  EXPECT_THAT(takeErrors(), IsEmpty());
  EXPECT_EQ(takeStarted().size(), 2u);
  EXPECT_EQ(localListings(), listings) << "resumed, not walked again";
  EXPECT_EQ(recordPaths(), "a; b; c");
}

// A store that hands out a task again after it ran ends the propagation
// instead of holding the pass for ever.
TEST_F(CopyerPropagatorTest, TaskHandedOutAgainAfterItRanEndsThePropagation) {
  Start(structs::SyncModeUp, "");
  ASSERT_FALSE(local->Put("a", "x"));
  tasks->listStuck = true;
  Pass();
  EXPECT_THAT(takeStarted(), ::testing::ElementsAre(::testing::StartsWith("a@")));
}

}  // namespace
}  // namespace orvane::sync
