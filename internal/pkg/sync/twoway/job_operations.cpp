#include "internal/pkg/sync/twoway/job_operations.h"
#include "internal/pkg/sync/twoway/io.h"

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/blacklist.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "internal/pkg/sync/twoway/hash_tool.h"
#include "internal/pkg/sync/twoway/transfer_jobs.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::Path;

bool isCancellation(syncItemJobImpl& job, const Error& err) {
  if (!err) return false;
  if (Is(err, ErrCanceled) || Is(err, ErrContextCanceled) || Is(err, ErrDeadlineExceeded)) return true;
  if (job.ctx().Err() && Is(err, job.ctx().Err())) return true;
  return job.remoteFs() && job.remoteFs()->IsCanceledError(err);
}

void failItem(syncItemJobImpl& job, const Error& cause, const Error& shown) {
  if (isCancellation(job, cause)) {
    const Error ctxErr = job.ctx().Err();
    job.fail(ctxErr ? ctxErr : ErrContextCanceled);
    return;
  }
  job.fail(shown ? shown : cause);
}

conflictNameTaken localNameTaken(LocalFs& fs, const Path& dir) {
  return [&fs, dir](const std::string& name) -> Result<bool> {
    auto there = fs.GetFileInfo(dir.NewChild(name));
    if (there) return true;
    if (fs.IsNoSuchFileError(there.error())) return false;
    return Fail(there.error());
  };
}

Error entryChangedError(const std::string& message) {
  return Error::WrapWithMessage(ErrLocalFileChanged, message);
}

void jobOperationsImpl::doUploadFile(syncItemJobImpl& job) { uploadFileJob(job); }
void jobOperationsImpl::doDownloadFile(syncItemJobImpl& job) { downloadFileJob(job); }

std::shared_ptr<jobOperations> newJobOperations() { return std::make_shared<jobOperationsImpl>(); }

std::shared_ptr<jobOperations> defaultJobOperations() { return newJobOperations(); }

// ---- directories ----

namespace {

void succeed(structs::OrvaneItem& item) {
  item.Success = true;
  item.Err = Error();
}

void takeLocalInfo(structs::OrvaneItem& item, const structs::LocalFileInfo& info) {
  item.Inode = info.Inode;
  item.LocalModTime = info.ModTime;
  item.LocalTime = structs::LocalTimes{info.ModTimeNs, info.ChangeTimeNs};
}

// What the pass knows of the entry at the item's path: its record, or, when
// the record is gone, the item's own view.
structs::DbFileInfo seenEntry(syncItemJobImpl& job, const Path& rel) {
  if (auto db = job.folderHelper()->GetDb()) {
    auto got = db->GetRecordByPath(rel);
    if (got && got->IsValid()) return *got;
  }
  structs::DbFileInfo none;
  return none;
}

// Whether the local file at `abs` holds the content of `remote`: a conflict
// copy an earlier attempt already fetched.
bool holdsRemoteContent(syncItemJobImpl& job, const Path& abs, const structs::LocalFileInfo& local,
                        const structs::RemoteFileInfo& remote) {
  if (local.FileType != structs::FileTypeFile || local.Size != remote.Size || remote.Hash.String().empty()) {
    return false;
  }
  auto opened = job.localFs()->Open(abs);
  if (!opened) return false;
  auto hash = newHashTool()->ComputeHash(job.ctx(), remote.Hash.method, HashTarget{abs, opened->get(), local.Size},
                                         nullptr, nullptr);
  return hash && hash->Equal(remote.Hash);
}

// An item that replaces an edited remote file asks for a new conflict copy
// of the version the pass saw (ConflictInstruction "new", VersionID): that
// version is fetched into a local copy before anything replaces it, so that
// nothing the pass did not see as synced is lost. A version that changed
// again is left alone; the guarded removal then refuses it.
Error keepRemoteVersionAsCopy(syncItemJobImpl& job) {
  auto& item = job.item();
  if (item.ConflictInstruction != structs::InstructionNew) return {};
  auto& remote = *job.remoteFs();
  auto now = remote.GetFileInfo(job.ctx(), item.FileID);
  if (!now) return remote.IsNoSuchFileError(now.error()) ? Error() : now.error();
  if (now->IsDir() || now->VersionID != item.VersionID) return {};
  const std::string name = item.FilePath.GetFileName();
  const Path dir = job.folderHelper()->GetLocalAbsPath(item.FilePath.Parent());
  // A copy an earlier attempt already fetched is done; anything else at the
  // name stays, and the copy takes the next free name.
  bool fetched = false;
  auto free = freeConflictName(createConflictName(name, now->CreatorNick, now->ModTime), name, now->ModTime,
                               [&](const std::string& candidate) -> Result<bool> {
                                 const Path abs = dir.NewChild(candidate);
                                 auto there = job.localFs()->GetFileInfo(abs);
                                 if (!there) {
                                   if (job.localFs()->IsNoSuchFileError(there.error())) return false;
                                   return Fail(there.error());
                                 }
                                 fetched = holdsRemoteContent(job, abs, *there, *now);
                                 return !fetched;
                               });
  if (!free) return free.error();
  if (fetched) return {};
  const Path copy = item.FilePath.Parent().NewChild(*free);
  const Path abs = dir.NewChild(*free);
  if (Propagator* p = job.propagator()) p->PlanTransfer(job.progressOwner(), now->Size);
  if (Error err = downloadConflictCopy(job, *now, copy)) return err;
  job.logger().Infof("云端文件已改变, 已保存为冲突文件: %v", abs.String());
  return {};
}

}  // namespace

