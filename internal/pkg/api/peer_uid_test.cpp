#include "internal/pkg/api/peer_uid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/api/api_test_env.h"

namespace orvane::api {
namespace {

using namespace apitest;

// A listener on a free port of 127.0.0.1.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

struct Ends {
  sockaddr_in peer{};
  sockaddr_in local{};
};

Ends endsOf(int conn) {
  Ends e;
  socklen_t len = sizeof e.peer;
  getpeername(conn, reinterpret_cast<sockaddr*>(&e.peer), &len);
  len = sizeof e.local;
  getsockname(conn, reinterpret_cast<sockaddr*>(&e.local), &len);
  return e;
}

// Both ways of asking give the user of the client's socket: this process's
// own, and another user's, whose client runs in a child process.
TEST(PeerUid, BothWaysFindTheUserOfTheClientsSocket) {
  Listener l;
  {
    int client = connectLoopback(l.port);
    ASSERT_GE(client, 0);
    int conn = accept(l.fd, nullptr, nullptr);
    Ends e = endsOf(conn);
    EXPECT_EQ(peerUidBySockDiag(e.peer, e.local).value_or(-1), geteuid());
    EXPECT_EQ(peerUidByProcNet(e.peer, e.local).value_or(-1), geteuid());
    EXPECT_EQ(loopbackPeerUid(e.peer, e.local).value_or(-1), geteuid());
    close(client);
    close(conn);
  }

  // The child connects, then holds the connection until this side closes
  // it.
  std::promise<std::optional<int>> exited;
  std::thread child([&] {
    exited.set_value(runAsUser(kNobody, [&] {
      int fd = connectLoopback(l.port);
      if (fd < 0) return 1;
      char b;
      (void)recv(fd, &b, 1, 0);
      return 0;
    }));
  });
  std::future<std::optional<int>> code = exited.get_future();
  if (geteuid() != 0) {
    child.join();
    GTEST_SKIP() << "this test cannot run a client as another user";
  }
  int conn = accept(l.fd, nullptr, nullptr);
  Ends e = endsOf(conn);
  EXPECT_EQ(peerUidBySockDiag(e.peer, e.local).value_or(-1), kNobody);
  EXPECT_EQ(peerUidByProcNet(e.peer, e.local).value_or(-1), kNobody);
  EXPECT_EQ(loopbackPeerUid(e.peer, e.local).value_or(-1), kNobody);
  close(conn);
  child.join();
  EXPECT_EQ(code.get(), 0);

  // A connection that does not exist is an error, not some user.
  e.peer.sin_port = htons(1);
  EXPECT_FALSE(loopbackPeerUid(e.peer, e.local));
}

// A client that closed its socket leaves a connection no process holds,
// which the kernel lists as the superuser's: both ways of asking refuse
// it. One that only shut down its sending side still holds its socket.
TEST(PeerUid, AClosedClientBelongsToNoUserAHalfClosedOneStillDoes) {
  Listener l;
  for (bool closeAtOnce : {true, false}) {
    SCOPED_TRACE(closeAtOnce ? "closed" : "half closed");
    int client = connectLoopback(l.port);
    ASSERT_GE(client, 0);
    int conn = accept(l.fd, nullptr, nullptr);
    if (closeAtOnce) {
      close(client);
    } else {
      shutdown(client, SHUT_WR);
    }
    // The client's end has been closed once this end has read the end of
    // its data.
    char b;
    ASSERT_EQ(recv(conn, &b, 1, 0), 0);
    Ends e = endsOf(conn);
    for (auto lookup : {peerUidBySockDiag, peerUidByProcNet, loopbackPeerUid}) {
      auto uid = lookup(e.peer, e.local);
      if (closeAtOnce) {
        ASSERT_FALSE(uid) << *uid;
        EXPECT_THAT(uid.error().Message(), ::testing::HasSubstr("no user holds it"));
      } else {
        EXPECT_EQ(uid.value_or(-1), geteuid());
      }
    }
    close(conn);
    if (!closeAtOnce) close(client);
  }
}

}  // namespace
}  // namespace orvane::api
