// The parent-process monitor: keeps orvane from outliving the program that
// started it. It notes the executable name of the watched process at start
// and looks again at every tick; a process that is gone, that cannot be
// looked at, or that carries another executable name (its id was reused)
// is reported to the handler.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/core/error.h"

namespace orvane::heartbeat {

// The executable file name (no directory) of a running process, or the
// error "not found". A zombie, which has ended but is not yet reaped,
// counts as gone.
Result<std::string> getProcessName(uint64_t pid);

// Checks the process `pid` at once and then every `interval` of `clock`
// until `ctx` ends, calling `handler` for each failed check. A non-positive
// interval checks only once. Runs in the caller's thread.
void Monit(const Context& ctx, libs::Clock& clock, uint64_t pid, libs::Clock::Duration interval,
           const std::function<void(Error)>& handler);

}  // namespace orvane::heartbeat
