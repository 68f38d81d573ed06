#include "internal/pkg/sync/twoway/conflict_file.h"

#include <gtest/gtest.h>

#include <ctime>

#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::sync {
namespace {

using win::testsupport::ScopedEnv;
using win::testsupport::ToolProcess;

// The time stamp as the standard date tool writes it in the zone.
std::string dateTool(const std::string& tz, int64_t ts) {
  ScopedEnv env("TZ", tz);
  ToolProcess date({"date", "-d", "@" + std::to_string(ts), "+%Y-%m-%d_%H_%M_%S"});
  EXPECT_TRUE(date.Started());
  auto line = date.OutLine();
  EXPECT_EQ(date.Wait(), 0);
  return line.value_or("");
}

TEST(ConflictName, LocalTimeMarkAgainstDateTool) {
  const std::vector<std::string> zones = {"Asia/Shanghai", "America/New_York", "UTC"};
  // Around the epoch, a summer and a winter day, a leap day, a far date.
  const std::vector<int64_t> stamps = {0, 1706677509, 1720000000, 1709208000, 4102444799};
  for (const auto& tz : zones) {
    ScopedEnv env("TZ", tz);
    tzset();
    for (int64_t ts : stamps) {
      const std::string when = dateTool(tz, ts);
      ASSERT_EQ(when.size(), 19u) << tz << " " << ts;
      const std::string mark = "(文件冲突-" + when + ")";
      EXPECT_EQ(createConflictName("report.docx", "nick", ts), "report" + mark + ".docx") << tz;
      EXPECT_EQ(createConflictName("README", "", ts), "README" + mark) << tz;
      EXPECT_EQ(createConflictName(".profile", "", ts), ".profile" + mark) << tz;
      EXPECT_EQ(createConflictName("a.tar.gz", "", ts), "a.tar" + mark + ".gz") << tz;
      EXPECT_EQ(createConflictName("照片.jpg", "", ts), "照片" + mark + ".jpg") << tz;
    }
  }
  tzset();
}

TEST(ConflictName, Golden) {
  ScopedEnv env("TZ", "Asia/Shanghai");
  tzset();
  EXPECT_EQ(createConflictName("report.docx", "nick", 1706677509), "report(文件冲突-2024-01-31_13_05_09).docx");
  tzset();
}

TEST(ConflictName, Recognised) {
  struct {
    std::string name;
    bool conflict;
  } cases[] = {
      {"a(file-conflict-2023).txt", true},
      {"a(文件冲突-1).txt", true},
      {"report(文件冲突-2024-01-31_13_05_09).docx", true},
      {"a(文件冲突).txt", false},
      {"a(文件冲突-.txt", false},
      {"report.docx", false},
      {"\xff(file-conflict-\xfe)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isConflictFile(c.name), c.conflict) << c.name;
}

TEST(ConflictName, MatcherOfOneEntry) {
  struct {
    std::string entry;
    std::string sibling;
    bool match;
  } cases[] = {
      {"report.docx", "report(文件冲突-2024-01-31_13_05_09).docx", true},
      {"report.docx", "report(file-conflict-x).docx", true},
      {"report.docx", "report.docx", false},
      {"report.docx", "other(文件冲突-2024-01-31_13_05_09).docx", false},
      {"report.docx", "report(文件冲突-1).pdf", false},
      // The entry's own characters are literal, not pattern syntax.
      {"a+(1).txt", "a+(1)(文件冲突-2024-01-31_13_05_09).txt", true},
      {"a+(1).txt", "aa(1)(文件冲突-2024-01-31_13_05_09).txt", false},
      {"a.b.c", "a.b(文件冲突-1).c", true},
      {"a.b.c", "aXb(文件冲突-1).c", false},
      {".profile", ".profile(文件冲突-1)", true},
      {"README", "README(file-conflict-2)", true},
      {"[x]*?.txt", "[x]*?(文件冲突-1).txt", true},
      {"bad\xff.txt", "bad\xff(文件冲突-1).txt", true},
      // A copy of another entry whose name merely contains this one's.
      {"a.txt", "xa(文件冲突-2024-01-31_13_05_09).txt", false},
      {"a.txt", "a(文件冲突-2024-01-31_13_05_09).txt.bak", false},
      {"a.txt", "xa(file-conflict-1).txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(createConflictNameMatcher(c.entry)(c.sibling), c.match) << c.entry << " / " << c.sibling;
  }
  // What createConflictName makes, its matcher finds.
  for (std::string name : {"x.tar.gz", ".bashrc", "plain", "a+b (2).md"}) {
    EXPECT_TRUE(createConflictNameMatcher(name)(createConflictName(name, "", 1700000000))) << name;
  }
}

// A copy of a long name stays within both limits of a name: 255 bytes and
// the weight the service takes; its stem is cut on a character boundary,
// and the entry's matcher still finds it. Numbered copies alike.
TEST(ConflictName, LongNamesFitAndAreRecognised) {
  ScopedEnv env("TZ", "Asia/Shanghai");
  tzset();
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string mark = "(文件冲突-2024-01-31_13_05_09)";
  struct {
    std::string name;
    std::string cutStem;  // what is left of the stem before the mark
  } cases[] = {
      {repeat("a", 230) + ".txt", repeat("a", 208)},      // the weight binds: 208 + 30 + 4 = 242
      {repeat("文", 78) + ".txt", repeat("文", 72)},      // the bytes bind: 216 + 34 + 4 = 254
      {repeat("é", 115) + ".txt", repeat("é", 104)},     // 208 + 30 + 4 = 242
      {repeat("b", 240), repeat("b", 212)},               // no extension
      // Not UTF-8 (Latin-1 bytes, as in an old archive): each stray byte
      // weighs as the U+FFFD it stands for. Such names are not synced, but
      // a record of one may still look for its copies.
      {repeat("caf\xe9", 60) + ".txt", repeat("caf\xe9", 41) + "caf"},  // 167 bytes weighing 208
      // Stray continuation bytes are cut where the weight binds, not
      // taken back to the last valid character.
      {"x" + repeat("\xa9", 200) + ".txt", "x" + repeat("\xa9", 103)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = createConflictName(c.name, "", 1706677509);
    const size_t dot = c.name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : c.name.substr(dot);
    EXPECT_EQ(copy, c.cutStem + mark + ext);
    EXPECT_LE(copy.size(), kMaxNameBytes);
    EXPECT_LE(filenameWeight(copy), kMaxFilenameWeight);
    EXPECT_TRUE(isConflictFile(copy));
    auto matcher = createConflictNameMatcher(c.name);
    EXPECT_TRUE(matcher(copy));
    for (int n : {2, 10, 999}) {
      const std::string numbered = createConflictName(c.name, "", 1706677509, n);
      EXPECT_LE(numbered.size(), kMaxNameBytes);
      EXPECT_LE(filenameWeight(numbered), kMaxFilenameWeight);
      EXPECT_TRUE(matcher(numbered)) << numbered;
    }
    // A cut stem is not taken for the copy of a name that needs no cut.
    EXPECT_FALSE(createConflictNameMatcher(c.name.substr(0, 20) + ext)(copy));
  }
  EXPECT_EQ(createConflictName("report.docx", "", 1706677509, 2), "report(文件冲突-2024-01-31_13_05_09-2).docx");
  EXPECT_FALSE(createConflictNameMatcher("report.docx")("rep(文件冲突-2024-01-31_13_05_09).docx"));
  tzset();
}

}  // namespace
}  // namespace orvane::sync
