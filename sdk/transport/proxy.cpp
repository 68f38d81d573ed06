/*
 * Decides the proxy for a URL by pure text and byte comparison; no host name is resolved. RouteFor
 * splits the URL, picks the proxy setting by scheme, and then lets the loopback check and the
 * no-proxy list override it with a direct route. Both of those turn address literals into one
 * 16-byte form, so that different spellings of an address compare equal. Names and schemes are
 * lowered before comparison. Nothing is cached: a route depends only on the settings object and
 * the URL.
 */
#include "sdk/transport/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

#include "internal/pkg/win/env.h"

namespace orvane::sdk {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An address literal as 16 bytes (IPv4 as IPv4-mapped IPv6). Only the
// standard dotted-quad and IPv6 forms count, as in the usual proxy rules.
std::optional<std::array<uint8_t, 16>> parseIp(std::string_view text) {
  // The copy gives inet_pton the terminating NUL that a string_view may lack.
  std::string s(unbracket(text));
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isMapped(const std::array<uint8_t, 16>& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Compares the first `bits` bits. With 20, two bytes are compared whole and the third under mask
// 0xf0; with 0, everything matches.
bool prefixMatch(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "host:port", "[v6]:port", "host" or "v6" into host and port.
void splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  host = s;
  port = {};
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return;
    host = s.substr(1, close - 1);
    if (close + 1 < s.size() && s[close + 1] == ':') port = s.substr(close + 2);
    return;
  }
  size_t colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {  // one colon: a port, not IPv6
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> splitUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off first, so an '@' in the path or query is not mistaken for the end of
  // user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host, port;
  splitHostPort(rest, host, port);
  p.host = lower(host);
  if (port.empty()) port = p.scheme == "https" ? "443" : "80";
  p.port = std::string(port);
  return p;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = lower(unbracket(host));
  if (h == "localhost") return true;
  auto ip = parseIp(h);
  if (!ip) return false;
  if (isMapped(*ip)) return (*ip)[12] == 127;
  static const std::array<uint8_t, 16> v6loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *ip == v6loop;
}

// The first entry that matches decides; an entry that is malformed or does not apply is skipped
// and the rest still count.
bool NoProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = lower(unbracket(hostIn));
  auto hostIp = parseIp(host);
  std::string_view list = noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(entry.substr(0, slash));
      std::string bitsText = entry.substr(slash + 1);
      // A host given by name never matches a prefix. The limit of three digits also keeps
      // std::stoi within range.
      if (!net || !hostIp || bitsText.empty() || bitsText.size() > 3 ||
          !std::all_of(bitsText.begin(), bitsText.end(), [](unsigned char c) { return std::isdigit(c); })) {
        continue;
      }
      int bits = std::stoi(bitsText);
      bool v4 = entry.find(':') == std::string::npos;
      if (v4) {
        if (bits > 32 || !isMapped(*hostIp)) continue;
        bits += 96;
      } else if (bits > 128) {
        continue;
      }
      if (prefixMatch(*hostIp, *net, bits)) return true;
      continue;
    }

    std::string_view eHost, ePort;
    if (auto whole = parseIp(entry)) {  // a bare IPv6 address has colons but no port
      if (hostIp && *whole == *hostIp) return true;
      continue;
    }
    splitHostPort(entry, eHost, ePort);
    if (!ePort.empty() && ePort != port) continue;
    if (auto ip = parseIp(eHost)) {
      if (hostIp && *ip == *hostIp) return true;
      continue;
    }
    // "internal.example" becomes ".internal.example", which a.internal.example ends with but
    // xinternal.example does not; the bare name is compared separately. "*.corp.example" becomes
    // ".corp.example" and leaves out corp.example itself.
    std::string domain(eHost);
    if (domain.starts_with("*.")) domain.erase(0, 1);
    if (domain.empty() || domain == ".") continue;
    bool matchBare = domain.front() != '.';
    if (matchBare) domain.insert(0, ".");
    if (host.ends_with(domain) || (matchBare && host == std::string_view(domain).substr(1))) return true;
  }
  return false;
}

ProxySettings ProxySettings::FromEnvironment() {
  auto either = [](const char* low, const char* up) {
    std::optional<std::string> v = win::LookupEnv(low);
    // An empty lower-case variable counts as unset, so the upper-case one is still consulted.
    if (!v || v->empty()) v = win::LookupEnv(up);
    return v.value_or(std::string());
  };
  ProxySettings s;
  s.HttpProxy = either("http_proxy", "HTTP_PROXY");
  s.HttpsProxy = either("https_proxy", "HTTPS_PROXY");
  s.NoProxy = either("no_proxy", "NO_PROXY");
  return s;
}

ProxyRoute ProxySettings::RouteFor(std::string_view url) const {
  auto parts = splitUrl(url);
  if (!parts || parts->host.empty()) return {};
  const std::string* proxy = nullptr;
  if (parts->scheme == "https") {
    proxy = &HttpsProxy;
  } else if (parts->scheme == "http") {
    proxy = &HttpProxy;
  }
  // Schemes other than http and https leave the pointer null and go direct.
  if (proxy == nullptr || proxy->empty()) return {};
  if (IsLoopbackHost(parts->host) || NoProxyMatches(NoProxy, parts->host, parts->port)) return {};
  ProxyRoute r;
  r.Proxy = proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy;
  if (!Username.empty() && !Password.empty()) {
    r.Username = Username;
    r.Password = Password;
  }
  return r;
}

}  // namespace orvane::sdk
