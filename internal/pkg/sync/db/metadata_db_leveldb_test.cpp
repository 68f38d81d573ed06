/*
 * Runs the folder store through its public calls and checks two sides of it: what the same calls
 * read back, and which raw keys and values lie in the directory. Most tests share a fixture that
 * opens a fresh store; to see the raw side they close it, drop the handle and dump the directory
 * with a separate reader. Several reopen the store, so that answers must come from disk and not
 * from state kept in memory. The tree deletion test runs on an environment that makes writes fail
 * instead. Steps within a test build on each other, so their order matters.
 */
#include "internal/pkg/sync/db/metadata_db_leveldb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/pkg/sync/db/db_test_util.h"

namespace orvane::sync::db {
namespace {

using structs::DbFileInfo;
using structs::NewPath;
using structs::Path;
using testutil::DumpWithStockReader;
using testutil::FaultEnv;
using testutil::TempDir;
using ::testing::ElementsAre;

// Builds a record with just the fields these tests look at; the rest keep their defaults. The file
// name is left unset on purpose of no test, so a name read back later was filled in by the store.
DbFileInfo rec(std::string_view path, uint64_t inode, int64_t fileId, int type = structs::FileTypeFile,
               int64_t size = 0) {
  DbFileInfo r;
  r.Path = NewPath(path);
  r.Inode = inode;
  r.FileID = fileId;
  r.FileType = type;
  r.Size = size;
  // Thirty-two hex digits are taken as an MD5 hash; the listing test relies on that method coming
  // back from the store.
  r.Hash = structs::ParseHash(std::string(32, 'f'));
  return r;
}

// Keeps the order of the list, so comparisons with ElementsAre check the order of a listing as
// well as its content.
std::vector<std::string> paths(const std::vector<DbFileInfo>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.Path.String());
  return out;
}

// Gives each test a store of its own in a temporary directory. The directory is declared before
// the store handle, so the handle is destroyed first.
class MetadataDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = newMetadataDbUsingLevelDb(dir_.sub(".sync-l-1.db"));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    db_ = *s;
  }
  // The handle is null when opening failed, or when a test dropped it to let the stock reader in.
  void TearDown() override {
    if (db_) db_->Close();
  }
  // These three helpers return the path of the record found, or an empty string when there is
  // none: a miss is an invalid record and not an error.
  std::string byInode(uint64_t inode) { return db_->GetRecordByInode(inode).value().Path.String(); }
  std::string byFileId(int64_t id) { return db_->GetRecordByFileID(id).value().Path.String(); }
  std::string byPath(std::string_view p) { return db_->GetRecordByPath(NewPath(p)).value().Path.String(); }
  std::vector<std::string> list(std::string_view dir) { return paths(db_->GetFileList(NewPath(dir)).value()); }
  std::vector<std::string> dirty() {
    std::vector<std::string> out;
    // Held in a named vector because looping directly over value() of a temporary result could
    // leave the loop reading an object already destroyed.
    std::vector<Path> marks = db_->GetAllDirtyRecords().value();
    for (const Path& p : marks) out.push_back(p.String());
    return out;
  }

  TempDir dir_;
  std::shared_ptr<dbLevelDb> db_;
};

