#include <regex>

#include <gtest/gtest.h>

#include "sdk/api/v3/test_env.h"
#include "sdk/errors.h"
#include "testing/fakecloud/util.h"

namespace orvane::sdk::v3 {
namespace {

using fakecloud::LoginMode;

class V3LoginTest : public ServiceTest {};

TEST_F(V3LoginTest, PasswordLoginRoundTripSignsLaterCalls) {
  auto built = NewFakeBuilder().WithCredential(kUser, kPassword).Build();
  ASSERT_TRUE(built) << built.error().Message();
  std::shared_ptr<APIv3> api = *built;

  // The fake decrypted the session key with its private key and the
  // credentials with that session key; it checked the device record too.
  auto logins = service_->Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Info["U"], kUser);
  EXPECT_EQ(logins[0].Info["P"], kPassword);
  EXPECT_EQ(logins[0].Info["DevInfo"]["AppId"], cloud_->config().ClientID);
  EXPECT_EQ(logins[0].ClientUUID, api->ExtractClientIdentity().ClientUUID);
  EXPECT_TRUE(api->CanReLogin());
  EXPECT_EQ(api->ExtractToken().AccessKey, kAccessKey);
  EXPECT_EQ(api->ExtractToken().SecretKey, kSecretKey);

  // The login body is a form whose values, decoded once, are still
  // escaped Base64 texts (the RSA block's Base64 always ends in padding).
  auto calls = cloud_->Calls();
  const auto& login = calls.back();
  ASSERT_EQ(login.Path, "/account/login");
  EXPECT_EQ(HeaderOf(login, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(HeaderOf(login, "Authorization"), "<missing>");
  auto form = fakecloud::parseQuery(login.Body);
  ASSERT_TRUE(form);
  ASSERT_EQ(form->size(), 2u);
  EXPECT_EQ((*form)[0].first, "Data");
  EXPECT_EQ((*form)[1].first, "Info");
  const std::regex escapedB64("[A-Za-z0-9%]+%3D");
  for (const auto& [k, v] : *form) EXPECT_TRUE(std::regex_match(v, escapedB64)) << k << "=" << v;

  // The stored token signs: the fake checks the signature with the user's key.
  auto me = api->AccountInfo(Background());
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->UserId, 42);
  EXPECT_EQ(me->UserName, kUser);
  EXPECT_EQ(me->SpaceInfo.Max, int64_t{1} << 40);

  // A second login draws a new session key.
  ASSERT_FALSE(api->Login());
  logins = service_->Logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_NE(logins[0].K, logins[1].K);
  EXPECT_NE(logins[0].I, logins[1].I);
}

TEST_F(V3LoginTest, TokenGrantMakesNoRequest) {
  auto api = TokenClient();
  ASSERT_TRUE(api);
  EXPECT_TRUE(cloud_->Calls().empty());
  EXPECT_FALSE(api->CanReLogin());
  auto me = api->AccountInfo(Background());
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->UserId, 42);
}

TEST_F(V3LoginTest, IdentityIsReplacedWholeWhenAPartIsMissing) {
  auto api = NewFakeBuilder()
                 .WithClientIdentity(ClientIdentity{"", "given-id", "given-secret"})
                 .WithAccessToken(AccessToken{kAccessKey, kSecretKey})
                 .Build();
  ASSERT_TRUE(api);
  ClientIdentity id = (*api)->ExtractClientIdentity();
  EXPECT_EQ(id.ClientID, cloud_->config().ClientID);
  EXPECT_EQ(id.ClientSecret, cloud_->config().ClientSecret);
  EXPECT_TRUE(std::regex_match(id.ClientUUID,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id.ClientUUID;

  // A complete identity is kept as it is.
  auto kept = NewFakeBuilder()
                  .WithClientIdentity(ClientIdentity{"my-uuid", "id2", "secret2"})
                  .WithAccessToken(AccessToken{kAccessKey, kSecretKey})
                  .Build();
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->ExtractClientIdentity().ClientUUID, "my-uuid");
  EXPECT_EQ((*kept)->ExtractClientIdentity().ClientID, "id2");
}

TEST_F(V3LoginTest, BuildFailures) {
  auto noGrant = NewFakeBuilder().Build();
  ASSERT_FALSE(noGrant);
  EXPECT_EQ(noGrant.error().Message(), "no crendential is set");

  // Without the configured application identity nothing could be signed.
  auto noIdentity = Builder().WithEndPointer(cloud_->Endpoint()).WithHttpClient(http_).WithAccessToken(AccessToken{"a", "b"}).Build();
  ASSERT_FALSE(noIdentity);

  auto wrong = NewFakeBuilder().WithCredential(kUser, "wrong").Build();
  ASSERT_FALSE(wrong);
  const SdkError* se = AsSdkError(wrong.error());
  ASSERT_NE(se, nullptr) << wrong.error().Message();
  ASSERT_NE(se->Service(), nullptr);
  EXPECT_EQ(se->Service()->Code, fakecloud::kCodeBadPassword);
}

// Every way a login reply can lack a usable token fails the login and
// leaves the session's token as it was.
TEST_F(V3LoginTest, RepliesWithoutAUsableTokenFail) {
  struct Case {
    LoginMode mode;
    std::string wantPrefix;
    std::string orPrefix;  // a wrong key may, rarely, leave valid padding
  } cases[] = {
      {LoginMode::EmptyEnvelope, kMissingResult, ""},
      {LoginMode::NoContent, kMissingResult, ""},
      {LoginMode::EmptyData, kMissingResult, ""},
      {LoginMode::BadBase64, "response Content.Data is bad form base64", ""},
      {LoginMode::WrongKey, "fail to decrypt Content.Data: ", "fail to unmarshal token: "},
      {LoginMode::NotJson, "fail to unmarshal token: ", ""},
      {LoginMode::EmptyToken, "fail to unmarshal token: ", ""},
  };
  // A password client whose token the table must not change.
  auto pw = NewFakeBuilder().WithCredential(kUser, kPassword).Build();
  ASSERT_TRUE(pw);
  (*pw)->ResetToken(AccessToken{"before-ak", "before-sk"});
  for (const auto& c : cases) {
    service_->SetLoginMode(c.mode);
    ::testing::internal::CaptureStderr();
    Error err = (*pw)->Login();
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(err) << static_cast<int>(c.mode);
    EXPECT_TRUE(err.Message().find(c.wantPrefix) != std::string::npos ||
                (!c.orPrefix.empty() && err.Message().starts_with(c.orPrefix)))
        << err.Message();
    EXPECT_EQ((*pw)->ExtractToken().AccessKey, "before-ak");
    if (c.mode == LoginMode::NotJson) {
      EXPECT_NE(logged.find("fail to unmarshal token"), std::string::npos) << logged;
    }
    // Neither the log nor the error may carry the decrypted token.
    EXPECT_EQ(logged.find(kSecretKey), std::string::npos) << logged;
    EXPECT_EQ(err.Message().find(kSecretKey), std::string::npos) << err.Message();
  }
}

TEST_F(V3LoginTest, ServerKeyProblemsFailBeforeAnythingIsSent) {
  auto api = TokenClient();
  ASSERT_TRUE(api);

  // An error envelope gives an empty key and no error; the login then
  // fails at the key step.
  service_->SetServerKeyFailure(true);
  auto key = api->SeverKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "");
  EXPECT_TRUE(api->Login());
  service_->SetServerKeyFailure(false);

  service_->SetServerKeyText("not a pem");
  EXPECT_TRUE(api->Login());

  // A transport failure of the key call names the key step.
  cloud_->InjectFault("/open-info/server-key", fakecloud::Fault{.Status = 502, .Body = fakecloud::Fault::BodyKind::NonJson});
  Error err = api->Login();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("获取公钥失败: ")) << err.Message();
  cloud_->ClearFaults();

