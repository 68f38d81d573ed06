/*
 * Exercises folderHelperImpl through a fixture that pairs the view with an in-memory store, a
 * clock the test moves by hand and, where needed, a fake remote. Paths the view hands to the
 * folder for a rescan are collected in one list, so a test can check both what the view answers
 * and what it reports. That list is never cleared, so a later check in the same test sees earlier
 * reports too. White list texts are put in the store first and reach the view only through
 * loadClientSpecialConfig.
 */
#include "internal/pkg/sync/twoway/folder_helper.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "testing/fakeremote/fake_remote_fs.h"

namespace orvane::sync {
namespace {

using fakeremote::FakeRemoteFs;
using fakeremote::FakeRemoteOptions;
using structs::NewPath;
using structs::Path;

// The tree only has to exist, since no test here looks inside it. What varies between tests is the
// options, such as the white list the back end offers.
std::unique_ptr<FakeRemoteFs> newRemote(FakeRemoteOptions opt = {}) {
  auto tree = fakeremote::ParseTree("A/");
  return std::make_unique<FakeRemoteFs>(*tree, std::move(opt));
}

// The callback captures this fixture's address, so a fixture must stay where it was built: a
// copy's view would still report into the original's list. The view is declared last and so is
// destroyed before the list it writes to.
struct viewFixture {
  std::shared_ptr<testutil::memCommonDb> common = std::make_shared<testutil::memCommonDb>();
  std::shared_ptr<libs::FakeClock> clock = std::make_shared<libs::FakeClock>();
  std::vector<std::string> changed;
  std::shared_ptr<folderHelperImpl> view;

