// Contents for benchmarks that must not be found stored already: the bytes
// of file `i` of a run differ from those of every other file and, through
// `road`, from those of the same file sent another way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace orvane::bench {

inline std::string DistinctContent(size_t size, int64_t i, char road) {
  std::string s(size, '\0');
  for (size_t k = 0; k < size; ++k) s[k] = static_cast<char>((k * 131 + static_cast<size_t>(i) * 7919 + road) >> 3);
  std::string tag = std::to_string(i) + road;
  s.replace(0, std::min(tag.size(), size), tag.substr(0, std::min(tag.size(), size)));
  return s;
}

}  // namespace orvane::bench
