/*
 * Checks the sparse id set through its public calls, reading bits back with Exist and the block
 * list with Offsets, at the edges of words and blocks and from several threads.
 */
#include "internal/pkg/bitmap/bitmap.h"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::bitmap {
namespace {

using Offsets = std::vector<uint64_t>;

TEST(Bitmap, EmptyAndDelCreateNothing) {
  Bitmap b;
  EXPECT_FALSE(b.Exist(0));
  b.Del(42);
  EXPECT_EQ(b.Offsets(), Offsets{});
}

TEST(Bitmap, BlocksMadeOnDemandInOffsetOrder) {
  Bitmap b;
  b.Set(8191);
  b.Set(8192);
  EXPECT_EQ(b.Offsets(), (Offsets{0, 8192}));

  Bitmap c;
  c.Set(20000);
  c.Set(5);
  c.Set(9000);  // between the two
  EXPECT_EQ(c.Offsets(), (Offsets{0, 8192, 16384}));
  for (uint64_t id : {20000, 5, 9000}) EXPECT_TRUE(c.Exist(id)) << id;
  for (uint64_t id : {19999, 4, 6, 9001, 8192}) EXPECT_FALSE(c.Exist(id)) << id;
}

TEST(Bitmap, DelClearsOnlyThatBitAndKeepsTheBlock) {
  Bitmap b;
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  // Ids 63 and 64 are neighbours in different words of block 0. The top id is the last bit of the
  // last block, where offset + 8192 would wrap to 0.
  for (uint64_t id : {uint64_t{63}, uint64_t{64}, top}) b.Set(id);
  b.Del(63);
  EXPECT_FALSE(b.Exist(63));
  EXPECT_TRUE(b.Exist(64));
  EXPECT_TRUE(b.Exist(top));
  b.Del(64);
  EXPECT_EQ(b.Offsets(), (Offsets{0, top - top % Bitmap::nodeCap}));
}

TEST(Bitmap, ConcurrentSetsAllLand) {
  Bitmap b;
  {
    std::vector<std::jthread> ts;
    for (uint64_t t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        // The threads write different ids that share words (0, 3, 6 and 9 all lie in word 0), so
        // an unguarded update could lose a bit.
        for (uint64_t i = t; i < 40000; i += 4) b.Set(i * 3);
      });
    }
  }
  for (uint64_t i = 0; i < 40000; ++i) {
    ASSERT_TRUE(b.Exist(i * 3)) << i;
    ASSERT_FALSE(b.Exist(i * 3 + 1)) << i;
  }
}

}  // namespace
}  // namespace orvane::bitmap
