// Starting programs without a shell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/error.h"

namespace orvane::win {

// The first executable file named `name` in the directories of $PATH.
// Empty and relative entries are skipped, so the working directory is never
// searched by accident.
std::optional<std::string> FindOnPath(std::string_view name);

// Starts `exe` with the argument vector `argv` (argv[0] included) and the
// current environment. Standard input is /dev/null and no descriptor past
// standard error is inherited.
Result<pid_t> Spawn(const std::string& exe, const std::vector<std::string>& argv);

}  // namespace orvane::win
