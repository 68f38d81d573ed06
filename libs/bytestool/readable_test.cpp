/*
 * Compares ToReadable's exact text for counts at and around the unit limits, below zero and beyond
 * 1024 TB.
 */
#include "libs/bytestool/readable.h"

#include <gtest/gtest.h>

namespace orvane::libs {
namespace {

TEST(ToReadable, UnitsAndRounding) {
  const struct {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1'572'864, "1.50 MB"},
      {(int64_t{1} << 30) - 1, "1024.00 MB"},
      {(int64_t{1} << 40) - 1, "1024.00 GB"},
      {int64_t{1} << 40, "1.00 TB"},
      {int64_t{5} << 50, "5120.00 TB"},
      {-5, "-5 B"},
  };
  // Streaming the input names the failing row, as the rows share one assertion.
  for (const auto& c : cases) EXPECT_EQ(ToReadable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvane::libs
