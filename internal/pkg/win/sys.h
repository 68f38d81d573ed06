// Small helpers for system calls shared by the platform code.
#pragma once

#include <string>
#include <string_view>

#include "libs/core/error.h"

namespace orvane::win {

// The operating system's error number behind an error (As<SystemError>).
struct SystemError {
  int Errno = 0;
};

// An error "<what> <path>: <strerror(err)>" carrying SystemError{err}.
Error ErrnoError(std::string_view what, std::string_view path, int err);

// The error number of the first SystemError in the chain; 0 when none.
int ErrnoOf(const Error& err);

// The user's home directory: $HOME when absolute, else the password
// database's; empty when neither is known.
std::string HomeDir();

// The whole content of a file, read until its end (also for /proc files,
// whose size reads as 0).
Result<std::string> ReadWholeFile(const std::string& path);

// Makes the directory and its missing parents with `mode`.
Error MakeDirs(const std::string& dir, unsigned mode);

// True when the text holds a NUL byte, which no system path can.
inline bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace orvane::win