// The keys and values as stock LevelDB reads them from the directory.
TEST_F(MetadataDbTest, KeyLayoutSeenByStockReader) {
  // The source holds a ":" itself. Keys made of a source and a destination keep it as it is, as
  // the expected keys below show.
  Path src = NewPath("C:/l/f"), dst = NewPath("/r/f");
  ASSERT_FALSE(db_->SetRecord(rec("docs/a.txt", 7, 70, 0, 3)));
  // The file id has eight different bytes, so a wrong byte order in the index key would show up.
  ASSERT_FALSE(db_->SetRecord(rec("a.txt", 8, 0x0102030405060708LL, 0, 4)));
  ASSERT_FALSE(db_->SetDirtyRecord(NewPath("x")));
  ASSERT_FALSE(db_->MarkDirtyRecordProcessing(NewPath("x")));
  ASSERT_FALSE(db_->SetUpload(SyncUploadTask{src.String(), dst.String(), Upload{"h", "", "", "", "", 0, 0, 0, 0}}));
  // The upload id given here is not what gets stored: the value checked below carries source and
  // destination joined by ":".
  ASSERT_FALSE(db_->SetEtag(src, dst, S3etag{"ignored", 3, "e3", 5}));
  ASSERT_FALSE(db_->SetDownload(SyncDownloadTask{"/r/g", "C:/l/g", Download{"h", 0, 0, 0, 0}}));
  ASSERT_FALSE(db_->SetJob(Job{"j", structs::InstructionNew, 1, "", 2}));
  ASSERT_FALSE(db_->SetBlacklist(Blacklist{"b", "n", 3}));
  ASSERT_FALSE(db_->UpdateFolderSummaryInfo().err);
  // LevelDB locks a directory while it is open, so the store has to let go of it before the stock
  // reader can open it.
  db_->Close();
  db_.reset();

  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  for (auto& [k, v] : DumpWithStockReader(dir_.sub(".sync-l-1.db"))) {
    keys.push_back(k);
    values[k] = v;
  }
  // The full list, so a stray extra key fails too. The order is by bytes: "$dirty:processing:x"
  // comes before "$dirty:x" because "p" sorts before "x", and the top-level "a.txt", with its
  // empty parent, comes before "docs" because ":" sorts before letters.
  EXPECT_THAT(keys, ElementsAre("$blacklist:b", "$dirty:processing:x", "$dirty:x", "$download:/r/g:C:/l/g",
                                "$etag:C:/l/f:/r/f:3", "$job:j", "$metadata:file-id:" + BE8(70),
                                "$metadata:file-id:" + BE8(0x0102030405060708ULL), "$metadata:folder-info",
                                "$metadata:inode:" + BE8(7), "$metadata:inode:" + BE8(8), "$metadata:path::a.txt",
                                "$metadata:path:docs:a.txt", "$upload:C:/l/f:/r/f"));
  EXPECT_EQ(values["$metadata:inode:" + BE8(7)], "docs/a.txt");
  EXPECT_EQ(values["$metadata:file-id:" + BE8(0x0102030405060708ULL)], "a.txt");
  // Looking up an absent key in this map would also give an empty string; it is the key list above
  // that proves the mark is stored.
  EXPECT_EQ(values["$dirty:processing:x"], "");
  // CreatedAt is set by the store and not by the test, so the comparison stops just before its
  // value.
  EXPECT_THAT(values["$dirty:x"], ::testing::StartsWith(R"({"Path":"x","Version":0,"CreatedAt":)"));
  EXPECT_EQ(values["$etag:C:/l/f:/r/f:3"], R"({"UploadId":"C:/l/f:/r/f","MultipartIndex":3,"Etag":"e3","BlockLen":5})");
  // Both records are files, of 3 and 4 bytes, hence two files and a total of 7.
  EXPECT_EQ(values["$metadata:folder-info"], R"({"FolderCount":0,"FileCount":2,"TotalSize":7,"FailTaskCount":0})");
  EXPECT_EQ(values["$job:j"], R"({"Path":"j","Instruction":"new","TryCount":1,"LastError":"","CreatedAt":2})");
  // Pins the field order and names of the stored JSON. ExtraData is JSON text inside a JSON
  // string, which is why its quotes are escaped.
  EXPECT_EQ(values["$metadata:path:docs:a.txt"],
            R"({"Path":"docs/a.txt","Inode":7,"FileType":0,"Size":3,"LocalModTime":0,"FileId":70,"ParentFileID":0,)"
            R"("RemoteModTime":0,"Version":0,"Hash":"ffffffffffffffffffffffffffffffff","ParentPath":"docs",)"
            R"("ExtraData":"{\"PluginDLP\":{\"Encrypted\":false}}","Conflict":""})");
}

TEST_F(MetadataDbTest, ListingsAndColonsInNames) {
  // "docs/x" and "docs:x" differ only in the separator. The first is a child of "docs" with the
  // key ending "docs:x"; the second is a top-level name with the key ending ":docs:x".
  for (const char* p : {"a.txt", "docs", "docs/a.txt", "docs/x", "docs/x/b.txt", "docs:x", "docs:x/c.txt", "docs/y:z"}) {
    ASSERT_FALSE(db_->SetRecord(rec(p, 0, 0)));
  }
  EXPECT_THAT(list(""), ElementsAre("a.txt", "docs", "docs:x"));
  // "docs:x/c.txt" is not a child of "docs" ("docs:x" is a top-level name).
  EXPECT_THAT(list("docs"), ElementsAre("docs/a.txt", "docs/x", "docs/y:z"));
  EXPECT_THAT(list("docs:x"), ElementsAre("docs:x/c.txt"));
  // A listing goes one level deep: "docs/x/b.txt" has the parent "docs/x", so it appears here and
  // not under "docs".
  EXPECT_THAT(list("docs/x"), ElementsAre("docs/x/b.txt"));
  // A directory without records lists as empty, with no error.
  EXPECT_TRUE(list("none").empty());
  DbFileInfo r = db_->GetRecordByPath(NewPath("docs/x/b.txt")).value();
  // The name is derived from the path on reading, as the record was stored without one.
  EXPECT_EQ(r.Filename, "b.txt");
  EXPECT_EQ(r.Hash.method, structs::HashMethodMd5);
  EXPECT_FALSE(db_->GetRecordByPath(NewPath("missing")).value().IsValid());
}

