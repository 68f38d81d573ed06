/*
 * Reports a system code fixed at compile time and a host name read at run time.
 */
#include "libs/ostype/ostype.h"

#include <unistd.h>

#include <climits>

namespace orvane::libs::ostype {

std::string Type() {
#ifdef _WIN32
  return "3";
#else
  return "999";
#endif
}

std::string Name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is never offered for writing, so buf stays terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace orvane::libs::ostype
