// Whole two-way passes with the engine as the folder builds it: the real
// walk, decisions, job tree and operations, over a real temporary folder,
// the in-memory service and the folder's real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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

// Once a pass finds an unchanged tree's folders settled, the next passes
// leave their files' records unread. Every kind of change, on either side or
// in the records, must still be seen by the next pass.
struct settledChange {
  const char* name;
  std::function<Error(TwoWayPassTest&)> change;
  const char* after;  // both sides after the next pass; null: as before
};

const std::string kSettledTree = "d/; d/a = \"aaaa\"; d/b = \"bbbb\"; d/s/; d/s/c = \"cccc\"; t = \"tttt\"";

const settledChange kSettledChanges[] = {
    {"LocalEdit", [](auto& t) { return t.local->Edit("d/a", "edited here"); },
     "d/; d/a = \"edited here\"; d/b = \"bbbb\"; d/s/; d/s/c = \"cccc\"; t = \"tttt\""},
    {"LocalEditOfTheSameSize", [](auto& t) { return t.local->Edit("d/s/c", "CCCC"); },
     "d/; d/a = \"aaaa\"; d/b = \"bbbb\"; d/s/; d/s/c = \"CCCC\"; t = \"tttt\""},
    {"RemoteEdit", [](auto& t) { return t.remote->Other().Edit("d/b", "edited there"); },
     "d/; d/a = \"aaaa\"; d/b = \"edited there\"; d/s/; d/s/c = \"cccc\"; t = \"tttt\""},
    {"LocalRemoval", [](auto& t) { return t.local->Remove("d/a"); },
     "d/; d/b = \"bbbb\"; d/s/; d/s/c = \"cccc\"; t = \"tttt\""},
    {"RemoteRemoval", [](auto& t) { return t.remote->Other().Remove("t"); },
     "d/; d/a = \"aaaa\"; d/b = \"bbbb\"; d/s/; d/s/c = \"cccc\""},
    {"NewLocalFile", [](auto& t) { return t.local->Put("d/s/n", "new"); },
     "d/; d/a = \"aaaa\"; d/b = \"bbbb\"; d/s/; d/s/c = \"cccc\"; d/s/n = \"new\"; t = \"tttt\""},
    {"NewRemoteFile", [](auto& t) { return t.remote->Other().Put("d/n", "new"); },
     "d/; d/a = \"aaaa\"; d/b = \"bbbb\"; d/n = \"new\"; d/s/; d/s/c = \"cccc\"; t = \"tttt\""},
    {"LocalRename", [](auto& t) { return t.local->Move("d/b", "d/b2"); },
     "d/; d/a = \"aaaa\"; d/b2 = \"bbbb\"; d/s/; d/s/c = \"cccc\"; t = \"tttt\""},
    {"RemoteFolderRename", [](auto& t) { return t.remote->Other().Move("d/s", "d/s2"); },
     "d/; d/a = \"aaaa\"; d/b = \"bbbb\"; d/s2/; d/s2/c = \"cccc\"; t = \"tttt\""},
    // A record dropped behind the walk's back: the file is matched afresh
    // and recorded again, which a stale memory of the folder would miss.
    {"RecordDropped", [](auto& t) { return t.store->DelRecord(NewPath("d/a"), false); }, nullptr},
};

void PrintTo(const settledChange& c, std::ostream* os) { *os << c.name; }

class SettledFolderTest : public TwoWayPassTest, public ::testing::WithParamInterface<settledChange> {};

TEST_P(SettledFolderTest, TheNextPassSeesTheChange) {
  const settledChange& c = GetParam();
  Start(kSettledTree, "");
  Pass();
  // The second pass still records the folders' own times as the first left
  // them; the third finds every folder settled and keeps it.
  Pass();
  Pass();
  ASSERT_TRUE(takeErrors().empty());
  const uint64_t taken = view->SettledFolders()->Taken();
  Pass();
  ASSERT_EQ(view->SettledFolders()->Taken(), taken + 3) << "the folders were not all taken as settled";
  ASSERT_FALSE(c.change(*this));
  Pass();
  EXPECT_TRUE(takeErrors().empty());
  if (c.after) {
    ExpectConverged(c.after);
    return;
  }
  auto record = store->GetRecordByPath(NewPath("d/a"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->IsValid()) << "the record was not made again";
  ExpectConverged(kSettledTree);
}

// A settled folder that goes away is not remembered past the next whole
// walk; a walk cut short forgets nothing.
TEST_F(TwoWayPassTest, ASettledFolderThatIsGoneIsForgotten) {
  Start(kSettledTree, "");
  Pass();
  Pass();
  Pass();
  ASSERT_EQ(view->SettledFolders()->Size(), 3u);
  ASSERT_FALSE(local->Remove("d/s/c"));
  ASSERT_FALSE(local->Remove("d/s"));
  Pass();
  EXPECT_TRUE(takeErrors().empty());
  ExpectConverged("d/; d/a = \"aaaa\"; d/b = \"bbbb\"; t = \"tttt\"");
  Pass();
  EXPECT_EQ(view->SettledFolders()->Size(), 2u) << "the folder that is gone is still remembered";
}

INSTANTIATE_TEST_SUITE_P(Changes, SettledFolderTest, ::testing::ValuesIn(kSettledChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::sync
