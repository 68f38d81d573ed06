// A pause that a cancellation cuts short.
#pragma once

#include <chrono>

#include "libs/core/context.h"

namespace orvane::sleep {

// Returns when `d` has passed or `ctx` is done, whichever comes first.
inline void Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero() || ctx.Done()) return;
  ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(d));
}

}  // namespace orvane::sleep
