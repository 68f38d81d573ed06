#include "internal/pkg/sync/db/file_transfer_leveldb.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "internal/pkg/sync/db/store_util.h"

namespace orvane::sync::db {

using namespace storeutil;  // NOLINT
using structs::Direction;
using structs::DirectionDown;
using structs::DirectionUp;

// --- key stages

std::string taskProgressTaskS3EtagBase::BlockId(int64_t part) const {
  return buf_ + "|" + BE8(static_cast<uint64_t>(part));
}

taskProgressDirectionBase taskProgressDomain::Direction(const structs::Direction& d) const {
  Assert(!d.empty(), "empty direction in a progress key");
  return taskProgressDirectionBase(buf_ + "|" + d.String());
}

taskStateBase directionBase::TaskQueue(const sync::TaskQueue& q) const {
  Assert(!q.empty(), "empty queue in a task key");
  return taskStateBase(buf_ + "|" + q.String());
}

directionBase taskDomain::Direction(const structs::Direction& d) const {
  Assert(!d.empty(), "empty direction in a task key");
  return directionBase(buf_ + "|" + d.String());
}

namespace {

// The steps most operations are made of, added to one transaction.
void storeUnfinishedTask(Transaction& tx, const FileTransferEntity& task) {
  Assert(task.Id != 0, "storing a task without id");
  putJson(tx, KeyHelper::TaskKeyInUnfinished(task.ToRef()), task);
}

void storePendingTask(Transaction& tx, const FileTransferEntityRef& ref, std::vector<FileTransferEntityRef>& queued) {
  Assert(ref.IsValid(), "queueing an invalid task reference");
  putJson(tx, KeyHelper::TaskKeyInPending(ref), ref);
  queued.push_back(ref);
}

void deleteFromPending(Transaction& tx, const FileTransferEntityRef& ref) {
  Assert(ref.IsValid(), "unqueueing an invalid task reference");
  tx.Delete(KeyHelper::TaskKeyInPending(ref));
}

// Everything a task leaves in its queues and its resume records. The
// downloading entry stays: it is what lets a later delete-all remove the
// task's partly written temporary file.
Error deleteTaskKeys(const baseLevelDB& base, Transaction& tx, const FileTransferEntity& task) {
  FileTransferEntityRef ref = task.ToRef();
  tx.Delete(KeyHelper::TaskKeyInUnfinished(ref));
  tx.Delete(KeyHelper::TaskKeyInPending(ref));
  tx.Delete(KeyHelper::TaskKeyInRunning(ref));
  return addPrefixDeletes(base, tx, KeyHelper::TaskProgress(task.Id, task.Direction));
}

// Whether a task read from the range of `direction` can be addressed: a
// record that lost its id or names another direction is damaged and is left
// where it is rather than trusted.
bool addressable(const libs::Logger& log, const FileTransferEntity& t, const Direction& direction) {
  if (t.Id != 0 && t.Direction == direction) return true;
  log.Errorf("invalid state: damaged task record %v in the %v queue", t.String(), direction.String());
  return false;
}

void count(TaskDelResult& r, const FileTransferEntity& t) {
  if (t.IsDir()) {
    ++r.Folders;
  } else {
    ++r.Files;
    r.TotalSize += t.FileSize;
  }
}

// The writes that record the end of one run, added to a transaction.
// Sets what every recorded result carries; returns the task's reference.
FileTransferEntityRef prepareResult(FileTransferEntity& task, const TaskResult& result) {
  Assert(task.Id != 0, "recording the result of a task without id");
  const TaskState& state = result.TaskState;
  Assert(state == TaskStateFail || state == TaskStateSuccess || state == TaskStatePaused,
         "recording a task result of state " + state.String());
  task.State = state;
  task.Msg = result.Msg;
  task.FinishTime = nowUnix();
  return task.ToRef();
}

// The writes of a success (into a transaction or a plain batch): none of
// them reads anything first.
template <typename Writes>
void putSuccess(Writes& w, FileTransferEntity& task, const TaskResult& result, const FileTransferEntityRef& ref) {
  task.Success = true;
  if (task.Direction == DirectionUp) {
    task.RemoteFileId = result.RemoteFileInfo.FileID;
    task.VersionId = result.RemoteFileInfo.VersionID;
  }
  // The success entry and the log entry hold the same record: encoded once.
  Result<std::string> text = encodeJson(task);
  if (!text) AssertFail(text.error().Message());  // records always encode
  w.Put(KeyHelper::TaskKeyInSuccess(ref), *text);
  w.Put(KeyHelper::TaskLogKey(task.Id), *text);
  w.Delete(KeyHelper::TaskKeyInUnfinished(ref));
  w.Delete(KeyHelper::DownloadingKey(task.Id));
  w.Delete(KeyHelper::TaskKeyInPending(ref));
  w.Delete(KeyHelper::TaskKeyInRunning(ref));
}

void addResult(Transaction& tx, FileTransferEntity task, const TaskResult& result) {
  const FileTransferEntityRef ref = prepareResult(task, result);
  if (result.TaskState == TaskStateSuccess) {
    putSuccess(tx, task, result, ref);
    return;
  }
  ++task.Retry;
  storeUnfinishedTask(tx, task);
  deleteFromPending(tx, ref);
  tx.Delete(KeyHelper::TaskKeyInRunning(ref));
}

std::vector<uint64_t> idsOf(const std::vector<FileTransferEntity>& tasks) {
  std::vector<uint64_t> ids;
  ids.reserve(tasks.size());
  for (const FileTransferEntity& t : tasks) ids.push_back(t.Id);
  return ids;
}

bool allSucceeded(const std::vector<std::pair<FileTransferEntity, TaskResult>>& runs) {
  return std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.second.TaskState == TaskStateSuccess; });
}

}  // namespace

