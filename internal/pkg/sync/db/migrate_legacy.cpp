#include "internal/pkg/sync/db/migrate_legacy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/pkg/sync/db/common_db_leveldb.h"

namespace orvane::sync::db {

namespace {

// Raises a counter to `atLeast`; a counter already above it stays. It is
// written in any case, as a synced write: it is the last write of a copy,
// and once it is on the disk everything written before it is too, so the
// legacy file may be kept aside.
Error raiseCounter(baseLevelDB& base, std::string_view key, uint64_t atLeast) {
  uint64_t current = 0;
  Error e = base.getObject(key, current);
  if (e && !e.SameAs(ErrNotFound)) return e;
  if (!e) atLeast = std::max(atLeast, current);
  return base.setUniqueInteger(key, atLeast, true);
}

// Whether a legacy file may be copied into the store: the store holds
// nothing yet, or only what a copy that was cut short left (it carries the
// import mark). A store in use is never overwritten by a file that appeared
// beside it.
Result<bool> importable(const baseLevelDB& base) {
  std::string mark;
  Error e = base.getRaw(kLegacyImportMark, &mark);
  if (!e) return true;
  if (!e.SameAs(ErrNotFound)) return Fail(e);
  bool empty = true;
  Error w = base.walk("", [&](std::string_view, std::string_view) -> Error {
    empty = false;
    return baseLevelDB::errStopWalk;
  });
  if (w) return Fail(w);
  return empty;
}

template <typename Row>
std::vector<Row> keepSafe(std::vector<Row> rows, const std::string& (*pathOf)(const Row&), const char* what) {
  std::erase_if(rows, [&](const Row& r) {
    if (isSafeRelativePath(pathOf(r))) return false;
    libs::NewLogger("DB").Warningf("skipping legacy %v row with unsafe path '%v'", what, pathOf(r));
    return true;
  });
  return rows;
}

const std::string& metadataPath(const Metadata& m) { return m.Path; }
const std::string& dirtyPath(const Dirty& d) { return d.Path; }
const std::string& taskPath(const Task& t) { return t.Meta.Path; }

// Reads pages until one comes back short, handing each to `write`.
template <typename Row, typename Read, typename Write>
Error copyPages(Read&& read, Write&& write) {
  for (int64_t offset = 0;; offset += kMigrationPage) {
    Result<std::vector<Row>> page = read(offset, kMigrationPage);
    if (!page) return page.error();
    size_t n = page->size();
    if (Error e = write(std::move(*page))) return e;
    if (static_cast<int64_t>(n) < kMigrationPage) return {};
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Renames unless something is there already (EEXIST then).
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename.
  if (exists(to)) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// Appends ".backup" to the name; an older backup under that name is kept
// and the new one takes ".backup.1", ".backup.2", ... instead. A rollback
// journal or write-ahead log beside the file goes with it, so the backup
// still opens as what it was.
Error keepAsBackup(const std::string& path) {
  for (int n = 0;; ++n) {
    std::string backup = path + ".backup" + (n == 0 ? std::string() : "." + std::to_string(n));
    if (renameNoReplace(path, backup)) {
      for (const char* suffix : {"-journal", "-wal"}) {
        if (exists(path + suffix) && !renameNoReplace(path + suffix, backup + suffix)) {
          libs::NewLogger("DB").Warningf("failed to keep %v%v beside %v: %v", path, suffix, backup,
                                         std::strerror(errno));
        }
      }
      return {};
    }
    if (errno != EEXIST || n >= 100) return Error(std::strerror(errno));
  }
}

// A mark left by a copy that failed, in a store whose legacy file has gone
// since: the store is in use now, so the mark goes.
void dropStaleMark(baseLevelDB base) {
  std::string mark;
  if (base.getRaw(kLegacyImportMark, &mark)) return;
  if (Error e = base.deleteKey(kLegacyImportMark, true)) {
    libs::NewLogger("DB").Warningf("failed to drop the import mark of %v: %v", base.GetDbPath(), e);
  }
}

}  // namespace

Error migrateFolderLegacyFiles(const std::string& syncDbPath, dbLevelDb& store, const std::string& taskDbPath,
                               const baseLevelDB* taskRepo) {
  const libs::Logger log = libs::NewLogger("DB");
  if (!exists(syncDbPath)) {
    dropStaleMark(store.base());
    if (taskRepo) dropStaleMark(*taskRepo);
    return {};
  }
  bool taskFile = taskRepo && exists(taskDbPath);

  auto storeFree = importable(store.base());
  if (!storeFree) return storeFree.error();
  Result<bool> tasksFree = true;
  if (taskFile) tasksFree = importable(*taskRepo);
  if (!tasksFree) return tasksFree.error();
  if (!*storeFree || !*tasksFree) {
    log.Warningf("legacy db %v is not imported: the folder's store already holds data; keeping it aside", syncDbPath);
    if (Error e = keepAsBackup(syncDbPath)) return Error::Wrap(e, "failed to rename old db");
    if (taskFile) {
      if (Error e = keepAsBackup(taskDbPath)) log.Warningf("failed to rename old task db %v: %v", taskDbPath, e);
    }
    return {};
  }
  // Marked before the first row arrives: a copy cut short leaves the mark,
  // and the next start copies again instead of taking the store as in use.
  baseLevelDB storeBase = store.base();
  if (Error e = storeBase.putRaw(kLegacyImportMark, "", true)) return e;
  if (taskFile) {
    baseLevelDB tasks = *taskRepo;
    if (Error e = tasks.putRaw(kLegacyImportMark, "", true)) return e;
  }

  log.Infof("start to migrant db %v", syncDbPath);
  auto legacy = openDbForMigration(syncDbPath);
  if (!legacy) {
    log.Errorf("迁移syncdb失败: %v", legacy.error());
    return legacy.error();
  }
  Error err = migrantSyncDbToLevelDb(**legacy, store);
  (*legacy)->Close();
  if (!err) log.Infof("finish migrating sync db %v", syncDbPath);
  if (!err && taskFile) {
    auto tasks = openTaskRepoForMigration(taskDbPath);
    if (!tasks) {
      err = tasks.error();
    } else {
      err = migrantTaskDbToLevelDb(**tasks, *taskRepo);
      (*tasks)->Close();
    }
  }
  // The marks go last, as synced writes: once they are gone from the disk,
  // every row copied before them is on it.
  if (!err) err = storeBase.deleteKey(kLegacyImportMark, true);
  if (!err && taskFile) {
    baseLevelDB tasks = *taskRepo;
    err = tasks.deleteKey(kLegacyImportMark, true);
  }
  if (err) {
    log.Errorf("迁移syncdb失败: %v", err);
    return err;
  }
  if (Error e = keepAsBackup(syncDbPath)) return Error::Wrap(e, "failed to rename old db");
  if (taskFile) {
    if (Error e = keepAsBackup(taskDbPath)) log.Warningf("failed to rename old task db %v: %v", taskDbPath, e);
  }
  return {};
}

Error migrateCommonLegacyFile(const std::string& commonDbPath, baseLevelDB config, baseLevelDB log) {
  if (!exists(commonDbPath)) return {};
  auto legacy = openCommonDbForMigration(commonDbPath);
  Error err = legacy ? Error() : legacy.error();
  if (legacy) {
    err = migrantCommonDbToLevelDb(**legacy, std::move(config), std::move(log));
    (*legacy)->Close();
  }
  if (!err) err = keepAsBackup(commonDbPath);
  if (err) {
    libs::DefaultLogger().Errorf("failed to migrant common db to level db: %v", err);
    return err;
  }
  return {};
}

bool isSafeRelativePath(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return false;
  if (path.size() >= 2 && path[1] == ':') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Error migrantSyncDbToLevelDb(dbImpl& legacy, dbLevelDb& target) {
  (void)target.journal().clearAll();  // a repeated copy starts from an empty store
  Error e = copyPages<Metadata>([&](int64_t o, int64_t l) { return legacy.metadataPage(o, l); },
                                [&](std::vector<Metadata> page) {
                                  return target.journal().storeRecords(keepSafe(std::move(page), metadataPath, "metadata"));
                                });
  if (e) return e;
  return copyPages<Dirty>([&](int64_t o, int64_t l) { return legacy.dirtyPage(o, l); },
                          [&](std::vector<Dirty> page) {
                            return target.dirty().storeRecords(keepSafe(std::move(page), dirtyPath, "dirty"));
                          });
}

Error migrantCommonDbToLevelDb(commonDbImpl& legacy, baseLevelDB config, baseLevelDB log) {
  auto configs = legacy.GetSyncConfigs();
  if (!configs) return configs.error();
  configDbImpl target(config);
  uint64_t maxFolderId = 0;
  for (const structs::SyncConfig& c : *configs) {
    auto id = target.SetMigratedSyncConfig(c);
    if (!id) return id.error();
    maxFolderId = std::max(maxFolderId, *id);
  }
  if (Error e = raiseCounter(config, baseLevelDB::kUniqueKeySlow, maxFolderId)) return e;

  uint64_t maxLogId = 0;
  for (int mode = 0; mode <= 5; ++mode) {
    Error e = copyPages<AutoBackupLog>([&](int64_t o, int64_t l) { return legacy.logPage(mode, o, l); },
                                       [&](std::vector<AutoBackupLog> page) {
                                         leveldb::WriteBatch batch;
                                         for (const AutoBackupLog& row : page) {
                                           std::string key = "$backup-log:" + std::to_string(row.SyncMode) + ":" +
                                                             BE8(~static_cast<uint64_t>(row.ID));
                                           baseLevelDB::putObjectToBatch(batch, key, row);
                                           maxLogId = std::max(maxLogId, static_cast<uint64_t>(row.ID));
                                         }
                                         return log.writeBatch(batch);
                                       });
    if (e) return e;
  }
  return raiseCounter(log, baseLevelDB::kUniqueKeyFast, maxLogId);
}

Error migrantTaskDbToLevelDb(taskRepoImpl& legacy, baseLevelDB target) {
  uint64_t maxTaskId = 0;
  Error e = copyPages<Task>([&](int64_t o, int64_t l) { return legacy.unfinishedTaskPage(o, l); },
                            [&](std::vector<Task> page) {
                              leveldb::WriteBatch batch;
                              for (const Task& t : keepSafe(std::move(page), taskPath, "task")) {
                                baseLevelDB::putObjectToBatch(batch, "$task:" + BE8(t.Id), t);
                                maxTaskId = std::max(maxTaskId, t.Id);
                              }
                              return target.writeBatch(batch);
                            });
  if (e) return e;
  if (Error c = raiseCounter(target, baseLevelDB::kUniqueKeyFast, maxTaskId)) return c;

  auto sessions = legacy.allSessions();
  if (!sessions) return sessions.error();
  if (sessions->empty()) return {};
  leveldb::WriteBatch batch;
  uint64_t maxSessionId = 0;
  for (const SessionRecord& s : *sessions) {  // in id order: a folder's newest comes last and wins
    baseLevelDB::putObjectToBatch(batch, "$task-session:session-id:" + BE8(s.Id), s);
    batch.Put("$task-session:folder-id:" + BE8(s.FolderId), BE8(s.Id));
    maxSessionId = std::max(maxSessionId, s.Id);
  }
  if (Error w = target.writeBatch(batch)) return w;
  return raiseCounter(target, baseLevelDB::kUniqueKeySlow, maxSessionId);
}

}  // namespace orvane::sync::db
