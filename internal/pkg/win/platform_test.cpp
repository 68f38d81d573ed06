/*
 * Exercises the Linux platform, its text parsers and the environment functions. The parsers are
 * fed fixed tables, so their results do not depend on the machine; the other tests work on real
 * files in temporary directories, real file locks, a forked child and a scripted xdg-open. Truth
 * reads in opposite ways for the two result types: an Error is true when the call failed, while a
 * Result is true when it holds a value. EXPECT_FALSE therefore expects success from SetHidden but
 * failure from LoadLibrary.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/win/env.h"
#include "internal/pkg/win/linux_platform.h"
#include "internal/pkg/win/shell.h"
#include "internal/pkg/win/sys.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::win {
namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// The ext4, xfs, btrfs and overlayfs values have no case of their own and check the default
// branch. FUSE is remote here because the magic alone cannot tell a local disk from a network one.
TEST(DriveTypeFromMagic, MapsFileSystemMagics) {
  struct Case {
    uint64_t magic;
    DriveType want;
    const char* name;
  } cases[] = {
      {0xEF53, DriveType::Fixed, "ext4"},          {0x58465342, DriveType::Fixed, "xfs"},
      {0x9123683E, DriveType::Fixed, "btrfs"},     {0x794C7630, DriveType::Fixed, "overlayfs"},
      {0x01021994, DriveType::RamDisk, "tmpfs"},   {0x858458F6, DriveType::RamDisk, "ramfs"},
      {0x6969, DriveType::Remote, "nfs"},          {0x517B, DriveType::Remote, "smb"},
      {0xFF534D42, DriveType::Remote, "cifs"},     {0xFE534D42, DriveType::Remote, "smb2"},
      {0x65735546, DriveType::Remote, "fuse"},     {0x01021997, DriveType::Remote, "9p"},
      {0x00C36400, DriveType::Remote, "ceph"},     {0x9660, DriveType::CDRom, "iso9660"},
  };
  for (const auto& c : cases) EXPECT_EQ(DriveTypeFromMagic(c.magic), c.want) << c.name;
}

// A local disk mounted through FUSE is no network drive; other FUSE file
// systems are.
TEST(FuseDriveType, ReadsTheTypeFromTheMountTable) {
  // The rows vary what the parser has to step over: an escaped blank in a mount point, and one
  // optional field or none before the " - " separator. The last row has no newline and must still
  // be read.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:45 / /mnt/win\\040disk rw,nosuid shared:20 - fuseblk /dev/sdb1 rw,user_id=0\n"
      "41 22 0:46 / /mnt/remote rw,nosuid master:3 - fuse.sshfs me@host:/ rw\n"
      "42 22 0:47 / /mnt/rclone rw - fuse.rclone drive: rw\n"
      "43 22 0:48 / /mnt/plain rw - fuse /dev/fuse rw\n"
      "44 22 0:450 / /mnt/other rw - fuseblk /dev/sdc1 rw";
  // Device 0:4 is not listed, but its text is a prefix of 0:45 and 0:450. A prefix match would
  // find the fuseblk row and answer Fixed, so Remote shows that the whole field is compared.
  struct Case {
    unsigned major, minor;
    DriveType want;
  } cases[] = {
      {0, 45, DriveType::Fixed},  {0, 46, DriveType::Remote}, {0, 47, DriveType::Remote},
      {0, 48, DriveType::Remote}, {0, 450, DriveType::Fixed}, {0, 4, DriveType::Remote},
  };
  for (const auto& c : cases) EXPECT_EQ(FuseDriveType(table, c.major, c.minor), c.want) << c.major << ":" << c.minor;
  EXPECT_EQ(FuseDriveType("", 0, 45), DriveType::Remote);
}

TEST(LinuxPlatform, DriveTypeOfLocalFileSystems) {
  LinuxPlatform p;
  TempDir dir;
  // A path that does not exist yet is judged by its volume.
  EXPECT_EQ(p.GetDriveType(dir / "not/yet/there"), p.GetDriveType(dir.path()));
  // Holds where the temporary directory is on a local volume.
  EXPECT_NE(p.GetDriveType(dir.path()), DriveType::Remote);
  struct stat st;
  // Not every system has this mount. Where it exists, the missing name "none" makes the lookup
  // step up to /dev/shm itself.
  if (stat("/dev/shm", &st) == 0) {
    EXPECT_EQ(p.GetDriveType("/dev/shm/none"), DriveType::RamDisk);
  }
  // The explicit length of 6 keeps the NUL and the x after it; without it the string would end at
  // "/tmp", a path that normally exists.
  EXPECT_EQ(p.GetDriveType(std::string("/tmp\0x", 6)), DriveType::NoRootDir);
}

TEST(LinuxPlatform, KnownFoldersFollowConfiguration) {
  LinuxPlatform p;
  TempDir dir;
  {
    // The trailing slash must be trimmed from the answer, and asking without create must leave the
    // folder unmade, so that the call with true below is what makes it.
    ScopedEnv cfg("XDG_CONFIG_HOME", dir / "cfg/");
    auto got = p.GetKnownFolder(KnownFolder::RoamingAppData, false);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, dir / "cfg");
    EXPECT_FALSE(Exists(*got));
    ASSERT_TRUE(SHGetSpecialFolderPath(CSIDL_APPDATA, true));
    EXPECT_TRUE(Exists(dir / "cfg"));
  }
  {
    // A relative value falls through to the home directory, which is pointed at the temporary one
    // so the result does not depend on the user's account.
    ScopedEnv cfg("XDG_CONFIG_HOME", "relative/is/ignored");
    ScopedEnv home("HOME", dir.path());
    EXPECT_EQ(p.GetKnownFolder(KnownFolder::RoamingAppData, false).value(), dir / ".config");
  }
  {
    ScopedEnv pf("ORVANE_PROGRAM_FILES", dir / "programs");
    EXPECT_EQ(SHGetSpecialFolderPath(CSIDL_PROGRAM_FILESX86, false).value(), dir / "programs");
  }
  {
    // Set but empty counts like unset and gives the default.
    ScopedEnv pf("ORVANE_PROGRAM_FILES", "");
    EXPECT_EQ(p.GetKnownFolder(KnownFolder::ProgramFilesX86, false).value(), "/opt");
  }
  EXPECT_FALSE(SHGetSpecialFolderPath(5, false));
}

TEST(LinuxPlatform, FileIdentityFollowsTheFileNotTheName) {
  LinuxPlatform p;
  TempDir dir;
  WriteFile(dir / "a", "x");
  WriteFile(dir / "b", "x");
  auto a = p.GetFileId(dir / "a");
  ASSERT_TRUE(a);
  // Renaming keeps the inode and a hard link adds a second name to it, so c and d must both report
  // the identity read from a. The file b has the same content but an inode of its own.
  ASSERT_EQ(rename((dir / "a").c_str(), (dir / "c").c_str()), 0);
  ASSERT_EQ(link((dir / "c").c_str(), (dir / "d").c_str()), 0);
  EXPECT_EQ(p.GetFileId(dir / "c").value(), *a);
  EXPECT_EQ(p.GetFileId(dir / "d").value(), *a);
  EXPECT_NE(p.GetFileId(dir / "b").value(), *a);
  // A link is its own file, not its target.
  ASSERT_EQ(symlink((dir / "c").c_str(), (dir / "l").c_str()), 0);
  EXPECT_NE(p.GetFileId(dir / "l").value(), *a);
  EXPECT_FALSE(p.GetFileId(dir / "missing"));

  auto free = p.FreeSpace(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  // A folder not made yet is judged by its nearest existing ancestor.
  auto later = p.FreeSpace(dir / "missing/deeper/still");
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_GT(*later, 0u);
  // Here a parent is a regular file, so statvfs fails with ENOTDIR instead of ENOENT; the walk to
  // an existing ancestor must go on for both.
  EXPECT_TRUE(p.FreeSpace(dir / "b/below-a-file"));
  EXPECT_FALSE(p.FreeSpace(""));
}

TEST(LinuxPlatform, ProcLocksTable) {
  // 08:02 is st_dev makedev(8, 2); 0x103 is makedev(1, 3).
  const uint64_t dev = makedev(8, 2);
  // The waiting row has "->" as an extra field, which shifts the later ones, and the last row has
  // too few fields to be a lock. Inode 557 appears on two devices, so matching the inode alone
  // would not do.
  const std::string table =
      "1: POSIX  ADVISORY  READ  100 08:02:555 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 101 08:02:556 0 EOF\n"
      "3: POSIX  ADVISORY  WRITE 102 08:02:557 0 EOF\n"
      "3: -> POSIX  ADVISORY  WRITE 103 08:02:558 0 EOF\n"
      "4: OFDLCK ADVISORY  WRITE -1 08:02:559 0 EOF\n"
      "5: POSIX  ADVISORY  WRITE 102 01:03:557 0 EOF\n"
      "garbage\n";
  // A self of 1 owns none of the rows, while 102 owns both write locks on inode 557.
  struct Case {
    uint64_t device, inode;
    int64_t self;
    bool want;
  } cases[] = {
      {dev, 555, 1, false},               // a read lock lets others read
      {dev, 556, 1, false},               // flock is not an fcntl lock
      {dev, 557, 1, true},                // another process's write lock
      {dev, 557, 102, false},             // our own lock
      {dev, 558, 1, false},               // only waiting for it
      {dev, 559, 1, true},                // an open-file lock
      {makedev(1, 3), 557, 1, true},      // device numbers matter
      {makedev(1, 3), 555, 1, false},
      {dev, 55, 1, false},                // no prefix matches
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasForeignWriteLock(table, c.device, c.inode, c.self), c.want) << c.inode << " self " << c.self;
  }
}

TEST(LinuxPlatform, ExclusiveOpenMeansAnotherProcessHoldsAWriteLock) {
  LinuxPlatform p;
  TempDir dir;
  const std::string file = dir / "held.txt";
  WriteFile(file, "data");
  mkdir((dir / "folder").c_str(), 0700);
  EXPECT_FALSE(p.IsOpenExclusively(file));
  // A folder is not a regular file and a missing path cannot be examined; both answer no rather
  // than report an error.
  EXPECT_FALSE(p.IsOpenExclusively(dir / "folder"));
  EXPECT_FALSE(p.IsOpenExclusively(dir / "missing"));

  // A lock of our own never counts, and asking must not drop it.
  int own = open(file.c_str(), O_RDWR);
  ASSERT_GE(own, 0);
  // The zeroed start and length make the lock cover the whole file, since a length of 0 reaches to
  // its end.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(own, F_SETLK, &fl), 0);
  EXPECT_FALSE(p.IsOpenExclusively(file));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  auto table = ReadWholeFile("/proc/locks");
  ASSERT_TRUE(table);
  // No row can have the owner -2: process ids are positive and open-file locks show -1. Our own
  // lock thus counts as foreign, and finding it proves that the query above left it in place.
  EXPECT_TRUE(HasForeignWriteLock(*table, st.st_dev, st.st_ino, /*self=*/-2)) << "our lock was dropped";
  // Our lock has to go before the child tries, or its F_SETLK would fail at once and it would
  // report '0'.
  fl.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(own, F_SETLK, &fl), 0);
  close(own);

  // The first pipe tells the parent that the child has tried to lock; the second keeps the child
  // alive while the parent looks, because fcntl locks vanish when their process ends.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(file.c_str(), O_RDWR);
    struct flock w {};
    w.l_type = F_WRLCK;
    w.l_whence = SEEK_SET;
    char ok = (fd >= 0 && fcntl(fd, F_SETLK, &w) == 0) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    // Leaves without running the exit handlers and flushing the buffers copied from the test
    // process.
    _exit(0);
  }
  char ok = 0;
  // Blocks until the child has reported, so the check below cannot run before the lock is taken.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  EXPECT_TRUE(p.IsOpenExclusively(file));
  (void)!write(release[1], "x", 1);
  int status = 0;
  // Once the child has been waited for, its lock is gone and the last check must answer no.
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  EXPECT_FALSE(p.IsOpenExclusively(file));
}

