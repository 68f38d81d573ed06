#include "libs/async/chains.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <vector>

#include <gtest/gtest.h>

#include "libs/async/thread_group.h"

namespace orvane::libs {
namespace {

TEST(RunInChains, StopsAfterFirstFalse) {
  std::vector<int> calls;  // written only by the chain's thread, read after Wait
  auto status = RunInChains({
      [&] { calls.push_back(1); return true; },
      [&] { calls.push_back(2); return false; },
      [&] { calls.push_back(3); return true; },
  });
  status->Wait();
  EXPECT_TRUE(status->IsStop());
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  status->Wait();  // after the end: returns at once
}

TEST(RunInChains, RunsInBackgroundUntilReleased) {
  std::latch release(1);
  std::atomic<int> calls = 0;
  auto status = RunInChains({
      [&] { release.wait(); return ++calls, true; },
      [&] { return ++calls, true; },
  });
  EXPECT_FALSE(status->IsStop());  // blocked in the first step
  release.count_down();
  status->Wait();
  EXPECT_EQ(calls.load(), 2);
  auto empty = RunInChains({});
  empty->Wait();
  EXPECT_TRUE(empty->IsStop());
}

TEST(RunInChains, DroppedStatusStillRuns) {
  std::latch done(1);
  RunInChains({[&] { done.count_down(); return true; }});
  done.wait();
  BackgroundThreads().JoinAll();
}

// Leaving the program while a step still runs must not wait for that step.
TEST(RunInChains, ExitDoesNotWaitForARunningStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto leave = [] {
    alarm(60);  // guard only: a process that hangs in exit dies of the alarm instead
    std::latch started(1);
    std::latch never(1);
    RunInChains({[&] {
      started.count_down();
      never.wait();
      return true;
    }});
    started.wait();
    std::exit(0);
  };
  EXPECT_EXIT(leave(), testing::ExitedWithCode(0), "");
}

TEST(ThreadGroup, JoinAllWaitsForEveryThread) {
  std::atomic<int> ran = 0;
  {
    ThreadGroup g;
    for (int i = 0; i < 20; ++i) g.Go([&] { ++ran; });
    g.JoinAll();
    EXPECT_EQ(ran.load(), 20);
    g.Go([&] { ++ran; });
  }  // the destructor joins the last one
  EXPECT_EQ(ran.load(), 21);
}

}  // namespace
}  // namespace orvane::libs
