/*
 * Runs the common store against real LevelDB files in a temporary directory and checks both what
 * its methods answer and the bytes they leave on disk. Fixture tests start with a fresh open
 * store, write through it, then read back through it or, once it is closed, through a separate
 * dump program. Ids come from counters kept in the store, so the numbers a test expects follow
 * from the order of its calls. An Error that converts to false means success.
 */
#include "internal/pkg/sync/db/common_db_leveldb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/pkg/sync/db/db_test_util.h"

namespace orvane::sync::db {
namespace {

using structs::NewPath;
using structs::Path;
using testutil::DumpWithStockReader;
using testutil::TempDir;
using ::testing::ElementsAre;

// The remote root is built by dropping the two characters of the drive: D:/a becomes /r/a. A local
// path shorter than that makes substr throw. An id of 0 leaves the store to assign one.
structs::SyncConfig folder(std::string_view local, std::vector<std::string> excludes, uint64_t id = 0) {
  structs::SyncConfig c;
  c.FolderId = id;
  c.SyncMode = structs::SyncModeUp;
  c.LocalPath = NewPath(local);
  c.RemotePath = structs::NewRemotePath(NewPath("/r" + std::string(local.substr(2))), 77);
  c.FolderDbDir = NewPath("C:/dbs");
  c.Scheduler = "@every 20s";
  for (const auto& e : excludes) c.ExcludePaths.push_back(NewPath(e));
  return c;
}

// ID stays unset because SetSyncLog fills it in the caller's entry. The folder id ends up only in
// the index key; the log record itself has no field for it.
structs::AutoBackupLog logEntry(uint64_t folderId, int mode, std::string path, bool ok = true) {
  structs::AutoBackupLog e;
  e.FolderId = folderId;
  e.SyncMode = mode;
  e.LocalAbsPath = path;
  e.RemoteAbsPath = "/r/" + path;
  e.EventState = ok;
  e.EventType = structs::EventTypeUpload;
  e.ParentFileId = 42;
  return e;
}

class CommonDbTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // Null after close(), and after an open() that failed in SetUp, since TearDown still runs
    // then.
    if (db_) db_->Close();
  }
  void open() {
    auto s = NewCommonDbLevelDb(dir_.sub("common_1.db"));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    db_ = *s;
  }
  // Lets go of the store's locks so that the dump program can open the same directories; call it
  // before DumpWithStockReader.
  void close() {
    db_->Close();
    db_.reset();
  }
  std::vector<std::string> excludes(std::string_view root) {
    std::vector<std::string> out;
    std::vector<ExcludePath> list = db_->GetExcludePaths(std::string(root)).value();
    for (const ExcludePath& e : list) out.push_back(e.LocalExcludePath);
    return out;
  }
  std::vector<std::string> logPaths(const std::vector<structs::AutoBackupLog>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Path);
    return out;
  }

  // Declared before db_, so it is destroyed after it and the directory outlives the store handle.
  TempDir dir_;
  std::shared_ptr<commonDbLevelDbImpl> db_;
};

