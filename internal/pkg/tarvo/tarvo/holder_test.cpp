// The second service's holder, account and network checker.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/tarvo/tarvo/holder.h"
#include "internal/pkg/tarvo/tarvo/test_env.h"
#include "sdk/errors.h"

namespace orvane::tarvo {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testenv::TempDir;

// Runs each test against a fake service and a temporary configuration directory. The fake gets its
// keys from the same values that go into the options, so both sides agree and no settings file is
// needed unless a test resets options.keys.
class HolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the application-data lookup at the temporary directory, so the databases do not land
    // in the real user's profile. The resolver variable is cleared as well, because a value from
    // the developer's shell would change the results.
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    unsetenv("ORVANE_CONFLICT_RESOLVER");
    fake = std::make_unique<faketarvo::FakeTarvo>(testenv::FakeKeys(keys));
    config.Endpoint = fake->baseUrl();
    config.SecretKey = testenv::kToken;
    config.ProjectName = "proj";
    options.keys = keys;
  }
  // Problems the fake noted while serving requests fail the test here, even when the calls under
  // test looked successful.
  void TearDown() override { EXPECT_THAT(fake->errors(), ::testing::IsEmpty()); }

  TempDir home;
  tarvoapi::ServiceKeys keys = testenv::TestKeys();
  std::unique_ptr<faketarvo::FakeTarvo> fake;
  sync::HolderConfig config;
  HolderOptions options;
};

// Walks through one successful login: identity, paths, requests sent, stores on disk, the parts
// this back end does not offer, and the release.
TEST_F(HolderTest, BuildsEverythingAtOnce) {
  auto h = NewHolder(config, options);
  ASSERT_TRUE(h) << h.error().Message();
  auto account = (*h)->Account();
  EXPECT_EQ(account->GetUserId(), 4242);
  EXPECT_EQ(account->GetUID(), "4242");
  EXPECT_EQ(account->GetUsername(), "4242");
  EXPECT_THAT(account->GetFileUploadDownloadDbPath((*h)->GetDbPath()).String(), EndsWith("/proj/windows_keldrin/db/file_updown_4242.db"));
  EXPECT_THAT(account->GetCommonDbPathOfLevelDb((*h)->GetDbPath()).String(), EndsWith("/db/common_4242.db"));
  EXPECT_THAT(account->GetConfigFilePath((*h)->GetConfigDir()).String(), EndsWith("/proj/windows_keldrin/config.ini"));
  EXPECT_EQ(account->GetHashMethod(), structs::HashMethodMd5);
  EXPECT_EQ(account->StorageType(), sync::StorageTypeStandardOss);
  EXPECT_EQ(account->RemoteFreeStorageSize(1, true), int64_t{1} << 40);

  // The token is checked by asking for the account (twice: the client's
  // check, then the account's own read); every call names this program.
  auto calls = fake->calls("/family/user/info/getUserInfo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].headers["User-Agent"], ::testing::StartsWith("Orvane/"));
  EXPECT_EQ(calls[0].headers["Accept-Language"], "zh-CN");

  auto db = (*h)->CommonDb();
  ASSERT_TRUE(db);
  // The ".db" path of the common store must be a directory, since two databases are opened inside
  // it. For the folder database below only the parent is checked, as the holder creates no more
  // than that.
  EXPECT_TRUE(std::filesystem::is_directory(account->GetCommonDbPathOfLevelDb((*h)->GetDbPath()).String()));
  auto folderDb = (*h)->GetFolderDbDir();
  ASSERT_TRUE(folderDb);
  EXPECT_TRUE(std::filesystem::is_directory(folderDb->Parent().String()));

  EXPECT_EQ((*h)->Api(), nullptr);
  auto repo = (*h)->GetTransferDb();
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().Message(), "implement me");
  EXPECT_NE((*h)->Interceptor(), nullptr);
  EXPECT_NE((*h)->RemoteFs(), nullptr);
  // An error that reads like a network failure is used on purpose: even this must not count as
  // broken.
  EXPECT_FALSE((*h)->GetNetworkChecker()->AccumulateCheck(Error("connection refused")));
  bool called = false;
  (*h)->GetNetworkChecker()->RegisterBrokenCallback([&] { called = true; });
  EXPECT_FALSE(called);
  (*h)->Release();
  (*h)->Release();
  // Two releases in a row must be harmless, and the store must be refused afterwards.
  EXPECT_FALSE((*h)->CommonDb());
}

