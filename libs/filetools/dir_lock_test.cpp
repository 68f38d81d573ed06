#include "libs/filetools/dir_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/pkg/win/test_support.h"

namespace orvane::libs::filetools {
namespace {

using win::testsupport::Exists;
using win::testsupport::ReadFile;
using win::testsupport::TempDir;
using win::testsupport::WriteFile;

// Exit code of util-linux flock trying the lock without waiting (99 when it
// is held elsewhere).
int flockProbe(const std::string& path) {
  int rc = std::system(("flock -n -E 99 '" + path + "' true").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(DirLock, ExcludesOtherProcesses) {
  TempDir dir;
  std::string file = dir / ".__lock__";
  auto lock = New(dir.path());
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_TRUE(Exists(file));
  EXPECT_EQ(flockProbe(file), 99);

  // A second holder, in this process or another, is refused.
  auto again = New(dir.path());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrLocked));

  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  ASSERT_FALSE((*lock)->Unlock());
  EXPECT_FALSE(Exists(file));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);
    close(ready[0]);
    auto l = New(dir.path());
    char c = l ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) < 0) _exit(2);  // until the parent closes it
    _exit(l && !(*l)->Unlock() ? 0 : 1);
  }
  close(ready[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto blocked = New(dir.path());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), ErrLocked));
  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);

  auto after = New(dir.path());
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)->Unlock());
  EXPECT_FALSE((*after)->Unlock());  // twice is harmless
}

TEST(DirLock, KeepsAnExistingFileAndOthersFiles) {
  TempDir dir;
  std::string file = dir / ".__lock__";
  WriteFile(file, "left by a crashed holder");
  auto lock = New(dir.path());
  ASSERT_TRUE(lock);
  EXPECT_EQ(ReadFile(file), "left by a crashed holder");  // not truncated

  // Someone replaced the file behind our back: unlocking must not delete
  // theirs.
  ASSERT_EQ(unlink(file.c_str()), 0);
  WriteFile(file, "theirs");
  EXPECT_FALSE((*lock)->Unlock());
  EXPECT_EQ(ReadFile(file), "theirs");
}

TEST(DirLock, DroppingTheLockReleasesIt) {
  TempDir dir;
  { ASSERT_TRUE(New(dir.path())); }
  EXPECT_FALSE(Exists(dir / ".__lock__"));
  EXPECT_TRUE(New(dir.path()));
}

TEST(DirLock, MissingDirectoryIsAnError) {
  TempDir dir;
  auto lock = New(dir / "missing");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(Is(lock.error(), ErrLocked));
}

// A holder killed outright (kill -9) leaves its lock file; once it is gone
// the file is removed. A file still held, a file with content and a
// missing file are left as they are.
TEST(DirLock, RemoveIfStaleTakesOnlyWhatADeadHolderLeft) {
  TempDir dir;
  const std::string file = dir / ".__lock__";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto l = New(dir.path());
    char c = l ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) pause();  // until killed, holding the lock
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(RemoveIfStale(dir.path()).value_or(true), false);  // its holder lives
  EXPECT_TRUE(Exists(file));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(Exists(file));
  EXPECT_EQ(RemoveIfStale(dir.path()).value_or(false), true);
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(RemoveIfStale(dir.path()).value_or(true), false);  // nothing left

  // Held in this process, through another open of the file.
  auto held = New(dir.path());
  ASSERT_TRUE(held);
  EXPECT_EQ(RemoveIfStale(dir.path()).value_or(true), false);
  EXPECT_TRUE(Exists(file));
  EXPECT_FALSE((*held)->Unlock());

  // Not what a holder leaves: a user's file of that name.
  WriteFile(file, "a user's notes");
  EXPECT_EQ(RemoveIfStale(dir.path()).value_or(true), false);
  EXPECT_EQ(ReadFile(file), "a user's notes");
}

TEST(Hide, NeedsAnExistingPathWithoutNul) {
  TempDir dir;
  WriteFile(dir / ".x", "");
  EXPECT_FALSE(Hide(dir / ".x"));
  EXPECT_FALSE(UnHide(dir / ".x"));
  EXPECT_TRUE(Hide(dir / "missing"));
  EXPECT_TRUE(UnHide(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace orvane::libs::filetools
