// printf-style formatting with value verbs (%v and friends).
//
// The user-facing texts of the message catalogue and the log lines are
// written with these verbs, so their output has to be predictable byte for
// byte. Arguments of mixed types are captured as `Arg` values and formatted
// by one small interpreter:
//
//   %v   the value in its plain form: numbers in decimal (floats shortest),
//        texts unchanged, an error as its message ("<nil>" for success),
//        records as {v1 v2}, lists as [a b]
//   %+v  records with field names: {Name:v1 Size:v2}
//   %d %b %o %x %X %c %q %U   integers (%x of a text: hex of its bytes)
//   %s %q                     texts (%q quotes with escapes; %+q ASCII only)
//   %e %f %g (with precision, e.g. %.2f)   floats
//   %t   bools;  %p pointers;  %T the argument's type name;  %% a percent sign
// Flags "-", "+", "#", " ", "0", a width and a precision work as in C.
//
// Mismatches never crash: a missing argument prints "%!v(MISSING)", a verb
// that does not fit its argument "%!d(string=abc)", arguments left over
// "%!(EXTRA int=1, string=x)", a lone "%" at the end "%!(NOVERB)".
//
// Accepted argument types: integers, floats, bool, char, enums (as their
// number), anything convertible to std::string_view, orvane::Error,
// std::exception (its what()), any type with a `String()` member, pointers,
// ranges of accepted types, and records that convert to orvane::Json
// (to_json beside them).
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/core/error.h"
#include "libs/core/json.h"

namespace orvane::libs {

// One captured argument. Texts given as views are not copied: an Arg must
// not outlive the call it was made for.
class Arg {
 public:
  enum class Kind : uint8_t { Int, Uint, Float, Bool, Char, Str, Err, Record, List, Ptr };

  template <typename T>
  Arg(const T& v);  // NOLINT(google-explicit-constructor): built implicitly from call arguments

  Kind kind() const { return kind_; }
  // Type name used in the "%!verb(type=value)" diagnostics.
  const char* type() const { return type_; }

  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  const void* p() const { return p_; }
  std::string_view str() const { return owns_ ? std::string_view(owned_) : view_; }
  const Error& err() const { return err_; }
  const Json& json() const { return *json_; }
  const std::vector<Arg>& list() const { return list_; }

 private:
  Arg() = default;
  static Arg OwnedText(std::string s, const char* type);

  Kind kind_ = Kind::Int;
  const char* type_ = "";
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  const void* p_ = nullptr;
  bool owns_ = false;
  std::string_view view_;
  std::string owned_;
  Error err_;
  std::shared_ptr<const Json> json_;
  std::vector<Arg> list_;
};

// Appends the formatted text to `out`.
void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args);
// Operands in their %v form; a space between two operands when neither is a text.
void AppendPrint(std::string& out, std::span<const Arg> args);
// Operands in their %v form, always separated by one space, then a newline.
void AppendPrintln(std::string& out, std::span<const Arg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    AppendFormat(out, format, {});
  } else {
    const Arg captured[] = {Arg(args)...};
    AppendFormat(out, format, captured);
  }
  return out;
}

template <typename... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const Arg captured[] = {Arg(args)...};
    AppendPrint(out, captured);
  }
  return out;
}

template <typename... A>
std::string Sprintln(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    out.push_back('\n');
  } else {
    const Arg captured[] = {Arg(args)...};
    AppendPrintln(out, captured);
  }
  return out;
}

// ---- capture of the argument types ---------------------------------------

namespace fmtv_detail {

template <typename T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
constexpr bool Supported();

template <typename T>
concept ArgRange = std::ranges::input_range<const T> && !TextLike<T> && !Stringer<T> &&
                   Supported<std::remove_cvref_t<std::ranges::range_reference_t<const T>>>();

template <typename T>
constexpr bool Supported() {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || TextLike<T> || Stringer<T> ||
                std::is_same_v<T, Error> || std::is_base_of_v<std::exception, T> || std::is_pointer_v<T> ||
                std::is_null_pointer_v<T>) {
    return true;
  } else if constexpr (std::ranges::input_range<const T>) {
    return Supported<std::remove_cvref_t<std::ranges::range_reference_t<const T>>>() ||
           std::is_constructible_v<Json, const T&>;
  } else {
    return std::is_constructible_v<Json, const T&>;
  }
}

template <typename T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

}  // namespace fmtv_detail

template <typename T>
Arg::Arg(const T& v) {
  using namespace fmtv_detail;
  static_assert(Supported<T>(), "type cannot be formatted: give it a String() member or to_json");
  if constexpr (std::is_same_v<T, bool>) {
    kind_ = Kind::Bool;
    type_ = "bool";
    b_ = v;
  } else if constexpr (std::is_same_v<T, char>) {
    kind_ = Kind::Char;
    type_ = "char";
    i_ = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) {
      kind_ = Kind::Int;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<uint64_t>(v);
    }
    type_ = IntTypeName<U>();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    kind_ = Kind::Int;
    type_ = IntTypeName<T>();
    i_ = v;
  } else if constexpr (std::is_integral_v<T>) {
    kind_ = Kind::Uint;
    type_ = IntTypeName<T>();
    u_ = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    kind_ = Kind::Float;
    type_ = sizeof(T) == 4 ? "float32" : "float64";
    f_ = static_cast<double>(v);
  } else if constexpr (std::is_null_pointer_v<T>) {
    kind_ = Kind::Ptr;
    type_ = "nil";
  } else if constexpr (TextLike<T>) {
    kind_ = Kind::Str;
    type_ = "string";
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        kind_ = Kind::Ptr;  // a null C string prints as <nil>, never dereferenced
        return;
      }
    }
    view_ = std::string_view(v);
  } else if constexpr (std::is_pointer_v<T>) {
    kind_ = Kind::Ptr;
    type_ = "pointer";
    p_ = static_cast<const void*>(v);
  } else if constexpr (std::is_same_v<T, Error>) {
    kind_ = Kind::Err;
    type_ = "error";
    err_ = v;
  } else if constexpr (Stringer<T>) {
    *this = OwnedText(std::string(v.String()), "stringer");
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    *this = OwnedText(std::string(v.what()), "exception");
  } else if constexpr (ArgRange<T>) {
    kind_ = Kind::List;
    type_ = "list";
    for (const auto& e : v) list_.emplace_back(e);
  } else {
    kind_ = Kind::Record;
    type_ = "record";
    try {
      json_ = std::make_shared<const Json>(v);
    } catch (const std::exception& e) {
      *this = OwnedText(std::string("%!(BADRECORD ") + e.what() + ")", "record");
    }
  }
}

}  // namespace orvane::libs
