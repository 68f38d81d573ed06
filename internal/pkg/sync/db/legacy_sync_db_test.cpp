/*
 * Exercises the legacy SQLite store against real database files, partly through its own methods
 * and partly through raw SQL that bypasses it. The tests using raw SQL write an old file before
 * the store opens it, or inspect the table contents after Close. The fixture gives each test its
 * own directory and one default file name, and open() takes the path that creates or resets a file
 * for use. The last test takes the other path, opening for migration, where the file's bytes must
 * come out unchanged.
 */
#include "internal/pkg/sync/db/legacy_sync_db.h"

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

// The expected schema text is compared character for character, so column order, declared types
// and defaults all count. The tables dirty and s3etag have no primary key, which is why they can
// hold the same row twice; the other five replace by key.
const char* const kSyncSchema =
    "CREATE TABLE IF NOT EXISTS \"metadata\" (\"path\" varchar(255),\"inode\" bigint NOT NULL DEFAULT 0,"
    "\"file_type\" integer NOT NULL DEFAULT 0,\"size\" bigint NOT NULL DEFAULT 0,"
    "\"local_mod_time\" bigint NOT NULL DEFAULT 0,\"file_id\" bigint NOT NULL DEFAULT 0,"
    "\"parent_file_id\" bigint NOT NULL DEFAULT 0,\"remote_mod_time\" bigint NOT NULL DEFAULT 0,"
    "\"version\" bigint NOT NULL DEFAULT 0,\"hash\" char(64) DEFAULT '',\"parent_path\" varchar(255),"
    "\"extra_data\" varchar(255),\"conflict\" varchar(255),PRIMARY KEY (\"path\"));\n"
    "CREATE TABLE IF NOT EXISTS \"dirty\" (\"path\" varchar(255),\"version\" integer,\"created_at\" bigint);\n"
    "CREATE TABLE IF NOT EXISTS \"upload\" (\"source_path\" varchar(255),\"dest_path\" varchar(255),"
    "\"hash\" varchar(255),\"s3_upload_id\" varchar(255),\"endpoint\" varchar(255),\"s3_bucket\" varchar(255),"
    "\"object_key\" varchar(255),\"file_size\" bigint,\"finish_size\" bigint,\"created_at\" bigint,"
    "\"updated_at\" bigint,PRIMARY KEY (\"source_path\",\"dest_path\"));\n"
    "CREATE TABLE IF NOT EXISTS \"s3etag\" (\"upload_id\" varchar(255),\"multipart_index\" bigint,"
    "\"etag\" varchar(255),\"block_len\" bigint);\n"
    "CREATE TABLE IF NOT EXISTS \"download\" (\"source_path\" varchar(255),\"dest_path\" varchar(255),"
    "\"hash\" varchar(255),\"file_size\" bigint,\"finish_size\" bigint,\"created_at\" bigint,"
    "\"updated_at\" bigint,PRIMARY KEY (\"source_path\",\"dest_path\"));\n"
    "CREATE TABLE IF NOT EXISTS \"blacklist\" (\"path\" varchar(255),\"note\" varchar(255),"
    "\"created_at\" bigint,PRIMARY KEY (\"path\"));\n"
    "CREATE TABLE IF NOT EXISTS \"job\" (\"path\" varchar(255),\"instruction\" varchar(255),"
    "\"try_count\" integer,\"last_error\" varchar(255),\"created_at\" bigint,PRIMARY KEY (\"path\"));\n";

// Reads in binary mode so that comparing two results compares the exact bytes. A file that can't
// be opened reads as an empty string.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets no parent path and no hash, so a test that needs a hash adds it itself. The fixed size of 7
// only makes the record non-empty.
structs::DbFileInfo fileRecord(const std::string& path, uint64_t inode, int64_t fileId) {
  structs::DbFileInfo info;
  info.Path = NewPath(path);
  info.Filename = info.Path.GetFileName();
  info.Inode = inode;
  info.FileID = fileId;
  info.Size = 7;
  return info;
}

