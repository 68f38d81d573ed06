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
  auto [http, https] = proxyAddresses(config);
  // The environment is only a courtesy to other clients of the process; a
  // refused value (a NUL in it) leaves the variable as it was.
  if (!http.empty()) {
    (void)win::SetEnv("http_proxy", http);
    (void)win::SetEnv("https_proxy", https);
    if (!config.NoProxy.empty()) (void)win::SetEnv("no_proxy", config.NoProxy);
  } else {
    (void)win::UnsetEnv("http_proxy");
    (void)win::UnsetEnv("https_proxy");
  }

  auto fresh = std::make_shared<sdk::ProxySettings>(sdk::ProxySettings::FromEnvironment());
  if (!http.empty() && hasCredentials(config)) {
    fresh->Username = config.Username;
    fresh->Password = config.Password;
  }
  std::shared_ptr<sdk::HttpClient> client;
  {
    std::lock_guard lk(mu_);
    settings_ = std::move(fresh);
    client = httpClient_;
  }
  if (client) client->CloseIdleConnections();
  return {};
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
