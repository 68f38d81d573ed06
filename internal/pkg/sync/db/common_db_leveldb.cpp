/*
 * Keeps folder settings and sync log entries as JSON records in two LevelDB stores, with key
 * layouts that make prefix scans return the right group in the right order. Folder settings are
 * keyed by local root, and their exclude paths sit in separate records that are joined again on
 * every read. A log entry is written once under its mode and once as an empty index key under its
 * folder; a folder's log is read by walking the index and fetching each entry. Changes that touch
 * several keys are gathered first and written together, so an early error return leaves the stored
 * data as it was.
 */
#include "internal/pkg/sync/db/common_db_leveldb.h"

#include <algorithm>
#include <limits>

#include "internal/pkg/sync/db/store_util.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync::db {

using namespace storeutil;  // NOLINT
using structs::Path;

namespace {

// These prefixes are part of the stored format: entries written under one text cannot be found
// under another.
constexpr std::string_view kConfigPrefix = "$sync-config:config:";
constexpr std::string_view kExcludePrefix = "$sync-config:exclude-path:";
constexpr std::string_view kSpecialPrefix = "$sync-config:special-config:";
constexpr std::string_view kLogPrefix = "$backup-log:";
constexpr std::string_view kLogIndexPrefix = "$backup-fail-log:";

std::string configKey(std::string_view root) { return cat(kConfigPrefix, root); }
std::string excludePrefix(std::string_view root) { return cat(kExcludePrefix, root); }
std::string specialKey(uint64_t folderId) { return cat(kSpecialPrefix, BE8(folderId)); }
// The closing colon ends the number, so a scan for mode 1 does not also take in mode 10.
std::string modePrefix(structs::SyncMode mode) { return cat(kLogPrefix, std::to_string(mode)) + ":"; }
std::string folderLogPrefix(uint64_t folderId) { return cat(kLogIndexPrefix, BE8(folderId)); }

bool isRunningStatus(const FolderStatus& s) {
  return s == FolderStatusScanning || s == FolderStatusListening || s == FolderStatusTransferring;
}

}  // namespace

// --- configDbImpl

