/*
 * Runs the client's calls against a fake cloud service and checks three things: what goes out on
 * the wire, what is decoded from the answer, and which error a failure turns into. The fixture
 * builds a small tree through service_ before each test and holds the client under test in api_.
 * The tests then act from two sides: service_ and cloud_ arrange state, faults and canned replies
 * behind the client's back, while api_ makes the real requests. Later steps in a test often rely
 * on what earlier ones did to the tree, so their order matters.
 */
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "sdk/api/v3/test_env.h"
#include "sdk/digest.h"
#include "sdk/errors.h"

namespace orvane::sdk::v3 {
namespace {

using fakecloud::Service;

// Reduces a Result of whatever type to its Error, so that calls with different result types fit
// one std::function signature in the case tables. A successful Result gives a default Error, which
// tests as false.
template <typename T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Builds the tree afresh for each test: /docs holds a.txt and the folder sub, sub holds b.bin, and
// /photos is empty. a.txt has two versions, so its size and hash show which one an answer
// describes.
class V3CallsTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because the lines after it already build the tree through
    // service_, which this class never sets itself.
    ServiceTest::SetUp();
    docs_ = service_->AddFolder(Service::kRootId, "docs");
    a_ = service_->AddFile(docs_, "a.txt", 11, "0cc175b9c0f1b6a831c399e269772661");
    sub_ = service_->AddFolder(docs_, "sub");
    b_ = service_->AddFile(sub_, "b.bin", 22, "92eb5ffee6ae2fec3ad71c777531578f");
    photos_ = service_->AddFolder(Service::kRootId, "photos");
    // From here a_'s current content is 33 bytes with the 4a8a hash; the 11-byte content stays
    // behind as the older version. The listing, version and rollback checks tell the two apart by
    // these values.
    v2_ = service_->AddVersion(a_, 33, "4a8a08f09d37b73795649038408b5f33");
    api_ = TokenClient();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use api_
    // without checking it again.
    ASSERT_TRUE(api_);
  }
  // Drops the fixture's reference to the client. The base decides when this runs, so a test that
  // keeps its own copy of api_ would keep the client alive past that point.
  void ReleaseClients() override { api_.reset(); }

  // Ids handed out by the service during SetUp. Expected queries and bodies are built from them
  // rather than from fixed numbers.
  int64_t docs_ = 0, a_ = 0, sub_ = 0, b_ = 0, photos_ = 0, v2_ = 0;
  std::shared_ptr<APIv3> api_;
};

