// JSON conventions of the code base.
//
// Records are written with `ordered_json`, so fields come out in declared
// order. Reading matches keys without regard to case, ignores unknown keys
// and leaves missing (or null) fields at their zero value, which is what the
// peers' encoders expect. 64-bit integers stay exact. Invalid UTF-8 is
// replaced, never thrown.
//
// Declare a record's JSON form beside it:
//   struct Foo { int64_t Id = 0; std::string Name; };
//   ORVANE_JSON(Foo, Id, Name)
#pragma once

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "libs/core/error.h"

namespace orvane {

using Json = nlohmann::ordered_json;

namespace jsonx {

// The member of object `j` whose key equals `key`, comparing ASCII letters
// without regard to case; an exact match wins. Null when there is none.
const Json* Find(const Json& j, std::string_view key);

template <typename T>
void Put(Json& j, const char* key, const T& v) {
  j[key] = v;
}

// An integer type that holds numbers (bool and the character types do not).
template <typename T>
inline constexpr bool isIntegerField =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

// A JSON value that an integer field cannot take. The text names the field
// (once a reader knows it) and the rule, never the value: bodies and records
// can hold secrets.
class NumberError : public std::runtime_error {
 public:
  explicit NumberError(std::string rule) : std::runtime_error(rule), rule_(std::move(rule)) {}
  NumberError(const std::string& field, const NumberError& inner)
      : std::runtime_error(field + (inner.field_.empty() ? "" : "." + inner.field_) + ": " + inner.rule_),
        field_(field + (inner.field_.empty() ? "" : "." + inner.field_)),
        rule_(inner.rule_) {}

