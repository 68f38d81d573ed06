/*
 * Carries out the decision made for one path: Run turns the item's instruction, direction and file
 * type into calls of jobOperations and leaves the outcome in the item's Success and Err. doJob
 * does the choosing, runOperation turns exceptions into failures, and the log and the record
 * follow once the outcome is checked. A conflict can give rise to sibling jobs, which run to their
 * end inside the job that made them. A job with sub-jobs is closed later: UpdateJobStatus has to
 * roll their success up before Finalize unlocks the directory and settles the dirty record.
 */
#include "internal/pkg/sync/twoway/sync_item_job.h"

#include <exception>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::OrvaneItem;
using structs::Path;
namespace {
namespace ins {
const structs::Instruction& none = structs::InstructionNone;
const structs::Instruction& add = structs::InstructionNew;
const structs::Instruction& update = structs::InstructionUpdate;
const structs::Instruction& meta = structs::InstructionUpdateMetadata;
const structs::Instruction& del = structs::InstructionDelete;
const structs::Instruction& rename = structs::InstructionRename;
const structs::Instruction& changeType = structs::InstructionChangeType;
const structs::Instruction& conflict = structs::InstructionConflict;
}  // namespace ins
}  // namespace

namespace {

bool isUpOrDown(const structs::Direction& d) { return d == structs::DirectionUp || d == structs::DirectionDown; }

bool isFileOrDir(const OrvaneItem& item) { return item.IsFile() || item.IsDir(); }

// Copies the whole input but leaves the item empty, so that runSiblingJob can later build jobs
// with the same collaborators and put its own item in.
syncItemJobInput withoutItem(const syncItemJobInput& in) {
  syncItemJobInput out = in;
  out.item = OrvaneItem();
  return out;
}

}  // namespace

// siblingInput_ copies the input before the other initialisers move its parts out, so the class
// must declare it ahead of them: members are initialised in declaration order, not in the order
// written here. For the same reason folderHelper_ must come before logger_, and item_ before
// deleteExistItem_, which read the members rather than the emptied input. deleteExistItem_ is on
// for a type change or a conflict even if the item's own flag is off.
syncItemJobImpl::syncItemJobImpl(syncItemJobInput in)
    : siblingInput_(withoutItem(in)),
      ctx_(std::move(in.ctx)),
      mergeEngine_(in.mergeEngine),
      folderHelper_(std::move(in.folderHelper)),
      logger_(libs::NewLogger(libs::Sprintf("[folder:%v] SyncItemJob", folderHelper_->GetFolderId()))),
      item_(std::move(in.item)),
      propagator_(in.propagator),
      interceptor_(std::move(in.interceptor)),
      localFs_(std::move(in.localFs)),
      remoteFs_(std::move(in.remoteFs)),
      eventSender_(in.eventSender),
      deleteExistItem_(item_.DeleteExist || item_.Instruction == ins::changeType ||
                       item_.Instruction == ins::conflict),
      fileFinishCallback_(std::move(in.fileFinishCallback)),
      errorHandle_(std::move(in.errorHandle)),
      operations_(in.operations ? std::move(in.operations) : defaultJobOperations()),
      clock_(in.clock ? std::move(in.clock) : libs::RealClock()) {}

std::shared_ptr<syncItemJobImpl> newSyncItemJob(syncItemJobInput in) {
  return std::make_shared<syncItemJobImpl>(std::move(in));
}

int64_t syncItemJobImpl::now() const { return clock_->Unix(); }

// This job shares ownership of the sub-job, while the sub-job gets only a plain pointer back. The
// parent must therefore outlive the sub-job's run, which may ask it for a file id or a directory
// lock.
void syncItemJobImpl::AppendSubJob(std::shared_ptr<SyncItemJob> job) {
  job->SetParent(this);
  subJobs_.push_back(std::move(job));
}

std::string syncItemJobImpl::JobDescribe() {
  return i18n::Tr(item_.Success ? "成功" : "失败") + " -- " + item_.FilePath.String();
}

// An empty error is replaced by a general one, so a failure recorded here has something to report.
void syncItemJobImpl::fail(const Error& err) {
  item_.Success = false;
  item_.Err = err ? err : Error("操作失败");
}

// ---- Run ----

