// A 64-bit id that arrives either as a JSON number or as a number in quotes,
// and is always written as a bare number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/core/error.h"
#include "libs/core/json.h"

namespace orvane::bigint {

class BigInt {
 public:
  BigInt() = default;
  int64_t Int64() const { return v_; }
  std::string String() const { return std::to_string(v_); }
  std::string MarshalJSON() const { return String(); }
  // Accepts a bare or quoted signed decimal; on failure the value is kept.
  Error UnmarshalJSON(std::string_view bytes);
  bool operator==(const BigInt&) const = default;

 private:
  friend BigInt NewBigInt(int64_t v);
  int64_t v_ = 0;
};

BigInt NewBigInt(int64_t v);

void to_json(Json& j, const BigInt& b);
// A JSON number or a quoted number; anything else throws (DecodeJson turns
// that into an error). Null fields are skipped by the record decoder, so an
// absent id stays 0.
void from_json(const Json& j, BigInt& b);

}  // namespace orvane::bigint
