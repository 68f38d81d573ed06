/*
 * Masks secret values in URLs, headers and bodies, and quotes text for a shell. IsSecretName makes
 * the decision for all the maskers; they differ only in how they find names and values.
 * BodyExcerpt tries JSON first, then name=value pairs, then plain text, and shortens the result
 * last.
 */
#include "sdk/redact.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "libs/core/json.h"
#include "sdk/query.h"

namespace orvane::sdk {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Walks the tree in place. Under a secret name a plain value is overwritten and null stays null;
// objects and arrays are descended into, so their own members are judged by name.
void redactJson(Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretName(it.key()) && !it.value().is_object() && !it.value().is_array() && !it.value().is_null()) {
        it.value() = kRedacted;
      } else {
        redactJson(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) redactJson(e);
  }
}

// name=value&... with the values of secret names replaced; other bytes kept.
std::string redactPairs(std::string_view raw) {
  std::string out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = part.find('=');
    // The name is decoded only for the test, so "Pass%77ord" is recognised as "Password", while
    // the output keeps the name as it was written.
    auto name = QueryUnescape(part.substr(0, eq));
    if (eq != std::string_view::npos && name && IsSecretName(*name)) {
      out += std::string(part.substr(0, eq + 1)) + std::string(kRedacted);
    } else {
      out += std::string(part);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// Blanks, control bytes and non-ASCII bytes rule out the pair form, so a sentence that happens to
// contain "=" is not taken for a form.
bool looksLikePairs(std::string_view s) {
  if (s.empty() || s.find('=') == std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// The words match anywhere in the lower-cased name, but "iv" must be the whole name or follow "_"
// or "-", otherwise a name such as "archiv" would match.
bool IsSecretName(std::string_view name) {
  std::string n = lower(name);
  static constexpr std::array<std::string_view, 12> kWords{"authorization", "password", "passwd", "secret",
                                                           "signature",     "policy",   "token",  "credential",
                                                           "cookie",        "privatekey", "sessionkey", "cryptkey"};
  for (std::string_view w : kWords) {
    if (n.find(w) != std::string::npos) return true;
  }
  // Key material: "...key" names, but not the ones that only name an object
  // or an idempotency marker.
  if ((n.ends_with("key") || n.ends_with("keys")) && n != "objectkey" && n != "idempotency-key") return true;
  return n == "iv" || n.ends_with("_iv") || n.ends_with("-iv") || n == "sessioniv" || n == "aesiv";
}

std::string RedactUrl(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string_view query = url.substr(q + 1);
  std::string_view frag;
  if (size_t h = query.find('#'); h != std::string_view::npos) {
    frag = query.substr(h);
    query = query.substr(0, h);
  }
  return std::string(url.substr(0, q + 1)) + redactPairs(query) + std::string(frag);
}

std::string RedactHeader(std::string_view name, std::string_view value) {
  return IsSecretName(name) ? std::string(kRedacted) : std::string(value);
}

std::string BodyExcerpt(std::string_view body) {
  std::string text;
  auto j = ParseJson(body);
  // Masking has to come before the cut, since a JSON text cut in the middle would no longer parse
  // and its members could not be found.
  if (j && (j->is_object() || j->is_array())) {
    redactJson(*j);
    text = EncodeJson(*j);
  } else if (looksLikePairs(body)) {
    text = redactPairs(body);
  } else {
    text = std::string(body);
  }
  if (text.size() <= kExcerptBytes) return text;
  size_t cut = kExcerptBytes;
  // Back off to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...(" + std::to_string(body.size()) + " bytes)";
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A single-quoted shell text cannot contain its own quote, so the quote is closed, an escaped
    // one is added and a new quote is opened.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace orvane::sdk