class LegacySyncDbTest : public ::testing::Test {
 protected:
  // A failed open is recorded here with its message and returned as null, so callers assert on the
  // pointer before using it.
  std::shared_ptr<dbImpl> open() {
    auto db = newDb(file());
    EXPECT_TRUE(db) << db.error().Message();
    return db ? *db : nullptr;
  }
  std::string file() const { return dir_.sub(".sync-u.db"); }
  TempDir dir_;
};

// The second open must find nothing to reset, create or add; otherwise the schema text would
// differ on the second comparison.
TEST_F(LegacySyncDbTest, NewFileHasTheSevenTablesExactly) {
  auto db = open();
  ASSERT_TRUE(db);
  db->Close();
  EXPECT_EQ(testutil::Schema(file()), kSyncSchema);
  // Opening again changes nothing.
  open()->Close();
  EXPECT_EQ(testutil::Schema(file()), kSyncSchema);
}

TEST_F(LegacySyncDbTest, OldLayoutIsResetExceptJobs) {
  // A metadata table with just path and inode is treated as an old layout, while the one in the
  // migration test that also has parent_file_id keeps its rows. The job table here lacks
  // try_count, so it shows that a surviving table gains its missing columns.
  Sqlite3(file(),
          "CREATE TABLE metadata (path varchar(255) PRIMARY KEY, inode bigint);\n"
          "INSERT INTO metadata VALUES ('a', 1);\n"
          "CREATE TABLE transfer (x int);\n"
          "CREATE TABLE dirty (path varchar(255));\nINSERT INTO dirty VALUES ('a');\n"
          "CREATE TABLE job (path varchar(255), instruction varchar(255), PRIMARY KEY (path));\n"
          "INSERT INTO job VALUES ('j', 'new');\n");
  auto db = open();
  ASSERT_TRUE(db);
  auto job = db->GetJob(NewPath("j"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Instruction.String(), "new");
  EXPECT_EQ(job->TryCount, 0);  // the added column reads as zero
  auto rec = db->GetRecordByPath(NewPath("a"));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->IsValid());
  auto dirty = db->GetAllDirtyRecords();
  ASSERT_TRUE(dirty);
  EXPECT_TRUE(dirty->empty());
  db->Close();
  // The table transfer isn't one of the seven current tables, yet the reset removes it too. It is
  // never recreated, so its absence proves the drop.
  EXPECT_EQ(Sqlite3(file(), "select count(*) from sqlite_master where name='transfer';\n"), "0\n");
}

