// What a job leaves behind: the file record, the dirty marks, the retry
// record or blacklist entry, and the sync-log entry.
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/twoway/blacklist.h"
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::OrvaneItem;
using structs::Path;

namespace {

bool storesRecord(const structs::Instruction& i) {
  return i == structs::InstructionNew || i == structs::InstructionUpdate || i == structs::InstructionUpdateMetadata ||
         i == structs::InstructionChangeType || i == structs::InstructionRename || i == structs::InstructionConflict;
}

}  // namespace

bool asksRemoteMovedAside(const OrvaneItem& item) {
  return (item.Instruction == structs::InstructionNew || item.Instruction == structs::InstructionUpdate) &&
         item.Direction == structs::DirectionUp && item.ConflictInstruction == structs::InstructionRename &&
         !item.ConflictFile.empty();
}

structs::DbFileInfo syncItemJobImpl::createDbFileInfo(const OrvaneItem& item) {
  structs::DbFileInfo r;
  r.FileType = item.FileType;
  r.Path = item.GetFinalName();
  r.Size = item.Size;
  r.Hash = item.Hash;
  r.Inode = item.Inode;
  r.LocalModTime = item.LocalModTime;
  r.FileID = item.FileID;
  r.VersionID = item.VersionID;
  r.RemoteModTime = item.RemoteModTime;
  r.ParentFileID = item.ParentFileID;
  r.Conflict = item.ConflictFile;
  r.ExtraData.PluginDLP.Encrypted = item.RemoteExtraAttribute.Encrypted;
  // The nanosecond times of the local entry as it stands after the job's
  // last move, so that a later edit within the same second is still seen.
  r.ExtraData.LocalTime = item.LocalTime;
  return r;
}

Error syncItemJobImpl::checkRecord(const structs::DbFileInfo& r) {
  const char* rule = nullptr;
  if (r.Path.IsEmpty()) {
    rule = "Path 不能为空";
  } else if (r.FileID <= 0) {
    rule = "FileID 必须 > 0";
  } else if (r.ParentFileID <= 0) {
    rule = "ParentFileID 必须 > 0";
  } else if (r.Inode == 0) {
    rule = "Inode 必须 > 0";
  } else if (r.RemoteModTime <= 0) {
    rule = "RemoteModTime 必须 > 0";
  } else if (!r.IsDir() && r.VersionID <= 0) {
    rule = "文件VersionID 必须 > 0";
  }
  if (!rule) return {};
  return Error(libs::Sprintf("文件记录无效 '%v': %v", r.Path.String(), rule));
}

void syncItemJobImpl::checkOutcome() {
  if (!item_.Success || !storesRecord(item_.Instruction)) return;
  // The ids and times come from the service and the disk: an entry that
  // lacks one cannot be recorded as synced, so it fails and is looked at
  // again in the next pass.
  if (Error err = checkRecord(createDbFileInfo(item_))) {
    logger_.Errorf("%v\n%v", err.Message(), libs::NiceOutputString(createDbFileInfo(item_)));
    fail(err);
  }
}

bool syncItemJobImpl::storeChecked(structs::DbFileInfo record) {
  if (Error err = checkRecord(record)) {
    // checkOutcome has already failed items like this; a record built from
    // something else (a conflict partner) is skipped the same way.
    logger_.Errorf("%v\n%v", err.Message(), libs::NiceOutputString(record));
    return false;
  }
  auto db = folderHelper_->GetDb();
  if (!db) return false;
  return !db->SetRecord(record);
}

void syncItemJobImpl::addDirtyRecord(const Path& path) {
  auto db = folderHelper_->GetDb();
  Error err = db ? db->SetDirtyRecord(path) : Error("folder has no metadata store");
  if (err) logger_.Errorf("记录dirty出错: path: %v, error: %v", path.String(), err.Message());
}

void syncItemJobImpl::addProcessingDirtyRecord(const Path& path) {
  auto db = folderHelper_->GetDb();
  Error err = db ? db->SetDirtyRecord(path) : Error("folder has no metadata store");
  if (!err) err = db->MarkDirtyRecordProcessing(path);
  if (err) logger_.Errorf("记录dirty出错: path: %v, error: %v", path.String(), err.Message());
}

void syncItemJobImpl::delDirtyRecord(const Path& path) {
  auto db = folderHelper_->GetDb();
  Error err = db ? db->DelProcessingDirtyRecord(path) : Error("folder has no metadata store");
  if (err) logger_.Errorf("删除dirty出错: path: %v, error: %v", path.String(), err.Message());
}