void jobOperationsImpl::doCreateLocalDir(syncItemJobImpl& job) {
  auto& item = job.item();
  auto& fs = *job.localFs();
  const auto& logger = job.logger();
  const Path abs = job.folderHelper()->GetLocalAbsPath(item.FilePath);

  if (job.deleteExistItem()) {
    auto there = fs.GetFileInfo(abs);
    if (!there && !fs.IsNoSuchFileError(there.error())) {
      logger.Errorf("创建本地目录前,无法删除已存在的文件: %v", there.error().Message());
      failItem(job, there.error(), Error(libs::Sprintf("创建本地目录前,无法删除已存在的文件: %v", there.error().Message())));
      return;
    }
    // A directory already in place is used as it is. Anything else makes
    // way only once the new directory exists beside it, and only when it is
    // still the synced entry the pass saw.
    if (there && !there->IsDir()) {
      const structs::DbFileInfo seen = seenEntry(job, item.FilePath);
      if (!seen.IsValid() || seen.FileType != there->FileType || localDiffersFromRecord(*there, seen)) {
        job.fail(entryChangedError(libs::Sprintf("创建本地目录前,已存在的文件已改变或未同步,已保留: %v", abs.String())));
        return;
      }
      // Made under a hidden name of its own beside the file: no user entry
      // (nor a download's leftover) can stand there.
      const Path tmp = abs.Parent().NewChild(ownTempName(abs.GetFileName(), kCopyTempSuffix));
      if (Error err = fs.Mkdir(tmp)) {
        failItem(job, err, Error(libs::Sprintf("无法创建本地目录: %v", err.Message())));
        return;
      }
      entryRemoval removal = removeSyncedLocalEntry(job, item.FilePath, seen);
      if (removal.err || !removal.gone) {
        if (Error err = fs.Remove(tmp)) logger.Warningf("failed to remove '%v': %v", tmp.String(), err.Message());
        if (removal.err) {
          logger.Errorf("创建本地目录前,无法删除已存在的文件: %v", removal.err.Message());
          failItem(job, removal.err,
                   Error(libs::Sprintf("创建本地目录前,无法删除已存在的文件: %v", removal.err.Message())));
        } else {
          job.fail(entryChangedError(libs::Sprintf("创建本地目录前,已存在的文件已改变或未同步,已保留: %v", abs.String())));
        }
        return;
      }
      if (Error err = fs.Move(tmp, abs)) {
        failItem(job, err, Error(libs::Sprintf("无法创建本地目录: %v", err.Message())));
        return;
      }
    }
  }

  if (Error err = fs.Mkdir(abs)) {
    failItem(job, err, Error(libs::Sprintf("无法创建本地目录: %v", err.Message())));
    return;
  }
  auto info = fs.GetFileInfo(abs);
  if (!info) {
    logger.Errorf("创建本地目录后,获取文件信息出错: %v, error: %v", abs.String(), info.error().Message());
    failItem(job, info.error(), Error(libs::Sprintf("创建本地目录失败: %v", info.error().Message())));
    return;
  }
  takeLocalInfo(item, *info);
  item.Size = info->Size;
  succeed(item);
  logger.V(5).Debugf("成功创建本地目录: %v", abs.String());
  if (!job.isParentsLock()) job.lockDir();
}

void jobOperationsImpl::doCreateRemoteDir(syncItemJobImpl& job) {
  auto& item = job.item();
  auto& remote = *job.remoteFs();
  const auto& logger = job.logger();

  const int64_t parentId = job.GetParent() ? job.GetParent()->GetFileID() : item.ParentFileID;
  if (!moveRemoteAside(job, parentId)) return;
  if (job.deleteExistItem() && item.FileID > 0) {
    if (Error err = keepRemoteVersionAsCopy(job)) {
      logger.Errorf("创建云端目录前,无法保存云端文件为冲突文件: %v", err.Message());
      failItem(job, err, err);
      return;
    }
    // The entry in the way goes only when it is still the one the pass saw.
    entryRemoval removal =
        removeSyncedRemoteEntry(job, item.FilePath, syncItemJobImpl::createDbFileInfo(item));
    if (removal.err || !removal.gone) {
      if (removal.err) {
        logger.Errorf("创建云端目录前,无法删除已存在文件: %v", removal.err.Message());
        failItem(job, removal.err, Error(libs::Sprintf("创建云端目录前,无法删除已存在文件: %v", removal.err.Message())));
      } else {
        job.fail(entryChangedError(libs::Sprintf("创建云端目录前,云端已存在的文件已改变,已保留: %v",
                                                 item.FilePath.String())));
      }
      return;
    }
  }

  if (!job.isParentsLock()) job.lockDir();
  if (Error err = job.localFs()->CheckFilenameLength(item.FilePath.String(), false)) {
    logger.Errorf("file name is too long: path:%v, error:%v", item.FilePath.String(), err.Message());
    job.fail(err);
    return;
  }
  auto made = remote.Mkdir(job.ctx(), parentId, item.FilePath.GetFileName());
  if (!made) {
    logger.Errorf("无法创建云端目录: %v", made.error().Message());
    failItem(job, made.error(), Error(libs::Sprintf("无法创建云端目录: %v", made.error().Message())));
    return;
  }
  item.FileID = made->FileID;
  item.ParentFileID = made->ParentFileID;
  item.VersionID = made->VersionID;
  item.RemoteModTime = made->ModTime;
  succeed(item);
  logger.V(5).Debugf("成功创建云端目录: %v, file-id:%v, parent id:%v", item.FilePath.String(), item.FileID,
                     item.ParentFileID);
}

}  // namespace orvane::sync
