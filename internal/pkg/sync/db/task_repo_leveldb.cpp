/*
 * Keeps the tasks, sessions and resume records of a folder as entries of one key-value store, each
 * kind under its own key prefix. A task enters the waiting range, is shown by GetOneTask, goes to
 * the running range with MoveTaskToRunning and is deleted by TaskSuccess or TaskFail;
 * ResetRunningTask puts running tasks back to waiting. Showing a task does not claim it, so the
 * caller moves or fails it before asking for the next one. Record changes that span several keys
 * go into one batch or transaction.
 */
#include "internal/pkg/sync/db/task_repo_leveldb.h"

#include <chrono>

#include "internal/pkg/sync/db/store_util.h"

namespace orvane::sync::db {

using namespace storeutil;  // NOLINT

namespace {

// No prefix here is the beginning of another one. The closing colon sees to that ("$hand-off:"
// against "$hand-off-fail:"), so a walk over one kind does not meet the records of another.
constexpr std::string_view kTaskPrefix = "$task:";
constexpr std::string_view kRunPrefix = "$task-run:";
constexpr std::string_view kSessionPrefix = "$task-session:session-id:";
constexpr std::string_view kFolderSessionPrefix = "$task-session:folder-id:";
constexpr std::string_view kUploadPrefix = "$upload-task:";
constexpr std::string_view kEtagPrefix = "$etag:";
constexpr std::string_view kDownloadPrefix = "$download-task:";
constexpr std::string_view kHandOffPrefix = "$hand-off:";
constexpr std::string_view kHandOffFailPrefix = "$hand-off-fail:";

// With the most significant byte first, byte order is number order: 255 ends in 00 FF and 256 in
// 01 00, so a walk meets 255 first. Decimal text would put 10 before 9.
std::string taskKey(uint64_t id) { return cat(kTaskPrefix, BE8(id)); }
std::string runKey(uint64_t id) { return cat(kRunPrefix, BE8(id)); }
std::string sessionKey(uint64_t id) { return cat(kSessionPrefix, BE8(id)); }
std::string folderSessionKey(uint64_t folderId) { return cat(kFolderSessionPrefix, BE8(folderId)); }
std::string uploadKey(std::string_view fromTo) { return cat(kUploadPrefix, fromTo); }
std::string etagPrefix(std::string_view fromTo) { return cat(kEtagPrefix, fromTo) + ":"; }
std::string downloadKey(uint64_t id) { return cat(kDownloadPrefix, BE8(id)); }
std::string handOffPrefix(uint64_t sessionId) { return cat(kHandOffPrefix, BE8(sessionId)); }
std::string handOffFailKey(uint64_t sessionId) { return cat(kHandOffFailPrefix, BE8(sessionId)); }

// Callers that act on the id first check that exactly eight bytes follow the prefix; GetTaskCount
// uses it for a log line only.
uint64_t idFromKey(std::string_view key, size_t prefixLen) {
  uint64_t id = 0;
  decodeValue(key.substr(prefixLen), id);
  return id;
}

}  // namespace

// --- tasks

Error taskRepoLevelDb::CreateTask(const TaskMetadata& meta) {
  // Ids count up from 1, so the oldest waiting task has the lowest key and is the first that
  // GetOneTask finds.
  auto id = base_.createUniqueIntegerFast();
  if (!id) return id.error();
  return base_.putObject(taskKey(*id), meta);
}

// Repeats the same task until it is moved or deleted. With nothing waiting the result is a Task
// whose Id is 0, an id no task gets. A record that cannot be decoded comes back as an error
// carrying its id, so that the caller can drop it with TaskFail; otherwise it would block the head
// of the list.
Result<Task> taskRepoLevelDb::GetOneTask(const Context& ctx) {
  if (Error e = ctx.Err()) return Fail(e);
  Task task;
  Error err = base_.walk(kTaskPrefix, [&](std::string_view key, std::string_view raw) -> Error {
    if (key.size() != kTaskPrefix.size() + 8) return {};  // not a task key
    const uint64_t id = idFromKey(key, kTaskPrefix.size());
    if (Error e = decodeValue(raw, task.Meta)) return NewUnreadableTaskError(id, e);
    task.Id = id;
    // Ends the walk at the first task. The walk reports this value as success, so the check below
    // sees real failures only.
    return baseLevelDB::errStopWalk;
  });
  if (err) return Fail(err);
  // A context that ended during the walk wins over the task found; the task still waits, so
  // nothing is lost.
  if (Error e = ctx.Err()) return Fail(e);
  return task;
}

Error taskRepoLevelDb::MoveTaskToRunning(uint64_t taskId) {
  std::string raw;
  Error e = base_.getRaw(taskKey(taskId), &raw);
  // Wrapping changes the text but keeps the cause, so callers can still test for ErrNotFound.
  if (isNotFound(e)) return Error::WrapWithMessage(e, "the missing of this task shoud be a bug: " + e.Message());
  if (e) return e;
  // Both changes go in one batch, so a crash cannot leave the task in both ranges or in neither.
  leveldb::WriteBatch batch;
  batch.Put(runKey(taskId), raw);
  batch.Delete(taskKey(taskId));
  return base_.writeBatch(batch);
}

// The read serves the log line only. Deleting an absent key is no error, so an unknown id is
// logged and still answered with success.
Error taskRepoLevelDb::TaskSuccess(uint64_t taskId, const TaskExtraInfo&) {
  std::string raw;
  if (isNotFound(base_.getRaw(runKey(taskId), &raw))) {
    base_.logger().Errorf("invalid state: success task '%v' cannot be found in $task-run", taskId);
  }
  return base_.deleteKey(runKey(taskId));
}

// A task may fail before it was ever moved to running; then its record is still in the waiting
// range and is deleted there. The cause is not stored.
Error taskRepoLevelDb::TaskFail(uint64_t taskId, const Error&) {
  std::string raw;
  Error e = base_.getRaw(runKey(taskId), &raw);
  if (!e) return base_.deleteKey(runKey(taskId));
  base_.logger().Errorf("fail task '%v' cannot be found in $task-run, try early-fail", taskId);
  if (isNotFound(base_.getRaw(taskKey(taskId), &raw))) {
    base_.logger().Errorf("cannot find task '%v' in $task", taskId);
  }
  return base_.deleteKey(taskKey(taskId));
}

Error taskRepoLevelDb::ResetRunningTask() {
  leveldb::WriteBatch batch;
  Error err = base_.walk(kRunPrefix, [&](std::string_view key, std::string_view raw) -> Error {
    // Only the prefix changes and the id bytes stay, so a task regains its old place: running task
    // 2 becomes waiting task 2, ahead of task 3.
    std::string waiting = cat(kTaskPrefix, key.substr(kRunPrefix.size()));
    batch.Put(waiting, leveldb::Slice(raw.data(), raw.size()));
    batch.Delete(leveldb::Slice(key.data(), key.size()));
    return {};
  });
  if (err) return err;
  return base_.writeBatch(batch);
}

Error taskRepoLevelDb::DeleteAllTask() {
  // The resume records go with the tasks: a new session discovers its work
  // again, and records left behind would only pile up.
  Transaction tx = base_.OpenTransaction();
  // Sessions, hand-off lists and the id counters are left out, so they survive: after tasks 1 and
  // 2 are cleared, the next one is 3.
  for (std::string_view prefix : {kTaskPrefix, kRunPrefix, kUploadPrefix, kEtagPrefix, kDownloadPrefix}) {
    if (Error e = addPrefixDeletes(base_, tx, prefix)) return e;
  }
  return tx.Commit();
}

// A context that ends midway gives the tally so far and no error, so the caller has to look at the
// context to tell a partial count from a full one.
TaskSys taskRepoLevelDb::GetTaskCount(const Context& ctx, const std::function<void(TaskSys)>& progress) {
  TaskSys sys;
  auto lastReport = clock_->Now();
  Error err = base_.walk(kTaskPrefix, [&](std::string_view key, std::string_view raw) -> Error {
    if (ctx.Done()) return baseLevelDB::errStopWalk;
    ++sys.Count;
    // Decoded, not scanned as text: a name may well contain "Size".
    TaskMetadata meta;
    // An unreadable record is still counted but adds no size. Directories are counted too, and
    // their size is left out.
    if (Error e = decodeValue(raw, meta)) {
      base_.logger().Errorf("cannot read task %v: %v", idFromKey(key, kTaskPrefix.size()), e);
    } else if (meta.FileType == structs::FileTypeFile && meta.Size > 0) {
      sys.TotalSize += static_cast<uint64_t>(meta.Size);
    }
    if (progress) {
      auto now = clock_->Now();
      // Reports are at least a second apart and happen only when a task is met, so the final tally
      // is in the return value, not in the last report.
      if (now - lastReport >= std::chrono::seconds(1)) {
        lastReport = now;
        progress(sys);
      }
    }
    return {};
  });
  if (err) base_.logger().Errorf("counting tasks stopped: %v", err);
  return sys;
}

// --- sessions

Result<SessionRecord> taskRepoLevelDb::NewSession(SessionRecord record) {
  // The id given by the caller is overwritten. The session and the folder's pointer to it are
  // written in one batch, so the pointer cannot name a session that was not stored. A later
  // session of the same folder replaces the pointer and leaves the older record in place.
  auto id = base_.createUniqueIntegerSlow();
  if (!id) return Fail(id.error());
  record.Id = *id;
  leveldb::WriteBatch batch;
  baseLevelDB::putObjectToBatch(batch, sessionKey(record.Id), record);
  batch.Put(folderSessionKey(record.FolderId), BE8(record.Id));
  if (Error e = base_.writeBatch(batch)) return Fail(e);
  return record;
}

Result<SessionRecord> taskRepoLevelDb::RestoreLastSession(uint64_t folderId) {
  // The records only steer the resume: a new session discovers the work
  // again, which a record that cannot be read would block for good.
  auto unreadable = [&](const Error& cause) -> Result<SessionRecord> {
    base_.logger().Errorf("the last session of folder %v cannot be read, a new session follows: %v", folderId,
                          cause);
    return SessionRecord{};
  };
  std::string raw;
  Error e = base_.getRaw(folderSessionKey(folderId), &raw);
  if (isNotFound(e)) return SessionRecord{};
  if (e) return Fail(e);
  uint64_t sessionId = 0;
  if (Error d = decodeValue(raw, sessionId)) return unreadable(d);
  if (Error r = base_.getRaw(sessionKey(sessionId), &raw)) {
    // A pointer to a missing session counts as damage and lets a new session start; a failed read
    // is passed on, because the record may be intact.
    if (isNotFound(r)) return unreadable(r);
    return Fail(r);
  }
  SessionRecord record;
  if (Error d = decodeValue(raw, record)) return unreadable(d);
  return record;
}

// Flags are only set here, not cleared, so discovery and propagation may finish in either order.
// An unknown session returns the read's error before anything is written.
Error taskRepoLevelDb::finish(uint64_t sessionId, bool discovery, bool propagate) {
  Transaction tx = base_.OpenTransaction();
  SessionRecord record;
  if (Error e = baseLevelDB::getJsonTx(tx, sessionKey(sessionId), record)) return e;
  if (discovery) record.DiscoveryFinish = true;
  if (propagate) record.PropagateFinish = true;
  putJson(tx, sessionKey(sessionId), record);
  return tx.Commit();
}

// --- resume records

Error taskRepoLevelDb::SetUpload(const UploadTask& task) { return base_.putObject(uploadKey(task.FromTo), task); }

// The stored UploadTask is read back as its Upload part, whose fields lie flat in the same JSON
// object. GetDownload does the same with DownloadTask.
Result<Upload> taskRepoLevelDb::GetUpload(const std::string& fromTo) {
  return getOrZero<Upload>(base_, uploadKey(fromTo));
}

Error taskRepoLevelDb::DelUpload(const std::string& fromTo) { return base_.deleteKey(uploadKey(fromTo)); }

Error taskRepoLevelDb::SetEtag(const std::string& fromTo, S3etag part) {
  // Whatever id the caller put in the part, the record carries the FromTo that its key is built
  // from.
  part.UploadId = fromTo;
  return base_.putObject(etagPrefix(fromTo) + BE8(static_cast<uint64_t>(part.MultipartIndex)), part);
}

// FromTo texts may hold ":", so the range of one can hold the parts of
// another ("a" and "a:b"); only keys of exactly one part index past the
// prefix are this upload's.
Error taskRepoLevelDb::walkEtags(const std::string& fromTo,
                                 const std::function<Error(std::string_view, std::string_view)>& fn) {
  const std::string prefix = etagPrefix(fromTo);
  return base_.walk(prefix, [&](std::string_view key, std::string_view raw) -> Error {
    // For "a" the prefix is "$etag:a:"; a part of "a:b" has "b:" and eight index bytes after it,
    // ten in all, and is skipped.
    if (key.size() != prefix.size() + 8) return {};
    return fn(key, raw);
  });
}

// Parts come in rising index order, whatever the order they were stored in. One unreadable part
// fails the whole call.
Result<std::vector<S3etag>> taskRepoLevelDb::GetEtags(const std::string& fromTo) {
  std::vector<S3etag> parts;
  Error err = walkEtags(fromTo, [&](std::string_view, std::string_view raw) -> Error {
    S3etag part;
    if (Error e = decodeValue(raw, part)) return e;
    parts.push_back(std::move(part));
    return {};
  });
  if (err) return Fail(err);
  return parts;
}

// Deleting the plain prefix range would also take the parts of uploads whose FromTo merely begins
// with this one, hence the filtered walk.
Error taskRepoLevelDb::DelEtags(const std::string& fromTo) {
  leveldb::WriteBatch batch;
  Error err = walkEtags(fromTo, [&](std::string_view key, std::string_view) -> Error {
    batch.Delete(leveldb::Slice(key.data(), key.size()));
    return {};
  });
  if (err) return err;
  return base_.writeBatch(batch);
}

Error taskRepoLevelDb::SetDownload(const DownloadTask& task) {
  return base_.putObject(downloadKey(task.TaskId), task);
}

Result<Download> taskRepoLevelDb::GetDownload(uint64_t taskId) {
  return getOrZero<Download>(base_, downloadKey(taskId));
}

Error taskRepoLevelDb::DelDownload(uint64_t taskId) { return base_.deleteKey(downloadKey(taskId)); }

// --- hand-off list

Error taskRepoLevelDb::AddHandOffFile(uint64_t sessionId, int64_t fileId) {
  // The file id is part of the key and the value is empty, so adding a file twice leaves one
  // entry.
  return base_.putRaw(handOffPrefix(sessionId) + BE8(static_cast<uint64_t>(fileId)), "");
}

Result<std::vector<int64_t>> taskRepoLevelDb::GetHandOffFiles(uint64_t sessionId) {
  const std::string prefix = handOffPrefix(sessionId);
  std::vector<int64_t> ids;
  Error err = base_.walk(prefix, [&](std::string_view key, std::string_view) -> Error {
    if (key.size() == prefix.size() + 8) ids.push_back(static_cast<int64_t>(idFromKey(key, prefix.size())));
    return {};
  });
  if (err) return Fail(err);
  return ids;
}

Error taskRepoLevelDb::DelHandOffFiles(uint64_t sessionId) {
  Transaction tx = base_.OpenTransaction();
  if (Error e = addPrefixDeletes(base_, tx, handOffPrefix(sessionId))) return e;
  // The failure count goes in the same commit, so a later list of this session starts counting at
  // 1 again.
  tx.Delete(handOffFailKey(sessionId));
  return tx.Commit();
}

// Returns the count with this failure included, so the first call gives 1. A failed read returns
// early and leaves the stored count as it was.
Result<int> taskRepoLevelDb::CountHandOffFailure(uint64_t sessionId) {
  uint64_t count = 0;
  std::string raw;
  Error e = base_.getRaw(handOffFailKey(sessionId), &raw);
  if (!e) {
    if (decodeValue(raw, count)) count = 0;  // a damaged count starts over
  } else if (!isNotFound(e)) {
    return Fail(e);
  }
  ++count;
  if (Error w = base_.putRaw(handOffFailKey(sessionId), BE8(count))) return Fail(w);
  return static_cast<int>(count);
}

Result<std::shared_ptr<taskRepoLevelDb>> newTaskRepoLevelDb(const std::string& path, const OpenOptions& opts,
                                                            std::shared_ptr<libs::Clock> clock) {
  libs::Logger logger = libs::NewLogger("TaskRepo");
  auto h = openLevelDb(path, opts);
  if (!h) {
    logger.Errorf("cannot open db '%v': %v", path, h.error());
    return Fail(h.error());
  }
  // GetTaskCount reads the clock even without a progress callback, so a null clock is replaced by
  // the real one.
  return std::make_shared<taskRepoLevelDb>(baseLevelDB(std::move(*h), std::move(logger)),
                                           clock ? std::move(clock) : libs::RealClock());
}

}  // namespace orvane::sync::db
