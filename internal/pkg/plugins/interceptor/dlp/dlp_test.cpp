/*
 * Checks creation of the plug-in and its file operations against a fake cloud service and a fake
 * protection library. The fixture starts the service, captures the log and writes a configuration
 * file. A test sets the settings reply and the library's result codes before it calls Make,
 * because creation uses both. Afterwards it reads the calls the fake library recorded, where
 * element 0 is the entry point's name and the arguments follow. Tests whose creation succeeds
 * release the plug-in before they end.
 */
#include "internal/pkg/plugins/interceptor/dlp/dlp.h"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/plugins/interceptor/dlp/dlp_test_support.h"
#include "internal/pkg/plugins/interceptor/dlp/xgsdk_errors.h"
#include "internal/pkg/win/test_support.h"
#include "sdk/transport/http_client.h"
#include "testing/fakecloud/fakecloud.h"

namespace orvane::dlp {
namespace {

using namespace testsupport;
using ::testing::HasSubstr;
using FReply = fakecloud::Reply;
using win::testsupport::TempDir;
using win::testsupport::WriteFile;

// The deployment key is distinctive text, so a plain substring search of the log is enough to show
// whether it leaked.
const char* kDeploymentKey = "dk-SECRET-5150";
const char* kSecretKey = "sk-SECRET-0451";
const char* kClientSecret = "cs-SECRET-9931";

// The exact text expected at XG_EnableGroup. It is compared as a string, so the order of the
// categories matters as well as their names.
const char* kGroups =
    R"({"Groups":[{"办公类.PDF_Adobe":"1"},{"办公类.MS_Excel":"1"},{"办公类.MS_PPT":"1"},{"办公类.MS_Visio":"1"},)"
    R"({"办公类.MS_Word":"1"},{"办公类.MS_写字板":"1"},{"办公类.MS_记事本":"1"},{"办公类.PDF_FoxitReader":"1"},)"
    R"({"办公类.WPS":"1"},{"影音类.暴风影音":"1"},{"绘图类.CorelDraw":"1"},{"绘图类.MS_画图":"1"},)"
    R"({"绘图类.Photoshop":"1"},{"设计类.AutoCad":"1"},{"图片类.WPS_图片":"1"},{"图片类.ACDSee":"1"},)"
    R"({"压缩类.WinRAR":"1"}]})";

// The service, the stand-in library where the binding looks for it, and a
// configuration file.
class DlpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Config cfg;
    cfg.ClientID = "client-1";
    cfg.ClientSecret = kClientSecret;
    // The access key and its secret must be the pair that Api() signs with, or the service could
    // not verify the settings request.
    cfg.Users.push_back({42, "alice", "pw", "AK-alice", kSecretKey});
    cloud_ = std::make_unique<fakecloud::FakeCloud>(cfg);
    ASSERT_FALSE(cloud_->Start());
    // A transport of the test's own, so its kept-alive connection ends
    // with the test rather than holding the server's stop.
    http_ = sdk::NewCurlClient();
    configFile_ = dir_ / "dlp.xml";
    WriteFile(configFile_, "<config/>");
  }

  // The login's service client, signing with the user's token.
  std::shared_ptr<sdk::v3::APIv3> Api() {
    sdk::v3::Builder b;
    b.WithEndPointer(cloud_->Endpoint())
        .WithHttpClient(http_)
        .WithDefaultClientIdentity(cloud_->config().ClientID, cloud_->config().ClientSecret)
        .WithAccessToken(sdk::AccessToken{"AK-alice", kSecretKey});
    auto c = b.Build();
    EXPECT_TRUE(c) << c.error().Message();
    // A failed build yields null, which NewDLP accepts and answers with the default switches. The
    // expectation above is what makes such a failure visible.
    return c ? *c : nullptr;
  }

  void ServeSettings(Json content) {
    // The content is captured by copy, because the route answers requests after this function has
    // returned.
    cloud_->Route("GET", "/file-encrypt/settings",
                  [content](const fakecloud::Call&) { return FReply::Ok(content); });
  }

