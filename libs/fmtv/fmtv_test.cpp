/*
 * Pins the exact bytes that Sprintf, Sprint and Sprintln produce. Arguments pass through Arg's
 * constructor, which picks their kind at compile time, and then through the formatter, so an
 * expectation here can break from a change in either step. The cases go from plain values over
 * records and single verbs to mismatches, and end with the spacing of the two functions that take
 * no format.
 */
#include "libs/fmtv/fmtv.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::libs {
namespace {

// String() returns a temporary, so Arg has to copy the text into itself; a view of it would dangle
// before formatting starts.
struct Named {
  std::string String() const { return "named!"; }
};

// Having no String() and not being a range, this type reaches the last branch of Arg's constructor
// and is captured as Json.
struct Rec {
  int64_t Id = 0;
  std::string Name;
  bool Dir = false;
};
ORVANE_JSON(Rec, Id, Name, Dir)

enum class Mode : int { Up = 1 };

TEST(Sprintf, PlainValueVerb) {
  EXPECT_EQ(Sprintf("%v|%v|%v|%v", 42, -7, uint64_t{18446744073709551615ull}, true), "42|-7|18446744073709551615|true");
  // Pins where floats switch to an exponent: 100000 stays plain, 1000000 becomes 1e+06.
  EXPECT_EQ(Sprintf("%v %v %v %v", 1.5, 100000.0, 1000000.0, 0.00001), "1.5 100000 1e+06 1e-05");
  EXPECT_EQ(Sprintf("%v %v", std::string("abc"), std::string_view("def")), "abc def");
  EXPECT_EQ(Sprintf("%v|%v", Error("disk full"), Error()), "disk full|<nil>");
  EXPECT_EQ(Sprintf("%v %s", Named{}, Named{}), "named! named!");
  EXPECT_EQ(Sprintf("%v", Mode::Up), "1");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  // Arg turns a null C string into a Ptr before building a string_view, which would read through
  // the null.
  EXPECT_EQ(Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>");
}

TEST(Sprintf, RecordsWithAndWithoutFieldNames) {
  Rec r{7, "a b", true};
  EXPECT_EQ(Sprintf("%v", r), "{7 a b true}");
  EXPECT_EQ(Sprintf("%+v", r), "{Id:7 Name:a b Dir:true}");
  // %+v on plain values is the plain form, not a signed one.
  EXPECT_EQ(Sprintf("%+v %+v", 5, std::vector<int>{1, -1}), "5 [1 -1]");
  EXPECT_EQ(Sprintf("%+d", 5), "+5");
}

TEST(Sprintf, VerbTable) {
  struct Case {
    std::string got, want;
  };
  // Width and precision count characters, not bytes: 右 takes three bytes yet gets nine spaces at
  // width 10.
  const Case cases[] = {
      {Sprintf("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%x", std::string("hi\xff")), "6869ff"},
      {Sprintf("% x", std::string("ab")), "61 62"},
      {Sprintf("%o %b", 8, 5), "10 101"},
      {Sprintf("%s|%10s|%-4s|", "ab", "右", "x"), "ab|         右|x   |"},
      {Sprintf("%.2s", "中文字"), "中文"},
      {Sprintf("%q", "a\"b\\c\n\t"), R"("a\"b\\c\n\t")"},
      {Sprintf("%q", "中\x01\x7f"), "\"中\\x01\\x7f\""},
      {Sprintf("%q", std::string("\xe4\xb8")), R"("\xe4\xb8")"},
      {Sprintf("%+q", "中"), R"("\u4e2d")"},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%q", 0x4e2d), "'中'"},
      {Sprintf("%c|%v|%d", 'A', 'A', 'A'), "A|A|65"},
      {Sprintf("%.2f %.0f %f", 3.14159, 2.5, 1.0), "3.14 2 1.000000"},
      {Sprintf("%8.3f|%-8.1f|", -1.5, 2.25), "  -1.500|2.2     |"},
      {Sprintf("%e %g", 123456.0, 0.5), "1.234560e+05 0.5"},
      {Sprintf("%v %v", std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()), "+Inf NaN"},
      {Sprintf("%t", false), "false"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%T %T %T", 1, "s", 1.0), "int32 string float64"},
      {Sprintf("%U", 0x4e2d), "U+4E2D"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, MismatchesAreReportedInline) {
  EXPECT_EQ(Sprintf("a %v b %d"), "a %!v(MISSING) b %!d(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "y"), "x%!(EXTRA int32=1, string=y)");
  EXPECT_EQ(Sprintf("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Sprintf("%s", 3), "%!s(int32=3)");
  EXPECT_EQ(Sprintf("%t", 1.5), "%!t(float64=1.5)");
  EXPECT_EQ(Sprintf("%z", 1), "%!z(int32=1)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
  // The verb is reported as a whole UTF-8 character, not as its first byte.
  EXPECT_EQ(Sprintf("%中", 1), "%!中(int32=1)");
  // A huge width is capped rather than honoured.
  EXPECT_LE(Sprintf("%999999999d", 1).size(), 100001u);
}

TEST(Sprint, SpacingRules) {
  EXPECT_EQ(Sprintln("a", 1, 2, "b"), "a 1 2 b\n");
  EXPECT_EQ(Sprintln(), "\n");
  // Only 1 and 2 are neighbours without a text among them, so only they get a space.
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
}

}  // namespace
}  // namespace orvane::libs
