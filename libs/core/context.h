// Cancellation passed first to every call that waits or does I/O.
//
// A Context is a cheap handle. Cancelling a context cancels every context
// derived from it; cancelling a child leaves the parent alone. All members
// are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "libs/core/error.h"

namespace orvane {

extern const Error ErrContextCanceled;    // "context canceled"
extern const Error ErrDeadlineExceeded;   // "context deadline exceeded"

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled.
  Context();

  // True once the context is cancelled (or its deadline passed).
  bool Done() const;
  // Why the context ended: ErrContextCanceled, ErrDeadlineExceeded (or the
  // error given to the cancel function); success while it is still live.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until done or until `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;

  // Runs `fn` once when the context is cancelled: at once, on this thread,
  // when it is done already. The callback must not block for long; it runs
  // on the thread that cancels. Returns an id for RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Forgets a callback that has not run yet.
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for background
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel, but the cancel function takes the error that Err() reports.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace orvane
