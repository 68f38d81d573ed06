/*
 * Checks the logging core and its loggers byte by byte: line format, routing to file or standard
 * error, verbosity, option parsing, rotation, choice of directory, and the ways a process ends. A
 * fixture builds a LogEnv with a fixed clock, pid and host and a fresh temporary directory, so the
 * expected text can be written out in full. Most tests build a core, set options through the
 * fixture's flag set, log, then flush and read the file back. Behaviour that ends the process runs
 * in a forked child, and the parent checks its exit code, its standard error and the files it
 * left.
 */
#include "libs/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace orvane::libs {
namespace {

namespace fs = std::filesystem;

// Returns the whole file. A file that is missing or cannot be opened gives an empty string, not an
// error, so a check that some text is absent also passes when there is no file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The exact text expected at the top of a new log file. The time is the fixture's fixed clock,
// while compiler version and architecture come from this test's own build, so the logging code has
// to be built with the same compiler to match. The rotation tests also use its size and its text.
const std::string kHeader =
    "Log file created at: 2024/03/15 14:03:07\n"
    "Running on machine: testhost\n"
    "Binary: Built with gcc " __VERSION__
    " for linux/"
#if defined(__x86_64__)
    "amd64"
#elif defined(__aarch64__)
    "arm64"
#else
    "unknown"
#endif
    "\n"
    "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";

class LogTest : public testing::Test {
 protected:
  // Runs before each test and gives it a directory of its own, with the default log folder "tmp"
  // already in it.
  void SetUp() override {
    // Death tests fork: the child sees the same temporary directory, so the
    // parent can read what the dying child wrote.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Line headers carry local time. Without a fixed zone the expected 14:03:07 would shift with
    // the machine's setting; tzset makes the C library read the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/orvane_log_test.XXXXXX";
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "tmp");
  }
  void TearDown() override {
    // Destroying the core joins its flush thread, so nothing is still writing when the directory
    // is removed.
    core_.reset();
    fs::remove_all(dir_);
  }

  LogEnv Env() {
    LogEnv env;
    env.now = [] {
      // 2024-03-15 14:03:07.000123 UTC
      return std::chrono::system_clock::time_point(std::chrono::seconds(1710511387) + std::chrono::microseconds(123));
    };
    env.pid = 4120;
    env.host = "testhost";
    env.program = "orvane.exe";
    env.defaultDir = (dir_ / "tmp").string();
    // The callbacks capture the fixture, so a core built from this environment must not outlive
    // it.
    env.writeStderr = [this](std::string_view s) {
      std::lock_guard lk(errMu_);
      err_ += s;
    };
    // Asked anew on each call, so a test can change parsed_ without building another environment.
    env.parsed = [this] { return parsed_.load(); };
    return env;
  }
  // For a death-test child: its standard error is what the parent checks.
  LogEnv ChildEnv() {
    LogEnv env = Env();
    // Text collected in err_ would stay in the child's copy of memory. Writing to descriptor 2
    // lets the parent's death-test pattern see it.
    env.writeStderr = [](std::string_view s) { (void)!write(2, s.data(), s.size()); };
    return env;
  }
  // Call this once per test: it binds the options to the new core in flags_, and a second call
  // would register the same names there again. A small maxSize forces rotation.
  LoggingCore& Core(uint64_t maxSize = kLogMaxSize) {
    LogEnv env = Env();
    env.maxSize = maxSize;
    core_ = std::make_unique<LoggingCore>(std::move(env));
    core_->RegisterFlags(flags_);
    return *core_;
  }
  std::string Err() {
    std::lock_guard lk(errMu_);
    return err_;
  }
  fs::path LogPath() const { return dir_ / "tmp" / "orvane.exe.log"; }
  // Lines are buffered, so the file is complete only after the flush. Needs a core made by Core();
  // tests that build a local one use ReadFile instead.
  std::string LogText() {
    core_->Flush();
    return ReadFile(LogPath());
  }

  fs::path dir_;
  std::atomic<bool> parsed_ = true;
  std::mutex errMu_;
  std::string err_;
  flags::FlagSet flags_{"test"};
  // As the last member it is destroyed first, before the mutex, text and flag that its callbacks
  // use.
  std::unique_ptr<LoggingCore> core_;
};

