/*
 * Wraps the C library's environment calls in one reader-writer lock: lookups and snapshots share
 * it, changes hold it alone. Names are checked before the lock is taken, and values are copied out
 * while it is held, so callers get strings of their own and no pointer into the live array.
 */
#include "internal/pkg/win/env.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "internal/pkg/win/sys.h"

extern char** environ;

namespace orvane::win {
namespace {

std::shared_mutex& envMu() {
  static std::shared_mutex mu;
  return mu;
}

// A NUL would cut the C string short, so "A\0B" would silently name A; setenv itself rejects an
// empty name or one with "=".
bool validName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !HasNul(name);
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  if (!validName(name)) return std::nullopt;
  std::string key(name);
  std::shared_lock lock(envMu());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Error SetEnv(std::string_view name, std::string_view value) {
  if (!validName(name) || HasNul(value)) return Error("invalid environment variable");
  std::string key(name), val(value);
  std::unique_lock lock(envMu());
  if (setenv(key.c_str(), val.c_str(), 1) != 0) return ErrnoError("setenv", key, errno);
  return {};
}

Error UnsetEnv(std::string_view name) {
  if (!validName(name)) return Error("invalid environment variable");
  std::string key(name);
  std::unique_lock lock(envMu());
  if (unsetenv(key.c_str()) != 0) return ErrnoError("unsetenv", key, errno);
  return {};
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  std::shared_lock lock(envMu());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Two entries give three pointers, the last one null; an empty list gives just the null.
std::vector<char*> EnvPointers(std::vector<std::string>& entries) {
  std::vector<char*> ptrs;
  ptrs.reserve(entries.size() + 1);
  for (auto& e : entries) ptrs.push_back(e.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

}  // namespace orvane::win