// Each call's wire form: method, path, the query as sent and the body. The
// calls run in order on one tree, so the changing calls come last.
TEST_F(V3CallsTest, RequestShapes) {
  // The lambdas below capture this by reference, so it has to stay in the same scope as the table
  // and the loop that runs it.
  const Context ctx = Background();
  struct Case {
    // The name appears only in failure messages, to tell which row of the table went wrong.
    const char* name;
    std::function<Error(APIv3&)> call;
    const char* method;
    const char* path;
    // Query and body are owned strings because they are put together at run time from the
    // fixture's ids; the literal fields can stay plain pointers.
    std::string query;
    std::string body;
  };
  // Order matters among the changing calls. Copy uses b_ before Remove deletes it, and the lock is
  // taken, read and released in that sequence. Move changes a_'s folder but not its id, so the
  // lock rows still find it. The expected text also pins conversions: "r,w" goes out as "r%2Cw",
  // an organization Limit of 0 as -1 while 20 stays 20, and a Mkdir time of 0 is left out of the
  // body while 1700000000 is sent.
  std::vector<Case> cases = {
      {"FileInfo", [&](APIv3& a) { return errOf(a.FileInfo(ctx, a_)); }, "GET", "/file/metadata",
       "FileId=" + std::to_string(a_) + "&RelativePath=&Verbose=0", ""},
      {"FileInfo verbose", [&](APIv3& a) { return errOf(a.FileInfo(ctx, a_, true)); }, "GET", "/file/metadata",
       "FileId=" + std::to_string(a_) + "&RelativePath=&Verbose=1", ""},
      {"FileInfoByRelativePath", [&](APIv3& a) { return errOf(a.FileInfoByRelativePath(ctx, docs_, "sub/b.bin")); },
       "GET", "/file/metadata", "FileId=" + std::to_string(docs_) + "&RelativePath=sub%2Fb.bin&Verbose=0", ""},
      {"LibraryFileInfo", [&](APIv3& a) { return errOf(a.LibraryFileInfo(ctx, a_)); }, "GET",
       "/library/metadata/file", "FileId=" + std::to_string(a_) + "&RelativePath=", ""},
      {"LibraryFileInfoByRelativePath",
       [&](APIv3& a) { return errOf(a.LibraryFileInfoByRelativePath(ctx, docs_, "a.txt")); }, "GET",
       "/library/metadata/file", "FileId=" + std::to_string(docs_) + "&RelativePath=a.txt", ""},
      {"HaveFilePermission", [&](APIv3& a) { return errOf(a.HaveFilePermission(ctx, docs_, {"r", "w"})); }, "GET",
       "/inspector/file-permission", "Flags=r%2Cw&FileId=" + std::to_string(docs_), ""},
      {"FileList", [&](APIv3& a) { return errOf(a.FileList(ctx, FileListOp{docs_, 0, 10, 1, 2, true})); }, "GET",
       "/file/list", "FileId=" + std::to_string(docs_) + "&Offset=0&Limit=10&Sort=1&Order=2&Small=true", ""},
      {"FileListV2",
       [&](APIv3& a) { return errOf(a.FileListV2(ctx, FileListOpV2{docs_, 5, 10, 0, 1, 0, 1, 0, 1})); }, "GET",
       "/file/list-v2",
       "FileId=" + std::to_string(docs_) +
           "&Offset=5&Limit=10&Sort=0&Order=1&ShowCollectionsOnly=0&NeedFileTags=1&NeedCollectedTag=0&NeedHash=1",
       ""},
      {"FileListBatch", [&](APIv3& a) { return errOf(a.FileListBatch(ctx, FileListBatchOp{docs_, 0, 100, 1})); },
       "GET", "/file/happy-family", "ParentFileId=" + std::to_string(docs_) + "&Offset=0&Limit=100&NeedHash=1", ""},
      {"LibraryFileList", [&](APIv3& a) { return errOf(a.LibraryFileList(ctx, LibraryFileListOp{docs_, 0, 50})); },
       "GET", "/library/file/list", "FileId=" + std::to_string(docs_) + "&Offset=0&Limit=50", ""},
      {"OrganizationFileList",
       [&](APIv3& a) {
         // Only three fields are set. The untouched ones must still be sent with their defaults,
         // hence Sort=0, Order=0 and Small=false in the expected query.
         OrganizationFileListOp op;
         op.FileId = docs_;
         op.Limit = 20;
         op.OrgId = 77;
         return errOf(a.OrganizationFileList(ctx, op));
       },
       "GET", "/organization/file-list",
       "FileId=" + std::to_string(docs_) + "&Offset=0&Limit=20&Sort=0&Order=0&Small=false&OrgId=77", ""},
      {"OrganizationList limit 0", [&](APIv3& a) { return errOf(a.OrganizationList(ctx, OrganizationInput{})); },
       "GET", "/organization/list", "Offset=0&Limit=-1&ParentOrgId=0", ""},
      {"OrganizationList limit 20",
       [&](APIv3& a) { return errOf(a.OrganizationList(ctx, OrganizationInput{0, 20, 5})); }, "GET",
       "/organization/list", "Offset=0&Limit=20&ParentOrgId=5", ""},
      {"MyOrganizationList", [&](APIv3& a) { return errOf(a.MyOrganizationList(ctx, OrganizationInput{})); }, "GET",
       "/organization/my-org-list", "Offset=0&Limit=-1&ParentOrgId=0", ""},
      {"GroupList", [&](APIv3& a) { return errOf(a.GroupList(ctx)); }, "GET", "/deprecated/group/group-list", "",
       ""},
      {"FileVersionList", [&](APIv3& a) { return errOf(a.FileVersionList(ctx, FileVersionListInput{a_, 0, 10})); },
       "GET", "/file/history-version-list", "FileId=" + std::to_string(a_) + "&Offset=0&Limit=10", ""},
      {"LibraryFileVersion",
       [&](APIv3& a) { return errOf(a.LibraryFileVersion(ctx, FileVersionListInput{a_, 0, 10})); }, "GET",
       "/library/file/history-version", "FileId=" + std::to_string(a_) + "&Offset=0&Limit=10", ""},
      {"FileVersion", [&](APIv3& a) { return errOf(a.FileVersion(ctx, a_, v2_)); }, "GET",
       "/oss/s3-extension-file-version", "FileId=" + std::to_string(a_) + "&VersionId=" + std::to_string(v2_), ""},
      {"FileObjectInfo", [&](APIv3& a) { return errOf(a.FileObjectInfo(ctx, {a_, b_})); }, "POST",
       "/oss/s3-extension-file-versions", "",
       "{\"FileList\":[" + std::to_string(a_) + "," + std::to_string(b_) + "]}"},
      {"PluginList", [&](APIv3& a) { return errOf(a.PluginList(ctx)); }, "GET", "/plugin/enabled", "", ""},
      {"S3Prefix", [&](APIv3& a) { return errOf(a.S3Prefix(ctx)); }, "GET", "/oss/s3-prefix", "", ""},
      {"AppInfo", [&](APIv3& a) { return errOf(a.AppInfo()); }, "GET", "/open-info/app", "", ""},
      {"FileVersionRollback", [&](APIv3& a) { return a.FileVersionRollback(ctx, a_, v2_); }, "POST", "/file/rollback",
       "", "{\"FileId\":" + std::to_string(a_) + ",\"VersionId\":" + std::to_string(v2_) + "}"},
      {"Mkdir", [&](APIv3& a) { return errOf(a.Mkdir(ctx, MkdirInput{docs_, "new", 0})); }, "POST",
       "/file/create-folder", "", "{\"ParentFileId\":" + std::to_string(docs_) + ",\"FileName\":\"new\"}"},
      {"LibraryMkdir", [&](APIv3& a) { return errOf(a.LibraryMkdir(ctx, MkdirInput{docs_, "lib", 1700000000})); },
       "POST", "/library/file/create-folder", "",
       "{\"ParentFileId\":" + std::to_string(docs_) + ",\"FileName\":\"lib\",\"SetLastModifyTime\":1700000000}"},
      {"Copy", [&](APIv3& a) { return a.Copy(ctx, CopyInput{b_, photos_, 1}); }, "POST", "/file/copy", "",
       "{\"Source\":" + std::to_string(b_) + ",\"Target\":" + std::to_string(photos_) + ",\"AutoRename\":1}"},
      {"Move", [&](APIv3& a) { return errOf(a.Move(ctx, MoveInput{a_, photos_, 0, ""})); }, "POST", "/file/move", "",
       "{\"Source\":" + std::to_string(a_) + ",\"Target\":" + std::to_string(photos_) +
           ",\"AutoRename\":0,\"Rename\":\"\"}"},
      {"LockFile", [&](APIv3& a) { return errOf(a.LockFile(ctx, LockFileInput{a_, "edit", 600})); }, "POST",
       "/file/edit-file-lock", "", "{\"FileId\":" + std::to_string(a_) + ",\"Type\":\"edit\",\"Expire\":600}"},
      {"GetFileLockInfo", [&](APIv3& a) { return errOf(a.GetFileLockInfo(ctx, a_)); }, "GET",
       "/file/get-edit-file-lock", "FileId=" + std::to_string(a_), ""},
      {"UnlockFile", [&](APIv3& a) { return a.UnlockFile(ctx, UnlockFileInput{a_, "edit", 0}); }, "POST",
       "/file/edit-file-unlock", "", "{\"FileId\":" + std::to_string(a_) + ",\"Type\":\"edit\",\"IsForce\":0}"},
      {"Remove", [&](APIv3& a) { return errOf(a.Remove(ctx, b_)); }, "POST", "/file/delete", "",
       "FileId=" + std::to_string(b_)},
  };
  for (const auto& c : cases) {
    // Drops what earlier rows recorded, so the count below covers this call alone.
    cloud_->ClearCalls();
    Error err = c.call(*api_);
    // Fatal on purpose: later rows work on the tree as this one leaves it, so going on after a
    // failure would only add misleading errors.
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    auto calls = cloud_->Calls();
    // Shows that one method call makes exactly one request, and guards the calls[0] access that
    // follows.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    const auto& got = calls[0];
    EXPECT_TRUE(got.Verified) << c.name << ": " << got.Problem;
    EXPECT_EQ(got.Method, c.method) << c.name;
    EXPECT_EQ(got.Path, c.path) << c.name;
    EXPECT_EQ(got.RawQuery, c.query) << c.name;
    EXPECT_EQ(got.Body, c.body) << c.name;
    // The first character tells the two body kinds apart: JSON bodies here start with a brace,
    // while Remove sends "FileId=<id>" as a form. Only a JSON body is expected to carry its MD5;
    // for a form or an empty body the expected value is "<missing>".
    bool json = !c.body.empty() && c.body.front() == '{';
    EXPECT_EQ(HeaderOf(got, "S-Content-Md5"), json ? Md5Hex(c.body) : "<missing>") << c.name;
    // Content-Type is checked only for calls that send a body, so the GET rows say nothing about
    // it.
    if (!c.body.empty()) {
      EXPECT_EQ(HeaderOf(got, "Content-Type"), json ? "application/json" : "application/x-www-form-urlencoded")
          << c.name;
    }
  }
}

