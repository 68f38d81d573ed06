// Runs the orvane program as a subprocess: -version, the command line, and
// the decrypt mode with each of its exit codes. A recording xdg-open sits
// first on PATH and reports what it was asked to open through a FIFO.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/cryptor/cryptor.h"
#include "internal/pkg/plugins/etffile/etf_file.h"
#include "internal/pkg/version/version.h"
#include "internal/pkg/win/test_support.h"

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using win::testsupport::ReadFile;
using win::testsupport::TempDir;
using win::testsupport::WriteFile;

struct Outcome {
  int code = -1;
  std::string out, err;
};

std::string Base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
  }
  return out;
}

class OrvaneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::setlocale(LC_CTYPE, "C.UTF-8"); }

  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "empty-bin");
    ASSERT_EQ(mkfifo((dir / "opened").c_str(), 0600), 0);
    WriteFile(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" > \"$XDG_OPEN_FIFO\"\n");
    ASSERT_EQ(chmod((dir / "bin/xdg-open").c_str(), 0755), 0);
  }

  // Runs orvane with the arguments, `input` on standard input, a private
  // TMPDIR and PATH = `pathDir`.
  Outcome Run(std::vector<std::string> args, const std::string& input, std::string pathDir = {},
              const std::vector<std::string>& extraEnv = {}) {
    if (pathDir.empty()) pathDir = dir / "bin";
    WriteFile(dir / "stdin", input);
    std::vector<std::string> env = {"PATH=" + pathDir, "TMPDIR=" + dir / "tmp", "XDG_OPEN_FIFO=" + dir / "opened",
                                    "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir / "config"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("ASAN_OPTIONS=") || kv.starts_with("UBSAN_OPTIONS=") || kv.starts_with("LSAN_OPTIONS=")) {
        env.push_back(kv);
      }
    }
    args.insert(args.begin(), ORVANE_BIN);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (dir / "stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawn(&pid, ORVANE_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    Outcome o;
    if (rc != 0) return o;
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = ReadFile(dir / "stdout");
    o.err = ReadFile(dir / "stderr");
    return o;
  }

  // What the recording xdg-open was asked to open: "<argc>:<first arg>".
  // Waits for it (bounded, as a guard against a hang, not for timing).
  std::string Opened() {
    int fd = open((dir / "opened").c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return "<no fifo>";
    std::string got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    close(fd);
    if (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
  }

  std::string Token(const std::string& password, const std::string& file, int mode, const std::string& saveDir = {}) {
    Json j = {{"password", password}, {"filePath", file}, {"MODE", mode}, {"SaveDir", saveDir}};
    return Base64(j.dump()) + "\n";
  }

  // An ETF of the named files (each holding its name), with fixed times so
  // the bytes, and so a wrong password's fate, are always the same.
  std::string Etf(const std::string& name, const std::vector<std::string>& files) {
    std::vector<etffile::FileItem> items;
    for (const auto& f : files) {
      WriteFile(dir / ("src-" + f), "content of " + f);
      items.push_back({f, dir / ("src-" + f), false, int64_t(("content of " + f).size()),
                       std::chrono::system_clock::from_time_t(1600000000)});
    }
    auto etf = etffile::CreateEncryptFile("right", dir / name, items);
    EXPECT_TRUE(etf.has_value());
    return dir / name;
  }

  // The one folder the decrypt mode made under TMPDIR.
  std::string PrivateDir() {
    std::vector<std::string> found;
    for (auto& e : fs::directory_iterator(dir / "tmp")) found.push_back(e.path().string());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? "" : found[0];
  }

  TempDir dir;
};

TEST_F(OrvaneTest, VersionPrintsTwoLinesWhateverElseIsGiven) {
  for (auto args : {std::vector<std::string>{"-version"},
                    std::vector<std::string>{"-endpoint", "http://x", "-version", "-decrypt-file"}}) {
    Outcome o = Run(args, "");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, std::string("client-version: ") + version::Version + "\ngit-rev: " + version::GitRev + "\n");
  }
}