TEST_F(CommonDbTest, IdsAndKeyLayoutSeenByStockReader) {
  // Folders and exclude paths draw on one counter: D:/a gets 1, x and y get 2 and 3, D:/b gets 4
  // and z gets 5.
  EXPECT_EQ(db_->SetSyncConfig(folder("D:/a", {"x", "y"})).value(), 1u);
  EXPECT_EQ(db_->SetSyncConfig(folder("D:/b", {})).value(), 4u) << "the exclude paths took 2 and 3";
  EXPECT_EQ(db_->SetSyncConfig(folder("D:/c", {"z"}, 9)).value(), 9u);
  ASSERT_FALSE(db_->SetClientSpecialFolderConfig(9, "{raw}"));
  structs::AutoBackupLog e = logEntry(5, 0, "f");
  db_->SetSyncLog(e);
  EXPECT_EQ(e.ID, 1);
  close();

  std::map<std::string, std::string> config;
  for (auto& [k, v] : DumpWithStockReader(dir_.sub("common_1.db/config.db"))) config[k] = v;
  std::vector<std::string> keys;
  for (auto& [k, v] : config) keys.push_back(k);
  // The exact list also shows that no stray key was written. The map orders the keys by bytes, as
  // LevelDB's default comparator does.
  EXPECT_THAT(keys, ElementsAre("$sync-config:config:D:/a", "$sync-config:config:D:/b", "$sync-config:config:D:/c",
                                "$sync-config:exclude-path:D:/a" + BE8(2), "$sync-config:exclude-path:D:/a" + BE8(3),
                                "$sync-config:exclude-path:D:/c" + BE8(5),
                                "$sync-config:special-config:" + BE8(9), "$unique-key-slow"));
  EXPECT_EQ(config["$unique-key-slow"], BE8(5)) << "folder 9 kept its id: only its exclude path took one";
  EXPECT_EQ(config["$sync-config:special-config:" + BE8(9)], "{raw}");
  EXPECT_THAT(config["$sync-config:config:D:/a"],
              ::testing::MatchesRegex(
                  R"(\{"Id":1,"FolderDbDir":"C:/dbs","LocalRootPath":"D:/a","RemoteRootPath":"/r/a","RemotePathId":77,)"
                  R"("SyncMode":1,"BackupState":1,"Cron":"@every 20s","Msg":"","ExtraData":"","FileEncrypt":false,)"
                  R"("AutoBackup":false,"CreatedAt":[0-9]+,"DeleteFileAfterUploaded":false,"FilterByNames":null,)"
                  R"("FilterBySize":0,"RemotePermission":""\})"));
  // The path's id, 3, is only in its key; the record holds 0.
  EXPECT_THAT(config["$sync-config:exclude-path:D:/a" + BE8(3)],
              ::testing::MatchesRegex(R"(\{"Id":0,"LocalRootPath":"D:/a","LocalExcludePath":"y",)"
                                      R"("RemoteRootPath":"/r/a","RemoteExcludePath":"y","CreatedAt":[0-9]+\})"));

  std::map<std::string, std::string> log;
  for (auto& [k, v] : DumpWithStockReader(dir_.sub("common_1.db/log.db"))) log[k] = v;
  // The complement reverses the order of ids: ~1 ends in the byte FE and ~2 in FD, so a forward
  // walk meets the newer entry 2 first.
  const std::string logKey = "$backup-log:0:" + BE8(~uint64_t{1});
  const std::string indexKey = "$backup-fail-log:" + BE8(5) + ":0:" + BE8(~uint64_t{1});
  ASSERT_EQ(log.count(logKey), 1u);
  // The entry was a success and is still indexed here: the folder log takes entries of either
  // outcome.
  ASSERT_EQ(log.count(indexKey), 1u);
  EXPECT_EQ(log[indexKey], "");
  EXPECT_THAT(log[logKey], ::testing::MatchesRegex(
                               R"(\{"ID":1,"LocalPath":"f","RemotePath":"/r/f","RemoteRootPath":"","EventType":2,)"
                               R"("FileType":0,"FileId":0,"ParentFileId":42,"EventStat":1,"CreatedAt":[0-9]+,)"
                               R"("SyncMode":0,"Msg":""\})"));
  // One id was handed out but 5000 is stored: log ids are reserved in blocks, so this counter runs
  // ahead, unlike the slow one, which holds the last id used.
  EXPECT_EQ(log["$unique-key-fast"], BE8(5000));
}

