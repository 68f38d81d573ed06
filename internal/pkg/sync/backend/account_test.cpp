/*
 * Runs an account object against the fake cloud service and checks what Init reads, how the
 * conflict policy is chosen, where the per-user files lie, and how free space is worked out and
 * cached. A test shapes the service first, through its settings, groups, organisations or routed
 * metadata, then makes the account with Ready or newAccount and compares the getters. The recorded
 * calls tell a fresh read from a cached one, and the fake clock ages the cache without any
 * waiting.
 */
#include "internal/pkg/sync/backend/account.h"

#include <limits>

#include <gtest/gtest.h>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/win/test_support.h"
#include "libs/clock/clock.h"
#include "sdk/api/v3/test_env.h"

namespace orvane::sync {
namespace {

using fakecloud::Reply;
using win::testsupport::ScopedEnv;
using win::testsupport::TempDir;

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Settings have to be in place before Init runs, so a test that wants other ones calls SetApp
// before it makes its account.
class AccountTest : public sdk::v3::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    api_ = TokenClient();
    SetApp("OSS", "");
  }
  // The account goes first because it was built on the client.
  void ReleaseClients() override {
    account_.reset();
    api_.reset();
  }
  void SetApp(const std::string& source, const std::string& resolver) {
    Json app = Json::object();
    app["DataSourceName"] = source;
    app["ExtendOptions"] = Json{{"OrvaneConflictResolver", resolver}};
    service_->SetAppInfo(app);
  }
  // Makes and initialises an account under the current settings. A failed Init is recorded but
  // does not end the test, since EXPECT carries on, and the account is returned all the same.
  std::shared_ptr<accountImpl> Ready() {
    account_ = newAccount(api_, clock_);
    Error err = account_->Init();
    EXPECT_FALSE(err) << err.Message();
    return account_;
  }
  // Answers metadata reads from a table: the anchor's organisation and the
  // file types of its path stack (root first).
  struct Anchor {
    // With 0 the folder belongs to no organisation, and its space comes from a group folder on the
    // path or from the user's own quota.
    int64_t org = 0;
    std::vector<std::pair<int64_t, int>> stack;
  };
  // The table is copied into the handler, so it may be a temporary of the test. An id that is not
  // in it gets the no-such-file failure.
  void RouteAnchors(std::map<int64_t, Anchor> anchors) {
    cloud_->Route("GET", "/file/metadata", [anchors](const fakecloud::Call& c) {
      int64_t id = std::stoll(c.Param("FileId"));
      auto it = anchors.find(id);
      if (it == anchors.end()) return Reply::Failure(fakecloud::kCodeNoSuchFile, "no such file");
      Json stack = Json::array();
      for (auto [sid, type] : it->second.stack) stack.push_back(Json{{"Id", sid}, {"FileType", type}, {"Name", "n"}});
      Json j = Json::object();
      j["Metadata"] = Json{{"Id", id}};
      j["PathStack"] = stack;
      j["Verbose"] = Json{{"InOrganization", Json{{"OrganizationFileId", id}, {"OrganizationId", it->second.org}}}};
      return Reply::Ok(j);
    });
  }
  // Counts the recorded calls whose path matches exactly. ClearCalls starts the count again.
  int CallsTo(const std::string& path) const {
    int n = 0;
    for (const auto& c : cloud_->Calls()) n += c.Path == path ? 1 : 0;
    return n;
  }

  std::shared_ptr<libs::FakeClock> clock_ = std::make_shared<libs::FakeClock>();
  std::shared_ptr<sdk::v3::APIv3> api_;
  std::shared_ptr<accountImpl> account_;
};

