/*
 * Checks how the records of the v3 calls are read from JSON text and written back to it. The
 * smaller tests decode literal text, or encode a filled record, and compare single fields or the
 * exact output. The last test goes wider: it fills records with the help of sampleFile and passes
 * them to expectReplySame, which encodes each inside a Reply and has ExpectSameAsTree compare the
 * straight reader with the tree reader. The Road argument states which of the two is expected to
 * have done the reading. The tests share no state, so their order is free.
 */
#include "sdk/api/v3/records.h"

#include <cctype>

#include <gtest/gtest.h>

#include "sdk/api/v3/upload.h"
#include "sdk/errors.h"
#include "testing/same_decode.h"

namespace orvane::sdk::v3 {
namespace {

// An entry of type 29 is dropped only in first place: root(29), A, B prints "/A/B", and A, B(29)
// prints "/A/B" as well because B is not first. An empty stack and a lone root both give "/", not
// an empty string.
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
  // The short record has no parent, so To() marks it with -1 rather than 0, which could pass for
  // an id.
  EXPECT_EQ(m.Metadata.ParentFileId, -1);
  // The input does carry "abc" as its hash; To() leaves it out on purpose, so callers must not
  // expect a hash from this route.
  EXPECT_EQ(m.Metadata.Hash, "");
  EXPECT_EQ(m.Metadata.FileName, "a.txt");
  EXPECT_EQ(m.Metadata.UploadTime, 300);
  EXPECT_EQ(m.Metadata.RowUpdatedAt, 400);
  ASSERT_EQ(m.PathStack.size(), 1u);
}

// The bodies are compared as text, so key order counts too. A zero SetLastModifyTime drops its
// key, while a zero AutoRename and an empty Rename are still written.
TEST(V3ChangeInputs, JsonBodiesUseTheServiceKeys) {
  EXPECT_EQ(ToJsonText(MkdirInput{7, "new", 0}), R"({"ParentFileId":7,"FileName":"new"})");
  EXPECT_EQ(ToJsonText(MkdirInput{7, "new", 1700000000}),
            R"({"ParentFileId":7,"FileName":"new","SetLastModifyTime":1700000000})");
  EXPECT_EQ(ToJsonText(MoveInput{3, 4, 0, ""}), R"({"Source":3,"Target":4,"AutoRename":0,"Rename":""})");
  EXPECT_EQ(ToJsonText(CopyInput{3, 4, 1}), R"({"Source":3,"Target":4,"AutoRename":1})");
}

TEST(V3RemoveInfo, OnlyAnObjectFillsTheFields) {
  // Content that is not an object must neither fail the decoding nor trip Check(false); the fields
  // just keep their zero values.
  for (const char* content : {"null", "[]", "[1,2]", "5", "\"text\"", "true"}) {
    auto r = DecodeJson<Reply<RemoveInfo>>(std::string(R"({"Code":200000,"Content":)") + content + "}");
    ASSERT_TRUE(r) << content << ": " << r.error().Message();
    EXPECT_EQ(r->Content.ParentFolderId, 0) << content;
    EXPECT_FALSE(r->Check(false)) << content;
  }
  // The second key is all lower case and still fills ParentFolderUpdatedAt, so key matching
  // ignores case.
  auto r = DecodeJson<Reply<RemoveInfo>>(R"({"Code":200000,"Content": {"ParentFolderId":8,"parentfolderupdatedat":9}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content.ParentFolderId, 8);
  EXPECT_EQ(r->Content.ParentFolderUpdatedAt, 9);
}

TEST(V3AppInfo, ReadsTheLooseFormsTheServiceSends) {
  // limit and blacklist are raw JSON text pasted into the body, which lets a row choose the type.
  // The second row sends the number as a string and the list as a string that itself holds JSON,
  // and both must read like the plain forms.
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
  // A numeric string with trailing letters fails the whole record; it is not read as 12 or as 0.
  EXPECT_FALSE(DecodeJson<AppInfo>(R"({"ExtendOptions":{"UploadFileSizeLimit":"12a"}})"));
}


// The values are picked to strain both readers: accented letters, escaped quotes and a newline in
// strings, a negative time, and 9007199254740993, which turns into ...992 if it passes through a
// double.
FileInfo sampleFile(int64_t id) {
  FileInfo f;
  f.Id = id;
  f.UserId = 5;
  f.FileName = "r\u00e9sum\u00e9 \"v2\".txt";
  f.VersionId = 9007199254740993;
  f.FileSize = 4096;
  f.CreateTime = 1700000000;
  f.LastModifyTime = -1;
  f.ParentFileId = 3;
  f.MimeType = "text/plain";
  f.FileSignature = {"md5", "9e107d9d372bb6826bd81d3542a419d6"};
  // Copies from FileSignature, so that field has to be set first.
  f.Hash = f.FileSignature.Hash;
  f.CanDelete = true;
  f.FileTags = {{1, "a"}, {2, "b\n"}};
  f.RowUpdatedAt = 1700000001;
  return f;
}

// Every key of the text with its letters in lower case.
std::string lowerKeys(std::string text) {
  bool inString = false, key = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so an inner \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      } else if (key) {
        text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    } else if (c == '"') {
      inString = true;
      size_t k = text.find_first_not_of('"', i);
      size_t close = text.find('"', k);
      // A string is a key when a colon directly follows its closing quote, which holds for compact
      // JSON without spaces. "Code":200000 becomes "code":200000, while the value "ok" is left
      // alone.
      key = close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':';
    }
  }
  return text;
}

