// The two transfers of a two-way job: sending a local file to the service
// and fetching a remote file to the disk. Each works on the job's item and
// ends by setting its Success and Err, like every other job operation.
#pragma once

#include "internal/pkg/structs/records.h"
#include "libs/core/error.h"

namespace orvane::sync {

class syncItemJobImpl;

// Uploads the item's local file (new, update, change-type).
void uploadFileJob(syncItemJobImpl& job);
// Downloads the item's remote file (new, update, change-type, conflict).
void downloadFileJob(syncItemJobImpl& job);
// Fetches the remote file `remote` (the version it names) into a local
// conflict copy at `rel`, where nothing may stand yet; the job's own item
// is left as it is.
Error downloadConflictCopy(syncItemJobImpl& job, const structs::RemoteFileInfo& remote, const structs::Path& rel);

}  // namespace orvane::sync
