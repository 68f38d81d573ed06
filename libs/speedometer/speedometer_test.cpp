#include "libs/speedometer/speedometer.h"

#include <gtest/gtest.h>

namespace orvane::libs {
namespace {

using namespace std::chrono_literals;

TEST(Speedometer, AveragesCompletedSecondsOnly) {
  auto clock = std::make_shared<FakeClock>();
  auto parent = speedometer::New(nullptr, clock);
  auto s = speedometer::New(parent, clock);
  EXPECT_EQ(s->Speed(), 0);

  for (int i = 0; i < 5; ++i) {
    s->Store(1000);
    clock->Advance(1s);
  }
  EXPECT_EQ(s->Speed(), 1000);
  EXPECT_EQ(parent->Speed(), 1000);

  // Bytes of the running second do not count yet.
  s->Store(1'000'000);
  EXPECT_EQ(s->Speed(), 1000);
  clock->Advance(1s);
  EXPECT_EQ(s->Speed(), (3 * 1000 + 1'000'000) / 4);
}

TEST(Speedometer, StoreReportsNewSecond) {
  auto clock = std::make_shared<FakeClock>();
  auto s = speedometer::New(nullptr, clock);
  EXPECT_FALSE(s->Store(1));  // still the second the meter was made in
  clock->Advance(1s);
  EXPECT_TRUE(s->Store(1));
  EXPECT_FALSE(s->Store(1));
}

TEST(Speedometer, IdleAndResetReadZero) {
  auto clock = std::make_shared<FakeClock>();
  auto s = speedometer::New(nullptr, clock);
  s->Store(5000);
  clock->Advance(1s);
  s->Store(5000);
  clock->Advance(1s);
  EXPECT_GT(s->Speed(), 0);
  s->Reset();
  EXPECT_EQ(s->Speed(), 0);

  s->Store(5000);
  clock->Advance(10s);
  EXPECT_EQ(s->Speed(), 0);  // nothing for ten seconds
  // After a long gap the ring restarts from zeroed slots; the quiet seconds
  // still inside the window count as seconds with no bytes.
  s->Store(700);
  clock->Advance(1s);
  s->Store(300);
  clock->Advance(1s);
  EXPECT_EQ(s->Speed(), 1000 / 4);
}

TEST(Speedometer, DummyDoesNothing) {
  DummySpeedCounter d;
  EXPECT_FALSE(d.Store(10));
  EXPECT_EQ(d.Speed(), 0);
}

}  // namespace
}  // namespace orvane::libs