TEST(LinuxPlatform, LibraryLoadingRefusesWhatItCannotLoad) {
  LinuxPlatform p;
  TempDir dir;
  auto missing = p.LoadLibrary(dir / "missing.so");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), testing::HasSubstr("missing.so"));
  // A bare name would be searched for on the loader's path.
  EXPECT_FALSE(p.LoadLibrary("libc.so.6"));
  // This path passes the checks on its form, so the refusal has to come from dlopen itself.
  WriteFile(dir / "junk.so", "not a library");
  EXPECT_FALSE(p.LoadLibrary(dir / "junk.so"));
  EXPECT_FALSE(p.GetProcAddress(nullptr, "x"));

  // A double that says nothing about libraries refuses them.
  struct Bare : LinuxPlatform {
    // The qualified call bypasses virtual dispatch and reaches the base class's refusal instead of
    // the Linux loader.
    Result<void*> LoadLibrary(const std::string& path) override { return Platform::LoadLibrary(path); }
  };
  EXPECT_FALSE(Bare().LoadLibrary(dir / "x.so"));
}

TEST(LinuxPlatform, HiddenAttributeNeedsAReadableFile) {
  LinuxPlatform p;
  TempDir dir;
  WriteFile(dir / ".x", "");
  EXPECT_FALSE(p.SetHidden(dir / ".x", true));
  EXPECT_TRUE(p.SetHidden(dir / "missing", true));
  // The length of 3 keeps the NUL inside the string; such a path is refused before the file is
  // looked at.
  EXPECT_TRUE(p.SetHidden(std::string("a\0b", 3), false));
}

