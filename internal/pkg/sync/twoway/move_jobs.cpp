// Renames and the conflict steps of the two-way jobs. A move never takes
// the place of another entry, and a conflict copy is never removed by the
// program: it may hold the only copy of a version.
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/job_operations.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::Path;

void jobOperationsImpl::doRemoteMove(syncItemJobImpl& job) {
  auto& item = job.item();
  auto& remote = *job.remoteFs();
  auto& view = *job.folderHelper();
  const auto& logger = job.logger();
  Propagator& propagator = *job.propagator();

  const Path source = propagator.AdjustRenameForRemote(item.FilePath);
  const int64_t parentId = job.GetParent() ? job.GetParent()->GetFileID() : item.ParentFileID;
  if (source.Equal(item.RenameTarget)) {
    item.Success = true;
    item.Err = Error();
    logger.V(5).Debugf("父目录已经重命名: %v -> %v", source.String(), item.RenameTarget.String());
    propagator.AddRemoteRename(source, item.RenameTarget);
    return;
  }
  const Path sourceAbs = view.GetRemoteAbsPath(structs::RemotePath(source, item.FileID, 0)).path();
  const Path targetDirAbs =
      view.GetRemoteAbsPath(structs::RemotePath(item.RenameTarget.Parent(), parentId, 0)).path();

  // The id is moved wherever the entry is now: it must still be where the
  // pass saw it, or another user's move would be undone.
  auto now = remote.GetFileInfo(job.ctx(), item.FileID);
  if (!now) {
    if (remote.IsNoSuchFileError(now.error())) {
      job.fail(entryChangedError(libs::Sprintf("云端文件已不存在,不移动: %v", sourceAbs.String())));
    } else {
      logger.Errorf("移动云端目录/文件失败: %v -> %v, error: %v", sourceAbs.String(), targetDirAbs.String(),
                    now.error().Message());
      failItem(job, now.error(), now.error());
    }
    return;
  }
  if (!now->Path.EqualIgnoreCase(sourceAbs)) {
    logger.Warningf("云端文件已移动到 %v, 不再移动: %v", now->Path.String(), sourceAbs.String());
    job.fail(entryChangedError(libs::Sprintf("云端文件已移动,需要重新同步: %v", sourceAbs.String())));
    return;
  }

  const int64_t remembered = item.RemoteModTime;
  auto moved = remote.Move(job.ctx(), item.FileID, parentId, item.RenameTarget.GetFileName());
  if (!moved) {
    logger.Errorf("移动云端目录/文件失败: %v -> %v, error: %v", sourceAbs.String(), targetDirAbs.String(),
                  moved.error().Message());
    failItem(job, moved.error(), moved.error());
    return;
  }
  if (moved->ParentFileID != parentId) {
    // The service put it elsewhere than asked: nothing here can say where
    // its entries now belong, so the next pass looks at it afresh.
    logger.Errorf("云端文件移动后, parent id 不一致: %v, want %v, got %v", item.RenameTarget.String(), parentId,
                  moved->ParentFileID);
    job.fail(Error(libs::Sprintf("云端文件移动后, parent id 不一致: %v", item.RenameTarget.String())));
    return;
  }
  item.FileID = moved->FileID;
  item.ParentFileID = moved->ParentFileID;
  item.VersionID = moved->VersionID;
  item.Success = true;
  item.Err = Error();
  if (moved->ModTime == remembered) {
    logger.V(5).Debugf("云端移动成功: %v -> %v", sourceAbs.String(), item.RenameTarget.String());
  } else {
    logger.Warningf("云端移动成功,但文件已经改变,需要重新同步: %v", item.RenameTarget.String());
    item.Err = Error("云端重命名成功,但文件已经改变,需要重新同步");
    job.addDirtyRecord(item.RenameTarget);
    job.clearDeleteDirty();
  }
  propagator.AddRemoteRename(source, item.RenameTarget);
}

