/*
 * Checks that eight threads updating one Int64 at once lose no update.
 */
#include "libs/atomic/int64.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::libs {
namespace {

TEST(Int64, ConcurrentUpdatesAreNotLost) {
  Int64 n;
  n.Set(100);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) {
          n.AddOne();
          n.Add(3);
          n.Subtract(2);
          n.SubtractOne();
        }
      });
    }
  }
  // Each round nets 1 + 3 - 2 - 1 = 1, so 100 grows to 80100.
  EXPECT_EQ(n.Get(), 100 + 8 * 10000);
  EXPECT_EQ(n.Add(-100), 8 * 10000);
}

}  // namespace
}  // namespace orvane::libs
