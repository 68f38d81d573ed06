#include "internal/pkg/sync/twoway/conflict_file.h"

#include <re2/re2.h>

#include <ctime>
#include <memory>
#include <vector>

#include "internal/pkg/i18n/i18n.h"
#include "libs/core/error.h"

namespace orvane::sync {

namespace {

constexpr std::string_view kMarks[] = {R"(\(文件冲突-.*\))", R"(\(file-conflict-.*\))"};

// Names are matched as bytes: a name that is not valid UTF-8 must still be
// handled, and every piece of these patterns except ".*" is literal, so the
// byte view gives the same answers as the character view.
RE2::Options byteOptions() {
  RE2::Options o(RE2::Latin1);
  o.set_log_errors(false);
  return o;
}

const std::vector<std::unique_ptr<RE2>>& conflictRegexpList() {
  static const std::vector<std::unique_ptr<RE2>> list = [] {
    std::vector<std::unique_ptr<RE2>> v;
    for (auto m : kMarks) {
      auto re = std::make_unique<RE2>(m, byteOptions());
      if (!re->ok()) AssertFail("conflict pattern does not compile: " + re->error());
      v.push_back(std::move(re));
    }
    return v;
  }();
  return list;
}

// Where the mark goes: before the last ".", unless that "." starts the name
// (".profile") or there is none; then at the end.
size_t markPosition(std::string_view filename) {
  size_t d = filename.rfind('.');
  if (d == std::string_view::npos || d == 0) return filename.size();
  return d;
}

}  // namespace

std::string createConflictName(std::string_view filename, std::string_view /*username*/, int64_t modTime) {
  time_t t = static_cast<time_t>(modTime);
  struct tm tm {};
  localtime_r(&t, &tm);
  char when[64];
  snprintf(when, sizeof when, "%04d-%02d-%02d_%02d_%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string mark = i18n::TrFmt("(文件冲突-%v)", std::string_view(when));
  size_t d = markPosition(filename);
  std::string out(filename.substr(0, d));
  out += mark;
  out += filename.substr(d);
  return out;
}

std::function<bool(std::string_view)> createConflictNameMatcher(std::string_view filename) {
  size_t d = markPosition(filename);
  std::string head = RE2::QuoteMeta(re2::StringPiece(filename.data(), d));
  std::string tail = RE2::QuoteMeta(re2::StringPiece(filename.data() + d, filename.size() - d));
  std::vector<std::shared_ptr<const RE2>> patterns;
  for (auto m : kMarks) {
    auto re = std::make_shared<const RE2>(head + std::string(m) + tail, byteOptions());
    if (!re->ok()) AssertFail("conflict matcher does not compile: " + re->error());
    patterns.push_back(std::move(re));
  }
  return [patterns = std::move(patterns)](std::string_view name) {
    const re2::StringPiece in(name.data(), name.size());
    for (const auto& re : patterns) {
      // The whole name: the copy of "xa.txt" is no copy of "a.txt".
      if (RE2::FullMatch(in, *re)) return true;
    }
    return false;
  };
}

bool isConflictFile(std::string_view name) {
  const re2::StringPiece in(name.data(), name.size());
  for (const auto& re : conflictRegexpList()) {
    if (RE2::PartialMatch(in, *re)) return true;
  }
  return false;
}

}  // namespace orvane::sync