bool moveRemoteAside(syncItemJobImpl& job, int64_t parentId) {
  auto& item = job.item();
  if (!asksRemoteMovedAside(item) || item.FileID <= 0) return true;
  auto& remote = *job.remoteFs();
  const auto& logger = job.logger();
  const std::string name = item.FilePath.GetFileName();

  // Only the entry the pass saw goes aside: anything else at the name, or
  // a newer version of it, waits for the next pass to be looked at.
  auto now = remote.GetFileInfo(job.ctx(), item.FileID);
  if (!now) {
    if (remote.IsNoSuchFileError(now.error())) {
      job.fail(entryChangedError(libs::Sprintf("云端文件已不存在,不移为冲突文件: %v", item.FilePath.String())));
    } else {
      logger.Errorf("移为冲突文件前,查询云端文件出错: %v, error: %v", item.FilePath.String(), now.error().Message());
      failItem(job, now.error(), now.error());
    }
    return false;
  }
  // A folder is not moved aside: its content could not come down as a
  // conflict copy. The local entry then meets it at the name, and the
  // service refuses to put a file over it.
  if (now->IsDir()) return true;
  const bool samePlace = now->ParentFileID == parentId &&
                         structs::NewPath(now->Filename).EqualIgnoreCase(structs::NewPath(name));
  const bool sameVersion = now->VersionID == item.VersionID;
  if (!samePlace || !sameVersion) {
    logger.Warningf("云端文件已改变, 不移为冲突文件: %v", item.FilePath.String());
    job.fail(entryChangedError(libs::Sprintf("云端文件已改变,需要重新同步: %v", item.FilePath.String())));
    return false;
  }

  // The copy comes down under the name it gets here, so the name must be
  // free on both sides: a name taken on the service (by another copy of the
  // same second, or a user's file) or in the local folder is left alone,
  // and the copy takes the next free one. The copy is recorded as planned
  // before the move, so that a pass that ends before it came down (a
  // killed process) still knows the moved file as one to fetch.
  auto db = job.folderHelper()->GetDb();
  const auto takenHere = localNameTaken(*job.localFs(), job.folderHelper()->GetLocalAbsPath(item.FilePath.Parent()));
  Result<structs::RemoteFileInfo> moved = Fail(Error("no free conflict name"));
  for (int n = 1; n <= 100; ++n) {
    const std::string next = n == 1 ? item.ConflictFile : createConflictName(now->Filename, "", now->ModTime, n);
    auto local = takenHere(next);
    if (!local) {
      moved = Fail(local.error());
      break;
    }
    if (*local) {
      logger.Infof("conflict name taken in the local folder, trying the next: %v", next);
      continue;
    }
    const Path planned = item.FilePath.Parent().NewChild(next);
    if (db) {
      if (Error err = db->SetRecord(plannedConflictCopy(*now, planned, name))) {
        moved = Fail(err);
        break;
      }
    }
    moved = remote.Move(job.ctx(), item.FileID, parentId, next);
    if (moved) {
      item.ConflictFile = next;
      break;
    }
    // A failure other than a taken name may have moved the file all the
    // same (a lost reply): the plan stays, and the next pass fetches the
    // copy or drops the plan.
    if (!remote.IsExistError(moved.error())) break;
    if (db) (void)db->DelRecord(planned, false);
    logger.Infof("conflict name taken on the service, trying the next: %v: %v", next, moved.error().Message());
  }
  if (!moved) {
    logger.Errorf("云端文件移为冲突文件失败: %v -> %v, error: %v", item.FilePath.String(), item.ConflictFile,
                  moved.error().Message());
    failItem(job, moved.error(), moved.error());
    return false;
  }
  logger.Infof("云端文件已移为冲突文件: %v -> %v", item.FilePath.String(), item.ConflictFile);
  // A move leaves the content as it was; the reply may not describe it.
  structs::RemoteFileInfo aside = *moved;
  aside.Size = now->Size;
  if (aside.Hash.String().empty()) aside.Hash = now->Hash;
  if (aside.ParentFileID <= 0) aside.ParentFileID = parentId;
  job.noteMovedAside(aside);
  if (Propagator* p = job.propagator()) p->PlanTransfer(job.progressOwner(), aside.Size);
  // The record of the name no longer describes what the service holds
  // there: without it, a later pass that finds the upload undone sees a new
  // local file and a new remote copy, and keeps both.
  if (db) {
    auto record = db->GetRecordByPath(item.FilePath);
    if (record && record->IsValid() && record->FileID == item.FileID) {
      if (Error err = db->DelRecord(item.FilePath, record->IsDir())) {
        logger.Errorf("删除记录出错: %v", err.Message());
      }
    }
  }
  item.FileID = 0;
  return true;
}

