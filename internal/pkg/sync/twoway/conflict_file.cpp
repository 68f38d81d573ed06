#include "internal/pkg/sync/twoway/conflict_file.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/local_fs.h"
#include "libs/core/error.h"
#include "libs/core/utf8.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

namespace {

constexpr std::string_view kMarks[] = {R"(\(文件冲突-.*\))", R"(\(file-conflict-.*\))"};
// isConflictFile answers a name without "(" at once.
static_assert(std::all_of(std::begin(kMarks), std::end(kMarks), [](std::string_view m) { return m.starts_with(R"(\()"); }));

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

// The start of `stem` that leaves room for `rest` after it: the whole name
// fits in the bytes a local file system stores and in the weight the
// service takes. Cut on a character boundary; a byte that belongs to no
// valid sequence counts as a character (of the weight of the U+FFFD it
// stands for), as filenameWeight reads it.
std::string_view fittedStem(std::string_view stem, std::string_view rest) {
  if (stem.size() + rest.size() > kMaxNameBytes || filenameWeight(stem) + filenameWeight(rest) > kMaxFilenameWeight) {
    const size_t roomBytes = rest.size() < kMaxNameBytes ? kMaxNameBytes - rest.size() : 0;
    const int restWeight = filenameWeight(rest);
    const int roomWeight = restWeight < kMaxFilenameWeight ? kMaxFilenameWeight - restWeight : 0;
    size_t n = 0;
    int weight = 0;
    while (n < stem.size()) {
      const size_t len = Utf8SequenceLength(stem, n);
      const size_t step = len == 0 ? 1 : len;
      const int w = filenameWeight(stem.substr(n, step));
      if (n + step > roomBytes || weight + w > roomWeight) break;
      n += step;
      weight += w;
    }
    return stem.substr(0, n);
  }
  return stem;
}

// Whether a name is so long that its stem may have been cut to fit: it
// then lacks less than one character of either limit.
bool atLengthLimit(std::string_view name) {
  return name.size() + 4 > kMaxNameBytes || filenameWeight(name) + 2 > kMaxFilenameWeight;
}

std::shared_ptr<const RE2> compileMatcher(const std::string& pattern) {
  auto re = std::make_shared<const RE2>(pattern, byteOptions());
  if (!re->ok()) AssertFail("conflict matcher does not compile: " + re->error());
  return re;
}

}  // namespace

std::string createConflictName(std::string_view filename, std::string_view /*username*/, int64_t modTime, int n) {
  time_t t = static_cast<time_t>(modTime);
  struct tm tm {};
  localtime_r(&t, &tm);
  char when[64];
  snprintf(when, sizeof when, "%04d-%02d-%02d_%02d_%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string stamp = when;
  if (n > 1) stamp += "-" + std::to_string(n);
  const size_t d = markPosition(filename);
  const std::string rest = i18n::TrFmt("(文件冲突-%v)", stamp) + std::string(filename.substr(d));
  return std::string(fittedStem(filename.substr(0, d), rest)) + rest;
}

Result<std::string> freeConflictName(const std::string& planned, std::string_view filename, int64_t modTime,
                                     const conflictNameTaken& taken) {
  // Far more copies than a user makes of one version within a second.
  constexpr int kMaxNumbered = 100;
  for (int n = 1; n <= kMaxNumbered; ++n) {
    std::string name = n == 1 ? planned : createConflictName(filename, "", modTime, n);
    auto isTaken = taken(name);
    if (!isTaken) return Fail(isTaken.error());
    if (!*isTaken) return name;
  }
  return Fail(Error(libs::Sprintf("no free name for another conflict copy of %v", std::string(filename))));
}

std::function<bool(std::string_view)> createConflictNameMatcher(std::string_view filename) {
  const size_t d = markPosition(filename);
  std::string head(filename.substr(0, d));
  const std::string quotedHead = RE2::QuoteMeta(re2::StringPiece(head.data(), head.size()));
  const std::string tail = RE2::QuoteMeta(re2::StringPiece(filename.data() + d, filename.size() - d));
  std::vector<std::shared_ptr<const RE2>> whole, markAndTail;
  for (auto m : kMarks) {
    whole.push_back(compileMatcher(quotedHead + std::string(m) + tail));
    markAndTail.push_back(compileMatcher(std::string(m) + tail));
  }
  return [head = std::move(head), whole = std::move(whole), markAndTail = std::move(markAndTail)](std::string_view name) {
    auto matches = [](std::string_view text, const std::vector<std::shared_ptr<const RE2>>& patterns) {
      const re2::StringPiece in(text.data(), text.size());
      for (const auto& re : patterns) {
        // The whole name: the copy of "xa.txt" is no copy of "a.txt".
        if (RE2::FullMatch(in, *re)) return true;
      }
      return false;
    };
    if (matches(name, whole)) return true;
    // The copy of a long name carries the stem cut as createConflictName
    // cuts it for that mark.
    if (!atLengthLimit(name)) return false;
    size_t common = 0;
    while (common < head.size() && common < name.size() && head[common] == name[common]) ++common;
    for (size_t k = std::min(common, head.size() - 1); k > 0; --k) {
      const std::string_view rest = name.substr(k);
      if (fittedStem(head, rest).size() == k && matches(rest, markAndTail)) return true;
    }
    return false;
  };
}

bool isConflictFile(std::string_view name) {
  // Every mark begins with "(": a name without one is no copy, and most
  // names are not, so they are answered without the patterns.
  if (name.find('(') == std::string_view::npos) return false;
  const re2::StringPiece in(name.data(), name.size());
  for (const auto& re : conflictRegexpList()) {
    if (RE2::PartialMatch(in, *re)) return true;
  }
  return false;
}

structs::DbFileInfo plannedConflictCopy(const structs::RemoteFileInfo& remote, const structs::Path& copy,
                                        const std::string& of) {
  structs::DbFileInfo r;
  r.FileType = structs::FileTypeFile;
  r.Path = copy;
  r.Filename = copy.GetFileName();
  r.Size = remote.Size;
  r.Hash = remote.Hash;
  r.FileID = remote.FileID;
  r.VersionID = remote.VersionID;
  r.RemoteModTime = remote.ModTime;
  r.ParentFileID = remote.ParentFileID;
  r.Conflict = of;
  r.ExtraData.PluginDLP.Encrypted = remote.ExtraAttribute.Encrypted;
  return r;
}

bool isPlannedConflictCopy(const structs::DbFileInfo& record) {
  return record.IsValid() && !record.IsDir() && record.FileID > 0 && record.Inode == 0 && record.LocalModTime == 0 &&
         !record.Conflict.empty() && isConflictFile(record.Filename);
}

}  // namespace orvane::sync