TEST_F(OrvaneTest, CommandLine) {
  Outcome bad = Run({"-no-such-flag"}, "");
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, HasSubstr("-no-such-flag"));
  EXPECT_EQ(Run({"-port", "-1"}, "").code, 2);
  EXPECT_EQ(Run({"-remote-path-id", "x"}, "").code, 2);
  // An argument left over after the flags would silently drop the rest.
  Outcome leftover = Run({"-auto-create-path", "true", "-port", "8080"}, "");
  EXPECT_EQ(leftover.code, 2);
  EXPECT_THAT(leftover.err, HasSubstr("unexpected argument: true"));
  EXPECT_THAT(leftover.err, HasSubstr("\n  -port"));
  EXPECT_EQ(Run({"-version", "extra"}, "").code, 2);

  // Nothing to do: the usage, naming every option of the program.
  Outcome none = Run({}, "");
  EXPECT_EQ(none.code, 1);
  for (const char* f : {"enable-websocket", "endpoint", "client-uuid", "username", "password", "access-key",
                        "secret-key", "auto-create-path", "local-path", "remote-path", "remote-path-id", "port",
                        "parent-process-id", "check-parent-process-interval", "version", "pprof", "decrypt-file",
                        "allow-origin", "debug-decrypt", "log_dir", "v"}) {
    const std::string line = std::string("\n  -") + f;
    EXPECT_TRUE(none.err.find(line + " ") != std::string::npos || none.err.find(line + "\n") != std::string::npos)
        << f;
  }
}

