/*
 * Pins down the text, equality, ordering and JSON rules of the records and value sets, which
 * stored data and the service's messages depend on. Most tests build a record, pass it through one
 * helper and compare with a literal, so a renamed or reordered JSON key fails here. Inputs are
 * chosen at the edges: ids around zero, short keys, integers too large for a double.
 */
#include "internal/pkg/structs/records.h"

#include <gtest/gtest.h>

namespace orvane::structs {
namespace {

// A text without a colon gets its method from its length: 32 is md5, 40 is sha1, and other lengths
// such as 64 or 0 give "error" with the text kept. With a colon the first part is the method,
// known or not, and the second the hash; "a:b:c" loses its "c".
TEST(Hash, ParseTable) {
  const std::string md5(32, 'a'), sha1(40, 'b'), sha256(64, 'c');
  struct {
    std::string in, method, hash;
  } cases[] = {
      {md5, "md5", md5},           {sha1, "sha1", sha1},      {sha256, "error", sha256},
      {"sha256:abc", "sha256", "abc"}, {"a:b:c", "a", "b"},   {"", "error", ""},
      {"md5:" + md5, "md5", md5},  {":x", "", "x"},
  };
  for (const auto& c : cases) {
    Hash h = ParseHash(c.in);
    EXPECT_EQ(h.method.String(), c.method) << c.in;
    EXPECT_EQ(h.hash, c.hash) << c.in;
  }
}

// Equal ignores letter case and the method, while the written form keeps the case and drops the
// method.
TEST(Hash, EqualityAndJson) {
  Hash upper = ParseHash("md5:ABCDEF");
  Hash lower = ParseHash("sha1:abcdef");
  EXPECT_TRUE(upper.Equal(lower)) << "methods are not compared";
  EXPECT_FALSE(upper.Equal(ParseHash("md5:abcdee")));
  EXPECT_TRUE(Hash{}.Equal(Hash{}));
  EXPECT_EQ(upper.String(), "ABCDEF");
  EXPECT_EQ(EncodeJson(Json(upper)), R"("ABCDEF")");
}

TEST(Values, SetsAndParsers) {
  EXPECT_FALSE(InstructionNone.Dirty());
  EXPECT_TRUE(Instruction("").Dirty());
  EXPECT_TRUE(InstructionNew.Dirty());
  EXPECT_EQ(DirectionUp.Arrow(), "⭡");
  EXPECT_EQ(DirectionDown.Arrow(), "⭣");
  EXPECT_EQ(DirectionNone.Arrow(), "");
  // 6 and -1 lie just outside the range and fall back to 0, the two-way mode.
  for (auto [in, want] : std::vector<std::pair<int, int>>{{6, 0}, {-1, 0}, {5, 5}, {0, 0}, {3, 3}}) {
    EXPECT_EQ(ParseSyncMode(in), want) << in;
  }
  struct {
    const char* in;
    const char* want;
  } cr[] = {{"create-conflict-file", "remote-file-as-conflict-file"},
            {"Create-Conflict-File", ""},
            {"local-file-as-conflict-file", "local-file-as-conflict-file"},
            {"remote-file-as-conflict-file", "remote-file-as-conflict-file"},
            {"", ""},
            {"whatever", ""}};
  for (const auto& c : cr) EXPECT_EQ(ParseConflictResolver(c.in).String(), c.want) << c.in;
}

TEST(SyncConfig, IsSame) {
  SyncConfig a, b;
  a.FolderId = 1;
  b.FolderId = 2;
  a.LocalPath = b.LocalPath = NewPath("/l");
  // The second arguments, 10 and 11, differ on purpose: only the path text may count in the
  // comparison.
  a.RemotePath = NewRemotePath(NewPath("/r"), 10);
  b.RemotePath = NewRemotePath(NewPath("/r"), 11);
  a.SyncMode = 1;
  EXPECT_TRUE(a.IsSame(b)) << "same paths, different ids and modes";
  b.RemotePath = NewRemotePath(NewPath("/R"), 10);
  EXPECT_FALSE(a.IsSame(b)) << "case-sensitive";
  b.FolderId = 1;
  EXPECT_TRUE(a.IsSame(b)) << "equal ids decide whatever the paths";
}

TEST(Records, ValidityAndKeys) {
  RemoteFileInfo r;
  for (int64_t id : {0, -1}) {
    r.FileID = id;
    EXPECT_FALSE(r.IsValid()) << id;
  }
  r.FileID = 1;
  EXPECT_TRUE(r.IsValid());
  EXPECT_FALSE(DbFileInfo{}.IsValid());
  EXPECT_FALSE(LocalFileInfo{}.IsValid());

  // The two halves differ in letter case and digit order, so swapping key and IV would show.
  EncryptKeyPair k{"k1", std::string("0123456789abcdefFEDCBA9876543210"), ""};
  EXPECT_EQ(*k.Key(), "0123456789abcdef");
  EXPECT_EQ(*k.IV(), "FEDCBA9876543210");
  EncryptKeyPair shortPair{"k2", "short", ""};
  EXPECT_FALSE(shortPair.Key());
  EXPECT_FALSE(shortPair.IV());
}

// Plain byte order would put "a-c" before "a/b", since '-' is 0x2D and '/' is 0x2F. The expected
// order has "a/b" first, so the separator must rank below every other character here; that keeps a
// directory's contents together.
TEST(Records, ItemOrderingPutsDirectoryBeforeContents) {
  OrvaneItemSlice s;
  for (const char* p : {"a-c", "a/b", "b", "a"}) {
    OrvaneItem it;
    it.FilePath = NewPath(p);
    s.items.push_back(it);
  }
  s.items[3].RenameTarget = NewPath("a0");  // "a" renamed: sorts by its target
  s.Sort();
  std::vector<std::string> got;
  for (auto& it : s.items) got.push_back(it.GetFinalName().String());
  EXPECT_EQ(got, (std::vector<std::string>{"a/b", "a-c", "a0", "b"}));
}

TEST(Records, LocalTimesAreWrittenOnlyWhenKnown) {
  ExtraData none;
  EXPECT_EQ(ToJsonText(none), R"({"PluginDLP":{"Encrypted":false}})");
  ExtraData known;
  // Both values exceed 2^53, so they survive only if the JSON code keeps them as integers.
  known.LocalTime = LocalTimes{1700000000123456789, 1700000001000000001};
  const std::string text = ToJsonText(known);
  EXPECT_EQ(text,
            R"({"PluginDLP":{"Encrypted":false},"LocalTime":{"ModTimeNs":1700000000123456789,)"
            R"("ChangeTimeNs":1700000001000000001}})");
  auto back = DecodeJson<ExtraData>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LocalTime, known.LocalTime);
  // What older versions wrote reads as unknown times.
  EXPECT_EQ(DecodeJson<ExtraData>(R"({"PluginDLP":{"Encrypted":true}})")->LocalTime, LocalTimes{});
}

TEST(Records, JsonFieldOrderAndRoundTrip) {
  DbFileInfo d;
  d.Path = NewPath("dir/f");
  d.Hash = ParseHash("md5:0123");
  // 2^60 + 3 is 1152921504606846979; doubles of that size are 256 apart, so a detour through one
  // would lose the 3.
  d.FileID = (int64_t{1} << 60) + 3;
  d.ExtraData.PluginDLP.Encrypted = true;
  std::string text = ToJsonText(d);
  EXPECT_EQ(text,
            R"({"FileType":0,"Path":{"Path":"dir/f"},"Filename":"","Size":0,"Hash":"0123","Inode":0,)"
            R"("LocalModTime":0,"FileID":1152921504606846979,"VersionID":0,"RemoteModTime":0,"ParentFileID":0,)"
            R"("Conflict":"","ExtraData":{"PluginDLP":{"Encrypted":true}}})");
  auto back = DecodeJson<DbFileInfo>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Path.String(), "dir/f");
  EXPECT_EQ(back->FileID, d.FileID);
  // The method md5 is not in the JSON, so this holds only because Equal compares the hash text
  // alone.
  EXPECT_TRUE(back->Hash.Equal(d.Hash));
  EXPECT_TRUE(back->ExtraData.PluginDLP.Encrypted);