// --- creation and dispatch

Result<FileTransferEntity> fileTransferLevelDB::CreateTask(FileTransferEntity task) {
  auto id = base_.createUniqueIntegerFast();
  if (!id) return Fail(id.error());
  task.Id = *id;
  // Record and reference in one batch: a crash leaves both or neither.
  // Nothing is read first, so it is a plain batch rather than a transaction
  // (which would hold off every other writer while a scan stores thousands
  // of tasks). It may land between a transaction's reads and its commit;
  // that is the same as landing after the commit, since the id is new and
  // no transaction can have read or be about to write its keys.
  const FileTransferEntityRef ref = task.ToRef();
  Assert(ref.IsValid(), "creating a task without direction");
  leveldb::WriteBatch batch;
  baseLevelDB::putObjectToBatch(batch, KeyHelper::TaskKeyInUnfinished(ref), task);
  baseLevelDB::putObjectToBatch(batch, KeyHelper::TaskKeyInPending(ref), ref);
  Error e = base_.writeBatch(batch);
  noteQueued({ref});
  if (e) return Fail(e);
  return task;
}

namespace {
// Moves a task from its pending queue to its running queue. Nothing is read
// first, so a plain batch does: it is written whole or not at all, and never
// inside a transaction's read and write.
void addMarkRunning(leveldb::WriteBatch& batch, const FileTransferEntityRef& ref) {
  Assert(ref.IsValid(), "marking an invalid task reference running");
  baseLevelDB::putObjectToBatch(batch, KeyHelper::TaskKeyInRunning(ref), ref);
  batch.Delete(KeyHelper::TaskKeyInPending(ref));
}

// The id in the last 8 bytes of a queue key of `prefix` ("...|" id8).
std::optional<uint64_t> idOfKey(std::string_view prefix, std::string_view key) {
  if (key.size() != prefix.size() + 1 + 8 || !key.starts_with(prefix)) return std::nullopt;
  uint64_t id = 0;
  for (unsigned char c : key.substr(key.size() - 8)) id = (id << 8) | c;
  return id;
}
// The task a pending or running entry of `prefix` names. The value only
// repeats what the key says, so a value that does not decode, or names no
// task, is read from its key; nullopt when neither names a task.
std::optional<FileTransferEntityRef> refOfEntry(std::string_view prefix, const Direction& direction,
                                                std::string_view key, std::string_view raw) {
  FileTransferEntityRef ref;
  if (!decodeValue(raw, ref) && ref.IsValid()) return ref;
  if (auto id = idOfKey(prefix, key); id && *id != 0) return FileTransferEntityRef{direction, *id};
  return std::nullopt;
}
}  // namespace

Error fileTransferLevelDB::MarkTaskRunning(const FileTransferEntityRef& ref) {
  leveldb::WriteBatch batch;
  addMarkRunning(batch, ref);
  return base_.writeBatch(batch);
}

Result<std::vector<FileTransferEntity>> fileTransferLevelDB::TakeWaitingTasks(
    const Direction& direction, size_t limit, const std::function<TakeAnswer(FileTransferEntity&)>& take) {
  std::vector<FileTransferEntity> taken;
  if (limit == 0) return taken;
  // One walk and one write for the lot: until the write is in the store
  // none of them is taken, so a failed write leaves them all waiting.
  leveldb::WriteBatch batch;
  std::optional<uint64_t> firstSkipped;
  Result<waitingWalk> walk = walkWaiting(direction, [&](FileTransferEntity& next) {
    switch (take(next)) {
      case TakeAnswer::Stop:
        return false;
      case TakeAnswer::Skip:
        if (!firstSkipped) firstSkipped = next.Id;
        return true;
      case TakeAnswer::Take:
        break;
    }
    addMarkRunning(batch, next.ToRef());
    // A download's target is noted with its running mark rather than in a
    // write of its own when its runner starts: the entry is then there
    // before any temporary file can be, also across a crash.
    if (next.Direction == DirectionDown && next.IsFile()) batch.Put(KeyHelper::DownloadingKey(next.Id), next.LocalPath);
    taken.push_back(std::move(next));
    // Stopping here leaves the floor at the task just taken, which no
    // longer waits: still no waiting task lies below it.
    return taken.size() < limit;
  });
  if (!walk) return Fail(walk.error());
  // A task passed over still waits: the floor stays at or below it.
  if (firstSkipped) walk->at = std::min(walk->at.value_or(*firstSkipped), *firstSkipped);
  Error e;
  if (!taken.empty()) e = base_.writeBatch(batch);
  if (!walk->broken.empty()) setAsideNow(walk->broken);
  if (e) return Fail(e);
  raiseFloor(direction, *walk);
  if (taken.empty()) {
    if (walk->readErr) return Fail(walk->readErr);
    return taken;
  }
  if (walk->readErr) base_.logger().Errorf("cannot read the next waiting %v-task: %v", direction.String(), walk->readErr);
  return taken;
}

Error fileTransferLevelDB::RequeueRunningTask(const FileTransferEntityRef& ref) {
  Assert(ref.IsValid(), "requeueing an invalid task reference");
  FileTransferEntity task;
  Error e = base_.getObject(KeyHelper::TaskKeyInUnfinished(ref), task);
  if (e && !isNotFound(e)) return e;
  Transaction tx = base_.OpenTransaction();
  queuedRefs queued;
  // A task deleted meanwhile only loses its running reference.
  if (!e) storePendingTask(tx, ref, queued);
  tx.Delete(KeyHelper::TaskKeyInRunning(ref));
  Error c = tx.Commit();
  noteQueued(queued);
  return c;
}

