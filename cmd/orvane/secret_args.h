// Keeping the start-up secrets out of what other local users can read.
//
// The process listing (/proc/<pid>/cmdline, ps) and the environment block
// (/proc/<pid>/environ) show what the process was started with. A password
// or secret key given there is masked in the listing, and the secret
// variables are cleared in the block, as the first thing the process does.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cmd {

// Rewrites the argument bytes (`argv`, laid out by the kernel followed by
// the environment strings of `env`) so that the listing shows the arguments
// as one line with each secret replaced by a mask of fixed length, so that
// neither its text nor its length shows. Returns the arguments as given,
// which are to be parsed instead of `argv`. When the title needs more room
// than the arguments had, the environment strings are moved to the heap
// (and `env` pointed at them) to free their bytes.
std::vector<std::string> hideSecretArguments(int argc, char** argv, char**& env);

// The value of the variable `name` of `env`, and the variable removed with
// its bytes cleared where they were, since /proc/<pid>/environ shows the
// environment the process was started with, not what unsetenv leaves.
// `env` is the process's environment (the one getenv reads).
std::optional<std::string> takeSecretEnv(const char* name);

// Fills the secrets that were not given from the environment
// (ORVANE_PASSWORD, ORVANE_SECRET_KEY), and those given as "-" from `in`
// (one line each, the password first). The variables are removed, so
// programs started later do not inherit them. False when a line to read
// is missing.
bool secretsFromOutside(std::string& password, std::string& secretKey, std::istream& in);

}  // namespace orvane::cmd