  // An empty configFile stands for the fixture's own file.
  Result<std::shared_ptr<Dlp>> Make(int64_t userId = 42, std::string configFile = {}) {
    NewDLPOptions o;
    // NewDLPOptions first fills its deployment from the environment. Replacing it whole keeps the
    // machine's own variables out of the results.
    o.deployment = Deployment{"ent-7", kDeploymentKey, "u-9", "ud"};
    o.logger = log_.Logger("DLP");
    o.sdkLogger = log_.Logger("XgSDK");
    return NewDLP(userId, Api(), configFile.empty() ? configFile_ : configFile, o);
  }

  // The configuration the library was initialised with.
  Json InitConfig() {
    // Expects a single XG_Init, so a test that creates several plug-ins must reset the fake
    // library between them.
    auto inits = fake_.CallsOf("XG_Init");
    EXPECT_EQ(inits.size(), 1u);
    return inits.empty() ? Json() : ParseJson(inits.back()[1]).value();
  }

  TempDir dir_;
  CapturedLog log_;
  orvane::testing::FakeXgSdk fake_;
  orvane::testing::ProgramFilesWithXgSdk pf_;
  // Members are destroyed in reverse order, so http_, declared after the service, lets go of its
  // connection before the service is torn down. Keep this order.
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<sdk::HttpClient> http_;
  std::string configFile_;
};

TEST_F(DlpTest, ConfigurationFollowsTheTenantsSwitches) {
  // On and off values are mixed so that a switch written under the wrong key can show up. AntiCopy
  // has no key of its own in the expected text.
  ServeSettings({{"AntiClipboard", true},
                 {"AntiCopy", true},
                 {"AntiScreenCapture", true},
                 {"AntiPrint", false},
                 {"FloatWatermark", true},
                 {"PrintWatermark", false},
                 {"HalfMode", false},
                 {"FloatWatermarkContent", "机密 alice"},
                 {"PrintWatermarkContent", ""}});
  auto dlp = Make();
  ASSERT_TRUE(dlp) << dlp.error().Message();

  // The request was the signed GET the service expects.
  auto calls = cloud_->Calls();
  // One request in total: creation asks the service for the settings and nothing else.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Method, "GET");
  EXPECT_EQ(calls[0].Path, "/file-encrypt/settings");
  EXPECT_TRUE(calls[0].Verified) << calls[0].Problem;

  // The whole configuration, byte for byte: keys, order and values.
  std::string expected = std::string(R"({"modules":{"AntiClipboard":"1","AntiScreenCapture":"1","AntiPrint":"0",)") +
                         R"("FloatWaterMark":"1","PrintWaterMark":"0","HalfMode":"0","HighlightControlApp":"1",)" +
                         R"("FileProcessingOperation":"1","OutgoingProcessingOperation":"0","UploadPrintLog":"0",)" +
                         R"("UploadPrintSnapshot":"0"},"useOldEncrypt":"0","templatePath":")" + configFile_ +
                         R"(","dynamicConfigPath":"","user":{"EnterpriseID":"ent-7","Key":")" + kDeploymentKey +
                         R"(42","UserID":"u-9","FileLevel":"0","UserData":"ud","Company":""},)" +
                         R"("FileLevelName":[{"FileLevel":0,"Name":""}],)" +
                         R"("FileLevelPermission":{"Read":[0,1],"Write":[0,1],"Print":[0],"Decrypt":[0],"Outside":[0]},)" +
                         R"("AntiScreenCaptureMark":"",)" +
                         R"("FloatWaterMark":{"Incline":"1","Transparency":"64","LineNum":"9","Size":"12","Font":"宋体",)" +
                         R"("Color":"11908533","Lines":[{"Line":"机密 alice"}]},)" +
                         R"("PrintWaterMark":{"Incline":"1","Transparency":"64","LineNum":"5","Size":"12","Font":"宋体",)" +
                         R"("Color":"11908533","Lines":[{"Line":""}]},)" + R"("Outside":{"OpenCount":0,"OpenDays":0,"Print":0}})";
  ASSERT_EQ(fake_.CallsOf("XG_Init").size(), 1u);
  EXPECT_EQ(fake_.CallsOf("XG_Init")[0][1], expected);
  // The plug-in keeps the same configuration that it gave to the library.
  EXPECT_EQ((*dlp)->Config().String(), expected);

  // Resolved and used with the deployment's enterprise id; the program
  // categories and the expiry follow.
  EXPECT_EQ(fake_.CallsOf("resolve")[0][1], "ent-7");
  EXPECT_EQ(fake_.CallsOf("XG_EnableGroup")[0], (std::vector<std::string>{"XG_EnableGroup", "ent-7", kGroups}));
  EXPECT_EQ(fake_.CallsOf("XG_SetExpireTime")[0], (std::vector<std::string>{"XG_SetExpireTime", "ent-7", "1"}));
  (*dlp)->Release();
}