void syncItemJobImpl::Run() {
  prepareJobInfo();
  // The operation runs once per job. A further Run of a finished job skips it and goes straight to
  // the steps after it.
  if (status_ == SyncItemJobStatusNotStarted) {
    status_ = SyncItemJobStatusRunning;
    doJob();
    status_ = SyncItemJobStatusFinished;
  }
  // A call that ran doJob has set Finished by now, so Running here means that an earlier doJob
  // never returned normally or is still under way.
  if (status_ == SyncItemJobStatusRunning) logger_.Fatalf("unexpected status: job is running");

  checkOutcome();
  if (!logAlreadyStored_ && item_.Instruction != ins::none && !(item_.IsDir() && item_.Instruction == ins::meta)) {
    storeSyncLog(item_);
  }
  storeRecord();
  // The folder counts an absent error as a success (network failures).
  if (!item_.FilePath.IsEmpty() && errorHandle_) errorHandle_(item_.Err);

  if (item_.Success) {
    // A job without sub-jobs has nothing to wait for and closes at once. With sub-jobs,
    // allSuccess_ is left to UpdateJobStatus.
    if (subJobs_.empty()) allSuccess_ = true;
    if (allSuccess_) Finalize();
    return;
  }
  logger_.Warningf("同步操作失败,不再运行子任务: %v", item_.FilePath.String());
}

// Runs before the operation so that it finds jobRecord_ filled in. The stored job, looked up by
// the item's final name, is kept whole if it equals the fresh one; otherwise the fresh one starts
// over. A failed lookup is only logged, and a path already set means the work is done.
void syncItemJobImpl::prepareJobInfo() {
  if (!jobRecord_.Path.empty()) return;
  const std::string finalPath = item_.GetFinalName().String();
  Job stored;
  if (auto db = folderHelper_->GetDb()) {
    auto got = db->GetJob(item_.GetFinalName());
    if (got) {
      stored = *got;
    } else {
      logger_.Warningf("查询job '%v' 信息失败: %v", finalPath, got.error().Message());
    }
  }
  Job fresh;
  fresh.Path = finalPath;
  fresh.Instruction = item_.Instruction;
  fresh.CreatedAt = now();
  jobRecord_ = stored.Equal(fresh) ? stored : fresh;
}

// Success is not reset here. doJob clears it once, so the second operation of a chain starts with
// the true left by the first and must clear it itself to report a failure.
void syncItemJobImpl::runOperation(void (jobOperations::*op)(syncItemJobImpl&)) {
  try {
    (operations_.get()->*op)(*this);
  } catch (const std::exception& e) {
    fail(Error(libs::Sprintf("操作出错: %v", e.what())));
  } catch (...) {
    fail(Error("操作出错"));
  }
  // An unsuccessful item always carries an error.
  if (!item_.Success && !item_.Err) item_.Err = Error("操作失败");
}

// Fills in a missing parent id from the parent job, which must have obtained its own id first.
// With ParentFileID 0 and a parent whose id is 812, the item gets 812; if both are 0, the item
// fails here and the caller only has to stop.
bool syncItemJobImpl::takeParentFileID() {
  if (item_.ParentFileID > 0) return true;
  const int64_t parentId = parent_ ? parent_->GetFileID() : 0;
  if (parentId > 0) {
    item_.ParentFileID = parentId;
    return true;
  }
  // The directory that holds the entry has no id on the service (a bad
  // reply, or a parent that was never created): the entry cannot be placed.
  logger_.Errorf("ParentPathID 未空: %v", item_.FilePath.String());
  fail(Error(libs::Sprintf("ParentPathID 未空: %v", item_.FilePath.String())));
  return false;
}

