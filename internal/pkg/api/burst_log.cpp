/*
 * Rate-limits a log line on the steady clock: the minute runs from the last line let through, so a
 * steady flood still reports each minute.
 */
#include "internal/pkg/api/burst_log.h"

#include <utility>

#include "libs/fmtv/fmtv.h"

namespace orvane::api {

bool burstLog::due(uint64_t& held) {
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < std::chrono::minutes(1)) {
    ++held_;
    return false;
  }
  last_ = now;
  held = std::exchange(held_, 0);
  return true;
}

std::string burstLog::heldText(uint64_t held) {
  return held == 0 ? std::string() : libs::Sprintf(" (%v more since the last report)", held);
}

}  // namespace orvane::api
