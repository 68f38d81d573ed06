#include "libs/executor/executor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <future>
#include <latch>

#include <gtest/gtest.h>

namespace orvane::libs {
namespace {

TEST(Executor, WaitOnIdleReturns) {
  auto e = NewExecutor(2);
  e->Wait();
  EXPECT_TRUE(e->Available());
}

// Two workers busy: a plain Execute blocks until one ends, a forced one
// starts at once and takes the pool past its limit.
TEST(Executor, LimitAndForce) {
  auto e = NewExecutor(2);
  std::latch release(1);
  std::latch started(3);
  for (int i = 0; i < 2; ++i) e->Execute([&] { started.count_down(); release.wait(); });
  EXPECT_FALSE(e->Available());

  std::atomic<bool> thirdReturned = false;
  std::latch thirdRan(1);
  auto third = std::async(std::launch::async, [&] {
    e->Execute([&] { thirdRan.count_down(); });
    thirdReturned = true;
  });

  e->Execute([&] { started.count_down(); release.wait(); }, true);
  started.wait();  // the forced runner runs while both slots are taken
  EXPECT_FALSE(thirdReturned.load());
  EXPECT_FALSE(e->Available());
  EXPECT_EQ(e->Free(), 0u);  // past the limit: none free, not a wrapped count

  release.count_down();
  third.get();
  thirdRan.wait();
  e->Wait();
  EXPECT_TRUE(e->Available());
  EXPECT_EQ(e->Free(), 2u);
}

// Reset raises the limit; the blocked caller sees it when the next runner ends.
TEST(Executor, ResetChangesLimit) {
  auto e = NewExecutor(1);
  std::latch releaseA(1), releaseB(1), bStarted(1);
  e->Execute([&] { releaseA.wait(); });
  e->Reset(2);
  EXPECT_TRUE(e->Available());
  EXPECT_EQ(e->Free(), 1u);
  e->Execute([&] { bStarted.count_down(); releaseB.wait(); });  // does not block
  bStarted.wait();
  EXPECT_FALSE(e->Available());
  e->Reset(1);
  releaseA.count_down();
  releaseB.count_down();
  e->Wait();
  EXPECT_TRUE(e->Available());
}

// A runner that ends gives its slot back before the owner hears of it, and
// the next runner takes over the ended runner's thread.
TEST(Executor, EndedRunnersThreadServesTheNextAndTheOwnerHearsOfTheFreeSlot) {
  std::mutex mu;
  std::condition_variable cv;
  int freed = 0;
  Executor* self = nullptr;
  bool availableWhenFreed = true;
  auto e = NewExecutor(1, [&] {
    std::lock_guard lk(mu);
    availableWhenFreed = availableWhenFreed && self->Available();
    ++freed;
    cv.notify_all();
  });
  self = e.get();
  std::thread::id first, second;
  e->Execute([&] { first = std::this_thread::get_id(); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return freed == 1; });
  }
  e->Execute([&] { second = std::this_thread::get_id(); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return freed == 2; });
  }
  e->Wait();
  EXPECT_TRUE(availableWhenFreed);
  EXPECT_EQ(first, second);
}

TEST(ExecutorDeathTest, ZeroLimitIsAContractViolation) {
  auto e = NewExecutor(1);
  EXPECT_DEATH(e->Reset(0), "断言出错");
}

TEST(Executor, ManyRunnersAllRunBeforeWaitReturns) {
  std::atomic<int> ran = 0, inFlight = 0, peak = 0;
  {
    auto e = NewExecutor(3);
    for (int i = 0; i < 50; ++i) {
      e->Execute([&] {
        int now = ++inFlight;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {}
        ++ran;
        --inFlight;
      });
    }
    e->Wait();
    EXPECT_EQ(ran.load(), 50);
  }
  EXPECT_LE(peak.load(), 3);
}

}  // namespace
}  // namespace orvane::libs
