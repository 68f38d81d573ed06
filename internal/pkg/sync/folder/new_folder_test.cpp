/*
 * Builds real folders in a temporary root and checks what newFolder decided, with a fake clock,
 * holder and merge engine around it. The factories made by Options() record what they are given in
 * watchers and oneWay, and hand out the engine the fixture holds at that moment. Two builds on one
 * root use the same store files, so a test lets go of one folder before it makes the next.
 */
#include "internal/pkg/sync/folder/new_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/sync/db/common_db_leveldb.h"
#include "internal/pkg/sync/db/legacy_sync_db.h"
#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/twoway/ignore_file_judge.h"
#include "internal/pkg/sync/folder/folder_test_util.h"
#include "testing/fakeengine/fake_merge_engine.h"

namespace orvane::sync {
namespace {

using namespace std::chrono_literals;
using structs::NewPath;
using structs::Path;
namespace fs = std::filesystem;

const std::string kUid = "u-9";


class NewFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/new_folder_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    root = tmp + "/root";
    fs::create_directories(root);
    auto common = db::NewCommonDbLevelDb(tmp + "/common");
    ASSERT_TRUE(common.has_value());
    commonDb = *common;
    holder = std::make_unique<foldertest::fakeHolder>(commonDb, kUid);
  }
  void TearDown() override {
    // The folder goes first, since it still uses the common store that is closed next.
    folder.reset();
    commonDb->Close();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  structs::SyncConfig Config(int mode = 0) {
    structs::SyncConfig c;
    c.FolderId = 3;
    c.SyncMode = mode;
    c.LocalPath = NewPath(root);
    c.RemotePath = structs::NewRemotePath(NewPath("/r"), 5);
    return c;
  }
  newFolderOptions Options() {
    newFolderOptions o;
    o.clock = clock;
    // Captures the fixture, not the engine, so replacing the engine member before a build is
    // enough to change what the build receives.
    o.twoWay = [this](std::shared_ptr<folderHelper>, Holder&, discoveryFileCallback, fileFinishCallback,
                      errorHandle) { return std::shared_ptr<MergeEngine>(engine); };
    o.oneWay = [this](oneWayEngineInput in) -> Result<std::shared_ptr<MergeEngine>> {
      oneWay = in;
      return std::shared_ptr<MergeEngine>(engine);
    };
    o.newWatcher = [this](const std::string&, fileWatcherCallback, const fileWatcherStatus& status) {
      // The status the watcher is created with is the record: listening for an active folder,
      // paused for a paused one.
      watchers.push_back(status);
      return Result<std::unique_ptr<fileWatcher>>(std::make_unique<quietWatcher>());
    };
    return o;
  }
  Result<std::shared_ptr<folderImpl>> Make(structs::SyncConfig c, newFolderOptions o) {
    return newFolder(*holder, std::move(c), {}, std::move(o));
  }
  // The stores were closed again: they open.
  void ExpectStoresReopen() {
    // Opens both stores under the names newFolder uses and closes them again, so the next build in
    // the same test can have them.
    auto meta = db::newMetadataDbUsingLevelDb(root + "/.sync-l-" + kUid + ".db");
    EXPECT_TRUE(meta.has_value()) << meta.error().Message();
    if (meta) (*meta)->Close();
    auto tasks = db::newBaseLevelDb(root + "/.task-l-" + kUid + ".db", "TaskRepo");
    EXPECT_TRUE(tasks.has_value());
    if (tasks) tasks->Close();
  }
  // The stream is a temporary that is closed at the end of the statement, so the text is written
  // out before the next build; an earlier ini file is overwritten.
  void WriteIni(const std::string& body) { std::ofstream(root + "/.config-" + kUid + ".ini") << body; }

  class quietWatcher final : public fileWatcher {
   public:
    void Stop() override {}
  };

  std::string tmp, root;
  std::shared_ptr<libs::FakeClock> clock = std::make_shared<libs::FakeClock>();
  std::shared_ptr<db::commonDbLevelDbImpl> commonDb;
  std::unique_ptr<foldertest::fakeHolder> holder;
  std::shared_ptr<fakeengine::FakeMergeEngine> engine = std::make_shared<fakeengine::FakeMergeEngine>();
  std::vector<std::string> watchers;
  oneWayEngineInput oneWay;
  std::shared_ptr<folderImpl> folder;
};

TEST_F(NewFolderTest, ScheduleWatcherAndTheFirstPassByConfiguration) {
  struct Case {
    int mode;
    std::string scheduler;
    bool paused;
    std::vector<std::string> watchers;
    std::chrono::nanoseconds firstPass;  // 0: none scheduled
  };
  // Rows one and three differ only in the schedule text, which is enough to take the watcher away.
  // The one-way rows get none with or without a text.
  const Case cases[] = {
      {0, "", false, {"listening"}, 1ms},
      {0, "", true, {"paused"}, 0ms},
      {0, "@scheduler 1h", false, {}, 1ms},
      {1, "", false, {}, 1ms},
      {2, "@scheduler 10m", false, {}, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " '" + c.scheduler + "' paused " + std::to_string(c.paused));
    // The previous folder has the stores of this root open, so it has to be gone before the next
    // row is built.
    folder.reset();
    watchers.clear();
    // A new engine for each row, so that WaitStarts(1) waits for a pass of this row and not of an
    // earlier one.
    engine = std::make_shared<fakeengine::FakeMergeEngine>();
    auto cfg = Config(c.mode);
    cfg.Scheduler = c.scheduler;
    cfg.Paused = c.paused;
    cfg.AutoBackup = false;  // the configured flag does not decide the watcher
    auto f = Make(cfg, Options());
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    folder = *f;
    EXPECT_EQ(watchers, c.watchers);
    EXPECT_FALSE(folder->Info().AutoBackup);
    EXPECT_EQ(folder->getFolderHelper()->GetFolderConfig().ConflictResolver, structs::ConflictResolver("keep-both"));
    EXPECT_EQ(folder->Status(), c.paused ? FolderStatusStopped : FolderStatusListening);
    if (c.firstPass > 0ms) {
      clock->Advance(c.firstPass);
      // The pass begins on the timer's thread, so the test waits for it instead of checking at
      // once.
      engine->WaitStarts(1);
    }
  }
}

TEST_F(NewFolderTest, TheIniFileSetsDeleteAfterUpload) {
  WriteIni("[backup]\ndelete_after_uploaded = true\n");
  auto f = Make(Config(0), Options());
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_TRUE((*f)->getFolderHelper()->GetFolderConfig().DeleteFileAfterUploaded);
  f->reset();

  WriteIni("[backup]\nother = 1\n");  // no key: only logged
  f = Make(Config(0), Options());
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE((*f)->getFolderHelper()->GetFolderConfig().DeleteFileAfterUploaded);
  f->reset();

  // Neither true nor false: planFolder refuses the folder before any store is opened. The stores
  // left by the two builds above must still open.
  WriteIni("[backup]\ndelete_after_uploaded = maybe\n");
  EXPECT_FALSE(Make(Config(0), Options()).has_value());
  ExpectStoresReopen();
  // The file itself never syncs.
  EXPECT_TRUE(DefaultIgnoreFileJudge().IsIgnored(".config-" + kUid + ".ini"));
}

TEST_F(NewFolderTest, FailuresAfterTheStoresOpenedCloseThem) {
  auto cfg = Config(0);
  // x is no unit, but newFolder finds out only when it makes the timer, after both stores were
  // opened.
  cfg.Scheduler = "@scheduler 5x";
  auto f = Make(cfg, Options());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "错误的schedule: @scheduler 5x");
  ExpectStoresReopen();

