// Which proxy, if any, carries a request.
//
// The rules are the ones the usual proxy variables have: plain requests go
// through the HTTP proxy, TLS requests through the HTTPS proxy, and hosts
// that the no-proxy list names, as well as loopback hosts, are reached
// directly. The transport asks for a route on every request and hands the
// answer to libcurl as its explicit proxy settings, so libcurl never reads
// the environment itself (that read would race with the program's own
// changes of the environment).
#pragma once

#include <string>
#include <string_view>

namespace orvane::sdk {

// The answer for one request. Credentials travel apart from the proxy URL,
// so they never have to be written into a URL or the environment.
struct ProxyRoute {
  std::string Proxy;  // proxy URL; empty: straight to the server
  std::string Username;
  std::string Password;

  bool Direct() const { return Proxy.empty(); }
};

struct ProxySettings {
  std::string HttpProxy;
  std::string HttpsProxy;
  // Comma-separated: "*" (every host), a domain ("example.com" matches it
  // and its subdomains, ".example.com" and "*.example.com" only the
  // subdomains), an IP address or a CIDR prefix; a domain or an address may
  // carry ":port" to match that port only.
  std::string NoProxy;
  // Proxy credentials, used when both are set.
  std::string Username;
  std::string Password;

  // http_proxy, https_proxy and no_proxy (the upper-case names when the
  // lower-case ones are unset), read under the environment lock.
  static ProxySettings FromEnvironment();

  ProxyRoute RouteFor(std::string_view url) const;
};

// Whether `host` (a name or an address literal, IPv6 with or without
// brackets) names this machine's loopback: "localhost" or an address in
// 127.0.0.0/8 or ::1 (also IPv4-mapped). Names are not resolved.
bool IsLoopbackHost(std::string_view host);

// Whether the no-proxy list `noProxy` covers `host` on `port`.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace orvane::sdk
