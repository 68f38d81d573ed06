/*
 * Keeps sync tasks, sessions, transfer resume records and uploaded-part tags in one SQLite file.
 * Static table descriptions drive both the schema upgrade and the mapping between rows and
 * records, while the raw SQL beside them repeats the same column names in snake case. A normal
 * open upgrades the tables and adds the path index before the repository object exists; an open
 * for migration skips that. A task is inserted as given, claimed by GetOneTask inside a
 * transaction, and closed by TaskSuccess or TaskFail. The success of a directory's task is what
 * releases the tasks below it.
 */
#include "internal/pkg/sync/db/sqlite_task_repo.h"

#include <unordered_map>

#include "internal/pkg/sync/db/sqlite_tables.h"
#include "internal/pkg/win/platform.h"

namespace orvane::sync::db {

namespace {

// The reading half of a text column: the member pointer is captured by value, so the returned
// function stays valid after this call ends.
template <typename V>
std::function<std::string(const Task&)> textOf(V TaskMetadata::*m) {
  return [m](const Task& t) { return (t.Meta.*m).String(); };
}
// The writing half, used when a row is loaded; V must be constructible from a string and should
// accept what its own String() gives, or a stored value would not survive a round trip.
template <typename V>
std::function<void(Task&, std::string)> setText(V TaskMetadata::*m) {
  return [m](Task& t, std::string v) { t.Meta.*m = V(std::move(v)); };
}

// Built once, on the first call; C++ makes that initialisation thread-safe. The extra-attribute
// members of TaskMetadata have no column, so they are lost on storing. Column names turn into
// snake case ("LocalModTime" is local_mod_time), so renaming one here means changing the SQL
// strings below too.
const Table<Task>& taskTable() {
  static const Table<Task> t = [] {
    using M = TaskMetadata;
    Table<Task> t("task");
    t.AutoKey("Id", &Task::Id)
        .Col("Path", &Task::Meta, &M::Path)
        .Col("Name", &Task::Meta, &M::Name)
        .Col("Size", &Task::Meta, &M::Size)
        .Col("FileType", &Task::Meta, &M::FileType)
        .Col("Hash", &Task::Meta, &M::Hash)
        .Col("Inode", &Task::Meta, &M::Inode)
        .Col("LocalModTime", &Task::Meta, &M::LocalModTime)
        .Col("FileID", &Task::Meta, &M::FileID)
        .Col("VersionID", &Task::Meta, &M::VersionID)
        .Col("RemoteModTime", &Task::Meta, &M::RemoteModTime)
        .Col("Encrypt", &Task::Meta, &M::Encrypt)
        .Col("KeyId", &Task::Meta, &M::KeyId)
        .Col("EncryptionKey", &Task::Meta, &M::EncryptionKey)
        .Custom<std::string>("Instruction", "varchar(255)", textOf(&M::Instruction), setText(&M::Instruction))
        .Custom<std::string>("Direction", "varchar(255)", textOf(&M::Direction), setText(&M::Direction))
        .Col("AutoRename", &Task::Meta, &M::AutoRename)
        .Custom<std::string>("Status", "varchar(255)", textOf(&M::Status), setText(&M::Status))
        .Col("Msg", &Task::Meta, &M::Msg);
    return t;
  }();
  return t;
}

// The growing key doubles as the age of a session: RestoreLastSession takes the highest id as the
// latest.
const Table<SessionRecord>& sessionTable() {
  static const Table<SessionRecord> t = [] {
    using S = SessionRecord;
    Table<S> t("sync_session");
    t.AutoKey("Id", &S::Id)
        .Col("FolderId", &S::FolderId)
        .Col("LocalRootPath", &S::LocalRootPath)
        .Col("RemoteRootPath", &S::RemoteRootPath)
        .Col("RemoteRootFileId", &S::RemoteRootFileId)
        .Col("DiscoveryFinish", &S::DiscoveryFinish)
        .Col("PropagateFinish", &S::PropagateFinish)
        .Col("CreateTime", &S::CreateTime);
    return t;
  }();
  return t;
}

// The fields of the embedded Upload become plain columns of this table, after task_id and from_to.
// The helper changes t in place, so its call order sets the column order.
const Table<UploadTask>& uploadTaskTable() {
  static const Table<UploadTask> t = [] {
    Table<UploadTask> t("upload_task");
    t.AutoKey("TaskId", &UploadTask::TaskId).Col("FromTo", &UploadTask::FromTo);
    addUploadColumns(t, &UploadTask::Upload);
    return t;
  }();
  return t;
}

// There is no from_to column here, so a download record can be found by its task id only.
const Table<DownloadTask>& downloadTaskTable() {
  static const Table<DownloadTask> t = [] {
    Table<DownloadTask> t("download_task");
    t.AutoKey("TaskId", &DownloadTask::TaskId);
    addDownloadColumns(t, &DownloadTask::Download);
    return t;
  }();
  return t;
}

// A task waits for every ancestor directory that has a task of its own
// until that task has succeeded, so nothing is put into a directory that is
// not there yet. The ancestors of "a/b/c" are the tasks whose path is
// exactly "a" or "a/b" (the text before each "/", when not empty); they are
// looked up through the index on the path, one by one.
const char* const kWaitingTasks = "SELECT \"id\", \"path\" FROM \"task\" WHERE coalesce(\"status\", '') = 'wait' ORDER BY \"id\"";
// One unfinished row is enough to block, hence LIMIT 1. With two tasks for "a", one succeeded and
// one failed, the failed row is found and "a" still blocks. The coalesce makes a NULL status count
// as unfinished.
const char* const kUnfinishedAtPath =
    "SELECT 1 FROM \"task\" WHERE \"path\" = ? AND coalesce(\"status\", '') <> 'success' LIMIT 1";
// Serves the ancestor lookups, which would otherwise scan the task table each time. IF NOT EXISTS
// lets it run at every normal open.
const char* const kPathIndex = "CREATE INDEX IF NOT EXISTS \"idx_task_path\" ON \"task\" (\"path\")";

// Shared by the count and the migration pages. Without the coalesce, a NULL status compared with
// 'success' gives NULL and the row would be left out.
const char* const kNotSucceeded = "coalesce(\"status\", '') <> 'success'";

Result<std::shared_ptr<taskRepoImpl>> openTaskRepo(const std::string& dbPath, bool migration) {
  auto db = sqlDb::Open(dbPath, sqlDb::Options{.privateCopy = migration});
  if (!db) {
    libs::NewLogger("DB").Errorf("打开数据库失败: path: %v, error: %v", dbPath, db.error());
    return Fail(db.error());
  }
  if (!migration) {
    // Failing to hide the file is only logged; the store works without it.
    if (Error e = win::CurrentPlatform()->SetHidden(dbPath, true)) {
      libs::NewLogger("TaskRepo").Warningf("设置数据库'%v'的隐藏属性失败: %v", dbPath, e);
    }
    // The first table that fails ends the upgrade, and its error is what the caller gets.
    Error err = (*db)->Do([](sqlConn& c) -> Error {
      for (const TableSchema* t : {&taskTable().schema(), &sessionTable().schema(), &uploadTaskTable().schema(),
                                   &downloadTaskTable().schema(), &s3etagTable().schema()}) {
        if (Error e = c.AutoMigrate(*t)) return e;
      }
      // Runs after the loop because the index needs the task table and its path column.
      auto r = c.Exec(kPathIndex);
      return r ? Error() : r.error();
    });
    // The result of closing is dropped, so the caller sees the migration error and not a later
    // one.
    if (err) {
      (void)(*db)->Close();
      return Fail(Error::Wrap(err, "failed to migrate db"));
    }
  }
  return std::make_shared<taskRepoImpl>(dbPath, std::move(*db));
}

}  // namespace

Result<std::shared_ptr<taskRepoImpl>> newTaskRepo(const std::string& dbPath) { return openTaskRepo(dbPath, false); }

Result<std::shared_ptr<taskRepoImpl>> openTaskRepoForMigration(const std::string& dbPath) {
  return openTaskRepo(dbPath, true);
}

// Takes over an open handle and does no upgrade itself; openTaskRepo has done that where it is
// wanted.
taskRepoImpl::taskRepoImpl(std::string dbPath, std::unique_ptr<sqlDb> db)
    : logger_(libs::NewLogger("TaskRepo")), dbPath_(std::move(dbPath)), db_(std::move(db)) {}

// For statements where only success or failure matters. The result of Exec is dropped, so an
// UPDATE or DELETE that matches no row also counts as success.
Error taskRepoImpl::exec(const std::string& sql, const SqlParams& params) {
  auto r = db_->Do([&](sqlConn& c) { return c.Exec(sql, params); });
  return r ? Error() : r.error();
}

void taskRepoImpl::Close() {
  if (Error e = db_->Close()) logger_.Warningf("关闭数据库 '%v' 出错: %v", dbPath_, e);
}

// --- tasks

Error taskRepoImpl::CreateTask(const TaskMetadata& meta) {
  // Id 0 leaves the key to SQLite. The path is not unique, so creating the same path twice gives
  // two tasks.
  Task t{0, meta};
  auto r = db_->Do([&](sqlConn& c) { return c.Insert(taskTable(), t); });
  return r ? Error() : r.error();
}

// Sessions and resume records stay. The key is AUTOINCREMENT, so later tasks continue the old
// numbering instead of starting again at 1.
Error taskRepoImpl::DeleteAllTask() { return exec("DELETE FROM \"task\"", {}); }

namespace {

// The id of the first waiting task none of whose ancestors is still to
// succeed; 0 when there is none. What an ancestor path answered is kept for
// the rest of the search, so the waiting children of a failed folder cost
// one lookup between them.
Result<int64_t> firstTakeableTask(sqlConn& c) {
  // SQLiteCpp reports failures by throwing; they are turned into an Error here, like those of the
  // other database calls.
  try {
    SQLite::Statement waiting(c.raw(), kWaitingTasks);
    // Prepared once and bound again for each new ancestor.
    SQLite::Statement unfinished(c.raw(), kUnfinishedAtPath);
    std::unordered_map<std::string, bool> blocks;
    while (waiting.executeStep()) {
      // A NULL path is read as empty; it has no "/" and so no ancestors, and the task can be taken
      // at once.
      const std::string path = waiting.getColumn(1).isNull() ? std::string() : waiting.getColumn(1).getString();
      bool blocked = false;
      // For "a/b/c" the slashes at 1 and 3 give "a" and then "a/b"; the full path itself is not
      // looked up. The walk stops at the first ancestor that blocks.
      for (size_t slash = path.find('/'); slash != std::string::npos && !blocked; slash = path.find('/', slash + 1)) {
        // A leading "/" would give an empty ancestor, so "/x/y" is checked against "/x" only.
        if (slash == 0) continue;
        std::string ancestor = path.substr(0, slash);
        auto it = blocks.find(ancestor);
        if (it == blocks.end()) {
          // SQLite refuses to bind a statement that has been stepped and not reset.
          unfinished.reset();
          unfinished.bind(1, ancestor);
          // A returned row means an unfinished task at that path. An ancestor without any task
          // gives no row and does not block.
          it = blocks.emplace(std::move(ancestor), unfinished.executeStep()).first;
        }
        blocked = it->second;
      }
      // Rows come in id order, so the first one not blocked has the lowest id.
      if (!blocked) return waiting.getColumn(0).getInt64();
    }
    return int64_t{0};
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

// Having nothing to take is not an error: the result is then a default Task, which callers tell
// apart with IsValid(). The context is not consulted.
Result<Task> taskRepoImpl::GetOneTask(const Context&) {
  Task found;
  // One transaction: two callers never get the same task.
  Error e = db_->Tx([&](sqlConn& c) -> Error {
    auto id = firstTakeableTask(c);
    if (!id) return id.error();
    if (*id == 0) return {};
    auto row = c.First(taskTable(), "\"id\" = ?", {*id}, "");
    if (!row) return row.error();
    if (!row->first) return {};
    auto r = c.Exec("UPDATE \"task\" SET \"status\" = 'running' WHERE \"id\" = ?", {int64_t(row->second.Id)});
    if (!r) return r.error();
    // Handed out only once the UPDATE has worked, so a failed claim never reaches the caller.
    found = std::move(row->second);
    // The row was read before the UPDATE and still says 'wait'; this brings the copy in line with
    // the table.
    found.Meta.Status = TaskStatusRunning;
    return {};
  });
  if (e) return Fail(e);
  return found;
}

TaskSys taskRepoImpl::GetTaskCount(const Context&, const std::function<void(TaskSys)>&) {
  TaskSys sys;
  Error e = db_->Do([&](sqlConn& c) {
    // The sum over no rows is NULL, which the coalesce turns into 0. Waiting, running and failed
    // tasks all count.
    return c.Query(std::string("SELECT count(*), coalesce(sum(\"size\"), 0) FROM \"task\" WHERE ") + kNotSucceeded,
                   {}, [&](SQLite::Statement& st) {
                     sys.Count = static_cast<uint64_t>(st.getColumn(0).getInt64());
                     sys.TotalSize = static_cast<uint64_t>(st.getColumn(1).getInt64());
                   });
  });
  if (e) {
    logger_.Errorf("failed to query task count: %v", e);
    // The return type has no place for an error, so a failed query reads as zero tasks and shows
    // only in the log.
    return TaskSys{};
  }
  return sys;
}

// The values are the file_id column that TaskSuccess fills, not task ids. Only rows with file type
// 0 are listed, which leaves directories out.
Result<std::vector<int64_t>> taskRepoImpl::GetTaskIds() {
  std::vector<int64_t> ids;
  Error e = db_->Do([&](sqlConn& c) {
    return c.Query("SELECT \"file_id\" FROM \"task\" WHERE \"file_type\" = 0 AND \"status\" = 'success' ORDER BY rowid",
                   {}, [&](SQLite::Statement& st) { ids.push_back(st.getColumn(0).getInt64()); });
  });
  if (e) return Fail(e);
  return ids;
}

Error taskRepoImpl::MoveTaskToRunning(uint64_t) { return Error("implement me"); }

Error taskRepoImpl::ResetRunningTask() { return Error("implement me"); }

// A failed task is not picked again, since GetOneTask looks for 'wait' only, and it keeps blocking
// the tasks below its path.
Error taskRepoImpl::TaskFail(uint64_t taskId, const Error& cause) {
  return exec("UPDATE \"task\" SET \"status\" = 'fail', \"msg\" = ? WHERE \"id\" = ?",
              {cause.Message(), int64_t(taskId)});
}

// Replaces file_id with the destination's id and clears any message from an earlier failure. For a
// directory this lets its children be taken.
Error taskRepoImpl::TaskSuccess(uint64_t taskId, const TaskExtraInfo& extra) {
  return exec("UPDATE \"task\" SET \"status\" = 'success', \"file_id\" = ?, \"msg\" = '' WHERE \"id\" = ?",
              {extra.DestFileId, int64_t(taskId)});
}

Result<Task> taskRepoImpl::GetTask(const std::string& path) {
  auto row = db_->Do([&](sqlConn& c) { return c.First(taskTable(), "\"path\" = ?", {path}, "ORDER BY \"id\""); });
  if (!row) return Fail(row.error());
  // Whether a row was found is not passed on; without one the caller gets a default Task.
  return row->second;
}

// --- sessions

Result<SessionRecord> taskRepoImpl::NewSession(SessionRecord record) {
  // Save writes the new key into record, which is a by-value parameter, so the returned copy
  // carries the id.
  Error e = db_->Do([&](sqlConn& c) { return c.Save(sessionTable(), record); });
  if (e) return Fail(e);
  return record;
}

// A folder without sessions gives an invalid record, not an error.
Result<SessionRecord> taskRepoImpl::RestoreLastSession(uint64_t folderId) {
  auto row = db_->Do([&](sqlConn& c) {
    return c.First(sessionTable(), "\"folder_id\" = ?", {int64_t(folderId)}, "ORDER BY \"id\" DESC");
  });
  if (!row) return Fail(row.error());
  return row->second;
}

Error taskRepoImpl::FinishDiscovery(uint64_t sessionId) {
  return exec("UPDATE \"sync_session\" SET \"discovery_finish\" = 1 WHERE \"id\" = ?", {int64_t(sessionId)});
}

Error taskRepoImpl::FinishPropagator(uint64_t sessionId) {
  return exec("UPDATE \"sync_session\" SET \"propagate_finish\" = 1 WHERE \"id\" = ?", {int64_t(sessionId)});
}

// Both flags change in one statement, so no reader sees this step half done.
Error taskRepoImpl::FinishSession(uint64_t sessionId) {
  return exec("UPDATE \"sync_session\" SET \"discovery_finish\" = 1, \"propagate_finish\" = 1 WHERE \"id\" = ?",
              {int64_t(sessionId)});
}

// --- resume records

Error taskRepoImpl::SetUpload(const UploadTask& task) {
  // Save may write the key into its argument, so it gets a copy. A record with the same task id is
  // replaced.
  UploadTask t = task;
  Error e = db_->Do([&](sqlConn& c) { return c.Save(uploadTaskTable(), t); });
  if (e) logger_.Errorf("数据库插入上传请求出错: %v", e);
  return e;
}

// The text is not a key; if several tasks share it, the lowest task id wins.
Result<Upload> taskRepoImpl::GetUpload(const std::string& fromTo) {
  auto row = db_->Do([&](sqlConn& c) {
    return c.First(uploadTaskTable(), "\"from_to\" = ?", {fromTo}, "ORDER BY \"task_id\"");
  });
  if (!row) {
    logger_.Errorf("查询数据库失败: %v", row.error());
    return Fail(row.error());
  }
  return row->second.Upload;
}

// The uploaded parts under the same text stay until DelEtags is called.
Error taskRepoImpl::DelUpload(const std::string& fromTo) {
  Error e = exec("DELETE FROM \"upload_task\" WHERE \"from_to\" = ?", {fromTo});
  if (e) logger_.Errorf("删除上传数据记录出错: fromTo:%v, err: %v", fromTo, e);
  return e;
}

Error taskRepoImpl::SetEtag(const std::string& fromTo, S3etag part) {
  // The caller's UploadId is overwritten, because GetEtags and DelEtags search by the FromTo text.
  part.UploadId = fromTo;
  auto r = db_->Do([&](sqlConn& c) { return c.Insert(s3etagTable(), part); });
  if (!r) {
    logger_.Errorf("数据库插入已上传的S3分块信息出错: %v", r.error());
    return r.error();
  }
  return {};
}

// Parts come in the order they were stored, not by part number; an unknown text gives an empty
// list.
Result<std::vector<S3etag>> taskRepoImpl::GetEtags(const std::string& fromTo) {
  auto rows =
      db_->Do([&](sqlConn& c) { return c.Find(s3etagTable(), "\"upload_id\" = ?", {fromTo}, "ORDER BY rowid"); });
  if (!rows) logger_.Errorf("查询数据库失败: %v", rows.error());
  return rows;
}

Error taskRepoImpl::DelEtags(const std::string& fromTo) {
  Error e = exec("DELETE FROM \"s3etag\" WHERE \"upload_id\" = ?", {fromTo});
  if (e) logger_.Errorf("删除上传数据记录里的S3 etag出错: fromTo:%v, err:%v", fromTo, e);
  return e;
}

Error taskRepoImpl::SetDownload(const DownloadTask& task) {
  DownloadTask t = task;
  Error e = db_->Do([&](sqlConn& c) { return c.Save(downloadTaskTable(), t); });
  if (e) logger_.Errorf("数据库插入下载请求出错: %v", e);
  return e;
}

Result<Download> taskRepoImpl::GetDownload(uint64_t taskId) {
  auto row = db_->Do([&](sqlConn& c) {
    // task_id is the primary key, so at most one row matches and no order is needed.
    return c.First(downloadTaskTable(), "\"task_id\" = ?", {int64_t(taskId)}, "");
  });
  if (!row) {
    logger_.Errorf("查询数据库失败: %v", row.error());
    return Fail(row.error());
  }
  return row->second.Download;
}

Error taskRepoImpl::DelDownload(uint64_t taskId) {
  Error e = exec("DELETE FROM \"download_task\" WHERE \"task_id\" = ?", {int64_t(taskId)});
  if (e) logger_.Errorf("删除下载数据记录出错: task_id: %v, err: %v", taskId, e);
  return e;
}

// --- migration reads

Result<std::vector<Task>> taskRepoImpl::unfinishedTaskPage(int64_t offset, int64_t limit) {
  // The values follow the order of the placeholders, limit before offset, the reverse of the
  // parameters. Offset 200 with limit 100 gives the 201st to 300th unfinished task. The offset
  // counts unfinished rows only, so a task succeeding between two pages would shift the next one.
  return db_->Do(
      [&](sqlConn& c) { return c.Find(taskTable(), kNotSucceeded, {limit, offset}, "ORDER BY \"id\" LIMIT ? OFFSET ?"); });
}

Result<std::vector<SessionRecord>> taskRepoImpl::allSessions() {
  return db_->Do([&](sqlConn& c) { return c.Find(sessionTable(), "", {}, "ORDER BY \"id\""); });
}

}  // namespace orvane::sync::db
