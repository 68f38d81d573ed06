#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/transport/http_client.h"
#include "sdk/transport/raw_server_test_support.h"

namespace orvane::sdk {
namespace {

void Write(int fd, const std::string& s) { EXPECT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string Body(HttpResponse& r) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = r.Body->Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

HttpRequest Post(const std::string& url, const std::string& body, std::atomic<int>* rewinds) {
  HttpRequest req;
  req.Method = "POST";
  req.Url = url;
  req.Body = std::make_shared<BytesReader>(body);
  req.ContentLength = static_cast<int64_t>(body.size());
  if (rewinds != nullptr) {
    req.GetBody = [body, rewinds]() -> Result<std::shared_ptr<Reader>> {
      ++*rewinds;
      return std::make_shared<BytesReader>(body);
    };
  }
  return req;
}

// The second request goes out on the kept-alive connection, which the peer
// then drops without a word: the transport connects again and sends the
// whole body once more. A large body is produced afresh; a small one goes
// from memory, where it was read before the request started.
TEST(CurlClient, ResendAfterDroppedConnectionSendsWholeBody) {
  for (size_t size : {size_t{50000}, size_t{300}}) {
    std::string body(size, 'b');
    body += "tail";
    std::mutex mu;
    std::vector<std::string> seen;
    auto record = [&](int fd) {
      std::string req = ReadRequest(fd);
      std::lock_guard lk(mu);
      seen.push_back(req);
      return req;
    };
    RawServer server({[&](int fd) {
                        record(fd);
                        Write(fd, kOk);
                        record(fd);  // read the second request, then hang up
                      },
                      [&](int fd) {
                        record(fd);
                        Write(fd, kOk);
                      }});
    auto client = NewCurlClient();
    std::atomic<int> rewinds = 0;
    for (int i = 0; i < 2; ++i) {
      auto resp = client->Do(Post(server.Url("/up"), body, &rewinds));
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(Body(*resp), "ok");
    }
    if (size > 32 * 1024) EXPECT_EQ(rewinds.load(), 1);
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 3u);
    for (const std::string& req : seen) {
      EXPECT_TRUE(req.ends_with("\r\n\r\n" + body)) << size;
      EXPECT_NE(req.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    }
  }
}

// A body that ends before its announced length fails the request at once
// instead of leaving the server waiting for the missing bytes until the
// stall limit; a small one is refused before anything goes out.
TEST(CurlClient, ShortBodyFailsAtOnce) {
  for (size_t size : {size_t{3}, size_t{40000}}) {
    std::atomic<bool> arrived = false;
    {
      RawServer server({[&](int fd) {
        arrived = true;
        ReadRequest(fd);
        Write(fd, kOk);
      }});
      CurlOptions opts;
      opts.StallTimeout = std::chrono::seconds(5);  // bounds a hang
      std::string body(size, 'b');
      HttpRequest req = Post(server.Url("/up"), body, nullptr);
      req.GetBody = [body] { return Result<std::shared_ptr<Reader>>(std::make_shared<BytesReader>(body)); };
      req.ContentLength = static_cast<int64_t>(size) + 7;
      auto resp = NewCurlClient(opts)->Do(req);
      ASSERT_FALSE(resp);
      EXPECT_FALSE(Is(resp.error(), ErrTransportTimeout)) << resp.error().Message();
      EXPECT_EQ(resp.error().Message(),
                "the request body ended after " + std::to_string(size) + " of " + std::to_string(size + 7) + " bytes");
    }
    if (size < 32 * 1024) EXPECT_FALSE(arrived);
  }
}

TEST(CurlClient, ResendWithoutAWayToRewindFails) {
  RawServer server({[&](int fd) {
                      ReadRequest(fd);
                      Write(fd, kOk);
                      ReadRequest(fd);
                    },
                    [&](int fd) { ReadRequest(fd); }});
  auto client = NewCurlClient();
  ASSERT_TRUE(client->Do(Post(server.Url("/up"), "abc", nullptr)));
  auto second = client->Do(Post(server.Url("/up"), "abc", nullptr));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrBodyNotReusable)) << second.error().Message();
}

TEST(CurlClient, CancelMidBodyWrapsTheContextError) {
  std::latch sent(1), release(1);
  RawServer server({[&](int fd) {
    ReadRequest(fd);
    Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    sent.count_down();
    release.wait();
  }});
  auto [ctx, cancel] = WithCancel(Background());
  HttpRequest req;
  req.Ctx = ctx;
  req.Method = "GET";
  req.Url = server.Url("/down");
  auto resp = NewCurlClient()->Do(req);
  ASSERT_TRUE(resp);
  sent.wait();
  auto reading = std::async(std::launch::async, [&] {
    char buf[64];
    for (;;) {
      auto n = resp->Body->Read(buf);
      if (!n) return n.error();
      if (*n == 0) return Error("unexpected end");
    }
  });
  cancel();
  Error e = reading.get();
  release.count_down();
  EXPECT_TRUE(Is(e, ErrContextCanceled)) << e.Message();
}

// Bodiless requests other than GET announce a length of 0; a stream of
// unknown length goes in chunks; header values cannot smuggle lines.
TEST(CurlClient, LengthsAndHeaders) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto serve = [&](int fd) {
    std::string head = ReadRequest(fd);
    {
      std::lock_guard lk(mu);
      seen.push_back(head);
    }
    Write(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\nETag: \"e1\"\r\n\r\n");
  };
  RawServer server({serve, serve});
  auto client = NewCurlClient();
  HttpRequest del;
  del.Method = "DELETE";
  del.Url = server.Url("/x");
  del.Headers = {{"S-Cid", "u"}};
  auto r1 = client->Do(del);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->StatusCode, 404);
  EXPECT_EQ(r1->Status, "404 Not Found");
  EXPECT_EQ(HeaderValue(r1->Header, "etag"), "\"e1\"");

  HttpRequest chunked = Post(server.Url("/y"), "", nullptr);
  chunked.ContentLength = -1;
  chunked.Body = std::make_shared<BytesReader>("0123456789");
  chunked.Headers = {{"Content-Type", "application/octet-stream"}};
  ASSERT_TRUE(client->Do(chunked));

  HttpRequest bad;
  bad.Url = server.Url("/z");
  bad.Headers = {{"X-A", "v\r\nX-Injected: 1"}};
  EXPECT_FALSE(client->Do(bad));

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("DELETE /x HTTP/1.1\r\n"));
  EXPECT_NE(seen[0].find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(seen[0].find("S-Cid: u\r\n"), std::string::npos);
  EXPECT_NE(seen[1].find("Transfer-Encoding: chunked\r\n"), std::string::npos);
}

