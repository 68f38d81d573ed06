/*
 * Checks how paths are sorted into network and local ones. A fake platform answers from a table
 * and records each question, which shows both the verdict and whether the platform was consulted
 * at all. The last test uses the platform that was in place before.
 */
#include "internal/pkg/driveinfo/driveinfo.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "internal/pkg/win/platform.h"

namespace orvane::driveinfo {
namespace {

// Answers drive types from a table and records what it was asked.
class FakePlatform : public win::Platform {
 public:
  std::map<std::string, win::DriveType> types;
  std::vector<std::string> asked;

  win::DriveType GetDriveType(const std::string& path) override {
    asked.push_back(path);
    auto it = types.find(path);
    // A path missing from the table counts as a fixed local disk.
    return it == types.end() ? win::DriveType::Fixed : it->second;
  }
  Result<std::string> GetKnownFolder(win::KnownFolder, bool) override { return Fail("unused"); }
  Error MoveToTrash(const std::string&) override { return Error("unused"); }
  Error SetHidden(const std::string&, bool) override { return Error("unused"); }
  Error OpenWithShell(const std::string&) override { return Error("unused"); }
  Result<uint64_t> FreeSpace(const std::string&) override { return Fail("unused"); }
  Result<win::FileId> GetFileId(const std::string&) override { return Fail("unused"); }
};

TEST(IsNetworkDrive, UncPathsAndRemoteVolumes) {
  auto fake = std::make_shared<FakePlatform>();
  fake->types["/mnt/nfs/x"] = win::DriveType::Remote;
  fake->types["/mnt/ram"] = win::DriveType::RamDisk;
  // The platform is shared by the whole process, so the previous one is kept and put back at the
  // end.
  auto prev = win::SetPlatform(fake);

  struct Case {
    std::string path;
    bool want;
    // False where the path alone decides: a share name or an embedded NUL. "///srv" does ask,
    // because its third character is a separator too.
    bool asks;
  } cases[] = {
      {"\\\\server\\share\\dir", true, false},
      {"\\\\?\\\\\\server\\share", true, false},
      {"//server/share/dir", true, false},
      {"/mnt/nfs/x", true, true},
      {"\\\\?\\/mnt/nfs/x", true, true},
      {"/mnt/ram", false, true},
      {"/home/user/docs", false, true},
      {"///srv", false, true},
      {std::string("\\\\server\0x", 10), false, false},
  };
  for (const auto& c : cases) {
    fake->asked.clear();
    EXPECT_EQ(IsNetworkDrive(c.path), c.want) << c.path;
    EXPECT_EQ(!fake->asked.empty(), c.asks) << c.path;
  }
  win::SetPlatform(prev);
}

TEST(IsNetworkDrive, LocalTemporaryDirectoryIsNot) {
  EXPECT_FALSE(IsNetworkDrive("/tmp"));
  // A path that does not exist still has to get an answer.
  EXPECT_FALSE(IsNetworkDrive("/tmp/does/not/exist/yet"));
}

}  // namespace
}  // namespace orvane::driveinfo