void jobOperationsImpl::doLocalMove(syncItemJobImpl& job) {
  auto& item = job.item();
  auto& fs = *job.localFs();
  auto& view = *job.folderHelper();
  const auto& logger = job.logger();
  Propagator& propagator = *job.propagator();

  const Path source = propagator.AdjustRenameForLocal(item.FilePath);
  if (source.Equal(item.RenameTarget)) {
    item.Success = true;
    item.Err = Error();
    propagator.AddLocalRename(source, item.RenameTarget);
    logger.V(5).Debugf("父目录已经移动: %v -> %v", source.String(), item.RenameTarget.String());
    return;
  }
  const Path from = view.GetLocalAbsPath(source);
  const Path to = view.GetLocalAbsPath(item.RenameTarget);
  auto failMove = [&](const Error& err) {
    logger.Errorf("本地移动目录/文件失败: %v -> %v , error: %v", from.String(), to.String(), err.Message());
    failItem(job, err, err);
  };
  if (Error err = fs.CheckFilenameLength(to.String(), item.IsFile())) {
    failMove(err);
    return;
  }
  auto src = fs.GetFileInfo(from);
  if (!src) {
    if (fs.IsNoSuchFileError(src.error())) {
      job.fail(entryChangedError(libs::Sprintf("本地文件已不存在,不移动: %v", from.String())));
    } else {
      failMove(src.error());
    }
    return;
  }
  // Whatever stands at the target stays: the move would replace it.
  auto there = fs.GetFileInfo(to);
  if (there) {
    const bool sameEntry = there->Inode != 0 && there->Inode == src->Inode && there->Device == src->Device;
    if (!sameEntry) {
      logger.Warningf("本地目标已存在,不覆盖: %v -> %v", from.String(), to.String());
      job.fail(entryChangedError(libs::Sprintf("本地目标已存在,不覆盖: %v", to.String())));
      return;
    }
  } else if (!fs.IsNoSuchFileError(there.error())) {
    failMove(there.error());
    return;
  }

  const int64_t remembered = item.LocalModTime;
  if (Error err = fs.Move(from, to)) {
    failMove(err);
    return;
  }
  propagator.AddLocalRename(source, item.RenameTarget);
  auto moved = fs.GetFileInfo(to);
  if (!moved) {
    logger.Warningf("本地移动成功,但获取文件: %v, error: %v", to.String(), moved.error().Message());
    failItem(job, moved.error(), moved.error());
    return;
  }
  item.Success = true;
  item.Err = Error();
  if (moved->ModTime == remembered) {
    // The record keeps the entry's times as they stand after the move (a
    // rename changes the status-change time).
    item.LocalTime = structs::LocalTimes{moved->ModTimeNs, moved->ChangeTimeNs};
    logger.V(5).Debugf("本地移动成功: %v -> %v", from.String(), to.String());
  } else if (remembered == 0) {
    // The pass moved a file it knew to be changed (to follow a rename made
    // on the service): the record keeps no local state to match, so the
    // next pass sends the change under the new name.
    logger.Infof("本地移动成功, 本地修改在下次同步时上传: %v", to.String());
    if (MergeEngine* engine = job.mergeEngine()) engine->MarkNeedRescan();
  } else {
    logger.Warningf("本地移动成功,但文件已经改变,需要重新同步: %v", to.String());
    item.Err = Error("本地移动成功,但文件已经改变,需要重新同步");
    job.addDirtyRecord(item.RenameTarget);
    job.clearDeleteDirty();
  }
}

