/*
 * Tests the old per-user SQLite store against real files in a temporary folder. The fixture tests
 * open the file through newCommonDb or openCommonDbForMigration, call the store's methods, and use
 * the separate Sqlite3 helper to plant old layouts beforehand or to look at the stored rows after
 * Close. A last test drives migrantDb over a table of which files exist. Results and errors read
 * opposite ways here: a Result is true on success, while an Error is true when it holds a failure,
 * so ASSERT_FALSE on an Error means the call worked.
 */
#include "internal/pkg/sync/db/legacy_common_db.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/pkg/sync/db/db_test_util.h"
#include "internal/pkg/sync/db/sqlite_test_util.h"

namespace orvane::sync::db {
namespace {

using structs::NewPath;
using testutil::Sqlite3;
using testutil::TempDir;

// Compared as exact text with the schema of a newly created file, so column order, type names and
// table order all count. SQLite adds sqlite_sequence itself along with the first autoincrement
// table, which is why it stands right after AUTO_BACKUP_LOG.
const char* const kCommonSchema =
    "CREATE TABLE IF NOT EXISTS \"AUTO_BACKUP_LOG\" (\"id\" integer primary key autoincrement,"
    "\"local_path\" varchar(255),\"remote_path\" varchar(255),\"remote_root_path\" varchar(255),"
    "\"event_type\" integer,\"file_type\" integer,\"file_id\" bigint,\"parent_file_id\" bigint,"
    "\"event_stat\" integer,\"created_at\" bigint,\"sync_mode\" integer,\"msg\" varchar(255));\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE TABLE IF NOT EXISTS \"AUTOBACKUP_EXCLUDE\" (\"id\" integer primary key autoincrement,"
    "\"local_root_path\" varchar(255),\"local_exclude_path\" varchar(255),\"remote_root_path\" varchar(255),"
    "\"remote_exclude_path\" varchar(255),\"created_at\" bigint);\n"
    "CREATE TABLE IF NOT EXISTS \"folder_config\" (\"id\" integer primary key autoincrement,"
    "\"folder_db_dir\" varchar(255),\"local_root_path\" varchar(255) UNIQUE,\"remote_root_path\" varchar(255),"
    "\"remote_path_id\" bigint,\"sync_mode\" integer,\"backup_state\" integer,\"cron\" varchar(255),"
    "\"msg\" varchar(255),\"extra_data\" varchar(255),\"file_encrypt\" bool,\"auto_backup\" bool,"
    "\"created_at\" bigint,\"delete_file_after_uploaded\" bool,\"filter_by_names\" varchar(255),"
    "\"filter_by_size\" bigint,\"remote_permission\" varchar(255));\n";

// The oldest layout, as a fixture script.
const char* const kOldestLayout =
    "CREATE TABLE AUTO_BACKUP_PARAM (remote_path varchar(255), local_path varchar(255), "
    "need_backup_files_count integer, backup_state integer, backup_create_time bigint, sync_mode integer, "
    "remote_path_id bigint, msg varchar(255), PRIMARY KEY (remote_path));\n"
    "INSERT INTO AUTO_BACKUP_PARAM VALUES ('/r1', 'D:/one/', 3, 2, 111, 1, 11, 'm1');\n"
    "INSERT INTO AUTO_BACKUP_PARAM VALUES ('/r2', 'D:/two', 0, 2, 222, 2, 22, 'm2');\n";

// Reads in binary mode so that a comparison sees the exact bytes. A file that can't be opened
// gives an empty string rather than a failure.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Derives the remote path by cutting the two-character drive prefix: "C:/a" becomes "/remote/a",
// with file id 5. A root shorter than two characters would make substr throw.
structs::SyncConfig config(const std::string& root, std::vector<std::string> excludes = {}) {
  structs::SyncConfig c;
  c.FolderId = 77;  // not used by this store
  c.LocalPath = NewPath(root);
  c.RemotePath = structs::NewRemotePath(NewPath("/remote" + root.substr(2)), 5);
  c.SyncMode = 1;
  c.Scheduler = "*/5 * * * *";
  // This flag and the permission below are set away from their defaults so that the round trip can
  // show that neither comes back from this store.
  c.DeleteFileAfterUploaded = true;
  c.RemotePermission = structs::RemotePermissionRead;
  c.FilterByNames = {"*.tmp", "~$*"};
  for (auto& e : excludes) c.ExcludePaths.push_back(NewPath(e));
  return c;
}

class LegacyCommonDbTest : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value; a
  // caller has to check the pointer for null itself. Calling it again within a test reopens the
  // same file and so runs the upgrade again.
  std::shared_ptr<commonDbImpl> open() {
    auto db = newCommonDb(file());
    EXPECT_TRUE(db) << db.error().Message();
    return db ? *db : nullptr;
  }
  std::string file() const { return dir_.sub("backup_u.db"); }
  TempDir dir_;
};

TEST_F(LegacyCommonDbTest, NewFileSchemaAndConfigRoundTrip) {
  auto db = open();
  ASSERT_TRUE(db);
  auto id = db->SetSyncConfig(config("C:/a", {"x", "y/z"}));
  ASSERT_TRUE(id) << id.error().Message();
  // The id comes from the table's autoincrement, so the first row gets 1 and not the 77 set in the
  // configuration.
  EXPECT_EQ(*id, 1u);
  auto configs = db->GetSyncConfigs();
  ASSERT_TRUE(configs);
  ASSERT_EQ(configs->size(), 1u);
  const auto& c = (*configs)[0];
  EXPECT_EQ(c.FolderId, 1u);
  EXPECT_FALSE(c.Paused);
  EXPECT_TRUE(c.RemotePermission.empty());
  EXPECT_FALSE(c.DeleteFileAfterUploaded);
  EXPECT_EQ(c.FilterByNames, (std::vector<std::string>{"*.tmp", "~$*"}));
  ASSERT_EQ(c.ExcludePaths.size(), 2u);
  EXPECT_EQ(c.ExcludePaths[1].String(), "y/z");
  EXPECT_EQ(c.RemotePath.FileID, 5);

  // A second configuration of the same root is refused whole.
  auto again = db->SetSyncConfig(config("C:/a", {"w"}));
  ASSERT_FALSE(again);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // SQLite detail after it open.
  EXPECT_EQ(again.error().Message().rfind("保存同步配置表出错: ", 0), 0u) << again.error().Message();
  // Still the two rows of the first call: "w" was not kept, which shows that the exclude rows
  // share the transaction of the refused folder row.
  EXPECT_EQ(db->GetExcludePaths("C:/a")->size(), 2u);

  auto one = db->GetSyncConfig(NewPath("C:/a"));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "not support");
  db->Close();
  EXPECT_EQ(testutil::Schema(file()), kCommonSchema);
  // The helper prints one row per line with "|" between columns. A new folder is stored with
  // backup_state 1, and the names as JSON array text.
  EXPECT_EQ(Sqlite3(file(), "select id, local_root_path, backup_state, filter_by_names from folder_config;\n"
                            "select local_root_path, local_exclude_path, remote_exclude_path from AUTOBACKUP_EXCLUDE;\n"),
            "1|C:/a|1|[\"*.tmp\",\"~$*\"]\nC:/a|x|x\nC:/a|y/z|y/z\n");
}

