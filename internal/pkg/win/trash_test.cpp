/*
 * Runs MoveToTrash on real files and checks the moved item, its record and the name it was given.
 * The fixture points XDG_DATA_HOME into a fresh temporary directory, so most tests work in a home
 * trash of their own. The volume test instead uses the trash on /dev/shm and removes its entries
 * itself. An Error converts to true on failure, so ASSERT_FALSE around a call demands success.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/win/shell.h"
#include "internal/pkg/win/test_support.h"
#include "internal/pkg/win/trash.h"

namespace orvane::win {
namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// Returns what the shell command printed. The exit status is dropped, and a failed popen looks
// like empty output.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir_ / "work").c_str(), 0700);
    // The data directory is not created here, so the first move has to make it along with the
    // trash.
    data_.emplace("XDG_DATA_HOME", dir_ / "data");
  }
  std::string trash(const std::string& sub) const { return dir_ / ("data/Trash/" + sub); }
  void expectRecord(const std::string& infoFile, const std::string& encodedPath) {
    std::string info = ReadFile(infoFile);
    // encodedPath becomes part of the pattern, so callers may escape characters in it. regex_match
    // must cover the whole record, and an extra line would fail.
    std::regex want("\\[Trash Info\\]\nPath=" + encodedPath +
                    "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    EXPECT_TRUE(std::regex_match(info, want)) << info;
  }
  // Members are destroyed in reverse order: the variable is restored before the directory is
  // removed.
  TempDir dir_;
  std::optional<ScopedEnv> data_;
};

TEST_F(Trash, RoundTripWithUniqueNames) {
  std::string file = dir_ / "work/report.txt";
  WriteFile(file, "first");
  ASSERT_FALSE(MoveToTrash(file));
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(ReadFile(trash("files/report.txt")), "first");
  expectRecord(trash("info/report.txt.trashinfo"), file);
  struct stat st;
  ASSERT_EQ(stat(trash("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Same name again, and once more through a relative path with a trailing
  // slash on a directory: each lands under a name of its own.
  WriteFile(file, "second");
  ASSERT_FALSE(MoveToTrash(file));
  EXPECT_EQ(ReadFile(trash("files/report.txt")), "first");
  EXPECT_EQ(ReadFile(trash("files/report.txt_1")), "second");
  expectRecord(trash("info/report.txt_1.trashinfo"), file);

  mkdir(file.c_str(), 0700);
  WriteFile(file + "/inner", "third");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process, so the result is kept in err and checked
  // only after changing back.
  ASSERT_EQ(chdir((dir_ / "work").c_str()), 0);
  Error err = MoveToTrash("report.txt/");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_FALSE(err) << err.Message();
  // The records for report.txt and report.txt_1 already exist, so the third move gets _2.
  EXPECT_EQ(ReadFile(trash("files/report.txt_2/inner")), "third");
}

TEST_F(Trash, RecordsEncodeTheOriginalPath) {
  std::string name = "a b%c\xc3\xbc#.txt";
  std::string file = dir_ / ("work/" + name);
  WriteFile(file, "x");
  ASSERT_FALSE(MoveToTrash(file));
  EXPECT_TRUE(Exists(trash("files/" + name)));
  // The file name's encoding is written out by hand, so the encoder is not checked against itself.
  // The two bytes of one character give %C3%BC, and the literal percent sign gives %25.
  expectRecord(trash("info/" + name + ".trashinfo"), TrashEncodePath(dir_ / "work/") + "a%20b%25c%C3%BC%23\\.txt");
}

TEST_F(Trash, TrashCliSeesWhatWeDeleted) {
  if (access("/usr/bin/trash-list", X_OK) != 0) GTEST_SKIP() << "trash-cli is not installed";
  std::string a = dir_ / "work/plain.txt";
  std::string b = dir_ / "work/with space é.txt";
  WriteFile(a, "1");
  WriteFile(b, "2");
  ASSERT_FALSE(MoveToTrash(a));
  ASSERT_FALSE(MoveToTrash(b));
  std::string listed = RunCommand("XDG_DATA_HOME='" + (dir_ / "data") + "' trash-list 2>/dev/null");
  // The leading space and the newline make the path end its line whole, in decoded form.
  EXPECT_THAT(listed, ::testing::HasSubstr(" " + a + "\n"));
  EXPECT_THAT(listed, ::testing::HasSubstr(" " + b + "\n"));
}

TEST_F(Trash, FailureLeavesTheItemInPlace) {
  std::string file = dir_ / "work/precious";
  WriteFile(file, "keep me");
  // files/ cannot be made: a plain file is in its way.
  mkdir((dir_ / "data").c_str(), 0700);
  mkdir(trash("").c_str(), 0700);
  WriteFile(trash("files"), "");
  EXPECT_TRUE(MoveToTrash(file));
  EXPECT_EQ(ReadFile(file), "keep me");

  // The home trash cannot even be located.
  ScopedEnv data("XDG_DATA_HOME", dir_ / "work/precious/data");
  // precious is a regular file, so stat below it fails with ENOTDIR. The search for an existing
  // ancestor climbs only on ENOENT and stops here with an error.
  EXPECT_TRUE(MoveToTrash(file));
  EXPECT_EQ(ReadFile(file), "keep me");

  EXPECT_TRUE(MoveToTrash(dir_ / "work/missing"));
  // The root leaves an empty item name and is refused before anything is looked up.
  EXPECT_TRUE(MoveToTrash("/"));
  EXPECT_TRUE(MoveToTrash(""));
}

TEST_F(Trash, ThroughTheShellFileOperation) {
  std::string a = dir_ / "work/a";
  std::string b = dir_ / "work/b";
  WriteFile(a, "a");
  WriteFile(b, "b");
  SHFILEOPSTRUCTW op;
  op.wFunc = FO_DELETE;
  // The extra flags do not matter: SHFileOperation tests only the FOF_ALLOWUNDO bit.
  op.fFlags = FOF_ALLOWUNDO | FOF_NO_UI;
  op.pFrom = {a, b};
  ASSERT_FALSE(SHFileOperation(op));
  EXPECT_EQ(ReadFile(trash("files/a")), "a");
  EXPECT_EQ(ReadFile(trash("files/b")), "b");
}

// An item on another file system than the home trash goes to that volume's
// own trash, with a record relative to the volume's top directory.
TEST_F(Trash, OtherVolumeUsesItsOwnTrash) {
  struct stat shm, home;
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.path().c_str(), &home) != 0 || shm.st_dev == home.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The top directory is found by walking up to the mount point.
  std::string top = "/dev/shm";
  struct stat devst;
  // With a shared device the walk up would go past /dev/shm, and the trash would not be where this
  // test looks.
  if (stat("/dev", &devst) == 0 && devst.st_dev == shm.st_dev) GTEST_SKIP() << "/dev/shm is not a mount point";
  TempDir vol(top);
  std::string name = vol.path().substr(top.size() + 1);
  std::string file = vol / "moved";
  WriteFile(file, "v");
  std::string own = top + "/.Trash-" + std::to_string(getuid());
  std::string target;
  // Earlier entries may remain in this trash, so the test predicts the first free name in the
  // order MoveToTrash tries them.
  for (int n = 0; n < 1000; ++n) {
    std::string cand = n == 0 ? "moved" : "moved_" + std::to_string(n);
    if (!Exists(own + "/info/" + cand + ".trashinfo")) {
      target = cand;
      break;
    }
  }
  // Must be read before the move, which creates the directory.
  bool hadTrash = Exists(own);
  ASSERT_FALSE(MoveToTrash(file));
  EXPECT_EQ(ReadFile(own + "/files/" + target), "v");
  expectRecord(own + "/info/" + target + ".trashinfo", name + "/moved");
  // The volume is chosen before any home trash is made, so none may appear.
  EXPECT_FALSE(Exists(trash("")));
  unlink((own + "/files/" + target).c_str());
  unlink((own + "/info/" + target + ".trashinfo").c_str());
  if (!hadTrash) {
    // rmdir removes only empty directories, so entries added by others meanwhile survive.
    rmdir((own + "/files").c_str());
    rmdir((own + "/info").c_str());
    rmdir(own.c_str());
  }
}

}  // namespace
}  // namespace orvane::win
