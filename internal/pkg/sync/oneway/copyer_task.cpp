/*
 * Builds the task for one stored item and carries out the kinds that move no file content: making
 * folders, removing entries and settling metadata. The factory picks a task, whose Run() calls its
 * work() and then reports the outcome to the callback. What work() learns, such as ids, times and
 * the inode, goes into the task's own copy of the item, and that copy is what the callback
 * receives. A folder that already exists or an entry already gone counts as success, so a resumed
 * session can run the same task again.
 */
#include "internal/pkg/sync/oneway/copyer_task.h"

#include <cerrno>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/synced_removal.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::Path;

// Stands for one task's own Cancel(); a stop of the whole pass is reported as ErrCanceled instead.
const Error ErrTaskCanceled = Error::Sentinel("task canceled");

// The session and the callback are held by reference, so both must outlive the task. The item and
// the shared pointers are the task's own.
baseTask::baseTask(Context ctx, CopySession& session, TaskItem item, std::shared_ptr<LocalFs> localFs,
                   std::shared_ptr<RemoteFs> remoteFs, std::shared_ptr<interceptor::Interceptor> interceptor,
                   TaskCallback& callback)
    : ctx_(std::move(ctx)),
      session_(session),
      logger_(libs::NewLogger("Task")),
      taskItem_(std::move(item)),
      interceptor_(std::move(interceptor)),
      localFs_(std::move(localFs)),
      remoteFs_(std::move(remoteFs)),
      callback_(callback) {}

// Cancel() only sets a flag that is read after work() returns, so it does not interrupt work in
// progress; the context does that where work() passes it on.
void baseTask::Run() {
  Error err = work();
  // Whatever a stopped pass made a call answer, the task was interrupted,
  // not failed: it stays for the resumed session.
  if (err && ctx_.Done()) err = ErrCanceled;
  // afterSuccess() is skipped both when work() failed and when the callback answered a success
  // with an error.
  if (finalize(err)) afterSuccess();
}

bool baseTask::finalize(Error err) {
  if (err) {
    // The task's own cancel replaces any other error, even the ErrCanceled set by Run(). Work that
    // succeeded despite a cancel never gets here and is still reported as a success.
    if (canceled_.load()) err = ErrTaskCanceled;
    (void)callback_.Fail(taskItem_, err);
    return false;
  }
  // Success() answers an error of its own, empty when it has no complaint. A complaint turns into
  // false here, and Fail() is not called on top of it.
  return !callback_.Success(taskItem_);
}

namespace {

// Nothing to move: success records the item (a metadata-only change, or
// nothing at all).
class nopTask final : public baseTask {
 public:
  using baseTask::baseTask;
  Error work() override { return {}; }
};

// Makes the folder under the parent's file id rather than by path, so the parent must already
// exist on the service and its id must be in the item.
class mkdirOnRemoteTask final : public baseTask {
 public:
  using baseTask::baseTask;
  Error work() override {
    const auto start = std::chrono::steady_clock::now();
    // An id of 0 passes this check; only a negative one, such as -1, means the parent was never
    // resolved.
    if (taskItem_.ParentFileID < 0) AssertFail("remote folder without a parent id: " + taskItem_.Path.String());
    const std::string name = taskItem_.Path.GetFileName();
    auto made = remoteFs_->Mkdir(ctx_, taskItem_.ParentFileID, name);
    // The name is taken: a folder there is adopted as the result, while a file has to make way
    // first.
    if (!made && remoteFs_->IsExistError(made.error())) {
      auto existing = remoteFs_->GetFileInfoWithRelativePath(ctx_, taskItem_.ParentFileID,
                                                             structs::NewPath(taskItem_.Name));
      if (!existing) {
        logger_.Errorf("无法获取云端相对路径目录信息(parent-path: %v, name: %v): %v", taskItem_.ParentFileID,
                       taskItem_.Name, existing.error().Message());
        return existing.error();
      }
      if (existing->IsDir()) {
        made = *existing;
      } else {
        // A file holds the name: it keeps its content under a conflict name.
        const std::string aside =
            createConflictName(existing->Filename, existing->CreatorNick, existing->ModTime);
        if (auto moved = remoteFs_->Move(ctx_, existing->FileID, existing->ParentFileID, aside); !moved) {
          logger_.Errorf("无法移动云端目录: %v", moved.error().Message());
          return moved.error();
        }
        // The move only freed the name, and made still holds the first call's error, so the folder
        // has to be created again. If this fails, the file stays under its conflict name and a
        // later run finds the name free.
        made = remoteFs_->Mkdir(ctx_, taskItem_.ParentFileID, name);
        if (!made) {
          logger_.Errorf("无法创建云端目录信息: %v", made.error().Message());
          return made.error();
        }
      }
    } else if (!made) {
      logger_.Errorf("无法创建云端目录(parent-path: %v, name: %v): %v", taskItem_.ParentFileID, name,
                     made.error().Message());
      return made.error();
    }
    // Taken from the service's answer for a new and an adopted folder alike, so the item describes
    // the folder that is really there.
    taskItem_.FileID = made->FileID;
    taskItem_.ParentFileID = made->ParentFileID;
    taskItem_.RemoteModTime = made->ModTime;
    taskItem_.VersionID = made->VersionID;
    if (logger_.V(5)) {
      logger_.V(5).Debugf("成功创建云端目录: %v, id:%v, parent id:%v, time: %v", taskItem_.Path.String(),
                          made->FileID, made->ParentFileID,
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                start)
                              .count());
    }
    return {};
  }
};