// A stand-in xdg-open that records the arguments it was given, one a line.
class ShellOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + (dir_ / "record") + "'\n";
    WriteFile(dir_ / "xdg-open", script);
    chmod((dir_ / "xdg-open").c_str(), 0755);
    const char* old = std::getenv("PATH");
    path_.emplace("PATH", dir_.path() + ":" + (old ? old : "/usr/bin:/bin"));
  }
  TempDir dir_;
  // Optional so that PATH is changed in SetUp, after the script is written; declared after dir_,
  // it is destroyed before the directory.
  std::optional<ScopedEnv> path_;
};

TEST_F(ShellOpen, PassesThePathAsOneArgumentWithoutAShell) {
  LinuxPlatform p;
  std::string odd = dir_ / "a b;$(touch pwned)'\"*.txt";
  ASSERT_FALSE(p.OpenWithShell(odd));
  // OpenWithShell returns once the handler has started, so the record may be incomplete until the
  // child has been reaped.
  p.WaitForChildren();
  EXPECT_EQ(ReadFile(dir_ / "record"), "1\n" + odd + "\n");
  // A touch run by a shell would leave its file in the working directory, so that is checked as
  // well as the temporary one.
  EXPECT_FALSE(Exists("pwned"));
  EXPECT_FALSE(Exists(dir_ / "pwned"));
}

