#include "libs/hash/background_digest.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/hash/random.h"

namespace orvane::libs::hash {
namespace {

std::string plainDigest(DigestKind kind, const std::string& data) {
  Digest d(kind);
  d.Update(data);
  return d.HexFinal();
}

// Whatever the pieces, the buffer and the part hashed inline, the digest is
// that of the whole stream: pieces larger than the buffer, pieces that wrap
// around its end, a stream that never leaves the caller's thread, and no
// bytes at all.
TEST(BackgroundDigest, SameDigestAsHashingInOnePiece) {
  struct Case {
    size_t size, inlineLimit, capacity, piece;
  };
  const Case cases[] = {
      {0, 1 << 20, 4 << 20, 1},         {1000, 1 << 20, 4 << 20, 100},  {3 << 20, 0, 64 << 10, 1 << 20},
      {(1 << 20) + 7, 1000, 4096, 333}, {5 << 20, 1 << 20, 1 << 20, 65536}, {20000, 0, 7, 4096},
  };
  for (const Case& c : cases) {
    const std::string data = RandomBytes(c.size);
    for (DigestKind kind : {DigestKind::Md5, DigestKind::Sha1}) {
      BackgroundDigest d(kind, c.inlineLimit, c.capacity);
      for (size_t at = 0; at < data.size(); at += c.piece) {
        d.Update(std::span<const char>(data.data() + at, std::min(c.piece, data.size() - at)));
      }
      EXPECT_EQ(d.HexFinal(), plainDigest(kind, data)) << c.size << " " << c.capacity << " " << c.piece;

      // The same bytes read straight into the digest's buffer, a stretch
      // at a time, some of it left unused.
      BackgroundDigest direct(kind, c.inlineLimit, c.capacity);
      for (size_t at = 0; at < data.size();) {
        std::span<char> room = direct.Room(c.piece);
        ASSERT_FALSE(room.empty());
        const size_t n = std::min({room.size(), data.size() - at, c.piece / 2 + 1});
        std::copy_n(data.data() + at, n, room.data());
        direct.Commit(n);
        at += n;
      }
      EXPECT_EQ(direct.HexFinal(), plainDigest(kind, data)) << "in place: " << c.size << " " << c.capacity;
    }
  }
  BackgroundDigest empty(DigestKind::Md5);
  EXPECT_EQ(empty.HexFinal(), "d41d8cd98f00b204e9800998ecf8427e");
}

// A transfer that fails midway drops its digest with bytes still queued:
// that ends at once, without a final.
TEST(BackgroundDigest, DroppedWithBytesPending) {
  const std::string data = RandomBytes(8 << 20);
  BackgroundDigest d(DigestKind::Md5, 0, 1 << 20);
  d.Update(data);
}

}  // namespace
}  // namespace orvane::libs::hash
