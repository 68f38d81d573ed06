#include "internal/pkg/sync/db/store_lock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/sync/db/db_test_util.h"
#include "internal/pkg/sync/db/leveldb_base.h"

namespace orvane::sync::db {
namespace {

using testutil::TempDir;

// An open store cannot be taken for removal, and a store taken for removal
// cannot be opened; each works again once the other lets go. The same
// holds within one process, where LevelDB's own lock would not tell.
TEST(StoreLockTest, AnOpenStoreAndItsRemovalExcludeEachOther) {
  TempDir dir;
  const std::string path = dir.sub("store");
  auto missing = LockStoreDirForRemoval(path);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->Held());

  auto open = openLevelDb(path);
  ASSERT_TRUE(open) << open.error().Message();
  auto refused = LockStoreDirForRemoval(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrStoreInUse)) << refused.error().Message();
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr(path));
  (*open)->Close();

  auto removal = LockStoreDirForRemoval(path);
  ASSERT_TRUE(removal) << removal.error().Message();
  EXPECT_TRUE(removal->Held());
  ::testing::internal::CaptureStderr();
  auto during = openLevelDb(path);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(during);
  EXPECT_TRUE(Is(during.error(), ErrStoreInUse)) << during.error().Message();
  removal->Release();
  auto after = openLevelDb(path);
  ASSERT_TRUE(after) << after.error().Message();
  (*after)->Close();
}

// A holder that has only LevelDB's lock of the store (another process that
// does not lock the directory) keeps the store from being removed too.
TEST(StoreLockTest, AnotherProcessHoldingOnlyTheEnginesLockKeepsTheStore) {
  TempDir dir;
  const std::string path = dir.sub("store");
  {
    auto made = openLevelDb(path);
    ASSERT_TRUE(made) << made.error().Message();
    (*made)->Close();
  }
  const std::string lockFile = path + "/LOCK";
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain system calls only: the parent has threads. It ends on its own
    // should the parent never let it go.
    ::alarm(60);
    ::close(locked[0]);
    ::close(release[1]);
    int fd = ::open(lockFile.c_str(), O_RDWR);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    char c = fd >= 0 && ::fcntl(fd, F_SETLK, &whole) == 0 ? 'y' : 'n';
    (void)!::write(locked[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(locked[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = LockStoreDirForRemoval(path);
  const bool wasRefused = !refused && Is(refused.error(), ErrStoreInUse);
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(locked[0]);
  EXPECT_TRUE(wasRefused) << (refused ? "granted" : refused.error().Message());

  auto granted = LockStoreDirForRemoval(path);
  EXPECT_TRUE(granted) << granted.error().Message();
}

}  // namespace
}  // namespace orvane::sync::db
