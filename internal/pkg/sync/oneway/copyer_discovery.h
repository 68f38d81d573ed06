// The discovery of a copy session: one item per directory, run on the
// session's pool of eight. An item reads the source side of its directory
// (the local folder when the session copies up, the remote one when it
// copies down) and the folder's records, decides one instruction per entry,
// stores a task for each that needs work and queues its subdirectories.
// The destination side is never read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/structs/values.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/oneway/copyer_task_item.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "libs/core/context.h"
#include "libs/log/log.h"
#include "libs/queue/queue.h"

namespace orvane::sync {

class CopySession;

// A directory of the walk: its folder-relative path and its remote id (-1
// for a directory that exists only locally).
struct PathTarget {
  structs::Path Path;
  int64_t FileId = 0;
};

const std::vector<std::string>& requiredPermissionForUpload();    // L W
const std::vector<std::string>& requiredPermissionForDownload();  // L R

// The instruction for an entry that has a record, from its source side:
// "delete" when the source is gone, "change-type" when its type changed,
// "update-metadata" when only its time changed (a directory, or a file whose
// hash is unchanged), "update" when its time or size changed, else "none".
structs::Instruction decideCopyInstruction(const fileEntry& entry, const structs::Direction& direction);

class copyDiscoveryImpl;
using discoveryQueue = libs::Queue<std::shared_ptr<copyDiscoveryImpl>>;

struct copyDiscoveryInput {
  Context ctx;
  libs::Logger logger;
  std::shared_ptr<discoveryQueue> queue;
  std::shared_ptr<RemoteFs> remoteFs;
  std::shared_ptr<LocalFs> localFs;
  PathTarget pathTarget;
  // The remote folders above this one, from the root down: a listing that
  // names one of them (or this folder) again would make the walk endless.
  std::vector<int64_t> remoteAncestors;
  structs::Direction direction;
  CopySession* session = nullptr;  // outlives every item
  sync::errorHandle errorHandle;
  bool propagateDelete = false;
};

class copyDiscoveryImpl final {
 public:
  explicit copyDiscoveryImpl(copyDiscoveryInput in);

  // Walks this directory. Never fails: problems are logged and reported.
  void Discovery();
  const PathTarget& pathTarget() const { return in_.pathTarget; }

 private:
  Result<bool> syncRemoteRootNotChanged();
  Result<bool> hasSufficientRemotePermission();
  Result<bool> syncLocalRootNotDelete();
  Result<std::vector<structs::RemoteFileInfo>> getRemoteFileList(const PathTarget& path);
  Result<std::vector<structs::LocalFileInfo>> getLocalFileList(const PathTarget& path);
  bool isCanceled() const { return in_.ctx.Done(); }
  bool isRemoteLoop(int64_t id) const;
  void report(const Error& err);
  void process(const fileEntry& entry);
  void processSyncTuple(const fileEntry& entry);
  void processNewTuple(const fileEntry& entry);
  // Copies the remote file's key into a download item, reading the entry by
  // id when its listing could not say whether it is stored encrypted. An
  // error means the item must not be stored: without its key the file would
  // arrive as ciphertext.
  Error takeKeyFields(const structs::RemoteFileInfo& remote, TaskItem& item);
  void finalize(const TaskItem& item);
  Error storeTask(const TaskItem& item);
  void createSubDiscovery(const TaskItem& item);

  copyDiscoveryInput in_;
};

std::shared_ptr<copyDiscoveryImpl> newCopyDiscovery(copyDiscoveryInput in);

}  // namespace orvane::sync