  explicit viewFixture(std::shared_ptr<RemoteFs> remote = nullptr, structs::SyncConfig cfg = {}) {
    // Only unset fields get defaults, so a test can set one field, such as the size filter, and
    // still have a usable folder. Folder id 5 is the key under which the white list tests store
    // their texts.
    if (cfg.LocalPath.IsEmpty()) cfg.LocalPath = NewPath("/home/u/sync");
    if (cfg.RemotePath.FileID == 0) cfg.RemotePath = structs::RemotePath(NewPath("/team/sync"), 42, 7);
    if (cfg.FolderId == 0) cfg.FolderId = 5;
    folderHelperInput in;
    in.config = cfg;
    in.commonDb = common;
    in.remoteFs = std::move(remote);
    in.clock = clock;
    // Runs while the view holds its exclude lock, so it only records the path; calling an exclude
    // method of the view from here would deadlock.
    in.appendChangedFile = [this](const Path& p) { changed.push_back(p.String()); };
    view = newFolderHelper(std::move(in));
  }
};

std::vector<Path> paths(std::initializer_list<const char*> texts) {
  std::vector<Path> out;
  for (const char* t : texts) out.push_back(NewPath(t));
  return out;
}

TEST(FolderHelperTest, ExcludePathsCoverTheirSubtreesOnly) {
  viewFixture f;
  ASSERT_FALSE(f.view->AddExcludePath(paths({"a/b"})));
  struct {
    const char* path;
    bool excluded;
  } cases[] = {{"a/b", true}, {"a/b/c", true}, {"a/bc", false}, {"a", false}, {"A/b", false}};
  // Matching goes by whole path elements and by exact case: "a/bc" shares the text of "a/b" but is
  // a sibling, and "A/b" is another path. The parent "a" is not covered by its child's entry.
  for (const auto& c : cases) EXPECT_EQ(f.view->IsNoSyncPath(NewPath(c.path)), c.excluded) << c.path;

  // Below an existing entry: nothing added, the set is still stored.
  ASSERT_FALSE(f.view->AddExcludePath(paths({"a/b/c"})));
  EXPECT_EQ(f.view->GetExcludePaths(), std::vector<std::string>{"a/b"});
  EXPECT_EQ(f.common->storedExcludes("/home/u/sync"), std::vector<std::string>{"a/b"});

  // Removing a path below an entry removes nothing and reports nothing.
  ASSERT_FALSE(f.view->DelExcludePath(paths({"a/b/c"})));
  EXPECT_EQ(f.view->GetExcludePaths(), std::vector<std::string>{"a/b"});
  EXPECT_TRUE(f.changed.empty());

  // Removing a parent removes every entry below it and hands each to the
  // folder for a rescan.
  f.view->ResetSyncPaths(paths({"a", "a/b", "z"}));
  // ResetSyncPaths took the nested entries "a" and "a/b" as given, while AddExcludePath would have
  // skipped "a/b" as already covered. It also stores nothing, so the stored "z" checked below must
  // come from this removal.
  ASSERT_FALSE(f.view->DelExcludePath(paths({"a"})));
  EXPECT_EQ(f.view->GetExcludePaths(), std::vector<std::string>{"z"});
  EXPECT_EQ(f.changed, (std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(f.common->storedExcludes("/home/u/sync"), std::vector<std::string>{"z"});
}

// The set in memory changes before the store is written, and a failed write does not undo it. The
// caller gets the store's error while the exclusion is already in force, here for "x/y" below the
// new entry "x".
TEST(FolderHelperTest, ExcludeStoreErrorIsReturnedAndMemoryKeepsTheChange) {
  viewFixture f;
  f.common->failWrites(Error("disk full"));
  Error err = f.view->AddExcludePath(paths({"x"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_TRUE(f.view->IsNoSyncPath(NewPath("x/y")));
}

TEST(FolderHelperTest, TemporaryExclusionLastsOneSecondAfterRemoval) {
  viewFixture f;
  // Ending an exclusion that was never added must not create an entry, or the path would be
  // excluded for the next second.
  f.view->DelTempExcludeFile("never/added");  // nothing to end
  EXPECT_FALSE(f.view->IsTempExcludeFile("never/added"));

  f.view->AddTempExcludeFile("d/f.txt");
  f.view->AddTempExcludeFile("d/other.txt");
  f.clock->Advance(std::chrono::hours(5));  // no end while the job holds it
  EXPECT_TRUE(f.view->IsTempExcludeFile("d/f.txt"));

  f.view->DelTempExcludeFile("d/f.txt");
  // The end is set at one second after the removal: at 999 ms the path is still excluded, and the
  // next 2 ms bring the clock to 1001 ms, past the end.
  f.clock->Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(f.view->IsTempExcludeFile("d/f.txt"));
  f.clock->Advance(std::chrono::milliseconds(2));
  // An expired entry is purged by a query for any path, and no longer counts.
  EXPECT_TRUE(f.view->IsTempExcludeFile("d/other.txt"));
  EXPECT_FALSE(f.view->IsTempExcludeFile("d/f.txt"));
  // Adding the path again after its entry ran out starts a fresh exclusion, with no trace of the
  // old end time.
  f.view->AddTempExcludeFile("d/f.txt");
  EXPECT_TRUE(f.view->IsTempExcludeFile("d/f.txt"));
}

TEST(FolderHelperTest, SizeFilterAndRoots) {
  structs::SyncConfig cfg;
  cfg.FilterBySize = 100;
  viewFixture f(nullptr, cfg);
  // The limit itself still passes: with a filter of 100, size 100 is kept and 101 is ignored.
  EXPECT_FALSE(f.view->IgnoreBySize(100));
  EXPECT_TRUE(f.view->IgnoreBySize(101));
  // Zero and negative filters both mean no limit, so even 1 TiB passes. The change also shows that
  // the filter is read from the current configuration, not fixed at construction.
  f.view->UpdateFolderConfig([](structs::SyncConfig& c) { c.FilterBySize = 0; });
  EXPECT_FALSE(f.view->IgnoreBySize(1LL << 40));
  f.view->UpdateFolderConfig([](structs::SyncConfig& c) { c.FilterBySize = -1; });
  EXPECT_FALSE(f.view->IgnoreBySize(1LL << 40));

  auto root = f.view->GetRemoteRootPath();
  EXPECT_EQ(root.path().String(), "/team/sync");
  EXPECT_EQ(root.FileID, 42);
  // The fixture configures version 7, so the 0 shows that the root's version is dropped on
  // purpose. For a path below the root, the ids come from the argument and only the path text is
  // joined.
  EXPECT_EQ(root.VersionID, 0);
  auto abs = f.view->GetRemoteAbsPath(structs::RemotePath(NewPath("a/b"), 9, 3));
  EXPECT_EQ(abs.path().String(), "/team/sync/a/b");
  EXPECT_EQ(abs.FileID, 9);
  EXPECT_EQ(abs.VersionID, 3);
  EXPECT_EQ(f.view->GetLocalAbsPath(NewPath("a/b")).String(), "/home/u/sync/a/b");
  EXPECT_TRUE(f.view->GetTaskDbFile().IsEmpty());
  EXPECT_FALSE(f.view->ChangeLocalFilePermission());
}

TEST(FolderHelperTest, WhiteListAbsentEmptyAndSet) {
  viewFixture f;
  // Absent: everything may be uploaded.
  EXPECT_TRUE(f.view->IsAllowedUpload(NewPath("any/thing")));

  // Stored and empty ("Empty" false, no entries): nothing may be uploaded.
  ASSERT_FALSE(f.common->SetClientSpecialFolderConfig(5, R"({"DravikProjectWhiteList":"{\"List\":[],\"Empty\":false}"})"));
  // The list is JSON text held inside a JSON string, hence the escaped quotes and two rounds of
  // decoding. An empty list with "Empty" false blocks every upload, unlike having no list.
  ASSERT_FALSE(f.view->loadClientSpecialConfig());
  EXPECT_FALSE(f.view->IsAllowedUpload(NewPath("any/thing")));

  // One entry.
  ASSERT_FALSE(f.common->SetClientSpecialFolderConfig(
      5, R"({"DravikProjectWhiteList":"{\"List\":[{\"Id\":1,\"FolderPath\":\"/x\",\"FileName\":\"y.txt\"}],\"Empty\":false}"})"));
  ASSERT_FALSE(f.view->loadClientSpecialConfig());
  // The entry joins to "x/y.txt". The path itself matches in any case, but a path below it matches
  // only when the entry's part has the exact case, so "X/Y.TXT" passes and "X/y.txt/z" does not.
  // The parent "x" is not allowed by its child.
  struct {
    const char* path;
    bool allowed;
  } cases[] = {{"x/y.txt", true},    {"X/Y.TXT", true},  {"x/y.txt/z", true},
               {"X/y.txt/z", false}, {"x/other", false}, {"x", false}};
  for (const auto& c : cases) EXPECT_EQ(f.view->IsAllowedUpload(NewPath(c.path)), c.allowed) << c.path;
  // The list was present before, so its new entry is handed to the folder.
  EXPECT_EQ(f.changed, std::vector<std::string>{"x/y.txt"});

  // "Empty" true: the project has no white list again.
  ASSERT_FALSE(f.common->SetClientSpecialFolderConfig(5, R"({"DravikProjectWhiteList":"{\"List\":[],\"Empty\":true}"})"));
  ASSERT_FALSE(f.view->loadClientSpecialConfig());
  EXPECT_TRUE(f.view->IsAllowedUpload(NewPath("other")));

  // A stored text that is not JSON is an error; the list is left alone.
  ASSERT_FALSE(f.common->SetClientSpecialFolderConfig(5, "{nope"));
  EXPECT_TRUE(f.view->loadClientSpecialConfig());
}

TEST(FolderHelperTest, WhiteListRefreshReportsNewPathsAndStoresOnlyChanges) {
  structs::DravikProjectWhileList fetched;
  // The folder path is written with and without a leading slash; both forms must give the same
  // kind of relative path, "x/a.txt" and "x/b.txt".
  fetched.List = {{1, "/x", "a.txt"}, {2, "x", "b.txt"}};
  FakeRemoteOptions opt;
  opt.whiteList = fetched;
  std::shared_ptr<FakeRemoteFs> remote = newRemote(opt);

  // Nothing stored: the first list lives in memory only.
  {
    viewFixture f(remote);
    ASSERT_FALSE(f.view->UpdateDravikProjectWhiteList());
    // With no earlier list, nothing counts as newly allowed, so no path is reported even though
    // the list takes effect at once.
    EXPECT_TRUE(f.changed.empty());
    EXPECT_EQ(f.common->specialText(5), "");
    EXPECT_FALSE(f.view->IsAllowedUpload(NewPath("x/c.txt")));
    EXPECT_TRUE(f.view->IsAllowedUpload(NewPath("x/b.txt")));
  }
  // A stored list that lacks b.txt: b.txt is reported and the list stored.
  {
    viewFixture f(remote);
    ASSERT_FALSE(f.common->SetClientSpecialFolderConfig(
        5, R"({"DravikProjectWhiteList":"{\"List\":[{\"Id\":1,\"FolderPath\":\"/x\",\"FileName\":\"a.txt\"}],\"Empty\":false}"})"));
    ASSERT_FALSE(f.view->loadClientSpecialConfig());
    ASSERT_FALSE(f.view->UpdateDravikProjectWhiteList());
    // "x/a.txt" was in the stored list already, so only the gained path is reported.
    EXPECT_EQ(f.changed, std::vector<std::string>{"x/b.txt"});
    auto stored = DecodeJson<ClientSpecialFolderConfig>(f.common->specialText(5));
    ASSERT_TRUE(stored);
    auto list = DecodeJson<structs::DravikProjectWhileList>(stored->DravikProjectWhiteList);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->List.size(), 2u);
    EXPECT_EQ(list->List[1].FileName, "b.txt");
  }
  // A back end without a white list changes nothing.
  {
    viewFixture f(newRemote());
    ASSERT_FALSE(f.view->UpdateDravikProjectWhiteList());
    EXPECT_TRUE(f.view->IsAllowedUpload(NewPath("anything")));
  }
}

TEST(FolderHelperTest, RemotePermissionLevels) {
  // A level needs all of its letters: "LRW" lacks M and D and falls back to "read", and "L" alone
  // lacks R and gives no level. No level is a successful empty answer, not an error.
  struct {
    const char* letters;
    const char* level;
  } cases[] = {{"LRWMD", "read-write-delete"}, {"LR", "read"}, {"LRW", "read"}, {"L", ""}, {"", ""}};
  for (const auto& c : cases) {
    std::shared_ptr<FakeRemoteFs> remote = newRemote();
    remote->SetPermission("", c.letters);
    structs::SyncConfig cfg;
    cfg.RemotePath = remote->RootPath();
    viewFixture f(remote, cfg);
    auto level = f.view->QueryRemotePermission(Background());
    ASSERT_TRUE(level) << c.letters;
    EXPECT_EQ(level->String(), c.level) << c.letters;
  }

  // An error on the first query makes no second one.
  std::shared_ptr<FakeRemoteFs> remote = newRemote();
  remote->Inject(fakeremote::Op::Permission, {}, fakeremote::Fails(fakeremote::ErrKind::Network));
  structs::SyncConfig cfg;
  cfg.RemotePath = remote->RootPath();
  viewFixture f(remote, cfg);
  auto level = f.view->QueryRemotePermission(Background());
  ASSERT_FALSE(level);
  EXPECT_TRUE(remote->IsNetworkError(level.error()));
  // Falling back to the read check after a failed query could pass off a network error as a lower
  // level.
  EXPECT_EQ(remote->Calls().size(), 1u);
}

// Each increment reads the old value and writes a new one, so two threads editing copies of the
// same version would lose a count. Four threads of 500 increments must give exactly 2000.
TEST(FolderHelperTest, ConcurrentConfigurationChangesAreNeverLost) {
  viewFixture f;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        f.view->UpdateFolderConfig([](structs::SyncConfig& c) { ++c.FilterBySize; });
        (void)f.view->GetFolderConfig();
        (void)f.view->IgnoreBySize(1);
      }
    });
  }
  // Destroying a jthread joins it, so all writers have finished before the total is read.
  writers.clear();
  EXPECT_EQ(f.view->GetFolderConfig().FilterBySize, 2000);
}

}  // namespace
}  // namespace orvane::sync
