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

TEST(NetworkProxy, ResetRoutesWithCredentialsAndClosesIdleConnections) {
  ScopedEnv h("http_proxy", "");
  ScopedEnv s("https_proxy", "");
  ScopedEnv n("no_proxy", "");
  networkProxy p;
  auto client = std::make_shared<countingClient>();
  p.SetHttpClient(client);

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

TEST(NetworkProxy, WithoutResetTheFirstRequestReadsTheEnvironment) {
  ScopedEnv h("http_proxy", "http://env-proxy:8080");
  ScopedEnv n("no_proxy", "");
  networkProxy p;
  EXPECT_EQ(p.ProxyFromEnvironment("http://service.example/").Proxy, "http://env-proxy:8080");
}

}  // namespace
}  // namespace orvane::sync