Result<std::vector<ExcludePath>> configDbImpl::GetExcludePaths(const std::string& localRoot) {
  // The id bytes follow the root with no separator, so a scan for "/data/a" also meets the records
  // of "/data/ab". Comparing LocalRootPath drops those.
  std::vector<ExcludePath> out;
  Error err = base_.iterDo<ExcludePath>(excludePrefix(localRoot), [&](ExcludePath& e) -> Error {
    if (e.LocalRootPath == localRoot) out.push_back(std::move(e));
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// Only queues the deletions; nothing is gone until the caller commits. A record that cannot be
// decoded ends the walk with an error, and callers then return without committing.
Error configDbImpl::deleteExcludes(Transaction& tx, const std::string& localRoot) {
  return base_.walk(excludePrefix(localRoot), [&](std::string_view key, std::string_view raw) -> Error {
    ExcludePath e;
    if (Error d = decodeValue(raw, e)) return d;
    if (e.LocalRootPath == localRoot) tx.Delete(key);
    return {};
  });
}

Result<uint64_t> configDbImpl::SetSyncConfig(const structs::SyncConfig& config) {
  return storeSyncConfig(config, false);
}

Result<uint64_t> configDbImpl::SetMigratedSyncConfig(const structs::SyncConfig& config) {
  return storeSyncConfig(config, true);
}

Result<uint64_t> configDbImpl::storeSyncConfig(const structs::SyncConfig& config, bool keepPaused) {
  uint64_t folderId = config.FolderId;
  // A nonzero id is kept, so saving an existing folder again leaves its special settings and log
  // index, both keyed by that id, attached to it.
  if (folderId == 0) {
    auto id = base_.createUniqueIntegerSlow();
    if (!id) return Fail(id.error());
    folderId = *id;
  }
  const std::string root = config.LocalPath.String();
  const std::string remoteRoot = config.RemotePath.path().String();
  const int64_t now = nowUnix();

  FolderConfig row = createFolderConfig(config, now);
  row.Id = folderId;
  // 2 is the same not-running value that ChangeSyncStatus writes. Without keepPaused, the Paused
  // flag has no effect at this point.
  if (keepPaused && config.Paused) row.BackupState = 2;

  // Ids first: the counter cannot be used while the transaction is open.
  std::vector<uint64_t> excludeIds;
  // One id per exclude path, in list order, so excludeIds[i] belongs to ExcludePaths[i] below. A
  // failure here returns before anything of the configuration is written.
  for (size_t i = 0; i < config.ExcludePaths.size(); ++i) {
    auto id = base_.createUniqueIntegerSlow();
    if (!id) {
      base_.logger().Errorf("failed to create unique: %v", id.error());
      return Fail(id.error());
    }
    excludeIds.push_back(*id);
  }

  // The configuration replaces the folder's exclude paths as a whole: the
  // ones stored before go in the same batch, or an edited list would keep
  // every path it ever held.
  Transaction tx = base_.OpenTransaction();
  if (Error e = deleteExcludes(tx, root)) return Fail(e);
  putJson(tx, configKey(root), row);
  for (size_t i = 0; i < config.ExcludePaths.size(); ++i) {
    const std::string p = config.ExcludePaths[i].String();
    // The first field stays 0; the drawn id appears only in the key, where it keeps the entries
    // apart.
    ExcludePath e{0, root, p, remoteRoot, p, now};
    putJson(tx, excludePrefix(root) + BE8(excludeIds[i]), e);
  }
  if (Error e = tx.Commit()) return Fail(e);
  return folderId;
}

Result<structs::SyncConfig> configDbImpl::withExcludes(const FolderConfig& row) {
  // A failed read has to fail the whole configuration: returned without its exclude paths, the
  // folder would look as if nothing were excluded.
  auto excludes = GetExcludePaths(row.LocalRootPath);
  if (!excludes) {
    base_.logger().Errorf("查询排除目录失败: localRootPath: %v, error: %v", row.LocalRootPath, excludes.error());
    return Fail(libs::Sprintf("查询排除目录失败: localRootPath: %v, error: %v", row.LocalRootPath, excludes.error()));
  }
  return createSyncConfig(row, *excludes);
}

Result<structs::SyncConfig> configDbImpl::GetSyncConfig(const Path& localRoot) {
  FolderConfig row;
  Error e = base_.getObject(configKey(localRoot.String()), row);
  // A missing folder is a normal answer, so this test must come before the general error branch,
  // which logs and fails.
  if (isNotFound(e)) return structs::SyncConfig{};
  if (e) {
    base_.logger().Errorf("查询同步配置表出错: %v", e);
    return Fail(libs::Sprintf("查询同步配置表出错: %v", e));
  }
  return withExcludes(row);
}

Result<std::vector<structs::SyncConfig>> configDbImpl::GetSyncConfigs() {
  std::vector<FolderConfig> rows;
  if (Error e = base_.GetArrays(kConfigPrefix, rows)) {
    base_.logger().Errorf("查询同步配置表出错: %v", e);
    return Fail(libs::Sprintf("查询同步配置表出错: %v", e));
  }
  std::vector<structs::SyncConfig> out;
  out.reserve(rows.size());
  // One folder whose exclude paths cannot be read fails the whole call rather than being left out
  // of the list.
  for (const FolderConfig& row : rows) {
    auto c = withExcludes(row);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Error configDbImpl::DelSyncConfig(const Path& localRoot) {
  Transaction tx = base_.OpenTransaction();
  tx.Delete(configKey(localRoot.String()));
  if (Error e = deleteExcludes(tx, localRoot.String())) return e;
  return tx.Commit();
}

// Reads, changes and writes the record within one transaction, so the other fields keep their
// stored values. When the read fails, a missing folder included, the error goes back and no record
// is created.
Error configDbImpl::ChangeSyncStatus(const Path& localRoot, const FolderStatus& status, const std::string& msg) {
  Transaction tx = base_.OpenTransaction();
  FolderConfig row;
  const std::string key = configKey(localRoot.String());
  if (Error e = baseLevelDB::getJsonTx(tx, key, row)) return e;
  row.BackupState = isRunningStatus(status) ? 1 : 2;
  row.Msg = msg;
  putJson(tx, key, row);
  return tx.Commit();
}

Error configDbImpl::ResetExcludePath(const Path& localRoot, const Path& remoteRoot, const std::vector<Path>& paths) {
  const std::string root = localRoot.String();
  const int64_t now = nowUnix();
  Transaction tx = base_.OpenTransaction();
  // The deletions are queued before the puts because a path that stays in the list has the same
  // key in both; the other way round it would be deleted.
  if (Error e = deleteExcludes(tx, root)) return e;
  for (const Path& p : paths) {
    ExcludePath e{0, root, p.String(), remoteRoot.String(), p.String(), now};
    // The path itself makes the key unique here, so no ids are drawn and a path given twice ends
    // up as one record. The next deleteExcludes finds these keys as well as the ones with ids,
    // since both start with the root.
    putJson(tx, excludePrefix(root) + ":" + p.String(), e);
  }
  return tx.Commit();
}

Error configDbImpl::SetClientSpecialFolderConfig(uint64_t folderId, const std::string& text) {
  return base_.putRaw(specialKey(folderId), text);
}

Result<std::string> configDbImpl::GetClientSpecialFolderConfig(uint64_t folderId) {
  std::string text;
  if (Error e = base_.getRaw(specialKey(folderId), &text)) {
    // Only a real read failure is logged. The caller gets the empty text either way and cannot
    // tell the two apart.
    if (!isNotFound(e)) base_.logger().Warningf("cannot read the special config of folder %v: %v", folderId, e);
    return std::string();
  }
  return text;
}

// --- logDbImpl

void logDbImpl::SetSyncLog(structs::AutoBackupLog& entry) {
  auto id = base_.createUniqueIntegerFast();
  if (!id) {
    base_.logger().Errorf("failed to create id: %v", id.error());
    return;
  }
  // The caller's entry gets its id before the write, so it carries one even if the write then
  // fails. If no id could be drawn, the entry is left untouched.
  entry.ID = static_cast<int64_t>(*id);
  AutoBackupLog stored;
  stored.ID = entry.ID;
  stored.LocalPath = entry.LocalAbsPath;
  stored.RemotePath = entry.RemoteAbsPath;
  stored.EventType = entry.EventType;
  stored.FileType = entry.FileType;
  stored.FileId = entry.FileId;
  stored.ParentFileId = entry.ParentFileId;
  stored.EventStat = entry.EventState ? 1 : 0;
  stored.CreatedAt = nowUnix();
  stored.SyncMode = entry.SyncMode;
  stored.Msg = entry.Msg;

  // Complementing reverses the order: id 1 ends in byte FE and id 2 in FD, so the later entry
  // sorts first. Both keys share this tail, which lets the folder index lead back to the entry.
  const std::string rest = std::to_string(entry.SyncMode) + ":" + BE8(~*id);
  leveldb::WriteBatch batch;
  baseLevelDB::putObjectToBatch(batch, cat(kLogPrefix, rest), stored);
  batch.Put(folderLogPrefix(entry.FolderId) + ":" + rest, "");
  if (Error e = base_.writeBatch(batch)) base_.logger().Errorf("failed to store sync log %v: %v", entry.ID, e);
}

Result<std::vector<structs::AutoBackupLog>> logDbImpl::GetSyncLogs(int64_t offset, int64_t limit,
                                                                    structs::SyncMode mode) {
  std::vector<AutoBackupLog> rows;
  // The limit is narrowed to int, so it is clamped first: -5 becomes 0, which takes all, and
  // 3000000000 becomes 2147483647 instead of wrapping.
  query q{offset, static_cast<int>(std::clamp<int64_t>(limit, 0, std::numeric_limits<int>::max()))};
  if (Error e = base_.GetArrays(modePrefix(mode), rows, q)) return Fail(e);
  std::vector<structs::AutoBackupLog> out;
  out.reserve(rows.size());
  for (const AutoBackupLog& r : rows) {
    out.push_back(createAutoBackupLog(r));
    out.back().ParentFileId = r.ParentFileId;
  }
  return out;
}

Result<std::vector<structs::AutoBackupLog>> logDbImpl::GetFolderFailSyncLogs(uint64_t folderId, int64_t offset,
                                                                              int64_t limit) {
  std::vector<structs::AutoBackupLog> out;
  // Unlike in GetSyncLogs, a limit of 0 or less gives an empty list here.
  if (limit <= 0) return out;
  const std::string prefix = folderLogPrefix(folderId);
  int64_t skip = std::max<int64_t>(offset, 0);
  // For mode 1 the index key ends in ":1:" plus the id bytes; put after "$backup-log" without its
  // colon, that is the entry's key. An index key whose entry no longer exists is passed over and
  // does not count towards the limit.
  Error err = base_.walk(prefix, [&](std::string_view key, std::string_view) -> Error {
    if (skip > 0) {
      --skip;
      return {};
    }
    // The index key after the folder id is the log key after "$backup-log".
    std::string logKey = cat("$backup-log", key.substr(prefix.size()));
    AutoBackupLog row;
    Error e = base_.getObject(logKey, row);
    if (isNotFound(e)) return {};
    if (e) return e;
    out.push_back(createAutoBackupLog(row));
    if (static_cast<int64_t>(out.size()) >= limit) return baseLevelDB::errStopWalk;
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Error logDbImpl::ClearFolderFailLog(uint64_t folderId) { return base_.deleteWithPrefix(folderLogPrefix(folderId)); }

Error logDbImpl::ClearSyncLogs(structs::SyncMode mode) {
  Transaction tx = base_.OpenTransaction();
  if (Error e = addPrefixDeletes(base_, tx, modePrefix(mode))) return e;
  // In the index the mode comes after the folder id, so no single prefix selects one mode across
  // folders; the whole index is dropped instead.
  if (Error e = addPrefixDeletes(base_, tx, kLogIndexPrefix)) return e;
  return tx.Commit();
}

// --- opening

Result<std::shared_ptr<commonDbLevelDbImpl>> NewCommonDbLevelDb(const std::string& dir, const OpenOptions& opts) {
  // Without an environment in the options, LevelDB's default one for the platform is used.
  leveldb::Env* env = opts.env != nullptr ? opts.env : leveldb::Env::Default();
  env->CreateDir(dir);  // an existing directory is fine; a real failure shows at the open below
  auto config = newBaseLevelDb(dir + "/config.db", "ConfigDb", opts);
  if (!config) return Fail(config.error());
  auto log = newBaseLevelDb(dir + "/log.db", "LogDb", opts);
  if (!log) {
    // The caller receives no object on failure and so could not close the first store itself.
    config->Close();
    return Fail(log.error());
  }
  return std::make_shared<commonDbLevelDbImpl>(std::move(*config), std::move(*log));
}

}  // namespace orvane::sync::db
