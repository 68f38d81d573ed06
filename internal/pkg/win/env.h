// The process environment, read and written under one lock.
//
// getenv hands out a pointer into the environment that a concurrent setenv
// may free or move, so every read and write of a variable that changes while
// the program runs (proxy settings, policy overrides) goes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/error.h"

namespace orvane::win {

// The variable's value copied out under the lock; nothing when unset.
std::optional<std::string> LookupEnv(std::string_view name);
// Sets or replaces the variable.
Error SetEnv(std::string_view name, std::string_view value);
// Removes the variable; an unset one is no error.
Error UnsetEnv(std::string_view name);

// A copy of the whole environment as "NAME=value" entries, taken in one go
// under the lock: the base of a child process's environment, which must
// never be the live array another thread may be changing.
std::vector<std::string> Environ();
// The NULL-terminated pointer array over `entries` that the spawn calls
// take; valid while `entries` lives unchanged.
std::vector<char*> EnvPointers(std::vector<std::string>& entries);

}  // namespace orvane::win