fileTransferLevelDB::pendingStart& fileTransferLevelDB::startOf(const Direction& direction) {
  return direction == DirectionUp ? upStart_ : downStart_;
}

void fileTransferLevelDB::noteQueued(const queuedRefs& refs) {
  if (refs.empty()) return;
  std::lock_guard lk(pendingMu_);
  for (const FileTransferEntityRef& r : refs) {
    pendingStart& start = startOf(r.Direction);
    start.floor = std::min(start.floor, r.TaskId);
    ++start.queued;
  }
}

// --- entries that cannot be read

void fileTransferLevelDB::noteDamaged(brokenEntries& broken, std::string_view key, std::string_view raw,
                                      const Error& err, std::optional<FileTransferEntityRef> task) const {
  base_.logger().Errorf("invalid state: the entry %q cannot be read and is set aside: %v", key, err);
  broken.push_back(brokenEntry{std::string(key), std::string(raw), true, task});
}

void fileTransferLevelDB::setAside(Transaction& tx, const brokenEntries& broken) {
  for (const brokenEntry& b : broken) {
    // Only what is still there as it was read: an entry written anew since
    // is sound.
    std::string now;
    if (tx.Get(b.key, &now) || now != b.raw) continue;
    if (b.keep) tx.Put(KeyHelper::DamagedKey(b.key), b.raw);
    tx.Delete(b.key);
    if (b.task && b.task->IsValid()) {
      // A task whose record is gone can neither wait nor run.
      tx.Delete(KeyHelper::TaskKeyInPending(*b.task));
      tx.Delete(KeyHelper::TaskKeyInRunning(*b.task));
    }
  }
}

void fileTransferLevelDB::setAsideNow(const brokenEntries& broken) {
  if (broken.empty()) return;
  Transaction tx = base_.OpenTransaction();
  setAside(tx, broken);
  if (Error e = tx.Commit()) base_.logger().Errorf("fail to set aside %v unreadable entries: %v", broken.size(), e);
}

Error fileTransferLevelDB::walkTasks(std::string_view prefix, brokenEntries& broken,
                                     const std::function<Error(std::string_view, FileTransferEntity&)>& fn) const {
  // A queue of tasks keeps each task under its own id; the log under the
  // id's complement, which names no task to unqueue.
  const bool queue = std::string_view(prefix).starts_with("$task|");
  return base_.walk(prefix, [&](std::string_view key, std::string_view raw) -> Error {
    FileTransferEntity t;
    if (Error e = decodeValue(raw, t)) {
      std::optional<FileTransferEntityRef> task;
      if (queue) {
        const std::string_view dir = prefix.substr(std::string_view("$task|").size());
        if (auto id = idOfKey(prefix, key)) task = FileTransferEntityRef{Direction(std::string(dir.substr(0, dir.find('|')))), *id};
      }
      noteDamaged(broken, key, raw, e, task);
      return {};
    }
    return fn(key, t);
  });
}

Result<FileTransferEntity> fileTransferLevelDB::getTaskOrZero(const std::string& key,
                                                              std::optional<FileTransferEntityRef> task) {
  std::string raw;
  Error e = base_.getRaw(key, &raw);
  if (isNotFound(e)) return FileTransferEntity{};
  if (e) return Fail(e);
  FileTransferEntity t;
  if (Error d = decodeValue(raw, t)) {
    brokenEntries broken;
    noteDamaged(broken, key, raw, d, task);
    setAsideNow(broken);
    return FileTransferEntity{};
  }
  return t;
}

Result<fileTransferLevelDB::waitingWalk> fileTransferLevelDB::walkWaiting(
    const Direction& direction, const std::function<bool(FileTransferEntity&)>& visit) {
  // The walk begins at the floor. Whoever raises the floor afterwards may do
  // so only when no pending key was written meanwhile: a key written after
  // the walk's view of the store was taken is not in that view, and
  // noteQueued, which runs after such a write, has lowered the floor for it.
  waitingWalk walk;
  uint64_t from = 0;
  {
    std::lock_guard lk(pendingMu_);
    from = startOf(direction).floor;
    walk.queuedBefore = startOf(direction).queued;
  }
  const std::string prefix = KeyHelper::TaskPrefixKey(direction, TaskQueuePending);
  // From the very start of the range until a walk has found where tasks
  // wait, so that a key of any form is met at least once.
  const std::string fromKey = from == 0 ? prefix : KeyHelper::TaskKeyInPending({direction, from});
  std::string record;
  Error err = base_.walkAlong(prefix, fromKey,
                         [&](std::string_view key, std::string_view raw, baseLevelDB::orderedReader& records) -> Error {
                           std::optional<FileTransferEntityRef> named = refOfEntry(prefix, direction, key, raw);
                           if (!named) {
                             base_.logger().Errorf("invalid state: task-ref is empty of key %v", key);
                             walk.broken.push_back(brokenEntry{std::string(key), std::string(raw), true});
                             return {};
                           }
                           const FileTransferEntityRef ref = *named;
                           FileTransferEntity found;
                           const std::string recordKey = KeyHelper::TaskKeyInUnfinished(ref);
                           // The records lie in the same id order as the
                           // references: one reader steps along them.
                           Error e = records.get(recordKey, &record);
                           if (isNotFound(e)) {
                             base_.logger().Errorf("task missing: %v", ref.String());
                             walk.broken.push_back(brokenEntry{std::string(key), std::string(raw)});
                             return {};
                           }
                           if (!e) {
                             if (Error d = decodeValue(record, found)) {
                               noteDamaged(walk.broken, recordKey, record, d, ref);
                               return {};
                             }
                             if (found.Id != ref.TaskId || found.Direction != ref.Direction) {
                               base_.logger().Errorf("invalid state: task %v stored under %v", found.String(),
                                                     ref.String());
                               walk.broken.push_back(brokenEntry{std::string(key), std::string(raw)});
                               return {};
                             }
                             if (visit(found)) return {};
                           }
                           walk.readErr = e;
                           // A key of another form: stay where the walk began.
                           walk.at = idOfKey(prefix, key).value_or(from);
                           return baseLevelDB::errStopWalk;
                         });
  if (err) return Fail(err);
  return walk;
}

