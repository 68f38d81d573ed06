#include "internal/pkg/sync/db/metadata_db_leveldb.h"

#include <algorithm>
#include <limits>

#include "internal/pkg/sync/db/store_util.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/metadata_codec.h"

namespace orvane::sync::db {

using structs::DbFileInfo;
using structs::NewPath;
using structs::Path;
using namespace storeutil;  // NOLINT

namespace {

constexpr std::string_view kPathPrefix = "$metadata:path:";
constexpr std::string_view kInodePrefix = "$metadata:inode:";
constexpr std::string_view kFileIdPrefix = "$metadata:file-id:";
constexpr std::string_view kFolderInfoKey = "$metadata:folder-info";
constexpr std::string_view kRootMarkerKey = "$root-marker";
constexpr std::string_view kDirtyPrefix = "$dirty:";
constexpr std::string_view kProcessingPrefix = "$dirty:processing:";
constexpr std::string_view kUploadPrefix = "$upload:";
constexpr std::string_view kEtagPrefix = "$etag:";
constexpr std::string_view kDownloadPrefix = "$download:";
constexpr std::string_view kJobPrefix = "$job:";
constexpr std::string_view kBlacklistPrefix = "$blacklist:";

// In the key of a record, the parent has each ":" of its own written as a
// zero byte (which no path holds), so the first ":" is always the joint of
// parent and name: "a:b/c" (parent "a:b") and "a/b:c" (parent "a", name
// "b:c") get different keys. A parent without ":" is written as it is, so
// those keys are what they always were.
std::string escapeJoint(std::string_view first) {
  std::string out(first);
  std::replace(out.begin(), out.end(), ':', '\0');
  return out;
}

std::string pathKey(const Path& path) {
  return cat(kPathPrefix, escapeJoint(path.Parent().String())) + ":" + path.GetFileName();
}
std::string childrenPrefix(const Path& directory) {
  return cat(kPathPrefix, escapeJoint(directory.String())) + ":";
}
std::string inodeKey(uint64_t inode) { return cat(kInodePrefix, BE8(inode)); }
std::string fileIdKey(int64_t fileId) { return cat(kFileIdPrefix, BE8(static_cast<uint64_t>(fileId))); }
std::string dirtyKey(std::string_view path) { return cat(kDirtyPrefix, path); }
std::string processingKey(std::string_view path) { return cat(kProcessingPrefix, path); }
std::string pairText(const Path& source, const Path& destination) {
  return source.String() + ":" + destination.String();
}
std::string etagPrefix(const Path& s, const Path& d) { return cat(kEtagPrefix, pairText(s, d)) + ":"; }

// Whether a stored record is the one of `path` (and not of a path whose key
// collides with it because of a ":" in a name).
bool isRecordOf(const Metadata& m, const Path& path) { return NewPath(m.Path).String() == path.String(); }
bool isChildOf(const Metadata& m, const Path& directory) { return NewPath(m.Path).HasParent(directory); }

// The part number text of an etag key: decimal digits, possibly negative.
bool isPartNumber(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

// --- journalLevelDb

// The records of one directory's children share the text between the
// prefix and the joint: that text is their group.
journalLevelDb::journalLevelDb(baseLevelDB base) : base_(std::move(base)) { base_.groups().watch(kPathPrefix); }

std::optional<RecordsVersion> journalLevelDb::ChildRecordsVersion(const Path& directory) const {
  auto v = base_.groups().version(escapeJoint(directory.String()));
  if (!v) return std::nullopt;
  return RecordsVersion{base_.storeId(), *v};
}

Error journalLevelDb::SetRecord(const DbFileInfo& record) {
  Metadata m = createMetadataFromDbFileInfo(record);
  leveldb::WriteBatch batch;
  baseLevelDB::putObjectToBatch(batch, pathKey(record.Path), m);
  batch.Put(inodeKey(m.Inode), m.Path);
  batch.Put(fileIdKey(m.FileId), m.Path);
  return base_.writeBatch(batch);
}

Result<Metadata> journalLevelDb::readRecord(const Path& path) {
  std::string raw;
  if (Error e = base_.getRaw(pathKey(path), &raw)) {
    if (e.SameAs(ErrNotFound)) return Metadata{};
    return Fail(e);
  }
  auto m = DecodeMetadata(raw);
  if (!m) return m;
  if (!isRecordOf(*m, path)) return Metadata{};
  return m;
}

Result<DbFileInfo> journalLevelDb::GetRecordByPath(const Path& path) {
  auto m = readRecord(path);
  if (!m) return Fail(m.error());
  if (m->Path.empty()) return DbFileInfo{};
  return createDbFileInfoFromMetadata(*m);
}

// An index entry may name a path whose record has changed since (another
// inode or file id) or gone: only a record that still carries the id counts.
Result<DbFileInfo> journalLevelDb::byIndex(const std::string& key, uint64_t inode, int64_t fileId, bool isInode) {
  auto target = getOrZero<std::string>(base_, key);
  if (!target) return Fail(target.error());
  if (target->empty()) return DbFileInfo{};
  auto info = GetRecordByPath(NewPath(*target));
  if (!info || !info->IsValid()) return info;
  bool matches = isInode ? info->Inode == inode : info->FileID == fileId;
  if (!matches) return DbFileInfo{};
  return info;
}

Result<DbFileInfo> journalLevelDb::GetRecordByInode(uint64_t inode) { return byIndex(inodeKey(inode), inode, 0, true); }

Result<DbFileInfo> journalLevelDb::GetRecordByFileID(int64_t fileId) {
  return byIndex(fileIdKey(fileId), 0, fileId, false);
}

Result<std::vector<DbFileInfo>> journalLevelDb::GetFileList(const Path& directory) {
  std::vector<DbFileInfo> out;
  std::vector<std::string> unreadable;
  Error err = base_.walk(childrenPrefix(directory), [&](std::string_view key, std::string_view raw) -> Error {
    auto m = DecodeMetadata(raw);
    if (!m) {
      base_.logger().Errorf("the record '%v' cannot be read and is dropped: %v", key.substr(kPathPrefix.size()),
                            m.error());
      unreadable.emplace_back(key);
      return {};
    }
    Path path = NewPath(m->Path);
    if (path.HasParent(directory)) out.push_back(createDbFileInfoFromMetadata(std::move(*m), std::move(path)));
    return {};
  });
  if (err) return Fail(err);
  // A record nobody can read would hide the whole directory from every
  // pass. Without it the entry counts as never synced, which only ever
  // sends it again or keeps both versions; the entry's next job writes its
  // record anew. Dropped after the walk, never during it.
  for (const std::string& key : unreadable) {
    if (Error e = base_.deleteKey(key)) base_.logger().Errorf("failed to drop an unreadable record: %v", e);
  }
  return out;
}

Error journalLevelDb::collectDelete(Transaction& tx, const Path& path, const Metadata& record, bool isDir) {
  if (isDir) {
    std::vector<Metadata> children;
    Error err = base_.iterDo<Metadata>(childrenPrefix(path), [&](Metadata& m) -> Error {
      if (isChildOf(m, path)) children.push_back(std::move(m));
      return {};
    });
    if (err) return err;
    for (const Metadata& child : children) {
      Path childPath = NewPath(child.Path);
      if (child.FileType == structs::FileTypeDirectory) {
        if (Error e = collectDelete(tx, childPath, child, true)) return e;
      }
      tx.Delete(pathKey(childPath));
    }
  }
  // The index entries go only when they still name this record; an entry
  // that names another path belongs to that path's record.
  for (const std::string& key : {inodeKey(record.Inode), fileIdKey(record.FileId)}) {
    std::string named;
    if (!tx.Get(key, &named) && named == record.Path) tx.Delete(key);
  }
  tx.Delete(pathKey(path));
  return {};
}

Error journalLevelDb::DelRecord(const Path& path, bool isDir) {
  // A path with no record is the common case (a new entry is stored): a
  // look that finds nothing ends here, without holding the other writers
  // back for a transaction.
  if (!isStored(base_, pathKey(path))) return {};
  // One transaction: the whole subtree goes in one batch, or nothing does.
  Transaction tx = base_.OpenTransaction();
  Metadata record;
  Error err = baseLevelDB::getJsonTx(tx, pathKey(path), record);
  if (err) return ignoreNotFound(err);
  if (!isRecordOf(record, path)) return {};  // the key holds another path's record
  if (Error e = collectDelete(tx, path, record, isDir)) return e;
  return tx.Commit();
}

Result<FolderSummaryInfo> journalLevelDb::GetFolderSummaryInfo() {
  return getOrZero<FolderSummaryInfo>(base_, kFolderInfoKey);
}

FolderSummaryResult journalLevelDb::UpdateFolderSummaryInfo() {
  std::lock_guard lk(summaryLock_);
  const uint64_t before = base_.writeCount();
  if (summary_ && summary_->first == before) return {summary_->second, {}};
  summary_.reset();
  FolderSummaryInfo s;
  Error err = base_.walk(kPathPrefix, [&](std::string_view, std::string_view raw) -> Error {
    auto m = DecodeMetadataKindAndSize(raw);
    if (!m) return m.error();
    if (m->FileType == structs::FileTypeFile) {
      ++s.FileCount;
      s.TotalSize += m->Size;
    } else {
      ++s.FolderCount;
    }
    return {};
  });
  if (err) return {FolderSummaryInfo{}, err};
  Error stored = base_.putObject(kFolderInfoKey, s);
  // Only this store of the totals was written since the count began.
  if (!stored && base_.writeCount() == before + 1) summary_.emplace(before + 1, s);
  return {s, stored};
}

Error journalLevelDb::clearAll() {
  Transaction tx = base_.OpenTransaction();
  Error err = base_.walk("", [&](std::string_view key, std::string_view) -> Error {
    if (key != kLegacyImportMark) tx.Delete(key);
    return {};
  });
  if (err) return err;
  return tx.Commit();
}

Error journalLevelDb::storeRecords(const std::vector<Metadata>& records) {
  leveldb::WriteBatch batch;
  for (const Metadata& m : records) {
    baseLevelDB::putObjectToBatch(batch, pathKey(NewPath(m.Path)), m);
    batch.Put(inodeKey(m.Inode), m.Path);
    batch.Put(fileIdKey(m.FileId), m.Path);
  }
  return base_.writeBatch(batch);
}

// --- dirtyLevelDB

Error dirtyLevelDB::putDirty(Transaction& tx, const std::string& path) {
  return baseLevelDB::putJsonTx(tx, dirtyKey(path), Dirty{path, 0, nowUnix()});
}

Error dirtyLevelDB::SetDirtyRecord(const Path& path) {
  return base_.putObject(dirtyKey(path.String()), Dirty{path.String(), 0, nowUnix()});
}

Error dirtyLevelDB::MarkDirtyRecordProcessing(const Path& path) {
  return base_.putRaw(processingKey(path.String()), "");
}

// A processing mark is empty; a key under "$dirty:processing:" holding a
// Dirty record is the dirty mark of a path that begins with "processing:".
Result<std::vector<Path>> dirtyLevelDB::GetAllDirtyRecords() {
  std::vector<Path> out;
  Error err = base_.walk(kDirtyPrefix, [&](std::string_view key, std::string_view value) -> Error {
    if (key.starts_with(kProcessingPrefix) && value.empty()) return {};
    out.push_back(NewPath(key.substr(kDirtyPrefix.size())));
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Error dirtyLevelDB::DelProcessingDirtyRecord(const Path& path) {
  // Most paths carry no mark: see DelRecord.
  if (!isStored(base_, processingKey(path.String()))) return {};
  Transaction tx = base_.OpenTransaction();
  std::string mark;
  if (Error e = tx.Get(processingKey(path.String()), &mark)) return ignoreNotFound(e);
  if (!mark.empty()) return {};  // not a processing mark, see above
  tx.Delete(processingKey(path.String()));
  tx.Delete(dirtyKey(path.String()));
  if (Error e = tx.Commit()) {
    // The path stays dirty and is looked at again by a later pass.
    base_.logger().Warningf("failed to delete processing dirty record '%v': %v", path.String(), e);
  }
  return {};
}

Error dirtyLevelDB::DelProcessingDirtyRecords() {
  Transaction tx = base_.OpenTransaction();
  Error err = base_.walk(kProcessingPrefix, [&](std::string_view key, std::string_view value) -> Error {
    if (!value.empty()) return {};
    tx.Delete(key);
    tx.Delete(dirtyKey(key.substr(kProcessingPrefix.size())));
    return {};
  });
  if (err) return err;
  return tx.Commit();
}

Error dirtyLevelDB::ClearMarkOfProcessingDirtyRecord() {
  Transaction tx = base_.OpenTransaction();
  Error err = base_.walk(kProcessingPrefix, [&](std::string_view key, std::string_view value) -> Error {
    if (value.empty()) tx.Delete(key);
    return {};
  });
  if (err) return err;
  return tx.Commit();
}

Error dirtyLevelDB::storeRecords(const std::vector<Dirty>& records) {
  leveldb::WriteBatch batch;
  for (const Dirty& d : records) baseLevelDB::putObjectToBatch(batch, dirtyKey(d.Path), d);
  return base_.writeBatch(batch);
}

// --- uploadDownloadLevelDB

Error uploadDownloadLevelDB::SetUpload(const SyncUploadTask& task) {
  return base_.putObject(cat(kUploadPrefix, task.SourcePath) + ":" + task.DestPath, task);
}

Result<Upload> uploadDownloadLevelDB::GetUpload(const Path& s, const Path& d) {
  return getOrZero<Upload>(base_, cat(kUploadPrefix, pairText(s, d)));
}

Error uploadDownloadLevelDB::DelUpload(const Path& s, const Path& d) {
  return base_.deleteKey(cat(kUploadPrefix, pairText(s, d)));
}

bool uploadDownloadLevelDB::loadPartKeys(const std::lock_guard<std::mutex>&) {
  if (parts_->loaded) return true;
  std::set<std::string, std::less<>> keys;
  Error err = base_.walk(kEtagPrefix, [&](std::string_view key, std::string_view) -> Error {
    keys.emplace(key);
    return {};
  });
  if (err) {
    base_.logger().Warningf("failed to read the keys of the part records: %v", err);
    return false;
  }
  parts_->keys = std::move(keys);
  parts_->loaded = true;
  return true;
}

std::vector<std::string> uploadDownloadLevelDB::pairPartKeys(const std::string& prefix,
                                                             const std::lock_guard<std::mutex>&) const {
  std::vector<std::string> out;
  for (auto it = parts_->keys.lower_bound(prefix); it != parts_->keys.end() && it->starts_with(prefix); ++it) {
    if (isPartNumber(std::string_view(*it).substr(prefix.size()))) out.push_back(*it);
  }
  return out;
}

Error uploadDownloadLevelDB::SetEtag(const Path& s, const Path& d, S3etag etag) {
  etag.UploadId = pairText(s, d);
  std::string key = etagPrefix(s, d) + std::to_string(etag.MultipartIndex);
  std::lock_guard lk(parts_->mu);
  // Known before it is written: the set may hold a key the store lacks,
  // never the other way round.
  if (loadPartKeys(lk)) parts_->keys.insert(key);
  return base_.putObject(key, etag);
}

// The keys of the pair's etags: the pair's prefix followed by a part number
// alone (a longer destination that begins with ":" would share the prefix).
Error uploadDownloadLevelDB::walkEtags(const Path& s, const Path& d,
                                       const std::function<Error(std::string_view, std::string_view)>& fn) {
  std::string prefix = etagPrefix(s, d);
  return base_.walk(prefix, [&](std::string_view key, std::string_view value) -> Error {
    if (!isPartNumber(key.substr(prefix.size()))) return {};
    return fn(key, value);
  });
}

Result<std::vector<S3etag>> uploadDownloadLevelDB::GetEtags(const Path& s, const Path& d) {
  {
    std::lock_guard lk(parts_->mu);
    if (loadPartKeys(lk) && pairPartKeys(etagPrefix(s, d), lk).empty()) return std::vector<S3etag>{};
  }
  std::vector<S3etag> out;
  Error err = walkEtags(s, d, [&](std::string_view, std::string_view value) -> Error {
    S3etag e;
    if (Error de = decodeValue(value, e)) return de;
    out.push_back(std::move(e));
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Error uploadDownloadLevelDB::DelEtags(const Path& s, const Path& d) {
  std::lock_guard lk(parts_->mu);
  if (loadPartKeys(lk)) {
    // Every stored key of the pair is among the known ones: those go, in one
    // batch, and nothing has to be looked up.
    std::vector<std::string> keys = pairPartKeys(etagPrefix(s, d), lk);
    if (keys.empty()) return {};
    leveldb::WriteBatch batch;
    for (const std::string& key : keys) batch.Delete(key);
    if (Error err = base_.writeBatch(batch)) return err;
    for (const std::string& key : keys) parts_->keys.erase(key);
    return {};
  }
  Transaction tx = base_.OpenTransaction();
  Error err = walkEtags(s, d, [&](std::string_view key, std::string_view) -> Error {
    tx.Delete(key);
    return {};
  });
  if (err) return err;
  return tx.Commit();
}

Error uploadDownloadLevelDB::SetDownload(const SyncDownloadTask& task) {
  return base_.putObject(cat(kDownloadPrefix, task.SourcePath) + ":" + task.DestPath, task);
}

Result<Download> uploadDownloadLevelDB::GetDownload(const Path& s, const Path& d) {
  return getOrZero<Download>(base_, cat(kDownloadPrefix, pairText(s, d)));
}

Error uploadDownloadLevelDB::DelDownload(const Path& s, const Path& d) {
  return base_.deleteKey(cat(kDownloadPrefix, pairText(s, d)));
}

Error uploadDownloadLevelDB::SetJob(const Job& job) { return base_.putObject(cat(kJobPrefix, job.Path), job); }

Result<Job> uploadDownloadLevelDB::GetJob(const Path& path) {
  return getOrZero<Job>(base_, cat(kJobPrefix, path.String()));
}

Error uploadDownloadLevelDB::DelJob(const Path& path) { return deleteIfStored(base_, cat(kJobPrefix, path.String())); }

Error uploadDownloadLevelDB::ClearJob() { return base_.deleteWithPrefix(kJobPrefix); }

// --- blacklistLevelDB

Error blacklistLevelDB::SetBlacklist(const Blacklist& entry) {
  return base_.putObject(cat(kBlacklistPrefix, entry.Path), entry);
}

Result<bool> blacklistLevelDB::IsInBlacklist(const Path& path) {
  std::string raw;
  Error e = base_.getRaw(cat(kBlacklistPrefix, path.String()), &raw);
  if (!e) return true;
  if (e.SameAs(ErrNotFound)) return false;
  return Fail(e);
}

Error blacklistLevelDB::DelBlacklist(const Path& path) {
  return deleteIfStored(base_, cat(kBlacklistPrefix, path.String()));
}

Result<BlacklistPage> blacklistLevelDB::GetBlackList(int64_t offset, int64_t limit) {
  BlacklistPage page;
  offset = std::max<int64_t>(offset, 0);
  Error err = base_.walk(kBlacklistPrefix, [&](std::string_view, std::string_view value) -> Error {
    int64_t index = page.total++;
    if (limit <= 0 || index < offset || index - offset >= limit) return {};
    Blacklist b;
    if (Error e = decodeValue(value, b)) return e;
    page.list.push_back(std::move(b));
    return {};
  });
  if (err) return Fail(err);
  return page;
}

Error blacklistLevelDB::ChangeBlacklistToDirtRecords(bool /*force*/) {
  std::vector<std::string> keys;
  Error err = base_.walk(kBlacklistPrefix, [&](std::string_view key, std::string_view value) -> Error {
    Blacklist b;
    if (Error e = decodeValue(value, b)) return e;
    keys.emplace_back(key);
    return {};
  });
  if (err) return err;
  for (const std::string& key : keys) {
    // Dirty again and off the blacklist in one step, so a failure neither
    // loses the path nor leaves it in both places; the entry is read again
    // inside the step in case it changed meanwhile.
    Transaction tx = base_.OpenTransaction();
    Blacklist entry;
    if (Error e = baseLevelDB::getJsonTx(tx, key, entry)) {
      if (e.SameAs(ErrNotFound)) continue;
      return e;
    }
    // A folder that lacks permission fails the same way again; such entries
    // wait for the user.
    if (isLackingFolderPermissionError(entry.Note)) continue;
    if (Error e = dirtyLevelDB::putDirty(tx, entry.Path)) return e;
    tx.Delete(key);
    if (Error e = tx.Commit()) return e;
  }
  return {};
}

// --- dbLevelDb

dbLevelDb::dbLevelDb(baseLevelDB base)
    : base_(base), journal_(base), dirty_(base), uploadDownload_(base), blacklist_(base, dirtyLevelDB(base)) {}

Result<std::shared_ptr<dbLevelDb>> newMetadataDbUsingLevelDb(const std::string& dbPath, const OpenOptions& opts) {
  auto h = openLevelDb(dbPath, opts);
  if (!h) return Fail(h.error());
  return std::make_shared<dbLevelDb>(baseLevelDB(std::move(*h), libs::NewLogger("LevelDb")));
}

Result<std::string> dbLevelDb::GetRootMarker() {
  std::string value;
  Error e = base_.getRaw(kRootMarkerKey, &value);
  if (Is(e, ErrNotFound)) return std::string();
  if (e) return Fail(e);
  return value;
}

Error dbLevelDb::SetRootMarker(const std::string& marker) { return base_.putRaw(kRootMarkerKey, marker, true); }

}  // namespace orvane::sync::db