void syncItemJobImpl::doJob() {
  const auto& instruction = item_.Instruction;
  const auto& direction = item_.Direction;
  const bool up = direction == structs::DirectionUp;
  const int type = item_.FileType;
  // Failed, but without an error, is the starting point: a branch has to set success itself or run
  // an operation that does.
  item_.Success = false;
  item_.Err = Error();

  if (instruction == ins::none) {
    item_.Success = true;
  } else if (instruction == ins::add) {
    // The empty branch is deliberate: takeParentFileID has already recorded the failure, and the
    // chain must end without an operation.
    if (!takeParentFileID()) {
    } else if (!isUpOrDown(direction)) {
      fail(Error(i18n::TrFmt("新增上传文件,未支持的操作方向: %v", direction.String())));
    } else if (!isFileOrDir(item_)) {
      fail(Error(i18n::TrFmt("新增上传文件,未支持的文件类型: %v", type)));
    } else if (up) {
      runOperation(item_.IsFile() ? &jobOperations::doUploadFile : &jobOperations::doCreateRemoteDir);
      // Called whether or not the upload succeeded; it does nothing unless a file was moved aside.
      bringMovedAsideCopyDown();
    } else {
      runOperation(item_.IsFile() ? &jobOperations::doDownloadFile : &jobOperations::doCreateLocalDir);
    }
  } else if (instruction == ins::update) {
    if (!isUpOrDown(direction)) {
      fail(Error(i18n::TrFmt("更新文件,未支持的操作: %v", direction.String())));
    } else if (!isFileOrDir(item_)) {
      fail(Error(i18n::TrFmt("更新文件,未支持的文件类型: %v", type)));
    } else if (item_.IsFile()) {
      runOperation(up ? &jobOperations::doUploadFile : &jobOperations::doDownloadFile);
      bringMovedAsideCopyDown();
    } else if (up) {
      runOperation(&jobOperations::doQueryFileInfo);
    } else {
      // A directory has no content to bring down, so this counts as done without an operation.
      item_.Success = true;
    }
  } else if (instruction == ins::rename) {
    if (!isUpOrDown(direction)) {
      fail(Error(i18n::TrFmt("本地重命名文件,未支持的操作方向: %v", direction.String())));
    } else if (!isFileOrDir(item_)) {
      fail(Error(i18n::TrFmt(up ? "云端重命名文件,未支持的文件类型: %v" : "本地重命名文件,未支持的文件类型: %v", type)));
    } else if (item_.FilePath.Equal(item_.RenameTarget)) {
      // An entry below a directory that this pass renamed: the directory's
      // move already took it along, only its record moves.
      item_.Success = true;
    } else if (up) {
      runOperation(&jobOperations::doRemoteMove);
    } else {
      // Both names are announced before the move, so that the engine knows them by the time the
      // disk changes. The engine is optional.
      if (mergeEngine_) {
        mergeEngine_->AddSelfTouchedFile(item_.FilePath);
        mergeEngine_->AddSelfTouchedFile(item_.GetFinalName());
      }
      runOperation(&jobOperations::doLocalMove);
    }
    // Also reached by an entry that its directory's move took along. If the encryption fails, the
    // item counts as failed although the move has happened.
    if (item_.Success && item_.SecondInstruction == structs::SecondInstructionEncrypt) {
      runOperation(&jobOperations::doLocalEncrypt);
    }
  } else if (instruction == ins::del) {
    if (!isUpOrDown(direction)) {
      fail(Error(i18n::TrFmt("删除文件,未支持的操作方向: %v", direction.String())));
    } else if (!isFileOrDir(item_)) {
      fail(Error(i18n::TrFmt(up ? "删除云端文件,未支持的文件类型: %v" : "删除本地文件,未支持的文件类型: %v", type)));
    } else {
      runOperation(up ? &jobOperations::doRemoveRemoteFileOrDir : &jobOperations::doRemoveLocalFileOrDir);
    }
  } else if (instruction == ins::changeType) {
    if (!isUpOrDown(direction)) {
      fail(Error(i18n::TrFmt("改变文件类型,未支持的操作方向: %v", direction.String())));
    } else if (!isFileOrDir(item_)) {
      fail(Error(i18n::TrFmt(up ? "改变云端文件类型,未支持的文件类型: %v" : "改变本地文件类型,未支持的文件类型: %v",
                             type)));
    } else if (up) {
      // The operations are those of a new entry; deleteExistItem_, turned on by the constructor,
      // marks that something of another type may stand in the way.
      runOperation(item_.IsFile() ? &jobOperations::doUploadFile : &jobOperations::doCreateRemoteDir);
    } else {
      runOperation(item_.IsFile() ? &jobOperations::doDownloadFile : &jobOperations::doCreateLocalDir);
    }
  } else if (instruction == ins::meta) {
    doUpdateMetadata();
  } else if (instruction == ins::conflict) {
    doConflict();
  } else {
    logger_.Fatalf("不支持的Instruction: %v", instruction.String());
  }
}