TEST_F(CommonDbTest, ConfigRoundTripAndStatus) {
  // An unknown root reads as an empty configuration with id 0, while changing its status is an
  // error.
  EXPECT_EQ(db_->GetSyncConfig(NewPath("D:/none")).value().FolderId, 0u);
  EXPECT_TRUE(Is(db_->ChangeSyncStatus(NewPath("D:/none"), FolderStatusStopped, "m"), ErrNotFound));

  ASSERT_TRUE(db_->SetSyncConfig(folder("D:/a", {"x"})).has_value());
  structs::SyncConfig c = db_->GetSyncConfig(NewPath("D:/a")).value();
  EXPECT_EQ(c.FolderId, 1u);
  EXPECT_EQ(c.RemotePath.FileID, 77);
  EXPECT_EQ(c.Scheduler, "@every 20s");
  ASSERT_EQ(c.ExcludePaths.size(), 1u);
  EXPECT_EQ(c.ExcludePaths[0].String(), "x");
  EXPECT_FALSE(c.Paused);

  ASSERT_FALSE(db_->ChangeSyncStatus(NewPath("D:/a"), FolderStatusStopped, "stopped by user"));
  c = db_->GetSyncConfig(NewPath("D:/a")).value();
  EXPECT_TRUE(c.Paused) << "stored state 2";
  EXPECT_EQ(c.Msg, "stopped by user");
  ASSERT_FALSE(db_->ChangeSyncStatus(NewPath("D:/a"), FolderStatusScanning, ""));
  EXPECT_FALSE(db_->GetSyncConfig(NewPath("D:/a")).value().Paused);

  ASSERT_TRUE(db_->SetSyncConfig(folder("D:/b", {})).has_value());
  std::vector<structs::SyncConfig> all = db_->GetSyncConfigs().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].LocalPath.String(), "D:/a");
  EXPECT_EQ(all[1].LocalPath.String(), "D:/b");
}

// Storing a configuration again replaces its exclude paths; an edited list
// does not keep the paths it dropped or add a second entry for a kept one.
TEST_F(CommonDbTest, SetSyncConfigReplacesExcludePaths) {
  ASSERT_TRUE(db_->SetSyncConfig(folder("D:/a", {"x", "y"})).has_value());
  ASSERT_TRUE(db_->SetSyncConfig(folder("D:/a", {"y", "z"}, 1)).has_value());
  EXPECT_THAT(excludes("D:/a"), ElementsAre("y", "z"));
  // ResetExcludePath stores its paths under another form of key than SetSyncConfig does, so the
  // empty list set next has to clear both.
  ASSERT_FALSE(db_->ResetExcludePath(NewPath("D:/a"), NewPath("/r/a"), {NewPath("k")}));
  ASSERT_TRUE(db_->SetSyncConfig(folder("D:/a", {}, 1)).has_value());
  EXPECT_TRUE(excludes("D:/a").empty()) << "both key forms belong to the folder";
}

// Roots where one begins with the other share a key range.
TEST_F(CommonDbTest, FoldersWithSharedRootPrefix) {
  ASSERT_TRUE(db_->SetSyncConfig(folder("D:/a", {"x"})).has_value());
  ASSERT_TRUE(db_->SetSyncConfig(folder("D:/ab", {"y"})).has_value());
  // The key prefix ending in D:/a also begins the keys of D:/ab, so a plain prefix scan would
  // return y here as well.
  EXPECT_THAT(excludes("D:/a"), ElementsAre("x"));
  EXPECT_THAT(excludes("D:/ab"), ElementsAre("y"));

  ASSERT_FALSE(db_->ResetExcludePath(NewPath("D:/a"), NewPath("/r/a"), {NewPath("z")}));
  EXPECT_THAT(excludes("D:/a"), ElementsAre("z"));
  EXPECT_THAT(excludes("D:/ab"), ElementsAre("y"));

  ASSERT_FALSE(db_->DelSyncConfig(NewPath("D:/a")));
  EXPECT_EQ(db_->GetSyncConfig(NewPath("D:/a")).value().FolderId, 0u);
  EXPECT_TRUE(excludes("D:/a").empty());
  EXPECT_THAT(excludes("D:/ab"), ElementsAre("y"));
  EXPECT_EQ(db_->GetSyncConfig(NewPath("D:/ab")).value().ExcludePaths.size(), 1u);
}

TEST_F(CommonDbTest, SpecialConfig) {
  EXPECT_EQ(db_->GetClientSpecialFolderConfig(3).value(), "");
  ASSERT_FALSE(db_->SetClientSpecialFolderConfig(3, "a:b"));
  EXPECT_EQ(db_->GetClientSpecialFolderConfig(3).value(), "a:b");
}

