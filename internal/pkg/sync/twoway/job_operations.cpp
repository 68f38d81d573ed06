#include "internal/pkg/sync/twoway/job_operations.h"

#include "internal/pkg/sync/twoway/transfer_jobs.h"

namespace orvane::sync {

namespace {
void notYet(syncItemJobImpl& job) { job.fail(Error("暂不支持该操作")); }
}  // namespace

void jobOperationsImpl::doCreateLocalDir(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doCreateRemoteDir(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doRemoveLocalFileOrDir(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doRemoveRemoteFileOrDir(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doRemoteMove(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doLocalMove(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doConflictPrepare(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doConflictCleanup(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doUploadFile(syncItemJobImpl& job) { uploadFileJob(job); }
void jobOperationsImpl::doDownloadFile(syncItemJobImpl& job) { downloadFileJob(job); }
void jobOperationsImpl::doQueryFileInfo(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doLocalEncrypt(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doLocalDecrypt(syncItemJobImpl& job) { notYet(job); }
void jobOperationsImpl::doEncryptMark(syncItemJobImpl& job) { notYet(job); }

std::shared_ptr<jobOperations> newJobOperations() { return std::make_shared<jobOperationsImpl>(); }

}  // namespace orvane::sync