void fileTransferLevelDB::raiseFloor(const Direction& direction, const waitingWalk& walk) {
  std::lock_guard lk(pendingMu_);
  pendingStart& start = startOf(direction);
  if (start.queued == walk.queuedBefore) {
    // Nothing waits when the walk ran to the end; the next key written
    // lowers the floor again.
    start.floor = std::max(start.floor, walk.at.value_or(std::numeric_limits<uint64_t>::max()));
  }
}

Result<FileTransferEntity> fileTransferLevelDB::getOneWaitingTask(const Direction& direction) {
  FileTransferEntity found;
  Result<waitingWalk> walk = walkWaiting(direction, [&](FileTransferEntity& t) {
    found = std::move(t);
    return false;
  });
  if (!walk) return Fail(walk.error());
  setAsideNow(walk->broken);
  raiseFloor(direction, *walk);
  if (walk->readErr) return Fail(walk->readErr);
  return found;
}

Error fileTransferLevelDB::ProcessTask(FileTransferEntity task, const TaskResult& result) {
  // One batch: a crash in between must not leave the task both succeeded and
  // waiting to run again. A success reads nothing first, so it is a plain
  // batch (it never lands inside a transaction's read and write), built
  // before it waits for its turn.
  if (result.TaskState == TaskStateSuccess) {
    const FileTransferEntityRef ref = prepareResult(task, result);
    leveldb::WriteBatch batch;
    putSuccess(batch, task, result, ref);
    return base_.writeBatch(batch);
  }
  Transaction tx = base_.OpenTransaction();
  addResult(tx, std::move(task), result);
  return tx.Commit();
}

Error fileTransferLevelDB::ProcessTasks(const std::vector<std::pair<FileTransferEntity, TaskResult>>& runs) {
  if (allSucceeded(runs)) {
    leveldb::WriteBatch batch;
    for (auto [task, result] : runs) {
      const FileTransferEntityRef ref = prepareResult(task, result);
      putSuccess(batch, task, result, ref);
    }
    return base_.writeBatch(batch);
  }
  Transaction tx = base_.OpenTransaction();
  for (const auto& [task, result] : runs) addResult(tx, task, result);
  return tx.Commit();
}

Result<int64_t> fileTransferLevelDB::RestoreRunningTask() {
  // The running references are moved, not copied: afterwards a running
  // reference always means a runner of this process holds the task.
  Transaction tx = base_.OpenTransaction();
  queuedRefs queued;
  brokenEntries broken;
  int64_t n = 0;
  for (const Direction& d : {DirectionUp, DirectionDown}) {
    const std::string prefix = KeyHelper::TaskPrefixKey(d, TaskQueueRunning);
    Error err = base_.walk(prefix, [&](std::string_view key, std::string_view raw) -> Error {
                             std::optional<FileTransferEntityRef> ref = refOfEntry(prefix, d, key, raw);
                             if (!ref) {
                               base_.logger().Errorf("invalid state: task-ref is empty of key %v", key);
                               broken.push_back(brokenEntry{std::string(key), std::string(raw), true});
                               return {};
                             }
                             tx.Delete(key);
                             storePendingTask(tx, *ref, queued);
                             ++n;
                             return {};
                           });
    if (err) return Fail(err);
  }
  setAside(tx, broken);
  Error e = tx.Commit();
  noteQueued(queued);
  if (e) return Fail(e);
  return n;
}

Result<std::vector<uint64_t>> fileTransferLevelDB::RunningTaskIds(const Direction& direction) {
  std::vector<uint64_t> ids;
  Error err = base_.walk(KeyHelper::TaskPrefixKey(direction, TaskQueueRunning),
                         [&](std::string_view, std::string_view raw) -> Error {
                           FileTransferEntityRef ref;
                           if (Error e = decodeValue(raw, ref)) return e;
                           if (ref.IsValid()) ids.push_back(ref.TaskId);
                           return {};
                         });
  if (err) return Fail(err);
  return ids;
}

Result<FileTransferUnfinishedStatistic> fileTransferLevelDB::GetUnfinishedStatistic(const Direction& direction) {
  FileTransferUnfinishedStatistic s;
  brokenEntries broken;
  Error err = walkTasks(KeyHelper::TaskPrefixKeyOfUnfinished(direction), broken,
                        [&](std::string_view, FileTransferEntity& t) -> Error {
                          if (t.IsDir()) {
                            ++s.RemainFolds;
                          } else {
                            ++s.RemainFiles;
                            s.RemainSize += t.FileSize;
                          }
                          return {};
                        });
  // Set aside first: a task whose record is gone no longer waits either.
  setAsideNow(broken);
  if (err) return Fail(err);
  err = base_.walk(KeyHelper::TaskPrefixKey(direction, TaskQueuePending), [&](std::string_view, std::string_view) {
    ++s.WaitingCount;
    return Error();
  });
  if (err) return Fail(err);
  return s;
}

