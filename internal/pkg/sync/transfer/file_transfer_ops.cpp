// The operations the control API calls: accept requests, start, stop and
// delete tasks, list them, clear the log and resize the pools.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/structs/path.h"
#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"

namespace orvane::sync {

namespace {

// An encryption request must be complete: the only scheme is "ETF" and it
// needs a password. A request that names a scheme without a password, or a
// password without the scheme, would otherwise upload or download the
// plain bytes while the user believes them protected.
Error checkEncrypt(const TransferEncrypt& enc) {
  // An empty Error tests false and means success, here for a plain transfer. With no scheme and
  // the password "pw" the request passes this line and is refused by the next check; with "ETF"
  // and no password it is refused by the last one.
  if (enc.Scheme.empty() && enc.Password.empty()) return {};
  if (enc.Scheme != EncryptSchemeETF) return Error(i18n::TrFmt("不支持的加密模式: %v", enc.Scheme));
  if (enc.Password.empty()) return Error(i18n::Tr("加密密码不能为空"));
  return {};
}

// Expects exactly three characters, so "C:\" and "C:/" match while "C:\a", with four, does not.
bool isDriveRoot(const std::string& p) { return p.size() == 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'); }

}  // namespace

Error fileTransferManagerImpl::checkDirection(const structs::Direction& direction) const {
  // The control API refuses an empty direction; a caller inside the process
  // that passes one gets an error rather than a guess.
  if (direction.empty()) return Error("file-transfer: empty direction");
  return {};
}

// Reports one task together with the totals of its direction. The totals are read from living at
// the moment of the call, so callers adjust counters and state first and send events last.
void fileTransferManagerImpl::sendTaskEvent(TransferLivingData& living, const FileTransferEntity& task,
                                            const std::string& msg) {
  // Leaves early so that the details and their JSON are not built when no one wants the event.
  if (!eventSender_->Wanted()) return;
  eventSender_->Send(Event{EventFileTransfer, Json(living.DetailWithTaskDetail(newTaskDetail(task, msg)))});
}

// The pair tells three cases apart: {false, null} means the id is not in the table, {true, null}
// means a placeholder holds it while the runner is being built, and {true, runner} is a live
// runner. The returned shared_ptr keeps the runner alive after the lock is released and its entry
// is erased.
std::pair<bool, std::shared_ptr<transferTaskBase>> fileTransferManagerImpl::takeRunning(
    const structs::Direction& direction, uint64_t id, bool eraseRunner) {
  std::lock_guard lk(runningMu_);
  RunningTable& table = runningTable(direction);
  auto it = table.find(id);
  if (it == table.end()) return {false, nullptr};
  std::shared_ptr<transferTaskBase> runner = it->second;
  // A placeholder stays in the table even when eraseRunner is set, and only this id goes: other
  // ids of the same bundle keep their entries.
  if (runner && eraseRunner) table.erase(it);
  return {true, runner};
}

// Returns a snapshot taken under runningMu_, so callers can cancel or query runners without
// holding that lock.
std::vector<std::shared_ptr<transferTaskBase>> fileTransferManagerImpl::runnersOf(const structs::Direction& direction) {
  std::vector<std::shared_ptr<transferTaskBase>> runners;
  std::lock_guard lk(runningMu_);
  std::set<const transferTaskBase*> seen;  // a bundle sits under several ids
  for (const auto& [id, r] : runningTable(direction)) {
    // Placeholders are skipped, and insert reports false for a runner already seen: ids 4, 5 and 6
    // sharing one runner yield a single element.
    if (r && seen.insert(r.get()).second) runners.push_back(r);
  }
  return runners;
}

// Checks and rewrites the sources before a session exists, so one bad source refuses the whole
// request and nothing has to be undone.
Error fileTransferManagerImpl::UploadFiles(FileTransferRequest req) {
  if (req.Src.empty()) return Error(i18n::Tr("未设置上传目录"));
  for (TransferFileSource& src : req.Src) {
    if (isDriveRoot(src.Path)) return Error(i18n::TrFmt("不能上传根目录: %v", src.Path));
    std::error_code ec;
    // The error_code overload reports failure without throwing. A relative source is resolved
    // against the working directory of the process.
    std::filesystem::path abs = std::filesystem::absolute(src.Path, ec);
    if (ec) return Error(ec.message());
    const structs::Path clean = structs::NewPath(abs.string());
    // The earlier root check looks at the text as given; this one catches a source that becomes
    // "/" only once it is absolute and normalised.
    if (clean.String() == "/") return Error(i18n::TrFmt("不能上传根目录: %v", src.Path));
    // Written back through the reference, so the session that gets the request sees the normalised
    // path and not what the caller typed.
    src.Path = clean.String();
  }
  if (Error err = checkEncrypt(req.Encrypt)) return err;
  return processTransfer(std::move(req), structs::DirectionUp);
}

Error fileTransferManagerImpl::DownloadFiles(FileTransferRequest req) {
  // The account's root (id 0) is no download source: the whole drive would
  // be fetched into one folder.
  for (const TransferFileSource& src : req.Src) {
    // Negative ids are refused along with 0, and the first such source rejects the whole request.
    if (src.RemoteFileId <= 0) return Error(i18n::TrFmt("不能下载根目录: %v", src.RemoteFileId));
  }
  // An edit-at-local download picks its own folder; every other one needs
  // an existing local folder named by an absolute path.
  if (req.PostAction != PostActionEditAtLocal) {
    const std::string& dest = req.Dest.Path;
    if (dest.empty() || !std::filesystem::path(dest).is_absolute()) {
      return Error(i18n::TrFmt("本地目录不存在: %v", dest));
    }
    // A folder that does not exist gets the same message as an empty or relative path; any other
    // lookup error goes back to the caller unchanged.
    Result<structs::LocalFileInfo> info = localFs_->GetFileInfo(structs::NewPath(dest));
    if (!info) {
      if (localFs_->IsNoSuchFileError(info.error())) return Error(i18n::TrFmt("本地目录不存在: %v", dest));
      return info.error();
    }
    if (info->FileType != structs::FileTypeDirectory) return Error(i18n::TrFmt("目标路径不能是文件: %v", dest));
  }
  if (Error err = checkEncrypt(req.Encrypt)) return err;
  return processTransfer(std::move(req), structs::DirectionDown);
}

// Success means that the request was accepted, not that anything was transferred: the work goes on
// in sessions_ or behind sessionQueue_. The session enters scanning_ before it is handed over, so
// DeleteAllTask can find it from the start, and each refusal after that point takes it out again.
Error fileTransferManagerImpl::processTransfer(FileTransferRequest req, const structs::Direction& direction) {
  if (stopping_.load()) return Error("file-transfer-manager is stopping");
  livingData(direction).SetState(FileTransferStateRunning);
  auto [ctx, cancel] = WithCancel(ctx_);
  auto session = std::make_shared<TransferSession>(TransferSession{ctx, cancel, direction, std::move(req)});
  logger_.Infof("create transfer session (direction: %v, %v)", direction.String(), session->Req.String());
  {
    std::lock_guard lk(scanningMu_);
    scanning_.push_back(session);
  }
  if (session->Req.PostAction == PostActionEditAtLocal) {
    // Sessions with these two post actions skip the stored record and the queue. The lambda holds
    // the shared_ptr, which keeps the session alive while it runs.
    sessions_.Go([this, session] { doEditLocalSession(session); });
  } else if (session->Req.PostAction == PostActionDeleteAfterUpload) {
    sessions_.Go([this, session] { doUploadAfterEdit(session); });
  } else {
    // Kept before it is answered: an accepted request survives a crash.
    if (Error err = keepScanSession(*session)) {
      logger_.Errorf("fail to keep transfer request: %v", err);
      endScanning(*session);
      return err;
    }
    // When the queue does not take the session, the record just written is deleted too; otherwise
    // a request reported as refused would still be on file.
    if (!sessionQueue_->Send(session)) {
      (void)db_->DeleteScanSession(session->RecordId);
      endScanning(*session);
      return Error("file-transfer-manager is stopping");
    }
  }
  return {};
}

// Compares addresses and not contents, because two sessions may carry equal requests. A session no
// longer in the list is ignored.
void fileTransferManagerImpl::endScanning(const TransferSession& session) {
  std::lock_guard lk(scanningMu_);
  std::erase_if(scanning_, [&](const auto& s) { return s.get() == &session; });
}

// Starts no runner itself: it resets the task in the database, sets the direction to running and
// sends an event for each task the database returned. On a database error the state stays as it
// was.
Error fileTransferManagerImpl::StartTask(uint64_t id, const structs::Direction& direction) {
  if (Error err = checkDirection(direction)) return err;
  Result<RetryResult> retried = db_->SetRetryTask(FileTransferEntityRef{direction, id});
  if (!retried) {
    logger_.Errorf("fail to restart task(direction: %v, taskId: %v): %v", direction.String(), id, retried.error());
    return retried.error();
  }
  TransferLivingData& living = livingData(direction);
  living.SetState(FileTransferStateRunning);
  for (const auto& t : retried->Tasks) sendTaskEvent(living, t);
  return {};
}

// A task in the running table is stopped through its runner, and this method then leaves its
// database row alone. Only a task without an entry is paused directly in the database, with its
// events sent from here.
Error fileTransferManagerImpl::StopTask(uint64_t id, const structs::Direction& direction) {
  if (Error err = checkDirection(direction)) return err;
  auto [present, runner] = takeRunning(direction, id, false);
  if (present) {
    // A placeholder: the runner is still being built; nothing to stop yet.
    if (runner) runner->Cancel(reasons_.ManualPaused);
    return {};
  }
  Result<TaskPauseResult> paused = db_->PauseTask(FileTransferEntityRef{direction, id});
  if (!paused) {
    logger_.Errorf("fail to pause task(%v, id: %v): %v", direction.String(), id, paused.error());
    return paused.error();
  }
  TransferLivingData& living = livingData(direction);
  for (const auto& t : paused->Tasks) sendTaskEvent(living, t);
  return {};
}

// Taking the runner also removes its id from the running table. A live runner is told to delete
// through its cancel reason, while a task without an entry is deleted from the database at once.
Error fileTransferManagerImpl::DeleteTask(uint64_t id, const structs::Direction& direction) {
  if (Error err = checkDirection(direction)) return err;
  auto [present, runner] = takeRunning(direction, id, true);
  if (runner) {
    // The mark is set before the cancel so that it is in place when the runner reacts. It names
    // the id because one runner can hold several tasks.
    runner->MarkDeleted(id);
    runner->Cancel(reasons_.Delete);
    logger_.Infof(direction == structs::DirectionUp ? "upload task deleted: %v" : "download task deleted: %v", id);
    return {};
  }
  if (present) return {};
  return delFromDb(FileTransferEntityRef{direction, id});
}

// The rows go first, since the result says which tasks, files and sizes are affected. Temporary
// files, counters and events follow from it, and a database error leaves all of them untouched.
Error fileTransferManagerImpl::delFromDb(const FileTransferEntityRef& ref) {
  Result<TaskDelResult> deleted = db_->DelTask(ref);
  if (!deleted) {
    logger_.Errorf("fail to delete task(%v) in db: %v", ref.String(), deleted.error());
    return deleted.error();
  }
  logger_.Infof("task deleted in db: task-ref: %v, total-folder: %v, total-files: %v", ref.String(),
                deleted->Folders, deleted->Files);
  for (const auto& t : deleted->Tasks) logger_.Infof("task deleted in db: task-detail: %v", t.String());
  if (ref.Direction == structs::DirectionDown) {
    // A deleted download leaves nothing of itself in the user's folder,
    // whether it was paused, failed or cut short by a restart.
    for (const auto& t : deleted->Tasks) {
      if (t.IsFile()) removeDownloadTemps(t);
    }
    releaseDownloadTargets(deleted->Tasks);
  }
  TransferLivingData& living = livingData(ref.Direction);
  // Remaining and overall counts drop together. Deleting one folder with three files and a total
  // size of 300 takes 1 off both folder counts, 3 off both file counts and 300 off TotalSize.
  living.RemainFolders.Subtract(deleted->Folders);
  living.AllFolders.Subtract(deleted->Folders);
  living.RemainFiles.Subtract(deleted->Files);
  living.AllFiles.Subtract(deleted->Files);
  living.TotalSize.Subtract(deleted->TotalSize);
  // Runs after all the subtractions, so the state is worked out from the final counts, and before
  // the events, which carry those totals.
  living.UpdateState();
  for (const auto& t : deleted->Tasks) sendTaskEvent(living, t);
  return {};
}

// Resumes failed tasks as well as paused ones. The state in memory changes last, so a database
// error returns before the direction shows as running.
Error fileTransferManagerImpl::StartAllTask(const structs::Direction& direction) {
  if (Error err = checkDirection(direction)) return err;
  if (Error err = db_->SetFileTransferState(direction, FileTransferStateRunning)) {
    logger_.Errorf("fail to set file-transfer state to running: %v", err);
    return err;
  }
  if (Error err = db_->ResumeAllPausedTask(direction)) {
    logger_.Errorf("fail to resume all paused task: %v", err);
    return err;
  }
  if (Error err = db_->ResumeAllFailTaskTask(direction)) {
    logger_.Errorf("fail to resume all failed task: %v", err);
    return err;
  }
  livingData(direction).SetState(FileTransferStateRunning);
  return {};
}

Error fileTransferManagerImpl::PauseAllTask(const structs::Direction& direction) {
  if (Error err = checkDirection(direction)) return err;
  return stopAllTask(reasons_.ManualPaused, direction, true);
}

// With persist set, the pause is written to the database as well; without it, only the state in
// memory changes and the runners are cancelled. The reason must not be empty because each runner
// receives it as its cancel cause.
Error fileTransferManagerImpl::stopAllTask(const Error& reason, const structs::Direction& direction, bool persist) {
  Assert(static_cast<bool>(reason), "stopAllTask without a reason");
  if (Error err = checkDirection(direction)) return err;
  TransferLivingData& living = livingData(direction);
  // With no tasks remaining the call succeeds without switching the direction to paused.
  if (!living.HasRemainTasks()) return {};
  if (persist) {
    // Written before any runner is cancelled, so if it fails the transfers carry on undisturbed.
    if (Error err = db_->SetFileTransferState(direction, FileTransferStatePaused)) {
      logger_.Errorf("fail to set file-transfer state to paused: %v", err);
      return err;
    }
  }
  stopAllRunningTask(reason, direction);
  // A manual pause gets a translated text, any other reason its own message. The text is used only
  // for the rows paused below.
  const std::string msg = Is(reason, reasons_.ManualPaused) ? i18n::Tr("手动暂停") : reason.Message();
  if (persist) {
    if (Error err = db_->PauseAllTask(direction, msg)) {
      logger_.Errorf("fail to pause all %v-task: %v", direction.String(), err);
      return err;
    }
  }
  return {};
}

// The cancels run over a snapshot from runnersOf, so runningMu_ is not held while runners react.
void fileTransferManagerImpl::stopAllRunningTask(const Error& reason, const structs::Direction& direction) {
  livingData(direction).SetState(FileTransferStatePaused);
  for (const auto& r : runnersOf(direction)) r->Cancel(reason);
}

// Works from the source of tasks to their traces: cancel the scans that create them, set the
// barrier, cancel the runners, delete the rows, remove temporary files, then reset the totals.
// Deleting rows before the scans are cancelled would let a scan add new ones behind it.
Error fileTransferManagerImpl::DeleteAllTask(const structs::Direction& direction) {
  if (Error err = checkDirection(direction)) return err;
  std::vector<std::shared_ptr<TransferSession>> scans;
  {
    // The sessions are copied under the lock and cancelled after it is released, because
    // endScanning needs the same mutex to take a session out of the list.
    std::lock_guard lk(scanningMu_);
    for (const auto& s : scanning_) {
      if (s->Direction == direction) scans.push_back(s);
    }
  }
  if (!scans.empty()) logger_.Infof("waiting %v %v-scanning task to stop", scans.size(), direction.String());
  for (const auto& s : scans) s->Cancel();
  if (!scans.empty()) logger_.Infof("%v %v-scanning tasks have stop", scans.size(), direction.String());

  // Holds the database's next task id, read after the scans are cancelled and stored before the
  // runners are. If it cannot be read, 0 is stored and the deletion goes on.
  uint64_t barrier = 0;
  Result<uint64_t> next = db_->NextTaskId();
  if (next) {
    barrier = *next;
  } else {
    logger_.Errorf("fail to get next-task-id: %v", next.error());
  }
  TransferLivingData& living = livingData(direction);
  living.SetState(FileTransferStatePaused);
  deleteBarrier(direction).store(barrier);
  for (const auto& r : runnersOf(direction)) r->Cancel(reasons_.Delete);
  if (direction == structs::DirectionDown) {
    // What the scans listed was for the tasks that go now.
    std::lock_guard lk(listedMu_);
    listed_.clear();
  }

  if (direction == structs::DirectionUp) {
    if (Error err = db_->DelAllUploadTask()) {
      logger_.Errorf("fail to del all upload task: %v", err);
      return err;
    }
    logger_.Infof("all upload tasks deleted");
    // A failure here is only logged, since the upload tasks are already deleted by then.
    if (Error err = db_->SetFileTransferState(direction, FileTransferStateRunning)) {
      logger_.Errorf("fail to set file-transfer state to running: %v", err);
    }
  } else {
    // The returned paths are needed for the cleanup below: once the rows are gone, they are what
    // tells where temporary files may lie.
    Result<std::vector<std::string>> paths = db_->DelAllDownloadTask();
    if (!paths) {
      logger_.Errorf("fail to del all download task: %v", paths.error());
      return paths.error();
    }
    removeDownloadTemps(*paths);
    {
      std::lock_guard lk(transientMu_);
      transientDownloadTaskRoot_.clear();
    }
    logger_.Infof("all download tasks deleted");
  }
  living.Clear();
  living.SetState(FileTransferStateRunning);
  return {};
}

// For a single task the id is known, so the owned temporary name can be computed directly, next to
// the other names downloadTempPathsOf gives for the target. A failed removal is logged and the
// rest are still tried.
void fileTransferManagerImpl::removeDownloadTemps(const FileTransferEntity& task) {
  const structs::Path target = structs::NewPath(task.LocalPath);
  std::vector<structs::Path> temps{downloadTempPathOf(target, downloadTaskOwner(task.Id))};
  for (const structs::Path& earlier : downloadTempPathsOf(target)) temps.push_back(earlier);
  for (const structs::Path& tmp : temps) {
    if (Error err = localFs_->Remove(tmp)) logger_.Errorf("fail to remove '%v': %v", tmp.String(), err);
  }
}

// Only target paths are known here, not task ids, so owned temporary names cannot be computed and
// have to be found by listing folders. Targets /d/a.bin and /d/b.bin give one entry, /d with both
// names, and thus one listing.
void fileTransferManagerImpl::removeDownloadTemps(const std::vector<std::string>& targets) {
  // The names of the targets by folder: each folder is read once for the
  // temporary files that belong to them.
  std::map<std::string, std::set<std::string>> byFolder;
  for (const auto& p : targets) {
    const structs::Path target = structs::NewPath(p);
    for (const structs::Path& tmp : downloadTempPathsOf(target)) {
      if (Error err = localFs_->Remove(tmp)) logger_.Errorf("fail to remove '%v': %v", tmp.String(), err);
    }
    byFolder[target.Parent().String()].insert(target.GetFileName());
  }
  for (const auto& [folder, names] : byFolder) {
    const structs::Path dir = structs::NewPath(folder);
    Result<std::vector<structs::LocalFileInfo>> entries = localFs_->List(dir, nullptr);
    // A folder that no longer exists has nothing to remove and is skipped without a log line.
    // Other errors are logged, and the remaining folders are still handled.
    if (!entries) {
      if (!localFs_->IsNoSuchFileError(entries.error())) {
        logger_.Errorf("fail to look for temporary files in '%v': %v", folder, entries.error());
      }
      continue;
    }
    for (const structs::LocalFileInfo& e : *entries) {
      const std::string name = e.Path.GetFileName();
      // A file is removed only if it passes both tests: its name has the form of an own temporary
      // file, and it belongs to one of the deleted targets. Everything else in the user's folder
      // stays.
      if (!isOwnTemporaryFile(name)) continue;
      if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return isOwnedDownloadTempOf(name, n); })) {
        continue;
      }
      const structs::Path tmp = dir.NewChild(name);
      if (Error err = localFs_->Remove(tmp)) logger_.Errorf("fail to remove '%v': %v", tmp.String(), err);
    }
  }
}