class mkdirOnLocalTask final : public baseTask {
 public:
  using baseTask::baseTask;
  Error work() override {
    taskItem_.TaskStartTime = std::chrono::system_clock::now();
    const Path abs = session_.GetLocalAbsPath(taskItem_.Path);
    // A failure here is not final. If the folder already exists, the check after the creation
    // passes; if nothing is there, that check returns the error.
    if (Error e = localFs_->Mkdir(abs)) {
      auto info = localFs_->GetFileInfo(abs);
      if (info && !info->IsDir()) {
        // A file stands where the folder goes: it is kept under a conflict
        // name.
        const Path aside =
            abs.Parent().NewChild(createConflictName(taskItem_.Name, "", taskItem_.RemoteModTime));
        if (Error m = localFs_->Move(abs, aside)) {
          logger_.Errorf("无法获取本地目录 '%v' 信息: %v", abs.String(), m.Message());
          return Error::Wrap(m, "无法创建本地目录");
        }
        if (Error again = localFs_->Mkdir(abs)) {
          logger_.Errorf("无法创建本地目录 '%v' 信息: %v", abs.String(), again.Message());
          return Error::Wrap(again, "无法创建本地目录");
        }
      }
    }
    taskItem_.TaskFinishTime = std::chrono::system_clock::now();
    // This lookup, not the answer of Mkdir, decides the outcome, and it also supplies the inode,
    // size and time for the item.
    auto info = localFs_->GetFileInfo(abs);
    if (!info || !info->IsDir()) {
      Error e = info ? Error("not a folder") : info.error();
      logger_.Errorf("创建本地目录后,获取文件信息出错: %v, error: %v", abs.String(), e.Message());
      return Error::Wrap(e, "创建本地目录失败");
    }
    taskItem_.Inode = info->Inode;
    taskItem_.Size = info->Size;
    taskItem_.LocalModTime = info->ModTime;
    return {};
  }
};

// A removal passed on from the other side takes away only what this
// folder copied and what is still as it was copied: a changed, new or
// unrecorded entry stays where it is. What stays has lost its record with
// the item's and is simply not synced any more: the source side no longer
// has it, so no later pass in this direction touches it.
removalScope scopeOf(CopySession& session, const Context& ctx, const libs::Logger& logger) {
  // The session keeps its own pointer to the folder helper, so the helper lives on after the
  // temporary pointer returned here is gone.
  return removalScope{ctx, *session.folderHelper(), session.GetLocalRootPath(), session.GetRemoteRootPath().path(),
                      logger};
}

// Says what stayed of a removal that kept something; the item succeeds.
void logKept(const libs::Logger& logger, const char* side, const TaskItem& item, const entryRemoval& removal) {
  // A single kept path equal to the item's means the entry itself stayed. For item "a", kept {"a"}
  // takes this branch, while kept {"a/b"} is reported below as a folder staying with 1 entry.
  if (removal.kept.size() == 1 && removal.kept.front().Equal(item.Path)) {
    logger.Warningf("%v entry '%v' changed since it was copied or is not the one copied; it stays and is no longer "
                    "synced",
                    side, item.Path.String());
    return;
  }
  logger.Warningf("%v folder '%v' stays with %v entries that changed since they were copied or were never copied",
                  side, item.Path.String(), removal.kept.size());
}

