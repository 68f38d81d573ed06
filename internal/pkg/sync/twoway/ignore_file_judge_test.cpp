#include "internal/pkg/sync/twoway/ignore_file_judge.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "libs/flags/flags.h"

namespace orvane::sync {
namespace {

struct Case {
  std::vector<std::string> filters;
  std::string name;
  bool ignored;
};

TEST(IgnoreFileJudge, Table) {
  const std::vector<Case> cases = {
      // Device names: the part before the first ".", in any case.
      {{}, "con.txt", true},
      {{}, "Con", true},
      {{}, "LPT9.log", true},
      {{}, "aux.tar.gz", true},
      {{}, "nul", true},
      {{}, "CONFIG.SYS", false},
      {{}, "COM10", false},
      {{}, ".con", true},  // not a device name, but a hidden name (pattern "^\.")
      {{}, "a/con.txt", false},
      // Built-in patterns.
      {{}, "x.__download__", true},
      {{}, "a.__lock__", true},
      {{}, ".~lock.report.odt#", true},
      {{}, "~$report.docx", true},
      {{}, "~draft.tmp", true},
      {{}, "DESKTOP.INI", true},
      {{}, ".DS_Store", true},
      {{}, "file.part3", true},
      {{}, "photo.crdownload", true},
      {{}, "a/.git/config", true},
      {{}, "System Volume Information", true},
      {{}, "Thumbs.db", false},  // the pattern needs a literal "]" before the name
      {{}, "Icon", false},
      {{}, "report.docx", false},
      {{}, "照片 2024.jpg", false},
      {{}, "bad\xff\xfename.txt", false},
      // Looser than they look, kept on purpose: stored folders and other
      // clients rely on exactly this set being hidden.
      {{}, "film.nfo", true},          // ".*\.nfs*" matches ".nf"
      {{}, "my.directory.txt", true},  // "\.directory" anywhere
      {{}, "a17zXtmp", true},          // unescaped dots of ".*.7z.tmp"
      {{}, "desktop_ini", true},       // "(?i)Desktop.ini"
      // User entries: the three forms.
      {{"  log "}, "x.log", true},
      {{"  log "}, "a.b.log", true},
      {{"  log "}, "log", false},
      {{"  log "}, "catalog", false},
      {{"a.b"}, "a.b", true},
      {{"a.b"}, "xa.b", false},
      {{"a.b"}, "a.bc", false},
      {{"a.b"}, "aXb", false},  // the dot is literal
      {{".tmp"}, "x.tmp", true},
      {{".x"}, "y.x", true},
      {{"x"}, "y.x", true},
      {{"", "   "}, "anything.txt", false},
      {{"草稿"}, "计划.草稿", true},
      {{"草稿"}, "草稿", false},
      // A leading "*" repeats the anchor: the entry still means "ends in .txt".
      {{"*.txt"}, "x.txt", true},
      {{"*.txt"}, "x.txt.bak", false},
      // Entries that form no valid pattern are skipped; the others still work.
      {{"a(b", "[x", "log"}, "x.log", true},
      {{"a(b", "[x", "log"}, "x.a(b", false},
      {{"a(b", "[x", "log"}, "a(b", false},
  };
  for (const auto& c : cases) {
    auto judge = newIgnoreFileJudge(c.filters);
    EXPECT_EQ(judge->IsIgnored(c.name), c.ignored) << "name: " << c.name << ", first filter: "
                                                     << (c.filters.empty() ? "" : c.filters[0]);
  }
  EXPECT_FALSE(DefaultIgnoreFileJudge().IsIgnored("report.docx"));
  EXPECT_TRUE(DefaultIgnoreFileJudge().IsIgnored(".sync-l-abc.db"));
}

TEST(IgnoreFileJudge, UserEntryForms) {
  EXPECT_EQ(userFilterPattern(" a.b "), "^a\\.b$");
  EXPECT_EQ(userFilterPattern(".x"), ".*\\.x$");
  EXPECT_EQ(userFilterPattern("x"), ".*\\.x$");
  EXPECT_EQ(userFilterPattern(" \t"), "");
}

TEST(IgnoreFileJudge, InvalidEntriesAreReported) {
  auto judge = newIgnoreFileJudge({"x{2,1}", "a(b", "log", "[x"});
  ASSERT_EQ(judge->Skipped().size(), 3u);
  EXPECT_EQ(judge->Skipped()[0].entry, "x{2,1}");
  EXPECT_EQ(judge->Skipped()[1].entry, "a(b");
  EXPECT_EQ(judge->Skipped()[2].entry, "[x");
  EXPECT_FALSE(judge->Skipped()[0].reason.empty());
  EXPECT_TRUE(judge->IsIgnored("x.log"));
  // The same entries found before any judge is built, the first one named.
  auto first = firstInvalidFilter({"log", "a(b", "[x"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->entry, "a(b");
  EXPECT_FALSE(first->reason.empty());
  EXPECT_FALSE(firstInvalidFilter({"log", " ", ".tmp", "a.b"}).has_value());
}

TEST(IgnoreFileJudge, CountsWhatItHides) {
  auto counter = newCountingIgnoreFileJudge(newIgnoreFileJudge({"log"}));
  std::vector<std::jthread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        counter->IsIgnored("a.log");      // user pattern
        counter->IsIgnored("con");        // device name
        counter->IsIgnored("keep.docx");  // not ignored
      }
    });
  }
  workers.clear();
  EXPECT_EQ(counter->Count(), 800);
}

