/*
 * Keeps folder sync settings, their exclude paths and sync logs in one SQLite file, and lifts
 * files of an older layout to the current one. A normal open creates the tables, moves old folder
 * rows across and trims trailing slashes from roots, in that order, before an object is handed
 * out. A migration open changes nothing and instead computes the same folder rows each time they
 * are read. Folders and excludes are joined purely by the text of the local root, so both must
 * spell it alike. Moving the file to a new path is a separate step, done while the database is
 * closed.
 */
#include "internal/pkg/sync/db/legacy_common_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "libs/core/json.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync::db {

using structs::Path;

namespace {

// Whole seconds, the unit of the creation times written below. Rows saved within one second
// therefore tie, which is why logPage also sorts by id.
int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Logs the message as an error and returns an error with the same text.
template <typename... A>
Error logFail(const libs::Logger& log, libs::FormatAt f, const A&... a) {
  log.Errorf(f, a...);
  return Error(libs::Sprintf(f.format, a...));
}

// An empty list is stored as empty text and not as "[]"; a list of a and b becomes ["a","b"].
// namesFromText reverses both forms.
std::string namesToText(const std::vector<std::string>& names) {
  return names.empty() ? std::string() : ToJsonText(Json(names));
}

// Text that is not a JSON array of strings yields an empty list, so a bad value reads as "no
// names" and does not fail the whole row.
std::vector<std::string> namesFromText(const std::string& text) {
  if (text.empty()) return {};
  auto r = DecodeJson<std::vector<std::string>>(text);
  return r ? *r : std::vector<std::string>{};
}

// The hand-written SQL below addresses these columns in snake case, LocalRootPath as
// local_root_path for instance, so renaming a column here means changing those statements too.
const Table<FolderConfig>& folderTable() {
  // A function-local static is built once, on first use, even with several threads calling, and
  // the returned reference stays valid for later calls.
  static const Table<FolderConfig> t = [] {
    Table<FolderConfig> t("folder_config");
    // The UNIQUE root allows one folder row per local root. FilterByNames needs custom conversion
    // because a list has to be held in a single text column.
    t.AutoKey("Id", &FolderConfig::Id)
        .Col("FolderDbDir", &FolderConfig::FolderDbDir)
        .Col("LocalRootPath", &FolderConfig::LocalRootPath, "varchar(255) UNIQUE")
        .Col("RemoteRootPath", &FolderConfig::RemoteRootPath)
        .Col("RemotePathId", &FolderConfig::RemotePathId)
        .Col("SyncMode", &FolderConfig::SyncMode)
        .Col("BackupState", &FolderConfig::BackupState)
        .Col("Cron", &FolderConfig::Cron)
        .Col("Msg", &FolderConfig::Msg)
        .Col("ExtraData", &FolderConfig::ExtraData)
        .Col("FileEncrypt", &FolderConfig::FileEncrypt)
        .Col("AutoBackup", &FolderConfig::AutoBackup)
        .Col("CreatedAt", &FolderConfig::CreatedAt)
        .Col("DeleteFileAfterUploaded", &FolderConfig::DeleteFileAfterUploaded)
        .Custom<std::string>(
            "FilterByNames", "varchar(255)", [](const FolderConfig& c) { return namesToText(c.FilterByNames); },
            [](FolderConfig& c, std::string v) { c.FilterByNames = namesFromText(v); })
        .Col("FilterBySize", &FolderConfig::FilterBySize)
        .Col("RemotePermission", &FolderConfig::RemotePermission);
    return t;
  }();
  return t;
}

// Rows belong to a folder through an equal LocalRootPath, with no id or foreign key linking them.
// Code that changes or deletes a root has to treat both tables.
const Table<ExcludePath>& excludeTable() {
  static const Table<ExcludePath> t = [] {
    Table<ExcludePath> t("AUTOBACKUP_EXCLUDE");
    t.AutoKey("Id", &ExcludePath::Id)
        .Col("LocalRootPath", &ExcludePath::LocalRootPath)
        .Col("LocalExcludePath", &ExcludePath::LocalExcludePath)
        .Col("RemoteRootPath", &ExcludePath::RemoteRootPath)
        .Col("RemoteExcludePath", &ExcludePath::RemoteExcludePath)
        .Col("CreatedAt", &ExcludePath::CreatedAt);
    return t;
  }();
  return t;
}

const Table<AutoBackupLog>& logTable() {
  static const Table<AutoBackupLog> t = [] {
    Table<AutoBackupLog> t("AUTO_BACKUP_LOG");
    t.AutoKey("ID", &AutoBackupLog::ID)
        .Col("LocalPath", &AutoBackupLog::LocalPath)
        .Col("RemotePath", &AutoBackupLog::RemotePath)
        .Col("RemoteRootPath", &AutoBackupLog::RemoteRootPath)
        .Col("EventType", &AutoBackupLog::EventType)
        .Col("FileType", &AutoBackupLog::FileType)
        .Col("FileId", &AutoBackupLog::FileId)
        .Col("ParentFileId", &AutoBackupLog::ParentFileId)
        .Col("EventStat", &AutoBackupLog::EventStat)
        .Col("CreatedAt", &AutoBackupLog::CreatedAt)
        .Col("SyncMode", &AutoBackupLog::SyncMode)
        .Col("Msg", &AutoBackupLog::Msg);
    return t;
  }();
  return t;
}

// Describes the oldest layout, which is read here but not written. It is keyed by RemotePath and
// has no numeric id, so its folders get new ids when they move to folder_config.
const Table<AutoBackupConfig>& paramTable() {
  static const Table<AutoBackupConfig> t = [] {
    using C = AutoBackupConfig;
    Table<C> t("AUTO_BACKUP_PARAM");
    t.Col("RemotePath", &C::RemotePath)
        .Col("LocalPath", &C::LocalPath)
        .Col("NeedBackupFilesCount", &C::NeedBackupFilesCount)
        .Col("NeedBackupFolderCount", &C::NeedBackupFolderCount)
        .Col("NeedBackupTotalCount", &C::NeedBackupTotalCount)
        .Col("BackupFilesCount", &C::BackupFilesCount)
        .Col("BackupFolderCount", &C::BackupFolderCount)
        .Col("BackupTotalCount", &C::BackupTotalCount)
        .Col("BackupState", &C::BackupState)
        .Col("BackupCreateTime", &C::BackupCreateTime)
        .Col("BackupDoneTime", &C::BackupDoneTime)
        .Col("BackupUpdateTime", &C::BackupUpdateTime)
        .Col("SyncMode", &C::SyncMode)
        .Col("RemotePathId", &C::RemotePathId)
        .Col("Msg", &C::Msg)
        .Key({"RemotePath"});
    return t;
  }();
  return t;
}

// A folder of the oldest layout as its folder_config row (without id).
FolderConfig fromOldest(const AutoBackupConfig& p) {
  // Counts, BackupState and the done and update times are not carried over; those without a match
  // in the new row are dropped and the rest keep FolderConfig's defaults.
  FolderConfig c;
  c.LocalRootPath = p.LocalPath;
  c.RemoteRootPath = p.RemotePath;
  c.RemotePathId = p.RemotePathId;
  c.SyncMode = p.SyncMode;
  c.Msg = p.Msg;
  c.CreatedAt = p.BackupCreateTime;
  return c;
}

// The presence of this table is what marks a file as the oldest layout; the upgrade, folderRows
// and migrantDb all test for it.
const char* const kOldestTable = "AUTO_BACKUP_PARAM";

// Folders of the oldest layout replace whatever folder_config held.
Error migrateAutoBackupConfigToFolderConfig(sqlDb& db, const libs::Logger& log) {
  auto has = db.Do([](sqlConn& c) { return c.HasTable(kOldestTable); });
  if (!has) return has.error();
  // The usual case once a file has been upgraded, since the upgrade drops the table at its end.
  if (!*has) return {};
  // Clearing, copying and dropping share one transaction, so the old table does not disappear
  // unless its rows have been stored.
  return db.Tx([&](sqlConn& c) -> Error {
    (void)c.Exec("DELETE FROM \"folder_config\"");
    // Rowid order fixes the order in which new ids are given out. folderRows reads in the same
    // order so that its computed ids agree with these.
    auto rows = c.Find(paramTable(), "", {}, "ORDER BY rowid");
    if (!rows) return rows.error();
    for (const AutoBackupConfig& p : *rows) {
      FolderConfig row = fromOldest(p);
      if (Error e = c.Save(folderTable(), row)) {
        log.Errorf("failed to migrate: %v", e);
        return e;
      }
    }
    // Dropping the table also keeps the next open from repeating the copy, which would wipe folder
    // changes made since.
    if (Error e = c.DropTableIfExists(kOldestTable)) {
      log.Errorf("failed to drop AutoBackupConfig: %v", e);
      return e;
    }
    return {};
  });
}

Result<std::shared_ptr<commonDbImpl>> openCommon(const std::string& dbPath, bool migration) {
  libs::Logger log = libs::NewLogger("CommonDB");
  auto db = sqlDb::Open(dbPath, sqlDb::Options{.privateCopy = migration});
  if (!db) {
    log.Errorf("打开数据库失败: path: %v, error: %v", dbPath, db.error());
    return Fail(db.error());
  }
  // No table is created or altered in this mode; folderRows makes up for the skipped upgrade when
  // it reads.
  if (migration) return std::make_shared<commonDbImpl>(std::move(*db), true);
  // The tables must exist before old rows are copied into folder_config, and the trimming comes
  // last so that it also covers the copied roots.
  Error err = (*db)->Do([](sqlConn& c) -> Error {
    for (const TableSchema* t : {&logTable().schema(), &excludeTable().schema(), &folderTable().schema()}) {
      if (Error e = c.AutoMigrate(*t)) return e;
    }
    return {};
  });
  if (!err) err = migrateAutoBackupConfigToFolderConfig(**db, log);
  if (!err) {
    // Roots were once stored with a trailing "/". Only that is removed: a
    // leading "/" is part of the root.
    // The exclude rows follow their root, or they would no longer be found.
    err = (*db)->Tx([](sqlConn& c) -> Error {
      for (const char* table : {"folder_config", "AUTOBACKUP_EXCLUDE"}) {
        // "/data/a//" becomes "/data/a", while "/" stays as it is because trimming would leave
        // nothing. trimRootSlashes applies the same rule in memory, so the two must change
        // together.
        auto r = c.Exec("UPDATE " + QuoteIdent(table) +
                        " SET \"local_root_path\" = rtrim(\"local_root_path\", '/') "
                        "WHERE substr(\"local_root_path\", -1) = '/' AND rtrim(\"local_root_path\", '/') <> ''");
        if (!r) return r.error();
      }
      return {};
    });
  }
  // Reached by a failure in any of the three steps; the database is closed and the caller gets no
  // half-prepared object.
  if (err) {
    log.Errorf("初始化数据库失败: %v", err);
    (void)(*db)->Close();
    return Fail(err);
  }
  return std::make_shared<commonDbImpl>(std::move(*db), false);
}

}  // namespace

