#include "internal/pkg/sync/backend/holder.h"

#include <dirent.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/plugins/interceptor/dlp/dlp.h"
#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/common_db.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/db/legacy_common_db.h"
#include "internal/pkg/sync/backend/holder_test_env.h"
#include "internal/pkg/sync/task_repo.h"
#include "internal/pkg/win/env.h"
#include "internal/pkg/win/test_support.h"
#include "libs/clock/clock.h"
#include "sdk/transport/tinyproxy_test_support.h"
#include "testing/fakexgsdk/fake_xgsdk.h"

namespace orvane::sync {
namespace {

using win::testsupport::Exists;
using win::testsupport::ScopedEnv;

constexpr const char* kLoginAgent = kTestLoginAgent;
using sdk::v3::HeaderOf;

class HolderTest : public HolderTestBase {
 protected:
  std::shared_ptr<Holder> Make(HolderConfig c, std::shared_ptr<libs::Clock> clock = libs::RealClock()) {
    HolderOptions o;
    o.clock = std::move(clock);
    auto h = NewHolder(std::move(c), o);
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : nullptr;
  }

  std::vector<fakecloud::LoggedCall> CallsTo(const std::string& path) const {
    std::vector<fakecloud::LoggedCall> out;
    for (auto& c : cloud_->Calls()) {
      if (c.Path == path) out.push_back(c);
    }
    return out;
  }
};

TEST_F(HolderTest, PasswordLoginAgentsHeadersAndTokenRefresh) {
  auto clock = std::make_shared<libs::FakeClock>();
  HolderConfig c = Config(true);
  c.HttpHeader = {{"User-Agent", "Extra/1"}, {"X-Tenant", "t1"}};
  holder_ = Make(c, clock);
  ASSERT_TRUE(holder_);
  EXPECT_EQ(holder_->Account()->GetUserId(), 42);
  EXPECT_EQ(holder_->Account()->GetUsername(), kUser);
  EXPECT_TRUE(holder_->Api()->CanReLogin());

  // The fixed login agent until the account is read, then the second one.
  std::string second = secondUserAgent(42, kUser, "Extra/1");
  EXPECT_TRUE(second.starts_with("Nimbora/Orvane/Linux/")) << second;
  EXPECT_TRUE(second.ends_with("/42/alice)/Extra/1")) << second;
  for (const char* path : {"/account/login", "/account/info", "/open-info/app"}) {
    auto calls = CallsTo(path);
    ASSERT_FALSE(calls.empty()) << path;
    EXPECT_EQ(HeaderOf(calls[0], "User-Agent"), kLoginAgent) << path;
  }

  // The refresh task pings every tick with the second agent.
  clock->BlockUntilSleepCalls(1);
  clock->Advance(HolderOptions::kRefreshInterval);
  clock->BlockUntilSleepCalls(2);
  EXPECT_EQ(service_->Refreshes(), 1);
  auto pings = CallsTo("/account/ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(HeaderOf(pings[0], "User-Agent"), second);
  for (const auto& call : cloud_->Calls()) EXPECT_EQ(HeaderOf(call, "X-Tenant"), "t1") << call.Path;

  // An invalid token logs in again; any other failure does not.
  cloud_->Route("GET", "/account/ping",
                [](const fakecloud::Call&) { return fakecloud::Reply::Failure(403011, "token invalid"); });
  clock->Advance(HolderOptions::kRefreshInterval);
  clock->BlockUntilSleepCalls(3);
  EXPECT_EQ(service_->Logins().size(), 2u);
  cloud_->Route("GET", "/account/ping",
                [](const fakecloud::Call&) { return fakecloud::Reply::Failure(500001, "busy"); });
  clock->Advance(HolderOptions::kRefreshInterval);
  clock->BlockUntilSleepCalls(4);
  EXPECT_EQ(service_->Logins().size(), 2u);

  // Release ends the waiting task at once.
  holder_->Release();
  EXPECT_EQ(clock->Sleepers(), 0);
}

// Bounds a call that must not wait for the service: far beyond what it
// takes, far below never.
constexpr auto kPrompt = std::chrono::seconds(30);

TEST_F(HolderTest, ReleaseCutsShortATokenRefreshTheServiceNeverAnswers) {
  auto clock = std::make_shared<libs::FakeClock>();
  holder_ = Make(Config(true), clock);
  ASSERT_TRUE(holder_);
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/account/ping", fakecloud::Fault{.Hold = gate}, 0);
  clock->BlockUntilSleepCalls(1);
  clock->Advance(HolderOptions::kRefreshInterval);
  gate->WaitArrived(1);  // the ping waits for an answer that does not come

  auto released = std::async(std::launch::async, [this] { holder_->Release(); });
  const bool prompt = released.wait_for(kPrompt) == std::future_status::ready;
  gate->Open();
  released.wait();
  EXPECT_TRUE(prompt) << "Release waited for the refresh";
}

TEST_F(HolderTest, AStalledCapabilityProbeHoldsUpNeitherTheStoresNorTheInterceptorNorRelease) {
  holder_ = Make(Config(false));
  ASSERT_TRUE(holder_);
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/file/list-v2", fakecloud::Fault{.Hold = gate}, 0);
  std::shared_ptr<RemoteFs> remote;
  std::jthread prober([this, &remote] { remote = holder_->RemoteFs(); });
  gate->WaitArrived(1);  // the first probe waits on the service

  auto others = std::async(std::launch::async, [this] {
    EXPECT_TRUE(holder_->Interceptor());
    EXPECT_TRUE(holder_->CommonDb());
    EXPECT_TRUE(holder_->GetTransferDb());
    holder_->Release();
  });
  const bool prompt = others.wait_for(kPrompt) == std::future_status::ready;
  gate->Open();
  others.wait();
  prober.join();
  EXPECT_TRUE(prompt) << "they waited for the probe";
  EXPECT_TRUE(remote);
}

TEST_F(HolderTest, AccessKeyLoginUsesTheFirstAgentThenTheSecondAndNeedsNoRefresh) {
  auto clock = std::make_shared<libs::FakeClock>();
  holder_ = Make(Config(false), clock);
  ASSERT_TRUE(holder_);
  EXPECT_TRUE(CallsTo("/account/login").empty());
  EXPECT_FALSE(holder_->Api()->CanReLogin());
  auto info = CallsTo("/account/info");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(HeaderOf(info[0], "User-Agent"), firstUserAgent(""));
  holder_->Api()->AppInfo();
  auto app = CallsTo("/open-info/app");
  EXPECT_EQ(HeaderOf(app.back(), "User-Agent"), secondUserAgent(42, kUser, ""));
  EXPECT_EQ(clock->Sleepers(), 0);  // no refresh task was started
}

TEST_F(HolderTest, HeadersThatCouldSplitARequestAreRefusedBeforeAnythingIsSent) {
  const std::map<std::string, std::string> bad[] = {
      {{"X-A", "v\r\nInjected: 1"}},
      {{"X-A", std::string("v\0w", 3)}},
      {{"X-A\nB", "v"}},
      {{"X-A: B", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : bad) {
    HolderConfig c = Config(true);
    c.HttpHeader = headers;
    auto h = NewHolder(c);
    EXPECT_FALSE(h);
  }
  EXPECT_TRUE(cloud_->Calls().empty());
}

TEST_F(HolderTest, FailuresReturnNoHolder) {
  HolderConfig wrong = Config(true);
  wrong.Password = "nope";
  EXPECT_FALSE(NewHolder(wrong));

  // A proxy that cannot be applied: no request goes out another way.
  cloud_->ClearCalls();
  HolderConfig badProxy = Config(false);
  badProxy.NetworkProxy.Http = std::string("proxy\0.example:1", 16);
  EXPECT_FALSE(NewHolder(badProxy));
  EXPECT_TRUE(cloud_->Calls().empty());

  service_->SetAppInfo(Json{{"DataSourceName", "oss"}});  // the case matters
  auto h = NewHolder(Config(false));
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Message().find("oss") != std::string::npos) << h.error().Message();
}

TEST_F(HolderTest, StoresLieAtTheirPathsAndTheLegacyCommonStoreIsMigratedOnce) {
  holder_ = Make(Config(false));
  ASSERT_TRUE(holder_);
  std::string uid = holder_->Account()->GetUID();
  std::string dbDir = dir_ / "appdata/Orvane/windows_keldrin/db";
  EXPECT_EQ(holder_->GetConfigDir(), "Orvane/windows_keldrin");
  EXPECT_EQ(holder_->GetDbPath(), "Orvane/windows_keldrin/db");

  // A legacy common store from an older version.
  std::filesystem::create_directories(dbDir);
  std::string legacy = dbDir + "/backup_" + uid + ".db";
  {
    auto l = db::newCommonDb(legacy);
    ASSERT_TRUE(l);
    structs::SyncConfig old;
    old.LocalPath = structs::NewPath("/home/alice/docs");
    ASSERT_TRUE((*l)->SetSyncConfig(old));
    (*l)->Close();
  }

  // Concurrent first calls share one store.
  std::shared_ptr<CommonDb> a, b;
  {
    std::latch go(1);
    std::jthread t1([&] {
      go.wait();
      a = holder_->CommonDb().value_or(nullptr);
    });
    std::jthread t2([&] {
      go.wait();
      b = holder_->CommonDb().value_or(nullptr);
    });
    go.count_down();
  }
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(Exists(dbDir + "/common_" + uid + ".db/config.db/CURRENT"));
  EXPECT_TRUE(Exists(dbDir + "/common_" + uid + ".db/log.db/CURRENT"));
  EXPECT_FALSE(Exists(legacy));
  EXPECT_TRUE(Exists(legacy + ".backup"));
  EXPECT_EQ(a->GetSyncConfig(structs::NewPath("/home/alice/docs"))->LocalPath.String(), "/home/alice/docs");

  auto repo = holder_->GetTransferDb();
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ(*repo, *holder_->GetTransferDb());
  EXPECT_TRUE(Exists(dbDir + "/file_transfer_" + uid + ".db"));

  auto folders = holder_->GetFolderDbDir();
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->String(), dbDir + "/folder_" + uid + ".db");
  EXPECT_FALSE(Exists(folders->String()));  // the folders make it

  // The next login finds nothing to migrate and keeps what the store holds.
  holder_->Release();
  EXPECT_TRUE(Is(holder_->CommonDb().error(), ErrHolderReleased));
  EXPECT_TRUE(Is(holder_->GetTransferDb().error(), ErrHolderReleased));
  holder_ = Make(Config(false));
  auto again = holder_->CommonDb();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->GetSyncConfigs()->size(), 1u);
  EXPECT_TRUE(Exists(legacy + ".backup"));
}

TEST_F(HolderTest, UnwritableDataFolderFailsTheStoresAndTheNextCallTriesAgain) {
  holder_ = Make(Config(false));
  ASSERT_TRUE(holder_);
  win::testsupport::WriteFile(dir_ / "appdata", "a file where the folder should be");
  EXPECT_FALSE(holder_->CommonDb());
  EXPECT_FALSE(holder_->GetTransferDb());
  EXPECT_FALSE(holder_->GetFolderDbDir());
  std::filesystem::remove(dir_ / "appdata");
  EXPECT_TRUE(holder_->CommonDb());
  EXPECT_TRUE(holder_->GetTransferDb());
}

TEST_F(HolderTest, DlpPluginComesWithTheLoginAndGoesWithRelease) {
  win::testsupport::WriteFile(dir_ / "dlp.xml", "<config/>");
  HolderConfig c = Config(false);
  c.PluginDLP.ConfigFile = dir_ / "dlp.xml";
  {
    // No vendor library where the plug-in looks for it: the login fails.
    orvane::testing::ProgramFilesWithXgSdk none("");
    EXPECT_FALSE(NewHolder(c));
  }
  orvane::testing::FakeXgSdk fake;
  orvane::testing::ProgramFilesWithXgSdk pf;
  cloud_->Route("GET", "/file-encrypt/settings",
                [](const fakecloud::Call&) { return fakecloud::Reply::Ok(Json::object()); });
  holder_ = Make(c);
  ASSERT_TRUE(holder_);
  EXPECT_TRUE(std::dynamic_pointer_cast<dlp::Dlp>(holder_->Interceptor()));
  holder_->Release();
  EXPECT_FALSE(std::dynamic_pointer_cast<dlp::Dlp>(holder_->Interceptor()));
  EXPECT_TRUE(std::dynamic_pointer_cast<interceptor::DummyInterceptor>(holder_->Interceptor()));
}

TEST_F(HolderTest, ReleaseLeavesNoThreadBehind) {
  // A first login starts what lives on with the process or the fake (the
  // logger's flush thread, the server's worker pool).
  Make(Config(true))->Release();
  int before = ThreadCount();
  holder_ = Make(Config(true));
  ASSERT_TRUE(holder_);
  EXPECT_EQ(ThreadCount(), before + 1);  // the refresh task
  holder_->Release();
  holder_->Release();  // a second call does nothing
  EXPECT_EQ(ThreadCount(), before);
}

// The login through a real proxy. The endpoint names the fake service by
// "127.1", a shorthand the proxy rules do not take for a loopback literal
// but that the proxy resolves to 127.0.0.1.
TEST_F(HolderTest, ThroughTinyproxyWithAndWithoutBasicAuth) {
  auto open = testsupport::Tinyproxy::Start();
  ASSERT_TRUE(open) << open.error().Message();
  auto authed = testsupport::Tinyproxy::Start("bob", "pr0xy.pw");
  ASSERT_TRUE(authed) << authed.error().Message();
  ScopedEnv keepHttp("http_proxy", "");
  ScopedEnv keepHttps("https_proxy", "");
  ScopedEnv noProxy("no_proxy", "example.invalid");
  std::string viaProxy = "http://127.1:" + std::to_string(cloud_->Port()) + "/api";

  HolderConfig c = Config(true);
  c.Endpoint = viaProxy;
  c.NetworkProxy.Http = "127.0.0.1:" + std::to_string((*open)->Port());
  holder_ = Make(c);
  ASSERT_TRUE(holder_);
  auto carried = (*open)->WaitRequests(3);
  ASSERT_GE(carried.size(), 3u);
  EXPECT_NE(carried[0].find("/api/"), std::string::npos) << carried[0];
  EXPECT_EQ(win::LookupEnv("http_proxy"), c.NetworkProxy.Http);
  EXPECT_EQ(win::LookupEnv("https_proxy"), c.NetworkProxy.Http);
  EXPECT_EQ(win::LookupEnv("no_proxy"), "example.invalid");  // left as it was
  holder_->Release();
  holder_.reset();

  // With credentials: they reach the proxy, never the environment.
  c.NetworkProxy.Http = "127.0.0.1:" + std::to_string((*authed)->Port());
  c.NetworkProxy.Username = "bob";
  c.NetworkProxy.Password = "pr0xy.pw";
  holder_ = Make(c);
  ASSERT_TRUE(holder_);
  EXPECT_FALSE((*authed)->WaitRequests(1).empty());
  EXPECT_EQ(win::LookupEnv("http_proxy"), "http://" + c.NetworkProxy.Http);
  for (const auto& e : win::Environ()) EXPECT_EQ(e.find("pr0xy.pw"), std::string::npos) << e;

  // A loopback endpoint, and a host that no_proxy names, go direct. The log
  // trails the replies: a call no login makes marks where the login's
  // requests end.
  (void)holder_->Api()->PluginList(Background());
  const size_t seen = (*authed)->WaitRequest("/plugin/enabled").size();
  NetworkProxyConfig bypass = c.NetworkProxy;
  bypass.NoProxy = "127.1";
  ASSERT_FALSE(holder_->Network()->Reset(bypass));
  EXPECT_TRUE(holder_->Api()->AppInfo());
  EXPECT_EQ(win::LookupEnv("no_proxy"), "127.1");
  holder_->Release();
  holder_.reset();
  c.Endpoint = cloud_->Endpoint();
  holder_ = Make(c);
  ASSERT_TRUE(holder_);
  EXPECT_EQ((*authed)->Requests().size(), seen);

  // Without the credentials the authenticating proxy refuses the login.
  holder_->Release();
  holder_.reset();
  c.Endpoint = viaProxy;
  c.NetworkProxy.NoProxy = "";
  c.NetworkProxy.Password = "";
  ScopedEnv clearNoProxy("no_proxy", "");
  EXPECT_FALSE(NewHolder(c));

  // Every field empty: the proxy variables go, no_proxy stays.
  ASSERT_TRUE(win::SetEnv("no_proxy", "kept.example").ok());
  networkProxy p;
  ASSERT_FALSE(p.Reset(NetworkProxyConfig{}));
  EXPECT_EQ(win::LookupEnv("http_proxy"), std::nullopt);
  EXPECT_EQ(win::LookupEnv("https_proxy"), std::nullopt);
  EXPECT_EQ(win::LookupEnv("no_proxy"), "kept.example");
}

}  // namespace
}  // namespace orvane::sync
