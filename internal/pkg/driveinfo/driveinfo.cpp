#include "internal/pkg/driveinfo/driveinfo.h"

#include <string>

#include "internal/pkg/win/platform.h"

namespace orvane::driveinfo {
namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool IsNetworkDrive(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  std::string_view p = path;
  if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
  // "\\server\share" (or "//server/share" in the code base's path form)
  // names a share directly; there is no volume to ask.
  if (p.size() > 2 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) return true;
  return win::CurrentPlatform()->GetDriveType(std::string(p)) == win::DriveType::Remote;
}

}  // namespace orvane::driveinfo