TEST_F(LegacySyncDbTest, FileRecordsAndLookups) {
  auto db = open();
  ASSERT_TRUE(db);
  // A lookup without a row answers the empty record of type 2.
  auto none = db->GetRecordByPath(NewPath("missing"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->FileType, 2);
  EXPECT_FALSE(none->IsValid());

  auto withHash = fileRecord("d/b.txt", 9, 90);
  withHash.Hash = structs::ParseHash("0123456789abcdef0123456789abcdef");
  // The larger path goes in first, so an inode lookup that returned rows in insertion order would
  // give d/c.txt and fail below.
  for (auto r : {fileRecord("d/c.txt", 9, 91), withHash}) ASSERT_FALSE(db->SetRecord(r));
  auto byInode = db->GetRecordByInode(9);  // two share the inode: the smaller path wins
  ASSERT_TRUE(byInode);
  EXPECT_EQ(byInode->Path.String(), "d/b.txt");
  EXPECT_EQ(byInode->Hash.String(), "0123456789abcdef0123456789abcdef");
  auto byId = db->GetRecordByFileID(91);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Path.String(), "d/c.txt");

  // Writing the same path again replaces the row: the inode goes from 9 to 10 and the directory
  // still lists two entries.
  auto update = fileRecord("d/c.txt", 10, 91);
  ASSERT_FALSE(db->SetRecord(update));
  auto list = db->GetFileList(NewPath("d"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  db->Close();
  // The parent_path column holds "d" although fileRecord never sets a parent, so it is derived
  // from the path when the record is stored.
  EXPECT_EQ(Sqlite3(file(), "select path, inode, parent_path from metadata order by path;\n"),
            "d/b.txt|9|d\nd/c.txt|10|d\n");
}

TEST_F(LegacySyncDbTest, DirectoryDeleteMatchesItsOwnSubtreeLiterally) {
  struct Case {
    const char* dir;
    std::vector<const char*> gone;
    std::vector<const char*> kept;
  };
  // The first case guards against matching a bare prefix, since "ab" starts with "a" but lies
  // outside it. The other two use the SQL LIKE wildcards: unescaped, "a_c/" would also match
  // "abc/x", and "p%" would match "pq".
  const Case cases[] = {
      {"a", {"a", "a/x", "a/x/y"}, {"ab", "ab/x", "b"}},
      {"a_c", {"a_c", "a_c/x"}, {"abc", "abc/x", "a_cd/x"}},
      {"p%", {"p%", "p%/x"}, {"pq", "pq/x", "p%q"}},
  };
  for (const Case& c : cases) {
    // A fresh store per case keeps rows of one case from deciding the result of another.
    TempDir dir;
    auto db = newDb(dir.sub("s.db"));
    ASSERT_TRUE(db);
    for (auto* p : c.gone) ASSERT_FALSE((*db)->SetRecord(fileRecord(p, 1, 1)));
    for (auto* p : c.kept) ASSERT_FALSE((*db)->SetRecord(fileRecord(p, 1, 1)));
    ASSERT_FALSE((*db)->DelRecord(NewPath(c.dir), true));
    for (auto* p : c.gone) EXPECT_FALSE((*db)->GetRecordByPath(NewPath(p))->IsValid()) << c.dir << " " << p;
    for (auto* p : c.kept) EXPECT_TRUE((*db)->GetRecordByPath(NewPath(p))->IsValid()) << c.dir << " " << p;
    (*db)->Close();
  }
}

TEST_F(LegacySyncDbTest, DirtyRowsAndBlacklist) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->SetDirtyRecord(NewPath("a")));
  // A second row for the same path is expected, since the table has no key: a, a, b makes three.
  ASSERT_FALSE(db->SetDirtyRecord(NewPath("a")));
  ASSERT_FALSE(db->SetDirtyRecord(NewPath("b")));
  auto all = db->GetAllDirtyRecords();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].String(), "a");
  ASSERT_FALSE(db->MarkDirtyRecordProcessing(NewPath("a")));
  // Marking and then deleting covers both rows of "a", so only "b" remains.
  ASSERT_FALSE(db->DelProcessingDirtyRecord(NewPath("a")));
  all = db->GetAllDirtyRecords();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].String(), "b");

  // Creates bl100 to bl124 with creation times 1000 to 1024; the times are checked again after the
  // move to the dirty table.
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(db->SetBlacklist({"bl" + std::to_string(100 + i), "n", 1000 + i}));
  ASSERT_FALSE(db->SetBlacklist({"bl100", "again", 1000}));  // by key: no second row
  auto page = db->GetBlackList(0, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 25);
  EXPECT_EQ(page->list.size(), 10u);
  // The total counts the whole list whatever the page: offset 20 of 25 leaves five entries, but
  // the total stays 25.
  page = db->GetBlackList(20, 10);
  EXPECT_EQ(page->total, 25);
  EXPECT_EQ(page->list.size(), 5u);
  EXPECT_TRUE(*db->IsInBlacklist(NewPath("bl100")));

  ASSERT_FALSE(db->ChangeBlacklistToDirtRecords(false));
  EXPECT_EQ(db->GetBlackList(0, 0)->total, 0);
  all = db->GetAllDirtyRecords();
  // The one dirty row left from above plus the 25 moved entries makes 26.
  EXPECT_EQ(all->size(), 26u);
  db->Close();
  // A moved entry keeps its blacklist creation time (bl103 was made with i = 3, hence 1003) and
  // has a NULL version rather than 0.
  EXPECT_EQ(Sqlite3(file(), "select path, coalesce(version, 'null'), created_at from dirty where path='bl103';\n"),
            "bl103|null|1003\n");
}