TEST_F(ShellOpen, RefusesWhatCouldBeReadAsAnOption) {
  LinuxPlatform p;
  for (std::string bad : std::vector<std::string>{"-", "--help", "-x.txt", "", std::string("a\0b", 3)}) {
    EXPECT_TRUE(p.OpenWithShell(bad)) << bad;
  }
  // With no child adopted this returns at once; had one been started by mistake, it would have
  // finished its record before the check.
  p.WaitForChildren();
  EXPECT_FALSE(Exists(dir_ / "record"));
}

TEST_F(ShellOpen, MissingHandlerIsAnError) {
  ScopedEnv path("PATH", dir_ / "empty");
  LinuxPlatform p;
  EXPECT_TRUE(p.OpenWithShell("/tmp"));
}

TEST(SHFileOperation, OnlyRecyclesAndNeverDeletesForGood) {
  TempDir dir;
  WriteFile(dir / "keep", "x");
  SHFILEOPSTRUCTW op;
  op.wFunc = FO_DELETE;
  op.fFlags = FOF_NO_UI;  // no FOF_ALLOWUNDO: a permanent delete
  op.pFrom = {dir / "keep"};
  // Both requests must be refused: a delete without undo, and then a move even though undo is
  // allowed. The file still being there shows that neither had an effect.
  EXPECT_TRUE(SHFileOperation(op));
  op.wFunc = FO_MOVE;
  op.fFlags = FOF_ALLOWUNDO | FOF_NO_UI;
  EXPECT_TRUE(SHFileOperation(op));
  EXPECT_TRUE(Exists(dir / "keep"));
  EXPECT_EQ(FOF_ALLOWUNDO | FOF_NO_UI, 1620);
}

}  // namespace
}  // namespace orvane::win

namespace orvane::win {
namespace {

TEST(Env, GuardedAccessRoundTripsAndRefusesBadNames) {
  const char* name = "ORVANE_ENV_TEST_VARIABLE";
  // Clears a value inherited from outside, so the lookup below starts from an unset variable.
  ASSERT_FALSE(UnsetEnv(name));
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  ASSERT_FALSE(SetEnv(name, ""));
  EXPECT_EQ(LookupEnv(name), std::optional<std::string>(""));  // set but empty is not unset
  ASSERT_FALSE(SetEnv(name, "value"));
  EXPECT_EQ(LookupEnv(name), std::optional<std::string>("value"));
  ASSERT_FALSE(UnsetEnv(name));
  EXPECT_FALSE(UnsetEnv(name));
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  EXPECT_TRUE(SetEnv("A=B", "x"));
  EXPECT_TRUE(SetEnv("", "x"));
  // Passed on as a C string, this value would be stored as just "a", so it is refused instead.
  EXPECT_TRUE(SetEnv(name, std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace orvane::win
