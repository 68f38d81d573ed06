/*
 * Streams both build settings as labelled text.
 */
#include "internal/pkg/version/version.h"

namespace orvane::version {

void Print(std::ostream& out) {
  out << "client-version: " << Version << "\n"
      << "git-rev: " << GitRev << "\n";
  // Pushes out buffered text before returning.
  out.flush();
}

}  // namespace orvane::version