Result<FileTransferEntity> fileTransferLevelDB::GetTaskFromUnfinished(const FileTransferEntityRef& ref) {
  return getTaskOrZero(KeyHelper::TaskKeyInUnfinished(ref), ref);
}

Result<FileTransferEntity> fileTransferLevelDB::GetParentUploadTask(uint64_t taskId) {
  // The success entry is a copy of the log's; setting it aside leaves the
  // task to the unfinished queue's answer (a parent that is not found).
  return getTaskOrZero(KeyHelper::TaskKeyInSuccess({DirectionUp, taskId}), std::nullopt);
}

Result<FileTransferInfo> fileTransferLevelDB::GetFileTransferInfo() {
  FileTransferInfo info{FileTransferStateRunning, FileTransferStateRunning};
  Error e = base_.getObject(KeyHelper::FileTransferInfo(), info);
  if (e && !isNotFound(e)) return Fail(e);
  return info;
}

Error fileTransferLevelDB::SetFileTransferState(const Direction& direction, const FileTransferState& state) {
  // A store without a record runs both directions; naming one must not
  // leave the other with no state at all.
  Transaction tx = base_.OpenTransaction();
  FileTransferInfo info{FileTransferStateRunning, FileTransferStateRunning};
  Error e = baseLevelDB::getJsonTx(tx, KeyHelper::FileTransferInfo(), info);
  if (e && !isNotFound(e)) return e;
  (direction == DirectionUp ? info.UploadState : info.DownloadState) = state;
  putJson(tx, KeyHelper::FileTransferInfo(), info);
  return tx.Commit();
}

// --- bundles

Result<std::vector<FileTransferEntity>> fileTransferLevelDB::TryTakeSiblingsAndDescendantUploadTask(
    const PrepareBundleUploadInput& input) {
  std::set<uint64_t> parents = {input.ParentTaskId, input.TaskId};
  const size_t limit = static_cast<size_t>(PrepareBundleUploadInput::TakeLimit(input.FileLimit));
  constexpr int64_t kBundleBytes = 100LL * 1024 * 1024;
  int64_t total = input.CurrentSize;
  std::vector<FileTransferEntity> taken;
  // One walk over the waiting uploads and one transaction that marks every
  // taken task running: no other writer changes the queue between the walk
  // and the marks, and until the commit none of them is taken, so a failed
  // write leaves them all waiting. The walk itself writes nothing: what it
  // found broken is set aside in this same transaction.
  Transaction tx = base_.OpenTransaction();
  Result<waitingWalk> walk = walkWaiting(DirectionUp, [&](FileTransferEntity& next) {
    if (taken.size() >= limit || !next.IsValid() || !parents.contains(next.ParentTaskId)) return false;
    if (total + next.FileSize >= kBundleBytes) return false;
    const FileTransferEntityRef ref = next.ToRef();
    putJson(tx, KeyHelper::TaskKeyInRunning(ref), ref);
    deleteFromPending(tx, ref);
    total += next.FileSize;
    parents.insert(next.Id);
    taken.push_back(std::move(next));
    return true;
  });
  if (!walk) {
    base_.logger().Errorf("bundle: cannot read the next waiting upload: %v", walk.error());
    return std::vector<FileTransferEntity>{};
  }
  if (walk->readErr) base_.logger().Errorf("bundle: cannot read the next waiting upload: %v", walk->readErr);
  if (taken.empty() && walk->broken.empty()) return taken;
  setAside(tx, walk->broken);
  Error c = tx.Commit();
  if (c) {
    base_.logger().Errorf("bundle: fail to mark %v tasks running: %v", taken.size(), c);
    return std::vector<FileTransferEntity>{};
  }
  raiseFloor(DirectionUp, *walk);
  return taken;
}

Result<TaskProcessInfo> fileTransferLevelDB::ProcessSuccessBundleUpload(
    const std::vector<BundleUploadItemResult>& items) {
  TaskProcessInfo info;
  for (const BundleUploadItemResult& item : items) {
    TaskResult r{TaskStateSuccess, "", item.RemoteFileInfo};
    if (Error e = ProcessTask(item.OriginTask, r)) {
      base_.logger().Errorf("fail to process task %v: %v", item.OriginTask.String(), e);
    }
    ++(item.OriginTask.IsDir() ? info.SuccessFolderCount : info.SuccessFileCount);
  }
  return info;
}

Result<TaskProcessInfo> fileTransferLevelDB::ProcessFailBundleUpload(
    const std::vector<BundleUploadItemResult>& items, const std::string& errMsg,
    const std::function<void(const FileTransferEntity&)>& onFailed) {
  TaskProcessInfo info;
  for (const BundleUploadItemResult& item : items) {
    TaskResult r{TaskStateFail, errMsg, {}};
    if (Error e = ProcessTask(item.OriginTask, r)) {
      base_.logger().Errorf("fail to process task %v: %v", item.OriginTask.String(), e);
    }
    if (item.OriginTask.IsDir()) {
      ++info.FailFolderCount;
    } else {
      ++info.FailFileCount;
      info.FailFileSizeSum += item.OriginTask.FileSize;
    }
    if (onFailed) onFailed(item.OriginTask);
  }
  return info;
}

// --- listing, retry, pause, resume, delete

