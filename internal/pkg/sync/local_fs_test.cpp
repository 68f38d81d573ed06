#include "internal/pkg/sync/local_fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvane::sync {
namespace {

using structs::NewPath;

std::string cjk(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "文";  // three bytes each
  return s;
}

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A download's temporary file can be made beside every name the local file
// system stores, and is one of our own hidden leftovers.
TEST(DownloadTempPathTest, FitsBesideEveryStorableName) {
  char tmpl[] = "/tmp/orvane-temp-name-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string names[] = {"a.txt", cjk(80) + ".txt", cjk(81) + "ab", std::string(255, 'x'), cjk(84) + "abc"};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), kMaxNameBytes);
    const structs::Path target = NewPath(dir + "/" + name);
    const structs::Path temp = downloadTempPathOf(target);
    const std::string tempName = temp.GetFileName();
    EXPECT_EQ(temp.Parent(), target.Parent());
    EXPECT_LE(tempName.size(), kMaxNameBytes);
    EXPECT_EQ(tempName[0], '.');
    EXPECT_TRUE(isOwnTemporaryFile(tempName));
    EXPECT_TRUE(validUtf8(tempName)) << tempName;
    EXPECT_EQ(downloadTempPathOf(target), temp) << "every attempt finds the bytes of the last";
    // A task's own temporary file: as well hidden and one of ours, apart
    // from the shared one and from another task's, and known as this
    // target's only.
    const std::string owned = downloadTempPathOf(target, downloadTaskOwner(4711)).GetFileName();
    EXPECT_LE(owned.size(), kMaxNameBytes);
    EXPECT_EQ(owned[0], '.');
    EXPECT_TRUE(isOwnTemporaryFile(owned));
    EXPECT_TRUE(validUtf8(owned)) << owned;
    EXPECT_NE(owned, tempName);
    EXPECT_NE(owned, downloadTempPathOf(target, downloadTaskOwner(4712)).GetFileName());
    EXPECT_TRUE(isOwnedDownloadTempOf(owned, name));
    EXPECT_FALSE(isOwnedDownloadTempOf(tempName, name)) << "the shared name has no owner";
    EXPECT_FALSE(isOwnedDownloadTempOf(owned, name + "x"));
    const int fd = ::open(temp.String().c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(downloadTempPathOf(NewPath(dir + "/a.txt")).GetFileName(), ".a.txt.__download__");
  EXPECT_EQ(downloadTempPathOf(NewPath(dir + "/a.txt"), downloadTaskOwner(7)).GetFileName(),
            ".a.txt.task-7.__download__");
  // Another download's temporary file that only looks alike is not taken
  // for one.
  EXPECT_FALSE(isOwnedDownloadTempOf(".a.txt.7.__download__", "a.txt"));
  EXPECT_FALSE(isOwnedDownloadTempOf(".a.txt.task-.__download__", "a.txt"));
  // Long names that differ only past the cut keep temporary files apart.
  EXPECT_NE(downloadTempPathOf(NewPath(dir + "/" + std::string(250, 'x') + "1")),
            downloadTempPathOf(NewPath(dir + "/" + std::string(250, 'x') + "2")));
  // The earlier form is still one of ours.
  EXPECT_EQ(legacyDownloadTempPathOf(NewPath(dir + "/a.txt")).String(), dir + "/a.txt.__download__");
  EXPECT_TRUE(isOwnTemporaryFile(legacyDownloadTempPathOf(NewPath(dir + "/a.txt")).GetFileName()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::sync
