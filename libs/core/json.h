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
#include <type_traits>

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

// Throws when `f` is a fractional number that an integer of type T cannot
// hold: converting it would be undefined behaviour, and a peer that sends
// 1e40 for a count or an id has sent a broken record.
template <typename T>
void checkIntegerRange(const Json& f) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!f.is_number_float()) return;
    const double d = f.get<double>();
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (!(d >= lo && d < hi)) throw std::out_of_range("number out of range");
  }
}

template <typename T>
void Take(const Json& j, const char* key, T& v) {
  const Json* f = Find(j, key);
  if (f == nullptr || f->is_null()) return;
  checkIntegerRange<T>(*f);
  f->get_to(v);
}

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string SanitizeUtf8(std::string_view in);

}  // namespace jsonx

// Serialises with invalid UTF-8 replaced; `indent` < 0 gives the compact form.
std::string EncodeJson(const Json& j, int indent = -1);

// Parses text; invalid UTF-8 is replaced first.
Result<Json> ParseJson(std::string_view text);

// Parses text into a record; a type mismatch is an error, never a throw.
template <typename T>
Result<T> DecodeJson(std::string_view text) {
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

#define ORVANE_JSON_PUT_FIELD(f) ::orvane::jsonx::Put(j, #f, t.f);
#define ORVANE_JSON_TAKE_FIELD(f) ::orvane::jsonx::Take(j, #f, t.f);

// Defines to_json/from_json for a record with the given fields, in order.
#define ORVANE_JSON(Type, ...) ORVANE_JSON_READ_BY(Type, ORVANE_JSON_TAKE_FIELD, __VA_ARGS__)

// The same, with each field read by TAKE(field) (for records whose fields
// are bound by stricter rules).
#define ORVANE_JSON_READ_BY(Type, TAKE, ...)                                     \
  inline void to_json(::orvane::Json& j, const Type& t) {                        \
    j = ::orvane::Json::object();                                                 \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(ORVANE_JSON_PUT_FIELD, __VA_ARGS__)) \
  }                                                                               \
  inline void from_json(const ::orvane::Json& j, Type& t) {                      \
    if (!j.is_object()) throw std::runtime_error("expected an object for " #Type); \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(TAKE, __VA_ARGS__))                  \
  }
