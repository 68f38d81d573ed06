// Who is calling: the user that owns the other end of a TCP connection over
// the loopback interface.
//
// Every local user can connect to 127.0.0.1, so the control API asks the
// kernel which user owns the client's socket and serves only its own user.
// The kernel is asked through its socket diagnostics (netlink); where that
// is not available, /proc/net/tcp and tcp6 are read instead. A client may
// use an IPv6 socket with an IPv4-mapped address, so both families are
// looked up.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include "libs/core/error.h"

namespace orvane::api {

// `peer` is the client's address as the server sees it, `local` the
// server's own end of the connection. A client whose socket no process
// holds any more (closed right after sending: TIME-WAIT, orphaned) is an
// error, whatever user the kernel names for it.
Result<uid_t> loopbackPeerUid(const sockaddr_in& peer, const sockaddr_in& local);

// Opens the kernel socket the lookups share (a server calls it before it
// accepts, while descriptors are still free).
void prepareCallerLookup();

// The two ways of asking, each on its own.
Result<uid_t> peerUidBySockDiag(const sockaddr_in& peer, const sockaddr_in& local);
Result<uid_t> peerUidByProcNet(const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace orvane::api