template <typename T>
void expectReplySame(const T& content) {
  using testsupport::Road;
  Reply<T> reply;
  reply.Code = 200000;
  reply.Message = "ok";
  reply.Content = content;
  const std::string text = ToJsonText(reply);
  testsupport::ExpectSameAsTree<Reply<T>>(text, Road::Straight);
  testsupport::ExpectSameAsTree<Reply<T>>(lowerKeys(text), Road::Straight);
  testsupport::ExpectSameAsTree<Reply<T>>(R"({"Code":200000,"Message":"","Content":null,"TraceId":"t"})", Road::Straight);
  testsupport::ExpectSameAsTree<Reply<T>>(R"({"Code":401,"Message":"no","DisplayMsg":"\u767b\u5f55"})", Road::Straight);
  // From here on the texts have something the straight reader gives up on: a code sent as a
  // string, two keys that differ only in case, an array as content, and a text cut before its last
  // brace.
  testsupport::ExpectSameAsTree<Reply<T>>(R"({"Code":"200000","Content":{}})", Road::Tree);
  testsupport::ExpectSameAsTree<Reply<T>>(R"({"Code":200000,"content":1,"Content":{}})", Road::Tree);
  testsupport::ExpectSameAsTree<Reply<T>>(R"({"Code":200000,"Content":[]})", Road::Tree);
  testsupport::ExpectSameAsTree<Reply<T>>(text.substr(0, text.size() - 1), Road::Tree);
}

// The replies of the calls, read straight from the text, come out as the
// tree reads them; so do replies the straight reader leaves to the tree.
TEST(V3Replies, ReadStraightAsTheTreeReadsThem) {
  using testsupport::Road;
  FileMetadata meta;
  meta.Metadata = sampleFile(10);
  meta.PathStack = {{1, 29, "root"}, {3, 1, "docs"}};
  meta.Verbose.InOrganization = {7, 8};
  expectReplySame(meta);

  FileListV3 list;
  list.PathStack = meta.PathStack;
  for (int64_t i = 0; i < 3; ++i) list.List.push_back(FileInfoV3{3, 20 + i, 5, "f" + std::to_string(i), 1, 4096});
  expectReplySame(list);

  S3UploadPartParam part;
  part.PartNumber = 1;
  part.Headers = {{"Content-Type", "application/octet-stream"}, {"x-amz-date", "20261218T000000Z"}};
  part.Method = "PUT";
  part.Uri = "/bucket/obj?partNumber=1&uploadId=u%2F1";
  part.Endpoint = "http://127.0.0.1:1";
  expectReplySame(part);

  expectReplySame(S3MultipartUpload{"u1", "obj/key", "h", "bucket", "http://127.0.0.1:1"});
  expectReplySame(S3CompleteMultipart{"obj/key", "bucket", "\"etag-1\""});
  expectReplySame(int64_t{9007199254740993});

  // A record read by its own reader, inside a reply and as a reply's whole
  // content.
  FlushOrCreateMultipartUpload flush;
  // Each cast assigns one base part, so the upload fields and the file fields are filled without
  // touching each other.
  static_cast<S3MultipartUpload&>(flush) = {"u1", "k", "h", "b", "e"};
  static_cast<FileMetadata&>(flush) = meta;
  flush.IsMetadata = true;
  expectReplySame(flush);
  // RemoveInfo stays out of expectReplySame because array content is expected on the straight road
  // here, while the helper expects the tree for it. A fractional id still goes to the tree.
  testsupport::ExpectSameAsTree<Reply<RemoveInfo>>(R"({"Code":200000,"Content":[1]})", Road::Straight);
  testsupport::ExpectSameAsTree<Reply<RemoveInfo>>(R"({"Code":200000,"Content":{"ParentFolderId":1.5}})",
                                                   Road::Tree);

  // What the service may send beside or instead of the usual.
  const std::string file = ToJsonText(meta.Metadata);
  // Nulls for whole fields and unknown keys stay on the straight road. Exponents, fractions,
  // 4294967296 (one more than 32 bits can hold), a null inside a list, half a surrogate pair,
  // broken UTF-8 and a key repeated in another case go to the tree. The rows demand equal results
  // from both readers, not that the decoding succeeds.
  const struct {
    std::string text;
    Road road;
  } cases[] = {
      {R"({"Code":200000,"Content":{"Metadata":)" + file + R"(,"PathStack":null,"Verbose":{},"New":[{"a":1}]}})",
       Road::Straight},
      {R"({"Code":200000,"Content":{"Metadata":{"Id":1,"FileTags":null,"FileSignature":null}}})", Road::Straight},
      {R"({"Code":200000,"Content":{"Metadata":{"Id":1,"FileSize":4.096e3}}})", Road::Tree},
      {R"({"Code":200000,"Content":{"Metadata":{"Id":1,"FileSize":1.5}}})", Road::Tree},
      {R"({"Code":200000,"Content":{"Metadata":{"Id":1,"DownloadCount":4294967296}}})", Road::Tree},
      {R"({"Code":200000,"Content":{"Metadata":{"Id":1,"FileTags":[null]}}})", Road::Tree},
      {R"({"Code":200000,"Content":{"Metadata":{"Id":1,"FileName":"a\uD83D"}}})", Road::Tree},
      {"{\"Code\":200000,\"Content\":{\"Metadata\":{\"FileName\":\"\xC3(\"}}}", Road::Tree},
      {R"({"Code":200000,"Content":{"Metadata":{"Id":1,"id":2}}})", Road::Tree},
  };
  for (const auto& c : cases) testsupport::ExpectSameAsTree<Reply<FileMetadata>>(c.text, c.road);
}

}  // namespace
}  // namespace orvane::sdk::v3
