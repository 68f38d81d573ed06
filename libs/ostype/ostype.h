// The device information the service clients send about this machine.
#pragma once

#include <string>

namespace orvane::libs::ostype {

// The service's operating-system code: "3" for Windows, "999" for a system
// it has no code for.
std::string Type();

// The machine's host name; empty when it cannot be read.
std::string Name();

}  // namespace orvane::libs::ostype
