// Keeping secrets out of logs, debug dumps and error texts.
//
// Request dumps and error texts are read by people and end up in support
// tickets; they must never carry the Authorization header, signatures, the
// download policy, passwords, secret keys or key material. Everything that
// writes a request or a reply body for people goes through these helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::sdk {

inline constexpr std::string_view kRedacted = "***";
// Body excerpts in error texts and dumps are cut to about this many bytes.
inline constexpr size_t kExcerptBytes = 512;

// Is a header, query parameter or JSON key of this name secret?
bool IsSecretName(std::string_view name);

// The URL with the values of secret query parameters replaced.
std::string RedactUrl(std::string_view url);
// The header value, or kRedacted for a secret header.
std::string RedactHeader(std::string_view name, std::string_view value);
// A body for people: secret JSON members or form fields replaced, then cut
// to kExcerptBytes (on a UTF-8 boundary) with a note of the full size.
std::string BodyExcerpt(std::string_view body);

// Quotes a text for a POSIX shell (single quotes).
std::string ShellQuote(std::string_view s);

}  // namespace orvane::sdk
