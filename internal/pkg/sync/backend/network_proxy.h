// networkProxy: the proxy settings of the holder's HTTP client.
//
// The settings live in this object, behind its lock, and reach libcurl with
// every request (ProxyFromEnvironment is the transport's route function).
// Reset builds the settings from the configuration it is given, and also
// writes http_proxy, https_proxy and no_proxy into the process environment,
// through the environment lock, so that other HTTP clients of the process
// that read the environment use the same proxy. No proxy credentials are
// ever written there (neither the configured ones nor any written into an
// address): they would reach every child process. A configuration that
// cannot be applied is refused and changes nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/pkg/sync/holder.h"
#include "sdk/transport/http_client.h"
#include "sdk/transport/proxy.h"

namespace orvane::sync {

class networkProxy final : public NetworkProxy {
 public:
  Error Reset(const NetworkProxyConfig& config) override;

  // The route of one request: the settings of the last Reset (read from
  // the environment on the first request when no Reset has run).
  sdk::ProxyRoute ProxyFromEnvironment(const std::string& url);

  // The holder's HTTP client, whose idle connections Reset closes.
  void SetHttpClient(std::shared_ptr<sdk::HttpClient> client);
  std::shared_ptr<sdk::HttpClient> HttpClient();

 private:
  std::shared_ptr<const sdk::ProxySettings> settings();

  std::mutex resetMu_;  // one Reset at a time; taken before mu_
  std::mutex mu_;       // guards the members below
  std::shared_ptr<const sdk::ProxySettings> settings_;
  std::shared_ptr<sdk::HttpClient> httpClient_;
};

// The proxy addresses a configuration stands for: {HTTP proxy, HTTPS proxy}.
// One missing takes the other; with credentials, an address without a
// scheme gets "http://" in front.
std::pair<std::string, std::string> proxyAddresses(const NetworkProxyConfig& config);

// The address with any "user:password@" before its host removed.
std::string withoutCredentials(const std::string& address);

}  // namespace orvane::sync
