// A bounded worker pool that runs each runner on a thread of its own. A
// thread whose runner has ended waits a few seconds for the next one before
// it ends, so a stream of short runners does not start a thread for each.
#pragma once

#include <functional>
#include <memory>

namespace orvane::libs {

using Runner = std::function<void()>;

class Executor {
 public:
  // Waits for every runner (see Wait) and joins their threads. Must not be
  // destroyed from one of its own runners.
  virtual ~Executor() = default;
  // True while fewer runners run than the limit allows.
  virtual bool Available() = 0;
  // How many more runners may start now without waiting (0 when the limit
  // is reached or passed by forced runners).
  virtual unsigned Free() = 0;
  // Starts the runner on a thread of its own (an idle one or a new one),
  // first waiting while the limit is reached. A forced runner takes a slot
  // at once, past the limit if need be.
  virtual void Execute(Runner runner, bool force = false) = 0;
  // Sets the limit for later runners. 0 is a contract violation that ends the
  // process; callers replace it first. Callers blocked in Execute see the
  // new limit when the next runner ends.
  virtual void Reset(unsigned workers) = 0;
  // Blocks until no runner is running.
  virtual void Wait() = 0;
};

// workers must be at least 1. slotFreed, when given, runs on the runner's
// thread each time a runner has ended and given its slot back, so that a
// caller waiting for a free slot can look again at once.
std::unique_ptr<Executor> NewExecutor(unsigned workers, std::function<void()> slotFreed = {});

}  // namespace orvane::libs