 private:
  std::string field_;
  std::string rule_;
};

// The one way an integer leaves a JSON value, wherever the value came from
// (a stored record, the service, the control API): a number whose value is
// whole and fits T. A fraction, a value T cannot hold (converting it would be
// undefined), a bool, a text or null is a NumberError, never a cut, wrapped
// or guessed value. 2.0 and 1e3 are whole numbers and are taken; a number
// written with a fraction or exponent is taken only up to 2^53.
template <typename T, typename BasicJson>
T WholeNumber(const BasicJson& j) {
  static_assert(isIntegerField<T>);
  switch (j.type()) {
    case nlohmann::detail::value_t::number_integer: {
      const auto i = *j.template get_ptr<const typename BasicJson::number_integer_t*>();
      if (std::in_range<T>(i)) return static_cast<T>(i);
      break;
    }
    case nlohmann::detail::value_t::number_unsigned: {
      const auto u = *j.template get_ptr<const typename BasicJson::number_unsigned_t*>();
      if (std::in_range<T>(u)) return static_cast<T>(u);
      break;
    }
    case nlohmann::detail::value_t::number_float: {
      const double d = static_cast<double>(*j.template get_ptr<const typename BasicJson::number_float_t*>());
      // Beyond 2^53 the parser has already rounded the text to a nearby
      // double (-9223372036854775809 reads as -2^63), so only the range in
      // which every whole number is exact is taken. The bounds are powers of
      // two, exact as doubles; NaN fails every comparison.
      const double exact = std::ldexp(1.0, std::numeric_limits<double>::digits);
      const double lo = static_cast<double>(std::numeric_limits<T>::min());
      const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
      if (d >= lo && d < hi && std::fabs(d) <= exact && std::trunc(d) == d) return static_cast<T>(d);
      break;
    }
    default:
      break;
  }
  throw NumberError("a whole number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
                    std::to_string(std::numeric_limits<T>::max()) + " is required");
}

template <typename T>
void Take(const Json& j, const char* key, T& v) {
  const Json* f = Find(j, key);
  if (f == nullptr || f->is_null()) return;
  try {
    f->get_to(v);
  } catch (const NumberError& e) {
    throw NumberError(key, e);
  }
}

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string SanitizeUtf8(std::string_view in);

// Whether two keys are equal when ASCII letters are compared without regard
// to case.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// One field of a record's JSON form: its key and the member that holds it.
// `Present`, when given, is raised when the key carries a value other than
// null.
template <typename C, typename M>
struct FieldRef {
  std::string_view Name;
  M C::*Member;
  bool C::*Present;
};

template <typename C, typename M>
constexpr FieldRef<C, M> Field(std::string_view name, M C::*member, bool C::*present = nullptr) {
  return {name, member, present};
}

// Names exactly one record type when looking up its field list, so that a
// type derived from a record (with a reader of its own) never borrows its
// base's list.
template <typename T>
struct Tag {};

// A record whose fields are listed (by ORVANE_JSON, or beside a reader
// written by hand that reads the same keys the same way): text can then be
// read straight into it.
template <typename T>
concept hasFields = requires { orvaneJsonFields(Tag<T>{}); };

// Reads text straight into a record without building a tree. False when the
// text holds anything this reader leaves to the tree (malformed or invalid
// UTF-8 text, a repeated key, a number with a fraction or out of range, a
// value of the wrong type, a field type it does not know): `out` is then
// left part-filled and the caller decodes through the tree instead, which
// gives every error its text.
template <typename T>
bool ReadRecord(std::string_view text, T& out);

}  // namespace jsonx

// Serialises with invalid UTF-8 replaced; `indent` < 0 gives the compact form.
std::string EncodeJson(const Json& j, int indent = -1);

// Parses text; invalid UTF-8 is replaced first.
Result<Json> ParseJson(std::string_view text);

namespace jsonx {
// Parses text into a tree and the tree into a record.
template <typename T>
Result<T> DecodeByTree(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  try {
    T out{};
    j->get_to(out);
    return out;
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}
}  // namespace jsonx

// Parses text into a record; a type mismatch is an error, never a throw.
// A record with a field list is read straight from the text (every reply of
// the service is read here, several per file, and building the tree cost
// more than the rest of the decoding); whatever that reader leaves, and every
// error, goes through the tree, so both give the same record.
template <typename T>
Result<T> DecodeJson(std::string_view text) {
  if constexpr (jsonx::hasFields<T>) {
    try {
      T out{};
      if (jsonx::ReadRecord(text, out)) return out;
    } catch (const std::exception&) {
      // Out of memory, say: the tree gives the error its text.
    }
  }
  return jsonx::DecodeByTree<T>(text);
}

template <typename T>
Result<T> FromJson(const Json& j) {
  try {
    T out{};
    j.get_to(out);
    return out;
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

template <typename T>
std::string ToJsonText(const T& v, int indent = -1) {
  return EncodeJson(Json(v), indent);
}

}  // namespace orvane

// Every integer read from any of our JSON values goes through WholeNumber,
// also inside lists, maps and nested records and in hand-written readers
// that call get<int64_t>(). Writing is unchanged.
namespace nlohmann {
template <typename T>
struct adl_serializer<T, std::enable_if_t<::orvane::jsonx::isIntegerField<T>>> {
  template <typename BasicJson>
  static void from_json(const BasicJson& j, T& v) {
    v = ::orvane::jsonx::WholeNumber<T>(j);
  }
  template <typename BasicJson>
  static void to_json(BasicJson& j, T v) noexcept {
    ::nlohmann::to_json(j, v);
  }
};
}  // namespace nlohmann

#define ORVANE_JSON_PUT_FIELD(f) ::orvane::jsonx::Put(j, #f, t.f);
#define ORVANE_JSON_TAKE_FIELD(f) ::orvane::jsonx::Take(j, #f, t.f);
#define ORVANE_JSON_FIELD_REF(f) ::orvane::jsonx::Field(#f, &orvaneJsonSelf::f),

// Defines to_json/from_json for a record with the given fields, in order.
#define ORVANE_JSON(Type, ...)                                                   \
  inline void to_json(::orvane::Json& j, const Type& t) {                        \
    j = ::orvane::Json::object();                                                 \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(ORVANE_JSON_PUT_FIELD, __VA_ARGS__)) \
  }                                                                               \
  inline void from_json(const ::orvane::Json& j, Type& t) {                      \
    if (!j.is_object()) throw std::runtime_error("expected an object for " #Type); \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(ORVANE_JSON_TAKE_FIELD, __VA_ARGS__)) \
  }                                                                               \
  [[maybe_unused]] constexpr auto orvaneJsonFields(::orvane::jsonx::Tag<Type>) {  \
    using orvaneJsonSelf = Type;                                                  \
    return std::tuple{NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(ORVANE_JSON_FIELD_REF, __VA_ARGS__))}; \
  }

#include "libs/core/json_reader.h"
