/*
 * Tests the record conversions by filling a record, converting it, and comparing the fields or the
 * exact JSON text. The exact texts guard the stored format: renaming or reordering a key makes
 * them fail, and data already stored uses the old form. The tests share no fixture and touch no
 * store.
 */
#include "internal/pkg/sync/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::sync {
namespace {

using structs::DbFileInfo;
using structs::NewPath;

// Runs once with 32 digits and once with 40, since the length alone tells the hash kind when the
// record is read back. The fields carry mostly distinct numbers, so that two swapped assignments
// in either conversion show up as a mismatch.
TEST(MetadataTest, RoundTripKeepsHashKindAndParent) {
  const std::string md5(32, 'a'), sha1(40, 'B');
  for (const std::string& digest : {md5, sha1}) {
    DbFileInfo in;
    in.Path = NewPath("a/b/c.txt");
    in.Hash = structs::ParseHash(digest);
    in.Inode = UINT64_MAX;
    in.FileID = 77;
    in.VersionID = 8;
    in.Size = 5;
    in.LocalModTime = 11;
    in.RemoteModTime = 12;
    in.ParentFileID = 6;
    in.Conflict = "c";
    in.ExtraData.PluginDLP.Encrypted = true;
    Metadata m = createMetadataFromDbFileInfo(in);
    EXPECT_EQ(m.Hash, digest) << "the digest alone, without its method";
    EXPECT_EQ(m.ParentPath, "a/b");
    EXPECT_EQ(m.FileId, 77);
    EXPECT_EQ(m.Version, 8);
    EXPECT_EQ(m.ExtraData, R"({"PluginDLP":{"Encrypted":true}})");

    DbFileInfo out = createDbFileInfoFromMetadata(m);
    EXPECT_EQ(out.Path.String(), "a/b/c.txt");
    EXPECT_EQ(out.Filename, "c.txt");
    EXPECT_EQ(out.Hash.method, in.Hash.method);
    EXPECT_EQ(out.Hash.hash, digest);
    EXPECT_EQ(out.Inode, UINT64_MAX);
    EXPECT_EQ(out.FileID, 77);
    EXPECT_EQ(out.VersionID, 8);
    EXPECT_EQ(out.Size, 5);
    EXPECT_EQ(out.LocalModTime, 11);
    EXPECT_EQ(out.RemoteModTime, 12);
    EXPECT_EQ(out.ParentFileID, 6);
    EXPECT_EQ(out.Conflict, "c");
    EXPECT_TRUE(out.ExtraData.PluginDLP.Encrypted);
  }
  // An entry directly under the root has no parent part, so its ParentPath must be empty.
  DbFileInfo top;
  top.Path = NewPath("top.txt");
  EXPECT_EQ(createMetadataFromDbFileInfo(top).ParentPath, "");
}

// Covers three ways to have no usable extra data: no text, broken JSON, and valid JSON that is an
// array instead of an object. The path check shows that the rest of the record survives.
TEST(MetadataTest, BadExtraDataReadsAsEmpty) {
  for (const char* extra : {"", "{not json", "[1]"}) {
    Metadata m;
    m.Path = "x";
    m.ExtraData = extra;
    DbFileInfo out = createDbFileInfoFromMetadata(m);
    EXPECT_FALSE(out.ExtraData.PluginDLP.Encrypted) << extra;
    EXPECT_EQ(out.Path.String(), "x");
  }
}

TEST(MetadataTest, JsonFieldOrder) {
  // The values are given by position in the order of the struct's members, so moving a member in
  // Metadata changes what this line means as well as the expected text.
  Metadata m{"p", 1, 0, 2, 3, 4, 5, 6, 7, "h", "", "{}", ""};
  EXPECT_EQ(ToJsonText(m),
            R"({"Path":"p","Inode":1,"FileType":0,"Size":2,"LocalModTime":3,"FileId":4,"ParentFileID":5,)"
            R"("RemoteModTime":6,"Version":7,"Hash":"h","ParentPath":"","ExtraData":"{}","Conflict":""})");
}

TEST(FolderConfigTest, ToSyncConfig) {
  // Modes 7 and -1 are not accepted and become 0, while 2, 3 and 5 pass through. States 2 and 5
  // pause the folder; 0, 1 and 3 do not.
  struct Case {
    int syncMode, backupState;
    int wantMode;
    bool wantPaused;
  } cases[] = {{7, 1, 0, false}, {3, 0, 3, false}, {5, 2, 5, true}, {-1, 5, 0, true}, {2, 3, 2, false}};
  for (const Case& c : cases) {
    FolderConfig row;
    row.Id = 42;
    row.SyncMode = c.syncMode;
    row.BackupState = c.backupState;
    // The trailing slash is there on purpose: the path must come out as "D:/sync".
    row.LocalRootPath = "D:/sync/";
    row.RemoteRootPath = "/team/docs";
    row.RemotePathId = 9;
    row.FolderDbDir = "E:/dbs";
    row.Cron = "@every 20s";
    // Set to true so that the check for false below proves the value is ignored and not merely
    // left at its default.
    row.DeleteFileAfterUploaded = true;
    row.FilterByNames = {"*.tmp"};
    row.FilterBySize = 100;
    row.RemotePermission = "read";
    row.CreatedAt = 1000;
    // The rows are out of alphabetical order, b before a, so a conversion that sorted them would
    // fail. The third also ends in a slash, which must be dropped.
    std::vector<ExcludePath> ex = {{1, "D:/sync", "D:/sync/b", "", "", 0},
                                   {2, "D:/sync", "D:/sync/a", "", "", 0},
                                   {3, "D:/sync", "D:/sync/c/", "", "", 0}};
    structs::SyncConfig s = createSyncConfig(row, ex);
    EXPECT_EQ(s.SyncMode, c.wantMode) << c.syncMode;
    EXPECT_EQ(s.Paused, c.wantPaused) << c.backupState;
    EXPECT_EQ(s.FolderId, 42u);
    EXPECT_EQ(s.LocalPath.String(), "D:/sync");
    EXPECT_EQ(s.RemotePath.path().String(), "/team/docs");
    EXPECT_EQ(s.RemotePath.FileID, 9);
    EXPECT_EQ(s.RemotePath.VersionID, 0);
    EXPECT_EQ(s.Scheduler, "@every 20s");
    EXPECT_EQ(s.CreateTime, 1000);
    EXPECT_FALSE(s.DeleteFileAfterUploaded) << "not taken from the row";
    EXPECT_EQ(s.RemotePermission.String(), "read");
    std::vector<std::string> paths;
    for (const auto& p : s.ExcludePaths) paths.push_back(p.String());
    EXPECT_THAT(paths, ::testing::ElementsAre("D:/sync/b", "D:/sync/a", "D:/sync/c"));
  }
  EXPECT_TRUE(createSyncConfig(FolderConfig{}, {}).ExcludePaths.empty());
}

// Checks the null in the JSON value itself, then that it reads back as an empty list, and last
// that a filled list survives the same trip.
TEST(FolderConfigTest, AbsentListIsNull) {
  FolderConfig c;
  Json j = c;
  EXPECT_TRUE(j["FilterByNames"].is_null());
  auto back = DecodeJson<FolderConfig>(ToJsonText(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->FilterByNames.empty());
  c.FilterByNames = {"a"};
  // The largest unsigned value would not survive a detour through a signed or floating-point
  // number.
  c.Id = UINT64_MAX;
  back = DecodeJson<FolderConfig>(ToJsonText(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_THAT(back->FilterByNames, ::testing::ElementsAre("a"));
  EXPECT_EQ(back->Id, UINT64_MAX);
}

// The two jobs differ in try count, error text and time but are equal, because only path and
// instruction count. Changing the instruction alone makes them differ.
TEST(ResumeRecordsTest, ValidityAndEquality) {
  Job a{"p", structs::InstructionNew, 1, "x", 5};
  Job b{"p", structs::InstructionNew, 9, "y", 6};
  EXPECT_TRUE(a.Equal(b));
  b.Instruction = structs::InstructionDelete;
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(Job{}.IsValid());
  EXPECT_TRUE(a.IsValid());

  Upload u{"h", "id", "", "bucket", "key"};
  EXPECT_TRUE(u.IsValid()) << "no endpoint needed";
  u.ObjectKey.clear();
  EXPECT_FALSE(u.IsValid());
  EXPECT_TRUE(Download{.Hash = "h"}.IsValid());
  EXPECT_FALSE(Download{}.IsValid());
}

// FinishSize must sit beside the two paths, not under a nested Download key, and the value 4 must
// be found there again on reading.
TEST(ResumeRecordsTest, EmbeddedRecordIsFlat) {
  SyncDownloadTask t{"/r/a", "C:/a", Download{"h", 10, 4, 1, 2}};
  EXPECT_EQ(ToJsonText(t),
            R"({"SourcePath":"/r/a","DestPath":"C:/a","Hash":"h","FileSize":10,"FinishSize":4,"CreatedAt":1,"UpdatedAt":2})");
  auto back = DecodeJson<SyncDownloadTask>(ToJsonText(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Download.FinishSize, 4);
  EXPECT_EQ(back->DestPath, "C:/a");
}

}  // namespace
}  // namespace orvane::sync
