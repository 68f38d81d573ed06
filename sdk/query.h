// URLs and query texts as the service reads them.
//
// Parameter records describe their query form explicitly, because C++ has no
// reflection to walk a record's fields:
//
//   struct FileListInput { int64_t FileId = 0; int64_t Page = 0; std::string Name; };
//   ORVANE_QUERY(FileListInput, FileId, Page, Name)   // every field, under its own name
//
// Records with renamed, optional ("omitempty") or embedded fields write the
// function by hand with the builder:
//
//   inline QueryParams ToQuery(const MoveInput& in) {
//     QueryParams q = ToQuery(static_cast<const BaseInput&>(in));  // embedded record first
//     q.Add("Source", in.SourceID);                                  // renamed
//     q.AddOmitEmpty("Rename", in.Rename);                           // left out when empty
//     return q;
//   }
//
// A field named "Body" is the stream of a stream call and never appears in
// the query; the builder drops it whatever the record says. Values are
// printed in their plain form (%v: decimal numbers, true/false, texts as they
// are, lists as "[a b]", the shortest float that reads back the same) and
// then escaped by QueryEscape.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/error.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sdk {

// Letters, digits, "-", "_", "." and "~" stay; a blank becomes "+"; every
// other byte becomes "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);
// The reverse: "+" is a blank, "%XX" a byte. A malformed escape fails.
Result<std::string> QueryUnescape(std::string_view s);

class QueryParams {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  template <typename T>
  QueryParams& Add(std::string_view name, const T& value) {
    return AddText(name, libs::Sprintf("%v", value));
  }
  // Leaves the field out when it holds its type's zero value.
  template <typename T>
  QueryParams& AddOmitEmpty(std::string_view name, const T& value) {
    if (value == T{}) return *this;
    return Add(name, value);
  }
  // Sets `name` to the plain text `value` (a later value replaces an earlier
  // one of the same name, as fields of an embedded record do).
  QueryParams& AddText(std::string_view name, std::string value);
  // Adds every pair of `other`.
  QueryParams& Merge(const QueryParams& other);

  bool empty() const { return pairs_.empty(); }
  const Pairs& pairs() const { return pairs_; }
  // name=value pairs joined by "&"; names as they are, values escaped.
  std::string Encode() const;

 private:
  Pairs pairs_;
};

// A table from text to text is its own query form.
inline const QueryParams& ToQuery(const QueryParams& q) { return q; }

// Parses a query text into pairs in their order, decoding the escapes once.
Result<QueryParams::Pairs> ParseQuery(std::string_view raw);

struct Url {
  std::string Scheme;
  std::string UserInfo;
  std::string Host;  // with the port
  std::string Path;  // decoded
  std::string RawPath;  // as written
  std::string RawQuery;

  // The path as sent: the written form when it is valid, else Path escaped.
  std::string EscapedPath() const;
  // scheme://host/path?query (the fragment is never sent).
  std::string String() const;
};

Result<Url> ParseUrl(std::string_view text);

// Whether two URLs share scheme, host and port (letters compared without
// regard to case; a missing port is the scheme's default).
bool SameOrigin(const Url& a, const Url& b);

}  // namespace orvane::sdk

#define ORVANE_QUERY_ADD_FIELD(f) q.Add(#f, t.f);

// Defines ToQuery(const Type&) listing the given fields under their own names.
#define ORVANE_QUERY(Type, ...)                                                   \
  inline ::orvane::sdk::QueryParams ToQuery(const Type& t) {                      \
    ::orvane::sdk::QueryParams q;                                                 \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(ORVANE_QUERY_ADD_FIELD, __VA_ARGS__)) \
    return q;                                                                     \
  }
