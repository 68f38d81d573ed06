#include "libs/tokenbucket/tokenbucket.h"

#include <future>

#include <gtest/gtest.h>

#include "libs/clock/sleep_ticker.h"

namespace orvane::libs {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, StartsFullCapsWantAndRefillsOverTime) {
  auto clock = std::make_shared<FakeClock>();
  auto b = NewTokenBucket(1000, clock);
  EXPECT_EQ(b->Take(Background(), 5000), 1000u);  // full; want cut to the limit

  // Empty now: the next Take waits until fake time passes.
  auto got = std::async(std::launch::async, [&] { return b->Take(Background(), 500); });
  clock->BlockUntilSleepers(1);
  clock->Advance(1ms);
  EXPECT_EQ(got.get(), 1u);  // 1000 B/s = 1 byte per millisecond, partial grant

  clock->Advance(300ms);
  EXPECT_EQ(b->Take(Background(), 1000), 300u);  // what there is, without waiting
  clock->Advance(10s);
  EXPECT_EQ(b->Take(Background(), 1000), 1000u);  // the balance never exceeds the limit
  clock->Advance(250ms);
  EXPECT_EQ(b->Take(Background(), 100), 100u);
  EXPECT_EQ(b->Take(Background(), 1000), 150u);
}

TEST(TokenBucket, SetLimitStartsEmptyUnderNewLimit) {
  auto clock = std::make_shared<FakeClock>();
  auto b = NewTokenBucket(1000, clock);
  b->SetLimit(0);  // no change pending
  EXPECT_EQ(b->Take(Background(), 10), 10u);

  b->SetLimit(2000);
  auto got = std::async(std::launch::async, [&] { return b->Take(Background(), 5000); });
  clock->BlockUntilSleepers(1);  // the 990 tokens left were dropped
  clock->Advance(1s);
  EXPECT_EQ(got.get(), 2000u);
}

TEST(TokenBucket, DoneContextGetsNothing) {
  auto clock = std::make_shared<FakeClock>();
  auto b = NewTokenBucket(1000, clock);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(b->Take(ctx, 10), 0u);

  // Cancelling a waiting Take releases it with 0.
  EXPECT_EQ(b->Take(Background(), 1000), 1000u);
  auto [ctx2, cancel2] = WithCancel(Background());
  auto got = std::async(std::launch::async, [&, c = ctx2] { return b->Take(c, 10); });
  clock->BlockUntilSleepers(1);
  cancel2();
  EXPECT_EQ(got.get(), 0u);
}

TEST(TokenBucket, ClockGoingBackRefillsNothing) {
  auto clock = std::make_shared<FakeClock>();
  auto b = NewTokenBucket(1000, clock);
  EXPECT_EQ(b->Take(Background(), 1000), 1000u);
  clock->Advance(-5s);
  clock->Advance(2ms);  // still before the last refill
  auto got = std::async(std::launch::async, [&] { return b->Take(Background(), 10); });
  clock->BlockUntilSleepers(1);
  clock->Advance(3ms);
  EXPECT_EQ(got.get(), 3u);
}

// Under 1000 B/s a millisecond is worth less than a token; the waiting Take
// must still be served once enough time has added up.
TEST(TokenBucket, SlowLimitStillRefills) {
  auto clock = std::make_shared<FakeClock>();
  auto b = NewTokenBucket(500, clock);
  EXPECT_EQ(b->Take(Background(), 500), 500u);
  auto [ctx, cancel] = WithCancel(Background());
  auto got = std::async(std::launch::async, [&, c = ctx] { return b->Take(c, 10); });
  clock->BlockUntilSleepCalls(1);
  clock->Advance(1ms);  // half a token
  clock->BlockUntilSleepCalls(2);
  clock->Advance(1ms);  // the second half
  // Guard only: a bucket that starves would wait here for ever.
  bool served = got.wait_for(60s) == std::future_status::ready;
  cancel();
  EXPECT_TRUE(served);
  EXPECT_EQ(got.get(), 1u);
}

// The rate holds however the limit divides into the 1 ms steps of a waiting
// Take: the fraction of a token each step earns is kept, not dropped.
TEST(TokenBucket, RateHoldsForEveryLimit) {
  for (uint64_t rate : {100u, 333u, 800u, 1500u, 2500u, 65543u}) {
    SCOPED_TRACE(rate);
    auto clock = std::make_shared<FakeClock>();
    auto b = NewTokenBucket(rate, clock);
    ASSERT_EQ(b->Take(Background(), rate), rate);  // the bucket starts full

    const auto start = clock->Now();
    uint64_t got = 0;
    {
      SleepTicker ticker(clock, std::chrono::milliseconds(1));
      while (clock->Now() - start < std::chrono::seconds(5)) got += b->Take(Background(), 4096);
    }

    const double want = static_cast<double>(rate) * 5;
    EXPECT_GE(static_cast<double>(got), want * 0.97);
    EXPECT_LE(static_cast<double>(got), want * 1.03);
  }
}

}  // namespace
}  // namespace orvane::libs
