// A loopback server for transport tests that need to control the bytes on
// the wire: the moment a connection dies, a reply that never ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::sdk {

// A listening socket on 127.0.0.1 at a free port, which `port` receives.
inline int ListenOnLoopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback server that plays one script per accepted connection, in order,
// so a test controls exactly when a connection dies.
class RawServer {
 public:
  using Script = std::function<void(int fd)>;
  explicit RawServer(std::vector<Script> scripts) {
    fd_ = ListenOnLoopback(8, port_);
    thread_ = std::jthread([this, scripts = std::move(scripts)] {
      for (const Script& s : scripts) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        s(c);
        close(c);
      }
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Reads one request (head and a Content-Length body); "" when the peer closed.
inline std::string ReadRequest(int fd) {
  std::string data;
  char buf[4096];
  size_t headEnd = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      headEnd += 4;
      size_t cl = data.find("Content-Length: ");
      if (cl != std::string::npos && cl < headEnd) want = std::stoul(data.substr(cl + 16));
    }
    if (headEnd != std::string::npos && data.size() >= headEnd + want) return data;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace orvane::sdk