// Removes through the record carried by the item. An entry that is already gone or was kept on
// purpose still ends in success; only removal.err fails the task.
class deleteOnLocalTask final : public baseTask {
 public:
  using baseTask::baseTask;
  Error work() override {
    taskItem_.TaskStartTime = std::chrono::system_clock::now();
    const Path abs = session_.GetLocalAbsPath(taskItem_.Path);
    // The inode option applies to this side only; the remote removal passes no such option.
    entryRemoval removal = removeSyncedLocal(scopeOf(session_, ctx_, logger_), *localFs_, taskItem_.Path,
                                             recordOfItem(taskItem_), {.inodeWhenBothKnown = true});
    if (removal.err) {
      logger_.Errorf("failed to delete local file '%v': %v", abs.String(), removal.err.Message());
      return removal.err;
    }
    taskItem_.TaskFinishTime = std::chrono::system_clock::now();
    if (removal.absent) {
      logger_.Infof("file '%v' is already deleted", abs.String());
    } else if (!removal.kept.empty()) {
      logKept(logger_, "local", taskItem_, removal);
    } else if (logger_.V(5)) {
      logger_.V(5).Debugf("successfully delete local '%v', time: %v", abs.String(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(taskItem_.TotalTime()).count());
    }
    return {};
  }
};

class deleteOnRemoteTask final : public baseTask {
 public:
  using baseTask::baseTask;
  Error work() override {
    taskItem_.TaskStartTime = std::chrono::system_clock::now();
    // Used for the log messages only; the removal itself works from the item's relative path and
    // record.
    const auto target = session_.GetRemoteAbsPath(structs::RemotePath(taskItem_.Path, taskItem_.FileID, 0));
    entryRemoval removal =
        removeSyncedRemote(scopeOf(session_, ctx_, logger_), *remoteFs_, taskItem_.Path, recordOfItem(taskItem_));
    if (removal.err) {
      logger_.Errorf("failed to delete cloud file '%v': %v", target.String(), removal.err.Message());
      return removal.err;
    }
    taskItem_.TaskFinishTime = std::chrono::system_clock::now();
    if (removal.absent) {
      logger_.Infof("file '%v' is already deleted", target.String());
    } else if (!removal.kept.empty()) {
      logKept(logger_, "cloud", taskItem_, removal);
    } else if (logger_.V(5)) {
      logger_.V(5).Debugf("successfully delete cloud file '%v', time: %v", target.String(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(taskItem_.TotalTime()).count());
    }
    return {};
  }
};

// Being a real task, it reports the missing transfer through the callback like any other failure,
// instead of the factory returning null.
class unsupportedTask final : public baseTask {
 public:
  using baseTask::baseTask;
  Error work() override { return Error("this kind of transfer is not supported"); }
};

}  // namespace

createTaskFunc newTaskFactory(transferTaskFunc upload, transferTaskFunc download) {
  return [upload = std::move(upload), download = std::move(download)](
             const Context& ctx, CopySession& session, TaskItem item, std::shared_ptr<LocalFs> localFs,
             std::shared_ptr<RemoteFs> remoteFs, std::shared_ptr<interceptor::Interceptor> interceptor,
             TaskCallback& callback) -> std::shared_ptr<TaskInf> {
    const auto& ins = item.Instruction;
    // Both flags are taken before make or a transfer function moves the item away.
    const bool up = item.Direction == structs::DirectionUp;
    const bool down = item.Direction == structs::DirectionDown;
    // Moves the captured item and pointers into the new task, so it may run only once per factory
    // call; every branch returns straight after using it.
    auto make = [&]<typename T>() {
      return std::make_shared<T>(ctx, session, std::move(item), std::move(localFs), std::move(remoteFs),
                                 std::move(interceptor), callback);
    };
    if (ins == structs::InstructionNew || ins == structs::InstructionUpdate ||
        ins == structs::InstructionChangeType) {
      if (!up && !down) AssertFail("unsupported direction: " + item.Direction.String());
      // Updates and type changes of folders also go to the mkdir tasks, which accept an existing
      // folder and move a file in its place aside.
      if (item.IsDir()) {
        if (up) return make.template operator()<mkdirOnRemoteTask>();
        return make.template operator()<mkdirOnLocalTask>();
      }
      const transferTaskFunc& transfer = up ? upload : download;
      if (transfer) return transfer(ctx, session, std::move(item), localFs, remoteFs, interceptor, callback);
      return make.template operator()<unsupportedTask>();
    }
    if (ins == structs::InstructionDelete) {
      if (up) return make.template operator()<deleteOnRemoteTask>();
      if (down) return make.template operator()<deleteOnLocalTask>();
      AssertFail("unsupported direction: " + item.Direction.String());
    }
    // The direction is not checked here, because these tasks touch neither side.
    if (ins == structs::InstructionUpdateMetadata || ins == structs::InstructionNone) {
      return make.template operator()<nopTask>();
    }
    // Reached only by an instruction none of the branches above handles; the item has not been
    // moved on this path, so ins is still valid.
    AssertFail("unsupported instruction: " + ins.String());
  };
}

}  // namespace orvane::sync