TEST_F(LogTest, HeaderAndLineBytes) {
  auto& core = Core();
  auto log = core.NewLogger("DB");
  // The expected line numbers count from here: the next source line and the one after it. Keep the
  // two log calls directly below, with nothing put between them.
  int line = __LINE__ + 1;
  log.Warningf("opened %v in %.2f s", "x.db", 0.5);
  log.Infoln("a", 1, Error("e"));
  // The pid field is 7 wide, so 4120 gets three padding spaces after the separating one. Infoln
  // puts a space between all its operands, giving "a 1 e".
  std::string want = kHeader + "W0315 14:03:07.000123    4120 log_test.cpp:" + std::to_string(line) +
                     "] [INFO] DB -- opened x.db in 0.50 s\n" + "I0315 14:03:07.000123    4120 log_test.cpp:" +
                     std::to_string(line + 1) + "] [INFO] DB -- a 1 e\n";
  EXPECT_EQ(LogText(), want);

  struct stat st {};
  ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Unknown location, negative line, long pid, severity out of range.
  EXPECT_EQ(core.FormatHeader(kSeverityFatal, "", 5), "F0315 14:03:07.000123    4120 ???:1] ");
  EXPECT_EQ(core.FormatHeader(static_cast<Severity>(9), "/a/b/c.cpp", -3), "I0315 14:03:07.000123    4120 c.cpp:0] ");
}

TEST_F(LogTest, PidKeepsItsLastSevenDigits) {
  LogEnv env = Env();
  env.pid = 123456789;
  LoggingCore core(std::move(env));
  // 123456789 is cut to 3456789, which keeps the field at seven characters.
  EXPECT_EQ(core.FormatHeader(kSeverityError, "f.cpp", 7), "E0315 14:03:07.000123 3456789 f.cpp:7] ");
}

TEST_F(LogTest, StderrRouting) {
  auto& core = Core();
  auto log = core.NewLogger("API");
  log.Infof("info");
  log.Errorf("bad");
  std::string file = LogText();
  EXPECT_NE(file.find("] [INFO] API -- info\n"), std::string::npos);
  EXPECT_NE(file.find("] [INFO] API -- bad\n"), std::string::npos);
  // The default threshold is ERROR, so the info line stays in the file while the error line goes
  // to both places.
  EXPECT_EQ(Err().find("info"), std::string::npos);
  EXPECT_NE(Err().find("E0315 14:03:07.000123    4120 log_test.cpp:"), std::string::npos);

  // Parse returns an Error that tests false on success. With the threshold raised to FATAL, only
  // -alsologtostderr can bring this info line to standard error.
  ASSERT_FALSE(flags_.Parse({"-alsologtostderr", "-stderrthreshold=FATAL"}));
  log.Infof("both");
  EXPECT_NE(Err().find("[INFO] API -- both\n"), std::string::npos);
  EXPECT_NE(LogText().find("[INFO] API -- both\n"), std::string::npos);

  // Options keep their values between Parse calls, so -alsologtostderr is turned off here to show
  // that -logtostderr works alone, and that it replaces the file.
  ASSERT_FALSE(flags_.Parse({"-logtostderr", "-alsologtostderr=false"}));
  log.Infof("only-stderr");
  EXPECT_NE(Err().find("only-stderr"), std::string::npos);
  EXPECT_EQ(LogText().find("only-stderr"), std::string::npos);
}