// A loopback server that keeps every connection open and answers each
// request on it with "ok"; it counts the connections it accepted.
class KeepAliveServer {
 public:
  // With `tellConnection` each reply's body names the connection it came
  // on ("c0" for the first accepted, "c1" ...) instead of "ok".
  explicit KeepAliveServer(bool tellConnection = false) {
    fd_ = ListenOnLoopback(64, port_);
    acceptor_ = std::jthread([this, tellConnection] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        const int index = accepted++;
        std::lock_guard lk(mu_);
        fds_.push_back(c);
        conns_.emplace_back([c, index, tellConnection] {
          const std::string name = "c" + std::to_string(index);
          const std::string reply =
              tellConnection ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) + "\r\n\r\n" + name
                             : std::string(kOk);
          while (!ReadRequest(c).empty()) Write(c, reply);
        });
      }
    });
  }
  ~KeepAliveServer() {
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (int c : fds_) shutdown(c, SHUT_RDWR);
    conns_.clear();  // joins
    for (int c : fds_) close(c);
    close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::atomic<int> accepted = 0;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> fds_;               // guarded by mu_
  std::vector<std::jthread> conns_;    // guarded by mu_
  std::jthread acceptor_;
};

// Eight callers at a time, each making request after request: the ended
// requests' connections serve the next ones, so no more connections are
// made than requests ever ran at once.
TEST(CurlClient, ParallelCallersKeepTheirConnections) {
  constexpr int kCallers = 8;
  constexpr int kEach = 25;
  KeepAliveServer server;
  {
    auto client = NewCurlClient();
    std::latch go(1);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        go.wait();
        for (int j = 0; j < kEach; ++j) {
          HttpRequest req;
          req.Url = server.Url("/small");
          auto resp = client->Do(req);
          ASSERT_TRUE(resp) << resp.error().Message();
          EXPECT_EQ(Body(*resp), "ok");
        }
      });
    }
    go.count_down();
  }
  EXPECT_LE(server.accepted.load(), kCallers);
}

