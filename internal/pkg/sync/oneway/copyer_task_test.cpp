#include "internal/pkg/sync/oneway/copyer_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/sync/oneway/oneway_test_util.h"

namespace orvane::sync {
namespace {

using ::testing::IsEmpty;

class CopyTaskTest : public testutil::OneWayTest {
 public:
  void SetUp() override {
    OneWayTest::SetUp();
    propagatorFactory = [](copyerPropagatorInput in) {
      return newCopyerPropagator(std::move(in), newTaskFactory(nullptr, nullptr));
    };
  }
  // Entries of a tree other than `name` whose names begin with its stem.
  static int asideCopies(const fakeremote::Tree& t, const std::string& name) {
    int n = 0;
    for (const auto& [path, e] : t.entries) n += path != name && path.starts_with(name) && !e.dir;
    return n;
  }
};

// A file that holds a folder's name keeps its bytes under a conflict name,
// on either side; a delete of what is gone already succeeds.
TEST_F(CopyTaskTest, FoldersAreMadeBesideFilesOfTheSameNameAndGoneDeletesSucceed) {
  propagateDelete = true;
  Start(structs::SyncModeUp, "gone = 1*g");
  ASSERT_FALSE(local->Mkdir("D"));
  ASSERT_FALSE(remote->Other().Put("D", "remote bytes"));
  ASSERT_FALSE(remote->Other().Remove("gone"));
  ASSERT_FALSE(local->Remove("gone"));
  Pass();
  EXPECT_THAT(takeErrors(), IsEmpty());
  const auto snap = remote->Snapshot();
  ASSERT_TRUE(snap.Has("D"));
  EXPECT_TRUE(snap.Find("D")->dir);
  EXPECT_EQ(asideCopies(snap, "D"), 1) << snap.Render();
  EXPECT_EQ(recordPaths(), "D/");
}

TEST_F(CopyTaskTest, LocalFolderIsMadeBesideALocalFile) {
  Start(structs::SyncModeDown, "");
  ASSERT_FALSE(remote->Other().Mkdir("E"));
  ASSERT_FALSE(local->Put("E", "local bytes"));
  Pass();
  EXPECT_THAT(takeErrors(), IsEmpty());
  auto now = fakeremote::ReadDirTree(root);
  ASSERT_TRUE(now);
  ASSERT_TRUE(now->Has("E"));
  EXPECT_TRUE(now->Find("E")->dir);
  EXPECT_EQ(asideCopies(*now, "E"), 1) << now->Render();
  EXPECT_EQ(recordPaths(), "E/");
}

}  // namespace
}  // namespace orvane::sync