// Checks that the service's 401 survives the way through NewHolder as a typed error, so that
// callers can tell a rejected token from other failures by its code.
TEST_F(HolderTest, ARejectedTokenFailsTheLogin) {
  fake->failNext("/family/user/info/getUserInfo", 401, "token已失效");
  auto h = NewHolder(config, options);
  ASSERT_FALSE(h);
  const sdk::SdkError* e = sdk::AsSdkError(h.error());
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->Service(), nullptr);
  EXPECT_EQ(e->Service()->Code, 401);
}

TEST_F(HolderTest, ServiceSettingsComeFromTheConfigurationDirectory) {
  // Without keys in the options NewHolder has to read the file, which does not exist yet.
  options.keys.reset();
  auto missing = NewHolder(config, options);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("tarvo.json"));
  // The missing file must be noticed before the first request, so the fake has seen no call at
  // all.
  EXPECT_TRUE(fake->calls().empty());

  std::filesystem::create_directories(home.path() + "/proj/windows_keldrin");
  home.write("proj/windows_keldrin/tarvo.json",
             R"({"bodyKey":")" + keys.BodyKey + R"(","infoKey":")" + keys.InfoKey + R"(","encryptedKey":")" +
                 keys.EncryptedKey + R"(","deviceSerial":")" + keys.DeviceSerial + R"("})");
  // The same configuration now succeeds; the file is the only thing that changed between the two
  // attempts.
  auto h = NewHolder(config, options);
  ASSERT_TRUE(h) << h.error().Message();
}

TEST_F(HolderTest, ConflictResolverComesFromTheEnvironmentOnly) {
  auto h = NewHolder(config, options);
  ASSERT_TRUE(h);
  auto account = (*h)->Account();
  // SetUp removed the variable, so this is the result for an unset one: a resolver with empty
  // text.
  EXPECT_EQ(account->GetConflictResolver().String(), "");
  struct Case {
    const char* value;
    const char* want;
  };
  // The first value is an alias that comes back under another name, the next two map to
  // themselves, and the last shows that matching is case-sensitive. One account serves all cases,
  // which also proves that the value is read anew on each call.
  for (const Case& c : {Case{"create-conflict-file", "remote-file-as-conflict-file"},
                        Case{"local-file-as-conflict-file", "local-file-as-conflict-file"},
                        Case{"remote-file-as-conflict-file", "remote-file-as-conflict-file"},
                        Case{"Create-Conflict-File", ""}}) {
    setenv("ORVANE_CONFLICT_RESOLVER", c.value, 1);
    EXPECT_EQ(account->GetConflictResolver().String(), c.want) << c.value;
  }
  unsetenv("ORVANE_CONFLICT_RESOLVER");
}

TEST_F(HolderTest, FreeSpaceOfTheVolume) {
  auto h = NewHolder(config, options);
  ASSERT_TRUE(h);
  auto account = (*h)->Account();
  // A relative path and a drive that is not there both give 0 and no error; just the real
  // directory below gives a positive size.
  EXPECT_EQ(account->LocalFreeStorageSize(structs::NewPath("x")), 0);
  EXPECT_EQ(account->LocalFreeStorageSize(structs::NewPath("C:/data")), 0);
  EXPECT_GT(account->LocalFreeStorageSize(structs::NewPath(home.path())), 0);
}

// Values that look true, such as "true" and "01", must leave debug output off, and so must an
// empty or unset variable. A null value in the table stands for unset.
TEST(DebugSwitch, OnlyTheTextOneTurnsItOn) {
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", false}, {"01", false}, {"", false}, {nullptr, false}}) {
    if (value != nullptr) {
      setenv("ORVANE_DEBUG", value, 1);
    } else {
      unsetenv("ORVANE_DEBUG");
    }
    EXPECT_EQ(debugFromEnvironment(), on) << (value ? value : "unset");
  }
  unsetenv("ORVANE_DEBUG");
}

}  // namespace
}  // namespace orvane::tarvo
