#include "libs/ini/ini.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvane::libs::ini {
namespace {

struct Case {
  const char* name;
  std::string content;
  std::string section, key;
  std::optional<bool> def;
  std::optional<bool> want;  // nullopt: an error
  std::string err;           // the error's text when want is nullopt
};

TEST(File, QueryBool) {
  const std::string backup = "[backup]\n";
  const Case cases[] = {
      {"true", backup + "delete_after_uploaded = true\n", "backup", "delete_after_uploaded", {}, true, ""},
      {"one", backup + "delete_after_uploaded = 1", "backup", "delete_after_uploaded", {}, true, ""},
      {"True quoted", backup + "delete_after_uploaded=\"True\"", "backup", "delete_after_uploaded", {}, true, ""},
      {"F", backup + "  delete_after_uploaded  =  F  ", "backup", "delete_after_uploaded", {}, false, ""},
      {"yes", backup + "delete_after_uploaded = yes", "backup", "delete_after_uploaded", {}, std::nullopt,
       "parsing \"yes\": invalid syntax"},
      {"missing key, default", backup + "other = 1", "backup", "delete_after_uploaded", false, false, ""},
      {"missing key", backup + "other = 1", "backup", "delete_after_uploaded", {}, std::nullopt, "not found"},
      {"missing section", "[other]\nk = 1", "backup", "k", {}, std::nullopt, "not found"},
      {"missing section, default", "[other]\nk = 1", "backup", "k", true, true, ""},
      {"before any section", "k = 1\n[s]\nk = 0", "", "k", {}, true, ""},
      {"later line wins", "[s]\nk = 1\nk = 0", "s", "k", {}, false, ""},
      {"section re-entered", "[s]\na = 1\n[t]\nb = 1\n[ s ]\na = 0", "s", "a", {}, false, ""},
      {"crlf and blank lines", "\r\n[s]\r\n\r\nk = true\r\n", "s", "k", {}, true, ""},
      {"comments", "// c\n; c\n# c\n[s]\n  ; indented = too\nk = 1", "s", "k", {}, true, ""},
      // A line the reader cannot take is skipped; the other keys still read.
      {"dotted value beside", "[s]\nk = 1\np = C:.x\nhost = 10.0.0.1", "s", "k", {}, true, ""},
      {"dotted value itself", "[s]\nhost = 10.0.0.1", "s", "host", {}, std::nullopt, "not found"},
      {"dotted value, default", "[s]\nhost = 10.0.0.1", "s", "host", false, false, ""},
      {"bad section name", "[a.b]\nk = 1", "a.b", "k", {}, std::nullopt, "not found"},
      {"keys of a bad section stay out", "[s]\nk = 1\n[a.b]\nk = 0", "s", "k", {}, true, ""},
      {"empty value", "[s]\nk =\nj = 1", "s", "j", {}, true, ""},
      {"byte-order mark", "\xEF\xBB\xBF[backup]\ndelete_after_uploaded = true", "backup", "delete_after_uploaded",
       {}, true, ""},
  };
  for (const auto& c : cases) {
    File f(c.content);
    auto got = f.QueryBool(c.section, c.key, c.def);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

TEST(File, ErrorsKeepTheirIdentity) {
  File f("[s]\nk = maybe");
  EXPECT_TRUE(Is(f.QueryBool("s", "k").error(), ErrSyntax));
  EXPECT_TRUE(Is(f.QueryBool("s", "nope").error(), NotFound));
  // A skipped line is a missing key: the default stands in for it.
  File bad("[s]\nk = a/b\nj = 0");
  EXPECT_EQ(bad.QueryBool("s", "k", true).value(), true);
  EXPECT_TRUE(Is(bad.QueryBool("s", "k").error(), NotFound));
  EXPECT_EQ(bad.QueryBool("s", "j").value(), false);
}

TEST(File, LongLines) {
  // A value shaped to make a backtracking matcher explode ("a a a ... !")
  // just under the line limit: it must be skipped, quickly.
  std::string evil = "k = ";
  while (evil.size() < 65000) evil += "a ";
  evil += "!";
  File f("[s]\n" + evil + "\nj = 1");
  auto got = f.QueryBool("s", "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), NotFound));
  EXPECT_EQ(f.QueryBool("s", "j").value(), true);

  // A line longer than 65,536 bytes ends the reading; what came before counts.
  File cut("[s]\nk = 1\n" + std::string(70000, 'x') + "\nk = 0\nbroken line");
  EXPECT_EQ(cut.QueryBool("s", "k").value(), true);
}

TEST(Value, Bool) {
  EXPECT_EQ(Value("\"\"true\"").Bool().value(), true);
  EXPECT_EQ(Value("0").Bool().value(), false);
  EXPECT_FALSE(Value("").Bool());
  EXPECT_FALSE(Value("tRUE").Bool());
}

}  // namespace
}  // namespace orvane::libs::ini
