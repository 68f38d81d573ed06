// Which names are never synchronised.
//
// A judge combines three rule sets: the reserved Windows device names, a
// fixed list of temporary and system file patterns, and the patterns the
// user configured for the folder. Each folder builds its own judge from its
// configuration; DefaultIgnoreFileJudge (no user patterns) serves where no
// folder is at hand. Judges are immutable and safe to share between threads.
//
// Ignoring is made visible: every ignored name is logged (verbosity 10, or
// 20 for the folder's own state and temporary files) together with the rule
// that hid it, and a pass can count what it ignored through
// newCountingIgnoreFileJudge.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/error.h"
#include "libs/log/log.h"

namespace re2 {
class RE2;
}

namespace orvane::sync {

class IgnoreFileJudge {
 public:
  virtual ~IgnoreFileJudge() = default;
  // `filename` is an entry name or a folder-relative path, as the caller has
  // it. Never fails.
  virtual bool IsIgnored(std::string_view filename) const = 0;
};

// The reserved device names, in order.
const std::vector<std::string>& windowsReserveNames();
// The built-in patterns, in order, exactly as written in the rule list.
const std::vector<std::string>& builtInFilterPatterns();

// The pattern a user entry stands for (see the .cpp for the three forms),
// or empty for an entry that is empty or white space only. The result may
// still fail to compile.
std::string userFilterPattern(std::string_view entry);

// A user entry that was left out because its pattern does not compile.
struct SkippedFilter {
  std::string entry;
  std::string reason;
};

// The first user entry whose pattern does not compile, if any: what a judge
// built from `filters` would skip. Lets a caller refuse such a list before
// it is put to use.
std::optional<SkippedFilter> firstInvalidFilter(const std::vector<std::string>& filters);

class ignoreFileJudeImpl final : public IgnoreFileJudge {
 public:
  ignoreFileJudeImpl(const std::vector<std::string>& filters, libs::Logger logger);
  ~ignoreFileJudeImpl() override;

  bool IsIgnored(std::string_view filename) const override;

  // User entries that were skipped because they do not form a valid
  // pattern; each was also logged as a warning when the judge was built.
  const std::vector<SkippedFilter>& Skipped() const { return skipped_; }

 private:
  // The first pattern, in list order, that matches anywhere in the name.
  const re2::RE2* firstMatch(std::string_view filename) const;

  std::vector<std::unique_ptr<re2::RE2>> builtInFilters_;
  std::vector<std::unique_ptr<re2::RE2>> userProvideFilters_;
  // All the patterns above in one matcher, so a name is read once rather
  // than once per pattern; null when they could not be combined.
  struct combined;
  std::unique_ptr<combined> all_;
  std::vector<std::string> windowsReserves_;
  libs::Logger logger_;
  std::vector<SkippedFilter> skipped_;
};

// Builds a judge from a folder's FilterByNames. An entry whose pattern does
// not compile is skipped and reported (a warning naming the entry and the
// reason); the other entries keep their meaning.
std::shared_ptr<ignoreFileJudeImpl> newIgnoreFileJudge(const std::vector<std::string>& filters);
std::shared_ptr<ignoreFileJudeImpl> newIgnoreFileJudge(const std::vector<std::string>& filters,
                                                        libs::Logger logger);

// The process-wide judge without user patterns.
const IgnoreFileJudge& DefaultIgnoreFileJudge();

// A judge that asks `inner` and counts the inputs it ignored, so that a pass
// can report how many entries its rules hid. Safe to use from many threads.
class countingIgnoreFileJudge final : public IgnoreFileJudge {
 public:
  explicit countingIgnoreFileJudge(std::shared_ptr<const IgnoreFileJudge> inner) : inner_(std::move(inner)) {}
  bool IsIgnored(std::string_view filename) const override;
  int64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const IgnoreFileJudge> inner_;
  mutable std::atomic<int64_t> count_{0};
};

std::shared_ptr<countingIgnoreFileJudge> newCountingIgnoreFileJudge(std::shared_ptr<const IgnoreFileJudge> inner);

}  // namespace orvane::sync