// The resolver "create-conflict-file" is read back as "remote-file-as-conflict-file". Letter case
// matters in both settings, but with different results: "Create-Conflict-File" merely leaves the
// policy empty, while the source "oss" makes Init fail.
TEST_F(AccountTest, InitReadsIdentityStorageAndPolicy) {
  struct Case {
    std::string source, resolver;
    std::string storage;  // empty: Init fails
    std::string hash;
    std::string policy;
  } cases[] = {
      {"OSS", "", "Standard-Oss", "md5", ""},
      {"LOCAL", "create-conflict-file", "Local", "sha1", "remote-file-as-conflict-file"},
      {"OSS", "local-file-as-conflict-file", "Standard-Oss", "md5", "local-file-as-conflict-file"},
      {"OSS", "Create-Conflict-File", "Standard-Oss", "md5", ""},
      {"oss", "", "", "", ""},  // the comparison is exact
  };
  for (const Case& c : cases) {
    SetApp(c.source, c.resolver);
    // A new account for each row, so that nothing read under the previous settings can satisfy the
    // checks.
    auto account = newAccount(api_, clock_);
    Error err = account->Init();
    if (c.storage.empty()) {
      ASSERT_TRUE(err) << c.source;
      EXPECT_EQ(err.Message(), i18n::TrFmt("不支持的存储类型: %v", c.source));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(account->GetUID(), "uuid-42");
    EXPECT_EQ(account->GetUserId(), 42);
    EXPECT_EQ(account->GetUsername(), "alice");
    EXPECT_EQ(account->StorageType(), c.storage) << c.source;
    EXPECT_EQ(account->GetHashMethod().String(), c.hash);
    EXPECT_EQ(account->GetConflictResolver().String(), c.policy) << c.resolver;
  }
}

TEST_F(AccountTest, InitFailsWhenTheAccountCannotBeRead) {
  cloud_->InjectFault("/account/info", fakecloud::Fault{.Status = 500}, 1);
  auto account = newAccount(api_, clock_);
  Error err = account->Init();
  ASSERT_TRUE(err);
  // Formatting with an empty cause gives the fixed start of the message, and rfind(..., 0) == 0
  // tests that the message begins with it. The cause that follows is left open.
  EXPECT_EQ(err.Message().rfind(i18n::TrFmt("获取账户信息出错: %v", ""), 0), 0u) << err.Message();
  // The threadsafe style runs the dying statement in a freshly started process instead of a bare
  // fork, which matters once other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // After a failed Init there is no uid, and asking for it ends the process rather than returning
  // an empty one that could slip into a file name.
  EXPECT_DEATH(account->GetUID(), "uid未设置");
}

// One account serves the whole table without a second Init, so a changed variable has to take
// effect on the next call. A variable set to an empty text counts as unset, while an unknown word
// replaces the service's choice with no policy.
TEST_F(AccountTest, EnvironmentOverridesThePolicyOnEveryCall) {
  SetApp("OSS", "local-file-as-conflict-file");
  auto account = Ready();
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "local-file-as-conflict-file"},
      {"", "local-file-as-conflict-file"},
      {"create-conflict-file", "remote-file-as-conflict-file"},
      {"remote-file-as-conflict-file", "remote-file-as-conflict-file"},
      {"local-file-as-conflict-file", "local-file-as-conflict-file"},
      {"anything", ""},  // no policy even though the service asked for one
  };
  for (const Case& c : cases) {
    // Stays empty for the unset row, so the variable is not touched there. Otherwise the setting
    // ends with the iteration and cannot leak into the next row.
    std::optional<ScopedEnv> env;
    if (c.env) env.emplace("ORVANE_CONFLICT_RESOLVER", *c.env);
    EXPECT_EQ(account->GetConflictResolver().String(), c.want) << c.env.value_or("<unset>");
  }
}

