#include "libs/hash/md5.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <span>
#include <vector>

#include "internal/pkg/win/test_support.h"
#include "libs/hash/digest.h"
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

// Our MD5 against the crypto library's, at every length around the block
// and padding edges and with the bytes given in pieces cut at random.
TEST(Md5, DigestMatchesTheCryptoLibraryAtEveryEdge) {
  auto library = [](std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_md5(), nullptr), 1);
    return HexLower(std::string_view(reinterpret_cast<const char*>(out), len));
  };
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (size_t n : {1000, 4095, 4096, 4097, 65535, 65536, 65543, 1 << 20, (4 << 20) + 3}) sizes.push_back(n);
  std::mt19937 rng(5);
  const std::string data = RandomBytes((4 << 20) + 3);
  for (size_t size : sizes) {
    const std::string_view bytes = std::string_view(data).substr(0, size);
    const std::string want = library(bytes);
    Digest whole(DigestKind::Md5);
    whole.Update(std::span<const char>(bytes.data(), bytes.size()));
    ASSERT_EQ(whole.HexFinal(), want) << size << " bytes in one piece";
    Digest pieces(DigestKind::Md5);
    for (size_t at = 0; at < size;) {
      const size_t n = std::min<size_t>(size - at, rng() % 3 == 0 ? rng() % 200 : rng() % 70000);
      pieces.Update(std::span<const char>(bytes.data() + at, n));
      at += n;
    }
    ASSERT_EQ(pieces.HexFinal(), want) << size << " bytes in pieces";
  }
}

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
