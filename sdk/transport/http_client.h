// The HTTP transport under the service client.
//
// The request pipeline talks to an HttpClient, so tests and other back ends
// can put their own transport underneath. Do() returns as soon as the reply
// headers are in; the body is pulled by the caller through HttpResponse::Body
// and must be closed (dropping it closes it too).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/error.h"
#include "sdk/transport/proxy.h"
#include "sdk/transport/stream.h"

namespace orvane::sdk {

// A transport that gave up because no byte moved for too long, or because
// the connection could not be made in time. Cancellation is reported as an
// error that wraps the context's own error instead.
extern const Error ErrTransportTimeout;
// A re-send was needed and the body could not be produced again.
extern const Error ErrBodyNotReusable;  // "body is not reusable"

// The system call behind a failed transfer and the operating system's error
// number it gave (ECONNREFUSED, ECONNRESET, ...), when the transport learned
// one. It sits in the cause chain of the transport's error (As<SyscallError>),
// so callers can tell a refused or reset connection from other failures.
struct SyscallError {
  std::string Syscall;
  int Errno = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without regard to case).
std::string HeaderValue(const HeaderList& headers, std::string_view name);

// Which redirects a request follows. A redirect that is not followed comes
// back as the reply itself (its 3xx status), so the caller sees that the
// request did not reach its goal.
enum class RedirectPolicy {
  // Only to the same scheme, host and port. For the service's own calls and
  // for uploads: their headers and bodies are meant for that one server.
  SameOrigin,
  // To any host, but never from https to plain http; Authorization and
  // Cookie headers are dropped when the host changes. For downloads, whose
  // storage location the service chooses.
  AnyHost,
};

struct HttpRequest {
  Context Ctx;
  std::string Method;
  std::string Url;
  // Sent as given, in this order. A "Content-Length" here is ignored: the
  // length is ContentLength.
  HeaderList Headers;
  // The body; null sends none.
  std::shared_ptr<Reader> Body;
  // Bytes in Body; -1 when unknown (sent in chunks). Without a body the
  // transport still announces a length of 0 for methods that carry bodies.
  int64_t ContentLength = 0;
  // Produces the body again from its first byte when the transport has to
  // send the request once more (a reused connection that died, a redirect
  // that keeps the method). Absent: such a re-send fails with
  // ErrBodyNotReusable.
  std::function<Result<std::shared_ptr<Reader>>()> GetBody;
  // A followed redirect keeps the method and sends the body again (through
  // GetBody), whatever the status: a request with a body never turns into
  // one without.
  RedirectPolicy Redirects = RedirectPolicy::SameOrigin;
};

struct HttpResponse {
  int StatusCode = 0;
  // The status line after the protocol version, e.g. "404 Not Found".
  std::string Status;
  HeaderList Header;
  // The body as it arrives; read errors after a cancellation wrap the
  // context's error.
  std::shared_ptr<ReadCloser> Body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and waits for the reply headers. Safe for concurrent
  // use.
  virtual Result<HttpResponse> Do(HttpRequest req) = 0;
  // Closes the connections that no request uses now, so that later
  // requests open new ones (after a change of proxy, for one). Requests in
  // flight keep theirs.
  virtual void CloseIdleConnections() {}
};

struct CurlOptions {
  // Time to set up a connection (TCP and TLS).
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  // A transfer that moves no byte in either direction for this long is
  // abandoned. There is deliberately no limit on a whole transfer: a large
  // upload under a speed limit may take hours and is healthy as long as it
  // moves.
  std::chrono::milliseconds StallTimeout{std::chrono::seconds(60)};
  // Explicit proxy URL for every request.
  std::string Proxy;
  // Without an explicit proxy: decides the route of each request. Unset,
  // the route follows the proxy variables of the environment, read through
  // the environment lock on each request. Either way libcurl is told the
  // proxy outright and never reads the environment itself.
  std::function<ProxyRoute(const std::string& url)> ProxyFor;
  // Extra CA bundle file (tests with their own certificates); empty uses
  // the system store. Verification itself cannot be turned off.
  std::string CaFile;
  // Redirects followed for one request at most; one more fails it.
  int MaxRedirects = 10;
};

// The libcurl transport. The connections, DNS results and TLS sessions of
// ended requests serve the later requests of the same client.
std::shared_ptr<HttpClient> NewCurlClient(CurlOptions opts = {});

// The process-wide client used when a session has none.
std::shared_ptr<HttpClient> DefaultHttpClient();

}  // namespace orvane::sdk
