// How a failed job counts against its path: tried again in later passes,
// or left out of them (the blacklist) until the folder releases it.
#pragma once

#include "internal/pkg/sync/records.h"
#include "internal/pkg/sync/remote_fs.h"
#include "libs/core/error.h"

namespace orvane::sync {

// The local file changed between the pass's look at it and the job's
// upload; jobs wrap it with the path in their error text. Not a failure of
// the path: the next pass looks at the file afresh.
extern const Error ErrLocalFileChanged;  // "文件已经改变"

enum class jobFailureAction {
  // The failure says nothing about the path (a cancellation, a file that
  // changed meanwhile): the retry record stays as it was.
  ignore,
  // Counted: the path is tried again in later passes.
  retry,
  // The path leaves the passes until the folder releases it.
  blacklist,
};

// Counts one failure of a job into its retry record (TryCount and
// LastError) and says what follows: a missing permission or a folder
// refusal blacklists at once; any other failure but a network failure
// blacklists at its third count.
jobFailureAction countJobFailure(Job& record, const Error& err, RemoteFs& remoteFs);

}  // namespace orvane::sync
