#include "sdk/transport/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/win/env.h"
#include "sdk/transport/http_client.h"
#include "sdk/transport/raw_server_test_support.h"
#include "sdk/transport/tinyproxy_test_support.h"

namespace orvane::sdk {
namespace {

TEST(ProxyRoute, TableOfRequests) {
  ProxySettings s;
  s.HttpProxy = "proxy.example:3128";
  s.HttpsProxy = "https://secure.example:443";
  s.NoProxy = " internal.example , .corp.example, 10.0.0.0/8, 192.168.1.7, files.example:8080, [2001:db8::1]";
  struct Case {
    const char* url;
    const char* proxy;  // "" = direct
  } cases[] = {
      {"http://service.example/api", "http://proxy.example:3128"},  // no scheme: http
      {"https://service.example/api", "https://secure.example:443"},
      {"ftp://service.example/", ""},
      {"http://localhost:8080/", ""},
      {"http://LOCALHOST/", ""},
      {"http://127.0.0.1:80/", ""},
      {"http://127.9.9.9/", ""},
      {"http://[::1]:80/", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://internal.example/", ""},
      {"http://a.internal.example/", ""},         // a domain covers its subdomains
      {"http://xinternal.example/", "http://proxy.example:3128"},
      {"http://corp.example/", "http://proxy.example:3128"},  // leading dot: subdomains only
      {"http://b.corp.example/", ""},
      {"http://10.2.3.4/", ""},
      {"http://11.2.3.4/", "http://proxy.example:3128"},
      {"http://192.168.1.7:9000/", ""},
      {"http://files.example:8080/x", ""},
      {"http://files.example/x", "http://proxy.example:3128"},  // other port
      {"http://[2001:db8::1]/", ""},
      {"http://user:pw@b.corp.example/", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s.RouteFor(c.url).Proxy, c.proxy) << c.url;

  s.NoProxy = "*";
  EXPECT_TRUE(s.RouteFor("http://service.example/").Direct());
  // Only one of the HTTP and HTTPS proxies: the other scheme goes direct.
  ProxySettings onlyHttps;
  onlyHttps.HttpsProxy = "http://p:1";
  EXPECT_TRUE(onlyHttps.RouteFor("http://service.example/").Direct());
  EXPECT_EQ(onlyHttps.RouteFor("https://service.example/").Proxy, "http://p:1");
}

TEST(ProxyRoute, CredentialsOnlyWithBothParts) {
  ProxySettings s;
  s.HttpProxy = "http://p:1";
  s.Username = "u";
  EXPECT_EQ(s.RouteFor("http://h/").Username, "");
  s.Password = "p w";
  ProxyRoute r = s.RouteFor("http://h/");
  EXPECT_EQ(r.Username, "u");
  EXPECT_EQ(r.Password, "p w");
  EXPECT_EQ(r.Proxy, "http://p:1");  // never inside the URL
  EXPECT_EQ(s.RouteFor("http://localhost/").Username, "");
}

// Restores one variable when it goes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), old_(win::LookupEnv(name_)) {
    win::SetEnv(name_, value);
  }
  ~ScopedEnv() {
    if (old_) {
      win::SetEnv(name_, *old_);
    } else {
      win::UnsetEnv(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ProxyRoute, EnvironmentLowerCaseFirst) {
  ScopedEnv a("http_proxy", "http://lower:1");
  ScopedEnv b("HTTP_PROXY", "http://upper:1");
  ScopedEnv c("https_proxy", "");
  ScopedEnv d("HTTPS_PROXY", "http://upper-tls:1");
  ScopedEnv e("no_proxy", "skip.example");
  ProxySettings s = ProxySettings::FromEnvironment();
  EXPECT_EQ(s.HttpProxy, "http://lower:1");
  EXPECT_EQ(s.HttpsProxy, "http://upper-tls:1");
  EXPECT_EQ(s.NoProxy, "skip.example");
}

// A loopback HTTP server that answers every request with 200 and keeps the
// request heads.
class HeadServer {
 public:
  HeadServer() {
    fd_ = ListenOnLoopback(16, port_);
    thread_ = std::jthread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lk(mu_);
          heads_.push_back(head);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!write(c, reply.data(), reply.size());
        close(c);
      }
    });
  }
  ~HeadServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

int Get(HttpClient& c, const std::string& url) {
  HttpRequest req;
  req.Ctx = Background();
  req.Method = "GET";
  req.Url = url;
  auto r = c.Do(std::move(req));
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return 0;
  }
  r->Body->Close();
  return r->StatusCode;
}

// "127.1" is a shorthand that the proxy rules do not read as a loopback
// literal (only the standard forms count), while the proxy resolves it to
// 127.0.0.1: it lets a request to a local server go through the proxy.
std::string ViaProxyUrl(int port) { return "http://127.1:" + std::to_string(port) + "/x"; }

TEST(ProxyTransport, ThroughTinyproxyWithAndWithoutBasicAuth) {
  HeadServer server;
  auto open = testsupport::Tinyproxy::Start();
  ASSERT_TRUE(open) << open.error().Message();
  auto authed = testsupport::Tinyproxy::Start("alice", "s3cr.t-x");
  ASSERT_TRUE(authed) << authed.error().Message();

  ProxySettings s;
  s.HttpProxy = (*open)->Url();
  CurlOptions opts;
  opts.ProxyFor = [&](const std::string& url) { return s.RouteFor(url); };
  auto client = NewCurlClient(opts);
  EXPECT_EQ(Get(*client, ViaProxyUrl(server.Port())), 200);
  ASSERT_EQ((*open)->WaitRequests(1).size(), 1u);
  EXPECT_EQ((*open)->Requests()[0], "GET http://127.0.0.1:" + std::to_string(server.Port()) + "/x HTTP/1.1");
  ASSERT_EQ(server.Heads().size(), 1u);
  EXPECT_NE(server.Heads()[0].find("tinyproxy"), std::string::npos);  // its Via header

  // Loopback names go direct even with a proxy set.
  EXPECT_EQ(Get(*client, "http://127.0.0.1:" + std::to_string(server.Port()) + "/y"), 200);
  EXPECT_EQ((*open)->Requests().size(), 1u);
  EXPECT_EQ(server.Heads().back().find("tinyproxy"), std::string::npos);

  // The authenticating proxy: refused without credentials, carried with them.
  s.HttpProxy = (*authed)->Url();
  EXPECT_EQ(Get(*client, ViaProxyUrl(server.Port())), 407);
  s.Username = "alice";
  s.Password = "s3cr.t-x";
  EXPECT_EQ(Get(*client, ViaProxyUrl(server.Port())), 200);
  EXPECT_EQ(server.Heads().size(), 3u);
  for (const auto& h : server.Heads()) EXPECT_EQ(h.find("Proxy-Authorization"), std::string::npos);
}

TEST(ProxyTransport, LibcurlNeverReadsTheEnvironment) {
  HeadServer server;
  auto proxy = testsupport::Tinyproxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  // A proxy variable pointing nowhere: a client with its own route ignores it.
  ScopedEnv dead("http_proxy", "http://127.0.0.1:1");
  ScopedEnv noProxy("no_proxy", "");
  CurlOptions direct;
  direct.ProxyFor = [](const std::string&) { return ProxyRoute{}; };
  EXPECT_EQ(Get(*NewCurlClient(direct), ViaProxyUrl(server.Port())), 200);

  // Without a route of its own the client follows the variables, read
  // through the environment lock.
  ScopedEnv live("http_proxy", (*proxy)->Url());
  EXPECT_EQ(Get(*NewCurlClient(), ViaProxyUrl(server.Port())), 200);
  EXPECT_EQ((*proxy)->WaitRequests(1).size(), 1u);
}

TEST(ProxyTransport, CloseIdleConnectionsKeepsTheClientWorking) {
  HeadServer server;
  auto client = NewCurlClient();
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  EXPECT_EQ(Get(*client, url), 200);
  client->CloseIdleConnections();
  EXPECT_EQ(Get(*client, url), 200);
}

}  // namespace
}  // namespace orvane::sdk
