// User ignore patterns and the names judged against them. The input is the
// patterns, one per line, then a NUL and the names to judge, one per line.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "internal/pkg/sync/twoway/ignore_file_judge.h"

using namespace orvane;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const auto judge = sync::newIgnoreFileJudge(lines(all.substr(0, cut)), libs::NewLogger("fuzz"));
  if (cut == std::string::npos) return 0;
  for (const std::string& name : lines(all.substr(cut + 1))) (void)judge->IsIgnored(name);
  return 0;
}
