/*
 * Formats a byte count by trying the largest unit first, so the first limit reached picks the
 * unit.
 */
#include "libs/bytestool/readable.h"

#include <fmt/format.h>

namespace orvane::libs {

std::string ToReadable(int64_t bytes) {
  constexpr int64_t KB = int64_t{1} << 10, MB = KB << 10, GB = MB << 10, TB = GB << 10;
  const double b = static_cast<double>(bytes);
  if (bytes >= TB) return fmt::format("{:.2f} TB", b / static_cast<double>(TB));
  if (bytes >= GB) return fmt::format("{:.2f} GB", b / static_cast<double>(GB));
  // The unit is picked before rounding: 2^30 - 1 stays here and prints as 1024.00 MB.
  if (bytes >= MB) return fmt::format("{:.2f} MB", b / static_cast<double>(MB));
  if (bytes >= KB) return fmt::format("{:.2f} KB", b / static_cast<double>(KB));
  return fmt::format("{} B", bytes);
}

}  // namespace orvane::libs
