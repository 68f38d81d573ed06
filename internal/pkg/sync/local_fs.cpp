#include "internal/pkg/sync/local_fs.h"

#include <cstdio>

#include "libs/core/utf8.h"

namespace orvane::sync {

namespace {

// A digest of a name that stays the same from run to run (64-bit FNV-1a).
std::string nameDigest(std::string_view name) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

}  // namespace

std::string_view cutAtCharacter(std::string_view name, size_t bytes) {
  if (name.size() <= bytes) return name;
  // Forward, character by character: a byte that belongs to no valid
  // sequence is a character of its own (as filenameWeight reads it), so a
  // run of stray continuation bytes is cut where it stands rather than
  // taken back whole.
  size_t n = 0;
  while (n < name.size()) {
    const size_t len = Utf8SequenceLength(name, n);
    const size_t step = len == 0 ? 1 : len;
    if (n + step > bytes) break;
    n += step;
  }
  return name.substr(0, n);
}

int filenameWeight(std::string_view text) {
  int weight = 0;
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      weight += 1;
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(text, i);
    weight += 2;  // a longer character, or one invalid byte read as U+FFFD
    i += len == 0 ? 1 : len;
  }
  return weight;
}

structs::Path downloadTempPathOf(const structs::Path& target, std::string_view owner) {
  const std::string name = target.GetFileName();
  const std::string tag = owner.empty() ? std::string() : "." + std::string(owner);
  std::string temp = "." + name + tag + std::string(kDownloadTempSuffix);
  if (temp.size() > kMaxNameBytes) {
    const std::string tail = "." + nameDigest(name) + tag + std::string(kDownloadTempSuffix);
    temp = "." + std::string(cutAtCharacter(name, kMaxNameBytes - 1 - tail.size())) + tail;
  }
  return target.Parent().NewChild(temp);
}

std::string downloadTaskOwner(uint64_t taskId) { return "task-" + std::to_string(taskId); }

bool isOwnedDownloadTempOf(std::string_view name, std::string_view targetName) {
  // ".<name or its cut form>[.<digest>].task-<id>.__download__".
  if (!name.starts_with('.') || !name.ends_with(kDownloadTempSuffix)) return false;
  std::string_view rest = name.substr(1, name.size() - 1 - kDownloadTempSuffix.size());
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view owner = rest.substr(dot + 1);
  constexpr std::string_view kTask = "task-";
  if (!owner.starts_with(kTask) || owner.size() == kTask.size()) return false;
  for (char c : owner.substr(kTask.size())) {
    if (c < '0' || c > '9') return false;
  }
  return name == downloadTempPathOf(structs::NewPath("/x").NewChild(std::string(targetName)), owner).GetFileName();
}

structs::Path legacyDownloadTempPathOf(const structs::Path& target) {
  return structs::NewPath(target.String() + std::string(kDownloadTempSuffix));
}

}  // namespace orvane::sync