// Strips every trailing slash, but returns a root made up only of slashes, or an empty one,
// unchanged: "/data/a/" gives "/data/a" and "/" gives "/".
std::string trimRootSlashes(const std::string& root) {
  size_t end = root.size();
  while (end > 0 && root[end - 1] == '/') --end;
  return end == 0 ? root : root.substr(0, end);
}

Result<std::shared_ptr<commonDbImpl>> newCommonDb(const std::string& dbPath) { return openCommon(dbPath, false); }

Result<std::shared_ptr<commonDbImpl>> openCommonDbForMigration(const std::string& dbPath) {
  return openCommon(dbPath, true);
}

commonDbImpl::commonDbImpl(std::unique_ptr<sqlDb> db, bool migration)
    : db_(std::move(db)), logger_(libs::NewLogger("CommonDB")), migration_(migration) {}

void commonDbImpl::Close() { (void)db_->Close(); }

// After a normal open the table is already upgraded and is read directly. In migration mode the
// rows are built from whichever layout the file holds, without writing to it.
Result<std::vector<FolderConfig>> commonDbImpl::folderRows() {
  return db_->Do([&](sqlConn& c) -> Result<std::vector<FolderConfig>> {
    if (!migration_) return c.Find(folderTable(), "", {}, "ORDER BY rowid");
    // Read-only: answer what the upgrade on opening would have stored.
    auto oldest = c.HasTable(kOldestTable);
    if (!oldest) return Fail(oldest.error());
    std::vector<FolderConfig> rows;
    if (*oldest) {
      auto params = c.Find(paramTable(), "", {}, "ORDER BY rowid");
      if (!params) return Fail(params.error());
      // New rows take ids after every id folder_config ever handed out.
      int64_t base = 0;
      // SQLite keeps the highest id of AUTOINCREMENT tables in sqlite_sequence, and that survives
      // deleted rows. The table may be absent, in which case base stays 0.
      if (auto seq = c.HasTable("sqlite_sequence"); seq && *seq) {
        auto n = c.QueryInt("SELECT max(seq) FROM sqlite_sequence WHERE name = 'folder_config'");
        if (!n) return Fail(n.error());
        base = *n;
      }
      // The larger of the two numbers wins: with a sequence of 7 and a highest rowid of 5, the
      // first converted folder gets id 8 and the next 9.
      if (auto has = c.HasTable("folder_config"); has && *has) {
        auto n = c.QueryInt("SELECT max(rowid) FROM \"folder_config\"");
        if (!n) return Fail(n.error());
        base = std::max(base, *n);
      }
      // Rows already in folder_config are left out of the result, just as the real upgrade deletes
      // them before copying.
      for (const AutoBackupConfig& p : *params) {
        rows.push_back(fromOldest(p));
        rows.back().Id = static_cast<uint64_t>(++base);
      }
    } else {
      auto found = c.Find(folderTable(), "", {}, "ORDER BY rowid");
      if (!found) return Fail(found.error());
      rows = std::move(*found);
    }
    // Applies to both layouts, since an unconverted folder_config can hold trailing slashes as
    // well.
    for (FolderConfig& r : rows) r.LocalRootPath = trimRootSlashes(r.LocalRootPath);
    return rows;
  });
}