// The roots "C:/a" and "C:/ab" share a prefix on purpose: a change meant for the first must not
// reach the second, as matching by prefix would.
TEST_F(LegacyCommonDbTest, StatusExcludesAndLogs) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->SetSyncConfig(config("C:/a", {"x"})));
  ASSERT_TRUE(db->SetSyncConfig(config("C:/ab", {"y"})));

  ASSERT_FALSE(db->ChangeSyncStatus(NewPath("C:/a"), FolderStatusStopped, "bye"));
  ASSERT_FALSE(db->ChangeSyncStatus(NewPath("C:/none"), FolderStatusStopped, ""));  // no row: no change
  auto configs = db->GetSyncConfigs();
  EXPECT_TRUE((*configs)[0].Paused);
  EXPECT_EQ((*configs)[0].Msg, "bye");
  EXPECT_FALSE((*configs)[1].Paused);

  auto ex = db->GetExcludePaths("C:/a");
  ASSERT_EQ(ex->size(), 1u);
  EXPECT_EQ((*ex)[0].LocalExcludePath, "x");
  // An empty list is a valid reset: it removes the excludes of this root and adds none.
  ASSERT_FALSE(db->ResetExcludePath(NewPath("C:/a"), NewPath("/r"), {}));
  EXPECT_TRUE(db->GetExcludePaths("C:/a")->empty());
  EXPECT_EQ(db->GetExcludePaths("C:/ab")->size(), 1u);
  // Deleting the folder takes its exclude rows along, which leaves "C:/a" as the one
  // configuration.
  ASSERT_FALSE(db->DelSyncConfig(NewPath("C:/ab")));
  EXPECT_TRUE(db->GetExcludePaths("C:/ab")->empty());
  EXPECT_EQ(db->GetSyncConfigs()->size(), 1u);

  structs::AutoBackupLog entry;
  entry.LocalAbsPath = "C:/a/f";
  entry.RemoteAbsPath = "/r/f";
  entry.CreatedAt = 5;  // replaced by the time of storing
  entry.EventState = true;
  entry.ParentFileId = 9;  // not stored
  db->SetSyncLog(entry);
  EXPECT_EQ(entry.ID, 1);
  // The copy already carries ID 1, yet storing it adds a new row and overwrites the ID with 2.
  structs::AutoBackupLog second = entry;
  db->SetSyncLog(second);
  EXPECT_EQ(second.ID, 2);
  auto logs = db->GetSyncLogs(0, 10, 0);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].ID, 2);  // newest first
  EXPECT_GT((*logs)[0].CreatedAt, 5);
  EXPECT_TRUE((*logs)[0].EventState);
  EXPECT_EQ((*logs)[0].Path, "C:/a/f");
  EXPECT_EQ((*logs)[0].ParentFileId, 0);
  ASSERT_FALSE(db->ClearSyncLogs(0));
  EXPECT_TRUE(db->GetSyncLogs(0, 10, 0)->empty());
  // Both calls on a folder's failure log are expected to fail: the Error is true and the Result
  // below is false.
  EXPECT_TRUE(db->ClearFolderFailLog(1));
  EXPECT_FALSE(db->GetFolderFailSyncLogs(1, 0, 1));
}

