/*
 * Tests FakeClock's waits, cancellation and instant mode, and Clock's epoch views. Where a sleep
 * has to block, it runs through std::async while the test thread waits for it to register and then
 * moves time or cancels.
 */
#include "libs/clock/clock.h"

#include <future>

#include <gtest/gtest.h>

namespace orvane::libs {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesOnlyWhenTimeReachesDeadline) {
  FakeClock clock;
  auto start = clock.Now();
  auto woke = std::async(std::launch::async, [&] { return clock.SleepFor(Background(), 10s); });
  // SleepFor computes its deadline on the other thread. If the 9s were added before that, the
  // deadline would be start + 19s, and the 10s given here in all would never reach it.
  clock.BlockUntilSleepers(1);
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 1);  // still short of the deadline
  clock.Advance(1s);
  EXPECT_TRUE(woke.get());
  EXPECT_EQ(clock.Now() - start, 10s);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(FakeClock, CancelWakesSleeper) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  auto woke = std::async(std::launch::async, [&, c = ctx] { return clock.SleepFor(c, 1h); });
  clock.BlockUntilSleepers(1);
  cancel();
  EXPECT_FALSE(woke.get());
  // An ended context does not wait at all.
  EXPECT_FALSE(clock.SleepFor(ctx, 1s));
}

TEST(FakeClock, InstantSleepsMoveTimeToTheDeadlineAndNeverBack) {
  FakeClock clock;
  const auto start = clock.Now();
  clock.SetInstantSleeps(true);
  EXPECT_TRUE(clock.SleepFor(Background(), 10s));
  EXPECT_EQ(clock.Now() - start, 10s);
  EXPECT_TRUE(clock.SleepUntil(Background(), start + 3s));  // already past: time stays
  EXPECT_EQ(clock.Now() - start, 10s);
  // The sleep that found its deadline already past counts as well.
  EXPECT_EQ(clock.SleepCalls(), 2);
  // An ended context neither waits nor moves the time.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(clock.SleepFor(ctx, 1h));
  EXPECT_EQ(clock.Now() - start, 10s);
}

TEST(Clock, UnixViews) {
  FakeClock clock(Clock::TimePoint(1500ms));
  // Whole seconds are cut, not rounded: 1500 ms gives 1.
  EXPECT_EQ(clock.Unix(), 1);
  EXPECT_EQ(clock.UnixNano(), 1'500'000'000);
  EXPECT_TRUE(RealClock()->SleepFor(Background(), 0ns));
}

}  // namespace
}  // namespace orvane::libs
