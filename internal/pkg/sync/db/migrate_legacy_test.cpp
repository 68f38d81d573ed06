/*
 * Drives the one-time copies with real SQLite files. Apart from the path check, a test has the
 * sqlite3 program write a legacy file into a temporary directory, runs a copy into LevelDB stores
 * and reads the result back through the store classes. The earlier tests open the legacy store
 * themselves and call a copy routine on it; the later ones go through the wrappers that also set
 * the file aside. An Error tests true when it holds a failure, while a Result tests true when it
 * holds a value, so ASSERT_FALSE around a copy asks for success.
 */
#include "internal/pkg/sync/db/migrate_legacy.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/sync/db/common_db_leveldb.h"
#include "internal/pkg/sync/db/db_test_util.h"
#include "internal/pkg/sync/db/sqlite_test_util.h"
#include "internal/pkg/sync/db/task_repo_leveldb.h"

namespace orvane::sync::db {
namespace {

using structs::NewPath;
using testutil::Sqlite3;
using testutil::TempDir;

// Binary mode keeps the bytes as they are, so two results can be compared for identity. A file
// that cannot be opened gives an empty string, which then differs from the bytes of any real
// database.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// n rows numbered from 1, made by the sqlite3 program.
std::string series(int n) {
  // Ends without a semicolon because the caller's INSERT ... SELECT completes the statement. The
  // name n lives for that one statement, so a second INSERT needs its own series(). With n = 3 the
  // recursion yields 1, 2, 3 and stops, as 3 < 3 fails.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") ";
}

// The path doubles as the name, so a task made here is recognised by one string.
TaskMetadata meta(const std::string& path) {
  TaskMetadata m;
  m.Path = path;
  m.Name = path;
  m.Status = TaskStatusWait;
  return m;
}

// The column order of dirty matters: the paging test inserts into it without naming columns and
// relies on path, version, created_at.
const char* const kLegacySyncTables =
    "CREATE TABLE metadata (path varchar(255), inode bigint NOT NULL DEFAULT 0, file_type integer, size bigint, "
    "file_id bigint, parent_file_id bigint, hash char(64) DEFAULT '', parent_path varchar(255), "
    "PRIMARY KEY (path));\n"
    "CREATE TABLE dirty (path varchar(255), version integer, created_at bigint);\n";

TEST(MigrateLegacy, SafeRelativePaths) {
  // A part is refused when it equals ".." as a whole, so "a..b/c" and "..." pass. Both separators
  // split: "a\..\..\x" falls into a, .., .., x and fails on the second part. "C:/x" fails on the
  // colon at index 1, and the empty path has one empty part, which passes.
  const std::pair<const char*, bool> cases[] = {
      {"a/b.txt", true}, {"", true},       {"a..b/c", true}, {"..", false},      {"a/../../x", false},
      {"/etc/x", false}, {"\\\\h\\s", false}, {"C:/x", false}, {"a\\..\\..\\x", false}, {"...", true},
  };
  for (auto [p, ok] : cases) EXPECT_EQ(isSafeRelativePath(p), ok) << p;
}

TEST(MigrateLegacy, FolderStoreAcrossPagesAndAfterAFailure) {
  TempDir dir;
  std::string legacyFile = dir.sub(".sync-u.db");
  // The counts are chosen around the page size of 3000. The metadata table holds 7000 + 2 + 2 =
  // 7004 rows, read as 3000, 3000 and 1004; the 3001 dirty rows leave a second page of one. In key
  // order the two unsafe paths come first, so the first page shrinks to 2998 rows when filtered.
  // The copy must still go on, which works because copyPages takes the page's size before handing
  // it to the filter.
  Sqlite3(legacyFile, std::string(kLegacySyncTables) + series(7000) +
                          "INSERT INTO metadata (path, inode, file_type, size, file_id, parent_path) "
                          "SELECT printf('d/f%05d', i), i, 0, i, 100000 + i, 'd' FROM n;\n"
                          "INSERT INTO metadata (path, parent_path) VALUES ('z0', ''), ('z1', '');\n"
                          "INSERT INTO metadata (path, inode, parent_path) VALUES ('../evil', 90077, '..'), "
                          "('/abs', 90078, '/');\n" +
                          series(3001) + "INSERT INTO dirty SELECT printf('p%d', i), i % 2, i FROM n;\n");
  std::string before = readFile(legacyFile);

  testutil::FaultEnv env;
  OpenOptions opts{.env = &env};
  auto legacy = openDbForMigration(legacyFile);
  ASSERT_TRUE(legacy) << legacy.error().Message();
  {
    auto target = newMetadataDbUsingLevelDb(dir.sub("store"), opts);
    ASSERT_TRUE(target);
    ASSERT_FALSE((*target)->SetDirtyRecord(NewPath("stale")));  // emptied by the copy
    env.FailAppendsFrom(2);  // the second page's batch fails
    // A failed batch has to come back as an error, not end the copy quietly with the pages written
    // so far.
    EXPECT_TRUE(migrantSyncDbToLevelDb(**legacy, **target));
    env.Disarm();
    (*target)->Close();
  }
  // The same directory is opened again, so the second run meets whatever the failed one left and
  // has to clear it. The first target is closed by then, as LevelDB lets a database be open just
  // once at a time. The legacy store stays open and is read again from offset 0.
  auto target = newMetadataDbUsingLevelDb(dir.sub("store"), opts);
  ASSERT_TRUE(target);
  ASSERT_FALSE(migrantSyncDbToLevelDb(**legacy, **target));
  (*legacy)->Close();

  auto files = (*target)->GetFileList(NewPath("d"));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 7000u);
  // File id 106999 belongs to row 6999. With the two unsafe rows ahead of it, it is the 7001st in
  // key order and so on the third page, which shows that index entries were written for the last
  // page too.
  auto rec = (*target)->GetRecordByFileID(106999);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Path.String(), "d/f06999");
  EXPECT_EQ((*target)->GetRecordByInode(6999)->Size, 6999);
  // Rows without inode and file id still index 0, pointing at the last such row.
  EXPECT_EQ((*target)->GetRecordByInode(0)->Path.String(), "z1");
  // The unsafe rows carry inodes above the 7000 used by the series, so a lookup by inode finds
  // them if they slipped in under any path.
  EXPECT_FALSE((*target)->GetRecordByInode(90077)->IsValid());
  EXPECT_FALSE((*target)->GetRecordByInode(90078)->IsValid());