// The databases carry the uid in their names, so two users on one machine do not share them;
// config.ini has no uid and is common to them. GetCommonDbPath answers the backup_ file, and the
// common_ name belongs to the LevelDB variant.
TEST_F(AccountTest, PerUserFilesLieBelowTheApplicationDataFolder) {
  TempDir dir;
  ScopedEnv cfg("XDG_CONFIG_HOME", dir.path());
  auto account = Ready();
  const std::string base = dir.path() + "/proj/windows_keldrin/";
  EXPECT_EQ(account->GetCommonDbPath("proj/windows_keldrin").String(), base + "backup_uuid-42.db");
  EXPECT_EQ(account->GetCommonDbPathOfLevelDb("proj/windows_keldrin").String(), base + "common_uuid-42.db");
  EXPECT_EQ(account->GetConfigFilePath("proj/windows_keldrin").String(), base + "config.ini");
  EXPECT_EQ(account->GetFileTransferDbPath("proj/windows_keldrin").String(), base + "file_transfer_uuid-42.db");
  EXPECT_EQ(account->GetFileUploadDownloadDbPath("proj/windows_keldrin").String(), base + "file_updown_uuid-42.db");
  EXPECT_EQ(account->GetFolderDbPath("proj/windows_keldrin").String(), base + "folder_uuid-42.db");
  EXPECT_FALSE(win::testsupport::Exists(dir.path() + "/proj")) << "the account creates nothing";
}

TEST_F(AccountTest, RemoteSpaceOfOrganisationGroupAndQuota) {
  // 150 organisations: the one asked for is on the second page.
  std::vector<Json> orgs;
  for (int i = 0; i < 150; ++i) {
    // Free space differs from one organisation to the next: id 1000 + i has 5000 - i left. Id 1120
    // must therefore give 5000 - 120 = 4880, and a neighbour picked by mistake would show.
    orgs.push_back(Json{{"OrgId", 1000 + i}, {"IsJoined", true}, {"MaxSpace", 5000}, {"UsedSpace", i}});
  }
  service_->SetOrganizations(orgs);
  // Group 600 is 30 over its quota and group 601 has 800 left, so the result tells which of the
  // two folders on the path was used.
  service_->SetGroups({Json{{"Id", 1}, {"FileId", 600}, {"TotalSpace", 50}, {"UsedSpace", 80}},
                       Json{{"Id", 2}, {"FileId", 601}, {"TotalSpace", 900}, {"UsedSpace", 100}}});
  service_->AddFile(fakecloud::Service::kRootId, "big.bin", 4096, "");
  RouteAnchors({
      {10, {1120, {{1, 29}}}},                    // organisation on page 2
      {11, {7, {{1, 29}}}},                       // an organisation the user is not in
      {12, {0, {{1, 29}, {601, 19}, {600, 19}}}},  // the first group folder counts
      {13, {0, {{1, 29}, {5, 1}}}},               // the user's own space
  });
  auto account = Ready();
  EXPECT_EQ(account->RemoteFreeStorageSize(10, false), 5000 - 120);
  // The organisation sits at index 120 of 150, and finding it takes exactly two list calls.
  EXPECT_EQ(CallsTo("/organization/my-org-list"), 2);
  // An organisation missing from the user's list has no known limit, which reads as the largest
  // value and not as 0.
  EXPECT_EQ(account->RemoteFreeStorageSize(11, false), kMaxInt64);
  EXPECT_EQ(account->RemoteFreeStorageSize(12, false), 900 - 100);
  // The user's own quota is 2^40 bytes here, and the 4096 bytes of big.bin are taken off it.
  EXPECT_EQ(account->RemoteFreeStorageSize(13, false), (int64_t{1} << 40) - 4096);

  // Over quota reads as negative.
  service_->SetGroups({Json{{"Id", 2}, {"FileId", 601}, {"TotalSpace", 50}, {"UsedSpace", 80}}});
  // The true forces a new read. Without it the 800 cached for this folder a moment ago would be
  // returned instead of 50 - 80 = -30.
  EXPECT_EQ(account->RemoteFreeStorageSize(12, true), -30);

  // Values whose difference does not fit saturate instead of wrapping.
  constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
  // The first five rows leave the 64-bit range. For example 0 - min is 2^63, one above the
  // maximum, and -2 - max is -2^63 - 1, one below the minimum. The last row fits and must come out
  // as exactly 0.
  struct Case {
    int64_t total, used, want;
  } extremes[] = {
      {kMaxInt64, -1, kMaxInt64},
      {kMaxInt64, kMinInt64, kMaxInt64},
      {0, kMinInt64, kMaxInt64},
      {kMinInt64, 1, kMinInt64},
      {-2, kMaxInt64, kMinInt64},
      {kMaxInt64, kMaxInt64, 0},
  };
  for (const Case& c : extremes) {
    service_->SetGroups({Json{{"Id", 2}, {"FileId", 601}, {"TotalSpace", c.total}, {"UsedSpace", c.used}}});
    EXPECT_EQ(account->RemoteFreeStorageSize(12, true), c.want) << c.total << " - " << c.used;
  }
}