namespace {
// The direction a task record of the log names, read from its text: this
// store writes it once, as "Direction":"up" or "Direction":"down". Inside a
// string every quote is escaped, so an unescaped `"direction":` in any case
// is a key. nullopt when the text is of any other form (a second such key,
// an escape in the value): the caller then decodes the record.
std::optional<std::string_view> directionOfRecord(std::string_view raw) {
  static constexpr std::string_view kKey = "\"direction\":";
  std::optional<size_t> at;
  for (size_t i = raw.find('"'); i != std::string_view::npos && i + kKey.size() <= raw.size();
       i = raw.find('"', i + 1)) {
    size_t k = 1;
    while (k < kKey.size() && std::tolower(static_cast<unsigned char>(raw[i + k])) == kKey[k]) ++k;
    if (k < kKey.size()) continue;
    if (at) return std::nullopt;
    at = i;
  }
  if (!at || raw.substr(*at, kKey.size()) != "\"Direction\":") return std::nullopt;
  std::string_view rest = raw.substr(*at + kKey.size());
  if (!rest.starts_with('"')) return std::nullopt;
  rest.remove_prefix(1);
  const size_t end = rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = rest.substr(0, end);
  if (value.find('\\') != std::string_view::npos) return std::nullopt;
  return value;
}
}  // namespace

Result<std::vector<FileTransferEntity>> fileTransferLevelDB::ListTasks(const Direction& direction,
                                                                       const TaskQueue& queue, int offset,
                                                                       int limit) {
  const bool log = queue == TaskQueueSuccess;
  // The pending and running queues hold references: the listing shows the
  // tasks they name.
  const bool refs = queue == TaskQueuePending || queue == TaskQueueRunning;
  const std::string prefix = log ? KeyHelper::TaskLogPrefixKey() : KeyHelper::TaskPrefixKey(direction, queue);
  std::vector<FileTransferEntity> out;
  brokenEntries broken;
  int64_t n = 0;
  int remaining = limit;
  std::string record;
  Error err = base_.walkAlong(
      prefix, prefix, [&](std::string_view key, std::string_view raw, baseLevelDB::orderedReader& records) -> Error {
        // The entries before the offset are only counted, not decoded: a
        // page far down a long log would otherwise decode every record
        // above it. A damaged record among them counts as an entry; a
        // listing that reaches it decodes it and sets it aside.
        const bool skipped = n < offset;
        if (skipped && !refs) {
          if (!log || direction.empty()) {
            ++n;
            return {};
          }
          if (std::optional<std::string_view> named = directionOfRecord(raw)) {
            if (*named == direction.String()) ++n;
            return {};
          }
        }
        FileTransferEntity t;
        if (refs) {
          // A reference that names no task is left to dispatch, which heals it.
          std::optional<FileTransferEntityRef> named = refOfEntry(prefix, direction, key, raw);
          if (!named) return {};
          const FileTransferEntityRef ref = *named;
          const std::string recordKey = KeyHelper::TaskKeyInUnfinished(ref);
          Error e = records.get(recordKey, &record);
          if (isNotFound(e)) return {};
          if (e) return e;
          if (skipped) {
            ++n;
            return {};
          }
          if (Error d = decodeValue(record, t)) {
            noteDamaged(broken, recordKey, record, d, ref);
            return {};
          }
        } else if (Error d = decodeValue(raw, t)) {
          std::optional<FileTransferEntityRef> task;
          if (!log) {
            if (auto id = idOfKey(prefix, key)) task = FileTransferEntityRef{direction, *id};
          }
          noteDamaged(broken, key, raw, d, task);
          return {};
        }
        // The log holds both directions; a listing is of one.
        if (log && !direction.empty() && t.Direction != direction) return {};
        if (n++ < offset) return {};
        if (remaining <= 0) return baseLevelDB::errStopWalk;
        out.push_back(std::move(t));
        --remaining;
        return {};
      });
  setAsideNow(broken);
  if (err) return Fail(err);
  return out;
}

Result<std::vector<FileTransferEntity>> fileTransferLevelDB::getAllDescendentTaskInUnfinished(
    const FileTransferEntityRef& ref, brokenEntries& broken) {
  std::set<uint64_t> parents = {ref.TaskId};
  std::vector<FileTransferEntity> out;
  Error err = walkTasks(KeyHelper::TaskPrefixKeyOfUnfinished(ref.Direction), broken,
                        [&](std::string_view, FileTransferEntity& t) -> Error {
                          if (!addressable(base_.logger(), t, ref.Direction)) return {};
                          if (t.Id == ref.TaskId || !parents.contains(t.ParentTaskId)) return {};
                          if (t.IsDir()) parents.insert(t.Id);
                          out.push_back(std::move(t));
                          return {};
                        });
  if (err) return Fail(err);
  return out;
}

Result<RetryResult> fileTransferLevelDB::SetRetryTask(const FileTransferEntityRef& ref) {
  Transaction tx = base_.OpenTransaction();
  FileTransferEntity task;
  Error e = baseLevelDB::getJsonTx(tx, KeyHelper::TaskKeyInUnfinished(ref), task);
  if (isNotFound(e)) return Fail("not found");
  if (e) return Fail(e);
  task.Id = ref.TaskId;  // the key names the task, whatever the record says
  task.Direction = ref.Direction;
  // A task that a runner holds right now is left to it, the task itself
  // as its descendants: queued again it would meet its own runner.
  auto running = runningTaskIds(ref.Direction);
  if (!running) return Fail(running.error());
  RetryResult result;
  queuedRefs queued;
  brokenEntries broken;

  if (task.IsDir()) {
    auto descendants = getAllDescendentTaskInUnfinished(ref, broken);
    if (!descendants) return Fail(descendants.error());
    for (FileTransferEntity& d : *descendants) {
      if (running->contains(d.Id)) continue;
      d.State = TaskStateWaiting;
      d.Msg.clear();
      storeUnfinishedTask(tx, d);
      storePendingTask(tx, d.ToRef(), queued);
      result.Tasks.push_back(std::move(d));
    }
  }
  if (!running->contains(task.Id)) {
    ++task.Retry;
    task.State = TaskStateWaiting;
    task.Msg.clear();
    storeUnfinishedTask(tx, task);
    storePendingTask(tx, task.ToRef(), queued);
    result.Tasks.insert(result.Tasks.begin(), task);
  }
  setAside(tx, broken);
  Error c = tx.Commit();
  noteQueued(queued);
  if (c) return Fail(c);
  return result;
}

