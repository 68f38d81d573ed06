#include "internal/pkg/sync/backend/network_proxy.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/pkg/win/env.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::sync {
namespace {

using win::testsupport::ScopedEnv;

TEST(NetworkProxy, AddressesFromAConfiguration) {
  struct Case {
    NetworkProxyConfig in;
    std::string http, https;
  } cases[] = {
      {{"p:1", "", "", "", ""}, "p:1", "p:1"},
      {{"", "s:2", "", "", ""}, "s:2", "s:2"},
      {{"p:1", "https://s:2", "", "", ""}, "p:1", "https://s:2"},
      // With credentials an address gets a scheme; the credentials stay out.
      {{"p:1", "", "", "u", "pw"}, "http://p:1", "http://p:1"},
      {{"https://p:1", "", "", "u", "pw"}, "https://p:1", "https://p:1"},
      {{"p:1", "", "", "u", ""}, "p:1", "p:1"},
      {{"", "", "x", "u", "pw"}, "", ""},
  };
  for (const auto& c : cases) {
    auto [http, https] = proxyAddresses(c.in);
    EXPECT_EQ(http, c.http) << c.in.Http << "|" << c.in.Https;
    EXPECT_EQ(https, c.https) << c.in.Http << "|" << c.in.Https;
  }
}

class countingClient : public sdk::HttpClient {
 public:
  Result<sdk::HttpResponse> Do(sdk::HttpRequest) override { return Fail("unused"); }
  void CloseIdleConnections() override { ++closes; }
  std::atomic<int> closes{0};
};

// A proxy over a client that counts closes, with the proxy variables of
// the environment cleared for the test.
class NetworkProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { p.SetHttpClient(client); }

  ScopedEnv h_{"http_proxy", ""};
  ScopedEnv s_{"https_proxy", ""};
  ScopedEnv n_{"no_proxy", ""};
  networkProxy p;
  std::shared_ptr<countingClient> client = std::make_shared<countingClient>();
};

TEST_F(NetworkProxyTest, ResetRoutesWithCredentialsAndClosesIdleConnections) {
  ASSERT_FALSE(p.Reset({"proxy.example:3128", "", "skip.example", "u s", "p@ss:w"}));
  EXPECT_EQ(client->closes, 1);
  EXPECT_EQ(win::LookupEnv("http_proxy"), "http://proxy.example:3128");
  EXPECT_EQ(win::LookupEnv("https_proxy"), "http://proxy.example:3128");
  EXPECT_EQ(win::LookupEnv("no_proxy"), "skip.example");
  sdk::ProxyRoute r = p.ProxyFromEnvironment("https://service.example/api");
  EXPECT_EQ(r.Proxy, "http://proxy.example:3128");
  EXPECT_EQ(r.Username, "u s");
  EXPECT_EQ(r.Password, "p@ss:w");
  EXPECT_TRUE(p.ProxyFromEnvironment("https://a.skip.example/").Direct());
  EXPECT_TRUE(p.ProxyFromEnvironment("http://localhost:1/").Direct());

  ASSERT_FALSE(p.Reset({}));
  EXPECT_EQ(client->closes, 2);
  EXPECT_TRUE(p.ProxyFromEnvironment("https://service.example/api").Direct());
  EXPECT_EQ(win::LookupEnv("no_proxy"), "skip.example");
}

TEST_F(NetworkProxyTest, ResetAppliesTheConfigurationOrNothingAndKeepsCredentialsOutOfTheEnvironment) {
  ScopedEnv upper("HTTP_PROXY", "http://other-proxy:9");
  ASSERT_FALSE(p.Reset({"first.example:1", "", "", "u1", "p1"}));
  ASSERT_EQ(client->closes, 1);
  // Refused: nothing changes, neither the route nor the environment, and the
  // new credentials are not paired with the old proxy.
  for (const NetworkProxyConfig& bad : {NetworkProxyConfig{std::string("second\0:2", 9), "", "", "u2", "p2"},
                                        NetworkProxyConfig{"second:2", "", "a\r\nb", "u2", "p2"},
                                        NetworkProxyConfig{"second:2", "", "", "u2", "p\n2"}}) {
    EXPECT_TRUE(p.Reset(bad)) << bad.Http << "|" << bad.NoProxy;
    sdk::ProxyRoute r = p.ProxyFromEnvironment("https://service.example/");
    EXPECT_EQ(r.Proxy, "http://first.example:1");
    EXPECT_EQ(r.Username, "u1");
    EXPECT_EQ(r.Password, "p1");
    EXPECT_EQ(win::LookupEnv("http_proxy"), "http://first.example:1");
  }
  EXPECT_EQ(client->closes, 1);

  // Credentials written into an address route the requests but never reach
  // the environment.
  ASSERT_FALSE(p.Reset({"http://user:se%2Fcret@creds.example:3128", "pw:secret@plain.example:8080", "", "", ""}));
  EXPECT_EQ(win::LookupEnv("http_proxy"), "http://creds.example:3128");
  EXPECT_EQ(win::LookupEnv("https_proxy"), "plain.example:8080");
  EXPECT_EQ(p.ProxyFromEnvironment("http://service.example/").Proxy, "http://user:se%2Fcret@creds.example:3128");

  // The configuration decides, not what else the environment holds.
  ASSERT_FALSE(p.Reset({}));
  EXPECT_TRUE(p.ProxyFromEnvironment("http://service.example/").Direct());
}

TEST(NetworkProxy, CredentialsAreCutFromAnAddress) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://u:p@host:1", "http://host:1"},
      {"https://u@host", "https://host"},
      {"u:p@host:1", "host:1"},
      {"http://u:pa/ss@host:1", "http://host:1"},
      {"http://u:p@x@host:1", "http://host:1"},
      {"http://host:1", "http://host:1"},
      {"host:1", "host:1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutCredentials(c.in), c.want) << c.in;
}

TEST(NetworkProxy, WithoutResetTheFirstRequestReadsTheEnvironment) {
  ScopedEnv h("http_proxy", "http://env-proxy:8080");
  ScopedEnv n("no_proxy", "");
  networkProxy p;
  EXPECT_EQ(p.ProxyFromEnvironment("http://service.example/").Proxy, "http://env-proxy:8080");
}

}  // namespace
}  // namespace orvane::sync
