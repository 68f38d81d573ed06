/*
 * Checks how a RemoteFs settles its configuration while it is being built, and how the stream
 * wrappers report progress. Probing and reading the tenant's policy both happen inside NewFs, so a
 * test that needs special answers sets them on cloud_ or service_ before that call. The outcome is
 * then read from Config() and from the captured log. The RemoteFsWrappers tests need no service
 * and run on in-memory readers and writers.
 */
#include <gtest/gtest.h>

#include "internal/pkg/sync/backend/remote_fs_test_env.h"
#include "sdk/transport/stream.h"

namespace orvane::sync {
namespace {

using fakecloud::Reply;

// A service error, a missing route and any other failure give the three
// verdicts; each step's flag follows its own route.
TEST_F(RemoteFsTest, ProbeVerdicts) {
  struct Case {
    const char* name;
    fakecloud::Handler reply;
    bool in;
    bool want;
    bool logsError;
  };
  // Service code 403100 counts as proof that the route exists, while 403101 proves nothing and
  // leaves the flag as it was. The two 500 rows start from opposite values, which tells keeping a
  // setting apart from forcing it.
  const Case cases[] = {
      {"403100 present", [](const fakecloud::Call&) { return Reply::Failure(403100, "bad param", "", 400); }, false,
       true, false},
      {"success present", [](const fakecloud::Call&) { return Reply::Ok(); }, false, true, false},
      {"404 absent", [](const fakecloud::Call&) { return Reply::Raw(404, "404 page not found"); }, true, false, false},
      {"500 keeps true", [](const fakecloud::Call&) { return Reply::Raw(500, "boom"); }, true, true, true},
      {"500 keeps false", [](const fakecloud::Call&) { return Reply::Raw(500, "boom"); }, false, false, true},
      {"other service code keeps", [](const fakecloud::Call&) { return Reply::Failure(403101, "x", "", 403); }, true,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/file/list-v2", "/oss/create-small-file", "/file/happy-family",
                             "/partner/dravik/project-white-list"}) {
      cloud_->Route(path == std::string("/oss/create-small-file") ? "POST" : "GET", path, c.reply);
    }
    BackendConfig in;
    // All five flags start from the same value, so a flag that ends different from c.in was
    // changed by its probe.
    in.EnableListV2 = in.EnableS3UploadV2 = in.EnableBundleUpload = in.HasListBatch = in.HasDravikProjectWhiteList =
        c.in;
    BackendConfig got = NewFs(in)->Config();
    EXPECT_EQ(got.EnableListV2, c.want);
    EXPECT_EQ(got.EnableS3UploadV2, c.want);
    EXPECT_EQ(got.EnableBundleUpload, c.want);
    EXPECT_EQ(got.HasListBatch, c.want);
    EXPECT_EQ(got.HasDravikProjectWhiteList, c.want);
    // Compares both ways: the message must appear for an undecided probe and must not appear for a
    // decided one.
    EXPECT_EQ(Log().find("fail to probe api /file/list-v2: ") != std::string::npos, c.logsError) << Log();
    if (!c.logsError) {
      EXPECT_NE(Log().find(std::string("list-v2 and s3-upload-v2 are ") + (c.want ? "available" : "unavailable")),
                std::string::npos);
    }
    // Without this, an error logged for one case would still be found by the next case's search.
    log_.Clear();
  }
  // The probes' wire form.
  bool sawListV2 = false;
  for (const auto& call : cloud_->Calls()) {
    if (call.Path == "/file/list-v2") {
      sawListV2 = true;
      EXPECT_NE(call.RawQuery.find("Limit=1"), std::string::npos) << call.RawQuery;
    }
    if (call.Path == "/file/happy-family") {
      EXPECT_NE(call.RawQuery.find("ParentFileId=-1"), std::string::npos);
    }
    if (call.Path == "/partner/dravik/project-white-list") {
      EXPECT_EQ(call.RawQuery, "ProjectFolderId=1");
    }
    if (call.Path == "/oss/create-small-file") {
      EXPECT_EQ(call.Body, "{}");
    }
  }
  // Guards the loop above, whose list-v2 check would pass unnoticed if no such call had been made.
  EXPECT_TRUE(sawListV2);
}

// A service that never answers a probe cannot hold the login: the probe
// gives up after the bounded time and keeps the setting.
TEST_F(RemoteFsTest, ProbeIsBoundedInTime) {
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/file/list-v2", fakecloud::Fault{.Hold = gate}, 1);
  BackendConfig in;
  in.EnableListV2 = true;
  // One second replaces the helper's default of thirty, which keeps the wait on the held probe
  // short.
  auto fs = NewFs(in, kStorageStandardOss, std::chrono::seconds(1));
  // Opened only after NewFs has returned, so the login cannot have depended on the held answer.
  gate->Open();
  EXPECT_TRUE(fs->Config().EnableListV2);
  EXPECT_NE(Log().find("fail to probe api /file/list-v2: "), std::string::npos) << Log();
}

TEST_F(RemoteFsTest, TenantPolicy) {
  service_->SetAppInfo(Json{{"CompanyName", "Acme Widgets"},
                            {"ExtendOptions",
                             {{"SmallFileUploadNum", "37"},
                              {"UploadFileSizeLimit", "100"},
                              {"UploadFileFormatBlacklist", Json::array({".EXE", "", ".", "Bat"})}}}});
  // NewFs copies the marker into its options, so it has to be set before the call.
  companyMarker_ = "Widgets";
  BackendConfig got = NewFs()->Config();
  EXPECT_EQ(got.FileLimitOfBundleUpload, 37);
  EXPECT_EQ(got.Upload.MaxFileSize, 100);
  // Entries lose their leading dot and their case, and those left empty are dropped: ".EXE" gives
  // "exe", "Bat" gives "bat", "" and "." give nothing.
  EXPECT_EQ(got.Upload.BlacklistOfFileFormat, (std::set<std::string>{"exe", "bat"}));
  EXPECT_EQ(got.Upload.S3MultipartSize, 5 * 1024 * 1024);
  EXPECT_NE(Log().find("BundleUpload file limit per bundle is set to 37"), std::string::npos);
  // AllowUpload returns an Error, so true means refused. The extension matches whatever its case,
  // and a file of exactly 100 bytes still passes the limit of 100.
  EXPECT_TRUE(got.AllowUpload("Setup.EXE", 1));
  EXPECT_FALSE(got.AllowUpload("a.txt", 100));
}

TEST_F(RemoteFsTest, TenantPolicyMalformedAndMissing) {
  service_->SetAppInfo(Json{{"ExtendOptions", {{"SmallFileUploadNum", "12x"}}}});
  BackendConfig in;
  in.FileLimitOfBundleUpload = 9;
  // A malformed limit does not fall back to the configured 9 but becomes 0; only a missing one, as
  // below, keeps the 9.
  EXPECT_EQ(NewFs(in)->Config().FileLimitOfBundleUpload, 0);
  EXPECT_NE(Log().find("fail to parse bundle-upload limit: raw: '12x'"), std::string::npos) << Log();

  service_->SetAppInfo(Json{{"ExtendOptions", Json::object()}});
  EXPECT_EQ(NewFs(in)->Config().FileLimitOfBundleUpload, 9);
  EXPECT_NE(Log().find("BundleUpload limit is not set in server"), std::string::npos);

  // A failed read of the policy is logged and leaves everything allowed.
  cloud_->InjectFault("/open-info/app", fakecloud::Fault{.Status = 500}, 0);
  auto cfg = NewFs()->Config();
  EXPECT_NE(Log().find("fail to query app info: "), std::string::npos);
  EXPECT_FALSE(cfg.AllowUpload("x.exe", 1LL << 40));
}

// Only the exact standard storage name selects MD5. An empty name or a lower-case spelling gets
// SHA-1, as local storage does.
TEST_F(RemoteFsTest, HashMethodByStorageType) {
  EXPECT_EQ(NewFs({}, kStorageStandardOss)->HashMethod(), structs::HashMethodMd5);
  EXPECT_EQ(NewFs({}, kStorageLocal)->HashMethod(), structs::HashMethodSha1);
  EXPECT_EQ(NewFs({}, "")->HashMethod(), structs::HashMethodSha1);
  EXPECT_EQ(NewFs({}, "standard-oss")->HashMethod(), structs::HashMethodSha1);
}

TEST_F(RemoteFsTest, WhiteList) {
  cloud_->Route("GET", "/partner/dravik/project-white-list", [](const fakecloud::Call& c) {
    if (c.Param("ProjectFolderId") == "7") {
      return Reply::Ok(Json{{"List", Json::array({{{"Id", 3}, {"FolderPath", "/p"}, {"FileName", "f"}}})},
                            {"Empty", false}});
    }
    return Reply::Failure(404777, "no project", "没有项目");
  });
  auto wl = NewFs()->DravikProjectWhiteListAPI();
  // The probe asks for project 1, so it too met the 404777 failure, and the API still counts as
  // available.
  EXPECT_TRUE(wl->Available());
  auto got = wl->GetWhileList(7);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->List.size(), 1u);
  EXPECT_EQ(got->List[0].FolderPath, "/p");
  auto missing = wl->GetWhileList(8);
  ASSERT_FALSE(missing);
  const sdk::SdkError* se = sdk::AsSdkError(missing.error());
  ASSERT_NE(se, nullptr);
  // The service part is a pointer that may be null, so it is asserted before the code is read
  // through it.
  ASSERT_NE(se->Service(), nullptr);
  EXPECT_EQ(se->Service()->Code, 404777);
}