// Joins each folder with its excludes by one query per folder. The first failing query fails the
// whole call, so a caller never receives a partial list.
Result<std::vector<structs::SyncConfig>> commonDbImpl::GetSyncConfigs() {
  auto rows = folderRows();
  if (!rows) return Fail(logFail(logger_, "查询同步配置表出错: %v", rows.error()));
  std::vector<structs::SyncConfig> out;
  for (const FolderConfig& row : *rows) {
    // Read-only, a root's rows may still carry the trailing "/" that the
    // upgrade strips from them and their folder alike.
    auto excludes = db_->Do([&](sqlConn& c) {
      // ?1 is bound once and used twice. For the root "/data/a" this finds rows stored as
      // "/data/a" and as "/data/a/"; for "/" the plain equality does the work.
      return c.Find(excludeTable(),
                    "\"local_root_path\" = ?1 OR (substr(\"local_root_path\", -1) = '/' AND "
                    "rtrim(\"local_root_path\", '/') = ?1)",
                    {row.LocalRootPath}, "ORDER BY rowid");
    });
    if (!excludes) {
      return Fail(logFail(logger_, "查询排除目录失败: localRootPath: %v, error: %v", row.LocalRootPath,
                          excludes.error()));
    }
    out.push_back(createSyncConfig(row, *excludes));
  }
  return out;
}

