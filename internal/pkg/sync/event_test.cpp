/*
 * Checks that events leave the queue in the order sent, within one thread and across several, and
 * that an event prints as indented JSON. The queue tests fill queues of their own, so nothing is
 * left in the process-wide one.
 */
#include "internal/pkg/sync/event.h"

#include <thread>

#include <gtest/gtest.h>

namespace orvane::sync {
namespace {

TEST(EventQueueTest, OrderAndBlockingRead) {
  eventQueue q;
  for (const char* t : {"A", "B", "C"}) q.Send(Event{t, Json{{"n", t}}});
  for (const char* t : {"A", "B", "C"}) {
    Event e = q.Read();
    EXPECT_EQ(e.EventType, t);
    EXPECT_EQ(e.Detail["n"], t);
  }
  // A reader on the empty queue gets the next event sent.
  Event got;
  // The read may begin before or after the send; both orders must give the same event. Joining
  // first makes it safe to look at got.
  std::jthread reader([&] { got = q.Read(); });
  q.Send(Event{"folder-status", Json{{"Status", "listening"}}});
  reader.join();
  EXPECT_EQ(got.EventType, "folder-status");

  EXPECT_EQ(&defaultEventQueue(), &defaultEventQueue());
}

TEST(EventQueueTest, ManySendersOneReader) {
  eventQueue q;
  constexpr int kSenders = 4, kEach = 200;
  std::vector<int> next(kSenders, 0);
  {
    std::vector<std::jthread> ts;
    for (int s = 0; s < kSenders; ++s) {
      ts.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) q.Send(Event{"file-message", Json{{"s", s}, {"i", i}}});
      });
    }
    // Reads exactly 4 * 200 = 800 events while the senders may still run; one more read would wait
    // forever.
    for (int n = 0; n < kSenders * kEach; ++n) {
      Event e = q.Read();
      int s = e.Detail["s"], i = e.Detail["i"];
      EXPECT_EQ(i, next[s]) << "events of one sender keep their order";
      next[s] = i + 1;
    }
  }
}

TEST(EventTest, StringIsIndentedJson) {
  // The id is 2^53 + 1, which a double cannot hold, so the exact digits show it stayed an integer.
  Event e{"sync-log", Json{{"Id", 9007199254740993LL}}};
  EXPECT_EQ(e.String(), "{\n  \"EventType\": \"sync-log\",\n  \"Detail\": {\n    \"Id\": 9007199254740993\n  }\n}");
}

}  // namespace
}  // namespace orvane::sync
