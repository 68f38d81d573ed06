// The fakecloud program as a service one runs for days: the other-user
// routes, driven with curl, change the tree by path, and a restart on the
// same data directory serves the same tree, contents and credentials.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/win/test_support.h"
#include "libs/core/json.h"
#include "testing/subprocess/subprocess.h"

namespace orvane::fakecloud {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using win::testsupport::ReadFile;
using win::testsupport::TempDir;
using win::testsupport::WriteFile;

class FakecloudProgramTest : public ::testing::Test {
 protected:
  // Starts the program on the data directory and returns its base URL.
  std::string Start(subprocess::Subprocess& p, int port = 0) {
    EXPECT_TRUE(p.Start({FAKECLOUD_BIN, "-port", std::to_string(port), "-data", dir / "data"},
                        subprocess::Subprocess::Environment({})));
    auto line = p.WaitFor("other user ");
    EXPECT_TRUE(line) << p.Output();
    if (!line) return "";
    std::string url = line->substr(line->find("http://"));
    return url.substr(0, url.find("/other-user/"));
  }

  // Runs curl; its standard output, with the HTTP status appended as
  // "\n<status>".
  std::string Curl(std::vector<std::string> args) {
    subprocess::Subprocess c;
    args.insert(args.begin(), {"/usr/bin/curl", "-sS", "-w", "\n%{http_code}"});
    EXPECT_TRUE(c.Start(args, subprocess::Subprocess::Environment({})));
    EXPECT_EQ(c.Wait(), 0) << c.Output();
    return c.Output();
  }

  std::string Credential(const std::string& output, const std::string& name) {
    size_t at = output.find(name + " ");
    return at == std::string::npos ? "" : output.substr(at + name.size() + 1, output.find('\n', at) - at - name.size() - 1);
  }

  TempDir dir;
};

TEST_F(FakecloudProgramTest, OtherUserChangesSurviveARestart) {
  // A content of several MiB goes in and out piece by piece.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  WriteFile(dir / "big.bin", big);
  WriteFile(dir / "v2.txt", "second version");

  std::string password, url;
  int port = 0;
  {
    subprocess::Subprocess p;
    url = Start(p);
    ASSERT_FALSE(url.empty());
    password = Credential(p.Output(), "password");
    port = std::stoi(url.substr(url.rfind(':') + 1));
    EXPECT_THAT(Curl({"-T", dir / "big.bin", url + "/other-user/file?path=docs/big.bin"}), HasSubstr("\n200"));
    EXPECT_THAT(Curl({"-T", dir / "v2.txt", url + "/other-user/file?path=docs/note.txt"}), HasSubstr("\n200"));
    // An edit: a second version of the same file.
    EXPECT_THAT(Curl({"-T", dir / "v2.txt", url + "/other-user/file?path=docs/note.txt"}),
                HasSubstr("\"VersionId\":1002"));
    EXPECT_THAT(Curl({"-X", "POST", url + "/other-user/move?from=docs/note.txt&to=archive/note-1.txt"}),
                HasSubstr("\n200"));
    EXPECT_THAT(Curl({"-X", "POST", url + "/other-user/folder?path=empty/inner"}), HasSubstr("\n200"));
    EXPECT_THAT(Curl({"-X", "DELETE", url + "/other-user/entry?path=empty"}), HasSubstr("\n200"));
    // Refusals: a missing entry, a path that climbs out, a target that exists.
    EXPECT_THAT(Curl({"-X", "DELETE", url + "/other-user/entry?path=nothing"}), HasSubstr("\n404"));
    EXPECT_THAT(Curl({"-T", dir / "v2.txt", url + "/other-user/file?path=../x"}), HasSubstr("\n400"));
    EXPECT_THAT(Curl({"-X", "POST", url + "/other-user/move?from=docs/big.bin&to=archive/note-1.txt"}),
                HasSubstr("\n400"));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }

  subprocess::Subprocess p;
  ASSERT_EQ(Start(p, port), url);
  EXPECT_EQ(Credential(p.Output(), "password"), password);
  std::string root = Curl({url + "/other-user/list?path="});
  EXPECT_THAT(root, HasSubstr("\"Name\":\"docs\""));
  EXPECT_THAT(root, HasSubstr("\"Name\":\"archive\""));
  EXPECT_THAT(root, ::testing::Not(HasSubstr("\"Name\":\"empty\"")));
  std::string archive = Curl({url + "/other-user/list?path=archive"});
  EXPECT_THAT(archive, HasSubstr("\"Name\":\"note-1.txt\""));
  EXPECT_THAT(archive, HasSubstr("\"UserId\":2"));
  Curl({"-o", dir / "back.bin", url + "/other-user/file?path=docs/big.bin"});
  EXPECT_TRUE(ReadFile(dir / "back.bin") == big);
  EXPECT_EQ(Curl({url + "/other-user/file?path=archive/note-1.txt"}), "second version\n200");
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace orvane::fakecloud
