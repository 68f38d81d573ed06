// Whole two-way passes with the engine as the folder builds it: the real
// walk, decisions, job tree and operations, over a real temporary folder,
// the in-memory service and the folder's real store.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/pkg/sync/twoway/merge_engine.h"
#include "internal/pkg/sync/twoway/twoway_folder_fixture.h"
#include "testing/fakeremote/fake_remote_fs.h"
#include "testing/fakeremote/faulty_local_fs.h"
#include "testing/fakeremote/local_editor.h"

namespace orvane::sync {
namespace {

using fakeremote::FakeRemoteFs;
using fakeremote::Op;
using structs::NewPath;

class TwoWayPassTest : public testutil::folderFixture {
 public:
  void TearDown() override {
    if (engine) engine->WaitPass();
    folderFixture::TearDown();
  }

  // Two sides that have never been synced.
  void Start(const std::string& localTree, const std::string& remoteTree) {
    auto l = fakeremote::ParseTree(localTree);
    ASSERT_TRUE(l) << l.error().Message();
    for (const auto& [path, e] : l->entries) ASSERT_FALSE(e.dir ? local->Mkdir(path) : local->Put(path, e.content));
    makeRemote(remoteTree, 7);
    remote->ClearCalls();
    // Built as the folder builds it: no replaced part.
    engine = newMergeEngine(view, localFs, remote, nullptr, &events, nullptr, nullptr, nullptr,
                            [this](const Error& e) {
                              std::lock_guard lk(mu);
                              if (e) errors.push_back(e.Message());
                            });
  }

  void Pass() {
    remote->ClearCalls();
    engine->StartMerge({}, true);
    engine->WaitPass();
  }

  // Both sides hold `tree`, and a further pass changes nothing.
  void ExpectConverged(const std::string& tree) {
    auto onDisk = fakeremote::ReadDirTree(root);
    ASSERT_TRUE(onDisk) << onDisk.error().Message();
    EXPECT_TREE(*onDisk, tree);
    EXPECT_TREE(remote->Snapshot(), tree);
    Pass();
    EXPECT_EQ(remote->MutationLog(), "") << "a further pass still changed the service";
    auto again = fakeremote::ReadDirTree(root);
    ASSERT_TRUE(again);
    EXPECT_TREE(*again, tree);
    EXPECT_TRUE(remote->StaleCalls().empty());
  }

  std::vector<std::string> takeErrors() {
    std::lock_guard lk(mu);
    return std::exchange(errors, {});
  }

  testutil::eventRecorder events;
  std::shared_ptr<mergeEngineImpl> engine;
  std::mutex mu;
  std::vector<std::string> errors;
};

TEST_F(TwoWayPassTest, FirstSyncBringsBothTreesTogether) {
  Start("L/; L/deep/; L/deep/l1 = \"local one\"; L/l2 = 9*L; top = \"T\"",
        "R/; R/r1 = \"remote one\"; R/sub/; R/sub/r2 = 7*R; rtop = ~5");
  Pass();
  EXPECT_TRUE(takeErrors().empty());
  ExpectConverged(
      "L/; L/deep/; L/deep/l1 = \"local one\"; L/l2 = 9*L; top = \"T\";"
      "R/; R/r1 = \"remote one\"; R/sub/; R/sub/r2 = 7*R; rtop = ~5");
  // Every entry is recorded with the service's ids.
  for (const char* p : {"L/deep/l1", "R/sub/r2", "top", "rtop", "L", "R/sub"}) {
    auto rec = store->GetRecordByPath(NewPath(p));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->FileID, remote->IdOf(p)) << p;
  }
  EXPECT_TRUE(localFs->TrashTree().entries.empty());
}

TEST_F(TwoWayPassTest, OneChangeEachWayAfterTheFirstSync) {
  Start("a = \"aaaa\"; d/; d/b = \"bbbb\"", "c = \"cccc\"");
  Pass();
  ASSERT_TRUE(takeErrors().empty());

  ASSERT_FALSE(local->Edit("d/b", "local edit"));
  ASSERT_FALSE(remote->Other().Edit("c", "remote edit"));
  ASSERT_FALSE(local->Put("d/new", "new here"));
  ASSERT_FALSE(remote->Other().Put("fresh", "new there"));
  Pass();
  EXPECT_TRUE(takeErrors().empty());
  // The two uploads run side by side, in either order.
  const std::string log = remote->MutationLog();
  EXPECT_TRUE(log == "Upload d/b; Upload d/new" || log == "Upload d/new; Upload d/b") << log;
  ExpectConverged("a = \"aaaa\"; c = \"remote edit\"; d/; d/b = \"local edit\"; d/new = \"new here\"; "
                  "fresh = \"new there\"");
}

TEST_F(TwoWayPassTest, ARenameIsOneMoveAndNoTransfer) {
  Start("d/; d/f = \"content\"; g = \"gg\"", "");
  Pass();
  ASSERT_TRUE(takeErrors().empty());
  ASSERT_FALSE(local->Move("g", "h"));
  ASSERT_FALSE(local->Move("d", "e"));
  Pass();
  EXPECT_TRUE(takeErrors().empty());
  int transfers = 0;
  for (const auto& c : remote->Calls()) transfers += (c.op == Op::Upload || c.op == Op::Download) ? 1 : 0;
  EXPECT_EQ(transfers, 0);
  ExpectConverged("e/; e/f = \"content\"; h = \"gg\"");
}

}  // namespace
}  // namespace orvane::sync
