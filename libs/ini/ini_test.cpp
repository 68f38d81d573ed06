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
      {"value with a dot", "[s]\nk = 1\np = C:.x", "s", "k", {}, std::nullopt, "cannot parse line: p = C:.x"},
      {"bad section name", "[a.b]\nk = 1", "a.b", "k", {}, std::nullopt, "cannot parse line: [a.b]"},
      {"empty value", "[s]\nk =", "s", "k", {}, std::nullopt, "cannot parse line: k ="},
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
  // A parse failure is not cached as an empty file: the default does not
  // hide it, and every query reports it.
  File bad("[s]\nk = a/b");
  EXPECT_FALSE(bad.QueryBool("s", "k", true));
  EXPECT_FALSE(bad.QueryBool("s", "k", true));
}

TEST(File, LongLines) {
  // A value shaped to make a backtracking matcher explode ("a a a ... !")
  // just under the line limit: it must be rejected, quickly.
  std::string evil = "k = ";
  while (evil.size() < 65000) evil += "a ";
  evil += "!";
  File f("[s]\n" + evil);
  auto got = f.QueryBool("s", "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("cannot parse line: k = a a"));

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