  auto dirty = (*target)->GetAllDirtyRecords();
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->size(), 3001u);  // processing rows arrive as plain dirty marks; "stale" is gone
  (*target)->Close();
  // Taken after both runs, the failed one included: reading for migration leaves the legacy file
  // byte for byte as it was.
  EXPECT_EQ(readFile(legacyFile), before);
}

TEST(MigrateLegacy, OldFolderLayoutCopiesNothing) {
  TempDir dir;
  std::string legacyFile = dir.sub(".sync-u.db");
  // Both tables lack columns that the later layout has, such as parent_path in metadata and
  // version in dirty. Each holds one row, so an empty result below shows that the row was passed
  // over and not that there was nothing to find.
  Sqlite3(legacyFile, "CREATE TABLE metadata (path varchar(255) PRIMARY KEY, inode bigint);\n"
                      "INSERT INTO metadata VALUES ('a', 1);\n"
                      "CREATE TABLE dirty (path varchar(255));\nINSERT INTO dirty VALUES ('a');\n");
  auto legacy = openDbForMigration(legacyFile);
  ASSERT_TRUE(legacy);
  auto target = newMetadataDbUsingLevelDb(dir.sub("store"));
  ASSERT_TRUE(target);
  // A layout too old to copy counts as success with nothing copied; an error here would make the
  // next start try the same file again.
  ASSERT_FALSE(migrantSyncDbToLevelDb(**legacy, **target));
  EXPECT_FALSE((*target)->GetRecordByPath(NewPath("a"))->IsValid());
  EXPECT_TRUE((*target)->GetAllDirtyRecords()->empty());
  (*target)->Close();
}

struct CommonTarget {
  baseLevelDB config, log;
  // Makes a new store object over the two bases with each call. Call it after the copy, which
  // writes to the bases directly and expects nobody else to be using them.
  std::shared_ptr<commonDbLevelDbImpl> store() { return std::make_shared<commonDbLevelDbImpl>(config, log); }
};

CommonTarget openCommonTarget(const TempDir& dir) {
  auto config = newBaseLevelDb(dir.sub("config.db"), "ConfigDb");
  auto log = newBaseLevelDb(dir.sub("log.db"), "LogDb");
  // gtest's ASSERT macros return from the enclosing function without a value, so a helper that
  // returns one has to use EXPECT.
  EXPECT_TRUE(config && log);
  return CommonTarget{*config, *log};
}

