// Opening a file or folder the way the user's desktop would.
#pragma once

#include <string>

#include "libs/core/error.h"

namespace orvane::fileopener {

// Hands the path to the desktop's default handler. Returns as soon as the
// handler has started (its end is awaited in the background); a failure to
// start it is returned. A path that begins with "-" is refused.
Error Open(const std::string& file);

}  // namespace orvane::fileopener
