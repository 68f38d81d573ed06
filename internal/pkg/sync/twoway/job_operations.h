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

#include "internal/pkg/sync/twoway/sync_item_job.h"

namespace orvane::sync {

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