Result<structs::SyncConfig> commonDbImpl::GetSyncConfig(const Path&) { return Fail("not support"); }

// Compares the exact stored text, so the root has to be passed in its stored spelling.
Result<std::vector<ExcludePath>> commonDbImpl::GetExcludePaths(const std::string& localRoot) {
  auto rows = db_->Do([&](sqlConn& c) {
    return c.Find(excludeTable(), "\"local_root_path\" = ?", {localRoot}, "ORDER BY rowid");
  });
  if (!rows) return Fail(logFail(logger_, "查询同步配置排除目录表出错: %v", rows.error()));
  return rows;
}

// Saves the folder and its excludes in one transaction and returns the folder's id. Excludes are
// added to those already stored; ResetExcludePath is the method that replaces them.
Result<uint64_t> commonDbImpl::SetSyncConfig(const structs::SyncConfig& config) {
  int64_t now = nowUnix();
  FolderConfig row = createFolderConfig(config, now);
  // The legacy table keeps no permission level.
  row.RemotePermission.clear();
  Error e = db_->Tx([&](sqlConn& c) -> Error {
    if (Error s = c.Save(folderTable(), row)) return logFail(logger_, "保存同步配置表出错: %v", s);
    for (const Path& p : config.ExcludePaths) {
      // The same path is stored as both the local and the remote exclude, and the row takes its
      // root from the folder row so that later lookups by root match.
      ExcludePath x{0, row.LocalRootPath, p.String(), row.RemoteRootPath, p.String(), now};
      if (Error s = c.Save(excludeTable(), x)) {
        return logFail(logger_, "保存同步配置的排除目录表出错: %v", s);
      }
    }
    return {};
  });
  if (e) return Fail(e);
  // Read after the save, once the row has been through the table code that handles its key.
  return row.Id;
}

