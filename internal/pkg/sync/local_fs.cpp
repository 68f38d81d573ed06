#include "internal/pkg/sync/local_fs.h"

#include <cstdio>

namespace orvane::sync {

namespace {

// Length of the valid UTF-8 sequence starting at s[i] (a lead byte >= 0x80),
// or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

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
  size_t n = bytes;
  // Back to the first byte of the character that would be cut.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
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
    size_t len = utf8SequenceLength(text, i);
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
