/*
 * Runs the stored tasks of a copy session on a thread pool and records how they end. Run takes
 * tasks in list order, holds one back while its parent folder's task is running, looks up the
 * parent's file id, moves the task to the running list and gives it to the pool. The created task
 * receives this object, so it can report through Success or Fail, which update the journal, the
 * task store, the history and the progress. The loop and the pool threads share the running tasks
 * and the end count under mu_.
 */
#include "internal/pkg/sync/oneway/copyer_propagator.h"

#include <thread>

#include "internal/pkg/sync/errors.h"
#include "libs/executor/executor.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::NewPath;
using structs::Path;

const Error ErrParentNotCreated = Error::Sentinel("上级目录创建失败");

namespace {

// What the stop decision asks of the service client, answered by the
// folder's remote file system.
class remoteFsPredicates final : public RemoteErrorPredicates {
 public:
  explicit remoteFsPredicates(RemoteFs* fs) : fs_(fs) {}
  bool IsStorageInsufficientError(const Error& err) const override {
    return fs_ && fs_->IsStorageInsufficientError(err);
  }
  bool IsNoPermissionError(const Error& err) const override { return fs_ && fs_->IsNoPermissionError(err); }
  bool IsInvalidToken(const Error&) const override { return false; }
  std::optional<ServiceErrorInfo> ServiceError(const Error&) const override { return std::nullopt; }

 private:
  RemoteFs* fs_;
};

}  // namespace

CopyerPropagator::CopyerPropagator(copyerPropagatorInput in, createTaskFunc createTask)
    : in_(std::move(in)),
      createTask_(std::move(createTask)),
      clock_(in_.clock ? in_.clock : libs::RealClock()),
      logger_(in_.logger) {
  if (in_.concurrent == 0) in_.concurrent = 8;
}

std::shared_ptr<CopyerPropagator> newCopyerPropagator(copyerPropagatorInput in, createTaskFunc createTask) {
  return std::make_shared<CopyerPropagator>(std::move(in), std::move(createTask));
}

bool CopyerPropagator::mustStop(const Error& err) const {
  return isMustStopSync(err, remoteFsPredicates(in_.remoteFs.get())).mustStop;
}

void CopyerPropagator::pause(std::chrono::milliseconds d) { clock_->SleepFor(in_.ctx, d); }

// Decides whether the task may start: "waited" tells the loop to fetch again, "never" that waiting
// would not end. A task waits while its parent's task runs, because parentFileId needs the journal
// record which that task writes on success.
CopyerPropagator::blocked CopyerPropagator::waitIfBlocked(const Task& task) {
  const Path path = NewPath(task.Meta.Path);
  std::unique_lock lk(mu_);
  const bool ranBefore = runningOrSuccessTasks_.count(task.Id) != 0;
  // A task that ran already and is handed out again while nothing runs
  // would be waited for for ever: the task list does not move.
  if (ranBefore && runningTaskMap_.empty()) return blocked::never;
  bool isBlocked = ranBefore;
  for (const auto& [id, p] : runningTaskMap_) isBlocked = isBlocked || p.IsParentOf(path);
  if (!isBlocked) return blocked::no;
  // Tasks start strictly in list order: the first waiting task waits for
  // the end of a running one (the short bound lets a stop be seen).
  const uint64_t seen = endedCount_;
  // The count was read under the lock that the wait releases, so a task ending meanwhile changes
  // it and is not missed, and a spurious wake-up is not taken for an end.
  ended_.wait_for(lk, std::chrono::milliseconds(100), [&] { return endedCount_ != seen || in_.ctx.Done(); });
  return blocked::waited;
}

TaskItem CopyerPropagator::createTaskItem(const Task& task, int64_t parentFileId) const {
  const TaskMetadata& m = task.Meta;
  TaskItem item;
  item.TaskId = task.Id;
  item.Path = NewPath(m.Path);
  item.Name = m.Name;
  item.Size = m.Size;
  item.FileType = m.FileType;
  item.Hash = m.Hash;
  item.Encrypt = m.Encrypt;
  item.EncryptKeyPair.KeyId = m.KeyId;
  item.EncryptKeyPair.CipherText = m.EncryptionKey;
  item.LocalExtraAttribute = m.LocalExtraAttribute;
  item.RemoteExtraAttribute = m.RemoteExtraAttribute;
  item.Inode = m.Inode;
  item.LocalModTime = m.LocalModTime;
  item.FileID = m.FileID;
  item.VersionID = m.VersionID;
  item.RemoteModTime = m.RemoteModTime;
  item.ParentFileID = parentFileId;
  item.Instruction = m.Instruction;
  item.Direction = m.Direction;
  return item;
}

