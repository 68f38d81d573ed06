/*
 * Checks the path helpers with tables of inputs and expected results, and the tree walk with a
 * real folder in a temporary directory. The name rules are tested as plain string work: the paths
 * in the tables need not exist, and the clash test passes its own `taken` callback instead of
 * looking at the disk. The walk test needs real links, a FIFO and a folder without permissions,
 * and it adapts its expected list when the user running it can read such a folder anyway.
 */
#include "internal/pkg/sync/transfer/transfer_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::sync {
namespace {

TEST(TransferPaths, EtfFilePath) {
  win::testsupport::TempDir tmp;
  // The UNC row is the one that depends on this: its ETF path goes into the temporary directory,
  // so TMPDIR must already name a known folder when toEtfFilePath runs.
  win::testsupport::ScopedEnv env("TMPDIR", tmp.path());
  struct Case {
    std::string path, etfPath, etfName;
  };
  for (const Case& c : {
           Case{"C:\\docs\\report.pdf", "C:\\docs\\report_42.etf", "report.etf"},
           Case{"C:\\docs\\data", "C:\\docs\\data_42.etf", "data.etf"},
           Case{"/home/u/.hidden", "/home/u/.hidden_42.etf", ".hidden.etf"},
           Case{"/home/u/archive.tar.gz", "/home/u/archive.tar_42.etf", "archive.tar.etf"},
           Case{"/home/u/photos", "/home/u/photos_42.etf", "photos.etf"},
           Case{"\\\\server\\share\\report.pdf", tmp.path() + "/report_42.etf", "report.etf"},
       }) {
    auto [path, name] = toEtfFilePath(c.path, 42);
    EXPECT_EQ(path, c.etfPath) << c.path;
    EXPECT_EQ(name, c.etfName) << c.path;
  }
}

TEST(TransferPaths, ParentPath) {
  struct Case {
    std::string path, parent;
  };
  for (const Case& c : {
           Case{"/data/photos", "/data"},
           Case{"/data/photos/", "/data"},
           Case{"/photos", "/"},
           Case{"photos", "."},
           Case{"C:\\data\\photos", "C:\\data"},
           Case{"C:\\photos", "C:\\"},
           Case{"\\\\server\\share\\dir", "\\\\server\\share"},
           Case{"\\\\server\\share", "\\\\server"},
           Case{"/home/u/back\\slash", "/home/u"},  // a plain character in a local name
       }) {
    EXPECT_EQ(getParentPath(c.path), c.parent) << c.path;
  }
}

TEST(TransferPaths, RemoteNamesMustBeOneComponent) {
  // The length 3 keeps the bytes after the NUL. Built from the literal alone, the string would end
  // at "a", which is an acceptable name, and the case would test nothing.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "tab\there", "\x7f"}) {
    EXPECT_TRUE(structs::ValidateEntryName(bad)) << bad;
  }
  for (const std::string good : {"report.pdf", ".config", "..a", "名字 (1).txt"}) {
    EXPECT_FALSE(structs::ValidateEntryName(good)) << good;
  }
}

TEST(TransferPaths, ClashFreeNames) {
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::string want;
  };
  for (const Case& c : {
           Case{"report.pdf", {"report (1).pdf"}, "report (2).pdf"},
           Case{"photos.2020", {}, "photos (1).2020"},
           Case{".config", {}, ".config (1)"},
           Case{"data", {"data (1)", "data (2)"}, "data (3)"},
           // A name already numbered goes on from its base's number.
           Case{"same (2).txt", {}, "same (3).txt"},
           Case{"same (2).txt", {"same (3).txt"}, "same (4).txt"},
           Case{"notes (9)", {}, "notes (10)"},
           // Only " (n)" with a plain number after a base counts as a mark.
           Case{"(2).txt", {}, "(2) (1).txt"},
           Case{"v (02).txt", {}, "v (02) (1).txt"},
           Case{"a (x).txt", {}, "a (x) (1).txt"},
           Case{"b(2).txt", {}, "b(2) (1).txt"},
       }) {
    // `taken` receives the full candidate path, such as "/d/report (1).pdf", while the table holds
    // bare names, so the folder is cut off before the lookup.
    auto got = clashFreePath(Background(), "/d", c.name, [&](const std::string& p) {
      return c.taken.contains(std::filesystem::path(p).filename().string());
    });
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, "/d/" + c.want);
  }
  // A callback that claims everything drives the search through all numbers, from "x (1)" to "x
  // (999999)", before it gives up.
  auto none = clashFreePath(Background(), "/d", "x", [](const std::string&) { return true; });
  EXPECT_FALSE(none.has_value()) << "every numbered name taken: no name at all";
}

TEST(TransferPaths, OrderedWalkSkipsNothingButFollowsNoLink) {
  win::testsupport::TempDir tmp;
  const std::string root = tmp / "src";
  std::filesystem::create_directories(root + "/b/sub");
  std::filesystem::create_directories(root + "/a");
  win::testsupport::WriteFile(root + "/c.txt", "c");
  win::testsupport::WriteFile(root + "/b/sub/z", "zz");
  win::testsupport::WriteFile(tmp / "outside", "secret");
  std::filesystem::create_symlink(tmp / "outside", root + "/link");
  // This link leads back to the folder that contains `src`, so a walk that followed it would meet
  // `src` again and go round.
  std::filesystem::create_directory_symlink(tmp.path(), root + "/dirlink");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(root + "/locked/inner");
  ::chmod((root + "/locked").c_str(), 0);
  // Mode 0 does not stop a privileged user, so the test asks what this process can really do
  // instead of assuming that the folder is unreadable.
  const bool canRead = ::access((root + "/locked").c_str(), R_OK) == 0;  // as root

  std::vector<std::string> seen;
  Error err = walkOrdered(root, [&](const WalkEntry& e) -> Error {
    // Cutting off the root makes the root's own entry the empty string, which is why the expected
    // list starts with "".
    std::string rel = e.path.substr(root.size());
    if (e.err) rel += " !";
    else if (e.type == structs::FileTypeSkip) rel += " skip";
    seen.push_back(rel);
    return {};
  });
  ::chmod((root + "/locked").c_str(), 0700);
  // Checked after the mode is restored, because a failing ASSERT returns at once and would leave a
  // folder that cannot be emptied.
  ASSERT_FALSE(err);
  std::vector<std::string> want = {"", "/a", "/b", "/b/sub", "/b/sub/z", "/c.txt", "/dirlink skip", "/fifo skip",
                                   "/link skip", "/locked !"};
  // A readable "/locked" loses its error mark and is entered, so "/locked/inner" follows it as the
  // new last entry.
  if (canRead) want.back() = "/locked", want.push_back("/locked/inner");
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace orvane::sync