// Builds a conflict item with the two names swapped: for item "a/x.txt" with conflict file
// "x1.txt", the copy has the path "a/x1.txt" and the conflict file "x.txt". Direction down and a
// conflict file are what doConflict demands of it. Directories are left out.
void syncItemJobImpl::bringMovedAsideCopyDown() {
  if (!movedAside_ || movedAside_->IsDir()) return;
  OrvaneItem copy;
  fillOrvaneItemWithRemoteFileInfo(copy, *movedAside_);
  copy.Instruction = ins::conflict;
  copy.ConflictInstruction = ins::add;
  copy.Direction = structs::DirectionDown;
  copy.FilePath = item_.FilePath.Parent().NewChild(item_.ConflictFile);
  copy.ConflictFile = item_.FilePath.GetFileName();
  if (item_.SecondInstruction == structs::SecondInstructionEncrypt) copy.SecondInstruction = item_.SecondInstruction;
  // The copy stays on the service either way, where the user sees it.
  (void)runSiblingJob(std::move(copy), "冲突文件下载失败: %v: %v");
}

// Runs the job at once, on the caller's thread. It gets no parent job, so an item that needs a
// parent id must bring it along. It is not among subJobs_ either: its failure is logged and
// returned, but does not enter the roll-up.
bool syncItemJobImpl::runSiblingJob(OrvaneItem item, libs::FormatAt failure) {
  syncItemJobInput in = siblingInput_;
  in.item = std::move(item);
  auto job = newSyncItemJob(std::move(in));
  job->progressOwner_ = progressOwner_;
  job->Run();
  if (job->SelfSuccess()) return true;
  logger_.Warningf(failure, job->item().FilePath.String(), job->item().Err.Message());
  return false;
}

// Uploads the local file that was moved aside, under its conflict name. The hash has to come from
// the caller, since none is computed here; without one, or if the path is missing or not a plain
// file, nothing is sent.
bool syncItemJobImpl::sendLocalCopyUp(const structs::Hash& hash) {
  if (folderHelper_->ConflictResolver() == structs::ConflictResolverLocalFileAsConflictFile) return false;
  const structs::Path rel = item_.FilePath.Parent().NewChild(item_.ConflictFile);
  auto info = localFs_->GetFileInfo(folderHelper_->GetLocalAbsPath(rel));
  if (!info || info->FileType != structs::FileTypeFile || hash.hash.empty()) {
    logger_.Warningf("冲突文件未上传: %v", rel.String());
    return false;
  }
  OrvaneItem copy;
  fillOrvaneItemWithLocalFileInfo(copy, *info);
  copy.FilePath = rel;
  copy.OriginPath = rel;
  copy.Hash = hash;
  // The copy lies in the same directory as the item, so the id is the same, and the sibling job
  // has no parent to ask.
  copy.ParentFileID = item_.ParentFileID;
  copy.Instruction = ins::add;
  copy.Direction = structs::DirectionUp;
  // The copy stays here either way, where the user sees it.
  return runSiblingJob(std::move(copy), "冲突文件上传失败: %v: %v");
}

void syncItemJobImpl::doUpdateMetadata() {
  if (item_.SecondInstruction == structs::SecondInstructionEncrypt) {
    runOperation(&jobOperations::doLocalEncrypt);
  } else if (item_.SecondInstruction == structs::SecondInstructionDecrypt) {
    runOperation(&jobOperations::doLocalDecrypt);
  } else {
    runOperation(&jobOperations::doEncryptMark);
    // The mark is best effort: the entry itself is in step.
    if (!item_.Success) logger_.Warningf("设置加密标记失败: %v: %v", item_.FilePath.String(), item_.Err.Message());
    item_.Success = true;
  }
}

void syncItemJobImpl::doConflict() {
  const auto& conflictInstruction = item_.ConflictInstruction;
  if (conflictInstruction == ins::add || conflictInstruction == ins::update) {
    if (item_.Direction != structs::DirectionDown || item_.ConflictFile.empty()) {
      AssertFail(libs::Sprintf("conflict to apply with direction %v and conflict file '%v'", item_.Direction.String(),
                               item_.ConflictFile));
    }
    if (!takeParentFileID()) return;
    // The hash of a local file in a folder's way, taken by the pass; the
    // folder's own record carries none.
    const structs::Hash localHash = item_.IsDir() ? std::exchange(item_.Hash, structs::Hash{}) : structs::Hash{};
    // Preparation, transfer and cleanup depend on each other, so each runs only if the step before
    // it succeeded.
    runOperation(&jobOperations::doConflictPrepare);
    if (!item_.Success) return;
    if (item_.IsFile()) {
      runOperation(&jobOperations::doDownloadFile);
    } else if (item_.IsDir()) {
      runOperation(&jobOperations::doCreateLocalDir);
    } else {
      fail(Error(i18n::TrFmt("新增冲突文件,未支持的文件类型: %v", item_.FileType)));
      return;
    }
    if (item_.Success) {
      runOperation(&jobOperations::doConflictCleanup);
    }
    // The upload's result is kept apart and does not change the item's success. For a file item
    // localHash is empty, so sendLocalCopyUp returns false; only a folder item can send a copy.
    if (item_.Success && localMovedAside_) localCopySent_ = sendLocalCopyUp(localHash);
  } else if (conflictInstruction == ins::meta) {
    doUpdateMetadata();
  }
  // Any other conflict instruction leaves the item as it is.
}