TEST_F(LegacySyncDbTest, ResumeRecordsAndJobs) {
  auto db = open();
  ASSERT_TRUE(db);
  auto src = NewPath("l/a"), dst = NewPath("r/a");
  auto none = db->GetUpload(src, dst);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->IsValid());
  SyncUploadTask up{"l/a", "r/a", Upload{"h", "uid", "ep", "bk", "ok", 10, 5, 1, 2}};
  ASSERT_FALSE(db->SetUpload(up));
  up.Upload.FinishSize = 8;
  ASSERT_FALSE(db->SetUpload(up));
  EXPECT_EQ(db->GetUpload(src, dst)->FinishSize, 8);

  S3etag part{"ignored", 3, "e3", 100};
  // The same part stored twice gives two rows. The upload id passed in the part is overwritten
  // with the one built from source and destination.
  ASSERT_FALSE(db->SetEtag(src, dst, part));
  ASSERT_FALSE(db->SetEtag(src, dst, part));
  auto etags = db->GetEtags(src, dst);
  ASSERT_TRUE(etags);
  ASSERT_EQ(etags->size(), 2u);
  EXPECT_EQ((*etags)[0].UploadId, "l/a|r/a");
  ASSERT_FALSE(db->DelEtags(src, dst));
  EXPECT_TRUE(db->GetEtags(src, dst)->empty());
  ASSERT_FALSE(db->DelUpload(src, dst));
  EXPECT_FALSE(db->GetUpload(src, dst)->IsValid());

  ASSERT_FALSE(db->SetDownload({"r/b", "l/b", Download{"h", 3, 1, 0, 0}}));
  EXPECT_TRUE(db->GetDownload(NewPath("r/b"), NewPath("l/b"))->IsValid());

  ASSERT_FALSE(db->SetJob({"j", structs::InstructionDelete, 2, "boom", 5}));
  auto job = db->GetJob(NewPath("j"));
  EXPECT_EQ(job->Instruction.String(), "delete");
  EXPECT_EQ(job->TryCount, 2);
  ASSERT_FALSE(db->ClearJob());
  EXPECT_FALSE(db->GetJob(NewPath("j"))->IsValid());

  // Both summary calls are expected to fail in this store.
  EXPECT_FALSE(db->GetFolderSummaryInfo());
  EXPECT_EQ(db->UpdateFolderSummaryInfo().err.Message(), "not implement");
}

TEST_F(LegacySyncDbTest, OpeningForMigrationLeavesTheFileAlone) {
  // An old layout with data, and a current layout missing a column.
  Sqlite3(file(), "CREATE TABLE metadata (path varchar(255) PRIMARY KEY, inode bigint);\n"
                  "INSERT INTO metadata VALUES ('a', 1);\n"
                  "CREATE TABLE dirty (path varchar(255));\nINSERT INTO dirty VALUES ('a');\n");
  // The bytes are captured before the open, so even a rolled back or rewritten page would show up
  // as a difference.
  std::string before = readFile(file());
  {
    auto db = openDbForMigration(file());
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_TRUE((*db)->metadataPage(0, 10)->empty());  // opening for use would have dropped it
    EXPECT_TRUE((*db)->dirtyPage(0, 10)->empty());
    // An Error converts to true when it holds a failure, so this expects the write to be refused.
    EXPECT_TRUE((*db)->SetDirtyRecord(NewPath("x")));  // read-only
    (*db)->Close();
  }
  EXPECT_EQ(readFile(file()), before);

  std::string current = dir_.sub("current.db");
  // The rows go in as b, then a, so that key order and insertion order differ.
  Sqlite3(current,
          "CREATE TABLE metadata (path varchar(255), inode bigint, parent_file_id bigint, PRIMARY KEY (path));\n"
          "INSERT INTO metadata VALUES ('b', 2, 7);\nINSERT INTO metadata VALUES ('a', 1, 7);\n");
  before = readFile(current);
  auto db = openDbForMigration(current);
  ASSERT_TRUE(db);
  auto page = (*db)->metadataPage(0, 10);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Path, "a");  // key order
  EXPECT_EQ((*page)[0].ParentFileID, 7);
  EXPECT_EQ((*page)[0].Size, 0);  // missing column
  EXPECT_TRUE((*db)->dirtyPage(0, 10)->empty());  // missing table
  (*db)->Close();
  EXPECT_EQ(readFile(current), before);
  // Opening for migration fails on a missing file, whereas opening for use creates it.
  EXPECT_FALSE(openDbForMigration(dir_.sub("absent.db")));
}

}  // namespace
}  // namespace orvane::sync::db
