/*
 * Sorts a job's failure by tests whose order matters: cancellations and changed files return
 * before the record is touched, and only then is the failure counted.
 */
#include "internal/pkg/sync/twoway/blacklist.h"

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/hash_tool.h"

namespace orvane::sync {

const Error ErrLocalFileChanged = Error::Sentinel("文件已经改变");

jobFailureAction countJobFailure(Job& record, const Error& err, RemoteFs& remoteFs) {
  if (Is(err, ErrCanceled) || Is(err, ErrContextCanceled) || Is(err, ErrDeadlineExceeded) ||
      remoteFs.IsCanceledError(err) || Is(err, ErrLocalFileChanged) || Is(err, ErrFileChanged)) {
    return jobFailureAction::ignore;
  }
  record.TryCount += 1;
  record.LastError = err.Message();
  if (remoteFs.IsNoPermissionError(err) || isLackingFolderPermissionError(err.Message())) {
    return jobFailureAction::blacklist;
  }
  // Network failures count too: after two of them, one failure of another kind brings TryCount to
  // 3 and blacklists.
  if (record.TryCount >= 3 && !remoteFs.IsNetworkError(err)) return jobFailureAction::blacklist;
  return jobFailureAction::retry;
}

}  // namespace orvane::sync