TEST(MigrateLegacy, CommonStoreKeepsIdsAndRaisesCounters) {
  TempDir dir;
  std::string legacyFile = dir.sub("backup_u.db");
  {
    auto legacy = newCommonDb(legacyFile);  // the current layout, made by the store itself
    ASSERT_TRUE(legacy);
    (*legacy)->Close();
  }
  // Ids 5000 and 6000 mark both sides of the last mode copied: mode 5 is taken and mode 7 is not,
  // so 6000 must not raise the log counter either. The 4000 rows of mode 0 span two pages. Integer
  // division makes neighbours share a time (ids 2 and 3 both get 1001), so time alone does not
  // decide their order.
  Sqlite3(legacyFile,
          "INSERT INTO folder_config (id, local_root_path, remote_root_path, remote_path_id, backup_state, sync_mode) "
          "VALUES (3, 'C:/a', '/ra', 30, 2, 1), (8, 'C:/b/', '/rb', 80, 1, 0);\n"
          "INSERT INTO AUTOBACKUP_EXCLUDE (local_root_path, local_exclude_path) VALUES "
          "('C:/a', 'x'), ('C:/a', 'y'), ('C:/a', 'z'), ('C:/b/', 'w');\n" +
              series(4000) +
              "INSERT INTO AUTO_BACKUP_LOG (id, local_path, event_stat, created_at, sync_mode) "
              "SELECT i, printf('C:/a/f%d', i), 1, 1000 + i / 2, 0 FROM n;\n"
              "INSERT INTO AUTO_BACKUP_LOG (id, local_path, created_at, sync_mode) VALUES "
              "(5000, 'C:/b/m5', 1, 5), (6000, 'C:/b/m7', 1, 7);\n");
  std::string before = readFile(legacyFile);

  auto legacy = openCommonDbForMigration(legacyFile);
  ASSERT_TRUE(legacy);
  CommonTarget target = openCommonTarget(dir);
  ASSERT_FALSE(migrantCommonDbToLevelDb(**legacy, target.config, target.log));
  // A second run (as after a failure that left the file in place) changes nothing that shows.
  ASSERT_FALSE(migrantCommonDbToLevelDb(**legacy, target.config, target.log));
  (*legacy)->Close();
  EXPECT_EQ(readFile(legacyFile), before);

  auto store = target.store();
  auto configs = store->GetSyncConfigs();
  ASSERT_TRUE(configs);
  ASSERT_EQ(configs->size(), 2u);
  EXPECT_EQ((*configs)[0].FolderId, 3u);
  EXPECT_EQ((*configs)[0].ExcludePaths.size(), 3u);
  // Folder 3 was stored with backup_state 2 and folder 8 with 1; the former has to arrive paused
  // and the latter running.
  EXPECT_TRUE((*configs)[0].Paused) << "paused by the user before the upgrade";
  EXPECT_FALSE((*configs)[1].Paused);
  EXPECT_EQ((*configs)[1].FolderId, 8u);
  EXPECT_EQ((*configs)[1].LocalPath.String(), "C:/b");
  EXPECT_EQ((*configs)[1].ExcludePaths.size(), 1u);  // its row still says "C:/b/"

  // New ids lie above everything copied, exclude ids included.
  structs::SyncConfig fresh;
  fresh.LocalPath = NewPath("C:/c");
  fresh.ExcludePaths = {NewPath("q")};
  auto id = store->SetSyncConfig(fresh);
  ASSERT_TRUE(id);
  EXPECT_GT(*id, 8u);
  // The new folder's exclude path must not have taken the place of a copied one, so the three
  // paths of the first folder still stand.
  EXPECT_EQ(store->GetExcludePaths("C:/a")->size(), 3u);

  auto logs = store->GetSyncLogs(0, 0, 0);
  ASSERT_TRUE(logs);
  // Still 4000 after two runs: a log key is built from the sync mode and the id, so the second run
  // overwrites the same entries instead of adding to them.
  ASSERT_EQ(logs->size(), 4000u);
  // The key holds the complement of the id in big-endian form, and a larger id gives a smaller
  // complement. Id 4000 therefore sorts before 3999, and the newest entry comes first.
  EXPECT_EQ((*logs)[0].ID, 4000);
  EXPECT_EQ(store->GetSyncLogs(0, 0, 5)->size(), 1u);
  EXPECT_TRUE(store->GetSyncLogs(0, 0, 7)->empty());  // modes above 5 are not copied
  structs::AutoBackupLog entry;
  // The assigned id is written back into entry, which is how the next line can check the counter.
  store->SetSyncLog(entry);
  EXPECT_EQ(entry.ID, 5001);  // above the largest id copied (mode 5's 5000)
  store->Close();
}