// All the patterns are matched together; a name must be hidden exactly when
// one of them, asked on its own, matches it. Names are built from pieces of
// the patterns so that every one of them is hit and nearly hit.
TEST(IgnoreFileJudge, CombinedMatchingHidesExactlyWhatEachPatternHides) {
  const std::vector<std::string> users = {"log", ".tmp", "a.b", "*.txt", "x+", "草稿"};
  std::vector<std::unique_ptr<RE2>> each;
  for (const std::string& p : builtInFilterPatterns()) each.push_back(std::make_unique<RE2>(p));
  for (const std::string& u : users) each.push_back(std::make_unique<RE2>(userFilterPattern(u)));
  auto judge = newIgnoreFileJudge(users);

  const std::vector<std::string> pieces = {
      "",        "a",     ".",          "~",       "$",          "]",          "_",         ".__download__",
      ".__lock__", "~$",  ".~lock",     ".tmp",    "7z",         "__rar_",     "Icon",      ".DS_Store",
      "Desktop", "ini",   "._",         "Thumbs",  "System Volume Information", ".Trash-",  ".fseventd",
      ".apdisk", ".directory", ".part",  "12",      ".filepart",  ".crdownload", ".kate-swp", ".gnucash.tmp-",
      ".synkron", ".sync.ffs_db", ".symform", "-store", ".fuse_hidden", ".unison", ".nf", "s",  "log",
      "a.b",     "txt",   "x",          "+",       "草稿",       "/",          "\xff",     "DS_STORE"};
  int hidden = 0;
  int total = 0;
  for (const std::string& a : pieces) {
    for (const std::string& b : pieces) {
      for (const std::string& c : {std::string(), std::string("z"), std::string(".tmp")}) {
        const std::string name = a + b + c;
        if (name.empty()) continue;
        ++total;
        bool want = std::any_of(each.begin(), each.end(), [&](const auto& re) { return RE2::PartialMatch(name, *re); });
        if (!want) {
          // Device names are judged before the patterns.
          const size_t dot = name.find('.');
          std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
          for (char& ch : stem) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          const auto& reserved = windowsReserveNames();
          want = std::find(reserved.begin(), reserved.end(), stem) != reserved.end();
        }
        EXPECT_EQ(judge->IsIgnored(name), want) << name;
        hidden += want ? 1 : 0;
      }
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(hidden, 0);
  EXPECT_LT(hidden, total);
}

// Ignoring must be visible: each ignored name is logged with the rule that
// hid it once verbosity 10 is on, the routine hiding of the folder's own
// files only at 20; a skipped user entry is a warning at any verbosity.
TEST(IgnoreFileJudge, LogsWhatItHides) {
  std::mutex mu;
  std::string out;
  libs::LogEnv env;
  env.now = [] { return std::chrono::system_clock::time_point(); };
  env.pid = 1;
  env.host = "h";
  env.program = "orvane";
  env.defaultDir = "/nonexistent";
  env.writeStderr = [&](std::string_view s) {
    std::lock_guard lk(mu);
    out += s;
  };
  env.parsed = [] { return true; };
  libs::LoggingCore core(std::move(env));
  libs::flags::FlagSet fs("test");
  core.RegisterFlags(fs);
  ASSERT_FALSE(fs.Parse({"-logtostderr", "-v=10"}));

  auto judge = newIgnoreFileJudge({"bak", "a(b"}, core.NewLogger("IgnoreJudge"));
  EXPECT_TRUE(judge->IsIgnored("film.nfo"));
  EXPECT_TRUE(judge->IsIgnored("old.bak"));
  EXPECT_TRUE(judge->IsIgnored(".sync-l-u.db"));
  EXPECT_TRUE(judge->IsIgnored("con.txt"));
  EXPECT_FALSE(judge->IsIgnored("keep.txt"));
  std::string text;
  {
    std::lock_guard lk(mu);
    text = out;
  }
  EXPECT_NE(text.find("ignore rule skipped, it is not a valid pattern: rule: \"a(b\""), std::string::npos) << text;
  EXPECT_NE(text.find("IgnoreJudge -- ignore: pattern: .*\\.nfs*, filename: film.nfo"), std::string::npos) << text;
  EXPECT_NE(text.find("ignore: pattern: .*\\.bak$, filename: old.bak"), std::string::npos) << text;
  EXPECT_EQ(text.find(".sync-l-u.db"), std::string::npos) << text;
  EXPECT_EQ(text.find("con.txt"), std::string::npos) << text;
  EXPECT_EQ(text.find("keep.txt"), std::string::npos) << text;

  ASSERT_FALSE(fs.Set("v", "20"));
  EXPECT_TRUE(judge->IsIgnored(".sync-l-u.db"));
  EXPECT_TRUE(judge->IsIgnored("con.txt"));
  std::lock_guard lk(mu);
  EXPECT_NE(out.find("ignore: pattern: ^\\., filename: .sync-l-u.db"), std::string::npos) << out;
  EXPECT_NE(out.find("ignore windows reserve name: CON, filename: con.txt"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::sync