// Adds one exclude and leaves the others alone. The remote columns stay empty because the caller
// gives only local paths.
Error commonDbImpl::SetExcludePaths(const Path& localRootPath, const Path& excludePath) {
  ExcludePath x{0, localRootPath.String(), excludePath.String(), "", "", nowUnix()};
  Error e = db_->Do([&](sqlConn& c) { return c.Save(excludeTable(), x); });
  if (e) return logFail(logger_, "创建同步配置排除目录表出错: %v", e);
  return {};
}

// Replaces the root's excludes as a unit; an empty list simply removes them all.
Error commonDbImpl::ResetExcludePath(const Path& localRoot, const Path& remoteRoot, const std::vector<Path>& paths) {
  int64_t now = nowUnix();
  // The transaction hands back a single error, so this flag records whether an insert caused it
  // and selects the matching log message.
  bool failedInsert = false;
  Error e = db_->Tx([&](sqlConn& c) -> Error {
    auto r = c.Exec("DELETE FROM \"AUTOBACKUP_EXCLUDE\" WHERE \"local_root_path\" = ?", {localRoot.String()});
    if (!r) return r.error();
    for (const Path& p : paths) {
      ExcludePath x{0, localRoot.String(), p.String(), remoteRoot.String(), p.String(), now};
      if (Error s = c.Save(excludeTable(), x)) {
        failedInsert = true;
        return s;
      }
    }
    return {};
  });
  if (!e) return {};
  if (failedInsert) return logFail(logger_, "保存同步配置的排除目录表出错: %v", e);
  return logFail(logger_, "删除同步配置的排除目录表出错: %v", e);
}

// Removes the folder and its excludes together, so no excludes are left to attach themselves to a
// folder later added with the same root. A root that matches no row is not an error.
Error commonDbImpl::DelSyncConfig(const Path& localRoot) {
  return db_->Tx([&](sqlConn& c) -> Error {
    auto r = c.Exec("DELETE FROM \"folder_config\" WHERE \"local_root_path\" = ?", {localRoot.String()});
    if (!r) return logFail(logger_, "删除同步配置出错: %v", r.error());
    r = c.Exec("DELETE FROM \"AUTOBACKUP_EXCLUDE\" WHERE \"local_root_path\" = ?", {localRoot.String()});
    if (!r) return logFail(logger_, "删除同步配置排除目录出错: %v", r.error());
    return {};
  });
}

// Updates the state and message of one folder. The number of changed rows is not checked, so an
// unknown root also returns success.
Error commonDbImpl::ChangeSyncStatus(const Path& localRoot, const FolderStatus& status, const std::string& msg) {
  const std::string& s = status.String();
  // The column holds just two values: "scanning", "listening" and "transferring" become 1, and any
  // other status becomes 2, so the exact status cannot be read back from it.
  int64_t state = (s == "scanning" || s == "listening" || s == "transferring") ? 1 : 2;
  auto r = db_->Do([&](sqlConn& c) {
    return c.Exec("UPDATE \"folder_config\" SET \"backup_state\" = ?, \"msg\" = ? WHERE \"local_root_path\" = ?",
                  {state, msg, localRoot.String()});
  });
  if (!r) {
    logger_.Errorf("保持同步新的状态出错: local_root_path: %v, error: %v", localRoot.String(), r.error());
    return r.error();
  }
  return {};
}

Error commonDbImpl::ClearFolderFailLog(uint64_t) { return Error("not implements"); }

Result<std::vector<structs::AutoBackupLog>> commonDbImpl::GetFolderFailSyncLogs(uint64_t, int64_t, int64_t) {
  return Fail("not implement");
}

Error commonDbImpl::ClearSyncLogs(structs::SyncMode mode) {
  auto r = db_->Do([&](sqlConn& c) {
    return c.Exec("DELETE FROM \"AUTO_BACKUP_LOG\" WHERE \"sync_mode\" = ?", {int64_t(mode)});
  });
  if (!r) return logFail(logger_, "清除同步日志失败: %v", r.error());
  return {};
}

// Newest entries first. A limit of 0 or less becomes -1, which SQLite takes as no limit, and a
// negative offset becomes 0; limit 20 with offset 40 gives the 41st to 60th entries.
Result<std::vector<AutoBackupLog>> commonDbImpl::logPage(int mode, int64_t offset, int64_t limit) {
  return db_->Do([&](sqlConn& c) {
    // Values are bound by position: the mode for the filter, then limit, then offset, the order in
    // which the question marks appear across both strings.
    return c.Find(logTable(), "\"sync_mode\" = ?", {int64_t(mode), limit > 0 ? limit : -1, offset > 0 ? offset : 0},
                  "ORDER BY \"created_at\" DESC, \"id\" DESC LIMIT ? OFFSET ?");
  });
}

