// A transport wrapper that tells observers how each round trip went.
//
// Transport is the one-call shape of an HTTP transport: a request in, a
// response or an error out. The service clients implement it over their
// HTTP library with their own request and response types; HookTransport
// wraps any of them. The network checker installs it to learn of every
// request that got through.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "libs/core/context.h"
#include "libs/core/error.h"

namespace orvane::hooktransport {

template <typename Request, typename Response>
class Transport {
 public:
  virtual ~Transport() = default;
  // A reply with an HTTP error status is still a response; an Error means
  // the exchange itself failed (connect, TLS, time-out, cancellation...).
  virtual Result<Response> RoundTrip(const Context& ctx, Request& req) = 0;
};

template <typename Request, typename Response>
class hookTransport : public Transport<Request, Response> {
 public:
  hookTransport(std::shared_ptr<Transport<Request, Response>> roundTripper, std::function<void()> okHandle,
                std::function<void(const Error&)> errHandle)
      : roundTripper_(std::move(roundTripper)), okHandle_(std::move(okHandle)), errHandle_(std::move(errHandle)) {}

  Result<Response> RoundTrip(const Context& ctx, Request& req) override {
    Result<Response> res = roundTripper_->RoundTrip(ctx, req);
    if (res) {
      if (okHandle_) okHandle_();
    } else if (errHandle_) {
      errHandle_(res.error());
    }
    return res;
  }

 private:
  std::shared_ptr<Transport<Request, Response>> roundTripper_;
  std::function<void()> okHandle_;
  std::function<void(const Error&)> errHandle_;
};

// Passes every request to `inner` and returns its outcome unchanged; after
// each round trip calls `okHandle` on success or `errHandle` with the error
// on failure. Either hook may be empty.
template <typename Request, typename Response>
std::shared_ptr<Transport<Request, Response>> HookTransport(std::shared_ptr<Transport<Request, Response>> inner,
                                                            std::function<void()> okHandle,
                                                            std::function<void(const Error&)> errHandle) {
  return std::make_shared<hookTransport<Request, Response>>(std::move(inner), std::move(okHandle),
                                                            std::move(errHandle));
}

}  // namespace orvane::hooktransport
