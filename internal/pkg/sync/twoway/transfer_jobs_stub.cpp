// Stand-ins for the transfers until they are built: nothing is touched, and
// the item fails so that nothing is recorded as done.
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "internal/pkg/sync/twoway/transfer_jobs.h"

namespace orvane::sync {

void uploadFileJob(syncItemJobImpl& job) { job.fail(Error("暂不支持该操作")); }
void downloadFileJob(syncItemJobImpl& job) { job.fail(Error("暂不支持该操作")); }

}  // namespace orvane::sync