  auto o = Options();
  o.oneWay = [](oneWayEngineInput) -> Result<std::shared_ptr<MergeEngine>> { return Fail(Error("no engine")); };
  f = Make(Config(2), o);
  ASSERT_FALSE(f.has_value());
  ExpectStoresReopen();

  // An older store that cannot be read stays where it is.
  std::ofstream(root + "/.sync-" + kUid + ".db") << "not a database, but long enough to look like one's header";
  // The migration is the step that fails here, with both current stores already open.
  f = Make(Config(0), Options());
  ASSERT_FALSE(f.has_value());
  ExpectStoresReopen();
  EXPECT_TRUE(fs::exists(root + "/.sync-" + kUid + ".db"));
  // Left in place, it would make the next build fail for the wrong reason.
  fs::remove(root + "/.sync-" + kUid + ".db");

  o = Options();
  // The watcher's error comes back through launch, the last step, so the folder exists by then and
  // has to be released before the stores close.
  o.newWatcher = [](const std::string&, fileWatcherCallback, const fileWatcherStatus&) {
    return Result<std::unique_ptr<fileWatcher>>(Fail(Error("no watch")));
  };
  f = Make(Config(0), o);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "no watch");
  ExpectStoresReopen();
}

TEST_F(NewFolderTest, RefusedBeforeAnythingIsOpened) {
  struct Case {
    int mode;
    std::string extra;
    bool deleteAfterUpload;
    bool withOneWay;
    std::string error;
  };
  // Each row stops at a different check: mode range, Api, engine factory, JSON text, delete
  // options. The mode-3 row is refused before its extra data is decoded.
  const Case cases[] = {
      {7, "", false, true, "sync mode 7 is not supported"},
      {3, R"({"business_tag":"t","rivalId":[1]})", false, true,
       "sync mode 3 (handing files to other users) is not available with this service"},
      {2, "", false, false, "sync mode 2 needs the one-way engine, which this build lacks"},
      {1, "{bad", false, true, "解析ExtraData失败: raw: {bad"},
      {1, R"({"PropagateDelete":true})", true, true,
       "a folder that deletes files after uploading them cannot also pass deletions on to the cloud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto cfg = Config(c.mode);
    cfg.ExtraData = c.extra;
    cfg.DeleteFileAfterUploaded = c.deleteAfterUpload;
    auto o = Options();
    if (!c.withOneWay) o.oneWay = nullptr;
    auto f = Make(cfg, o);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), c.error);
    EXPECT_FALSE(fs::exists(root + "/.sync-l-" + kUid + ".db"));
  }
  // Propagating deletions alone is fine.
  auto cfg = Config(1);
  cfg.ExtraData = R"({"PropagateDelete":true})";
  auto f = Make(cfg, Options());
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_TRUE(oneWay.propagateDelete);
  EXPECT_EQ(oneWay.fileExchange, nullptr);

  // A root that is gone.
  f->reset();
  auto gone = Config(0);
  gone.LocalPath = NewPath(tmp + "/missing");
  auto g = Make(gone, Options());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Message(), "本地目录已删除");
}

