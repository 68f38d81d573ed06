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

  // Runs the sqlite3 program on the data directory's tree; its output.
  std::string Sql(const std::string& query) {
    subprocess::Subprocess c;
    EXPECT_TRUE(c.Start({"/usr/bin/sqlite3", dir / "data/tree.db", query}, subprocess::Subprocess::Environment({})));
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
  // The tree on disk, as SQLite reads it: one row per entry and per version,
  // the deleted folders gone, the moved file under its new name and parent.
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(Sql("SELECT p.name, e.name, v.version_id, v.size FROM entries e JOIN entries p ON p.id = e.parent_id "
                "JOIN versions v ON v.entry_id = e.id WHERE e.type = 0 ORDER BY e.id, v.seq"),
            "docs|big.bin|1000|3145728\narchive|note-1.txt|1001|14\narchive|note-1.txt|1002|14\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM entries WHERE name IN ('empty', 'inner')"), "0\n");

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

// A data directory of the earlier layout (the whole tree in tree.json) is
// taken over on the first start: same ids, versions and contents, and new
// ids go on from its counters. The file is kept under another name, and a
// second start reads the new store, not the old file.
TEST_F(FakecloudProgramTest, TreeOfTheEarlierLayoutIsTakenOver) {
  const std::string content = "kept by the old layout\n";
  const std::string hash = "79bd6f3d1f578e39f7d8451bae28186f";  // its MD5
  const std::string legacy = R"({"NextId":3,"NextVersion":1001,"Nodes":[)"
                             R"({"Id":0,"ParentId":-1,"UserId":1,"Name":"root","Type":1,"CreateTime":1700000000,)"
                             R"("ModifyTime":1700000000,"RowUpdatedAt":1700000000,"Versions":[]},)"
                             R"({"Id":1,"ParentId":0,"UserId":2,"Name":"old","Type":1,"CreateTime":1700000001,)"
                             R"("ModifyTime":1700000001,"RowUpdatedAt":1700000001,"Versions":[]},)"
                             R"({"Id":2,"ParentId":1,"UserId":2,"Name":"kept.txt","Type":0,"CreateTime":1700000002,)"
                             R"("ModifyTime":1700000003,"RowUpdatedAt":1700000004,"Versions":[{"VersionId":1000,)"
                             R"("Size":23,"Hash":")" + hash + R"(","CreateTime":1700000005}]}]})";
  fs::create_directories(dir / "data/contents");
  WriteFile(dir / "data/tree.json", legacy);
  // Contents are named by the MD5 of their hash.
  WriteFile(dir / "data/contents/9fa2b11bfd129c9b4a8e21ead52073d5", content);

  int port = 0;
  for (int run = 0; run < 2; ++run) {
    subprocess::Subprocess p;
    std::string url = Start(p, port);
    ASSERT_FALSE(url.empty());
    port = std::stoi(url.substr(url.rfind(':') + 1));
    std::string old = Curl({url + "/other-user/list?path=old"});
    EXPECT_THAT(old, HasSubstr(R"("FileId":2,"Name":"kept.txt","Type":"file","Size":23,"Hash":")" + hash +
                               R"(","VersionId":1000,"UserId":2,"ModifyTime":1700000003})"));
    EXPECT_EQ(Curl({url + "/other-user/file?path=old/kept.txt"}), content + "\n200");
    if (run == 0) {
      WriteFile(dir / "new.txt", "new");
      EXPECT_THAT(Curl({"-T", dir / "new.txt", url + "/other-user/file?path=old/new.txt"}),
                  HasSubstr(R"("FileId":3,)"));
    } else {
      EXPECT_THAT(old, HasSubstr(R"("FileId":3,"Name":"new.txt")"));
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_FALSE(fs::exists(dir / "data/tree.json"));
    EXPECT_EQ(ReadFile(dir / "data/tree.json.imported"), legacy);
  }
  EXPECT_EQ(Sql("SELECT name, value FROM counters ORDER BY name"), "next_id|4\nnext_version|1002\n");
}

}  // namespace
}  // namespace orvane::fakecloud
