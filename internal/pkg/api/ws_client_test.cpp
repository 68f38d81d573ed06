// The WebSocket senders against a connection double and the fake clock.
#include "internal/pkg/api/ws_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace orvane::api {
namespace {

using namespace std::chrono_literals;

// Records what is written; a stalled connection holds every write until it
// is closed, a broken one fails them.
class FakeConn final : public wsConn {
 public:
  explicit FakeConn(bool stall = false, bool broken = false) : stall_(stall), broken_(broken) {}

  // Setting closed_ releases each write held by a stalled connection, which then fails as a real
  // one would.
  Error Close() override {
    {
      std::lock_guard lk(mu_);
      ++closes_;
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  Error WriteJSON(const std::string& text) override {
    std::unique_lock lk(mu_);
    if (stall_) {
      // Counted before the wait, so waitStalled returns once a write is truly in progress.
      ++stalled_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return closed_; });
      return Error("use of closed connection");
    }
    // Recorded even when the connection is broken, so a test can count the attempts.
    written_.push_back(text);
    cv_.notify_all();
    return broken_ ? Error("broken pipe") : Error{};
  }

  // The first `n` messages written, once they are.
  std::vector<std::string> waitWritten(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return written_.size() >= n; });
    return written_;
  }
  void waitStalled(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stalled_ >= n; });
  }
  std::vector<std::string> written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  int closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  const bool stall_;
  const bool broken_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
  int stalled_ = 0;
  int closes_ = 0;
  bool closed_ = false;
};

class WsClientTest : public ::testing::Test {
 protected:
  wsOptions options() {
    wsOptions o;
    o.clock = clock;
    return o;
  }
  // Shared with the container through the options, so advancing it here moves the clients'
  // heartbeat and token waits.
  std::shared_ptr<libs::FakeClock> clock = std::make_shared<libs::FakeClock>();
};

Json event(int n) { return Json{{"EventType", "folder-status"}, {"Detail", {{"n", n}}}}; }

TEST_F(WsClientTest, EveryClientGetsEveryMessageInOrderAndAHeartbeatAfterFiveSeconds) {
  clientContainer clients(options());
  auto a = std::make_shared<FakeConn>();
  auto b = std::make_shared<FakeConn>();
  clients.addNewClient(a);
  clients.addNewClient(b);
  for (int n = 0; n < 50; ++n) clients.writeMsg(event(n));
  for (auto* conn : {a.get(), b.get()}) {
    auto got = conn->waitWritten(50);
    ASSERT_EQ(got.size(), 50u);
    for (int n = 0; n < 50; ++n) EXPECT_EQ(Json::parse(got[n]), event(n));
  }
  // Both writers wait for their tick; the send loops wait for messages.
  clock->BlockUntilSleepers(2);
  // Matches the default heartbeat interval. Advancing before both writers sleep could leave one
  // with a tick counted from the later time, hence the wait above.
  clock->Advance(5s);
  for (auto* conn : {a.get(), b.get()}) {
    // The fifty events fill indexes 0 to 49, so the heartbeat is the 51st text, at index 50.
    Json beat = Json::parse(conn->waitWritten(51).at(50));
    ASSERT_TRUE(beat.contains("heartbeat")) << beat;
    EXPECT_EQ(beat.size(), 1u);
  }
}

