#include "libs/semaphore/semaphore.h"

#include <atomic>
#include <future>
#include <latch>

#include <gtest/gtest.h>

namespace orvane::libs {
namespace {

TEST(Semaphore, AcquireWaitsForRelease) {
  auto s = NewSemaphore(8);
  s->Acquire(8);
  std::atomic<bool> got = false;
  std::latch entered(1);
  auto waiter = std::async(std::launch::async, [&] {
    entered.count_down();
    s->Acquire(1);
    got = true;
  });
  entered.wait();
  EXPECT_FALSE(got.load());
  s->Release(1);
  waiter.get();
  EXPECT_TRUE(got.load());
}

// The propagator's "wait until every unit is back" idiom: acquiring the full
// capacity returns only after all holders have released.
TEST(Semaphore, FullAcquireWaitsForAllHolders) {
  auto s = NewSemaphore(4);
  s->Acquire(1);
  s->Acquire(2);
  std::atomic<int> released = 0;
  auto drain = std::async(std::launch::async, [&] {
    s->Acquire(4);
    return released.load();
  });
  released = 1;
  s->Release(1);
  released = 3;
  s->Release(2);
  EXPECT_EQ(drain.get(), 3);
  s->Release(4);
}

// Release waits while no unit is in use, so a release may come before the
// acquire it pairs with.
TEST(Semaphore, ReleaseWaitsForAHeldUnit) {
  auto s = NewSemaphore(1);
  std::latch entered(1);
  auto rel = std::async(std::launch::async, [&] {
    entered.count_down();
    s->Release(1);
  });
  entered.wait();
  s->Acquire(1);
  rel.get();
  s->Acquire(1);  // the unit is free again
  s->Release(1);
}

}  // namespace
}  // namespace orvane::libs