TEST_F(NewFolderTest, OlderStoreIsMovedInOnce) {
  const std::string legacy = root + "/.sync-" + kUid + ".db";
  {
    // The record is written through the older store's own code and the store is closed, so the
    // build below finds a complete file to move.
    auto old = db::newDb(legacy);
    ASSERT_TRUE(old.has_value()) << old.error().Message();
    structs::DbFileInfo r;
    r.Path = NewPath("docs/a.txt");
    r.Filename = "a.txt";
    r.Size = 3;
    r.FileID = 70;
    ASSERT_TRUE((*old)->SetRecord(r).ok());
    (*old)->Close();
  }
  auto f = Make(Config(0), Options());
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_FALSE(fs::exists(legacy));
  // The older file is renamed, not deleted, which keeps its data and also leaves nothing for a
  // second move.
  EXPECT_TRUE(fs::exists(legacy + ".backup"));
  auto rec = (*f)->getFolderHelper()->GetDb()->GetRecordByPath(NewPath("docs/a.txt"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->FileID, 70);
  f->reset();

  // The second build finds nothing to move.
  auto again = Make(Config(0), Options());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::exists(legacy + ".backup"));
  // The record now comes from the current store, which the first build filled.
  EXPECT_EQ((*again)->getFolderHelper()->GetDb()->GetRecordByPath(NewPath("docs/a.txt"))->FileID, 70);
}

}  // namespace
}  // namespace orvane::sync