TEST(MigrateLegacy, CommonStoreFromTheOldestLayoutReadOnly) {
  TempDir dir;
  std::string legacyFile = dir.sub("backup_u.db");
  // This table has no folder id and is keyed by the remote path; the folder is expected to come
  // out with id 1. Its local path ends in a slash, while the lookup below goes without one.
  Sqlite3(legacyFile, "CREATE TABLE AUTO_BACKUP_PARAM (remote_path varchar(255), local_path varchar(255), "
                      "sync_mode integer, remote_path_id bigint, PRIMARY KEY (remote_path));\n"
                      "INSERT INTO AUTO_BACKUP_PARAM VALUES ('/r', '/home/u/sync/', 1, 12);\n");
  std::string before = readFile(legacyFile);
  auto legacy = openCommonDbForMigration(legacyFile);
  ASSERT_TRUE(legacy);
  CommonTarget target = openCommonTarget(dir);
  ASSERT_FALSE(migrantCommonDbToLevelDb(**legacy, target.config, target.log));
  (*legacy)->Close();
  // The old layout is read as it stands: nothing is added to the user's file to bring it up to
  // date.
  EXPECT_EQ(readFile(legacyFile), before);
  auto store = target.store();
  auto c = store->GetSyncConfig(NewPath("/home/u/sync"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->FolderId, 1u);
  EXPECT_EQ(c->RemotePath.FileID, 12);
  store->Close();
}

TEST(MigrateLegacy, TaskFileAcrossPages) {
  TempDir dir;
  std::string legacyFile = dir.sub(".task-u.db");
  {
    // Lets the repository create its own tables, then closes it so that the sqlite3 program can
    // add rows to the file.
    auto legacy = newTaskRepo(legacyFile);
    ASSERT_TRUE(legacy);
    (*legacy)->Close();
  }
  // The CASE tests for 25 first, so a number such as 75, which 3 divides as well, counts as
  // success. That leaves 7300 - 292 = 7008 safe unfinished tasks, and with the unsafe 7400 the
  // copy reads 7009 rows in three pages. Since 7300 is itself a multiple of 25, the largest id
  // copied is 7299; 7400 is dropped before the maximum is taken.
  Sqlite3(legacyFile,
          series(7300) +
              "INSERT INTO task (id, path, name, size, file_type, status) SELECT i, printf('d/t%05d', i), "
              "printf('t%05d', i), i, 0, CASE WHEN i % 25 = 0 THEN 'success' WHEN i % 3 = 0 THEN 'fail' "
              "WHEN i % 3 = 1 THEN 'running' ELSE 'wait' END FROM n;\n"
              "INSERT INTO task (id, path, name, status) VALUES (7400, '../../outside', 'x', 'wait'), "
              "(7500, 'done', 'done', 'success');\n"
              "INSERT INTO sync_session (id, folder_id, discovery_finish) VALUES (3, 5, 1), (8, 5, 0), (4, 6, 1);\n");
  auto legacy = openTaskRepoForMigration(legacyFile);
  ASSERT_TRUE(legacy);
  auto base = newBaseLevelDb(dir.sub("tasks"), "TaskRepo");
  ASSERT_TRUE(base);
  ASSERT_FALSE(migrantTaskDbToLevelDb(**legacy, *base));
  (*legacy)->Close();

  taskRepoLevelDb repo(*base, libs::RealClock());
  TaskSys sys = repo.GetTaskCount(Background(), nullptr);
  EXPECT_EQ(sys.Count, 7300u - 7300u / 25);  // succeeded and unsafe tasks are not copied
  // Task 1 was 'running' in the legacy file (1 % 3 = 1). It can be handed out here because
  // unfinished tasks arrive as waiting ones.
  auto first = repo.GetOneTask(Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Id, 1u);
  EXPECT_EQ(first->Meta.Path, "d/t00001");
  ASSERT_FALSE(repo.CreateTask(meta("new")));
  // Clears the copied tasks so that GetOneTask can return nothing but "newer". It also shows that
  // deleting tasks does not set the id counter back.
  ASSERT_FALSE(repo.DeleteAllTask());
  ASSERT_FALSE(repo.CreateTask(meta("newer")));
  auto newer = repo.GetOneTask(Background());
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->Id, 7301u);  // above the largest id copied (7299); "new" took 7300

  // Folder 5 has sessions 3 and 8. The copy writes them in id order under the same folder key, so
  // 8 overwrites 3 and becomes the last one.
  EXPECT_EQ(repo.RestoreLastSession(5)->Id, 8u);
  EXPECT_EQ(repo.RestoreLastSession(6)->Id, 4u);
  SessionRecord session;
  session.FolderId = 6;
  auto next = repo.NewSession(session);
  ASSERT_TRUE(next);
  // Sessions count on kUniqueKeySlow and tasks on kUniqueKeyFast. The session counter was raised
  // to 8, so 9 follows, untouched by the task ids above 7000.
  EXPECT_EQ(next->Id, 9u);
  repo.Close();
}

}  // namespace
}  // namespace orvane::sync::db

