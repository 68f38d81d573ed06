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
  // A number is read as every integer of our JSON is; a quoted number is
  // this type's own text form.
  if (j.is_number()) {
    b = NewBigInt(jsonx::WholeNumber<int64_t>(j));
    return;
  }
  const std::string raw = j.is_string() ? "\"" + j.get<std::string>() + "\"" : j.dump();
  if (Error e = b.UnmarshalJSON(raw)) throw std::invalid_argument(e.Message());
}

}  // namespace orvane::bigint