TEST_F(CommonDbTest, SyncLogPagesNewestFirst) {
  for (const char* p : {"A", "B", "C"}) {
    structs::AutoBackupLog e = logEntry(5, 0, p);
    db_->SetSyncLog(e);
  }
  structs::AutoBackupLog other = logEntry(6, 1, "M", false);
  db_->SetSyncLog(other);
  // Offset and limit apply to the entries of one mode, newest first. With ids 3, 2, 1 for C, B, A,
  // offset 2 leaves A alone; a limit of 0 or less means no limit, and an offset past the end gives
  // an empty page.
  struct Case {
    int64_t offset, limit;
    std::vector<std::string> want;
  } cases[] = {{0, 2, {"C", "B"}}, {2, 2, {"A"}}, {0, 0, {"C", "B", "A"}}, {1, -1, {"B", "A"}}, {5, 1, {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(logPaths(db_->GetSyncLogs(c.offset, c.limit, 0).value()), c.want) << c.offset << "," << c.limit;
  }
  structs::AutoBackupLog m = db_->GetSyncLogs(0, 0, 1).value().at(0);
  EXPECT_EQ(m.ID, 4);
  EXPECT_FALSE(m.EventState);
  EXPECT_EQ(m.LocalAbsPath, "M");
  EXPECT_EQ(m.RemoteAbsPath, "/r/M");
  EXPECT_EQ(m.ParentFileId, 42);
  // The log record does not carry the folder id, so it comes back as 0 although 6 was logged.
  EXPECT_EQ(m.FolderId, 0u);
}

TEST_F(CommonDbTest, FolderLogAndClearing) {
  for (const char* p : {"A", "B", "C"}) {
    structs::AutoBackupLog e = logEntry(5, 0, p, false);
    db_->SetSyncLog(e);
  }
  structs::AutoBackupLog other = logEntry(6, 1, "M");
  db_->SetSyncLog(other);

  std::vector<structs::AutoBackupLog> list = db_->GetFolderFailSyncLogs(5, 1, 5).value();
  EXPECT_EQ(logPaths(list), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(list[0].ID, 2) << "the plain id, not its complement";
  // This listing leaves the parent id at 0, though 42 was logged and GetSyncLogs returns it.
  EXPECT_EQ(list[0].ParentFileId, 0);
  // Here a limit of 0 means no entries, unlike in GetSyncLogs.
  EXPECT_TRUE(db_->GetFolderFailSyncLogs(5, 0, 0).value().empty());

  // An index entry whose log entry is gone is stepped over and not counted.
  ASSERT_FALSE(db_->ClearSyncLogs(2));  // nothing of mode 2, but it drops every folder log
  EXPECT_TRUE(db_->GetFolderFailSyncLogs(5, 0, 5).value().empty());
  EXPECT_TRUE(db_->GetFolderFailSyncLogs(6, 0, 5).value().empty());
  EXPECT_EQ(db_->GetSyncLogs(0, 0, 1).value().size(), 1u);

  structs::AutoBackupLog d = logEntry(5, 0, "D");
  db_->SetSyncLog(d);
  EXPECT_EQ(logPaths(db_->GetFolderFailSyncLogs(5, 0, 5).value()), (std::vector<std::string>{"D"}));
  ASSERT_FALSE(db_->ClearFolderFailLog(5));
  EXPECT_TRUE(db_->GetFolderFailSyncLogs(5, 0, 5).value().empty());
  EXPECT_EQ(db_->GetSyncLogs(0, 0, 0).value().size(), 4u) << "clearing the folder log keeps the entries";
  ASSERT_FALSE(db_->ClearSyncLogs(0));
  EXPECT_TRUE(db_->GetSyncLogs(0, 0, 0).value().empty());
  // M has mode 1 and outlives the clearing of mode 0.
  EXPECT_EQ(db_->GetSyncLogs(0, 0, 1).value().size(), 1u);
}

// The store opens config.db before log.db. If the failed open kept config.db, its lock would make
// the second open fail, even within one process.
TEST(CommonDbOpenTest, SecondStoreFailingClosesTheFirst) {
  TempDir dir;
  auto held = newBaseLevelDb(dir.sub("log.db"), "holder");  // holds the lock of log.db
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(NewCommonDbLevelDb(dir.path()).has_value());
  held->Close();
  auto db = NewCommonDbLevelDb(dir.path());
  ASSERT_TRUE(db.has_value()) << "config.db was released";
  (*db)->Close();
}

}  // namespace
}  // namespace orvane::sync::db