// The running queue is answered from the runners alone. Other queues come from the database, and a
// row whose task has a runner is replaced by the live details, which carry current progress and
// speed.
Result<ListTaskResult> fileTransferManagerImpl::ListTask(const structs::Direction& direction, const TaskQueue& queue,
                                                         int offset, int size) {
  if (Error err = checkDirection(direction)) return Fail(err);
  TransferLivingData& living = livingData(direction);
  std::map<uint64_t, TaskDetail> running;
  // For the success queue the map stays empty, so the lookups below find nothing and the rows are
  // shown as stored.
  if (queue != TaskQueueSuccess) {
    for (const auto& r : runnersOf(direction)) {
      const FileTransferTask::ProgressValue p = r->Progress();
      // Progress belongs to the runner, so all tasks of a bundle show the same values: at 30
      // percent, ids 4 and 5 both report 30.
      r->RangeTaskEntity([&](const FileTransferEntity& t) {
        TaskDetail d = newTaskDetail(t);
        d.Progress = p.Percent;
        d.Speed = p.Speed;
        running[t.Id] = std::move(d);
      });
    }
  }
  ListTaskResult result;
  if (queue == TaskQueueRunning) {
    // The running queue is what the runners hold now, in id order.
    result.TransferDetail = living.Detail();
    int skipped = 0;
    // The map iterates in id order, which makes the pages stable. With ids 3, 5, 8, 9, 12, offset
    // 2 and size 2, it skips 3 and 5, takes 8 and 9 and stops at 12. A size of 0 or less sets no
    // limit.
    for (auto& [id, d] : running) {
      if (skipped++ < offset) continue;
      if (size > 0 && static_cast<int>(result.TaskList.size()) >= size) break;
      result.TaskList.push_back(std::move(d));
    }
    // Sorts after the page is cut, so it changes the order within the page but not which tasks are
    // on it.
    sortTaskDetails(result.TaskList);
    return result;
  }
  Result<std::vector<FileTransferEntity>> listed = db_->ListTasks(direction, queue, offset, size);
  if (!listed) {
    logger_.Errorf("fail to list tasks: %v", listed.error());
    return Fail(listed.error());
  }
  const bool paused = living.State() == FileTransferStatePaused;
  for (const auto& t : *listed) {
    if (auto it = running.find(t.Id); it != running.end()) {
      result.TaskList.push_back(it->second);
      continue;
    }
    TaskDetail d = newTaskDetail(t);
    // Changes only the answer: while the direction is paused, a waiting task is shown as paused,
    // but its row keeps the waiting state.
    if (paused && t.State == TaskStateWaiting) d.TaskState = TaskStatePaused;
    result.TaskList.push_back(std::move(d));
  }
  // Successful tasks keep the order in which the database returned them.
  if (queue != TaskQueueSuccess) sortTaskDetails(result.TaskList);
  result.TransferDetail = living.Detail();
  return result;
}

