/*
 * Turns parameters into query text and URLs into parts, and back again. QueryParams holds one
 * value per name and prints through QueryEscape, while ParseQuery reads text into a plain list
 * that may repeat names. ParseUrl fills a Url with the path both decoded and as written; String
 * joins the parts again and lets EscapedPath choose between the two forms. Malformed input comes
 * back as a failed Result that quotes the offending text.
 */
#include "sdk/query.h"

#include <cctype>

namespace orvane::sdk {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Returns -1 for anything but a hex digit, so callers must test both digits before combining them.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding without the "+" rule (paths).
Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" passes because 0 + 2 is below its size of 3,
    // while "%4" fails here before s[i + 2] is read.
    if (i + 2 >= s.size()) return Fail("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
    int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
    if (h < 0 || l < 0) return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

// Characters that may stand unescaped in a path.
bool pathChar(unsigned char c) {
  // "?", "#" and "%" are left out, so a decoded path has them escaped and they cannot be read as
  // the start of a query, a fragment or an escape.
  return unreserved(c) || c == '/' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
         c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // c is unsigned, so both halves are indexes from 0 to 15: byte 0xE4 gives 14 and 4, written
      // "%E4".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return Fail("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryParams& QueryParams::AddText(std::string_view name, std::string value) {
  if (name == "Body" || name == "-" || name.empty()) return *this;
  // Replacing a value leaves the pair at its first position, so adding a=1, b=2 and then a=3
  // encodes as "a=3&b=2".
  for (auto& [k, v] : pairs_) {
    if (k == name) {
      v = std::move(value);
      return *this;
    }
  }
  pairs_.emplace_back(std::string(name), std::move(value));
  return *this;
}

QueryParams& QueryParams::Merge(const QueryParams& other) {
  for (const auto& [k, v] : other.pairs_) AddText(k, v);
  return *this;
}

std::string QueryParams::Encode() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Splits at "&" and at the first "=" before decoding, so an escaped "%26" or "%3D" stays inside
// its name or value. "a&&b=1=2" gives ("a", "") and ("b", "1=2"): empty parts are skipped. One
// malformed escape fails the whole text.
Result<QueryParams::Pairs> ParseQuery(std::string_view raw) {
  QueryParams::Pairs out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    if (!k) return Fail(k.error());
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!v) return Fail(v.error());
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// The written form is used only while it still decodes to Path, so changing Path alone takes
// effect. Keeping the written form matters for "/a%2Fb": it decodes to "/a/b", and escaping that
// again would not bring back the "%2F".
std::string Url::EscapedPath() const {
  bool valid = true;
  for (unsigned char c : RawPath) {
    if (!pathChar(c) && c != '%') valid = false;
  }
  if (valid) {
    auto dec = unescapePath(RawPath);
    if (dec && *dec == Path) return RawPath;
  }
  std::string out;
  for (unsigned char c : Path) {
    if (pathChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Scheme.empty() || !Host.empty()) {
    out += "//";
    if (!UserInfo.empty()) out += UserInfo + "@";
    out += Host;
  }
  std::string p = EscapedPath();
  if (!p.empty() && p[0] != '/' && !Host.empty()) out += '/';
  out += p;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail("parse \"" + std::string(text) + "\": net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = rest[i];
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      u.Scheme = std::string(rest.substr(0, colon));
      for (char& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rest = rest.substr(colon + 1);
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" is the separator, so the user part may hold an "@" itself.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.UserInfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    for (unsigned char c : authority) {
      if (c == ' ' || c == '%' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '`' || c == '{' ||
          c == '|' || c == '}') {
        return Fail("parse \"" + std::string(text) + "\": invalid character \"" + std::string(1, static_cast<char>(c)) +
                    "\" in host name");
      }
    }
    u.Host = std::string(authority);
  } else if (u.Scheme.empty()) {
    // Without a scheme, "1a:b" is refused, but "a/b:c" passes because its first segment is just
    // "a".
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail("parse \"" + std::string(text) + "\": first path segment in URL cannot contain colon");
    }
  }
  auto dec = unescapePath(rest);
  if (!dec) return Fail("parse \"" + std::string(text) + "\": " + dec.error().Message());
  u.RawPath = std::string(rest);
  u.Path = std::move(*dec);
  return u;
}

namespace {
// "scheme://host:port" in lower case, with the scheme's default port written out.
std::string originOf(const Url& u) {
  std::string host = u.Host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The port follows the last ":" unless that ":" is inside an IPv6 literal.
  size_t colon = host.rfind(':');
  // In a bracketed IPv6 literal without a port, the last ":" still has a "]" after it and is not a
  // port separator. A scheme other than http and https gets a bare ":", so two such URLs without
  // ports still compare equal.
  bool hasPort = colon != std::string::npos && host.find(']', colon) == std::string::npos;
  if (!hasPort) host += u.Scheme == "https" ? ":443" : u.Scheme == "http" ? ":80" : ":";
  return u.Scheme + "://" + host;
}
}  // namespace

// A URL without a host has no origin to share, so it does not even match itself.
bool SameOrigin(const Url& a, const Url& b) { return !a.Host.empty() && originOf(a) == originOf(b); }

}  // namespace orvane::sdk
