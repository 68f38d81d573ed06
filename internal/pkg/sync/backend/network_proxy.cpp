#include "internal/pkg/sync/backend/network_proxy.h"

#include "internal/pkg/win/env.h"

namespace orvane::sync {
namespace {

bool hasCredentials(const NetworkProxyConfig& c) { return !c.Username.empty() && !c.Password.empty(); }

std::string withScheme(const std::string& address) {
  if (address.starts_with("https://") || address.starts_with("http://")) return address;
  return "http://" + address;
}

}  // namespace

std::string withoutCredentials(const std::string& address) {
  size_t start = address.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // The last "@" ends the credentials even when a typed password holds a
  // "/" or "?" (a proxy address has no path of its own worth keeping).
  size_t at = address.rfind('@');
  if (at == std::string::npos || at < start) return address;
  return address.substr(0, start) + address.substr(at + 1);
}

std::pair<std::string, std::string> proxyAddresses(const NetworkProxyConfig& config) {
  std::string https = config.Https.empty() ? config.Http : config.Https;
  std::string http = config.Http.empty() ? https : config.Http;
  if (hasCredentials(config)) {
    if (!http.empty()) http = withScheme(http);
    if (!https.empty()) https = withScheme(https);
  }
  return {http, https};
}

Error networkProxy::Reset(const NetworkProxyConfig& config) {
  std::lock_guard reset(resetMu_);
  // A value that cannot be applied changes nothing: neither the route of
  // this client nor the environment.
  const std::pair<const char*, const std::string*> fields[] = {
      {"Http", &config.Http},         {"Https", &config.Https},       {"NoProxy", &config.NoProxy},
      {"Username", &config.Username}, {"Password", &config.Password},
  };
  for (const auto& [name, value] : fields) {
    if (value->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return Error(std::string("invalid proxy setting ") + name + ": it holds a control character");
    }
  }
  auto [http, https] = proxyAddresses(config);

  // The route comes from the configuration itself, so the address and the
  // credentials always belong together.
  auto fresh = std::make_shared<sdk::ProxySettings>();
  fresh->HttpProxy = http;
  fresh->HttpsProxy = https;
  fresh->NoProxy = config.NoProxy.empty() ? sdk::ProxySettings::FromEnvironment().NoProxy : config.NoProxy;
  if (!http.empty() && hasCredentials(config)) {
    fresh->Username = config.Username;
    fresh->Password = config.Password;
  }

  // The environment is a courtesy to other clients of the process (and
  // reaches every child process): it never carries credentials.
  Error envErr;
  auto keep = [&envErr](Error e) {
    if (e && !envErr) envErr = e;
  };
  if (!http.empty()) {
    keep(win::SetEnv("http_proxy", withoutCredentials(http)));
    keep(win::SetEnv("https_proxy", withoutCredentials(https)));
    if (!config.NoProxy.empty()) keep(win::SetEnv("no_proxy", config.NoProxy));
  } else {
    keep(win::UnsetEnv("http_proxy"));
    keep(win::UnsetEnv("https_proxy"));
  }

  std::shared_ptr<sdk::HttpClient> client;
  {
    std::lock_guard lk(mu_);
    settings_ = std::move(fresh);
    client = httpClient_;
  }
  if (client) client->CloseIdleConnections();
  return envErr;
}

std::shared_ptr<const sdk::ProxySettings> networkProxy::settings() {
  std::lock_guard lk(mu_);
  if (!settings_) settings_ = std::make_shared<sdk::ProxySettings>(sdk::ProxySettings::FromEnvironment());
  return settings_;
}

sdk::ProxyRoute networkProxy::ProxyFromEnvironment(const std::string& url) { return settings()->RouteFor(url); }

void networkProxy::SetHttpClient(std::shared_ptr<sdk::HttpClient> client) {
  std::lock_guard lk(mu_);
  httpClient_ = std::move(client);
}

std::shared_ptr<sdk::HttpClient> networkProxy::HttpClient() {
  std::lock_guard lk(mu_);
  return httpClient_;
}

}  // namespace orvane::sync