Error fileTransferManagerImpl::Clear() {
  if (Error err = db_->DelLogs()) {
    logger_.Errorf("fail to del logs: %v", err);
    return err;
  }
  return {};
}

// A limit of zero or less falls back to the number of logical processors: with 8 of them, limits
// of 0 for upload and 3 for download give pools of 8 and 3.
void fileTransferManagerImpl::ResetTaskLimit(const TransferTaskLimit& limit) {
  int up = limit.UploadConcurrentLimit;
  int down = limit.DownloadConcurrentLimit;
  if (up <= 0) {
    logger_.Infof("file-transfer upload-task limit is set to '%v', will be reset", up);
    up = static_cast<int>(logicalProcessors_);
  }
  if (down <= 0) {
    logger_.Infof("file-transfer download-task limit is set to '%v', will be reset", down);
    down = static_cast<int>(logicalProcessors_);
  }
  logger_.Infof("file-transfer upload-task limit: %v", up);
  logger_.Infof("file-transfer download-task limit: %v", down);
  uploadExecute_->Reset(static_cast<unsigned>(up));
  downloadExecute_->Reset(static_cast<unsigned>(down));
  // Stores the limit after the fallback, so it equals the size just given to the download pool.
  downloadLimit_.store(static_cast<unsigned>(down));
}

}  // namespace orvane::sync