TEST_F(LegacyCommonDbTest, OpeningUpgradesOldestLayoutAndTrailingSlashes) {
  Sqlite3(file(),
          std::string(kOldestLayout) +
              // A folder_config of an older version: no filter_by_names, and
              // a row the oldest layout replaces.
              "CREATE TABLE folder_config (id integer primary key autoincrement, local_root_path varchar(255) "
              "UNIQUE, backup_state integer);\n"
              "INSERT INTO folder_config VALUES (4, 'E:/gone', 1);\n");
  auto db = open();
  ASSERT_TRUE(db);
  auto configs = db->GetSyncConfigs();
  ASSERT_TRUE(configs) << configs.error().Message();
  ASSERT_EQ(configs->size(), 2u);
  EXPECT_EQ((*configs)[0].LocalPath.String(), "D:/one");
  EXPECT_EQ((*configs)[0].RemotePath.FileID, 11);
  EXPECT_EQ((*configs)[0].CreateTime, 111);
  EXPECT_FALSE((*configs)[0].Paused);  // backup_state 0
  EXPECT_TRUE((*configs)[0].FilterByNames.empty());
  // The replaced row had id 4 and autoincrement goes on from there, so the two converted folders
  // get 5 and 6.
  EXPECT_EQ((*configs)[1].FolderId, 6u);
  db->Close();
  EXPECT_EQ(Sqlite3(file(), "select count(*) from sqlite_master where name='AUTO_BACKUP_PARAM';\n"), "0\n");

  // Trailing separators go, leading ones stay.
  Sqlite3(file(), "INSERT INTO folder_config (local_root_path) VALUES ('/x/');\n"
                  "INSERT INTO folder_config (local_root_path) VALUES ('/');\n"
                  "INSERT INTO folder_config (local_root_path) VALUES ('F:/data//');\n");
  // The second opening finds no oldest-layout table but still trims roots: "F:/data//" loses both
  // slashes, while "/" is kept whole.
  open()->Close();
  EXPECT_EQ(Sqlite3(file(), "select local_root_path from folder_config order by id;\n"),
            "D:/one\nD:/two\n/x\n/\nF:/data\n");
}

TEST_F(LegacyCommonDbTest, OpeningForMigrationReadsTheUpgradeWithoutWriting) {
  Sqlite3(file(), std::string(kOldestLayout) +
                      "CREATE TABLE AUTOBACKUP_EXCLUDE (id integer primary key autoincrement, local_root_path "
                      "varchar(255), local_exclude_path varchar(255));\n"
                      "INSERT INTO AUTOBACKUP_EXCLUDE (local_root_path, local_exclude_path) VALUES ('D:/two', 'tmp');\n");
  // Taken before opening, so that the last check can prove that neither opening, reading nor
  // closing changed a byte.
  std::string before = readFile(file());
  auto db = openCommonDbForMigration(file());
  ASSERT_TRUE(db) << db.error().Message();
  auto configs = (*db)->GetSyncConfigs();
  ASSERT_TRUE(configs) << configs.error().Message();
  ASSERT_EQ(configs->size(), 2u);
  // This file has no folder_config table, so the converted rows are numbered from 1.
  EXPECT_EQ((*configs)[0].FolderId, 1u);
  EXPECT_EQ((*configs)[0].LocalPath.String(), "D:/one");
  EXPECT_EQ((*configs)[1].ExcludePaths.size(), 1u);
  EXPECT_TRUE((*db)->logPage(0, 0, 10)->empty());  // no log table
  (*db)->Close();
  EXPECT_EQ(readFile(file()), before);
}

// Uses no fixture, because each case needs its own empty folder; a file left by one case would
// change the outcome of the next.
TEST(LegacyCommonDbMove, MigrantDb) {
  struct Case {
    const char* name;
    bool oldExists, newExists, oldestTable, moved;
  };
  const Case cases[] = {
      {"no old file", false, false, false, false},
      {"new file exists", true, true, false, false},
      {"old layout stays", true, false, true, false},
      {"moved", true, false, false, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string oldPath = dir.sub("old.db"), newPath = dir.sub("new.db");
    if (c.oldExists) Sqlite3(oldPath, c.oldestTable ? kOldestLayout : "CREATE TABLE folder_config (id integer);\n");
    if (c.newExists) Sqlite3(newPath, "CREATE TABLE keep (x);\n");
    // Leaving the file where it is counts as success too, so no case may return an error.
    ASSERT_FALSE(migrantDb(NewPath(oldPath), NewPath(newPath))) << c.name;
    struct stat st {};
    // The old file must remain exactly when it existed and was not moved.
    EXPECT_EQ(::stat(oldPath.c_str(), &st) == 0, c.oldExists && !c.moved) << c.name;
    if (c.moved) {
      EXPECT_EQ(Sqlite3(newPath, ".tables\n"), "folder_config\n") << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::sync::db