void syncItemJobImpl::storeRecord() {
  if (status_ != SyncItemJobStatusFinished) AssertFail("storeRecord on a job that has not finished");
  if (!logAlreadyStored_) storeSyncLog(item_);

  if (item_.Success) {
    bool stop = false;
    storeSucceededRecord(stop);
    if (stop) return;
  }
  if (!item_.Success) {
    addDirtyRecord(item_.FilePath);
    if (!item_.RenameTarget.IsEmpty()) addDirtyRecord(item_.RenameTarget);
  } else if (!subJobs_.empty()) {
    // The directory stays marked while its entries run, in case the pass
    // ends early; the mark belongs to this pass, so that Finalize can drop
    // it once everything below went well.
    addProcessingDirtyRecord(item_.FilePath);
    if (!item_.RenameTarget.IsEmpty()) addProcessingDirtyRecord(item_.RenameTarget);
  }
  auto db = folderHelper_->GetDb();
  if (!db) return;
  if (item_.Success) {
    if (Error err = db->DelJob(structs::NewPath(jobRecord_.Path))) {
      logger_.Warningf("删除任务记录 '%v' 失败: %v", jobRecord_.Path, err.Message());
    }
    if (Error err = db->DelBlacklist(structs::NewPath(jobRecord_.Path))) {
      logger_.Warningf("删除黑名单记录 '%v' 失败: %v", jobRecord_.Path, err.Message());
    }
    return;
  }
  countFailure();
}

void syncItemJobImpl::countFailure() {
  auto db = folderHelper_->GetDb();
  if (!remoteFs_) {
    logger_.Errorf("no remote file system to judge the failure of '%v'", jobRecord_.Path);
    return;
  }
  const jobFailureAction action =
      failureNotCounted_ ? jobFailureAction::ignore : countJobFailure(jobRecord_, item_.Err, *remoteFs_);
  switch (action) {
    case jobFailureAction::ignore:
      // A cancellation or a file that changed meanwhile says nothing about
      // the path: the retry record stays as it was.
      return;
    case jobFailureAction::blacklist: {
      if (Error err = db->DelJob(structs::NewPath(jobRecord_.Path))) {
        logger_.Warningf("删除任务记录 '%v' 失败: %v", jobRecord_.Path, err.Message());
      }
      Blacklist entry{jobRecord_.Path, jobRecord_.LastError, now()};
      if (Error err = db->SetBlacklist(entry)) {
        logger_.Warningf("增加黑名单 '%v' 失败: %v", jobRecord_.Path, err.Message());
      }
      return;
    }
    case jobFailureAction::retry:
      if (Error err = db->SetJob(jobRecord_)) {
        logger_.Warningf("保存任务记录 '%v' 失败: %v", jobRecord_.Path, err.Message());
      }
      return;
  }
}

void syncItemJobImpl::storeSucceededRecord(bool& stop) {
  auto db = folderHelper_->GetDb();
  if (!db) {
    stop = true;
    return;
  }
  const auto& instruction = item_.Instruction;
  const bool isDir = item_.IsDir();
  if (instruction == structs::InstructionNone) {
    stop = true;
  } else if (instruction == structs::InstructionNew || instruction == structs::InstructionUpdate ||
             instruction == structs::InstructionUpdateMetadata) {
    if (instruction != structs::InstructionUpdateMetadata && mergeEngine_) mergeEngine_->MarkNeedRescan();
    if (Error err = db->DelRecord(item_.FilePath, false)) logger_.Errorf("删除记录出错: %v", err.Message());
    auto record = createDbFileInfo(item_);
    record.Conflict.clear();
    (void)storeChecked(record);
    // A copy the service's version was moved aside to keeps its record.
    if (!item_.ConflictFile.empty() && !asksRemoteMovedAside(item_)) {
      const Path copy = item_.FilePath.Parent().NewChild(item_.ConflictFile);
      if (Error err = db->DelRecord(copy, isDir)) {
        logger_.Errorf("fail to delete record '%v': %v", copy.String(), err.Message());
      }
    }
    if (deleteDirty_) delDirtyRecord(item_.FilePath);
  } else if (instruction == structs::InstructionChangeType) {
    // The entry used to be of the other type: a former directory takes its
    // records along.
    if (Error err = db->DelRecord(item_.FilePath, !isDir)) logger_.Errorf("删除记录出错: %v", err.Message());
    (void)storeChecked(createDbFileInfo(item_));
    if (deleteDirty_) delDirtyRecord(item_.FilePath);
  } else if (instruction == structs::InstructionRename) {
    // A rename below a renamed directory (same path on both ends) is only a
    // record update: the old record went with the directory's.
    if (Error err = db->DelRecord(item_.OriginPath, isDir)) {
      logger_.Errorf("删除记录出错: %v", err.Message());
      stop = true;
      return;
    }
    auto record = createDbFileInfo(item_);
    record.Path = item_.RenameTarget;
    if (!storeChecked(record)) {
      deleteDirty_ = false;
      delDirtyRecord(item_.FilePath);
    }
    if (deleteDirty_) delDirtyRecord(item_.FilePath);
  } else if (instruction == structs::InstructionDelete) {
    if (Error err = db->DelRecord(item_.FilePath, isDir)) {
      logger_.Errorf("删除记录出错: %v", err.Message());
      stop = true;
      return;
    }
    if (deleteDirty_) delDirtyRecord(item_.FilePath);
  } else if (instruction == structs::InstructionConflict) {
    if (item_.ConflictFile.empty()) AssertFail("conflict item without conflict file");
    if (folderHelper_->ConflictResolver() == structs::ConflictResolverRemoteFileAsConflictFile && !localCopySent_) {
      // The local version kept the name and still has to go up: the next
      // pass sends it, now that the service's version is safe in the copy.
      if (mergeEngine_) mergeEngine_->MarkNeedRescan();
      const Path partnerPath = item_.FilePath.Parent().NewChild(item_.ConflictFile);
      auto partner = db->GetRecordByPath(partnerPath);
      if (partner && partner->IsValid()) {
        partner->Conflict = item_.FilePath.GetFileName();
        if (db->SetRecord(*partner)) {
          logger_.Errorf("fail to save record: record: %v", libs::NiceOutputString(*partner));
          addDirtyRecord(item_.FilePath);
          stop = true;
          return;
        }
      }
    }
    auto record = createDbFileInfo(item_);
    if (localCopySent_) record.Conflict.clear();
    if (!storeChecked(record)) {
      logger_.Errorf("fail to save record: record: %v", libs::NiceOutputString(record));
      addDirtyRecord(item_.FilePath);
      stop = true;
      return;
    }
  } else {
    AssertFail(libs::Sprintf("storeRecord: unknown instruction %v", instruction.String()));
  }
}

