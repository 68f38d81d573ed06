#include "internal/pkg/sleep/sleep.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvane::sleep {
namespace {

using namespace std::chrono_literals;

TEST(Sleep, EndsWhenTheContextIsDone) {
  auto [done, cancel] = WithCancel(Background());
  cancel();
  Sleep(done, 24h);  // would hang the test if the context were ignored

  auto [ctx, cancel2] = WithCancel(Background());
  std::jthread canceller([&, c = cancel2] { c(); });
  Sleep(ctx, 24h);
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace orvane::sleep
