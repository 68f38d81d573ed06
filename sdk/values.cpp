/*
 * Converts the service's loose JSON values, numbers and lists that may arrive wrapped in a string,
 * to and from typed values. Except for bare numbers, from_json dumps the parsed value back to text
 * and hands it to UnmarshalJSON, so direct callers and whole-record decoding share one parser. An
 * Error returned there becomes an exception. Both UnmarshalJSON methods assign their member only
 * once parsing has succeeded.
 */
#include "sdk/values.h"

#include <charconv>
#include <stdexcept>

namespace orvane::sdk {

namespace {

Result<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use: "12a" gives 12 with p short of the end,
  // and is refused. A value beyond int64_t sets ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Fail("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
  }
  return v;
}

Result<std::vector<std::string>> parseList(const Json& j) {
  if (!j.is_array()) return Fail("json: cannot unmarshal into a list of texts");
  std::vector<std::string> out;
  for (const Json& e : j) {
    if (!e.is_string()) return Fail("json: cannot unmarshal a non-text into a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Error Int::UnmarshalJSON(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  auto v = parseDecimal(text);
  if (!v) return v.error();
  v_ = *v;
  return {};
}

std::string StringArray::String() const {
  if (!data_) return "null";
  return EncodeJson(Json(*data_));
}

std::string String(const StringArray* v) { return v == nullptr ? "[]" : v->String(); }

Error StringArray::UnmarshalJSON(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return j.error();
  Json content = *j;
  // A quoted list needs a second parse: the first yields the text ["a","b"], the second the array.
  if (content.is_string() && text.size() >= 2 && text.front() == '"') {
    auto inner = ParseJson(content.get<std::string>());
    if (!inner) return inner.error();
    content = *inner;
  }
  if (content.is_null()) {
    data_.reset();
    return {};
  }
  auto list = parseList(content);
  if (!list) return list.error();
  data_ = std::move(*list);
  return {};
}

void to_json(Json& j, const Int& v) { j = v.Int64(); }

void from_json(const Json& j, Int& v) {
  // A number is read as every integer of our JSON is; a quoted number is
  // this type's own text form.
  if (j.is_number()) {
    v = Int(jsonx::WholeNumber<int64_t>(j));
    return;
  }
  // A JSON null dumps as null, which is no number, so it throws too.
  if (Error e = v.UnmarshalJSON(j.dump())) throw std::runtime_error(e.Message());
}

void to_json(Json& j, const StringArray& v) {
  if (!v.IsSet()) {
    j = nullptr;
    return;
  }
  j = v.Value();
}

void from_json(const Json& j, StringArray& v) {
  if (Error e = v.UnmarshalJSON(j.dump())) throw std::runtime_error(e.Message());
}

}  // namespace orvane::sdk