// Finds the file id of the remote folder that the entry belongs in. An empty result sends the loop
// back to fetch: the task was either failed here or left in the list for another try. Entries
// directly under the root need no record and take the remote root's id.
std::optional<int64_t> CopyerPropagator::parentFileId(const Task& task) {
  const Path path = NewPath(task.Meta.Path);
  const Path parent = path.Parent();
  if (parent.IsEmpty()) return in_.session->folderHelper()->GetRemoteRootPath().FileID;
  auto record = in_.journalRepo->GetRecordByPath(parent);
  if (!record) {
    logger_.Errorf("failed to get record '%v': %v", parent.String(), record.error().Message());
    (void)in_.journalRepo->SetDirtyRecord(path);
    // A store that keeps failing must not spin the loop: a few tries a
    // second apart, then the task fails.
    if (++parentLookupFailures_[task.Id] >= kParentLookupTries) {
      parentLookupFailures_.erase(task.Id);
      (void)Fail(createTaskItem(task, -1), Error::WrapWithMessage(record.error(), "cannot read the parent record: " +
                                                                                     record.error().Message()));
    } else {
      pause(std::chrono::seconds(1));
    }
    return std::nullopt;
  }
  parentLookupFailures_.erase(task.Id);
  // waitIfBlocked has let this task through, so no running task is still creating the parent; a
  // missing record fails the task at once, without another try.
  if (!record->IsValid()) {
    logger_.Errorf("parent record '%v' does not exist", parent.String());
    (void)Fail(createTaskItem(task, -1), ErrParentNotCreated);
    return std::nullopt;
  }
  return record->FileID;
}

// Returns false when a task store error ends the loop, so that the session stays open. A cancelled
// context leaves the result true, so the caller must look at the context as well.
bool CopyerPropagator::Run() {
  auto pool = libs::NewExecutor(in_.concurrent);
  bool exhausted = true;
  while (!in_.ctx.Done()) {
    auto task = in_.taskRepo->GetOneTask(in_.ctx);
    if (!task) {
      if (in_.ctx.Done()) break;
      if (const UnreadableTask* bad = AsUnreadableTask(task.error())) {
        // Once the bad record is marked failed the loop goes on. If it cannot be marked, fetching
        // again could give the same record for ever, so the pass ends.
        if (setAside(bad->Id, task.error())) continue;
        exhausted = false;
        break;
      }
      logger_.Errorf("failed to get one waiting task: %v", task.error().Message());
      // The tasks not read stay where they are: the session is not over,
      // and the next pass resumes it.
      exhausted = false;
      if (!mustStop(task.error())) pause(std::chrono::seconds(1));
      in_.session->errorHandle()(task.error());
      break;
    }
    if (!task->IsValid()) break;
    if (auto b = waitIfBlocked(*task); b == blocked::waited) {
      continue;
    } else if (b == blocked::never) {
      logger_.Errorf("task %v (%v) is waiting again after it ran; the task list is left as it is", task->Id,
                     task->Meta.Path);
      break;
    }
    auto parentId = parentFileId(*task);
    if (!parentId) continue;
    if (Error e = in_.taskRepo->MoveTaskToRunning(task->Id)) {
      logger_.Errorf("cannot move task to running list: task: id: %v, path: %v, %v", task->Id, task->Meta.Path,
                     e.Message());
      if (mustStop(e)) {
        in_.session->errorHandle()(e);
        exhausted = false;
        break;
      }
      pause(std::chrono::seconds(1));
      continue;
    }
    {
      std::lock_guard lk(mu_);
      // Entered before the pool gets the task: a quick task could otherwise erase its entry before
      // it was made, and the late entry would then block its children for ever.
      runningOrSuccessTasks_.insert(task->Id);
      runningTaskMap_[task->Id] = NewPath(task->Meta.Path);
    }
    auto runnable = createTask_(in_.ctx, *in_.session, createTaskItem(*task, *parentId), in_.localFs, in_.remoteFs,
                                in_.interceptor, *this);
    const uint64_t id = task->Id;
    pool->Execute([this, runnable, id] {
      runnable->Run();
      {
        std::lock_guard lk(mu_);
        // Comes after the task's own Run, so whatever it wrote to the journal is there before a
        // waiting child looks up its parent.
        runningTaskMap_.erase(id);
        ++endedCount_;
      }
      ended_.notify_all();
    });
  }
  // The pool threads use this object, so Run must not return before they are done.
  pool->Wait();
  logger_.Infof("all task is finish");
  return exhausted;
}

bool CopyerPropagator::setAside(uint64_t taskId, const Error& err) {
  logger_.Errorf("task %v is set aside: %v", taskId, err.Message());
  if (Error e = in_.taskRepo->TaskFail(taskId, err)) {
    logger_.Errorf("failed to mark task fail: %v", e.Message());
    if (mustStop(e)) in_.session->errorHandle()(e);
    return false;
  }
  in_.session->noteUnreadableTask();
  // Nothing of the record tells which entry it stood for: the entry's own
  // record was not updated, so a later discovery meets it again.
  TaskItem item;
  item.TaskId = taskId;
  storeJobHistory(item, err);
  in_.session->Progress().NoticeTaskFinish(item.Summary(), false);
  in_.session->errorHandle()(err);
  return true;
}

