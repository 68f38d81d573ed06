// Removing what a pass saw as synced, and nothing else. Both engines take
// entries away through here: a directory is walked first, and whatever below
// it changed, is new, is not synced at all or is one of the entries no pass
// touches (ignored, excluded, blacklisted, conflict copies) stays where it
// is; the directory goes only when nothing is kept in it. A remote entry is
// read again by its id first and goes only while it is still where, under
// whom and (a file) at the version the pass saw. Locally everything goes
// through LocalFs::Remove, so to the trash; when that fails, the removal
// fails and what is left is intact.
#pragma once

#include <vector>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/log/log.h"

namespace orvane::sync {

// What taking an entry away (locally or remotely) left behind.
struct entryRemoval {
  Error err;          // the trash, the service or a read failed; what is left is intact
  bool gone = false;     // nothing is left at the path
  bool absent = false;   // nothing stood there to begin with
  // Entries left in place because they changed since the pass saw them, are
  // not synced (new, ignored, excluded, blacklisted) or are conflict copies.
  std::vector<structs::Path> kept;
};

// Where a removal works: the folder (its records, its ignore rules and
// excluded paths) and the roots that relative paths hang from.
struct removalScope {
  const Context& ctx;
  folderHelper& folder;
  structs::Path localRoot;
  structs::Path remoteRoot;
  const libs::Logger& logger;
};

struct localRemovalOptions {
  // Nothing is taken unless everything is: an entry with anything to keep
  // below it stays as it is, and kept holds `rel` alone.
  bool wholeOnly = false;
  // A file's inode counts only where both the record and the disk know one
  // (records of an engine that cannot always learn it); otherwise a record
  // without an inode never matches a file that has one.
  bool inodeWhenBothKnown = false;
};

// Takes the local entry at `rel` to the trash, a directory with only those
// entries below it that still match their records; the directory itself
// goes only when nothing is kept in it. `expected` is the entry as the pass
// saw it (its record); children are compared with their own records. A file
// matches while its type, size, modification time and inode are the
// recorded ones; a directory while its inode is. The leftover of a stopped
// download beside a removed file goes with it. Kept entries are logged.
entryRemoval removeSyncedLocal(const removalScope& scope, LocalFs& fs, const structs::Path& rel,
                               const structs::DbFileInfo& expected, localRemovalOptions opt = {});

// Removes the remote entry `expected` (FileID, ParentFileID, VersionID) at
// `rel`, but only while the service still has it where and as the pass saw
// it; a directory with only those entries below it that still match their
// records (id, type and, a file, version), and itself only when nothing is
// kept in it. An entry already gone is gone. Kept entries are logged.
// With `wholeOnly`, nothing is taken unless everything is (kept then holds
// `rel` alone).
entryRemoval removeSyncedRemote(const removalScope& scope, RemoteFs& fs, const structs::Path& rel,
                                const structs::DbFileInfo& expected, bool wholeOnly = false);

// Whether removeSyncedRemote with `wholeOnly` would take the whole entry
// (or find it gone), without removing anything.
Result<bool> remoteSyncedAsRecorded(const removalScope& scope, RemoteFs& fs, const structs::Path& rel,
                                    const structs::DbFileInfo& expected);

}  // namespace orvane::sync
