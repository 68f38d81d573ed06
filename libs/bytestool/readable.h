// Byte counts as people read them.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::libs {

// "%.2f TB", "%.2f GB", "%.2f MB" or "%.2f KB" from 2^40, 2^30, 2^20 and
// 2^10 bytes up, else the plain count as "%v B" (negative counts too).
std::string ToReadable(int64_t bytes);

}  // namespace orvane::libs