namespace orvane::sync::db {
namespace {

// Existence is judged by whether the file opens for reading.
bool fileExists(const std::string& p) { return std::ifstream(p).good(); }

// Runs python3 on a script with one argument; returns the wait status.
int runPython(const std::string& script, const std::string& arg) {
  pid_t pid = fork();
  if (pid == 0) {
    // With -c the script sees arg as sys.argv[1]. execlp comes back only on failure, and _exit
    // then ends the child without running the exit handlers or flushing the buffers it shares with
    // the test process. A missing python3 thus shows up as exit status 127.
    execlp("python3", "python3", "-c", script.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Remembers, per log file of a store, whether something was appended to it
// since its last sync.
class SyncTrackingEnv : public leveldb::EnvWrapper {
 public:
  SyncTrackingEnv() : EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    // The wrapped call creates the file and fills *r before the body of wrap() runs, so wrap() can
    // replace *r with its own object.
    return wrap(f, target()->NewWritableFile(f, r), r);
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    return wrap(f, target()->NewAppendableFile(f, r), r);
  }
  // Log files that still exist and hold writes that were never synced.
  std::vector<std::string> unsyncedLogs() {
    // The lock guards the map; the flags are atomic because LevelDB may append from other threads
    // in the meantime. A log that no longer exists is left out: LevelDB deletes a log once its
    // contents are held in a table file.
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [name, dirty] : dirty_) {
      if (*dirty && target()->FileExists(name)) out.push_back(name);
    }
    return out;
  }

 private:
  // Owns the real file but shares the flag with the environment. LevelDB destroys the file object
  // when it is done with a log, and the flag must still answer for that log afterwards.
  struct Tracked : leveldb::WritableFile {
    Tracked(leveldb::WritableFile* f, std::shared_ptr<std::atomic<bool>> d) : file(f), dirty(std::move(d)) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      *dirty = true;
      // The flag is set before the append, so even one that fails counts as unsynced data.
      return file->Append(data);
    }
    leveldb::Status Close() override { return file->Close(); }
    // Flush leaves the flag alone, since it hands data to the operating system without forcing it
    // to the disk.
    leveldb::Status Flush() override { return file->Flush(); }
    leveldb::Status Sync() override {
      leveldb::Status s = file->Sync();
      // A failed sync promises nothing about the disk, so the file stays marked.
      if (s.ok()) *dirty = false;
      return s;
    }
    std::unique_ptr<leveldb::WritableFile> file;
    std::shared_ptr<std::atomic<bool>> dirty;
  };
  leveldb::Status wrap(const std::string& f, leveldb::Status s, leveldb::WritableFile** r) {
    // Tables, manifests and other files pass through unwrapped; the write-ahead logs are what a
    // synced write has to reach. On a failed open there is no file to wrap.
    if (!s.ok() || !f.ends_with(".log")) return s;
    auto d = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lk(mu_);
      dirty_[f] = d;
    }
    *r = new Tracked(*r, d);
    return s;
  }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> dirty_;
};

// The old program crashed in the middle of a write: its file comes with a
// hot rollback journal, which only a writer can roll back. The copy is made
// from a private copy of both, and both stay as they were.
TEST(MigrateLegacy, FileWithAHotJournalIsCopiedAsCommitted) {
  TempDir dir;
  std::string legacyFile = dir.sub("backup_u.db");
  {
    auto legacy = newCommonDb(legacyFile);
    ASSERT_TRUE(legacy);
    (*legacy)->Close();
  }
  // Exactly 3000 log rows fill one page. A full page does not end copyPages, so a second, empty
  // page is read before it stops.
  Sqlite3(legacyFile, "INSERT INTO folder_config (id, local_root_path, backup_state) VALUES (4, '/home/u/s', 1);\n" +
                          series(3000) +
                          "INSERT INTO AUTO_BACKUP_LOG (id, local_path, msg, created_at, sync_mode) "
                          "SELECT i, printf('/home/u/s/f%d', i), 'committed', i, 0 FROM n;\n");
  // A writer that dies with a large change half written to the file.
  const char* crash =
      "import os, sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "c.execute('PRAGMA cache_size=2')\n"
      "c.execute('BEGIN')\n"
      "c.execute(\"UPDATE AUTO_BACKUP_LOG SET msg = 'uncommitted ' || hex(randomblob(64))\")\n"
      "c.execute(\"UPDATE folder_config SET local_root_path = '/elsewhere'\")\n"
      "os.kill(os.getpid(), 9)\n";
  // A cache of two pages makes SQLite spill changed pages into the database file before the
  // commit, after saving their old contents in the journal. SIGKILL then gives it no chance to
  // roll back, so both files stay behind.
  int status = runPython(crash, legacyFile);
  // Death by SIGKILL shows that the script reached its last line; a missing python3 or a Python
  // error would end in a normal exit status instead.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(fileExists(legacyFile + "-journal"));
  const std::string fileBytes = readFile(legacyFile), journalBytes = readFile(legacyFile + "-journal");

  CommonTarget target = openCommonTarget(dir);
  ASSERT_FALSE(migrateCommonLegacyFile(legacyFile, target.config, target.log));
  auto store = target.store();
  // The killed writer had changed this path to '/elsewhere', so finding it under the old name
  // shows that the folder table was rolled back too.
  EXPECT_EQ(store->GetSyncConfig(NewPath("/home/u/s"))->FolderId, 4u);
  auto logs = store->GetSyncLogs(0, 0, 0);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 3000u);
  for (const auto& l : *logs) ASSERT_EQ(l.Msg, "committed") << l.ID;
  store->Close();
  // Kept aside untouched, the journal beside it under the matching name.
  EXPECT_EQ(readFile(legacyFile + ".backup"), fileBytes);
  // SQLite looks for a journal under the database's name plus "-journal". The suffix therefore has
  // to follow ".backup" for the pair to open together.
  EXPECT_EQ(readFile(legacyFile + ".backup-journal"), journalBytes);
  EXPECT_FALSE(fileExists(legacyFile + "-journal"));
}