TEST_F(LogTest, BeforeParseGoesToStderrWithoutFile) {
  parsed_ = false;
  auto& core = Core();
  core.NewLogger("main").Infof("early");
  // The notice is put in front of the normal header, which follows it unchanged.
  EXPECT_NE(Err().find("ERROR: logging before the command line was parsed: I0315"), std::string::npos);
  EXPECT_NE(Err().find("[INFO] main -- early\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(LogTest, VerbosityGates) {
  auto& core = Core();
  auto log = core.NewLogger("FolderManager");
  // A new logger has level 0, which is on at the default -v of 0.
  log.Debugf("d0");
  log.V(5).Debugf("d5-off");
  EXPECT_FALSE(static_cast<bool>(log.V(5)));
  EXPECT_TRUE(static_cast<bool>(log.V(0)));
  // A pattern for this file does not select the logger's debug lines...
  ASSERT_FALSE(flags_.Parse({"-vmodule=log_test=7"}));
  // Logger compares its level with -v alone, so this stays off although the pattern gives this
  // file level 7.
  log.V(5).Debugf("d5-vmodule");
  // ...but does answer V() asked from here.
  EXPECT_TRUE(core.V(7, std::source_location::current()));
  EXPECT_FALSE(core.V(8, std::source_location::current()));
  // The pattern is a glob matched against the file name without its extension: "?" stands for the
  // "e" and "*" for the last "t" of log_test.
  ASSERT_FALSE(flags_.Parse({"-vmodule=log_t?s*=3"}));
  EXPECT_TRUE(core.V(3, std::source_location::current()));
  // A new -vmodule value replaces the old list, so this file is back to -v=0 and level 3 is off.
  ASSERT_FALSE(flags_.Parse({"-vmodule=other=3"}));
  EXPECT_FALSE(core.V(3, std::source_location::current()));

  ASSERT_FALSE(flags_.Parse({"-v=5"}));
  EXPECT_EQ(flags_.Lookup("vmodule")->value->String(), "other=3");  // -v keeps the patterns
  log.V(5).Debugf("d5-on");
  bool evaluated = false;
  auto expensive = [&] {
    evaluated = true;
    return 1;
  };
  // Arguments are evaluated before Debugf can test its level, so only the surrounding if keeps
  // expensive() from running. Level 6 is off at -v=5.
  if (log.V(6)) log.Debugf("x %v", expensive());
  EXPECT_FALSE(evaluated);

  std::string text = LogText();
  EXPECT_NE(text.find("] [INFO] FolderManager -- d0\n"), std::string::npos);
  EXPECT_EQ(text.find("d5-off"), std::string::npos);
  EXPECT_EQ(text.find("d5-vmodule"), std::string::npos);
  EXPECT_NE(text.find("] [INFO] FolderManager -- d5-on\n"), std::string::npos);
}

TEST_F(LogTest, OptionValues) {
  Core();
  struct Case {
    std::string arg;
    std::string error;  // empty: accepted
  };
  // Empty -vmodule items are skipped, but an item needs a name, exactly one "=" and a number that
  // is not negative. A threshold may be a name in any case or a number, even one above FATAL.
  const Case cases[] = {
      {"-vmodule=a=1,,b=0", ""},
      {"-vmodule=a", "syntax error: expect comma-separated list of filename=N"},
      {"-vmodule==1", "syntax error: expect comma-separated list of filename=N"},
      {"-vmodule=a=x", "syntax error: expect comma-separated list of filename=N"},
      {"-vmodule=a=1=2", "syntax error: expect comma-separated list of filename=N"},
      {"-vmodule=a=-1", "negative value for vmodule level"},
      {"-stderrthreshold=warning", ""},
      {"-stderrthreshold=7", ""},
      {"-stderrthreshold=loud", "parsing \"loud\": invalid syntax"},
      {"-v=x", "parsing \"x\": invalid syntax"},
      {"-log_backtrace_at=main.cpp:12", ""},
      {"-log_backtrace_at=main:12", "syntax error: expect file.go:234"},
      {"-log_backtrace_at=main.cpp:0", "negative or zero value for level"},
      {"-log_backtrace_at=", "syntax error: expect file.go:234"},
  };
  for (const auto& c : cases) {
    Error err = flags_.Parse({c.arg});
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.arg << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.arg;
      // The flag set puts its own text before the option's error, so only the part after ": " is
      // compared.
      EXPECT_NE(err.Message().find(": " + c.error), std::string::npos) << err.Message();
    }
  }
  ASSERT_FALSE(flags_.Parse({"-vmodule=a=1,,b=0"}));
  // Reading the value back shows that the empty item and the level 0 entry were dropped.
  EXPECT_EQ(flags_.Lookup("vmodule")->value->String(), "a=1");
  ASSERT_FALSE(flags_.Parse({"-stderrthreshold=Warning"}));
  // A threshold given by name reads back as its number; WARNING is 1.
  EXPECT_EQ(flags_.Lookup("stderrthreshold")->value->String(), "1");
}

TEST_F(LogTest, RotatesBeforeTheLineThatReachesMaxSize) {
  // Header 4 lines + one line of known length; the next line would make
  // exactly maxSize and so goes to a fresh file.
  const std::string line1 = "I0315 14:03:07.000123    4120 log_test.cpp:1] [INFO] R -- first\n";
  // Header and first line stay below this limit, and the second line would reach it. "first" and
  // "secnd" have equal length, so both lines are the same size.
  auto& core = Core(kHeader.size() + 2 * line1.size());
  auto log = core.NewLogger("R");
  log.Infof("first");
  log.Infof("secnd");
  // Read before any Flush call, so rotation itself must have written out the buffered lines of the
  // old file.
  std::string rotated = ReadFile(LogPath().string() + ".1");
  std::string current = LogText();
  EXPECT_NE(rotated.find("-- first\n"), std::string::npos);
  EXPECT_EQ(rotated.find("secnd"), std::string::npos);
  // rfind with position 0 can match only at the start, so this checks that the new file begins
  // with its own header.
  EXPECT_EQ(current.rfind(kHeader, 0), 0u);
  EXPECT_NE(current.find("-- secnd\n"), std::string::npos);
}

TEST_F(LogTest, RotationStopsAtGapsAndKeepsTenNumberedFiles) {
  auto base = LogPath().string();
  auto put = [](const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };
  put(base, "cur");
  put(base + ".1", "one");
  put(base + ".3", "three");
  auto& core = Core(1);  // every write rotates
  // The existing file is opened for appending and gets a header, then the write rotates it: .1
  // moves to the free .2 and the current file becomes .1. The gap ends the shifting, so .3 stays.
  core.NewLogger("R").Infof("x");
  EXPECT_EQ(ReadFile(base + ".1"), "cur" + kHeader);  // appended to, then rotated
  EXPECT_EQ(ReadFile(base + ".2"), "one");
  EXPECT_EQ(ReadFile(base + ".3"), "three");
  EXPECT_FALSE(fs::exists(base + ".4"));

  // With no gap left, the next rotation shifts each file up by one: .9 becomes .10, the old .10 is
  // lost and no .11 appears.
  for (int i = 1; i <= 10; ++i) put(base + "." + std::to_string(i), std::to_string(i));
  put(base, "cur2");
  core.NewLogger("R").Infof("y");  // the open file rotates again
  EXPECT_EQ(ReadFile(base + ".10"), "9");
  EXPECT_EQ(ReadFile(base + ".2"), "1");
  EXPECT_FALSE(fs::exists(base + ".11"));
}

TEST_F(LogTest, LinkAtTheNameIsNotFollowed) {
  // A link planted in -log_dir is refused; the next directory is used.
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_directory(dir_ / "logs");
  fs::create_symlink(victim, dir_ / "logs" / "orvane.exe.log");
  auto& core = Core();
  // Must come before the first line, because the list of directories is fixed when the log file is
  // first created.
  ASSERT_FALSE(flags_.Parse({"-log_dir=" + (dir_ / "logs").string()}));
  core.NewLogger("S").Infof("z");
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_NE(LogText().find("[INFO] S -- z\n"), std::string::npos);
}

TEST_F(LogTest, FileWithASecondLinkIsRefused) {
  // Someone linked our file name to a file of theirs: it is neither written
  // nor taken over; the next directory is used.
  fs::create_directory(dir_ / "logs");
  fs::path theirs = dir_ / "theirs";
  std::ofstream(theirs) << "keep";
  // Both names refer to one file, so a write through the log name would show up when "theirs" is
  // read.
  fs::create_hard_link(theirs, dir_ / "logs" / "orvane.exe.log");
  auto& core = Core();
  ASSERT_FALSE(flags_.Parse({"-log_dir=" + (dir_ / "logs").string()}));
  core.NewLogger("S").Infof("z");
  EXPECT_EQ(ReadFile(theirs), "keep");
  EXPECT_NE(LogText().find("[INFO] S -- z\n"), std::string::npos);
}

// An absolute XDG_STATE_HOME wins. A relative, empty or unset one falls back to HOME, whose
// trailing slash is not doubled.
TEST_F(LogTest, UserLogDirFollowsTheEnvironment) {
  struct Case {
    const char* state;
    const char* home;
    std::string want;
  } cases[] = {
      {"/st", "/h", "/st/orvane/log"},
      {"relative", "/h", "/h/.local/state/orvane/log"},
      {nullptr, "/h", "/h/.local/state/orvane/log"},
      {"", "/home/u/", "/home/u/.local/state/orvane/log"},
  };
  std::string oldState = getenv("XDG_STATE_HOME") ? getenv("XDG_STATE_HOME") : "";
  // Kept apart from the saved text because an unset variable and an empty one both save as "", yet
  // they are restored differently.
  bool hadState = getenv("XDG_STATE_HOME") != nullptr;
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  for (const auto& c : cases) {
    if (c.state) {
      setenv("XDG_STATE_HOME", c.state, 1);
    } else {
      unsetenv("XDG_STATE_HOME");
    }
    setenv("HOME", c.home, 1);
    EXPECT_EQ(LogEnv::UserLogDir(), c.want) << (c.state ? c.state : "(unset)");
  }
  if (hadState) {
    setenv("XDG_STATE_HOME", oldState.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
  setenv("HOME", oldHome.c_str(), 1);
}

// The log of the real process goes to the user's own folder: a file that
// another user left in the shared temporary folder changes nothing.
TEST_F(LogTest, ProcessLogsIntoTheUsersOwnFolder) {
  fs::path state = dir_ / "state";
  std::string program = LogEnv::Process().program;
  fs::path shared = dir_ / "tmp" / (program + ".log");
  std::ofstream(shared) << "theirs";
  // Only root can give a file away. For other users the file remains their own, and the test still
  // checks that it is left unchanged.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
  }
  // Runs in the forked child, so the environment changes do not reach the parent. They have to
  // precede LogEnv::Process(), which works out the log folder.
  auto run = [&] {
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    LogEnv env = LogEnv::Process();
    // Without this the core could take the command line as not yet parsed and write to standard
    // error only.
    env.parsed = [] { return true; };
    env.writeStderr = [](std::string_view s) { (void)!write(2, s.data(), s.size()); };
    LoggingCore core(std::move(env));
    core.NewLogger("S").Infof("z");
    // _Exit runs no destructors, so the buffered line has to be flushed explicitly.
    core.Flush();
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
  fs::path file = state / "orvane" / "log" / (program + ".log");
  EXPECT_NE(ReadFile(file).find("[INFO] S -- z\n"), std::string::npos);
  EXPECT_EQ(ReadFile(shared), "theirs");
  struct stat st {};
  ASSERT_EQ(stat((state / "orvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, ErrorExitWhenNoFileCanBeCreated) {
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, LogPath());
  auto run = [&] {
    LoggingCore core(ChildEnv());
    core.NewLogger("S").Infof("z");
    // Reached only if logging returned. Code 0 then fails the test, which expects 2 because the
    // sole directory holds a refused link.
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(2), "log: exiting because of error: log: cannot create log: open ");
  EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(LogTest, RefusesFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  std::ofstream(LogPath()) << "theirs";
  ASSERT_EQ(chown(LogPath().c_str(), 65534, 65534), 0);
  auto run = [&] {
    LoggingCore core(ChildEnv());
    core.NewLogger("S").Infof("z");
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(2), "not a regular file of this user");
  EXPECT_EQ(ReadFile(LogPath()), "theirs");
}

TEST_F(LogTest, FatalEndsTheProcessWith255) {
  auto run = [&] {
    LoggingCore core(ChildEnv());
    // Does not return, so no _Exit follows, and no Flush is called: the fatal path has to write
    // the file itself.
    core.NewLogger("main").Fatalf("cannot go on: %v", 42);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(255), "F0315 14:03:07.000123    4120 log_test.cpp:[0-9]+\\] \\[INFO\\] main -- cannot go on: 42");
  // The fatal line reached the file before the exit.
  EXPECT_NE(ReadFile(LogPath()).find("[INFO] main -- cannot go on: 42\n"), std::string::npos);
}

TEST(LogProcess, OptionsAreRegisteredInTheProcessFlagSet) {
  // No log call comes before these lookups, so registration must not depend on one.
  for (const char* name : {"logtostderr", "alsologtostderr", "v", "stderrthreshold", "vmodule", "log_backtrace_at", "log_dir"}) {
    EXPECT_NE(flags::CommandLine().Lookup(name), nullptr) << name;
  }
  EXPECT_EQ(DefaultLogger().Prefix(), "default");
  EXPECT_EQ(NewLogger("FolderManager").Prefix(), "FolderManager");
  EXPECT_EQ(NiceOutputString(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

// The dump goes to standard output as it is, with no header and no newline.
TEST(LogProcess, NiceOutputWritesStandardOutputUnchanged) {
  // Standard output is redirected until GetCapturedStdout is called, so the two calls have to stay
  // paired.
  testing::internal::CaptureStdout();
  NiceOutput(Json{{"a", 1}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace orvane::libs