// The reads come first and the rollback last, because the rollback replaces the version of a_ that
// the earlier checks expect to be current.
TEST_F(V3CallsTest, MetadataAndListingsDecode) {
  const Context ctx = Background();
  // The path is resolved from docs_, so the answer must describe b.bin and not the folder whose id
  // was sent.
  auto meta = api_->FileInfoByRelativePath(ctx, docs_, "sub/b.bin");
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Metadata.Id, b_);
  EXPECT_EQ(meta->Metadata.ParentFileId, sub_);
  EXPECT_EQ(meta->Metadata.FileSize, 22);
  EXPECT_EQ(meta->Metadata.FileSignature.String(), "92eb5ffee6ae2fec3ad71c777531578f");
  // The stack names the folders above the entry and leaves out the entry itself: /docs/sub,
  // without b.bin.
  EXPECT_EQ(String(meta->PathStack), "/docs/sub");
  // Without the verbose flag the organization id stays at 0; the verbose call that follows must
  // fill it with 77.
  EXPECT_EQ(meta->Verbose.InOrganization.OrganizationId, 0);

  auto verbose = api_->FileInfo(ctx, a_, true);
  ASSERT_TRUE(verbose);
  EXPECT_EQ(verbose->Verbose.InOrganization.OrganizationId, 77);
  // Metadata describes the current version, so the id is v2_ and the size 33, not the 11 bytes
  // first added.
  EXPECT_EQ(verbose->Metadata.VersionId, v2_);
  EXPECT_EQ(verbose->Metadata.FileSize, 33);

  auto list = api_->FileList(ctx, FileListOp{docs_, 0, 10, 0, 0, false});
  ASSERT_TRUE(list);
  // Only direct children count: a.txt and sub. b.bin lies one level deeper and is not part of the
  // total.
  EXPECT_EQ(list->TotalCount, 2);
  ASSERT_EQ(list->List.size(), 2u);
  EXPECT_EQ(list->List[0].FileName, "a.txt");
  EXPECT_EQ(list->List[0].FileType, IsFile);
  EXPECT_TRUE(IsDir(list->List[1].FileType));
  // For a listing the stack ends with the listed folder itself, unlike the metadata answer above,
  // which stops at the entry's parent.
  EXPECT_EQ(String(list->PathStack), "/docs");

  // The lighter listing carries hashes only when asked for.
  for (int need : {0, 1}) {
    // The last field is NeedHash, as the query in RequestShapes shows, so the loop changes nothing
    // else between its two rounds.
    auto v2 = api_->FileListV2(ctx, FileListOpV2{docs_, 0, 10, 0, 0, 0, 0, 0, need});
    ASSERT_TRUE(v2);
    ASSERT_EQ(v2->List.size(), 2u);
    EXPECT_EQ(v2->List[0].FileId, a_);
    EXPECT_EQ(v2->List[0].Hash, need ? "4a8a08f09d37b73795649038408b5f33" : "");
  }

  auto lib = api_->LibraryFileList(ctx, LibraryFileListOp{docs_, 0, 10});
  ASSERT_TRUE(lib);
  ASSERT_EQ(lib->List.size(), 2u);
  EXPECT_FALSE(lib->List[0].IsFolder);
  EXPECT_TRUE(lib->List[1].IsFolder);

  auto versions = api_->FileVersionList(ctx, FileVersionListInput{a_, 0, 10});
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->TotalCount, 2);
  ASSERT_EQ(versions->List.size(), 2u);
  // The newest version comes first: index 0 is v2_ and index 1 the 11-byte original, whose id the
  // rollback below takes from this list.
  EXPECT_EQ(versions->List[0].VersionId, v2_);
  EXPECT_EQ(versions->List[1].FileSize, 11);
  EXPECT_EQ(versions->List[0].Creator.UserId, 1);

  auto version = api_->FileVersion(ctx, a_, v2_);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Signature, "4a8a08f09d37b73795649038408b5f33");
  EXPECT_EQ(version->Bucket, "fake-bucket");

  auto objects = api_->FileObjectInfo(ctx, {a_, b_});
  ASSERT_TRUE(objects) << objects.error().Message();
  ASSERT_EQ(objects->size(), 2u);
  // b_ was second in the request, so it must be second in the answer.
  EXPECT_EQ((*objects)[1].FileId, b_);
  EXPECT_EQ((*objects)[1].Hash, "92eb5ffee6ae2fec3ad71c777531578f");

  // Rolling back makes the old content current under a new version id.
  ASSERT_FALSE(api_->FileVersionRollback(ctx, a_, versions->List[1].VersionId));
  // The rollback call returns nothing but an Error, so its effect has to be read back with a new
  // metadata call.
  auto rolled = api_->FileInfo(ctx, a_);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->Metadata.FileSize, 11);
  // Only the ordering is checked, since the service picks the number.
  EXPECT_GT(rolled->Metadata.VersionId, v2_);
}