// The journal is written before the task is marked done: if the process ends between the two, the
// task is still unfinished in the store, rather than done without a record. A journal error that
// must stop the sync goes to the error handler and gives an empty result; other journal errors are
// returned.
Error CopyerPropagator::Success(TaskItem item) {
  if (!item.IsValid()) return {};
  Error err;
  if (item.Instruction == structs::InstructionDelete) {
    err = in_.journalRepo->DelRecord(item.Path, item.IsDir());
  } else {
    structs::DbFileInfo record = recordOfItem(item);
    if (record.ExtraData.LocalTime == structs::LocalTimes{}) {
      // The stored task does not carry the nanosecond times: a task that
      // left the local file as it was keeps those of its record.
      auto old = in_.journalRepo->GetRecordByPath(item.Path);
      // The old times are kept only if inode and modification time both match; otherwise they
      // would describe another state of the file.
      if (old && old->IsValid() && old->Inode == item.Inode && old->LocalModTime == item.LocalModTime) {
        record.ExtraData.LocalTime = old->ExtraData.LocalTime;
      }
    }
    err = in_.journalRepo->SetRecord(record);
    in_.session->recordFileId(item);
  }
  if (err) {
    logger_.Errorf("failed to store journal: %v", err.Message());
    if (mustStop(err)) {
      in_.session->errorHandle()(err);
      return {};
    }
    return err;
  }
  // An item without a stored task ends here: its journal record is updated, but there is no task
  // to mark and it adds nothing to the history or the progress.
  if (item.TaskId == kNoStoredTaskId) return {};
  TaskExtraInfo extra;
  extra.DestFileId = item.FileID;
  if (Error e = in_.taskRepo->TaskSuccess(item.TaskId, extra)) {
    logger_.Errorf("failed to mark task success: %v", e.Message());
    if (mustStop(e)) {
      in_.session->errorHandle()(e);
      return {};
    }
  }
  storeJobHistory(item, {});
  in_.session->Progress().NoticeTaskFinish(item.Summary(), true);
  return {};
}

Error CopyerPropagator::Fail(TaskItem item, Error err) {
  {
    std::lock_guard lk(mu_);
    // Forgetting the id lets the task run again; waitIfBlocked would otherwise hold it back as one
    // that already ran. It comes before the cancel check, so cancelled tasks are covered too.
    runningOrSuccessTasks_.erase(item.TaskId);
  }
  // Cancelling is not a failure: the task is not marked failed in the store, so a resumed session
  // can run it again.
  if (err.SameAs(ErrCanceled) || err.SameAs(ErrContextCanceled)) {
    logger_.Infof("task canceled: %v", item.Path.String());
    return {};
  }
  // The service no longer has the parent, so its journal record is dropped and parentFileId stops
  // giving out the stale id.
  if (in_.remoteFs && in_.remoteFs->IsParentNotExist(err)) {
    const Path parent = item.Path.Parent();
    if (parent.IsEmpty()) {
      // The folder itself is gone on the service: that is the folder's
      // news, not a reason to forget every record.
      in_.session->errorHandle()(ErrRemoteRootDeleted);
    } else if (Error e = in_.journalRepo->DelRecord(parent, true)) {
      logger_.Errorf("failed to delete journal record: %v", e.Message());
    }
  }
  if (Error e = in_.taskRepo->TaskFail(item.TaskId, err)) {
    logger_.Errorf("failed to mark task fail: %v", e.Message());
    // Other store errors do not end the method: the task's failure still reaches the history, the
    // progress and the error handler.
    if (mustStop(e)) {
      in_.session->errorHandle()(e);
      return e;
    }
  }
  (void)in_.journalRepo->SetDirtyRecord(item.Path);
  storeJobHistory(item, err);
  in_.session->Progress().NoticeTaskFinish(item.Summary(), false);
  in_.session->errorHandle()(err);
  return {};
}

// Does nothing without a common database. Deletes and folder creations are told apart first; for
// the rest, upload or download follows the folder's sync mode, not the task's direction.
void CopyerPropagator::storeJobHistory(const TaskItem& item, const Error& err) {
  auto folder = in_.session->folderHelper();
  auto common = folder->GetCommonDb();
  if (!common) return;
  const structs::SyncMode mode = folder->GetSyncMode();
  const bool up = mode == structs::SyncModeUp || mode == structs::SyncModeDailyUp;
  structs::AutoBackupLog entry;
  entry.FolderId = folder->GetFolderId();
  entry.EventState = !err;
  entry.CreatedAt = clock_->Unix();
  entry.Path = item.Path.String();
  entry.Msg = err ? err.Message() : "";
  entry.SyncMode = mode;
  entry.FileType = item.FileType;
  entry.FileId = item.FileID;
  entry.LocalAbsPath = in_.session->GetLocalAbsPath(item.Path).String();
  entry.RemoteAbsPath = in_.session->GetRemoteAbsPath(structs::RemotePath(item.Path, item.FileID, 0)).path().String();
  if (item.Instruction == structs::InstructionDelete) {
    entry.EventType = structs::EventTypeDelete;
  } else if (item.IsDir()) {
    entry.EventType = structs::EventTypeCreateDir;
  } else {
    entry.EventType = up ? structs::EventTypeUpload : structs::EventTypeDownload;
  }
  common->SetSyncLog(entry);
}

}  // namespace orvane::sync