// What the start does with each command line: the refusals on standard
// output with code 1, failures of the initialisation or of the folder with
// code 2. A dead endpoint lets a command line that passes the credential
// check show that it did (its initialisation fails instead).
TEST_F(OrvaneTest, StartUpRefusalsAndFailures) {
  const std::string dead = "http://127.0.0.1:1/api";
  const std::string refused = "由于endpoint不为空,  ";
  struct Case {
    std::vector<std::string> args;
    std::string input;                 // standard input
    std::vector<std::string> env;      // added to the environment
    int code;
    std::string out;                   // standard output starts with this
  } cases[] = {
      {{"-endpoint", dead}, "", {}, 1, refused + "未提供认证信息\n"},
      {{"-endpoint", dead, "-username", "u"}, "", {}, 1, refused + "提供用户名的情况下,密码不能为空\n"},
      {{"-endpoint", dead, "-access-key", "a", "-secret-key", "s"},
       "", {}, 1, refused + "提供AccessKey时,需要同时提供 SecretKey和ClientUUID\n"},
      {{"-endpoint", dead, "-access-key", "a", "-client-uuid", "c"},
       "", {}, 1, refused + "提供AccessKey时,需要同时提供 SecretKey和ClientUUID\n"},
      // With a user name and a password the access-key flags are not looked at.
      {{"-endpoint", dead, "-username", "u", "-password", "p", "-access-key", "a"}, "", {}, 2, "初始化出错: "},
      {{"-endpoint", dead, "-access-key", "a", "-secret-key", "s", "-client-uuid", "c"}, "", {}, 2, "初始化出错: "},
      // The secrets may come from the environment or from standard input.
      {{"-endpoint", dead, "-username", "u"}, "", {"ORVANE_PASSWORD=p"}, 2, "初始化出错: "},
      {{"-endpoint", dead, "-username", "u", "-password", "-"}, "p\n", {}, 2, "初始化出错: "},
      {{"-endpoint", dead, "-access-key", "a", "-client-uuid", "c"}, "", {"ORVANE_SECRET_KEY=s"}, 2, "初始化出错: "},
      {{"-endpoint", dead, "-username", "u", "-password", "-"}, "", {}, 2, "cannot read -password"},
      // The folder of the command line needs its remote path, endpoint or not.
      {{"-local-path", dir / "local"}, "", {}, 1, refused + "-remote-path 不能为空\n"},
      {{"-local-path", dir / "local", "-remote-path-id", "5"}, "", {}, 1, refused + "-remote-path 不能为空\n"},
      {{"-local-path", dir / "local", "-remote-path", "r"}, "", {}, 2, "添加同步目录失败: err-code: 10000, err: 未初始化\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    Outcome o = Run(c.args, c.input, {}, c.env);
    EXPECT_EQ(o.code, c.code) << label << o.out << o.err;
    EXPECT_THAT(o.out, StartsWith(c.out)) << label;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << label << o.out;
  }
}

TEST_F(OrvaneTest, DecryptModeBadInputExits100) {
  Outcome empty = Run({"-decrypt-file"}, "");
  EXPECT_EQ(empty.code, 100);
  EXPECT_THAT(empty.err, HasSubstr("fail to read decrypt input: "));

  const std::string secret = "c2VjcmV0*hunter2-token";
  Outcome notB64 = Run({"-decrypt-file"}, "  " + secret + "\n");
  EXPECT_EQ(notB64.code, 100);
  EXPECT_THAT(notB64.err, HasSubstr("fail to base64-decode password"));
  EXPECT_THAT(notB64.err + notB64.out, Not(HasSubstr("hunter2")));

  Outcome notJson = Run({"-decrypt-file"}, Base64("not json at all"));
  EXPECT_EQ(notJson.code, 100);
  EXPECT_THAT(notJson.out, HasSubstr("cannot unmarshal: "));
  EXPECT_GT(notJson.out.size(), std::string("cannot unmarshal: \n").size());
}

TEST_F(OrvaneTest, DecryptModeRefusals) {
  WriteFile(dir / "plain.txt", "just text, not encrypted");
  Outcome notEtf = Run({"-decrypt-file"}, Token("right", dir / "plain.txt", 1));
  EXPECT_EQ(notEtf.code, 101);
  EXPECT_THAT(notEtf.err, HasSubstr("is not encrypt file"));

  // A wrong password that the padding check catches.
  const std::string etf = Etf("one.etf", {"a.txt"});
  Outcome padding = Run({"-decrypt-file"}, Token("wrong", etf, 1));
  EXPECT_EQ(padding.code, 127);
  EXPECT_THAT(padding.err, HasSubstr("fail to decrypt file"));

  // One whose padding happens to be valid is caught by the "plain" mark.
  std::string ext = etffile::extendPassword("right");
  StringReader in("PLAIN" + std::string(1024, '\0'));
  StringWriter out;
  ASSERT_TRUE(cryptor::NewAESCryptor(ext.substr(0, 16), ext.substr(16))->Encrypt(Background(), in, out).ok());
  WriteFile(dir / "nosign.etf", std::string("\xBA\xAB\xB9\x00", 4) + out.str());
  Outcome sign = Run({"-decrypt-file"}, Token("right", dir / "nosign.etf", 1));
  EXPECT_EQ(sign.code, 102);
  EXPECT_THAT(sign.err, HasSubstr("plain sign does not match"));

  Outcome missing = Run({"-decrypt-file"}, Token("right", dir / "missing.etf", 1));
  EXPECT_EQ(missing.code, 127);
}

TEST_F(OrvaneTest, DecryptModeOpensTheResult) {
  const std::string one = Etf("one.etf", {"a.txt"});
  const std::string prog = Etf("prog.etf", {"setup.exe"});
  const std::string two = Etf("two.etf", {"a.txt", "b.txt"});
  fs::create_directories(dir / "save");

  struct Case {
    std::string name, etf;
    int mode;
    std::string want;  // "" for the private folder, else a path below it ("/x") or absolute
  } cases[] = {
      {"mode 1, one file: the file", one, 1, "/a.txt"},
      {"mode 1, a program: its folder", prog, 1, ""},
      {"mode 1, two files: the folder", two, 1, ""},
      {"other mode: the folder", one, 0, ""},
      {"mode 2: the save folder", one, 2, dir / "save"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "tmp");
    fs::create_directories(dir / "tmp");
    Outcome o = Run({"-decrypt-file"}, Token("right", c.etf, c.mode, dir / "save"));
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("decrypt file '"));
    if (c.mode == 2) {
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      EXPECT_EQ(Opened(), "1:" + c.want);
      EXPECT_EQ(ReadFile(dir / "save/a.txt"), "content of a.txt");
      continue;
    }
    // Extracted into a folder of its own, private to the user.
    const std::string priv = PrivateDir();
    struct stat st;
    ASSERT_EQ(lstat(priv.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Opened(), "1:" + priv + c.want);
  }
}

TEST_F(OrvaneTest, DecryptModeCannotOpen) {
  const std::string one = Etf("one.etf", {"a.txt"});
  Outcome o = Run({"-decrypt-file"}, Token("right", one, 1), dir / "empty-bin");
  EXPECT_EQ(o.code, 127);
  EXPECT_THAT(o.err, HasSubstr("fail to open file '" + PrivateDir() + "/a.txt': "));
}

TEST_F(OrvaneTest, DebugDecryptShowsTheInputWithoutThePassword) {
  const std::string one = Etf("one.etf", {"a.txt"});
  fs::create_directories(dir / "save");
  Outcome o = Run({"-decrypt-file", "-debug-decrypt"}, Token("right", one, 2, dir / "save"));
  ASSERT_EQ(o.code, 0) << o.err;
  Opened();
  EXPECT_THAT(o.out, HasSubstr("decoded decrypt input: {\n  \"Password\": \"\",\n  \"FilePath\": \"" + one +
                               "\",\n  \"Mode\": 2,\n  \"SaveDir\": \"" + dir / "save" + "\"\n}"));
  EXPECT_THAT(o.out + o.err, Not(HasSubstr("right")));
}

}  // namespace
}  // namespace orvane