TEST_F(V3CallsTest, AccountTablesDecode) {
  const Context ctx = Background();
  // Sets the granted flags directly on the stored node, as no client call in this test changes
  // permissions.
  service_->Update(docs_, [](fakecloud::Node& n) { n.Granted = std::set<std::string>{"r", "w"}; });
  // The fallback is the opposite of the expected answer in both checks, so a failed call cannot
  // pass as a correct one. In the second, "r" is granted but "d" is not, and one missing flag is
  // enough for false.
  EXPECT_EQ(api_->HaveFilePermission(ctx, docs_, {"r", "w"}).value_or(false), true);
  EXPECT_EQ(api_->HaveFilePermission(ctx, docs_, {"r", "d"}).value_or(true), false);

  // The second record leaves out most fields and must still decode. Only the first has IsJoined
  // true, so the full list has two entries and the caller's own list one.
  service_->SetOrganizations({
      R"({"OrgId":7,"OrgName":"Sales","FileId":100,"CreatorInfo":{"UserId":3,"UserName":"bob","RoleId":2},
          "IsJoined":true,"MaxSpace":1000,"UsedSpace":10})"_json,
      R"({"OrgId":8,"OrgName":"Ops","IsJoined":false})"_json,
  });
  auto all = api_->OrganizationList(ctx, OrganizationInput{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->TotalCount, 2);
  ASSERT_EQ(all->List.size(), 2u);
  EXPECT_EQ(all->List[0].CreatorInfo.UserName, "bob");
  EXPECT_EQ(all->List[0].MaxSpace, 1000);
  auto mine = api_->MyOrganizationList(ctx, OrganizationInput{});
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->List.size(), 1u);
  EXPECT_EQ(mine->List[0].OrgId, 7);

  service_->SetGroups({R"({"Id":5,"FileName":"team","MemberNum":3,"IsCreator":true,"TotalSpace":99})"_json});
  auto groups = api_->GroupList(ctx);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->List.size(), 1u);
  EXPECT_EQ(groups->List[0].MemberNum, 3);
  EXPECT_TRUE(groups->List[0].IsCreator);

  service_->SetPlugins({"dlp", "watermark"});
  EXPECT_EQ(api_->PluginList(ctx).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"dlp", "watermark"}));
  // The empty fallback differs from the expected prefix, so an error fails the comparison instead
  // of ending the test.
  EXPECT_EQ(api_->S3Prefix(ctx).value_or(""), "fake-prefix/");

  // The option values arrive in awkward forms: the size limit is a number inside a string, and the
  // blacklist is a JSON array written as a string. Both must come out typed, as 4096 and a
  // one-element list, and LnServersAddress given as an object must not make the decode fail.
  service_->SetAppInfo(R"({"CompanyName":"Acme","DataSourceName":"LOCAL","ExtendOptions":{
      "UploadFileSizeLimit":"4096","UploadFileFormatBlacklist":"[\".exe\"]","LnServersAddress":{"x":1}}})"_json);
  auto app = api_->AppInfo();
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ(app->DataSourceName, "LOCAL");
  EXPECT_EQ(app->ExtendOptions.UploadFileSizeLimit.Int64(), 4096);
  EXPECT_EQ(app->ExtendOptions.UploadFileFormatBlacklist.Value(), std::vector<std::string>{".exe"});
}