void jobOperationsImpl::doConflictPrepare(syncItemJobImpl& job) {
  auto& item = job.item();
  item.Success = true;
  item.Err = Error();
  auto& fs = *job.localFs();
  const auto& logger = job.logger();
  const Path abs = job.folderHelper()->GetLocalAbsPath(item.FilePath);
  // A folder coming down where a local file stands moves the file aside
  // whatever the resolver: the folder cannot be the copy.
  const bool fileInFoldersWay = [&] {
    if (!item.IsDir()) return false;
    auto here = fs.GetFileInfo(abs);
    return here && here->FileType == structs::FileTypeFile;
  }();
  if (job.folderHelper()->ConflictResolver() != structs::ConflictResolverLocalFileAsConflictFile &&
      !fileInFoldersWay) {
    return;
  }
  if (fs.IsOpenInExclusiveMode(abs)) {
    logger.Errorf("failed to rename file to conflict file: %v -> %v: file is open in exclude mode", abs.String(),
                  abs.Parent().NewChild(item.ConflictFile).String());
    job.fail(Error(i18n::Tr("文件独占打开中")));
    return;
  }
  // Whatever stands at the planned name stays; the copy takes the next
  // free one, and the record keeps the name used. A file that then goes up
  // under that name needs it free on the service too.
  conflictNameTaken taken = localNameTaken(fs, abs.Parent());
  if (fileInFoldersWay && item.ParentFileID > 0) {
    taken = [here = std::move(taken), &job, parentId = item.ParentFileID](const std::string& name) -> Result<bool> {
      auto local = here(name);
      if (!local || *local) return local;
      auto remote = job.remoteFs()->GetFileInfoWithRelativePath(job.ctx(), parentId, structs::NewPath(name), {});
      if (remote) return true;
      if (job.remoteFs()->IsNoSuchFileError(remote.error())) return false;
      return Fail(remote.error());
    };
  }
  auto local = fs.GetFileInfo(abs);
  auto free = local ? freeConflictName(item.ConflictFile, item.FilePath.GetFileName(), local->ModTime, taken)
                    : Result<std::string>(Fail(local.error()));
  if (!free) {
    logger.Errorf("failed to rename file to conflict file: %v -> %v: %v", abs.String(), item.ConflictFile,
                  free.error().Message());
    failItem(job, free.error(), free.error());
    return;
  }
  item.ConflictFile = *free;
  const Path aside = abs.Parent().NewChild(item.ConflictFile);
  if (Error err = fs.Move(abs, aside)) {
    logger.Errorf("failed to rename file to conflict file: %v -> %v: %v", abs.String(), aside.String(),
                  err.Message());
    failItem(job, err, err);
    return;
  }
  if (fileInFoldersWay) job.noteLocalMovedAside();
}

void jobOperationsImpl::doConflictCleanup(syncItemJobImpl& job) {
  auto& item = job.item();
  item.Success = true;
  item.Err = Error();
  auto db = job.folderHelper()->GetDb();
  for (const auto& name : item.DeleteExistConflictFiles) {
    const Path rel = item.FilePath.Parent().NewChild(name);
    // The older copy stays on disk (passes leave conflict copies alone);
    // only its pairing record is superseded.
    job.logger().Infof("keep older conflict file: %v", job.folderHelper()->GetLocalAbsPath(rel).String());
    if (!db) continue;
    auto record = db->GetRecordByPath(rel);
    if (!record) {
      job.fail(record.error());
      continue;
    }
    (void)db->DelRecord(rel, record->IsDir());
  }
}

}  // namespace orvane::sync