Result<std::vector<structs::AutoBackupLog>> commonDbImpl::GetSyncLogs(int64_t offset, int64_t limit,
                                                                      structs::SyncMode mode) {
  auto rows = logPage(mode, offset, limit);
  if (!rows) return Fail(logFail(logger_, "查询同步日志出错: %v", rows.error()));
  std::vector<structs::AutoBackupLog> out;
  out.reserve(rows->size());
  for (const AutoBackupLog& r : *rows) out.push_back(createAutoBackupLog(r));
  return out;
}

// Stores the entry with the current time and writes the new row's id back into it. Nothing is
// returned, so the id is how a caller learns the outcome.
void commonDbImpl::SetSyncLog(structs::AutoBackupLog& entry) {
  AutoBackupLog row;
  row.LocalPath = entry.LocalAbsPath;
  row.RemotePath = entry.RemoteAbsPath;
  row.EventType = entry.EventType;
  row.FileType = entry.FileType;
  row.FileId = entry.FileId;
  row.SyncMode = entry.SyncMode;
  row.Msg = entry.Msg;
  row.EventStat = entry.EventState ? 1 : 0;
  row.CreatedAt = nowUnix();
  Error e = db_->Do([&](sqlConn& c) { return c.Save(logTable(), row); });
  if (e) {
    logger_.Errorf("数据库插入数据失败: %v", e);
    // Clears any id the caller passed in, so a failed insert cannot be mistaken for a stored
    // entry.
    entry.ID = 0;
    return;
  }
  entry.ID = row.ID;
}

Result<std::string> commonDbImpl::GetClientSpecialFolderConfig(uint64_t) { return std::string(); }

Error commonDbImpl::SetClientSpecialFolderConfig(uint64_t, const std::string&) { return {}; }

// Moves the database file to its new path, and returns success without moving when there is no old
// file, when the new one exists, or when the old one still has the oldest layout.
Error migrantDb(const Path& oldDbPath, const Path& newDbPath) {
  const libs::Logger& log = libs::DefaultLogger();
  struct stat st {};
  const std::string oldPath = oldDbPath.String(), newPath = newDbPath.String();
  if (::stat(oldPath.c_str(), &st) != 0) {
    // errno is read straight after the failed call, before logging or other calls can overwrite
    // it.
    if (errno == ENOENT) return {};
    Error e(std::strerror(errno));
    log.Errorf("failed to stat db file '%v': %v", oldPath, e);
    return e;
  }
  // An existing target is kept; without this check rename would silently replace it on POSIX
  // systems.
  if (::stat(newPath.c_str(), &st) == 0) return {};
  if (errno != ENOENT) {
    Error e(std::strerror(errno));
    log.Errorf("failed to stat db file '%v': %v", newPath, e);
    return e;
  }
  {
    // Opened read-only because only the layout is examined. The enclosing block destroys the
    // handle before the rename.
    auto db = sqlDb::Open(oldPath, sqlDb::Options{.readOnly = true});
    if (!db) {
      log.Errorf("打开数据库失败: path: %v, error: %v", oldPath, db.error());
      return db.error();
    }
    auto has = (*db)->Do([](sqlConn& c) { return c.HasTable(kOldestTable); });
    if (!has) {
      log.Errorf("打开数据库失败: path: %v, error: %v", oldPath, has.error());
      return has.error();
    }
    // Such a file stays at the old path, where newCommonDb can convert it when it opens it.
    if (*has) {
      log.Infof("db has old table 'AutoBackupConfig', ignore migrant");
      (void)(*db)->Close();
      return {};
    }
    // A failed close stops the move here, so the file is not renamed while its state is uncertain.
    if (Error e = (*db)->Close()) {
      log.Errorf("failed to close db'%v': %v", oldPath, e);
      return e;
    }
  }
  // A rename works only within one file system; across two it fails, the error is returned and the
  // old file remains in place.
  if (std::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    Error e(std::strerror(errno));
    log.Errorf("failed to rename db file '%v' -> '%v': %v", oldPath, newPath, e);
    return e;
  }
  return {};
}

}  // namespace orvane::sync::db
