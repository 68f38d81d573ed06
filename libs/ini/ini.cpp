#include "libs/ini/ini.h"

#include <re2/re2.h>

#include <string_view>

#include "libs/log/log.h"

namespace orvane::libs::ini {

const Error NotFound = Error::Sentinel("not found");
const Error ErrSyntax = Error::Sentinel("invalid syntax");

namespace {

// RE2 matches in linear time, so no line can make parsing blow up,
// however it is built.
const RE2& sectionPattern() {
  static const RE2 re(R"re(^ *\[ *([0-9a-zA-Z_-]+) *\] *$)re");
  return re;
}
const RE2& keyValuePattern() {
  static const RE2 re(R"re(^ *(\w+) *= *"?((([0-9a-zA-Z_-])+ *)+)"? *$)re");
  return re;
}

constexpr size_t kMaxLine = 65536;

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isComment(std::string_view line) {
  return line.starts_with("//") || line.starts_with(';') || line.starts_with('#');
}

}  // namespace

Result<bool> Value::Bool() const {
  std::string_view s = str_;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(Error::WrapWithMessage(ErrSyntax, "parsing \"" + std::string(s) + "\": invalid syntax"));
}

void File::parseLocked() {
  static const Logger logger = NewLogger("ini");
  std::map<std::string, std::map<std::string, Value>> values;
  std::string current;
  values[current];
  // Keys under a section header that could not be read belong to no
  // section we know: they are skipped rather than credited to the one
  // before.
  bool inBadSection = false;
  std::string_view rest = content_;
  // A byte-order mark that some editors put in front of the text.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.size() > kMaxLine) break;
    std::string_view line = trimSpace(raw);
    if (line.empty() || isComment(line)) continue;
    std::string name, value;
    re2::StringPiece text(line.data(), line.size());
    if (RE2::FullMatch(text, sectionPattern(), &name)) {
      current = name;
      values[current];
      inBadSection = false;
    } else if (RE2::FullMatch(text, keyValuePattern(), &name, &value)) {
      if (!inBadSection) values[current][name] = Value(value);
    } else {
      // One line this reader cannot take (a dotted value such as an address
      // or a path) must not switch off every other setting of the file.
      if (line.starts_with('[')) inBadSection = true;
      logger.Warningf("cannot parse line, skipped: %v", line);
    }
  }
  values_ = std::move(values);
}

Result<bool> File::QueryBool(const std::string& section, const std::string& key, std::optional<bool> def) {
  std::lock_guard lock(mu_);
  if (!values_) parseLocked();
  auto sec = values_->find(section);
  if (sec != values_->end()) {
    auto it = sec->second.find(key);
    if (it != sec->second.end()) return it->second.Bool();
  }
  if (def) return *def;
  return Fail(NotFound);
}

}  // namespace orvane::libs::ini