// Each step builds on the one before: a_ is moved first, then locked in its new place, and b_ is
// deleted only after its folder has been copied.
TEST_F(V3CallsTest, ChangesDecode) {
  const Context ctx = Background();
  auto made = api_->Mkdir(ctx, MkdirInput{docs_, "new", 1700000000});
  ASSERT_TRUE(made);
  // photos_ was the last node SetUp created, so a newly allotted id must lie above it.
  EXPECT_GT(made->Metadata.Id, photos_);
  EXPECT_EQ(made->Metadata.LastModifyTime, 1700000000);
  EXPECT_EQ(String(made->PathStack), "/docs");

  // A non-empty Rename moves and renames in one call. The id stays the same, which lets the lock
  // calls below go on using a_.
  auto moved = api_->Move(ctx, MoveInput{a_, photos_, 0, "renamed.txt"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Metadata.Id, a_);
  EXPECT_EQ(moved->Metadata.ParentFileId, photos_);
  EXPECT_EQ(moved->Metadata.FileName, "renamed.txt");

  ASSERT_FALSE(api_->Copy(ctx, CopyInput{sub_, photos_, 0}));
  // The two children are the file moved above and the copy of sub.
  EXPECT_EQ(service_->Children(photos_).size(), 2u);

  auto locked = api_->LockFile(ctx, LockFileInput{a_, "edit", 60});
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->FileId, a_);
  // The lock reports the current version, still v2_, because moving and renaming made no new one.
  EXPECT_EQ(locked->VersionId, v2_);
  auto info = api_->GetFileLockInfo(ctx, a_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->IsSelf, 1);
  EXPECT_EQ(info->UserName, kUser);
  // The lock has to carry this client's own device id, matching the IsSelf value of 1 above.
  EXPECT_EQ(info->DeviceInfo.DevUuid, api_->ExtractClientIdentity().ClientUUID);
  ASSERT_FALSE(api_->UnlockFile(ctx, UnlockFileInput{a_, "edit", 0}));

  auto removed = api_->Remove(ctx, b_);
  ASSERT_TRUE(removed);
  // Copying sub left the original in place, so b_'s parent is still sub_ and not the copy under
  // photos.
  EXPECT_EQ(removed->ParentFolderId, sub_);
  EXPECT_GT(removed->ParentFolderUpdatedAt, 0);

  // A delete answered with a Content that is no object is still a success.
  for (Json content : {Json(nullptr), Json::array()}) {
    service_->SetDeleteContent(content);
    // Each round needs a new file because the delete succeeds. The dumped content becomes part of
    // the name, giving "gone-null" and "gone-[]".
    int64_t victim = service_->AddFile(docs_, "gone-" + content.dump(), 1, "");
    auto r = api_->Remove(ctx, victim);
    ASSERT_TRUE(r) << content.dump() << ": " << r.error().Message();
    // With no object to read from, both fields keep the value 0 and no error is raised.
    EXPECT_EQ(r->ParentFolderId, 0);
    EXPECT_EQ(r->ParentFolderUpdatedAt, 0);
  }
}

