/*
 * Checks how contexts end: by a cancel call, by a deadline or through a parent. WithCancel,
 * WithCancelCause and WithTimeout derive contexts from Background() or from one another, and the
 * tests then read Done() and Err() along the tree. An end travels down to descendants, with its
 * cause, but does not reach parents or siblings.
 */
#include "libs/core/context.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelFromAnotherThreadWakesWaiterAndCallbacks) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls{0};
  ctx.OnCancel([&] { calls++; });
  uint64_t removed = ctx.OnCancel([&] { calls += 100; });
  ctx.RemoveCallback(removed);
  // Holds the cancel back until the waiter thread runs. The cancel may still land just before
  // c.Wait(), which must then return too, or the join below hangs.
  std::latch waiting(1);
  std::jthread waiter([&, c = ctx] {
    waiting.count_down();
    c.Wait();
  });
  waiting.wait();
  std::jthread canceller([&, cancel = cancel] { cancel(); });
  canceller.join();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrContextCanceled));
  cancel();  // a second cancel is harmless
  // The kept callback adds 1. The removed one would make this 101, and a callback repeated by the
  // second cancel would make it 2.
  EXPECT_EQ(calls.load(), 1);
  // A callback added after the end runs at once.
  ctx.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ParentCancelsChildrenNotTheOtherWay) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancelParent();
  EXPECT_TRUE(sibling.Done());
  // A child made from a finished parent is finished at birth.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, CauseAndDeadlinePropagate) {
  const Error why = Error::Sentinel("shutting down");
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, c2] = WithCancel(ctx);
  cancel(why);
  EXPECT_TRUE(Is(child.Err(), why));

  auto [timed, cancelTimed] = WithTimeout(Background(), 1ms);
  // The 1ms deadline ends this wait; 10s only bounds a failing run.
  EXPECT_TRUE(timed.WaitFor(10s));
  EXPECT_TRUE(Is(timed.Err(), ErrDeadlineExceeded));

  auto [longer, c3] = WithTimeout(Background(), 1h);
  auto [inner, c4] = WithTimeout(longer, 2h);
  EXPECT_EQ(inner.Deadline(), longer.Deadline()) << "a child never outlives its parent's deadline";
  EXPECT_FALSE(inner.WaitFor(1ms));
  c3();
  EXPECT_TRUE(Is(inner.Err(), ErrContextCanceled));
}

}  // namespace
}  // namespace orvane