// ---- roll-up and closing ----

void syncItemJobImpl::UpdateJobStatus() {
  // Without sub-jobs the result is the job's own success. With sub-jobs that answer true, false,
  // true, the loop stops after the second and the third is not asked.
  bool all = item_.Success;
  for (const auto& sub : subJobs_) {
    if (!all) break;
    all = sub->RecursiveSuccess();
  }
  allSuccess_ = all;
}

void syncItemJobImpl::Finalize() {
  if (finalizeCalled_) return;
  // Set before the work starts, so that a repeated call does nothing.
  finalizeCalled_ = true;
  if (!logAlreadyStored_) storeSyncLog(item_);
  unLockDir();

  bool foundDirty = false;
  const bool recheck = item_.Instruction == ins::meta || item_.Instruction == ins::update || !subJobs_.empty();
  if (allSuccess_ && item_.IsDir() && recheck) {
    // The directory changed on the service while its entries were carried
    // out: the next pass must look at it again.
    const int64_t remembered = item_.RemoteModTime;
    // The query may overwrite RemoteModTime, hence the saved value. If 100 was remembered and the
    // service now says 130, 100 is put back and the folder is marked dirty; a failed query is
    // treated the same way.
    runOperation(&jobOperations::doQueryFileInfo);
    if (!item_.Success || item_.RemoteModTime != remembered) {
      item_.RemoteModTime = remembered;
      addDirtyRecord(item_.FilePath);
      foundDirty = true;
    }
  }
  if (fileFinishCallback_) fileFinishCallback_(folderHelper_->GetLocalRootPath(), item_.GetFinalName());
  // The dirty mark goes only when the whole subtree succeeded and the recheck found no change;
  // otherwise it stays for another pass.
  if (allSuccess_ && !foundDirty) delDirtyRecord(item_.FilePath);
}

// ---- directory lock ----

bool syncItemJobImpl::isParentsLock() {
  // The mutex stays held while the parents are asked, so locks are taken from child to parent.
  // Code holding a parent's mutex must not take a child's, or the two could deadlock.
  std::lock_guard lk(dirLockLock_);
  if (dirLock_) return true;
  return parent_ ? parent_->isParentsLock() : false;
}

bool syncItemJobImpl::holdsDirLock() {
  std::lock_guard lk(dirLockLock_);
  return dirLock_ != nullptr;
}

// A failure is only logged, so a caller that needs the lock must ask holdsDirLock afterwards.
// Calling it again while a lock exists changes nothing.
void syncItemJobImpl::lockDir() {
  std::lock_guard lk(dirLockLock_);
  if (!item_.IsDir()) {
    logger_.Warningf("目标不是目录: %v", item_.FilePath.String());
    return;
  }
  if (dirLock_) return;
  const Path abs = folderHelper_->GetLocalAbsPath(item_.FilePath);
  auto lock = libs::filetools::New(abs.String());
  if (!lock) {
    logger_.Warningf("创建本地目录锁 '%v' 失败: %v", abs.String(), lock.error().Message());
    return;
  }
  dirLock_ = std::move(*lock);
}

void syncItemJobImpl::unLockDir() {
  std::lock_guard lk(dirLockLock_);
  // Finalize calls this for files and unlocked directories too, which end here.
  if (!dirLock_) return;
  if (Error err = dirLock_->Unlock()) {
    logger_.Warningf("删除目录锁 '%v' 失败: %v", folderHelper_->GetLocalAbsPath(item_.FilePath).String(),
                     err.Message());
  }
}

}  // namespace orvane::sync
