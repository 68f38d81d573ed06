#include "internal/pkg/sync/twoway/ignore_file_judge.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cctype>

namespace orvane::sync {

namespace {

// Several of these patterns are looser or stricter than their look suggests
// (a leading "]" is a literal, "\.directory" matches inside any name, ".*\.nfs*"
// matches any name containing ".nf"). Stored folders and other clients rely
// on exactly this set being hidden, so the list stays as it is; the log
// names the pattern whenever one of them hides something.
const std::vector<std::string> kBuiltIn = {
    R"(.*\.__download__)",
    R"(.*\.__lock__)",
    R"(^\.)",
    R"(/\.)",
    R"(~\$.*)",
    R"(\.~lock.*)",
    R"(~.*\.tmp$)",
    R"(]\.~.*)",
    R"(.*.7z.tmp)",
    R"(.*__rar_*)",
    R"(]Icon*)",
    R"(].DS_Store)",
    R"(].ds_store)",
    R"((?i)\.Ds_Store)",
    R"((?i)Desktop.ini)",
    R"(\._+)",
    R"(]Thumbs.db)",
    R"(System Volume Information)",
    R"(].TemporaryItems)",
    R"(].Trashes)",
    R"(].DocumentRevisions-V100)",
    R"(].Trash-*)",
    R"(\.fseventd)",
    R"(\.apdisk)",
    R"(\.directory)",
    R"(.*\.part[0-9]*$)",
    R"(.*\.filepart)",
    R"(.*\.crdownload)",
    R"(.*\.kate-swp)",
    R"(.*\.gnucash.tmp-*)",
    R"(.*\.synkron.*)",
    R"(.*\.sync.ffs_db)",
    R"(.*\.symform)",
    R"(.*\.symform-store)",
    R"(.*\.fuse_hidden*)",
    R"(.*\.unison)",
    R"(.*\.nfs*)",
};

const std::vector<std::string> kReserved = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                            "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                            "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

RE2::Options quietOptions() {
  RE2::Options o;
  o.set_log_errors(false);  // a bad user entry is reported by us, not printed by the library
  return o;
}

// The folder's own stores and temporary files: hiding them is routine, so
// it is logged one level further down.
bool isOwnStateFile(std::string_view name) {
  for (std::string_view mark : {".sync-", ".task-", ".config-", ".__download__", ".__lock__"}) {
    if (name.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

std::string escapeDots(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 4);
  for (char c : t) {
    if (c == '.') {
      out += "\\.";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string>& windowsReserveNames() { return kReserved; }
const std::vector<std::string>& builtInFilterPatterns() { return kBuiltIn; }

// The three forms of a user entry t (surrounding white space trimmed):
//   a "." after the first character: exactly that name      "a.b" -> ^a\.b$
//   a leading "." and no other:      names ending in it     ".x"  -> .*\.x$
//   no ".":                          names ending in "." + t  "x"  -> .*\.x$
// Every other character keeps its meaning in the pattern.
std::string userFilterPattern(std::string_view entry) {
  size_t b = 0, e = entry.size();
  while (b < e && std::isspace(static_cast<unsigned char>(entry[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(entry[e - 1]))) --e;
  std::string_view t = entry.substr(b, e - b);
  if (t.empty()) return {};
  size_t lastDot = t.rfind('.');
  if (lastDot != std::string_view::npos && lastDot > 0) return "^" + escapeDots(t) + "$";
  if (lastDot == 0) return ".*" + escapeDots(t) + "$";
  return ".*\\." + std::string(t) + "$";
}

namespace {

// The compiled pattern of one user entry (it may not be ok()); null for an
// entry that stands for no pattern.
std::unique_ptr<RE2> compileUserFilter(const std::string& entry, const RE2::Options& opts) {
  if (entry.empty()) return nullptr;
  std::string pattern = userFilterPattern(entry);
  if (pattern.empty()) return nullptr;
  return std::make_unique<RE2>(pattern, opts);
}

}  // namespace

std::optional<SkippedFilter> firstInvalidFilter(const std::vector<std::string>& filters) {
  const RE2::Options opts = quietOptions();
  for (const auto& entry : filters) {
    auto re = compileUserFilter(entry, opts);
    if (re && !re->ok()) return SkippedFilter{entry, re->error()};
  }
  return std::nullopt;
}

struct ignoreFileJudeImpl::combined {
  explicit combined(const RE2::Options& opts) : set(opts, RE2::UNANCHORED) {}
  RE2::Set set;
  // Index in the set -> the pattern it came from.
  std::vector<const RE2*> patterns;
};

ignoreFileJudeImpl::ignoreFileJudeImpl(const std::vector<std::string>& filters, libs::Logger logger)
    : windowsReserves_(kReserved), logger_(std::move(logger)) {
  const RE2::Options opts = quietOptions();
  for (const auto& p : kBuiltIn) {
    auto re = std::make_unique<RE2>(p, opts);
    if (!re->ok()) AssertFail("built-in ignore pattern does not compile: " + p + ": " + re->error());
    builtInFilters_.push_back(std::move(re));
  }
  for (const auto& entry : filters) {
    auto re = compileUserFilter(entry, opts);
    if (!re) continue;
    if (!re->ok()) {
      logger_.Warningf("ignore rule skipped, it is not a valid pattern: rule: %q, pattern: %v, error: %v", entry,
                       re->pattern(), re->error());
      skipped_.push_back({entry, re->error()});
      continue;
    }
    userProvideFilters_.push_back(std::move(re));
  }

  auto all = std::make_unique<combined>(opts);
  bool ok = true;
  for (const auto* list : {&builtInFilters_, &userProvideFilters_}) {
    for (const auto& re : *list) {
      if (all->set.Add(re->pattern(), nullptr) != static_cast<int>(all->patterns.size())) ok = false;
      all->patterns.push_back(re.get());
    }
  }
  if (ok && all->set.Compile()) all_ = std::move(all);
}

const RE2* ignoreFileJudeImpl::firstMatch(std::string_view filename) const {
  const re2::StringPiece input(filename.data(), filename.size());
  auto oneByOne = [&]() -> const RE2* {
    for (const auto* list : {&builtInFilters_, &userProvideFilters_}) {
      for (const auto& re : *list) {
        if (RE2::PartialMatch(input, *re)) return re.get();
      }
    }
    return nullptr;
  };
  if (!all_) return oneByOne();
  std::vector<int> hits;
  RE2::Set::ErrorInfo info;
  if (!all_->set.Match(input, &hits, &info)) {
    // No pattern matches, unless the matcher gave up (out of memory): then
    // the patterns are asked one by one, so no name slips through.
    return info.kind == RE2::Set::kNoError ? nullptr : oneByOne();
  }
  return all_->patterns[static_cast<size_t>(*std::min_element(hits.begin(), hits.end()))];
}

ignoreFileJudeImpl::~ignoreFileJudeImpl() = default;

bool ignoreFileJudeImpl::IsIgnored(std::string_view filename) const {
  // The part before the first "." names the device ("con.txt" is CON); a
  // name that starts with "." is taken whole.
  size_t dot = filename.find('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? filename : filename.substr(0, dot);
  if (stem.size() <= 4) {
    std::string upper(stem);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& r : windowsReserves_) {
      if (upper == r) {
        logger_.V(20).Debugf("ignore windows reserve name: %v, filename: %v", r, filename);
        return true;
      }
    }
  }
  const RE2* hit = firstMatch(filename);
  if (hit == nullptr) return false;
  const bool builtIn =
      std::any_of(builtInFilters_.begin(), builtInFilters_.end(), [&](const auto& re) { return re.get() == hit; });
  logger_.V(builtIn && isOwnStateFile(filename) ? 20 : 10).Debugf("ignore: pattern: %v, filename: %v", hit->pattern(),
                                                                    filename);
  return true;
}

std::shared_ptr<ignoreFileJudeImpl> newIgnoreFileJudge(const std::vector<std::string>& filters) {
  return newIgnoreFileJudge(filters, libs::NewLogger("IgnoreJudge"));
}

std::shared_ptr<ignoreFileJudeImpl> newIgnoreFileJudge(const std::vector<std::string>& filters,
                                                        libs::Logger logger) {
  return std::make_shared<ignoreFileJudeImpl>(filters, std::move(logger));
}

const IgnoreFileJudge& DefaultIgnoreFileJudge() {
  static const std::shared_ptr<ignoreFileJudeImpl> judge = newIgnoreFileJudge({});
  return *judge;
}

bool countingIgnoreFileJudge::IsIgnored(std::string_view filename) const {
  bool ignored = inner_->IsIgnored(filename);
  if (ignored) count_.fetch_add(1, std::memory_order_relaxed);
  return ignored;
}

std::shared_ptr<countingIgnoreFileJudge> newCountingIgnoreFileJudge(std::shared_ptr<const IgnoreFileJudge> inner) {
  return std::make_shared<countingIgnoreFileJudge>(std::move(inner));
}

}  // namespace orvane::sync