// The generic call signs and decodes but leaves the envelope to its caller.
TEST_F(V3CallsTest, GenerateApiReturnsOnlyThePipelineError) {
  // Receives the whole envelope, with the record under Content; the typed methods used in the
  // other tests hand back the record directly.
  Reply<FileMetadata> found;
  QueryParams q;
  q.Add("FileId", a_);
  ASSERT_FALSE(api_->GenerateApi(HttpOperation{Background(), "GET", "/file/metadata"}, Param(q), Output(found)));
  EXPECT_TRUE(cloud_->Calls().back().Verified);
  EXPECT_EQ(found.Content.Metadata.Id, a_);

  // No node has the id 999, yet the call itself returns no error. The failure sits in the decoded
  // envelope, and a caller sees it only by asking Err().
  Reply<FileMetadata> missing;
  QueryParams none;
  none.Add("FileId", 999);
  ASSERT_FALSE(api_->GenerateApi(HttpOperation{Background(), "GET", "/file/metadata"}, Param(none), Output(missing)));
  EXPECT_TRUE(IsNoSuchFileError(missing.Err()));

  // A 500 with a body that is not JSON leaves no envelope to decode, so this time the error must
  // come from the call itself. The query again names the existing a_, so the fault is the only
  // cause.
  cloud_->InjectFault("/file/metadata", fakecloud::Fault{.Status = 500, .Body = fakecloud::Fault::BodyKind::NonJson});
  Reply<FileMetadata> broken;
  Error err = api_->GenerateApi(HttpOperation{Background(), "GET", "/file/metadata"}, Param(q), Output(broken));
  ASSERT_TRUE(err);
  EXPECT_TRUE(AsSdkError(err)->IsServerError());
}

