#include "internal/pkg/api/peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "libs/fmtv/fmtv.h"

namespace orvane::api {

namespace {

// The client's socket, as the kernel files it: its own end first.
struct socketId {
  int family;                    // AF_INET or AF_INET6
  std::array<uint32_t, 4> src{};  // words in network order, as the kernel keeps them
  std::array<uint32_t, 4> dst{};
  uint16_t sport;  // host order
  uint16_t dport;
};

// The IPv4 connection itself, and the same one seen from an IPv6 socket
// (IPv4-mapped addresses).
std::array<socketId, 2> candidates(const sockaddr_in& peer, const sockaddr_in& local) {
  socketId v4{AF_INET, {peer.sin_addr.s_addr}, {local.sin_addr.s_addr}, ntohs(peer.sin_port), ntohs(local.sin_port)};
  const uint32_t mapped = htonl(0xffff);
  socketId v6{AF_INET6, {0, 0, mapped, peer.sin_addr.s_addr}, {0, 0, mapped, local.sin_addr.s_addr}, v4.sport,
              v4.dport};
  return {v4, v6};
}


// The netlink socket of the lookups, opened once and kept: a lookup then
// needs no descriptor of its own, which matters when a flood of
// connections has taken them all. Guarded by its mutex.
struct diagSocket {
  std::mutex mu;
  int fd = -1;
  uint32_t seq = 0;
};

diagSocket& sharedDiagSocket() {
  static diagSocket* const s = new diagSocket();
  return *s;
}

// Opens the shared socket when it is not open; false when it cannot be.
bool openDiagSocket(diagSocket& ds) {
  if (ds.fd >= 0) return true;
  ds.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (ds.fd < 0) return false;
  // The answer comes at once; the limit only keeps a broken kernel from
  // holding up the caller.
  timeval limit{1, 0};
  setsockopt(ds.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return true;
}

// The kernel's TCP state of a connection in TIME-WAIT.
constexpr unsigned kTimeWait = 6;

// Whether the client's end is a socket that a process still holds. Once
// the client has closed it (a request sent, then close at once), the
// kernel keeps the connection alone, as a TIME-WAIT or orphaned socket
// without an inode, and reports it as the superuser's whoever opened it:
// the request bytes can still be read, but no user's answer can be had, so
// no user counts as the caller. A client that only shut down its sending
// side still holds its socket.
Error heldByAUser(unsigned state, uint64_t inode) {
  if (state == kTimeWait || inode == 0) {
    return Error(libs::Sprintf("the client has closed its socket (state %v): no user holds it", state));
  }
  return {};
}

// One exact lookup; `notFound` tells that the kernel has no such socket.
Result<uid_t> sockDiagLookup(const socketId& id, bool& notFound) {
  notFound = false;
  diagSocket& ds = sharedDiagSocket();
  std::lock_guard lk(ds.mu);
  if (!openDiagSocket(ds)) return Fail(libs::Sprintf("socket diagnostics: %v", std::strerror(errno)));
  const int fd = ds.fd;
  // An answer that came too late for an earlier lookup may still wait in
  // the socket: only the answer with this lookup's number counts.
  const uint32_t seq = ++ds.seq;

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<uint8_t>(id.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(id.sport);
  msg.req.id.idiag_dport = htons(id.dport);
  std::memcpy(msg.req.id.idiag_src, id.src.data(), sizeof msg.req.id.idiag_src);
  std::memcpy(msg.req.id.idiag_dst, id.dst.data(), sizeof msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Fail(libs::Sprintf("socket diagnostics: %v", std::strerror(errno)));
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return Fail(libs::Sprintf("socket diagnostics: %v", std::strerror(errno)));
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    for (int len = static_cast<int>(n); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        notFound = err->error == -ENOENT;
        return Fail(libs::Sprintf("socket diagnostics: %v", std::strerror(-err->error)));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport != htons(id.sport) || m->id.idiag_dport != htons(id.dport)) {
          return Fail("socket diagnostics: the answer is about another socket");
        }
        if (Error err = heldByAUser(m->idiag_state, m->idiag_inode)) return Fail(err);
        return static_cast<uid_t>(m->idiag_uid);
      }
    }
  }
}

// The address as /proc/net/tcp and tcp6 print it: the words as stored, in
// hexadecimal, then the port.
std::string procAddress(const socketId& id, bool src) {
  const std::array<uint32_t, 4>& a = src ? id.src : id.dst;
  char out[64];
  if (id.family == AF_INET) {
    std::snprintf(out, sizeof out, "%08X:%04X", a[0], src ? id.sport : id.dport);
  } else {
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", a[0], a[1], a[2], a[3], src ? id.sport : id.dport);
  }
  return out;
}

}  // namespace

void prepareCallerLookup() {
  diagSocket& ds = sharedDiagSocket();
  std::lock_guard lk(ds.mu);
  openDiagSocket(ds);
}

Result<uid_t> peerUidBySockDiag(const sockaddr_in& peer, const sockaddr_in& local) {
  Error last;
  for (const socketId& id : candidates(peer, local)) {
    bool notFound = false;
    auto uid = sockDiagLookup(id, notFound);
    if (uid) return uid;
    last = uid.error();
    // Only "no such socket" moves on to the other family.
    if (!notFound) break;
  }
  return Fail(last);
}

Result<uid_t> peerUidByProcNet(const sockaddr_in& peer, const sockaddr_in& local) {
  for (const socketId& id : candidates(peer, local)) {
    const char* file = id.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    std::ifstream in(file);
    if (!in) continue;
    const std::string want = procAddress(id, true);
    const std::string wantRemote = procAddress(id, false);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string sl, localAddr, remoteAddr, st, queues, timer, retr;
      long long uid = -1;
      long long timeout = 0;
      unsigned long long inode = 0;
      if (!(fields >> sl >> localAddr >> remoteAddr >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) {
        continue;
      }
      if (localAddr != want || remoteAddr != wantRemote || uid < 0) continue;
      if (Error err = heldByAUser(static_cast<unsigned>(std::strtoul(st.c_str(), nullptr, 16)), inode)) {
        return Fail(err);
      }
      return static_cast<uid_t>(uid);
    }
  }
  return Fail("the connection is not listed in /proc/net/tcp or tcp6");
}

Result<uid_t> loopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local) {
  auto uid = peerUidBySockDiag(peer, local);
  if (uid) return uid;
  auto listed = peerUidByProcNet(peer, local);
  if (listed) return listed;
  return Fail(libs::Sprintf("%v; %v", uid.error().Message(), listed.error().Message()));
}

}  // namespace orvane::api