TEST_F(WsClientTest, AClientWhoseWriteStallsIsDroppedAfterOneSecondWithoutHoldingUpTheOthers) {
  clientContainer clients(options());
  auto good = std::make_shared<FakeConn>();
  auto stalled = std::make_shared<FakeConn>(true);
  clients.addNewClient(good);
  clients.addNewClient(stalled);

  clients.writeMsg(event(1));
  // Makes sure the first event is in the blocked write, so the second one has to wait for the
  // token.
  stalled->waitStalled(1);
  clients.writeMsg(event(2));  // waits for the stalled write
  good->waitWritten(2);
  // The good writer sleeps until its tick, the stalled client's send loop
  // until its token wait ends.
  clock->BlockUntilSleepers(2);
  // Nothing has been dropped yet, because the fake clock has not moved and the token wait cannot
  // have run out.
  EXPECT_EQ(clients.size(), 2u);
  // Ends the default token wait of 1 s but stays short of the 5 s heartbeat, so the good client
  // gets no extra text.
  clock->Advance(1s);
  // The 60 s here is real time, a bound for a failing test; the wait ends as soon as the table has
  // one client.
  ASSERT_TRUE(clients.waitForSize(1, 60s));
  EXPECT_EQ(stalled->closes(), 1);
  EXPECT_TRUE(stalled->written().empty());

  clients.writeMsg(event(3));
  auto got = good->waitWritten(3);
  EXPECT_EQ(Json::parse(got.at(2)), event(3));
}

TEST_F(WsClientTest, AFailedWriteDropsTheClientOnceAndAStopAfterThatDoesNothing) {
  clientContainer clients(options());
  auto broken = std::make_shared<FakeConn>(false, true);
  std::shared_ptr<wsClient> c = *clients.addNewClient(broken);
  clients.writeMsg(event(1));
  // The client leaves the table after its connection is closed, so an empty table also means that
  // the close has been counted.
  ASSERT_TRUE(clients.waitForSize(0, 60s));
  c->Stop();
  EXPECT_TRUE(c->Stopped());
  EXPECT_EQ(broken->closes(), 1);
  // The table is empty, so this reaches no connection and the count of written texts stays at one.
  clients.writeMsg(event(2));
  EXPECT_EQ(broken->written().size(), 1u);
}

TEST_F(WsClientTest, AClientPastItsQueueCapIsDroppedWithoutWaitingForTheClock) {
  wsOptions o = options();
  // In compact form an event takes 46 bytes, so one may wait under the cap and a second would make
  // 92. At most two more are outside the queue, one in the stalled write and one held by the send
  // loop, so the fourth event overflows at the latest.
  o.maxQueuedBytes = 64;
  clientContainer clients(o);
  auto stalled = std::make_shared<FakeConn>(true);
  clients.addNewClient(stalled);
  // Each message is well under the cap; a few of them waiting are not.
  for (int n = 0; n < 10 && clients.size() == 1; ++n) clients.writeMsg(event(n));
  ASSERT_TRUE(clients.waitForSize(0, 60s));
  EXPECT_EQ(stalled->closes(), 1);
}

TEST(HeartbeatTime, ReadsLikeTheFrontEndExpects) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    std::chrono::nanoseconds sinceEpoch;
    std::chrono::nanoseconds monotonic;
    const char* want;
  };
  const auto base = std::chrono::seconds(1704067200);  // 2024-01-01 00:00:00 UTC
  // The cases cover a trimmed fraction, no fraction, all nine digits and a zone other than UTC. In
  // a POSIX TZ string the sign counts westward, so "CST-8" lies eight hours ahead of UTC and is
  // printed as +0800.
  const Case kCases[] = {
      {"UTC", base + 500ms, 1s, "2024-01-01 00:00:00.5 +0000 UTC m=+1.000000000"},
      {"UTC", base, 1500ms + 12ns, "2024-01-01 00:00:00 +0000 UTC m=+1.500000012"},
      {"UTC", base + 123456789ns, 0ns, "2024-01-01 00:00:00.123456789 +0000 UTC m=+0.000000000"},
      {"CST-8", base + 1s, 42s, "2024-01-01 08:00:01 +0800 CST m=+42.000000000"},
  };
  for (const Case& c : kCases) {
    setenv("TZ", c.tz, 1);
    // localtime_r need not reread TZ by itself, so the new zone is applied explicitly.
    tzset();
    EXPECT_EQ(heartbeatTime(std::chrono::system_clock::time_point(c.sinceEpoch), c.monotonic), c.want);
  }
  // A variable that was unset is removed again, since an empty TZ is not the same as none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace orvane::api
