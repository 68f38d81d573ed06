// A condition that can come many times a second (refused callers, no free
// descriptors, a full request queue) is logged at most once a minute, with
// how often it came meanwhile: a flood of connections must not push the
// history out of the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::api {

// Not guarded: each is used by one thread only.
class burstLog {
 public:
  // True when this occurrence is to be logged; then `held` tells how many
  // went unlogged since the last line.
  bool due(uint64_t& held);
  // The note that ends such a line: empty when nothing was held back.
  static std::string heldText(uint64_t held);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t held_ = 0;
};

}  // namespace orvane::api