// Two paths whose keys are the same: each lookup answers only for the path
// whose record the key holds now.
TEST_F(MetadataDbTest, CollidingKeysDoNotAnswerForEachOther) {
  ASSERT_FALSE(db_->SetRecord(rec(":a/b", 1, 1)));  // parent ":a", name "b" -> "$metadata:path::a:b"
  EXPECT_EQ(byPath(":a/b"), ":a/b");
  EXPECT_EQ(byPath("a:b"), "") << "same key, other path";
  ASSERT_FALSE(db_->DelRecord(NewPath("a:b"), true));
  EXPECT_EQ(byPath(":a/b"), ":a/b") << "deleting the other path leaves this record";
}

// "a:b/c" and "a/b:c" once shared the key "a:b:c" and overwrote each
// other. A ":" in the parent is now written as a zero byte, so both keep
// their records; every key whose parent has no ":" is what it always was.
TEST_F(MetadataDbTest, PathsWithColonsKeepTheirOwnKeys) {
  ASSERT_FALSE(db_->SetRecord(rec("a:b/c", 1, 10)));
  ASSERT_FALSE(db_->SetRecord(rec("a/b:c", 2, 20)));
  ASSERT_FALSE(db_->SetRecord(rec("x:y", 3, 30)));
  ASSERT_FALSE(db_->SetRecord(rec("d/e", 4, 40)));
  EXPECT_THAT(list("a:b"), ElementsAre("a:b/c"));
  EXPECT_THAT(list("a"), ElementsAre("a/b:c"));
  db_->Close();
  db_.reset();

  std::vector<std::string> keys;
  for (auto& [k, v] : DumpWithStockReader(dir_.sub(".sync-l-1.db"))) {
    // 15 is the length of "$metadata:path:", so what is left is the parent, the joining ":" and
    // the name.
    if (k.starts_with("$metadata:path:")) keys.push_back(k.substr(15));
  }
  // "a:b/c" becomes "a", a zero byte, "b:c", while "a/b:c" becomes "a:b:c". The zero byte sorts
  // before ":", which puts the first ahead. The length 5 must be given, as the string would
  // otherwise end at the zero byte.
  EXPECT_THAT(keys, ElementsAre(":x:y", std::string("a\0b:c", 5), "a:b:c", "d:e"));

  // Read back after a reopen: each path answers with its own record.
  auto s = newMetadataDbUsingLevelDb(dir_.sub(".sync-l-1.db"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  db_ = *s;
  EXPECT_EQ(db_->GetRecordByPath(NewPath("a:b/c")).value().FileID, 10);
  EXPECT_EQ(db_->GetRecordByPath(NewPath("a/b:c")).value().FileID, 20);
  EXPECT_EQ(byFileId(10), "a:b/c");
  EXPECT_EQ(byFileId(20), "a/b:c");
  ASSERT_FALSE(db_->DelRecord(NewPath("a:b"), true));  // no record of its own: nothing goes
  // Now "a:b" has a record, so deleting it as a directory takes "a:b/c" along. "a/b:c" belongs to
  // "a" and has to survive.
  ASSERT_FALSE(db_->SetRecord(rec("a:b", 5, 50, structs::FileTypeDirectory)));
  ASSERT_FALSE(db_->DelRecord(NewPath("a:b"), true));
  EXPECT_EQ(byPath("a:b/c"), "");
  EXPECT_EQ(byPath("a/b:c"), "a/b:c");
}

// An index entry merely names a path. The record found there must still carry the number asked
// for, or a reused inode would lead to the wrong file.
TEST_F(MetadataDbTest, IndexesAnswerOnlyWithMatchingRecords) {
  ASSERT_FALSE(db_->SetRecord(rec("x", 7, 70)));
  // Inode 7 moves to "y": its one index entry is overwritten, while "x" keeps a record that still
  // says 7. Deleting "x" must therefore not take the entry with it.
  ASSERT_FALSE(db_->SetRecord(rec("y", 7, 71)));
  EXPECT_EQ(byInode(7), "y");
  ASSERT_FALSE(db_->DelRecord(NewPath("x"), false));
  EXPECT_EQ(byInode(7), "y") << "the entry names y and stays";
  EXPECT_EQ(byFileId(70), "") << "x is gone";

  ASSERT_FALSE(db_->SetRecord(rec("z", 8, 80)));
  // Rewriting "z" with new numbers must make the old ones stop answering, whether or not their
  // entries are still stored.
  ASSERT_FALSE(db_->SetRecord(rec("z", 9, 81)));
  EXPECT_EQ(byInode(8), "") << "z's record now has inode 9";
  EXPECT_EQ(byFileId(80), "") << "and file id 81";
  EXPECT_EQ(byInode(9), "z");
  EXPECT_EQ(byFileId(81), "z");
  EXPECT_EQ(byInode(12345), "");
}

TEST_F(MetadataDbTest, DelRecordOfTree) {
  ASSERT_FALSE(db_->DelRecord(NewPath("nothing"), true)) << "a missing record is no error";
  ASSERT_FALSE(db_->SetRecord(rec("d", 1, 10, 1)));
  ASSERT_FALSE(db_->SetRecord(rec("d/f1", 2, 20)));
  ASSERT_FALSE(db_->SetRecord(rec("d/s", 3, 30, 1)));
  ASSERT_FALSE(db_->SetRecord(rec("d/s/f2", 4, 40)));
  ASSERT_FALSE(db_->SetRecord(rec("e", 5, 50)));
  ASSERT_FALSE(db_->SetRecord(rec("d:s", 6, 60)));  // inside the key range of "d"

  // Removes the folder's own record and leaves its children without a parent record.
  ASSERT_FALSE(db_->DelRecord(NewPath("d"), false));
  EXPECT_EQ(byPath("d"), "");
  EXPECT_EQ(byPath("d/f1"), "d/f1") << "without isDir the descendants stay";
  // Put back so that the tree deletion below starts from a folder that has a record.
  ASSERT_FALSE(db_->SetRecord(rec("d", 1, 10, 1)));

  ASSERT_FALSE(db_->DelRecord(NewPath("d"), true));
  for (const char* p : {"d", "d/f1", "d/s", "d/s/f2"}) EXPECT_EQ(byPath(p), "") << p;
  // The index entries of the whole tree must stop answering too, not just the paths.
  for (uint64_t inode : {1, 2, 3, 4}) EXPECT_EQ(byInode(inode), "") << inode;
  EXPECT_EQ(byPath("e"), "e");
  EXPECT_EQ(byPath("d:s"), "d:s") << "not part of d's tree";
  EXPECT_EQ(byInode(6), "d:s");
}

// A failing write at any point of a tree deletion leaves the whole tree or
// none of it, also after reopening.
TEST(MetadataDbFaultTest, DelRecordIsAllOrNothing) {
  const std::vector<std::string> tree = {"d", "d/a", "d/b", "d/s", "d/s/c", "d/s/t", "d/s/t/e"};
  int failed = 0;
  for (int k = 1; k <= 5; ++k) {
    // A new environment for each round. It is declared outside the inner block because it holds
    // the files that the second opening reads.
    FaultEnv env;
    OpenOptions opts{&env};
    auto count = [&](dbLevelDb& db) {
      int n = 0;
      for (const auto& p : tree) n += db.GetRecordByPath(NewPath(p)).value().IsValid() ? 1 : 0;
      return n;
    };
    {
      auto db = newMetadataDbUsingLevelDb("/fault/m.db", opts).value();
      for (size_t i = 0; i < tree.size(); ++i) {
        bool isDir = tree[i] == "d" || tree[i] == "d/s" || tree[i] == "d/s/t";
        ASSERT_FALSE(db->SetRecord(rec(tree[i], i + 1, i + 1, isDir ? 1 : 0)));
      }
      // Armed after the seven records are stored, so the deletion is what runs into the fault.
      // With a larger k the deletion may finish before the fault is reached, so success is
      // accepted as well.
      env.FailAppendsFrom(k);
      Error err = db->DelRecord(NewPath("d"), true);
      failed += err ? 1 : 0;
      // In the open store the result and the content must agree: an error means all seven records
      // are still there, success means none is.
      EXPECT_EQ(count(*db), err ? 7 : 0) << "fault at append " << k;
      db->Close();
    }
    env.Disarm();
    auto db = newMetadataDbUsingLevelDb("/fault/m.db", opts).value();
    int n = count(*db);
    // After a reopen both ends are accepted, since a write reported as failed may or may not be in
    // the log. A number in between would mean half a deletion.
    EXPECT_TRUE(n == 7 || n == 0) << "after reopen, fault at append " << k << ": " << n;
    db->Close();
  }
  // Without at least one failed deletion the rounds above would prove nothing.
  EXPECT_GT(failed, 0);
}

// A folder's records version moves with every write of one of its
// children's records, whichever way the write goes in, and with nothing
// else; another opening of the store never answers with the same version.
TEST_F(MetadataDbTest, ChildRecordsVersionMovesWithTheFolderRecordsOnly) {
  auto version = [&](std::string_view dir) { return db_->ChildRecordsVersion(NewPath(dir)).value(); };
  ASSERT_FALSE(db_->SetRecord(rec("d", 1, 1, structs::FileTypeDirectory)));
  ASSERT_FALSE(db_->SetRecord(rec("d/a", 2, 2)));
  ASSERT_FALSE(db_->SetRecord(rec("d/s", 3, 3, structs::FileTypeDirectory)));
  ASSERT_FALSE(db_->SetRecord(rec("d/s/b", 4, 4)));
  ASSERT_FALSE(db_->SetRecord(rec("a:b/c", 5, 5)));
  // One write and the exact set of folders it must move; any watched folder not named has to keep
  // its version.
  struct step {
    const char* what;
    std::function<Error()> write;
    std::vector<std::string> moved;  // the folders whose version changes
  };
  // The steps share one store and run in this order. Removing "d/s" moves two folders: "d" loses
  // the record of "d/s", and "d/s" loses that of "d/s/b".
  const std::vector<step> steps = {
      {"a record", [&] { return db_->SetRecord(rec("d/a", 2, 2, structs::FileTypeFile, 9)); }, {"d"}},
      {"a new record", [&] { return db_->SetRecord(rec("d/n", 6, 6)); }, {"d"}},
      {"a record below a colon", [&] { return db_->SetRecord(rec("a:b/c", 5, 5, structs::FileTypeFile, 1)); }, {"a:b"}},
      {"a dirty mark", [&] { return db_->SetDirtyRecord(NewPath("d/a")); }, {}},
      {"a blacklist entry", [&] { return db_->SetBlacklist(Blacklist{"d/a", "no"}); }, {}},
      {"a missing record's removal", [&] { return db_->DelRecord(NewPath("d/none"), false); }, {}},
      {"a folder's removal", [&] { return db_->DelRecord(NewPath("d/s"), true); }, {"d", "d/s"}},
      {"a record's removal", [&] { return db_->DelRecord(NewPath("d/a"), false); }, {"d"}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    std::map<std::string, RecordsVersion> before;
    // "a" is watched beside "a:b" to catch a write below the colon name being counted for the
    // wrong folder.
    for (const char* dir : {"", "d", "d/s", "a:b", "a"}) before[dir] = version(dir);
    ASSERT_FALSE(s.write());
    for (const auto& [dir, v] : before) {
      const bool moved = std::find(s.moved.begin(), s.moved.end(), dir) != s.moved.end();
      EXPECT_EQ(version(dir) != v, moved) << "folder '" << dir << "'";
    }
  }
  const RecordsVersion last = version("d");
  db_->Close();
  auto again = newMetadataDbUsingLevelDb(dir_.sub(".sync-l-1.db"));
  ASSERT_TRUE(again) << again.error().Message();
  db_ = *again;
  EXPECT_NE(version("d"), last);
  EXPECT_NE(version("d").store, last.store);
}

TEST_F(MetadataDbTest, RootMarkerIsOneRawKey) {
  // A store without a marker answers with an empty string and no error.
  EXPECT_EQ(db_->GetRootMarker().value(), "");
  ASSERT_FALSE(db_->SetRootMarker("2049:1234"));
  EXPECT_EQ(db_->GetRootMarker().value(), "2049:1234");
  db_->Close();
  db_.reset();
  auto dump = DumpWithStockReader(dir_.sub(".sync-l-1.db"));
  // An assertion that stops the test, because the next lines read the first element. It also shows
  // that opening a store leaves no other key in it.
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump.begin()->first, "$root-marker");
  EXPECT_EQ(dump.begin()->second, "2049:1234");
}

TEST_F(MetadataDbTest, FolderSummary) {
  // Before the first count the summary reads as zeros.
  EXPECT_EQ(db_->GetFolderSummaryInfo().value(), FolderSummaryInfo{});
  ASSERT_FALSE(db_->SetRecord(rec("d", 1, 1, 1)));
  ASSERT_FALSE(db_->SetRecord(rec("d/a", 2, 2, 0, 10)));
  ASSERT_FALSE(db_->SetRecord(rec("b", 3, 3, 0, 20)));
  FolderSummaryResult r = db_->UpdateFolderSummaryInfo();
  ASSERT_FALSE(r.err);
  // The fields are folders, files, total size and failed tasks: "d" is the one folder, and 10 + 20
  // bytes make 30.
  EXPECT_EQ(r.summary, (FolderSummaryInfo{1, 2, 30, 0}));
  EXPECT_EQ(db_->GetFolderSummaryInfo().value(), r.summary);
  ASSERT_FALSE(db_->SetRecord(rec("link", 4, 4, 2)));
  EXPECT_EQ(db_->UpdateFolderSummaryInfo().summary.FolderCount, 2) << "any other type counts as a folder";

  // Counting again without a write in between gives the same totals; any
  // write makes them counted afresh, whatever it touched.
  EXPECT_EQ(db_->UpdateFolderSummaryInfo().summary, (FolderSummaryInfo{2, 2, 30, 0}));
  // Takes away one file of 20 bytes, so 30 becomes 10. Totals remembered from the last count must
  // not be used again here.
  ASSERT_FALSE(db_->DelRecord(NewPath("b"), false));
  EXPECT_EQ(db_->UpdateFolderSummaryInfo().summary, (FolderSummaryInfo{2, 1, 10, 0}));
  EXPECT_EQ(db_->GetFolderSummaryInfo().value(), (FolderSummaryInfo{2, 1, 10, 0}));
  ASSERT_FALSE(db_->SetDirtyRecord(NewPath("x")));
  // Goes in by the migration's batch call instead of SetRecord. The count has to notice this way
  // of writing too: one more file, and 10 + 7 = 17 bytes.
  std::vector<sync::Metadata> added{createMetadataFromDbFileInfo(rec("e", 5, 5, 0, 7))};
  ASSERT_FALSE(db_->journal().storeRecords(added));
  EXPECT_EQ(db_->UpdateFolderSummaryInfo().summary, (FolderSummaryInfo{2, 2, 17, 0}));
}

TEST_F(MetadataDbTest, DirtyMarkCycle) {
  ASSERT_FALSE(db_->SetDirtyRecord(NewPath("a")));
  ASSERT_FALSE(db_->MarkDirtyRecordProcessing(NewPath("a")));
  ASSERT_FALSE(db_->SetDirtyRecord(NewPath("b")));
  // Its dirty mark is stored as "$dirty:processing:c", the very key a processing mark of "c" would
  // have. The value tells them apart: a dirty mark holds JSON, a processing mark is empty.
  ASSERT_FALSE(db_->SetDirtyRecord(NewPath("processing:c")));  // shares the processing marks' prefix
  EXPECT_THAT(dirty(), ElementsAre("a", "b", "processing:c"));

  ASSERT_FALSE(db_->DelProcessingDirtyRecord(NewPath("b")));
  EXPECT_THAT(dirty(), ElementsAre("a", "b", "processing:c")) << "b is not marked processing";
  // "a" is both dirty and marked as processing, so this call removes it. For "b" above, which
  // lacked the processing mark, the same call did nothing.
  ASSERT_FALSE(db_->DelProcessingDirtyRecord(NewPath("a")));
  EXPECT_THAT(dirty(), ElementsAre("b", "processing:c"));
  ASSERT_FALSE(db_->DelProcessingDirtyRecord(NewPath("c")));
  EXPECT_THAT(dirty(), ElementsAre("b", "processing:c")) << "the dirty mark of processing:c is no mark of c";

  ASSERT_FALSE(db_->MarkDirtyRecordProcessing(NewPath("b")));
  ASSERT_FALSE(db_->MarkDirtyRecordProcessing(NewPath("z")));  // not dirty: nothing to check
  // Drops the processing marks and keeps the dirty ones, so work that was under way is listed as
  // still to do.
  ASSERT_FALSE(db_->ClearMarkOfProcessingDirtyRecord());
  EXPECT_THAT(dirty(), ElementsAre("b", "processing:c"));
  ASSERT_FALSE(db_->DelProcessingDirtyRecord(NewPath("b")));
  EXPECT_THAT(dirty(), ElementsAre("b", "processing:c")) << "marks were cleared";

  ASSERT_FALSE(db_->MarkDirtyRecordProcessing(NewPath("b")));
  ASSERT_FALSE(db_->DelProcessingDirtyRecords());
  EXPECT_THAT(dirty(), ElementsAre("processing:c"));
}

TEST_F(MetadataDbTest, BlacklistPagingAndRelease) {
  for (const char* p : {"c", "a", "b"}) ASSERT_FALSE(db_->SetBlacklist(Blacklist{p, "net error", 1}));
  // Offset and limit with the page expected. An offset past the end or a limit of 0 gives an empty
  // page, and a negative offset counts as 0; the total stays 3 throughout.
  struct Case {
    int64_t offset, limit;
    std::vector<std::string> want;
  } cases[] = {{0, 2, {"a", "b"}}, {2, 2, {"c"}}, {5, 2, {}}, {0, 0, {}}, {-1, 5, {"a", "b", "c"}}};
  for (const Case& c : cases) {
    BlacklistPage page = db_->GetBlackList(c.offset, c.limit).value();
    EXPECT_EQ(page.total, 3) << c.offset;
    std::vector<std::string> got;
    for (const auto& b : page.list) got.push_back(b.Path);
    EXPECT_EQ(got, c.want) << c.offset << "," << c.limit;
  }
  EXPECT_TRUE(db_->IsInBlacklist(NewPath("a")).value());
  EXPECT_FALSE(db_->IsInBlacklist(NewPath("zz")).value());

  // Replaces the entries of "b" and "c" with other error texts. Entries with these texts stay
  // blacklisted in the release below, even with force set, while "a" is turned into a dirty mark.
  ASSERT_FALSE(db_->SetBlacklist(Blacklist{"b", "refused: whitelist filtering", 1}));
  ASSERT_FALSE(db_->SetBlacklist(Blacklist{"c", "upload: 4032031", 1}));
  ASSERT_FALSE(db_->ChangeBlacklistToDirtRecords(true));
  EXPECT_FALSE(db_->IsInBlacklist(NewPath("a")).value());
  EXPECT_TRUE(db_->IsInBlacklist(NewPath("b")).value());
  EXPECT_TRUE(db_->IsInBlacklist(NewPath("c")).value());
  EXPECT_THAT(dirty(), ElementsAre("a"));
  ASSERT_FALSE(db_->DelBlacklist(NewPath("b")));
  // Removing an entry that is already gone is no error.
  ASSERT_FALSE(db_->DelBlacklist(NewPath("b")));
  EXPECT_EQ(db_->GetBlackList(0, 10).value().total, 1);
}

TEST_F(MetadataDbTest, ResumeRecordsAndJobs) {
  Path src = NewPath("C:/l/f"), dst = NewPath("/r/f");
  EXPECT_FALSE(db_->GetUpload(src, dst).value().IsValid());
  EXPECT_FALSE(db_->GetDownload(src, dst).value().IsValid());
  EXPECT_FALSE(db_->GetJob(NewPath("j")).value().IsValid());
  EXPECT_TRUE(db_->GetEtags(src, dst).value().empty());

  ASSERT_FALSE(db_->SetUpload(SyncUploadTask{src.String(), dst.String(), Upload{"h", "u", "e", "b", "k", 10, 5}}));
  Upload u = db_->GetUpload(src, dst).value();
  EXPECT_TRUE(u.IsValid());
  EXPECT_EQ(u.FinishSize, 5);
  // Stored out of order, and part 2 is then stored again: the later etag replaces the earlier one.
  for (int64_t part : {2, 10, 1}) ASSERT_FALSE(db_->SetEtag(src, dst, S3etag{"x", part, "e" + std::to_string(part), 1}));
  ASSERT_FALSE(db_->SetEtag(src, dst, S3etag{"x", 2, "e2b", 1}));
  // Another pair whose destination begins like this one's plus ":".
  ASSERT_FALSE(db_->SetEtag(src, NewPath("/r/f:1"), S3etag{"x", 7, "other", 1}));
  std::vector<std::string> got;
  std::vector<S3etag> etags = db_->GetEtags(src, dst).value();
  for (const S3etag& e : etags) {
    got.push_back(std::to_string(e.MultipartIndex) + "=" + e.Etag);
    EXPECT_EQ(e.UploadId, "C:/l/f:/r/f");
  }
  // Part numbers are stored as decimal text, so "10" comes before "2". A caller that needs them in
  // numeric order has to sort them.
  EXPECT_THAT(got, ElementsAre("1=e1", "10=e10", "2=e2b")) << "byte order of the part numbers";
  ASSERT_FALSE(db_->DelEtags(src, dst));
  EXPECT_TRUE(db_->GetEtags(src, dst).value().empty());
  EXPECT_EQ(db_->GetEtags(src, NewPath("/r/f:1")).value().size(), 1u) << "the other pair keeps its parts";
  ASSERT_FALSE(db_->DelUpload(src, dst));
  EXPECT_FALSE(db_->GetUpload(src, dst).value().IsValid());

  // For a download the remote path is the source and the local one the destination, so the pair is
  // the other way round.
  ASSERT_FALSE(db_->SetDownload(SyncDownloadTask{dst.String(), src.String(), Download{"h", 9, 3}}));
  EXPECT_EQ(db_->GetDownload(dst, src).value().FinishSize, 3);
  ASSERT_FALSE(db_->DelDownload(dst, src));
  EXPECT_FALSE(db_->GetDownload(dst, src).value().IsValid());

  ASSERT_FALSE(db_->SetJob(Job{"a", structs::InstructionNew, 2, "x", 1}));
  ASSERT_FALSE(db_->SetJob(Job{"b", structs::InstructionDelete, 1, "y", 1}));
  EXPECT_EQ(db_->GetJob(NewPath("a")).value().TryCount, 2);
  ASSERT_FALSE(db_->DelJob(NewPath("a")));
  EXPECT_FALSE(db_->GetJob(NewPath("a")).value().IsValid());
  ASSERT_FALSE(db_->ClearJob());
  EXPECT_FALSE(db_->GetJob(NewPath("b")).value().IsValid());
}

// The store remembers which pairs have parts, so that an upload with none
// does not walk the store. Parts an earlier run left behind, and parts
// written while the store is open, must be found and deleted all the same.
TEST_F(MetadataDbTest, PartsLeftByAnEarlierRunAreFoundAndDeleted) {
  const Path src = NewPath("/l/f"), dst = NewPath("r/f"), other = NewPath("r/f:1");
  ASSERT_FALSE(db_->SetEtag(src, dst, S3etag{"", 1, "e1", 4}));
  ASSERT_FALSE(db_->SetEtag(src, other, S3etag{"", 3, "o3", 4}));
  db_->Close();
  // A part written by a plain writer of the engine, before the store is
  // opened again.
  {
    auto b = newBaseLevelDb(dir_.sub(".sync-l-1.db"), "t").value();
    ASSERT_FALSE(b.putRaw("$etag:/l/f:r/f:2", R"({"UploadId":"/l/f:r/f","MultipartIndex":2,"Etag":"e2","BlockLen":4})"));
    b.Close();
  }
  db_ = newMetadataDbUsingLevelDb(dir_.sub(".sync-l-1.db")).value();
  // Comes first after the reopen: finding nothing for one pair must not hide the parts that
  // another pair has on disk.
  ASSERT_FALSE(db_->DelEtags(NewPath("/l/g"), dst)) << "a pair with no parts";
  std::vector<int64_t> got;
  const std::vector<S3etag> parts = db_->GetEtags(src, dst).value();
  for (const S3etag& e : parts) got.push_back(e.MultipartIndex);
  EXPECT_THAT(got, ElementsAre(1, 2));
  // The delete that follows has to take parts of both origins: 1 and 2 from before this opening,
  // and 5 written during it.
  ASSERT_FALSE(db_->SetEtag(src, dst, S3etag{"", 5, "e5", 4}));
  ASSERT_FALSE(db_->DelEtags(src, dst));
  EXPECT_TRUE(db_->GetEtags(src, dst).value().empty());
  // A pair that was emptied must be known again as soon as it gets a new part.
  ASSERT_FALSE(db_->SetEtag(src, dst, S3etag{"", 1, "again", 4}));
  EXPECT_EQ(db_->GetEtags(src, dst).value().size(), 1u) << "a part stored after the delete";
  ASSERT_FALSE(db_->DelEtags(src, dst));
  db_->Close();
  db_.reset();
  // What the stock reader sees: only the other pair's part.
  std::vector<std::string> etagKeys;
  for (auto& [k, v] : DumpWithStockReader(dir_.sub(".sync-l-1.db"))) {
    if (k.starts_with("$etag:")) etagKeys.push_back(k);
  }
  EXPECT_THAT(etagKeys, ElementsAre("$etag:/l/f:r/f:1:3"));
}

// A record that cannot be decoded (garbage under its key, as a damaged or
// foreign writer leaves it) is an error where it is read by itself. The
// listing of its directory goes on without it and drops it, so that the
// directory is not hidden from every later pass.
TEST_F(MetadataDbTest, UndecodableRecords) {
  ASSERT_FALSE(db_->SetRecord(rec("d/a", 1, 1)));
  ASSERT_FALSE(db_->SetRecord(rec("d/b", 2, 2)));
  db_->Close();
  auto b = newBaseLevelDb(dir_.sub(".sync-l-1.db"), "t").value();
  // Overwrites the value of "d/a" under its own key, leaving its index entries and "d/b"
  // untouched.
  ASSERT_FALSE(b.putRaw("$metadata:path:d:a", "{broken"));
  b.Close();
  db_ = newMetadataDbUsingLevelDb(dir_.sub(".sync-l-1.db")).value();
  // Reading the record, counting the totals and deleting the path must each report the failure. An
  // Error is true when something went wrong, so EXPECT_TRUE asks for one.
  EXPECT_FALSE(db_->GetRecordByPath(NewPath("d/a")).has_value());
  EXPECT_TRUE(db_->UpdateFolderSummaryInfo().err);
  EXPECT_TRUE(db_->DelRecord(NewPath("d/a"), false));

  // Must come after the three checks above, as the listing itself removes the broken record. From
  // here on the path reads as missing and the totals can be counted again.
  EXPECT_THAT(list("d"), ElementsAre("d/b"));
  EXPECT_EQ(byPath("d/a"), "") << "dropped";
  EXPECT_FALSE(db_->UpdateFolderSummaryInfo().err);
  db_->Close();
  db_.reset();
  for (auto& [k, v] : DumpWithStockReader(dir_.sub(".sync-l-1.db"))) EXPECT_NE(k, "$metadata:path:d:a");
}

}  // namespace
}  // namespace orvane::sync::db
