#include "internal/pkg/sync/twoway/conflict_file.h"

#include <gtest/gtest.h>

#include <ctime>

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

}  // namespace
}  // namespace orvane::sync