// A legacy file that appears beside a store in use (anyone who can write to
// the synced folder can put one there) is not copied over the store: it is
// kept aside, without replacing an older backup. A new store, or one whose
// copy was cut short, still takes it.
TEST(MigrateLegacy, PlantedFolderFileNeverReplacesAStoreInUse) {
  TempDir dir;
  std::string syncFile = dir.sub(".sync-u.db"), taskFile = dir.sub(".task-u.db");
  // Creates the tables anew, which needs both files to be gone. That holds for the second call
  // because the migration before it renamed them away.
  auto plant = [&] {
    Sqlite3(syncFile, std::string(kLegacySyncTables) + "INSERT INTO metadata (path, parent_path) VALUES ('evil', '');\n");
    Sqlite3(taskFile, "CREATE TABLE task (id integer primary key autoincrement, path varchar(255), name varchar(255), "
                      "status varchar(255));\nINSERT INTO task VALUES (4, 'evil', 'evil', 'fail');\n");
  };
  auto record = [](const std::string& p) {
    structs::DbFileInfo i;
    i.Path = NewPath(p);
    return i;
  };
  auto store = newMetadataDbUsingLevelDb(dir.sub("store"));
  auto tasks = newBaseLevelDb(dir.sub("tasks"), "TaskRepo");
  ASSERT_TRUE(store && tasks);

  // The store in use holds a record; an older backup is there already.
  ASSERT_FALSE((*store)->SetRecord(record("mine")));
  { std::ofstream(syncFile + ".backup") << "older backup"; }
  plant();
  const std::string planted = readFile(syncFile);
  // Declining the file is reported as success. The task repository is still empty here, so the
  // metadata store alone decides, and the task file is set aside along with the other.
  ASSERT_FALSE(migrateFolderLegacyFiles(syncFile, **store, taskFile, &*tasks));
  EXPECT_TRUE((*store)->GetRecordByPath(NewPath("mine"))->IsValid());
  EXPECT_FALSE((*store)->GetRecordByPath(NewPath("evil"))->IsValid());
  EXPECT_FALSE(fileExists(syncFile));
  EXPECT_EQ(readFile(syncFile + ".backup"), "older backup");
  EXPECT_EQ(readFile(syncFile + ".backup.1"), planted);
  EXPECT_TRUE(fileExists(taskFile + ".backup"));

  // An empty metadata store beside a task repository in use: the same.
  TempDir other;
  auto emptyStore = newMetadataDbUsingLevelDb(other.sub("store"));
  ASSERT_TRUE(emptyStore);
  taskRepoLevelDb repo(*tasks, libs::RealClock());
  SessionRecord session;
  session.FolderId = 1;
  // A single session makes the task repository count as in use, although it holds no task.
  ASSERT_TRUE(repo.NewSession(session));
  plant();
  // One store in use stops both copies. The files then take the next free names, ".backup.2" for
  // the store file and ".backup.1" for the task file.
  ASSERT_FALSE(migrateFolderLegacyFiles(syncFile, **emptyStore, taskFile, &*tasks));
  EXPECT_FALSE((*emptyStore)->GetRecordByPath(NewPath("evil"))->IsValid());
  EXPECT_FALSE(repo.GetOneTask(Background())->IsValid());
  (*emptyStore)->Close();

  // A store whose earlier copy was cut short (it carries the mark) is
  // copied into again, from an empty store.
  ASSERT_FALSE((*store)->base().putRaw(kLegacyImportMark, ""));
  Sqlite3(syncFile, std::string(kLegacySyncTables) + "INSERT INTO metadata (path, parent_path) VALUES ('old', '');\n");
  ASSERT_FALSE(migrateFolderLegacyFiles(syncFile, **store, "", nullptr));
  EXPECT_TRUE((*store)->GetRecordByPath(NewPath("old"))->IsValid());
  EXPECT_FALSE((*store)->GetRecordByPath(NewPath("mine"))->IsValid());
  std::string mark;
  EXPECT_TRUE((*store)->base().getRaw(kLegacyImportMark, &mark).SameAs(ErrNotFound)) << "the mark goes at the end";
  (*store)->Close();
  repo.Close();
}

