/*
 * Checks flag parsing, its error texts, the usage printout, the exit codes and the integer limits.
 * The parsing, error and usage cases run on a Fixture, a set with one flag of each built-in type
 * whose output is caught in a string. The exit cases build their own set, because there the
 * process really ends.
 */
#include "libs/flags/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::libs::flags {
namespace {

struct Fixture {
  FlagSet fs{"prog"};
  std::string out;
  bool* verbose;
  int64_t* n;
  std::string* dir;
  Fixture() {
    // The callback holds this, so the object must stay where it was built; FlagSet cannot be
    // copied, which keeps the Fixture from being copied too.
    fs.SetOutput([this](std::string_view s) { out += s; });
    verbose = fs.Bool("verbose", false, "talk more");
    n = fs.Int("n", 3, "count");
    dir = fs.String("log_dir", "", "If non-empty, write log files in this directory");
  }
};

TEST(FlagSet, ParsingTable) {
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    int64_t n;
    std::string dir;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, false, 3, "", {}},
      {{"-verbose"}, true, 3, "", {}},
      {{"--verbose", "-n=7"}, true, 7, "", {}},
      {{"-verbose=false", "-n", "-2"}, false, -2, "", {}},
      {{"-verbose", "false"}, true, 3, "", {"false"}},  // a bare bool takes no separate value
      {{"-log_dir", "/tmp/x", "file", "-n=9"}, false, 3, "/tmp/x", {"file", "-n=9"}},
      {{"-log_dir=", "-"}, false, 3, "", {"-"}},
      {{"-n=1", "--", "-n=2"}, false, 1, "", {"-n=2"}},
      {{"-log_dir=a=b"}, false, 3, "a=b", {}},
  };
  for (const auto& c : cases) {
    // A new Fixture for each case, because a parsed value stays in its flag and would carry over
    // into the next one.
    Fixture f;
    ASSERT_FALSE(f.fs.Parse(c.args)) << c.args.size();
    EXPECT_TRUE(f.fs.Parsed());
    EXPECT_EQ(*f.verbose, c.verbose);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_EQ(*f.dir, c.dir);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSet, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n=x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Message(), c.message);
    // rfind with position 0 can match only at the start, so this checks that the message comes
    // first and the usage follows.
    EXPECT_EQ(f.out.rfind(c.message + "\nUsage of prog:\n", 0), 0u) << f.out;
  }
  Fixture f;
  EXPECT_TRUE(Is(f.fs.Parse({"-h"}), ErrHelp));
}

TEST(FlagSet, UsageText) {
  Fixture f;
  f.fs.PrintUsage();
  // log_dir comes first although it is registered last, because the map sorts by name. Only n
  // shows a default: an empty text and false are left out.
  EXPECT_EQ(f.out,
            "Usage of prog:\n"
            "  -log_dir string\n"
            "    \tIf non-empty, write log files in this directory\n"
            "  -n int\n"
            "    \tcount (default 3)\n"
            "  -verbose\n"
            "    \ttalk more\n");
}

TEST(FlagSetDeathTest, ExitOnErrorExitsWithTwoAndHelpWithZero) {
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("prog", ErrorHandling::ExitOnError);
    fs.Bool("b", false, "a bool");
    (void)fs.Parse(args);
    // Reached only when Parse returns, as it does for -b. With -h the code is also 0 but comes
    // from inside Parse, which the expected usage text confirms.
    std::exit(0);
  };
  EXPECT_EXIT(run({"-unknown"}), testing::ExitedWithCode(2), "flag provided but not defined: -unknown");
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of prog:");
  EXPECT_EXIT(run({"-help"}), testing::ExitedWithCode(0), "Usage of prog:");
  EXPECT_EXIT(run({"-b=maybe"}), testing::ExitedWithCode(2), "invalid boolean value");
  EXPECT_EXIT(run({"-b"}), testing::ExitedWithCode(0), "");
}

TEST(ParseInt, Limits) {
  EXPECT_EQ(*ParseInt("-2147483648", 32), -2147483648LL);
  EXPECT_FALSE(ParseInt("2147483648", 32));
  EXPECT_EQ(*ParseInt("+12"), 12);
  EXPECT_FALSE(ParseInt(" 1"));
  EXPECT_FALSE(ParseInt("-"));
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
}

}  // namespace
}  // namespace orvane::libs::flags
