// The message catalogue.
//
// User-facing texts are written in the code as Chinese sentences; the
// sentence is the key, and Tr turns it into the process language ("zh-CN"
// by default, "en-US" or "fr-FR"). A key without a text in that language
// comes back unchanged. Log texts are not translated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/fmtv/fmtv.h"

namespace orvane::i18n {

struct Sentence {
  std::string_view key;
  std::string_view zh;  // "zh-CN"
  std::string_view en;  // "en-US"
  std::string_view fr;  // "fr-FR"; empty when there is none
};

// Every entry, in catalogue order.
const std::vector<Sentence>& Catalogue();

// "zh_cn", "ZH-cn" -> "zh-CN": split at the first "_" (else the first "-"),
// lower-case before, upper-case after. Without a separator: "".
std::string formatLang(std::string_view lang);

// Sets the process language to formatLang(lang) and returns it; an empty
// value changes nothing and returns "". Safe against concurrent Tr.
std::string SetLang(std::string_view lang);
// The process language.
std::string Lang();

// The text of `msg` in `lang` (already formatted), or msg itself. The view
// points into the catalogue or into msg.
std::string_view Lookup(std::string_view msg, std::string_view lang);

// The text of the key in the process language, or the key itself.
std::string Tr(std::string_view msg);
// The same in the language given (passed through formatLang first).
std::string Tr(std::string_view msg, std::string_view lang);

// Tr in the process language, then filled with the values (%v and friends).
template <typename... A>
std::string TrFmt(std::string_view msg, const A&... args) {
  return libs::Sprintf(Lookup(msg, Lang()), args...);
}

}  // namespace orvane::i18n