// ---- sync log ----

structs::EventType syncLogEventType(const OrvaneItem& item) {
  const auto& i = item.Instruction;
  const bool up = item.Direction == structs::DirectionUp;
  if (asksRemoteMovedAside(item)) return structs::EventTypeConflict;
  if (i == structs::InstructionNew || i == structs::InstructionChangeType) {
    if (item.IsDir()) return structs::EventTypeCreateDir;
    return up ? structs::EventTypeUpload : structs::EventTypeDownload;
  }
  if (i == structs::InstructionUpdate) {
    if (item.IsDir()) return structs::EventTypeUpdate;
    return up ? structs::EventTypeUpload : structs::EventTypeDownload;
  }
  if (i == structs::InstructionRename) return structs::EventTypeRename;
  if (i == structs::InstructionDelete) return structs::EventTypeDelete;
  if (i == structs::InstructionConflict) return structs::EventTypeConflict;
  if (i == structs::InstructionUpdateMetadata) return structs::EventTypeUpdateMetadata;
  return 0;
}

void syncItemJobImpl::storeSyncLog(const OrvaneItem& item) {
  // A cancelled job leaves no entry.
  if (item.Err && (item.Err.SameAs(ErrContextCanceled) || item.Err.SameAs(ctx_.Err()))) return;

  structs::AutoBackupLog entry;
  entry.FolderId = folderHelper_->GetFolderId();
  entry.EventState = item.Success;
  entry.CreatedAt = now();
  entry.Path = item.FilePath.String();
  entry.Msg = item.Err ? item.Err.Message() : std::string();
  entry.SyncMode = folderHelper_->GetSyncMode();
  entry.FileType = item.FileType;
  entry.EventType = syncLogEventType(item);
  if (asksRemoteMovedAside(item)) {
    // The service's version now lives under the conflict name: say where.
    entry.Msg = std::string("文件冲突 ") + (item.Err ? item.Err.Message() : item.ConflictFile);
  } else if (item.Instruction == structs::InstructionConflict) {
    entry.Msg = std::string("文件冲突 ") + entry.Msg;
  }
  const Path finalPath = item.GetFinalName();
  entry.LocalAbsPath = folderHelper_->GetLocalAbsPath(finalPath).String();
  entry.RemoteAbsPath = folderHelper_->GetRemoteAbsPath(structs::RemotePath(finalPath, -1, 0)).path().String();
  entry.FileId = item.FileID;
  entry.ParentFileId = item.ParentFileID;

  if (entry.EventType > 0) {
    if (auto common = folderHelper_->GetCommonDb()) common->SetSyncLog(entry);
    if (eventSender_ && eventSender_->Wanted()) eventSender_->Send(Event{EventSyncLog, Json(entry)});
  }
  logAlreadyStored_ = true;
}

}  // namespace orvane::sync