TEST_F(V3CallsTest, PagingWalksEveryEntryOnce) {
  const Context ctx = Background();
  int64_t big = service_->AddFolder(Service::kRootId, "big");
  std::vector<int64_t> want;
  // Seven files do not divide evenly by the page size of 3, so the last page is a short one.
  for (int i = 0; i < 7; ++i) want.push_back(service_->AddFile(big, "f" + std::to_string(i), i, ""));

  std::vector<int64_t> got;
  for (int64_t offset = 0;; offset += 3) {
    auto page = api_->FileList(ctx, FileListOp{big, offset, 3, 0, 0, false});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->TotalCount, 7);
    for (const auto& f : page->List) got.push_back(f.Id);
    // A short page ends the walk: offsets 0, 3 and 6 give 3, 3 and 1 entries. If the total were a
    // multiple of 3, one more request with an empty page would be needed to stop.
    if (page->List.size() < 3) break;
  }
  // Comparing the vectors checks the order as well, so a skipped, repeated or misplaced entry
  // fails here.
  EXPECT_EQ(got, want);

  // The subtree listing pages over every level below the folder.
  int64_t inner = service_->AddFolder(big, "inner");
  int64_t deep = service_->AddFile(inner, "deep", 1, "abc");
  // Maps each listed id to its parent, so that both repeats and the tree's shape can be checked.
  std::map<int64_t, int64_t> parents;
  for (int64_t offset = 0;; offset += 4) {
    auto page = api_->FileListBatch(ctx, FileListBatchOp{big, offset, 4, 1});
    ASSERT_TRUE(page) << page.error().Message();
    // emplace reports false for an id already in the map, which catches an entry that appears on
    // two pages.
    for (const auto& f : page->List) EXPECT_TRUE(parents.emplace(f.FileId, f.ParentFileId).second) << f.FileId;
    if (page->List.size() < 4) break;
  }
  // The seven files plus inner and deep make 9, read as pages of 4, 4 and 1. The folder big itself
  // is not listed.
  EXPECT_EQ(parents.size(), want.size() + 2);
  // The operator adds a 0 entry for an absent id, so these lookups come after the size check.
  EXPECT_EQ(parents[deep], inner);
  EXPECT_EQ(parents[inner], big);
}

