// The program's version text and the source revision it was built from.
#pragma once

#include <ostream>

namespace orvane::version {

// Both are build settings: a text such as "v8.6.7-tarvo", and the short
// hexadecimal revision of the sources ("unknown" outside a git checkout).
extern const char* const Version;
extern const char* const GitRev;

// Writes "client-version: <Version>" and "git-rev: <GitRev>", one line each.
void Print(std::ostream& out);

}  // namespace orvane::version
