// The rewriting of the argument and environment bytes, on a copy of the
// kernel's layout: the argument strings back to back, the environment
// strings right after them.
#include "cmd/orvane/secret_args.h"

#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::cmd {
namespace {

// The bytes the kernel hands a process, with argv and envp pointing into
// them.
struct Block {
  Block(const std::vector<std::string>& args, const std::vector<std::string>& envStrings) {
    for (const auto& a : args) bytes.insert(bytes.end(), a.c_str(), a.c_str() + a.size() + 1);
    argBytes = bytes.size();
    for (const auto& e : envStrings) bytes.insert(bytes.end(), e.c_str(), e.c_str() + e.size() + 1);
    char* at = bytes.data();
    for (const auto& a : args) {
      argv.push_back(at);
      at += a.size() + 1;
    }
    for (const auto& e : envStrings) {
      envp.push_back(at);
      at += e.size() + 1;
    }
    envp.push_back(nullptr);
    env = envp.data();
  }
  // The bytes of the arguments, and all of them.
  std::string listing() const { return std::string(bytes.data(), argBytes); }
  std::string all() const { return std::string(bytes.data(), bytes.size()); }

  std::vector<char> bytes;
  size_t argBytes = 0;
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** env = nullptr;
};

// The program's name is taken over to the heap by the rewrite; each case
// gives it back.
class SecretArgsTest : public ::testing::Test {
 protected:
  void TearDown() override { restoreName(); }
  void restoreName() {
    if (program_invocation_name != savedName_) free(program_invocation_name);
    program_invocation_name = savedName_;
    program_invocation_short_name = savedShort_;
  }

 private:
  char* savedName_ = program_invocation_name;
  char* savedShort_ = program_invocation_short_name;
};

TEST_F(SecretArgsTest, SecretsAreMaskedInTheListingAndParsedFromTheCopy) {
  struct Case {
    std::vector<std::string> args;
    std::string title;  // what the listing shows
    bool envMoved;      // the title needed the environment's bytes
  } cases[] = {
      // Shorter than what it replaces.
      {{"orvane", "-password", "hunter2-secret", "-port", "1"}, "orvane -password ******** -port 1", false},
      {{"orvane", "--secret-key=sk-0123456789abcdef"}, "orvane --secret-key=********", false},
      // Longer than what it replaces: the environment gives its bytes.
      {{"orvane", "-password=x"}, "orvane -password=********", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Block b(c.args, {"HOME=/home/u", "LANG=C"});
    char** const before = b.env;
    std::vector<std::string> parsed = hideSecretArguments(static_cast<int>(b.argv.size()), b.argv.data(), b.env);
    EXPECT_EQ(parsed, c.args);
    EXPECT_EQ(std::string(b.bytes.data()), c.title);
    if (!c.envMoved) {
      // The rest of the arguments' bytes are NULs, but the last: the
      // listing is one line, with no empty arguments after it.
      EXPECT_EQ(b.listing().substr(c.title.size(), b.argBytes - c.title.size() - 1),
                std::string(b.argBytes - c.title.size() - 1, '\0'));
      EXPECT_EQ(b.bytes[b.argBytes - 1], ' ');
    }
    EXPECT_EQ(b.env != before, c.envMoved);
    // The environment reads the same wherever it lives now.
    ASSERT_NE(b.env[0], nullptr);
    EXPECT_STREQ(b.env[0], "HOME=/home/u");
    EXPECT_STREQ(b.env[1], "LANG=C");
    EXPECT_EQ(b.env[2], nullptr);
    for (const char* secret : {"hunter2", "sk-0", "=x"}) EXPECT_EQ(b.all().find(secret), std::string::npos);
    EXPECT_STREQ(program_invocation_short_name, "orvane");
    restoreName();
  }
}

TEST_F(SecretArgsTest, ArgumentsWithoutSecretsAreLeftAlone) {
  Block b({"orvane", "-enable-websocket", "-username", "alice"}, {"HOME=/h"});
  const std::string before = b.all();
  char* const name = program_invocation_name;
  EXPECT_EQ(hideSecretArguments(static_cast<int>(b.argv.size()), b.argv.data(), b.env),
            (std::vector<std::string>{"orvane", "-enable-websocket", "-username", "alice"}));
  EXPECT_EQ(b.all(), before);
  EXPECT_EQ(program_invocation_name, name);
}

// Arguments that are not where the kernel puts them (a caller's own array):
// the secrets are cleared where they are.
TEST_F(SecretArgsTest, ScatteredArgumentsHaveTheirSecretsCleared) {
  std::string a0 = "orvane", a1 = "-password", a2 = "hunter2", a3 = "-secret-key=sk-1";
  std::vector<char*> argv = {a0.data(), a1.data(), a2.data(), a3.data()};
  char* none[] = {nullptr};
  char** env = none;
  EXPECT_EQ(hideSecretArguments(4, argv.data(), env),
            (std::vector<std::string>{"orvane", "-password", "hunter2", "-secret-key=sk-1"}));
  EXPECT_EQ(std::string(a2.c_str()), "");
  EXPECT_EQ(std::string(a3.c_str()), "-secret-key=");
  EXPECT_EQ(std::string(a1.c_str()), "-password");
}

// The secret variables are read once and gone from the environment, their
// values cleared in the bytes the process was started with; a value given
// as "-" comes from the input, one line each, the password first.
TEST_F(SecretArgsTest, SecretsFromTheEnvironmentAndTheInput) {
  Block b({"orvane"}, {"ORVANE_PASSWORD=env-pw", "KEEP=1", "ORVANE_SECRET_KEY=env-sk"});
  char** const saved = environ;
  environ = b.env;
  struct Case {
    std::string password, secretKey, input;
    bool ok;
    std::string wantPassword, wantSecretKey;
  } cases[] = {
      {"", "", "", true, "env-pw", "env-sk"},
      {"given", "", "", true, "given", ""},
      {"-", "-", "pw-line\r\nsk-line\n", true, "pw-line", "sk-line"},
      {"", "-", "", false, "", "-"},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string password = c.password, secretKey = c.secretKey;
    std::istringstream in(c.input);
    EXPECT_EQ(secretsFromOutside(password, secretKey, in), c.ok);
    EXPECT_EQ(password, c.wantPassword);
    if (c.ok) {
      EXPECT_EQ(secretKey, c.wantSecretKey);
    }
    if (first) {
      // Taken on the first call: later ones find nothing.
      first = false;
      EXPECT_EQ(getenv("ORVANE_PASSWORD"), nullptr);
      EXPECT_EQ(getenv("ORVANE_SECRET_KEY"), nullptr);
      EXPECT_STREQ(getenv("KEEP"), "1");
      EXPECT_EQ(b.all().find("env-"), std::string::npos);
    }
  }
  environ = saved;
}

}  // namespace
}  // namespace orvane::cmd
