/*
 * Passes the path to the current platform's shell opener and returns its error.
 */
#include "internal/pkg/fileopener/fileopener.h"

#include "internal/pkg/win/platform.h"

namespace orvane::fileopener {

Error Open(const std::string& file) { return win::CurrentPlatform()->OpenWithShell(file); }

}  // namespace orvane::fileopener
