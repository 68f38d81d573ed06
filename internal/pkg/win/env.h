// The process environment, read and written under one lock.
//
// getenv hands out a pointer into the environment that a concurrent setenv
// may free or move, so every read and write of a variable that changes while
// the program runs (proxy settings, policy overrides) goes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/core/error.h"

namespace orvane::win {

// The variable's value copied out under the lock; nothing when unset.
std::optional<std::string> LookupEnv(std::string_view name);
// Sets or replaces the variable.
Error SetEnv(std::string_view name, std::string_view value);
// Removes the variable; an unset one is no error.
Error UnsetEnv(std::string_view name);

}  // namespace orvane::win
