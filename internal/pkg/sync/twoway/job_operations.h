// The operations a two-way job carries out on the disk and the service:
// directories, removals, moves, conflict steps, protection rewrites and the
// file-info refresh. Transfers go to uploadFileJob / downloadFileJob.
//
// Users' files come first here:
// - nothing in the synced folder is deleted for good: a local removal goes to
//   the trash, and when the trash fails the item fails;
// - a directory removal walks the subtree and takes away only what still
//   matches its record; changed, new and unsynced entries stay (and are
//   marked for the next pass), and the directory goes only when it is empty;
// - a remote removal re-reads the entry first and removes it only when its
//   path, parent and version are the ones the pass saw;
// - a move never replaces an entry at its target, and a conflict copy is
//   never removed automatically;
// - a rewritten file replaces the original only when the original is still
//   the one the pass saw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "internal/pkg/sync/twoway/synced_removal.h"

namespace orvane::sync {

// Takes the local entry at `rel` to the trash, a directory with only those
// entries below it that still match their records; the directory itself
// goes only when nothing is kept in it. `expected` is the entry as the pass
// saw it (its record); children are compared with their own records. A
// missing entry is gone. Used wherever a synced entry must make way. Each
// kept entry is marked dirty for the next pass.
// With `wholeOnly`, nothing is taken unless everything is: an entry with
// anything to keep below it stays as it is (kept holds `rel` alone, and
// nothing is marked dirty), so that the caller can move it aside whole.
entryRemoval removeSyncedLocalEntry(syncItemJobImpl& job, const structs::Path& rel,
                                    const structs::DbFileInfo& expected, bool wholeOnly = false);

// Removes the remote entry `expected` (FileID, ParentFileID, VersionID) at
// `rel`, but only while the service still has it where and as the pass saw
// it; a directory with only those entries below it that still match their
// records, and itself only when nothing is kept in it. An entry already gone
// is gone. Each kept entry is marked dirty for the next pass. With
// `wholeOnly`, nothing is taken unless everything is, and nothing is marked.
entryRemoval removeSyncedRemoteEntry(syncItemJobImpl& job, const structs::Path& rel,
                                      const structs::DbFileInfo& expected, bool wholeOnly = false);

// For an item that asksRemoteMovedAside: moves the remote file the pass saw
// at the item's name (its FileID, under `parentId`) to the item's
// ConflictFile name beside it, so that the local entry can go up without
// replacing it, and notes it for the job to fetch as a conflict copy. The
// file is read again first and moved only while it is still there and still
// the version the pass saw (the item's VersionID); the record of the name
// goes with it. A folder found there is left in place. True when there was
// nothing to move or the move is done; otherwise the item failed (entry
// changed, or the move failed) and nothing was moved or replaced.
bool moveRemoteAside(syncItemJobImpl& job, int64_t parentId);

// A conflict copy's name in the local folder `dir` is taken when anything
// stands there.
conflictNameTaken localNameTaken(LocalFs& fs, const structs::Path& dir);

// The error of an entry that changed between the pass's look at it and the
// job: the job leaves it alone, and the next pass looks at it afresh. It
// does not count towards the blacklist.
Error entryChangedError(const std::string& message);

// Fails the item with `shown`; a cancellation (`cause` being one) goes into
// the item as the context's own error, unwrapped, so that it is not taken
// for a failure of the path.
void failItem(syncItemJobImpl& job, const Error& cause, const Error& shown);
bool isCancellation(syncItemJobImpl& job, const Error& err);

class jobOperationsImpl final : public jobOperations {
 public:
  void doCreateLocalDir(syncItemJobImpl& job) override;
  void doCreateRemoteDir(syncItemJobImpl& job) override;
  void doRemoveLocalFileOrDir(syncItemJobImpl& job) override;
  void doRemoveRemoteFileOrDir(syncItemJobImpl& job) override;
  void doRemoteMove(syncItemJobImpl& job) override;
  void doLocalMove(syncItemJobImpl& job) override;
  void doConflictPrepare(syncItemJobImpl& job) override;
  void doConflictCleanup(syncItemJobImpl& job) override;
  void doUploadFile(syncItemJobImpl& job) override;
  void doDownloadFile(syncItemJobImpl& job) override;
  void doQueryFileInfo(syncItemJobImpl& job) override;
  void doLocalEncrypt(syncItemJobImpl& job) override;
  void doLocalDecrypt(syncItemJobImpl& job) override;
  void doEncryptMark(syncItemJobImpl& job) override;
};

std::shared_ptr<jobOperations> newJobOperations();

}  // namespace orvane::sync
