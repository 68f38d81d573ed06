/*
 * Keeps the process-wide platform in one mutex-guarded slot, filled on first use, and gives the
 * base class its refusing defaults.
 */
#include "internal/pkg/win/platform.h"

#include <mutex>

#include "internal/pkg/win/linux_platform.h"

namespace orvane::win {
namespace {

std::mutex gMu;
std::shared_ptr<Platform>& slot() {
  static std::shared_ptr<Platform> p;  // guarded by gMu
  return p;
}

}  // namespace

bool Platform::IsOpenExclusively(const std::string&) { return false; }

Result<void*> Platform::LoadLibrary(const std::string& path) {
  return Fail("dynamic libraries are not supported by this platform");
}
Result<void*> Platform::GetProcAddress(void*, const std::string&) {
  return Fail("dynamic libraries are not supported by this platform");
}
Error Platform::FreeLibrary(void*) { return Error("dynamic libraries are not supported by this platform"); }

// Returns shared ownership, so a platform still in use outlives a SetPlatform that replaces it.
std::shared_ptr<Platform> CurrentPlatform() {
  std::lock_guard lock(gMu);
  auto& p = slot();
  if (!p) p = std::make_shared<LinuxPlatform>();
  return p;
}

// Returns null if the slot was never filled; a null p empties it, and the next CurrentPlatform
// builds a new LinuxPlatform.
std::shared_ptr<Platform> SetPlatform(std::shared_ptr<Platform> p) {
  std::lock_guard lock(gMu);
  auto prev = std::move(slot());
  slot() = std::move(p);
  return prev;
}

}  // namespace orvane::win
