#include "sdk/api/v3/records.h"

#include <gtest/gtest.h>

#include "sdk/errors.h"

namespace orvane::sdk::v3 {
namespace {

TEST(V3PathStackText, SkipsOnlyALeadingSpaceRoot) {
  struct Case {
    PathStack stack;
    std::string want;
  } cases[] = {
      {{}, "/"},
      {{{1, 29, "root"}}, "/"},
      {{{1, 29, "root"}, {2, 1, "A"}, {3, 1, "B"}}, "/A/B"},
      {{{2, 1, "A"}, {3, 29, "B"}}, "/A/B"},
      {{{2, 1, "A"}}, "/A"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.stack), c.want);
}

TEST(V3FileMetadataV2, ToFillsTheFullRecordWithoutHashAndParent) {
  auto v2 = DecodeJson<FileMetadataV2>(R"({"Metadata":{"FileId":9007199254740993,"UserId":5,"FileName":"a.txt",
      "VersionId":77,"FileSize":12,"FileType":0,"CreateTime":100,"LastModifyTime":200,"Hash":"abc",
      "UploadTime":300,"RowUpdatedAt":400},"PathStack":[{"Id":1,"FileType":29,"Name":"r"}]})");
  ASSERT_TRUE(v2) << v2.error().Message();
  FileMetadata m = v2->To();
  EXPECT_EQ(m.Metadata.Id, 9007199254740993);  // beyond a double's exact range
  EXPECT_EQ(m.Metadata.ParentFileId, -1);
  EXPECT_EQ(m.Metadata.Hash, "");
  EXPECT_EQ(m.Metadata.FileName, "a.txt");
  EXPECT_EQ(m.Metadata.UploadTime, 300);
  EXPECT_EQ(m.Metadata.RowUpdatedAt, 400);
  ASSERT_EQ(m.PathStack.size(), 1u);
}

TEST(V3ChangeInputs, JsonBodiesUseTheServiceKeys) {
  EXPECT_EQ(ToJsonText(MkdirInput{7, "new", 0}), R"({"ParentFileId":7,"FileName":"new"})");
  EXPECT_EQ(ToJsonText(MkdirInput{7, "new", 1700000000}),
            R"({"ParentFileId":7,"FileName":"new","SetLastModifyTime":1700000000})");
  EXPECT_EQ(ToJsonText(MoveInput{3, 4, 0, ""}), R"({"Source":3,"Target":4,"AutoRename":0,"Rename":""})");
  EXPECT_EQ(ToJsonText(CopyInput{3, 4, 1}), R"({"Source":3,"Target":4,"AutoRename":1})");
}

TEST(V3RemoveInfo, OnlyAnObjectFillsTheFields) {
  for (const char* content : {"null", "[]", "[1,2]", "5", "\"text\"", "true"}) {
    auto r = DecodeJson<Reply<RemoveInfo>>(std::string(R"({"Code":200000,"Content":)") + content + "}");
    ASSERT_TRUE(r) << content << ": " << r.error().Message();
    EXPECT_EQ(r->Content.ParentFolderId, 0) << content;
    EXPECT_FALSE(r->Check(false)) << content;
  }
  auto r = DecodeJson<Reply<RemoveInfo>>(R"({"Code":200000,"Content": {"ParentFolderId":8,"parentfolderupdatedat":9}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content.ParentFolderId, 8);
  EXPECT_EQ(r->Content.ParentFolderUpdatedAt, 9);
}

TEST(V3AppInfo, ReadsTheLooseFormsTheServiceSends) {
  struct Case {
    const char* limit;
    const char* blacklist;
    int64_t wantLimit;
    std::vector<std::string> wantList;
  } cases[] = {
      {"1024", R"([".exe",".bat"])", 1024, {".exe", ".bat"}},
      {R"("2048")", R"("[\".exe\"]")", 2048, {".exe"}},
      {"0", "[]", 0, {}},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"companyname":"Acme","DataSourceName":"LOCAL","UploadMaxNum":5,
        "Unknown":{"x":1},"ExtendOptions":{"SmallFileUploadNum":"20","LnServersAddress":{"a":[1,2]},
        "NimboraFsUploadRetryCount":3,"OrvaneConflictResolver":"create-conflict-file","PubLibId":"12",
        "UploadFileSizeLimit":)") + c.limit + R"(,"UploadFileFormatBlacklist":)" + c.blacklist + "}}";
    auto app = DecodeJson<AppInfo>(text);
    ASSERT_TRUE(app) << text << ": " << app.error().Message();
    EXPECT_EQ(app->CompanyName, "Acme");
    EXPECT_EQ(app->DataSourceName, "LOCAL");
    EXPECT_EQ(app->UploadMaxNum, 5);
    EXPECT_EQ(app->ExtendOptions.SmallFileUploadNum, "20");
    EXPECT_EQ(app->ExtendOptions.NimboraFsUploadRetryCount, 3);
    EXPECT_EQ(app->ExtendOptions.OrvaneConflictResolver, "create-conflict-file");
    EXPECT_EQ(app->ExtendOptions.PubLibId.Int64(), 12);
    EXPECT_EQ(app->ExtendOptions.UploadFileSizeLimit.Int64(), c.wantLimit);
    EXPECT_EQ(app->ExtendOptions.UploadFileFormatBlacklist.Value(), c.wantList);
  }
  EXPECT_FALSE(DecodeJson<AppInfo>(R"({"ExtendOptions":{"UploadFileSizeLimit":"12a"}})"));
}

}  // namespace
}  // namespace orvane::sdk::v3