TEST(RemoteFsWrappers, ProgressReaderFollowsSeeks) {
  const int64_t mib = 1024 * 1024;
  std::vector<std::array<int64_t, 3>> seen;
  auto r = ReaderWithIOCallback(std::make_shared<memFile>(std::string(6 * mib, 'x')), 6 * mib,
                                [&](int64_t t, int64_t d, int64_t s) { seen.push_back({t, d, s}); });
  ASSERT_EQ(*r->Seek(4 * mib, SEEK_SET), 4 * mib);
  std::string buf(mib, '\0');
  ASSERT_EQ(*r->Read(buf), static_cast<size_t>(mib));
  // The seek itself reports nothing; only the read does.
  ASSERT_EQ(seen.size(), 1u);
  // Total, done and step: the done count follows the file position, so 1 MiB read from offset 4
  // MiB reports 5 MiB done.
  EXPECT_EQ(seen[0], (std::array<int64_t, 3>{6 * mib, 5 * mib, mib}));
}

TEST(RemoteFsWrappers, PlainCopyAndWriterCallback) {
  StringReader src(std::string(200000, 'q'));
  StringWriter dst;
  int64_t written = 0;
  wrappedWriter w(dst, [&](int64_t a, int64_t b, int64_t n) {
    // The writer reports -1 for both total and done, leaving the byte count of the write as the
    // only usable figure.
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
    written += n;
  });
  ASSERT_FALSE(newPlainCopyTranslator()(src, w));
  EXPECT_EQ(dst.str(), std::string(200000, 'q'));
  // The copy may arrive in several writes, so the steps are summed and must add up to the whole
  // source.
  EXPECT_EQ(written, 200000);
}

}  // namespace
}  // namespace orvane::sync