// Runs each task handed to it on its own thread, one at a time, and waits
// for it: a test then orders steps across threads exactly.
class StepThread {
 public:
  StepThread() {
    thread_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lk(mu_);
      for (;;) {
        cv_.wait(lk, stop, [&] { return task_ != nullptr; });
        if (stop.stop_requested()) return;
        task_();
        task_ = nullptr;
        cv_.notify_all();
      }
    });
  }
  void Run(std::function<void()> f) {
    std::unique_lock lk(mu_);
    task_ = std::move(f);
    cv_.notify_all();
    cv_.wait(lk, [&] { return task_ == nullptr; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::function<void()> task_;  // guarded by mu_
  std::jthread thread_;         // last: stopped and joined first
};

// Two threads, each with a connection of its own, take turns: each request
// goes out on its own thread's connection, not on the one the other thread
// gave back last.
TEST(CurlClient, ThreadsKeepTheirOwnHandles) {
  KeepAliveServer server(true);
  auto client = NewCurlClient();
  auto get = [&] {
    HttpRequest req;
    req.Url = server.Url("/which");
    auto resp = client->Do(req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? std::move(*resp) : HttpResponse{};
  };
  StepThread a, b;
  HttpResponse ra, rb;
  std::string connA, connB;
  a.Run([&] { ra = get(); });
  b.Run([&] { rb = get(); });  // a second connection: the first is in use
  a.Run([&] {
    connA = Body(ra);
    ra = {};
  });
  b.Run([&] {
    connB = Body(rb);
    rb = {};
  });
  ASSERT_NE(connA, connB);
  for (int round = 0; round < 3; ++round) {
    a.Run([&] {
      HttpResponse r = get();
      EXPECT_EQ(Body(r), connA) << "round " << round;
    });
    b.Run([&] {
      HttpResponse r = get();
      EXPECT_EQ(Body(r), connB) << "round " << round;
    });
  }
  EXPECT_EQ(server.accepted.load(), 2);
}

// Idle connections close at once; one that a request still holds closes
// when that request ends. Later requests connect again.
TEST(CurlClient, CloseIdleConnectionsReachesConnectionsInUse) {
  KeepAliveServer server;
  auto client = NewCurlClient();
  auto get = [&] {
    HttpRequest req;
    req.Url = server.Url("/small");
    auto resp = client->Do(req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp;
  };
  for (int i = 0; i < 2; ++i) {
    auto resp = get();
    ASSERT_TRUE(resp);
    EXPECT_EQ(Body(*resp), "ok");
  }
  // Both on one connection.
  EXPECT_EQ(server.accepted.load(), 1);

  client->CloseIdleConnections();
  auto held = get();  // a new connection, held across the next close
  ASSERT_TRUE(held);
  EXPECT_EQ(server.accepted.load(), 2);
  client->CloseIdleConnections();
  EXPECT_EQ(Body(*held), "ok");
  held->Body->Close();
  held->Body.reset();
  ASSERT_TRUE(get());
  EXPECT_EQ(server.accepted.load(), 3);
}

TEST(CurlClient, RefusedConnectionIsAnErrorNotATimeout) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // nobody listens there now
  HttpRequest req;
  req.Url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto resp = NewCurlClient()->Do(req);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(Is(resp.error(), ErrTransportTimeout));
  // The system's error number comes along, so a caller can tell a refused
  // connection from other failures.
  const SyscallError* sys = As<SyscallError>(resp.error());
  ASSERT_NE(sys, nullptr) << resp.error().Message();
  EXPECT_EQ(sys->Errno, ECONNREFUSED);
  EXPECT_EQ(sys->Syscall, "connect");
}

}  // namespace
}  // namespace orvane::sdk
