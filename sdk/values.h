// JSON values the service sends in loose forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/json.h"

namespace orvane::sdk {

// A 64-bit number that may also arrive as a quoted number ("123").
class Int {
 public:
  Int() = default;
  explicit Int(int64_t v) : v_(v) {}
  int64_t Int64() const { return v_; }
  std::string String() const { return std::to_string(v_); }
  // Reads the JSON text; on failure the value is left as it was.
  Error UnmarshalJSON(std::string_view text);
  bool operator==(const Int&) const = default;

 private:
  int64_t v_ = 0;
};

// A list of texts that may also arrive as one string holding the JSON list.
class StringArray {
 public:
  StringArray() = default;
  explicit StringArray(std::vector<std::string> v) : data_(std::move(v)) {}
  // The list; empty for no value.
  std::vector<std::string> Value() const { return data_.value_or(std::vector<std::string>{}); }
  // The JSON form; "null" for a list that was never set.
  std::string String() const;
  bool IsSet() const { return data_.has_value(); }
  Error UnmarshalJSON(std::string_view text);

 private:
  std::optional<std::vector<std::string>> data_;  // nullopt: never set (JSON null)
};

// "[]" when there is no value at all, else the value's String().
std::string String(const StringArray* v);

// JSON conversions (throw on a malformed value, which fails the decoding of
// the whole reply like any other type mismatch).
void to_json(Json& j, const Int& v);
void from_json(const Json& j, Int& v);
void to_json(Json& j, const StringArray& v);
void from_json(const Json& j, StringArray& v);

}  // namespace orvane::sdk