TEST_F(V3CallsTest, FailuresAnswerTheirPredicates) {
  const Context ctx = Background();
  int64_t denied = service_->AddFolder(Service::kRootId, "secret");
  service_->Update(denied, [](fakecloud::Node& n) { n.Denied = true; });
  int64_t held = service_->AddFile(docs_, "held.doc", 1, "");
  // Puts an edit lock marked "other" straight on the node instead of calling LockFile, so the
  // client under test is not the one that took it.
  service_->Update(held, [](fakecloud::Node& n) { n.EditLock = fakecloud::Lock{"edit", nullptr, "other"}; });

  // Pairs a failing call with the predicate that must recognise its error. The two name clashes
  // are both in the root: a second "docs", and a_ moved there as "photos". The locked case needs a
  // lambda because its predicate is a member of the SDK error, which is checked for null first.
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::function<bool(const Error&)> predicate;
  } cases[] = {
      {"missing metadata", [&] { return errOf(api_->FileInfo(ctx, 999)); }, IsNoSuchFileError},
      {"missing path", [&] { return errOf(api_->FileInfoByRelativePath(ctx, docs_, "nope")); }, IsNoSuchFileError},
      {"denied listing", [&] { return errOf(api_->FileList(ctx, FileListOp{denied, 0, 10, 0, 0, false})); },
       IsNoPermissionError},
      {"denied subtree", [&] { return errOf(api_->FileListBatch(ctx, FileListBatchOp{denied, 0, 10, 0})); },
       IsNoPermissionError},
      {"existing folder", [&] { return errOf(api_->Mkdir(ctx, MkdirInput{Service::kRootId, "docs", 0})); },
       IsExistError},
      {"name taken by move", [&] { return errOf(api_->Move(ctx, MoveInput{a_, Service::kRootId, 0, "photos"})); },
       IsExistError},
      {"locked move", [&] { return errOf(api_->Move(ctx, MoveInput{held, photos_, 0, ""})); },
       [](const Error& e) { return AsSdkError(e) != nullptr && AsSdkError(e)->IsFileLockedError(); }},
      {"missing remove", [&] { return errOf(api_->Remove(ctx, 999)); }, IsNoSuchFileError},
      {"missing copy source", [&] { return api_->Copy(ctx, CopyInput{999, photos_, 0}); }, IsNoSuchFileError},
  };
  for (const auto& c : cases) {
    Error err = c.call();
    // An unexpected success stops the test here, so a predicate is never asked about an empty
    // error.
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(c.predicate(err)) << c.name << ": " << err.Message();
  }

  // A server failure and a success without the record a call needs.
  cloud_->InjectFault("/file/list", fakecloud::Fault{.Status = 502, .Body = fakecloud::Fault::BodyKind::NonJson});
  auto failed = api_->FileList(ctx, FileListOp{docs_, 0, 10, 0, 0, false});
  ASSERT_FALSE(failed);
  ASSERT_NE(AsSdkError(failed.error()), nullptr);
  EXPECT_TRUE(AsSdkError(failed.error())->IsServerError());
  // Removes the injected 502 so that it cannot affect the calls after it.
  cloud_->ClearFaults();

  // Replaces the fake's own handling of this path with a success whose Content is null. Mkdir has
  // to return the new folder's record, so it must turn this into an error.
  cloud_->Route("POST", "/file/create-folder", [](const fakecloud::Call&) { return fakecloud::Reply::Ok(nullptr); });
  auto empty = api_->Mkdir(ctx, MkdirInput{docs_, "x", 0});
  ASSERT_FALSE(empty);
  // Looks for kMissingResult within the message rather than comparing the whole, so extra text
  // around it is allowed.
  EXPECT_EQ(empty.error().Message().find(kMissingResult) != std::string::npos, true) << empty.error().Message();
}

}  // namespace
}  // namespace orvane::sdk::v3
