/*
 * Builds and walks chains of errors. Each wrap makes a new node that points to the cause's own
 * node, and Is() follows those pointers outwards-in, comparing nodes and not text. A null node
 * means success throughout, so wrapping success gives success.
 */
#include "libs/core/error.h"

#include <cstdio>
#include <cstdlib>

namespace orvane {

namespace {
// Message() returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;
}

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = message.empty() ? "error" : std::move(message);
}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return {};
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  return WrapWithMessage(cause, std::move(msg));
}

Error Error::WrapWithMessage(const Error& cause, std::string message) {
  if (!cause) return {};
  Error e(std::move(message));
  e.node_->cause = cause.node_;
  return e;
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

Error Error::Cause() const {
  if (!node_ || !node_->cause) return {};
  // The cause nodes are immutable once built; sharing them keeps identities.
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

bool Is(const Error& err, const Error& target) {
  // Success as the target matches only success, since the loop below never compares an empty
  // error.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

void AssertFail(std::string_view detail) {
  std::string msg = "断言出错";
  if (!detail.empty()) {
    msg += ": ";
    msg += detail;
  }
  std::fprintf(stderr, "%s\n", msg.c_str());
  // abort() need not flush stdio streams, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvane
