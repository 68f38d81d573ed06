// The process list: which processes run, their command lines and names, and
// whether one still runs. Read from /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/core/error.h"

namespace orvane::win {

// The ids of every process visible to this user, in ascending order.
Result<std::vector<int64_t>> ListProcessIds();
// The process's arguments joined by single spaces (empty for a kernel
// thread).
Result<std::string> ProcessCommandLine(int64_t pid);
// The process's short name.
Result<std::string> ProcessName(int64_t pid);
// Whether the process exists and has not ended (a zombie has ended).
Result<bool> IsProcessRunning(int64_t pid);

}  // namespace orvane::win
