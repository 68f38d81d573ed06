// Errors as values.
//
// An `Error` is cheap to copy (one shared pointer). The empty error means
// success. A non-empty error has a message, may wrap a cause and may carry a
// typed payload (found again with `As<T>`). Sentinel errors are process-wide
// values compared by identity with `Is`, also through any number of wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <tl/expected.hpp>

namespace orvane {

class Error {
 public:
  Error() = default;

  // A new error with the given message. An empty message is still an error
  // (it reads as "error"), so `Error(someText)` never silently means success.
  explicit Error(std::string message);

  // A sentinel: compare against it with Is(). Define sentinels once, as
  // namespace-scope constants, and copy them; every copy shares the identity.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error carrying a typed payload, found again with As<T>().
  template <typename T>
  static Error Typed(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    e.node_->payloadType = std::type_index(typeid(T));
    return e;
  }

  // An error whose text is `prefix + ": " + cause.Message()` and which wraps
  // `cause`. Wrapping success gives success.
  static Error Wrap(const Error& cause, std::string_view prefix);
  // Like Wrap, but keeps the text given here as the whole message.
  static Error WrapWithMessage(const Error& cause, std::string message);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full message; empty for success.
  const std::string& Message() const;
  // The wrapped cause; success when there is none.
  Error Cause() const;

  // Identity comparison of the outermost node (what Is() walks with).
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }

  template <typename T>
  const T* payload() const {
    if (!node_ || !node_->payload || node_->payloadType != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    std::type_index payloadType = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

// Is reports whether `err` or any error it wraps is `target` (by identity).
bool Is(const Error& err, const Error& target);

// As finds the first error in the chain carrying a payload of type T.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const T* p = e.payload<T>()) return p;
  }
  return nullptr;
}

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

// Ends the process for a state that cannot occur. The message starts with
// "断言出错"; `detail` follows when given. Never call it for data that comes
// from the disk, the service or the user.
[[noreturn]] void AssertFail(std::string_view detail = {});
inline void Assert(bool cond, std::string_view detail = {}) {
  if (!cond) AssertFail(detail);
}

}  // namespace orvane