// Everything a copy wrote is on the disk before the legacy file is kept
// aside: the last write of each copy is a synced one.
TEST(MigrateLegacy, CopiesEndWithASyncedWrite) {
  TempDir dir;
  SyncTrackingEnv env;
  OpenOptions opts{.env = &env};
  std::string syncFile = dir.sub(".sync-u.db"), taskFile = dir.sub(".task-u.db"), commonFile = dir.sub("backup_u.db");
  Sqlite3(syncFile, std::string(kLegacySyncTables) + series(10) +
                        "INSERT INTO metadata (path, parent_path) SELECT printf('f%d', i), '' FROM n;\n"
                        "INSERT INTO dirty VALUES ('f1', 0, 1);\n");
  Sqlite3(taskFile, "CREATE TABLE task (id integer primary key autoincrement, path varchar(255), name varchar(255), "
                    "status varchar(255));\nINSERT INTO task VALUES (4, 'a', 'a', 'fail');\n"
                    "CREATE TABLE sync_session (id integer primary key autoincrement, folder_id bigint);\n"
                    "INSERT INTO sync_session VALUES (2, 1);\n");
  Sqlite3(commonFile, "CREATE TABLE folder_config (id integer primary key autoincrement, local_root_path "
                      "varchar(255) UNIQUE);\nINSERT INTO folder_config VALUES (2, 'C:/x');\n");

  // The four stores share one environment, so a single query at the end covers the logs of them
  // all.
  auto store = newMetadataDbUsingLevelDb(dir.sub("store"), opts);
  auto tasks = newBaseLevelDb(dir.sub("tasks"), "TaskRepo", opts);
  auto config = newBaseLevelDb(dir.sub("config.db"), "ConfigDb", opts);
  auto log = newBaseLevelDb(dir.sub("log.db"), "LogDb", opts);
  ASSERT_TRUE(store && tasks && config && log);
  ASSERT_FALSE(migrateFolderLegacyFiles(syncFile, **store, taskFile, &*tasks));
  ASSERT_FALSE(migrateCommonLegacyFile(commonFile, *config, *log));
  EXPECT_TRUE(fileExists(syncFile + ".backup") && fileExists(commonFile + ".backup"));
  // Asked while the stores are still open, so closing them cannot account for the result. Syncing
  // a log covers what was appended to it earlier, which is why one synced write at the end of a
  // copy is enough. The common file has no log rows, yet its log counter is still written, synced,
  // with 0.
  EXPECT_THAT(env.unsyncedLogs(), ::testing::IsEmpty());
  (*store)->Close();
  tasks->Close();
  config->Close();
  log->Close();
}

