// The event push over real WebSocket connections: python's websockets
// client as the front end, the process-wide event queue as the source.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/pkg/api/api_test_env.h"
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/event.h"

namespace orvane::api {
namespace {

using namespace apitest;
using namespace std::chrono_literals;
using ::testing::MatchesRegex;

const std::string kInit =
    R"({"Endpoint":"tarvo.example.com","ClientUUID":"c-1","Lang":"zh_CN","AppVersion":"1.0","ProjectName":"p",)"
    R"("Username":"alice","Password":"pw-1"})";

void sendMark(const std::string& mark, std::string blob = {}) {
  Json detail = {{"mark", mark}};
  if (!blob.empty()) detail["blob"] = std::move(blob);
  sync::defaultEventQueue().Send(sync::Event{"folder-status", detail});
}

// The marks of the events received, in order; heartbeats and events of
// others left out.
std::vector<std::string> marks(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const Json& m : messages) {
    if (m.contains("heartbeat")) continue;
    EXPECT_EQ(m.size(), 2u) << m;
    if (m.value("EventType", "") != "folder-status") continue;
    const Json& d = m["Detail"];
    if (d.is_object() && d.contains("mark")) out.push_back(d["mark"]);
  }
  return out;
}

class EventPushTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::SetLang("zh_CN"); }
  FakeWorld world;
};

TEST_F(EventPushTest, TwoClientsGetEveryEventOnceAlsoAfterASecondInitAndNothingFromBeforeTheyCame) {
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  WsListener a(s.port(), "\"end\"");
  ASSERT_TRUE(s.ex().clients().waitForSize(1, 60s));
  sendMark("before-b");
  EXPECT_EQ(marks(a.until("before-b")), std::vector<std::string>{"before-b"});

  WsListener b(s.port(), "\"end\"");
  ASSERT_TRUE(s.ex().clients().waitForSize(2, 60s));
  // Another login: the running one stops and the back end initialises again.
  Json bob = Json::parse(kInit);
  bob["Username"] = "bob";
  ASSERT_EQ(s.post("/api/init", bob.dump()).json()["Code"], 0);
  ASSERT_EQ(world.loginCount(), 2u);

  std::vector<std::string> want;
  for (int n = 0; n < 20; ++n) {
    want.push_back("e" + std::to_string(n));
    sendMark(want.back());
  }
  want.push_back("end");
  sendMark("end");
  auto [gotA, codeA] = a.finish();
  auto [gotB, codeB] = b.finish();
  EXPECT_EQ(codeA, 0);
  EXPECT_EQ(codeB, 0);
  EXPECT_EQ(marks(gotA), want);
  EXPECT_EQ(marks(gotB), want);
  s.ex().lockedWaitToStop();
}

TEST_F(EventPushTest, AnIdleClientGetsAHeartbeatFiveSecondsOn) {
  auto clock = std::make_shared<libs::FakeClock>();
  Backends b = world.backends();
  b.ws.clock = clock;
  TestServer s(b);
  WsListener a(s.port(), "heartbeat");
  ASSERT_TRUE(s.ex().clients().waitForSize(1, 60s));
  // The writer waits for its tick on the clock.
  clock->BlockUntilSleepers(1);
  clock->Advance(5s);
  std::vector<Json> got = a.until("heartbeat");
  ASSERT_FALSE(got.empty());
  const Json& beat = got.back();
  ASSERT_EQ(beat.size(), 1u) << beat;
  EXPECT_THAT(beat["heartbeat"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,9})? [-+][0-9]{4} [^ ]+ "
                           "m=[-+][0-9]+\\.[0-9]{9}"));
}

TEST_F(EventPushTest, SendersAreToldWhetherAnyClientListens) {
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  // The pump drops what no client gets; the senders may skip building it.
  EXPECT_FALSE(sync::defaultEventQueue().Wanted());
  {
    WsListener a(s.port(), "\"end\"");
    ASSERT_TRUE(s.ex().clients().waitForSize(1, 60s));
    EXPECT_TRUE(sync::defaultEventQueue().Wanted());
    sendMark("end");
    auto [got, code] = a.finish();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(marks(got), std::vector<std::string>{"end"});
  }
  ASSERT_TRUE(s.ex().clients().waitForSize(0, 60s));
  EXPECT_FALSE(sync::defaultEventQueue().Wanted());
  s.ex().lockedWaitToStop();
}

// A WebSocket client that completes its handshake request and then never
// reads a byte.
class SilentClient {
 public:
  explicit SilentClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    EXPECT_EQ(send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  ~SilentClient() { close(fd_); }
  // Reads whatever the server left until it closes the connection.
  void drainToEnd() {
    char buf[65536];
    while (recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  int fd_ = -1;
};

TEST_F(EventPushTest, AClientThatNeverReadsIsDroppedWhileTheOthersGetEverything) {
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  // It stays connected after the last event.
  WsListener a(s.port(), "not-sent");
  SilentClient silent(s.port());
  ASSERT_TRUE(s.ex().clients().waitForSize(2, 60s));

  // More than the socket buffers hold, well under a client's queue cap.
  const std::string blob(128 << 10, 'x');
  std::vector<std::string> want;
  for (int n = 0; n < 64; ++n) {
    want.push_back("big" + std::to_string(n));
    sendMark(want.back(), blob);
  }
  want.push_back("last");
  sendMark("last");
  EXPECT_EQ(marks(a.until("\"last\"")), want);
  EXPECT_TRUE(s.ex().clients().waitForSize(1, 60s)) << "the silent client is still served";
  silent.drainToEnd();
  s.ex().lockedWaitToStop();
}

}  // namespace
}  // namespace orvane::api