TEST_F(AccountTest, RemoteSpaceIsCachedAMinuteAndKeepsTheLastGoodValue) {
  RouteAnchors({{13, {0, {{1, 29}}}}});
  auto account = Ready();
  // Forgets whatever Ready sent, so the call counts below start from zero.
  cloud_->ClearCalls();

  // Never read and the service fails three times: no record.
  cloud_->InjectFault("/file/metadata", fakecloud::Fault{.Status = 500}, 0);
  // Three attempts are made before giving up. With no earlier value to fall back on, the space
  // reads as unlimited.
  EXPECT_EQ(account->RemoteFreeStorageSize(13, false), kMaxInt64);
  EXPECT_EQ(CallsTo("/file/metadata"), 3);
  cloud_->ClearFaults();

  const int64_t full = int64_t{1} << 40;
  EXPECT_EQ(account->RemoteFreeStorageSize(13, false), full);
  // The clock has not moved since the failure, yet the service is asked again: a failed read is
  // not cached as an answer.
  EXPECT_EQ(CallsTo("/file/metadata"), 4);
  clock_->Advance(std::chrono::seconds(30));
  EXPECT_EQ(account->RemoteFreeStorageSize(13, false), full);
  EXPECT_EQ(CallsTo("/file/metadata"), 4) << "read again within the minute";
  // Forcing reads the service even though the cached value is only 30 seconds old, and it renews
  // the cache at this moment.
  EXPECT_EQ(account->RemoteFreeStorageSize(13, true), full);
  EXPECT_EQ(CallsTo("/file/metadata"), 5);

  // A failed refresh answers with the last good value.
  service_->AddFile(fakecloud::Service::kRootId, "more.bin", 100, "");
  cloud_->InjectFault("/file/metadata", fakecloud::Fault{.Status = 500}, 0);
  // Counted from the forced read, 61 seconds is just past the minute. The refresh fails three
  // times, which takes the calls from 5 to 8.
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(account->RemoteFreeStorageSize(13, false), full);
  EXPECT_EQ(CallsTo("/file/metadata"), 8);
  cloud_->ClearFaults();
  // Once the service answers again, the kept value gives way to the new one.
  EXPECT_EQ(account->RemoteFreeStorageSize(13, true), full - 100);
}

TEST_F(AccountTest, LocalFreeSpace) {
  auto account = Ready();
  TempDir dir;
  EXPECT_GT(account->LocalFreeStorageSize(structs::NewPath(dir.path())), 0);
  // A folder about to be made counts on the volume it will be made on.
  EXPECT_GT(account->LocalFreeStorageSize(structs::NewPath(dir.path() + "/not/yet")), 0);
  // A path that is empty or relative answers 0, unlike unknown remote space, which answers the
  // largest value.
  EXPECT_EQ(account->LocalFreeStorageSize(structs::NewPath("")), 0);
  EXPECT_EQ(account->LocalFreeStorageSize(structs::NewPath("relative/dir")), 0);
}

}  // namespace
}  // namespace orvane::sync
