#include "libs/hash/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "internal/pkg/win/test_support.h"
#include "libs/hash/random.h"

namespace orvane::libs::hash {
namespace {

using win::testsupport::TempDir;
using win::testsupport::WriteFile;

std::string md5sum(const std::string& path) {
  std::string out;
  FILE* f = popen(("md5sum '" + path + "'").c_str(), "r");
  char buf[128];
  if (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) out = std::string(buf).substr(0, 32);
  if (f != nullptr) pclose(f);
  return out;
}

// Sizes around the read size and an empty file.
TEST(Md5, MatchesMd5sum) {
  TempDir dir;
  for (size_t size : {0, 1, 65535, 65536, 65537, 3 * 65536 + 17, 1 << 20}) {
    std::string path = dir / ("f" + std::to_string(size));
    WriteFile(path, RandomBytes(size));
    auto r = FdReader::Open(path);
    ASSERT_TRUE(r);
    auto got = Md5(Background(), **r);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, md5sum(path)) << size;
  }
  StringReader empty("");
  EXPECT_EQ(Md5(Background(), empty).value(), "d41d8cd98f00b204e9800998ecf8427e");
}

class FailingReader : public Reader {
 public:
  int left = 2;
  Result<size_t> Read(std::span<char> buf) override {
    if (left-- > 0) return buf.size();
    return Fail("disk on fire");
  }
};

TEST(Md5, ReadFailureAndCancellationGiveNoDigest) {
  FailingReader bad;
  auto got = Md5(Background(), bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "disk on fire");

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  StringReader data("abc");
  auto canceled = Md5(ctx, data);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrContextCanceled));
}

TEST(Random, DrawsDifferentValues) {
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
  EXPECT_NE(RandomUint64(), RandomUint64());
}

}  // namespace
}  // namespace orvane::libs::hash