TEST(MigrateLegacy, BackupProtocol) {
  TempDir dir;
  std::string syncFile = dir.sub(".sync-u.db"), taskFile = dir.sub(".task-u.db");
  Sqlite3(syncFile, std::string(kLegacySyncTables) + "INSERT INTO metadata (path, parent_path) VALUES ('a', '');\n");
  Sqlite3(taskFile, "CREATE TABLE task (id integer primary key autoincrement, path varchar(255), name varchar(255), "
                    "status varchar(255));\nINSERT INTO task VALUES (4, 'a', 'a', 'fail');\n");
  std::string syncBytes = readFile(syncFile), taskBytes = readFile(taskFile);

  auto store = newMetadataDbUsingLevelDb(dir.sub("store"));
  auto tasks = newBaseLevelDb(dir.sub("tasks"), "TaskRepo");
  ASSERT_TRUE(store && tasks);

  // A task file that cannot be read fails the whole and renames nothing.
  std::string brokenTask = dir.sub("broken.db");
  { std::ofstream(brokenTask) << "not a database, not at all, really not a database"; }
  // The store file is copied before the task file fails, so the store already holds "a" at this
  // point. Neither file is renamed, and the import marks stay in both stores.
  EXPECT_TRUE(migrateFolderLegacyFiles(syncFile, **store, brokenTask, &*tasks));
  EXPECT_TRUE(fileExists(syncFile));
  EXPECT_TRUE(fileExists(brokenTask));

  // This call gets through because of those marks: without them the store holding "a" would count
  // as in use, and both files would be set aside uncopied.
  ASSERT_FALSE(migrateFolderLegacyFiles(syncFile, **store, taskFile, &*tasks));
  EXPECT_FALSE(fileExists(syncFile));
  EXPECT_FALSE(fileExists(taskFile));
  EXPECT_EQ(readFile(syncFile + ".backup"), syncBytes);
  EXPECT_EQ(readFile(taskFile + ".backup"), taskBytes);
  EXPECT_TRUE((*store)->GetRecordByPath(NewPath("a"))->IsValid());
  // Stands for work done after the migration; another copy would clear the store and lose it.
  ASSERT_FALSE((*store)->SetRecord([] {
    structs::DbFileInfo i;
    i.Path = NewPath("b");
    return i;
  }()));
  // Nothing left to migrate: a second start keeps what the store holds now.
  ASSERT_FALSE(migrateFolderLegacyFiles(syncFile, **store, taskFile, &*tasks));
  EXPECT_TRUE((*store)->GetRecordByPath(NewPath("b"))->IsValid());
  (*store)->Close();
  taskRepoLevelDb repo(*tasks, libs::RealClock());
  EXPECT_EQ(repo.GetOneTask(Background())->Id, 4u);
  repo.Close();

  std::string commonFile = dir.sub("backup_u.db");
  Sqlite3(commonFile, "CREATE TABLE folder_config (id integer primary key autoincrement, local_root_path "
                      "varchar(255) UNIQUE);\nINSERT INTO folder_config VALUES (2, 'C:/x');\n");
  // Read before the migration, as the file is gone from this name afterwards and only the backup
  // can be compared.
  std::string commonBytes = readFile(commonFile);
  CommonTarget target = openCommonTarget(dir);
  ASSERT_FALSE(migrateCommonLegacyFile(commonFile, target.config, target.log));
  EXPECT_FALSE(fileExists(commonFile));
  EXPECT_EQ(readFile(commonFile + ".backup"), commonBytes);
  EXPECT_EQ(target.store()->GetSyncConfig(NewPath("C:/x"))->FolderId, 2u);
  target.store()->Close();
}

}  // namespace
}  // namespace orvane::sync::db
