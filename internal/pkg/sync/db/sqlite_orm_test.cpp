/*
 * Exercises the layer against real SQLite files in a temporary folder. Two table descriptions over
 * the same Row, one with an assigned integer key and one keyed by text, go through migration,
 * saving, reading and transactions. Several tests also read or write the file by its path, apart
 * from the connection under test, to check what is really stored or to plant rows the layer would
 * not write itself. An Error converts to true when it is set, so ASSERT_FALSE on a call means that
 * it succeeded.
 */
#include "internal/pkg/sync/db/sqlite_orm.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/sync/db/db_test_util.h"
#include "internal/pkg/sync/db/sqlite_test_util.h"

namespace orvane::sync::db {
namespace {

using testutil::Sqlite3;
using testutil::TempDir;

TEST(SqliteOrm, ColumnNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Path", "path"},           {"ParentFileID", "parent_file_id"}, {"S3UploadId", "s3_upload_id"},
      {"ID", "id"},               {"FileId", "file_id"},              {"LocalModTime", "local_mod_time"},
      {"S3Bucket", "s3_bucket"},  {"KeyId", "key_id"},                {"DeleteFileAfterUploaded", "delete_file_after_uploaded"},
      {"MultipartIndex", "multipart_index"},
  };
  for (auto [field, column] : cases) EXPECT_EQ(ColumnName(field), column) << field;
}

// The tests fill it by position, so the order of the members matters. Neither table maps all of
// them: autoTable leaves out Count and keyedTable leaves out Id.
struct Row {
  int64_t Id = 0;
  std::string Name;
  int64_t Size = 0;
  bool Done = false;
  int Count = 0;
};

const Table<Row>& autoTable() {
  // Built once on first use; the lambda lets the chained calls finish before the table becomes
  // const.
  static const Table<Row> t = [] {
    Table<Row> t("row_auto");
    t.AutoKey("Id", &Row::Id).Col("Name", &Row::Name).Col("Size", &Row::Size).Col("Done", &Row::Done);
    return t;
  }();
  return t;
}

const Table<Row>& keyedTable() {
  static const Table<Row> t = [] {
    Table<Row> t("row_keyed");
    t.Col("Name", &Row::Name).Col("Size", &Row::Size).Col("Done", &Row::Done).Col("Count", &Row::Count);
    // Takes the field name, which Key turns into the column "name".
    t.Key({"Name"});
    return t;
  }();
  return t;
}

class SqliteOrmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlDb::Open(file(), {});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  std::string file() const { return dir_.sub("t.db"); }

  // Declared before db_ so that it is destroyed after it: the database is closed before its folder
  // object goes.
  TempDir dir_;
  std::unique_ptr<sqlDb> db_;
};

TEST_F(SqliteOrmTest, CreatesExactSchemaAndSavesByKey) {
  ASSERT_FALSE(db_->Do([](sqlConn& c) { return c.AutoMigrate(autoTable().schema()); }));
  ASSERT_FALSE(db_->Do([](sqlConn& c) { return c.AutoMigrate(keyedTable().schema()); }));

  // Quotes and SQL inside a value must come back unchanged, which holds because Save binds it as a
  // parameter.
  Row a{0, "it's \"quoted\"; DROP TABLE row_auto; --", 5, true, 0};
  ASSERT_FALSE(db_->Do([&](sqlConn& c) { return c.Save(autoTable(), a); }));
  // The Id was 0, so Save inserted the row and wrote the assigned key back into the record.
  EXPECT_EQ(a.Id, 1);
  Row b{0, "b", 6, false, 0};
  ASSERT_FALSE(db_->Do([&](sqlConn& c) { return c.Save(autoTable(), b); }));
  EXPECT_EQ(b.Id, 2);
  b.Size = 60;  // a save with the key updates
  ASSERT_FALSE(db_->Do([&](sqlConn& c) { return c.Save(autoTable(), b); }));
  // Here Save tries an UPDATE first; it changes no row, so an INSERT follows. The second save,
  // with Count 4, finds the row and stops at the UPDATE.
  Row k{0, "k", 1, false, 3};
  ASSERT_FALSE(db_->Do([&](sqlConn& c) { return c.Save(keyedTable(), k); }));
  k.Count = 4;
  ASSERT_FALSE(db_->Do([&](sqlConn& c) { return c.Save(keyedTable(), k); }));
  db_->Close();

  // SQLite adds sqlite_sequence by itself for an autoincrement key. IF NOT EXISTS comes from the
  // way the schema is printed; CreateSql does not write it.
  EXPECT_EQ(testutil::Schema(file()),
            "CREATE TABLE IF NOT EXISTS \"row_auto\" (\"id\" integer primary key autoincrement,"
            "\"name\" varchar(255),\"size\" bigint,\"done\" bool);\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE TABLE IF NOT EXISTS \"row_keyed\" (\"name\" varchar(255),\"size\" bigint,\"done\" bool,"
            "\"count\" integer,PRIMARY KEY (\"name\"));\n");
  EXPECT_EQ(Sqlite3(file(), "select id, name, size, done from row_auto order by id;\n"
                            "select * from row_keyed;\n"),
            "1|it's \"quoted\"; DROP TABLE row_auto; --|5|1\n2|b|60|0\nk|1|0|4\n");
}