  for (const auto& c : cloud_->Calls()) EXPECT_NE(c.Path, "/account/login");
}

TEST_F(V3LoginTest, SettersReachLaterRequests) {
  auto api = TokenClient();
  ASSERT_TRUE(api);
  api->SetUserAgent("orvane-test/1.0");
  api->SetLanguage("en_us");
  api->ResetToken(AccessToken{kAccessKey, kSecretKey});  // an empty UUID keeps the UUID
  std::string uuid = api->ExtractClientIdentity().ClientUUID;
  EXPECT_FALSE(uuid.empty());
  ASSERT_FALSE(api->Refresh());
  EXPECT_EQ(service_->Refreshes(), 1);
  auto last = cloud_->Calls().back();
  EXPECT_EQ(HeaderOf(last, "User-Agent"), "orvane-test/1.0");
  EXPECT_EQ(HeaderOf(last, "Accept-Language"), "en_us");
  EXPECT_EQ(HeaderOf(last, "S-Cid"), uuid);

  // Error sentences follow the language.
  auto missing = api->FileInfo(Background(), 999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("service error")) << missing.error().Message();
  sdk::SetLanguage("zh-CN");

  api->ResetToken(AccessToken{kAccessKey, kSecretKey}, "new-uuid");
  EXPECT_EQ(api->ExtractClientIdentity().ClientUUID, "new-uuid");
  ASSERT_FALSE(api->Refresh());
  EXPECT_EQ(HeaderOf(cloud_->Calls().back(), "S-Cid"), "new-uuid");

  // A token the service does not know fails the refresh as an invalid token.
  api->ResetToken(AccessToken{"unknown", "nope"});
  Error err = api->Refresh();
  EXPECT_TRUE(IsInvalidToken(err)) << err.Message();
}

}  // namespace
}  // namespace orvane::sdk::v3