TEST_F(DlpTest, UnreadableSettingsTurnEveryProtectionOn) {
  struct Case {
    const char* name;
    // The service is shared by all the cases and routes stay in place, so the case that needs no
    // route has to come first.
    std::function<void()> serve;
  } cases[] = {
      {"no such route", [] {}},
      {"service error", [this] {
         cloud_->Route("GET", "/file-encrypt/settings",
                       [](const fakecloud::Call&) { return FReply::Failure(403001, "forbidden"); });
       }},
      // An envelope without settings must not read as "every switch off".
      {"empty reply", [this] {
         cloud_->Route("GET", "/file-encrypt/settings", [](const fakecloud::Call&) { return FReply::Raw(200, "{}", "application/json"); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's calls, since InitConfig expects just one XG_Init.
    fake_.Reset();
    c.serve();
    auto dlp = Make();
    ASSERT_TRUE(dlp) << dlp.error().Message();
    Json config = InitConfig();
    for (const char* m : {"AntiClipboard", "AntiScreenCapture", "AntiPrint", "FloatWaterMark", "PrintWaterMark",
                          "HalfMode", "HighlightControlApp"}) {
      EXPECT_EQ(config["modules"][m], "1") << m;
    }
    // Without settings the watermark text is one empty line, not an empty list of lines.
    EXPECT_EQ(config["FloatWaterMark"]["Lines"], Json::parse(R"([{"Line":""}])"));
    EXPECT_EQ(config["PrintWaterMark"]["Lines"], Json::parse(R"([{"Line":""}])"));
    EXPECT_TRUE(log_.Has("[INFO] DLP -- failed to get dlp config: "));
    EXPECT_TRUE(log_.Has("every protection on"));
    (*dlp)->Release();
  }
}

// The key reaches the library twice: inside the configuration at XG_Init, and as an argument when
// a file header is created. Both must carry the same string, the deployment key with 42 at its
// end.
TEST_F(DlpTest, KeyIsTheDeploymentKeyFollowedByTheUserId) {
  ServeSettings(Json::object({{"AntiCopy", true}}));
  auto dlp = Make(42);
  ASSERT_TRUE(dlp);
  EXPECT_EQ(InitConfig()["user"]["Key"], std::string(kDeploymentKey) + "42");
  win::testsupport::TempDir d;
  auto out = interceptor::File::OpenFile(d / "p", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(out);
  // Opening an encrypting writer is enough to make the library create a header; no content has to
  // be written.
  auto w = (*dlp)->EncryptWriter(std::move(*out));
  ASSERT_TRUE(w);
  (*w)->Close();
  auto create = fake_.CallsOf("XG_CreateFileHeaderForEncrypt");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0][3], std::string(kDeploymentKey) + "42");  // key
  EXPECT_EQ(create[0][5], "42");                                  // file level: the user id
  (*dlp)->Release();
  // Neither the deployment key nor the user's key ever reaches the log.
  EXPECT_FALSE(log_.Has(kDeploymentKey)) << log_.Text();
}

TEST_F(DlpTest, MissingConfigurationFileFailsBeforeTheLibraryIsLoaded) {
  // The settings are served normally, so the missing file is the sole cause of the failure.
  ServeSettings(Json::object());
  auto dlp = Make(42, dir_ / "missing.xml");
  ASSERT_FALSE(dlp);
  EXPECT_THAT(dlp.error().Message(), HasSubstr("No such file or directory"));
  EXPECT_TRUE(log_.Has("failed to state dlp config '" + (dir_ / "missing.xml") + "': "));
  // An empty call list shows that the file is checked before the library is even resolved, which
  // is why this failure has nothing to release.
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(DlpTest, LibraryFailuresFailTheCreationAndReleaseTheLibrary) {
  ServeSettings(Json::object());
  struct Case {
    // Each case fails a different entry point. XG_CheckXgService is part of initialisation, so its
    // error carries the same prefix as that of XG_Init, while XG_EnableGroup fails one step later.
    const char* entry;
    int32_t code;
    const char* error;
    std::string logged;
  } cases[] = {
      {"XG_Init", 130, "failed to init DLP: errcode: 130 - 初始化配置失败",
       "failed to init xgsdk: errcode: 130 - 初始化配置失败"},
      {"XG_CheckXgService", 74, "failed to init DLP: errcode: 74 - 组件缺失", "failed to init xgsdk: errcode: 74"},
      {"XG_EnableGroup", 2, "failed to set group config: errcode: 2 - JSON解析失败",
       std::string("failed to set group config '") + kGroups + "': errcode: 2 - JSON解析失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Reset has to come before SetCode: it clears the failure set by the previous case, which
    // would otherwise stop creation earlier than this case intends.
    fake_.Reset();
    fake_.SetCode(c.entry, c.code);
    auto dlp = Make();
    ASSERT_FALSE(dlp);
    EXPECT_EQ(dlp.error().Message(), c.error);
    // Wrapping adds text in front but keeps the library's error reachable, so callers can still
    // read its numeric code.
    EXPECT_EQ(As<XgError>(dlp.error())->Code, c.code);
    EXPECT_TRUE(log_.Has(c.logged)) << log_.Text();
    // The library is shut down exactly once, even when XG_Init itself was the call that failed.
    EXPECT_EQ(fake_.CallsOf("XG_Deinit").size(), 1u);
  }
}

TEST_F(DlpTest, ExpiryFailureIsOnlyLogged) {
  ServeSettings(Json::object());
  // The expiry is set after the plug-in has been built, so a failure there leaves a usable plug-in
  // and a warning.
  fake_.SetCode("XG_SetExpireTime", 1);
  auto dlp = Make();
  ASSERT_TRUE(dlp);
  EXPECT_TRUE(log_.Has("failed to set dlp expire time: errcode: 1 - 其他"));
  (*dlp)->Release();
}

TEST_F(DlpTest, ProtectedLocalFilesAreMarkedWithTheirPlainSize) {
  ServeSettings(Json::object());
  auto dlp = Make();
  ASSERT_TRUE(dlp);
  WriteFile(dir_ / "f", std::string(5000, 'x'));
  structs::LocalFileInfo info;
  info.Path = structs::NewPath(dir_ / "f");
  info.Filename = "f";
  info.Size = 5000;

  auto plain = (*dlp)->ProcessLocalFile(info);
  ASSERT_TRUE(plain);
  // Compared as JSON so that the other serialised fields are covered too, not just the size.
  EXPECT_EQ(Json(*plain), Json(info));

  struct Case {
    uint32_t headLen;
    int64_t size;
    int64_t want;
    bool marked;
  } cases[] = {
      {1024, 5000, 3976, true},
      {600, 5000, 4400, true},    // the length the library reports, not a constant
      {600, 600, 0, true},
      {600, 599, 599, false},     // shorter than a header: cannot be protected
  };
  // For this entry point the code 1 is the answer "protected", not an error as in the expiry test.
  // Other codes, such as 41 further down, still come back as errors.
  fake_.SetCode("XG_IsEncryptedFileA", 1);
  for (const auto& c : cases) {
    // Gives each case its own number in the trace: 600 and 599 become 60000599.
    SCOPED_TRACE(c.headLen * 100000 + c.size);
    fake_.SetHeadLen(c.headLen);
    // Only the size in info changes while the file on disk keeps its 5000 bytes, so the results
    // show that the subtraction works on the caller's figure: 5000 - 1024 = 3976.
    info.Size = c.size;
    auto got = (*dlp)->ProcessLocalFile(info);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Size, c.want);
    EXPECT_EQ(got->ExtraAttribute.Encrypted, c.marked);
    EXPECT_EQ(got->Path, info.Path);
  }
  EXPECT_EQ(fake_.CallsOf("XG_IsEncryptedFileA").back()[2], dir_ / "f");

  // A file the library cannot judge gives an error and no file information, so it is never passed
  // on as an unprotected one.
  fake_.SetCode("XG_IsEncryptedFileA", 41);
  auto err = (*dlp)->ProcessLocalFile(info);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "errcode: 41 - 文件不是指定密钥的加密文件");
  (*dlp)->Release();
}

// What an engine does with a downloaded file and then with the same file
// on its next pass: protect it on the way to disk, see that it is protected
// and how big its content is, and read the content back for hashing.
TEST_F(DlpTest, InterceptorProtectsDetectsAndUnprotectsFiles) {
  ServeSettings(Json::object());
  auto made = Make();
  ASSERT_TRUE(made);
  // From here on the calls go through the base interface, so it is the virtual overrides that are
  // tested.
  std::shared_ptr<interceptor::Interceptor> dlp = *made;
  const std::string content = Plaintext(12345);

  auto out = interceptor::File::OpenFile(dir_ / "doc", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(out);
  // The writer takes over the open file, so the test closes the file through the writer alone.
  auto w = dlp->EncryptWriter(std::move(*out));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(content));
  // The size is read from disk next, so the writer has to be closed first. The error converts to
  // true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE((*w)->Close());

  structs::LocalFileInfo info;
  info.Path = structs::NewPath(dir_ / "doc");
  // This is the protected size, header included. ProcessLocalFile has to bring it back down to the
  // 12345 bytes of content.
  info.Size = static_cast<int64_t>(win::testsupport::ReadFile(dir_ / "doc").size());
  auto listed = dlp->ProcessLocalFile(info);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->ExtraAttribute.Encrypted);
  EXPECT_EQ(listed->Size, static_cast<int64_t>(content.size()));

  auto in = interceptor::File::Open(dir_ / "doc");
  ASSERT_TRUE(in);
  auto r = dlp->DecryptStream(std::move(*in));
  ASSERT_TRUE(r);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long strings.
  EXPECT_TRUE(ReadAll(**r, 4096).value() == content);
  ASSERT_FALSE((*r)->Close());

  // The plaintext protected on the way up reads back the same.
  auto enc = dlp->EncryptStream(std::make_unique<MemStream>(Mem(content)));
  ASSERT_TRUE(enc);
  std::string up = ReadAll(**enc).value();
  (*enc)->Close();
  // The input is the complete protected stream just read, header included, because decryption
  // needs that header to start.
  auto back = dlp->DecryptStream(std::make_unique<MemStream>(Mem(up)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(ReadAll(**back).value() == content);
  (*back)->Close();
  // Each of the four streams has been closed by now, so no library header may still be alive. This
  // is checked before Release, which could otherwise hide a leftover.
  EXPECT_EQ(fake_.LiveHeaders(), 0);

  dlp->Release();
  EXPECT_TRUE(log_.Has("dlp is released"));
  EXPECT_EQ(fake_.CallsOf("XG_Deinit").size(), 1u);
}

}  // namespace
}  // namespace orvane::dlp
