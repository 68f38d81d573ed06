/*
 * Maps raw numbers and texts onto the closed sets, where unknown input yields a default or an
 * empty value instead of an error.
 */
#include "internal/pkg/structs/values.h"

namespace orvane::structs {

// SyncModeFileTransfer is the upper bound, so a mode numbered above it would read as SyncModeDual.
SyncMode ParseSyncMode(int v) { return (v >= 0 && v <= SyncModeFileTransfer) ? v : SyncModeDual; }

std::string Direction::Arrow() const {
  if (String() == "up") return "\u2B61";
  if (String() == "down") return "\u2B63";
  return "";
}

ConflictResolver ParseConflictResolver(std::string_view text) {
  if (text == ConflictResolverLocalFileAsConflictFile.String()) return ConflictResolverLocalFileAsConflictFile;
  if (text == ConflictResolverRemoteFileAsConflictFile.String() || text == "create-conflict-file") {
    return ConflictResolverRemoteFileAsConflictFile;
  }
  return {};
}

}  // namespace orvane::structs
