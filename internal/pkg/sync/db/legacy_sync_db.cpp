/*
 * Keeps the state of a sync in one SQLite file: file records, paths waiting to be synced, resume
 * data of transfers, jobs and a blacklist. Each table is described once by a static Table object,
 * which drives both the schema upgrade on opening and the conversion between rows and structs. The
 * public methods share one db_ handle: row lookups pass through find, plain updates and deletes
 * mostly through exec, and failures are logged before they are returned. newDb upgrades the file
 * in place, while openDbForMigration reads a private copy as it is and relies on staleLayout_ to
 * answer for tables in an outdated layout.
 */
#include "internal/pkg/sync/db/legacy_sync_db.h"

#include <ctime>

#include "internal/pkg/sync/db/sqlite_tables.h"
#include "internal/pkg/win/platform.h"

namespace orvane::sync::db {

using structs::NewPath;
using structs::Path;

namespace {

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Built once on first use and then shared, so the returned reference stays valid while the program
// runs. The SQL in this file addresses the columns in snake case, FileId as "file_id", so renaming
// a column means changing those strings as well.
const Table<Metadata>& metadataTable() {
  static const Table<Metadata> t = [] {
    Table<Metadata> t("metadata");
    const std::string num = "bigint NOT NULL DEFAULT 0";
    t.Col("Path", &Metadata::Path)
        .Col("Inode", &Metadata::Inode, num)
        .Col("FileType", &Metadata::FileType, "integer NOT NULL DEFAULT 0")
        .Col("Size", &Metadata::Size, num)
        .Col("LocalModTime", &Metadata::LocalModTime, num)
        .Col("FileId", &Metadata::FileId, num)
        .Col("ParentFileID", &Metadata::ParentFileID, num)
        .Col("RemoteModTime", &Metadata::RemoteModTime, num)
        .Col("Version", &Metadata::Version, num)
        .Col("Hash", &Metadata::Hash, "char(64) DEFAULT ''")
        .Col("ParentPath", &Metadata::ParentPath)
        .Col("ExtraData", &Metadata::ExtraData)
        .Col("Conflict", &Metadata::Conflict)
        .Key({"Path"});
    return t;
  }();
  return t;
}

// Has no key, so one path may have several rows. Version serves as a mark: 0 for waiting, 1 for
// being processed.
const Table<Dirty>& dirtyTable() {
  static const Table<Dirty> t = [] {
    Table<Dirty> t("dirty");
    t.Col("Path", &Dirty::Path).Col("Version", &Dirty::Version).Col("CreatedAt", &Dirty::CreatedAt);
    return t;
  }();
  return t;
}

const Table<Blacklist>& blacklistTable() {
  static const Table<Blacklist> t = [] {
    Table<Blacklist> t("blacklist");
    t.Col("Path", &Blacklist::Path).Col("Note", &Blacklist::Note).Col("CreatedAt", &Blacklist::CreatedAt);
    t.Key({"Path"});
    return t;
  }();
  return t;
}

const Table<Job>& jobTable() {
  static const Table<Job> t = [] {
    Table<Job> t("job");
    // The instruction has its own type, so it is stored as its text and rebuilt from that text on
    // reading.
    t.Col("Path", &Job::Path)
        .Custom<std::string>(
            "Instruction", "varchar(255)", [](const Job& j) { return j.Instruction.String(); },
            [](Job& j, std::string v) { j.Instruction = structs::Instruction(std::move(v)); })
        .Col("TryCount", &Job::TryCount)
        .Col("LastError", &Job::LastError)
        .Col("CreatedAt", &Job::CreatedAt)
        .Key({"Path"});
    return t;
  }();
  return t;
}

const Table<SyncUploadTask>& uploadTable() {
  static const Table<SyncUploadTask> t = [] {
    Table<SyncUploadTask> t("upload");
    t.Col("SourcePath", &SyncUploadTask::SourcePath).Col("DestPath", &SyncUploadTask::DestPath);
    // Adds the columns of the nested Upload member to the same row. The pair of source and
    // destination is the key, so one source can have separate resume records for several
    // destinations.
    addUploadColumns(t, &SyncUploadTask::Upload);
    t.Key({"SourcePath", "DestPath"});
    return t;
  }();
  return t;
}

const Table<SyncDownloadTask>& downloadTable() {
  static const Table<SyncDownloadTask> t = [] {
    Table<SyncDownloadTask> t("download");
    t.Col("SourcePath", &SyncDownloadTask::SourcePath).Col("DestPath", &SyncDownloadTask::DestPath);
    addDownloadColumns(t, &SyncDownloadTask::Download);
    t.Key({"SourcePath", "DestPath"});
    return t;
  }();
  return t;
}

// The tables in the order they are brought up to date.
std::vector<const TableSchema*> tablesInOrder() {
  return {&metadataTable().schema(), &dirtyTable().schema(),    &uploadTable().schema(), &s3etagTable().schema(),
          &downloadTable().schema(), &blacklistTable().schema(), &jobTable().schema()};
}

// What older layouts hold: dropped (job excepted) when metadata predates
// parent_file_id.
const std::vector<std::string> kResetTables = {"metadata", "dirty", "upload", "download", "s3etag", "blacklist",
                                               "transfer"};

// Joins both paths into the upload_id of the S3 parts: "/a" and "/b" give "/a|/b". Storing,
// reading and deleting parts must all build it here, or they would miss each other's rows.
std::string uploadIdentity(const Path& s, const Path& d) { return s.String() + "|" + d.String(); }

// What a lookup without a row answers: not valid (empty path), type "other".
structs::DbFileInfo emptyRecord() {
  structs::DbFileInfo info;
  info.FileType = 2;
  return info;
}

Result<std::shared_ptr<dbImpl>> openLegacy(const std::string& dbPath, bool forMigration) {
  libs::Logger logger = libs::NewLogger("DB");
  auto db = sqlDb::Open(dbPath, sqlDb::Options{.privateCopy = forMigration});
  if (!db) {
    logger.Errorf("打开数据库失败: path: %v, error: %v", dbPath, db.error());
    return Fail(db.error());
  }
  // Despite its name, this holds whether the column exists; the meaning is turned round below,
  // where a missing column means the old layout.
  auto stale = (*db)->Do([](sqlConn& c) { return c.HasColumn("metadata", "parent_file_id"); });
  if (!stale) {
    logger.Errorf("初始化数据库失败");
    return Fail(stale.error());
  }
  bool staleLayout = !*stale;
  // Returns before the first change: nothing is hidden, dropped or migrated. The flag goes along
  // so that find knows which tables it can't query.
  if (forMigration) return std::make_shared<dbImpl>(dbPath, std::move(*db), staleLayout);

  // Failing to hide the file is only worth a warning; the database works just as well when
  // visible.
  if (Error e = win::CurrentPlatform()->SetHidden(dbPath, true)) {
    logger.Warningf("设置数据库'%v'的隐藏属性失败: %v", dbPath, e);
  }
  Error err = (*db)->Do([&](sqlConn& c) -> Error {
    // Must come before the migration, which then creates these tables afresh. In the reverse order
    // the new tables would be dropped. The job table is not in the list, so its rows survive.
    if (staleLayout) {
      for (const auto& name : kResetTables) (void)c.DropTableIfExists(name);  // never fails the opening
    }
    for (const TableSchema* t : tablesInOrder()) {
      // The first table that can't be brought up to date ends the opening; the handle is then
      // closed and the error returned.
      if (Error e = c.AutoMigrate(*t)) return e;
    }
    return {};
  });
  if (err) {
    (void)(*db)->Close();
    logger.Errorf("初始化数据库失败");
    return Fail(err);
  }
  // Passes false even if the layout was old, since the tables have just been rebuilt and find may
  // query them all.
  return std::make_shared<dbImpl>(dbPath, std::move(*db), false);
}

}  // namespace

// Has no key: an upload has one row for each stored part, all with the same upload_id.
const Table<S3etag>& s3etagTable() {
  static const Table<S3etag> t = [] {
    Table<S3etag> t("s3etag");
    t.Col("UploadId", &S3etag::UploadId)
        .Col("MultipartIndex", &S3etag::MultipartIndex)
        .Col("Etag", &S3etag::Etag)
        .Col("BlockLen", &S3etag::BlockLen);
    return t;
  }();
  return t;
}

Result<std::shared_ptr<dbImpl>> newDb(const std::string& dbPath) { return openLegacy(dbPath, false); }

Result<std::shared_ptr<dbImpl>> openDbForMigration(const std::string& dbPath) { return openLegacy(dbPath, true); }

dbImpl::dbImpl(std::string path, std::unique_ptr<sqlDb> db, bool staleLayout)
    : path_(std::move(path)), db_(std::move(db)), logger_(libs::NewLogger("DB")), staleLayout_(staleLayout) {}

// An empty condition selects all rows. The parameters fill the placeholders of the condition first
// and then those of the tail, such as LIMIT and OFFSET. Being a template defined in this source
// file, it is meant for use from here.
template <typename T>
Result<std::vector<T>> dbImpl::find(const Table<T>& t, const std::string& where, const SqlParams& params,
                                    const std::string& tail) {
  // In an old layout the current column names don't fit, so the tables that an upgrade would reset
  // read as empty, just as they would after it. The job table is exempt because the upgrade keeps
  // its rows.
  if (staleLayout_ && t.schema().name != "job") return std::vector<T>{};
  return db_->Do([&](sqlConn& c) { return c.Find(t, where, params, tail); });
}

// Drops the number of changed rows, so a statement that matches nothing is a success. Deleting a
// missing record is therefore no error.
Error dbImpl::exec(const std::string& sql, const SqlParams& params) {
  auto r = db_->Do([&](sqlConn& c) { return c.Exec(sql, params); });
  return r ? Error() : r.error();
}

void dbImpl::Close() {
  if (Error e = db_->Close()) logger_.Warningf("关闭数据库 '%v' 出错: %v", path_, e);
}

// --- file records

Result<structs::DbFileInfo> dbImpl::recordWhere(const std::string& where, const SqlParams& params) {
  // Inode and file id are not keys, so several rows can match. Sorting makes the answer
  // repeatable: if "/a" and "/b" share an inode, "/a" is returned.
  auto rows = find(metadataTable(), where, params, "ORDER BY \"path\" LIMIT 1");
  if (!rows) {
    logger_.Errorf("查询数据库失败: %v", rows.error());
    return Fail(rows.error());
  }
  // A missing record is not a failure; the caller has to look at the record itself to tell.
  if (rows->empty()) return emptyRecord();
  return createDbFileInfoFromMetadata(rows->front());
}

Result<structs::DbFileInfo> dbImpl::GetRecordByPath(const Path& path) {
  return recordWhere("\"path\" = ?", {path.String()});
}

Result<structs::DbFileInfo> dbImpl::GetRecordByInode(uint64_t inode) {
  // SQLite integers are signed 64-bit, so the inode is bound as such. Values above the signed
  // range turn negative: the largest uint64_t is looked up as -1.
  return recordWhere("\"inode\" = ?", {static_cast<int64_t>(inode)});
}

Result<structs::DbFileInfo> dbImpl::GetRecordByFileID(int64_t fileId) {
  return recordWhere("\"file_id\" = ?", {fileId});
}

Result<std::vector<structs::DbFileInfo>> dbImpl::GetFileList(const Path& directory) {
  // Compares the parent path for equality, so rows deeper in the tree are left out. A directory
  // without rows gives an empty list, not an error.
  auto rows = find(metadataTable(), "\"parent_path\" = ?", {directory.String()}, "ORDER BY rowid");
  if (!rows) {
    logger_.Errorf("查询数据库失败: %v", rows.error());
    return Fail(rows.error());
  }
  std::vector<structs::DbFileInfo> out;
  out.reserve(rows->size());
  for (const Metadata& m : *rows) out.push_back(createDbFileInfoFromMetadata(m));
  return out;
}

Error dbImpl::SetRecord(const structs::DbFileInfo& record) {
  Metadata m = createMetadataFromDbFileInfo(record);
  Error e = db_->Do([&](sqlConn& c) { return c.Save(metadataTable(), m); });
  if (e) logger_.Errorf("数据库插入数据失败: %v", e);
  return e;
}

Error dbImpl::DelRecord(const Path& path, bool isDir) {
  // The subtree is matched by a literal prefix: LIKE would read "_" and "%"
  // in a name as wildcards and reach into other directories.
  Error e = db_->Tx([&](sqlConn& c) -> Error {
    // Runs in one transaction with the delete below, so a directory never loses its contents while
    // its own row stays, or the reverse.
    if (isDir) {
      // For "/a" the first three characters of each stored path are compared with "/a/": "/a/x"
      // matches and "/ab" does not. The number in ?1 lets a single bound value serve both places.
      auto r = c.Exec("DELETE FROM \"metadata\" WHERE substr(\"path\", 1, length(?1) + 1) = ?1 || '/'",
                      {path.String()});
      if (!r) return r.error();
    }
    // The prefix above ends in a slash and so can't match the directory's own row, which is
    // removed here. For a file this is the only delete.
    auto r = c.Exec("DELETE FROM \"metadata\" WHERE \"path\" = ?", {path.String()});
    return r ? Error() : r.error();
  });
  if (e) logger_.Errorf("数据库操作失败: %v", e);
  return e;
}

// --- dirty

Error dbImpl::SetDirtyRecord(const Path& path) {
  // Inserts a new waiting row even if the path already has one. A change that arrives during
  // processing thus gets its own row with version 0, and DelProcessingDirtyRecord, which removes
  // only version 1, leaves it for the next round.
  Dirty d{path.String(), 0, nowUnix()};
  auto r = db_->Do([&](sqlConn& c) { return c.Insert(dirtyTable(), d); });
  if (!r) {
    logger_.Errorf("数据库插入数据失败: %v", r.error());
    return r.error();
  }
  return {};
}

Error dbImpl::MarkDirtyRecordProcessing(const Path& path) {
  // Marks all rows the path has at this moment, so duplicates gathered so far are handled and
  // later deleted together.
  Error e = exec("UPDATE \"dirty\" SET \"version\" = 1 WHERE \"path\" = ?", {path.String()});
  if (e) logger_.Errorf("更新dirty出错: path: %v, error: %v", path.String(), e);
  return e;
}

Error dbImpl::ClearMarkOfProcessingDirtyRecord() {
  // Puts all rows back to waiting. Marks left by an interrupted run would otherwise let
  // DelProcessingDirtyRecords delete paths whose work was not finished.
  Error e = exec("UPDATE \"dirty\" SET \"version\" = 0", {});
  if (e) logger_.Errorf("清除dirty表的version失败: %v", e);
  return e;
}

Error dbImpl::DelProcessingDirtyRecord(const Path& path) {
  Error e = exec("DELETE FROM \"dirty\" WHERE \"path\" = ? AND \"version\" = 1", {path.String()});
  if (e) logger_.Errorf("数据库操作失败: %v", e);
  return e;
}

Error dbImpl::DelProcessingDirtyRecords() {
  Error e = exec("DELETE FROM \"dirty\" WHERE \"version\" = 1", {});
  if (e) logger_.Errorf("数据库操作失败: %v", e);
  return e;
}

Result<std::vector<Path>> dbImpl::GetAllDirtyRecords() {
  // Returns waiting and marked rows alike, in rowid order, and a path appears once for each of its
  // rows.
  auto rows = find(dirtyTable(), "", {}, "ORDER BY rowid");
  if (!rows) {
    logger_.Errorf("数据库操作失败: %v", rows.error());
    return Fail(rows.error());
  }
  std::vector<Path> out;
  out.reserve(rows->size());
  for (const Dirty& d : *rows) out.push_back(NewPath(d.Path));
  return out;
}

// --- upload and download resume records

Error dbImpl::SetUpload(const SyncUploadTask& task) {
  // Saves a copy, so the caller's task stays as it was whatever Save does to its argument.
  SyncUploadTask t = task;
  Error e = db_->Do([&](sqlConn& c) { return c.Save(uploadTable(), t); });
  if (e) logger_.Errorf("数据库插入上传请求出错: %v", e);
  return e;
}

Result<Upload> dbImpl::GetUpload(const Path& s, const Path& d) {
  auto rows = find(uploadTable(), "\"source_path\" = ? AND \"dest_path\" = ?", {s.String(), d.String()}, "LIMIT 1");
  if (!rows) {
    logger_.Errorf("查询数据库失败: %v", rows.error());
    return Fail(rows.error());
  }
  // Without a row the caller gets a default Upload and no error.
  return rows->empty() ? Upload{} : rows->front().Upload;
}

Error dbImpl::DelUpload(const Path& s, const Path& d) {
  // Removes only the resume record; the stored parts of the same transfer go through DelEtags.
  Error e = exec("DELETE FROM \"upload\" WHERE \"source_path\" = ? AND \"dest_path\" = ?", {s.String(), d.String()});
  if (e) logger_.Errorf("删除上传数据记录出错: source_path:%v, dest_path:%v, %v", s.String(), d.String(), e);
  return e;
}

Error dbImpl::SetEtag(const Path& s, const Path& d, S3etag etag) {
  // The parameter is a copy, so the identity can be set here; whatever UploadId the caller filled
  // in is replaced.
  etag.UploadId = uploadIdentity(s, d);
  auto r = db_->Do([&](sqlConn& c) { return c.Insert(s3etagTable(), etag); });
  if (!r) {
    logger_.Errorf("数据库插入已上传的S3分块信息出错: %v", r.error());
    return r.error();
  }
  return {};
}

Result<std::vector<S3etag>> dbImpl::GetEtags(const Path& s, const Path& d) {
  // The parts come in rowid order, not sorted by MultipartIndex.
  auto rows = find(s3etagTable(), "\"upload_id\" = ?", {uploadIdentity(s, d)}, "ORDER BY rowid");
  if (!rows) logger_.Errorf("查询数据库失败: %v", rows.error());
  return rows;
}

Error dbImpl::DelEtags(const Path& s, const Path& d) {
  Error e = exec("DELETE FROM \"s3etag\" WHERE \"upload_id\" = ?", {uploadIdentity(s, d)});
  if (e) logger_.Errorf("删除上传数据记录里的S3 etag出错: source_path:%v, dest_path:%v, %v", s.String(), d.String(), e);
  return e;
}

Error dbImpl::SetDownload(const SyncDownloadTask& task) {
  SyncDownloadTask t = task;
  Error e = db_->Do([&](sqlConn& c) { return c.Save(downloadTable(), t); });
  if (e) logger_.Errorf("数据库插入下载请求出错: %v", e);
  return e;
}

Result<Download> dbImpl::GetDownload(const Path& s, const Path& d) {
  auto rows =
      find(downloadTable(), "\"source_path\" = ? AND \"dest_path\" = ?", {s.String(), d.String()}, "LIMIT 1");
  if (!rows) {
    logger_.Errorf("查询数据库失败: %v", rows.error());
    return Fail(rows.error());
  }
  // As with uploads, a missing record is answered by a default value.
  return rows->empty() ? Download{} : rows->front().Download;
}

Error dbImpl::DelDownload(const Path& s, const Path& d) {
  Error e =
      exec("DELETE FROM \"download\" WHERE \"source_path\" = ? AND \"dest_path\" = ?", {s.String(), d.String()});
  if (e) logger_.Errorf("删除下载数据记录出错: source_path:%v, dest_path:%v, %v", s.String(), d.String(), e);
  return e;
}

// --- jobs

Error dbImpl::SetJob(const Job& job) {
  Job j = job;
  Error e = db_->Do([&](sqlConn& c) { return c.Save(jobTable(), j); });
  if (e) logger_.Errorf("保存任务信息失败: %v", e);
  return e;
}

Result<Job> dbImpl::GetJob(const Path& path) {
  // Also works on an old layout opened for migration, since find lets the job table through.
  auto rows = find(jobTable(), "\"path\" = ?", {path.String()}, "LIMIT 1");
  if (!rows) {
    logger_.Errorf("查询数据库失败: %v", rows.error());
    return Fail(rows.error());
  }
  return rows->empty() ? Job{} : rows->front();
}

Error dbImpl::DelJob(const Path& path) {
  Error e = exec("DELETE FROM \"job\" WHERE \"path\" = ?", {path.String()});
  if (e) logger_.Errorf("删除任务'%v'失败: %v", path.String(), e);
  return e;
}

Error dbImpl::ClearJob() {
  Error e = exec("DELETE FROM \"job\"", {});
  if (e) logger_.Errorf("删除任务失败: %v", e);
  return e;
}

// --- blacklist

Result<BlacklistPage> dbImpl::GetBlackList(int64_t offset, int64_t limit) {
  BlacklistPage page;
  if (!staleLayout_) {
    // The total covers the whole table, not just the requested page. For an old layout the count
    // is skipped, and the list below comes back empty.
    auto n = db_->Do([](sqlConn& c) { return c.QueryInt("SELECT count(*) FROM \"blacklist\""); });
    if (!n) {
      logger_.Errorf("查询blacklist总数失败: %v", n.error());
      return Fail(n.error());
    }
    page.total = *n;
  }
  // A limit of zero or less becomes -1, which SQLite takes as no limit, and a negative offset
  // becomes 0. With limit 0 and offset -3 the query reads LIMIT -1 OFFSET 0 and returns all rows.
  auto list = find(blacklistTable(), "", {int64_t(limit > 0 ? limit : -1), int64_t(offset > 0 ? offset : 0)},
                   "ORDER BY rowid LIMIT ? OFFSET ?");
  if (!list) {
    logger_.Errorf("查询数据库失败: %v", list.error());
    return Fail(list.error());
  }
  page.list = std::move(*list);
  return page;
}

Error dbImpl::SetBlacklist(const Blacklist& entry) {
  Blacklist b = entry;
  Error e = db_->Do([&](sqlConn& c) { return c.Save(blacklistTable(), b); });
  if (e) logger_.Errorf("增加黑名单失败: %v", e);
  return e;
}

Result<bool> dbImpl::IsInBlacklist(const Path& path) {
  // Matches the exact path only: an entry for a directory doesn't cover what lies inside it.
  auto rows = find(blacklistTable(), "\"path\" = ?", {path.String()}, "LIMIT 1");
  if (!rows) {
    logger_.Errorf("查询数据库失败: %v", rows.error());
    return Fail(rows.error());
  }
  return !rows->empty();
}

Error dbImpl::DelBlacklist(const Path& path) {
  Error e = exec("DELETE FROM \"blacklist\" WHERE \"path\" = ?", {path.String()});
  if (e) logger_.Errorf("删除黑名单'%v'失败: %v", path.String(), e);
  return e;
}

Error dbImpl::ChangeBlacklistToDirtRecords(bool /*force*/) {
  // Copies before clearing, so a failed copy leaves the blacklist whole. The rows keep their old
  // creation time and get no version, so they don't count as being processed until they are
  // marked.
  auto n = db_->Do([](sqlConn& c) {
    return c.Exec("insert into dirty (path, created_at) select path, created_at from blacklist;");
  });
  if (!n) {
    logger_.Errorf("将黑名单转为藏文件失败: %v", n.error());
    return n.error();
  }
  // Exec's result is logged as the number of rows copied.
  logger_.Infof("根据黑名单创建了 '%v' dirty record", *n);
  if (Error e = exec("DELETE FROM \"blacklist\"", {})) {
    logger_.Errorf("清空黑名单失败: %v", e);
    return e;
  }
  return {};
}

// --- not kept by this store

Result<FolderSummaryInfo> dbImpl::GetFolderSummaryInfo() { return Fail("not implement"); }

FolderSummaryResult dbImpl::UpdateFolderSummaryInfo() { return {FolderSummaryInfo{}, Error("not implement")}; }

// --- migration pages

Result<std::vector<Metadata>> dbImpl::metadataPage(int64_t offset, int64_t limit) {
  // The arguments arrive as offset and limit but are bound the other way round, following the
  // placeholders. Sorting by the key keeps consecutive pages from overlapping. Unlike in
  // GetBlackList the values are not adjusted, so a limit of 0 returns nothing.
  return find(metadataTable(), "", {limit, offset}, "ORDER BY \"path\" LIMIT ? OFFSET ?");
}

Result<std::vector<Dirty>> dbImpl::dirtyPage(int64_t offset, int64_t limit) {
  // Paths may repeat in this table, so the pages are ordered by rowid, which is unique.
  return find(dirtyTable(), "", {limit, offset}, "ORDER BY rowid LIMIT ? OFFSET ?");
}

}  // namespace orvane::sync::db
