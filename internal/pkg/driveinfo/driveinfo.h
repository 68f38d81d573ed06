// Whether a path lies on a network drive, so that state stores can be kept
// off it.
#pragma once

#include <string_view>

namespace orvane::driveinfo {

// True for a UNC path (two leading separators, with or without a "\\?\"
// prefix) and for any path whose volume is a network file system (FUSE
// included, except a local disk mounted through it).
// A path holding a NUL character is false.
bool IsNetworkDrive(std::string_view path);

}  // namespace orvane::driveinfo
