/*
 * Checks the queue's order, closing and wake-ups, first on one thread and then across several. The
 * threaded tests line threads up with a latch and bring results back through futures, so the
 * assertions run on the main thread. What they expect holds for any interleaving.
 */
#include "libs/queue/queue.h"

#include <algorithm>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::libs {
namespace {

TEST(Queue, FifoWithInsertFront) {
  auto q = NewQueue<std::string>();
  EXPECT_TRUE(q->Send("a"));
  EXPECT_TRUE(q->Send("b"));
  EXPECT_TRUE(q->InsertFront("urgent"));
  EXPECT_EQ(q->Size(), 3u);
  EXPECT_EQ(q->Read(), "urgent");
  EXPECT_EQ(q->Read(), "a");
  EXPECT_EQ(q->Read(), "b");
  EXPECT_EQ(q->Size(), 0u);
}

TEST(Queue, CloseDrainsThenRefuses) {
  auto q = NewQueue<int>();
  q->Send(1);
  q->Send(2);
  q->Close();
  q->Close();  // a second close changes nothing
  EXPECT_FALSE(q->Send(3));
  EXPECT_FALSE(q->InsertFront(0));
  EXPECT_EQ(q->Read(), 1);
  EXPECT_EQ(q->Read(), 2);
  EXPECT_EQ(q->Read(), std::nullopt);
  EXPECT_EQ(q->Size(), 0u);
}

// A blocked reader is released by whichever of Send, InsertFront or Close
// comes next.
TEST(Queue, BlockedReaderWakes) {
  for (int how = 0; how < 3; ++how) {
    auto q = NewQueue<int>();
    std::latch entered(1);
    auto got = std::async(std::launch::async, [&] {
      entered.count_down();
      return q->Read();
    });
    // The latch shows only that the reader's thread is running; it may not be waiting in Read yet.
    // The result is the same either way.
    entered.wait();
    if (how == 0) q->Send(7);
    if (how == 1) q->InsertFront(7);
    if (how == 2) q->Close();
    EXPECT_EQ(got.get(), how == 2 ? std::nullopt : std::optional<int>(7)) << how;
  }
}

// Many producers and consumers, a close in the middle of it: every item that
// Send accepted is read exactly once, and every reader ends.
TEST(Queue, ConcurrentCloseLosesNothing) {
  auto q = NewQueue<int>();
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  // The extra count is the main thread's, so Close races with the producers instead of following
  // them.
  std::latch start(kProducers + kConsumers + 1);
  std::vector<std::future<std::vector<int>>> accepted, read;
  for (int p = 0; p < kProducers; ++p) {
    accepted.push_back(std::async(std::launch::async, [&, p] {
      start.arrive_and_wait();
      std::vector<int> ok;
      for (int i = 0; i < kPerProducer; ++i) {
        // Values never overlap between producers: p = 1, i = 5 gives 2005, and producer 1 owns
        // 2000 to 3999.
        int v = p * kPerProducer + i;
        if (q->Send(v)) ok.push_back(v);
      }
      return ok;
    }));
  }
  for (int c = 0; c < kConsumers; ++c) {
    read.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      std::vector<int> got;
      while (auto v = q->Read()) got.push_back(*v);
      return got;
    }));
  }
  start.arrive_and_wait();
  q->Close();
  std::vector<int> sent, received;
  for (auto& f : accepted) for (int v : f.get()) sent.push_back(v);
  for (auto& f : read) for (int v : f.get()) received.push_back(v);
  // Consumers interleave freely, so only the contents can be compared. Sorting keeps duplicates,
  // so an item read twice fails the test just as a lost one does.
  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(sent, received);
}

}  // namespace
}  // namespace orvane::libs