TEST_F(SqliteOrmTest, UpgradeAddsMissingColumnsAndKeepsRows) {
  // Stands for an older file: it lacks size, done and count, and has a column the description does
  // not know.
  Sqlite3(file(), "CREATE TABLE row_keyed (name varchar(255), extra text, PRIMARY KEY (name));\n"
                  "INSERT INTO row_keyed VALUES ('x', 'kept');\n");
  // Before the upgrade, the missing columns read as their zero value.
  auto before = db_->Do([](sqlConn& c) { return c.Find(keyedTable()); });
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].Name, "x");
  EXPECT_EQ((*before)[0].Size, 0);

  ASSERT_FALSE(db_->Do([](sqlConn& c) { return c.AutoMigrate(keyedTable().schema()); }));
  ASSERT_FALSE(db_->Do([](sqlConn& c) { return c.AutoMigrate(keyedTable().schema()); }));  // twice is harmless
  db_->Close();
  // The added columns hold NULL in the old row, hence the three empty values at the end.
  EXPECT_EQ(Sqlite3(file(), "select name, extra, size, done, count from row_keyed;\n"), "x|kept|||\n");
  // ADD COLUMN appends, so "extra" keeps its place ahead of the new columns.
  EXPECT_EQ(Sqlite3(file(), "select group_concat(name) from pragma_table_info('row_keyed');\n"),
            "name,extra,size,done,count\n");
}

TEST_F(SqliteOrmTest, NullAndLooseValuesReadAsZero) {
  ASSERT_FALSE(db_->Do([](sqlConn& c) { return c.AutoMigrate(keyedTable().schema()); }));
  // The text '12' becomes an integer through the column's bigint affinity, while 'true' stays text
  // in the bool column and reaches the text branch of FromSql.
  Sqlite3(file(), "INSERT INTO row_keyed (name, size, done) VALUES ('n', NULL, NULL);\n"
                  "INSERT INTO row_keyed (name, size, done) VALUES ('t', '12', 'true');\n");
  auto rows = db_->Do([](sqlConn& c) { return c.Find(keyedTable(), "", {}, "ORDER BY name"); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Size, 0);
  EXPECT_FALSE((*rows)[0].Done);
  EXPECT_EQ((*rows)[1].Size, 12);
  EXPECT_TRUE((*rows)[1].Done);
}

TEST_F(SqliteOrmTest, TransactionRollsBackOnErrorAndHoldsTheConnection) {
  ASSERT_FALSE(db_->Do([](sqlConn& c) { return c.AutoMigrate(keyedTable().schema()); }));
  Error e = db_->Tx([](sqlConn& c) -> Error {
    Row r{0, "a", 1, false, 0};
    if (auto id = c.Insert(keyedTable(), r); !id) return id.error();
    auto dup = c.Insert(keyedTable(), r);  // same key: refused
    // An accepted duplicate also returns an error, but one without the word UNIQUE, so the message
    // check below tells the two apart.
    return dup ? Error("duplicate accepted") : dup.error();
  });
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("UNIQUE"), std::string::npos) << e.Message();
  auto n = db_->Do([](sqlConn& c) { return c.QueryInt("SELECT count(*) FROM row_keyed"); });
  ASSERT_TRUE(n);
  // The first insert had succeeded; a count of 0 shows that it was undone with the rest.
  EXPECT_EQ(*n, 0);

  // A statement of another thread waits until the transaction has ended
  // and then sees all of it.
  std::jthread other;
  // -1 means the thread never stored a result, -2 that its query failed.
  int64_t seen = -1;
  ASSERT_FALSE(db_->Tx([&](sqlConn& c) -> Error {
    // Started before the inserts, so the query competes for the connection while the transaction
    // holds it. Joining inside this callback would deadlock, as the thread waits for the same
    // mutex.
    other = std::jthread([&] {
      auto r = db_->Do([](sqlConn& c2) { return c2.QueryInt("SELECT count(*) FROM row_keyed"); });
      seen = r ? *r : -2;
    });
    for (const char* name : {"x", "y"}) {
      Row r{0, name, 1, false, 0};
      if (auto id = c.Insert(keyedTable(), r); !id) return id.error();
    }
    return {};
  }));
  other.join();
  // Seeing 0 or 1 would mean the query ran before or between the inserts. Reading `seen` is free
  // of a race only after the join.
  EXPECT_EQ(seen, 2);
}

TEST_F(SqliteOrmTest, ClosedAndBrokenFiles) {
  db_->Close();
  auto r = db_->Do([](sqlConn& c) { return c.QueryInt("SELECT 1"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSqlClosed));

  std::string junk = dir_.sub("junk.db");
  FILE* f = fopen(junk.c_str(), "w");
  fputs("this is not a database file, not at all, really not", f);
  fclose(f);
  // SQLite opens such a file without complaint; the schema read in Open is what fails.
  EXPECT_FALSE(sqlDb::Open(junk, {}));
  // Read-only opening does not create the file, so a missing one is an error.
  EXPECT_FALSE(sqlDb::Open(dir_.sub("missing.db"), {.readOnly = true}));
}

}  // namespace
}  // namespace orvane::sync::db
