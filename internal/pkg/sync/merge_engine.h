// MergeEngine: how a folder drives the engine of its sync mode.
//
// A folder asks for a pass with StartMerge, asks it to end with Stop and
// learns where the pass stands through the status callback. Both the
// two-way engine and the one-way engine implement it.
//
// The contract both sides keep:
//  - StartMerge is called only while IsBusy answers false; it starts one
//    pass on a thread of its own and returns at once.
//  - Every Stop leads to exactly one "canceled" report: at once when no pass
//    runs, else when the pass ends. A second Stop while "canceling" reports
//    nothing more.
//  - For one pass the callback hears "running", usually "transferring",
//    then "idle" or "canceled"; a Stop adds "canceling" before "canceled".
//    Reports arrive in the order of the transitions, one at a time.
//  - The callback runs with the engine's status lock held: it may take the
//    folder's own lock, and must not call StartMerge or Stop synchronously.
//    IsBusy and NeedRescan take no lock and may be called from it.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/values.h"
#include "libs/core/error.h"

namespace orvane::sync {

struct MergeEngineStatusTag {};
using mergeEngineStatus = structs::TextValue<MergeEngineStatusTag>;
inline const mergeEngineStatus MergeEngineStatusIdle{"idle"};
inline const mergeEngineStatus MergeEngineStatusRunning{"running"};
// Only ever reported: the stored status stays "running" while a pass
// transfers.
inline const mergeEngineStatus MergeEngineStatusTransferring{"transferring"};
inline const mergeEngineStatus MergeEngineStatusCanceling{"canceling"};
inline const mergeEngineStatus MergeEngineStatusCanceled{"canceled"};

using statusChangeHandle = std::function<void(const mergeEngineStatus&)>;
// The folder's error handler: every error of a pass, and the outcome of
// every finished two-way job (an empty error for a success), reaches it.
using errorHandle = std::function<void(const Error&)>;

// Folder-relative paths in a fixed order, so that two passes over the same
// trees visit and decide alike.
using PathSet = std::set<structs::Path, structs::PathLess>;

// The folder manager's overlay hooks: an entry was decided (dirty: it will
// change), and a job of the entry has ended.
using discoveryFileCallback =
    std::function<void(const structs::Path& localRootPath, const structs::Path& relativePath, bool dirty)>;
using fileFinishCallback =
    std::function<void(const structs::Path& localRootPath, const structs::Path& relativePath)>;

class MergeEngine {
 public:
  virtual ~MergeEngine() = default;

  // Remembers that the engine itself has just written the path.
  virtual void AddSelfTouchedFile(const structs::Path& path) = 0;
  // True unless the status is "idle" or "canceled". Takes no lock.
  virtual bool IsBusy() = 0;
  // True when the engine wrote the path less than two seconds ago.
  virtual bool IsSelfTouchedFile(const structs::Path& path) = 0;
  // Asks the folder for another pass soon after this one.
  virtual void MarkNeedRescan() = 0;
  virtual bool NeedRescan() = 0;
  // Called once, right after the engine is made.
  virtual void RegisterStatusChangeHandle(statusChangeHandle handle) = 0;
  // Starts one pass over the paths that changed since the last one; the set
  // belongs to the pass from now on.
  virtual void StartMerge(PathSet changedFiles, bool forceScan) = 0;
  // Asks a running pass to end; never waits for it.
  virtual void Stop() = 0;
  // What the folder shows of the last pass beside its own message, in the
  // user's language; empty when there is nothing to say.
  virtual std::string PassNote() { return {}; }
};

}  // namespace orvane::sync