Result<TaskDelResult> fileTransferLevelDB::pauseOrDelete(const FileTransferEntityRef& ref, bool del) {
  Transaction tx = base_.OpenTransaction();
  FileTransferEntity task;
  Error e = baseLevelDB::getJsonTx(tx, KeyHelper::TaskKeyInUnfinished(ref), task);
  if (isNotFound(e)) return TaskDelResult{};
  if (e) return Fail(e);
  task.Id = ref.TaskId;  // the key names the task, whatever the record says
  task.Direction = ref.Direction;

  std::vector<FileTransferEntity> subtree = {task};
  brokenEntries broken;
  if (task.IsDir()) {
    auto descendants = getAllDescendentTaskInUnfinished(ref, broken);
    if (!descendants) return Fail(descendants.error());
    for (FileTransferEntity& d : *descendants) subtree.push_back(std::move(d));
  }
  TaskDelResult result;
  for (FileTransferEntity& t : subtree) {
    if (del) {
      if (Error d = deleteTaskKeys(base_, tx, t)) return Fail(d);
      t.State = TaskStateDeleted;
    } else {
      // The running reference stays: the transfer manager cancels the runner
      // and records its end itself.
      t.State = TaskStatePaused;
      storeUnfinishedTask(tx, t);
      deleteFromPending(tx, t.ToRef());
    }
    count(result, t);
    result.Tasks.push_back(std::move(t));
  }
  setAside(tx, broken);
  if (Error c = tx.Commit()) return Fail(c);
  return result;
}

Result<TaskPauseResult> fileTransferLevelDB::PauseTask(const FileTransferEntityRef& ref) {
  return pauseOrDelete(ref, false);
}

Result<TaskDelResult> fileTransferLevelDB::DelTask(const FileTransferEntityRef& ref) {
  return pauseOrDelete(ref, true);
}

Error fileTransferLevelDB::PauseAllTask(const Direction& direction, const std::string& msg) {
  Transaction tx = base_.OpenTransaction();
  brokenEntries broken;
  Error err = walkTasks(KeyHelper::TaskPrefixKeyOfUnfinished(direction), broken,
                        [&](std::string_view, FileTransferEntity& t) -> Error {
                          if (!addressable(base_.logger(), t, direction)) return {};
                          if (t.State == TaskStateWaiting) {
                            t.State = TaskStatePaused;
                            t.Msg = msg;
                            storeUnfinishedTask(tx, t);
                          }
                          deleteFromPending(tx, t.ToRef());
                          return {};
                        });
  if (err) return err;
  setAside(tx, broken);
  return tx.Commit();
}

Result<std::set<uint64_t>> fileTransferLevelDB::runningTaskIds(const Direction& direction) {
  std::set<uint64_t> running;
  const std::string prefix = KeyHelper::TaskPrefixKey(direction, TaskQueueRunning);
  Error err = base_.walk(prefix, [&](std::string_view key, std::string_view raw) -> Error {
    if (auto r = refOfEntry(prefix, direction, key, raw)) running.insert(r->TaskId);
    return {};
  });
  if (err) return Fail(err);
  return running;
}

Error fileTransferLevelDB::resumeTask(const Direction& direction, const TaskState& state) {
  Assert(state == TaskStateFail || state == TaskStatePaused, "resuming tasks of state " + state.String());
  Transaction tx = base_.OpenTransaction();
  // A task that a runner still holds (paused while it runs, its end not yet
  // recorded) is left to that runner: queued again it would run twice.
  auto running = runningTaskIds(direction);
  if (!running) return running.error();
  queuedRefs queued;
  brokenEntries broken;
  Error err = walkTasks(KeyHelper::TaskPrefixKeyOfUnfinished(direction), broken,
                        [&](std::string_view, FileTransferEntity& t) -> Error {
                          if (t.State != state) return {};
                          if (running->contains(t.Id)) return {};
                          if (!addressable(base_.logger(), t, direction)) return {};
                          t.State = TaskStateWaiting;
                          t.Msg.clear();
                          storeUnfinishedTask(tx, t);
                          storePendingTask(tx, t.ToRef(), queued);
                          return {};
                        });
  if (err) return err;
  setAside(tx, broken);
  Error c = tx.Commit();
  noteQueued(queued);
  return c;
}

Error fileTransferLevelDB::DelAllUploadTask() {
  Transaction tx = base_.OpenTransaction();
  if (Error e = addPrefixDeletes(base_, tx, KeyHelper::TaskPrefixKeyOfDirection(DirectionUp))) return e;
  if (Error e = addPrefixDeletes(base_, tx, KeyHelper::TaskProgressPrefixOfDirection(DirectionUp))) return e;
  return tx.Commit();
}

