// One-time copies of the SQLite stores of older versions into the key-value
// stores. Each runs before the target is handed to anyone else; the caller
// keeps the legacy file aside (".backup") after a success and leaves it in
// place after a failure, so the next start copies again.
//
// The legacy stores are opened for migration through private copies, so
// the file kept aside is what the user had. Rows are read in pages of
// kMigrationPage in key order, each page written as one batch. Id counters
// end at least at the largest id copied (never lowered), so new ids never
// meet copied ones.
//
// A legacy folder file sits inside the synced folder, where anyone who can
// write there can plant one: row paths that are absolute or climb with ".."
// are logged and skipped.
#pragma once

#include "internal/pkg/sync/db/leveldb_base.h"
#include "internal/pkg/sync/db/legacy_common_db.h"
#include "internal/pkg/sync/db/legacy_sync_db.h"
#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/db/sqlite_task_repo.h"

namespace orvane::sync::db {

inline constexpr int64_t kMigrationPage = 3000;

// A folder's legacy store into its metadata store, which is emptied first:
// the file records with their index entries and the dirty paths (processing
// marks are not carried over). Blacklist, jobs and resume records are not
// copied: interrupted transfers start over.
Error migrantSyncDbToLevelDb(dbImpl& legacy, dbLevelDb& target);

// The legacy common store into the two halves of the common store ("config"
// and "log", the bases the common store is then made over): every folder
// configuration with its id and exclude paths, and the log entries of sync
// modes 0 to 5 with their ids.
Error migrantCommonDbToLevelDb(commonDbImpl& legacy, baseLevelDB config, baseLevelDB log);

// A one-way folder's legacy task file into its key-value task repository
// (the base the repository is then made over): the tasks that have not
// succeeded, as waiting tasks with their ids, and every session, the one
// with the largest id becoming its folder's last.
Error migrantTaskDbToLevelDb(taskRepoImpl& legacy, baseLevelDB target);

// What the folder and the holder run around the routines above. A legacy
// file that exists is opened for migration, copied, closed and then kept
// aside by appending ".backup"; when the copy fails it stays where it is,
// so the next start copies again. A missing file is no error.
//
// The folder's files: the store file first, then the task file when
// `taskRepo` is given (a failure of either fails the whole and renames
// nothing). A failed rename of the store file fails; of the task file it is
// only logged.
Error migrateFolderLegacyFiles(const std::string& syncDbPath, dbLevelDb& store, const std::string& taskDbPath,
                               const baseLevelDB* taskRepo);
// The per-user common file.
Error migrateCommonLegacyFile(const std::string& commonDbPath, baseLevelDB config, baseLevelDB log);

// Whether a path read from a legacy file may be used relative to a folder
// root: not absolute (no leading separator, no drive) and no ".." part.
bool isSafeRelativePath(std::string_view path);

}  // namespace orvane::sync::db