  SyncConfig c;
  c.FolderId = 3;
  c.RemotePath = NewRemotePath(NewPath("/r"), 9);
  c.ConflictResolver = ConflictResolverLocalFileAsConflictFile;
  Json j = c;
  std::vector<std::string> keys;
  // Keys must come out in declaration order; an alphabetical object would start with AutoBackup.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "FolderId");
  EXPECT_EQ(keys.back(), "RemotePermission");
  EXPECT_EQ(keys.size(), 21u);
  EXPECT_EQ(j["RemotePath"].dump(), R"({"Path":"/r"})");

  DravikProjectWhileList wl{{{1, "/p", "f"}}, true};
  EXPECT_EQ(ToJsonText(wl), R"({"List":[{"Id":1,"FolderPath":"/p","FileName":"f"}],"Empty":true})");
  // Reading accepts lower-case keys and an item without its paths, although writing uses the
  // capitalised names.
  auto wlBack = DecodeJson<DravikProjectWhileList>(R"({"list":[{"id":2}],"empty":true})");
  ASSERT_TRUE(wlBack);
  EXPECT_EQ(wlBack->List.at(0).Id, 2);
  EXPECT_TRUE(wlBack->ProjectHasNoWhiteList);
}

}  // namespace
}  // namespace orvane::structs
