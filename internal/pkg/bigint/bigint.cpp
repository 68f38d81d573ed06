#include "internal/pkg/bigint/bigint.h"

#include <charconv>
#include <stdexcept>

namespace orvane::bigint {

BigInt NewBigInt(int64_t v) {
  BigInt b;
  b.v_ = v;
  return b;
}

Error BigInt::UnmarshalJSON(std::string_view s) {
  std::string_view text = s;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);  // an explicit plus sign is allowed
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.front() == '-' && digits.size() == 1) || (text.size() != digits.size() && digits.front() == '-')) {
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Error("strconv.ParseInt: parsing \"" + std::string(text) + "\": " + why);
  }
  v_ = v;
  return {};
}

void to_json(Json& j, const BigInt& b) { j = b.Int64(); }

void from_json(const Json& j, BigInt& b) {
  std::string raw;
  if (j.is_number_integer()) {
    raw = j.dump();
  } else if (j.is_string()) {
    raw = "\"" + j.get<std::string>() + "\"";
  } else {
    raw = j.dump();
  }
  if (Error e = b.UnmarshalJSON(raw)) throw std::invalid_argument(e.Message());
}

}  // namespace orvane::bigint
