// Paces a byte stream to a limit per second.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "libs/clock/clock.h"
#include "libs/core/context.h"

namespace orvane::libs {

class TokenBucket {
 public:
  virtual ~TokenBucket() = default;
  // Makes max (bytes per second) the limit from the next Take on, starting
  // that Take from an empty bucket. 0 leaves the current limit in force.
  virtual void SetLimit(uint64_t max) = 0;
  // Grants between 0 and want bytes (want is capped at the limit): all of it
  // when the bucket holds that much, else whatever it holds; while it is
  // empty, waits in 1 ms steps. 0 once ctx is done. Concurrent calls are
  // served one after another.
  virtual uint64_t Take(const Context& ctx, uint64_t want) = 0;
};

// A bucket of max bytes per second that starts full.
std::unique_ptr<TokenBucket> NewTokenBucket(uint64_t max, std::shared_ptr<Clock> clock = RealClock());

}  // namespace orvane::libs