Result<std::vector<std::string>> fileTransferLevelDB::DelAllDownloadTask() {
  Transaction tx = base_.OpenTransaction();
  std::vector<std::string> paths;
  Error err = base_.walk(KeyHelper::DownloadingPrefixKey(), [&](std::string_view key, std::string_view raw) -> Error {
    paths.emplace_back(raw);
    tx.Delete(key);
    return {};
  });
  if (err) return Fail(err);
  if (Error e = addPrefixDeletes(base_, tx, KeyHelper::TaskPrefixKeyOfDirection(DirectionDown))) return Fail(e);
  if (Error e = addPrefixDeletes(base_, tx, KeyHelper::TaskProgressPrefixOfDirection(DirectionDown))) return Fail(e);
  if (Error c = tx.Commit()) return Fail(c);
  return paths;
}

Error fileTransferLevelDB::DelLogs() {
  Error e = base_.deleteWithPrefix(KeyHelper::TaskLogPrefixKey());
  if (e) base_.logger().Errorf("fail to del task-log: %v", e);
  return e;
}

// --- resume records

Error fileTransferLevelDB::StoreUpload(uint64_t taskId, const Upload& record) {
  return base_.putObject(KeyHelper::TaskProgress(taskId, DirectionUp), record);
}

Error fileTransferLevelDB::StoreDownload(uint64_t taskId, const Download& record) {
  return base_.putObject(KeyHelper::TaskProgress(taskId, DirectionDown), record);
}

Error fileTransferLevelDB::StoreS3etag(uint64_t taskId, const S3etag& part) {
  return base_.putObject(KeyHelper::S3Etag(taskId, part.MultipartIndex), part);
}

Result<TaskProgressDB::UploadWithParts> fileTransferLevelDB::GetUpload(uint64_t taskId) {
  UploadWithParts out;
  Error e = base_.getObject(KeyHelper::TaskProgress(taskId, DirectionUp), out.Upload);
  if (isNotFound(e)) return UploadWithParts{};
  if (e) return Fail(e);
  if (Error w = base_.GetArrays(KeyHelper::S3EtagPrefix(taskId) + "|", out.Parts)) return Fail(w);
  return out;
}

Result<Download> fileTransferLevelDB::GetDownload(uint64_t taskId) {
  return getOrZero<Download>(base_, KeyHelper::TaskProgress(taskId, DirectionDown));
}

Error fileTransferLevelDB::DeleteUpload(uint64_t taskId) {
  // The parts' keys begin with the record's key.
  return base_.deleteWithPrefix(KeyHelper::TaskProgress(taskId, DirectionUp));
}

Error fileTransferLevelDB::DeleteDownload(uint64_t taskId) {
  // A download below the resume step never stored a record.
  return deleteIfStored(base_, KeyHelper::TaskProgress(taskId, DirectionDown));
}

void fileTransferLevelDB::StoreDownloadingFile(uint64_t taskId, const std::string& path) {
  if (Error e = base_.putRaw(KeyHelper::DownloadingKey(taskId), path)) {
    base_.logger().Errorf("fail to store downloading file of task %v: %v", taskId, e);
  }
}

// --- accepted requests

Error fileTransferLevelDB::StoreScanSession(uint64_t id, const std::string& record) {
  return base_.putRaw(KeyHelper::ScanSessionKey(id), record);
}

Error fileTransferLevelDB::StoreScanProgress(uint64_t id, const std::string& progress) {
  return base_.putRaw(KeyHelper::ScanProgressKey(id), progress);
}

Error fileTransferLevelDB::DeleteScanSession(uint64_t id) {
  leveldb::WriteBatch batch;
  batch.Delete(KeyHelper::ScanSessionKey(id));
  batch.Delete(KeyHelper::ScanProgressKey(id));
  return base_.writeBatch(batch);
}

Result<std::vector<FileTransferDB::KeptScanSession>> fileTransferLevelDB::ListScanSessions() {
  // The id in a key of the form prefix id8.
  auto idOf = [this](std::string_view prefix, std::string_view key) -> std::optional<uint64_t> {
    if (key.size() != prefix.size() + 8) {
      base_.logger().Errorf("invalid state: damaged scan-session key %v", key);
      return std::nullopt;
    }
    uint64_t id = 0;
    for (unsigned char c : key.substr(prefix.size())) id = (id << 8) | c;
    return id;
  };
  std::map<uint64_t, std::string> progress;
  const std::string progressPrefix = KeyHelper::ScanProgressPrefixKey();
  Error err = base_.walk(progressPrefix, [&](std::string_view key, std::string_view raw) -> Error {
    if (auto id = idOf(progressPrefix, key)) progress[*id] = std::string(raw);
    return {};
  });
  if (err) return Fail(err);
  std::vector<KeptScanSession> out;
  const std::string prefix = KeyHelper::ScanSessionPrefixKey();
  err = base_.walk(prefix, [&](std::string_view key, std::string_view raw) -> Error {
    auto id = idOf(prefix, key);
    if (!id) return {};
    KeptScanSession kept{*id, std::string(raw), {}};
    if (auto p = progress.find(*id); p != progress.end()) kept.Progress = std::move(p->second);
    out.push_back(std::move(kept));
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<std::shared_ptr<fileTransferLevelDB>> newFileTransferDb(const std::string& path, const OpenOptions& opts) {
  auto base = newBaseLevelDb(path, "fileTransfer", opts);
  if (!base) return Fail(base.error());
  // The first request after the start then stores its record without
  // waiting for a synced write of the id counter, which can take a long
  // while when the disk is busy. Should it fail, the first id tries again.
  if (Error e = base->reserveUniqueIntegersFast()) {
    base->logger().Errorf("fail to reserve task ids: %v", e);
  }
  return std::make_shared<fileTransferLevelDB>(std::move(*base));
}

}  // namespace orvane::sync::db
