// The two transfers of a two-way job: sending a local file to the service
// and fetching a remote file to the disk. Each works on the job's item and
// ends by setting its Success and Err, like every other job operation.
#pragma once

namespace orvane::sync {

class syncItemJobImpl;

// Uploads the item's local file (new, update, change-type).
void uploadFileJob(syncItemJobImpl& job);
// Downloads the item's remote file (new, update, change-type, conflict).
void downloadFileJob(syncItemJobImpl& job);

}  // namespace orvane::sync
