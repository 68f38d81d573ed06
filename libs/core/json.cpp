#include "libs/core/json.h"
#include "libs/core/utf8.h"

namespace orvane {
namespace jsonx {

const Json* Find(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it != j.end()) return &*it;
  for (auto i = j.begin(); i != j.end(); ++i) {
    if (EqualFoldAscii(i.key(), key)) return &i.value();
  }
  return nullptr;
}

std::string SanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  static const char kReplacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < in.size()) {
    const size_t len = Utf8SequenceLength(in, i);
    if (len != 0) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

}  // namespace jsonx

std::string EncodeJson(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text) {
  // The parser refuses ill-formed UTF-8, so text it accepts as it stands
  // reads the same as its cleaned copy; only the rest is cleaned first.
  Json direct = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!direct.is_discarded()) return direct;
  try {
    return Json::parse(jsonx::SanitizeUtf8(text));
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

}  // namespace orvane
