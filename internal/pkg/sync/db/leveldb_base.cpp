/*
 * Wraps a LevelDB store in a shared Handle that carries the engine, the directory lock, the write
 * gate and the change counters. Single writes and plain batches pass the gate shared, while a
 * Transaction holds it exclusively from its construction to Commit or Discard, so no other write
 * falls between its reads and its commit. Reads take no gate. After a write reaches the engine,
 * the write counter and the versions of the touched key groups go up. Closing takes the gate
 * exclusively and drops the engine, after which operations answer ErrClosed.
 */
#include "internal/pkg/sync/db/leveldb_base.h"

#include <algorithm>
#include <set>
#include <shared_mutex>

#include "internal/pkg/win/platform.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync::db {

// These sentinels are told apart from other errors with SameAs, so they must be returned as they
// are, not rebuilt from their text.
const Error ErrNotFound = Error::Sentinel("leveldb: not found");
const Error ErrClosed = Error::Sentinel("leveldb: closed");
const Error baseLevelDB::errStopWalk = Error::Sentinel("stop walk");

namespace {

// Neither conversion copies, so the result is valid only as long as the bytes it was made from.
leveldb::Slice slice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }
std::string_view view(const leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }

// The files in the directory the repair moves damaged files to (the
// directory's own "." and ".." entries are no files of it).
std::set<std::string> lostFiles(leveldb::Env* env, const std::string& path) {
  std::vector<std::string> names;
  // A directory that can't be listed counts as empty, which is the normal state before a first
  // repair.
  if (!env->GetChildren(path + "/lost", &names).ok()) return {};
  std::erase_if(names, [](const std::string& n) { return n == "." || n == ".."; });
  return {names.begin(), names.end()};
}

// An open that failed, with the engine's whole message. A missing file or
// folder is not the missing key that ErrNotFound stands for: its text says
// which path was missing.
Error openError(const leveldb::Status& s) { return Error(s.ToString()); }

}  // namespace

// The most significant byte comes first, so comparing the strings byte by byte orders them like
// the numbers. For example, 258 becomes six zero bytes, then 01 and 02.
std::string BE8(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  return out;
}

// Gives the smallest string greater than every key with this prefix, used as an exclusive end for
// walks. "a:" gives "a;", and "a" followed by 0xFF gives "b", because a 0xFF byte can't be raised
// and is dropped first. An empty prefix, or one of 0xFF bytes only, has no such end.
std::optional<std::string> prefixSuccessor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF) s.pop_back();
  if (s.empty()) return std::nullopt;
  s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
  return s;
}

Error statusError(const leveldb::Status& s) {
  if (s.ok()) return {};
  if (s.IsNotFound()) return ErrNotFound;
  return Error(s.ToString());
}

// --- writeGate

void writeGate::lock_shared() {
  // A waiting exclusive locker also holds back new shared ones, so a steady stream of small writes
  // can't starve a transaction. It also means a thread that already holds the gate must not ask
  // for it again: it could wait for itself.
  std::unique_lock lk(mu_);
  auto free = [&] { return !exclusive_ && waitingExclusive_ == 0; };
  if (!free() && waitHook_) waitHook_();
  cv_.wait(lk, free);
  ++shared_;
}

void writeGate::unlock_shared() {
  std::lock_guard lk(mu_);
  // Only the last shared holder needs to wake anyone, since an exclusive locker waits for the
  // count to reach zero.
  if (--shared_ == 0) cv_.notify_all();
}

void writeGate::lock() {
  std::unique_lock lk(mu_);
  auto free = [&] { return !exclusive_ && shared_ == 0; };
  // Announced before waiting, so that shared lockers arriving from now on queue behind this one.
  ++waitingExclusive_;
  if (!free() && waitHook_) waitHook_();
  cv_.wait(lk, free);
  --waitingExclusive_;
  exclusive_ = true;
}

void writeGate::unlock() {
  std::lock_guard lk(mu_);
  exclusive_ = false;
  // Shared and exclusive waiters sleep on the same condition variable, so all are woken and each
  // checks its own condition again.
  cv_.notify_all();
}

void writeGate::setWaitHook(std::function<void()> hook) {
  // The hook is called with this mutex held, so it must not call back into the gate.
  std::lock_guard lk(mu_);
  waitHook_ = std::move(hook);
}

// --- Handle and opening

// --- keyGroupVersions

void keyGroupVersions::watch(std::string_view prefix) {
  // Only the first call takes effect; later prefixes are ignored. The prefix is set before the
  // release store, so a thread that sees the flag on through its acquire load also sees the
  // finished prefix.
  std::call_once(once_, [&] {
    prefix_ = std::string(prefix);
    on_.store(true, std::memory_order_release);
  });
}

// The group is the text between the watched prefix and the next colon: with prefix "f:", the key
// "f:12:x" is in group "12". Without a further colon, the whole rest is the group. The view points
// into the key passed in.
std::optional<std::string_view> keyGroupVersions::groupOf(std::string_view key) const {
  if (!key.starts_with(prefix_)) return std::nullopt;
  key.remove_prefix(prefix_.size());
  return key.substr(0, key.find(':'));
}

// No value means that nothing is being watched, so changes can't be ruled out; 0 means no write to
// the group has been counted since watching began.
std::optional<uint64_t> keyGroupVersions::version(std::string_view group) const {
  if (!on_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = of_.find(group);
  return it == of_.end() ? 0 : it->second;
}

void keyGroupVersions::written(std::string_view key) {
  if (!on_.load(std::memory_order_acquire)) return;
  auto group = groupOf(key);
  if (!group) return;
  std::lock_guard lk(mu_);
  auto it = of_.find(*group);
  if (it == of_.end()) it = of_.emplace(std::string(*group), 0).first;
  // All groups draw from one counter, so a version number is never reused: writes to a, b, a leave
  // a at 3 and b at 2.
  it->second = ++last_;
}

// Replays the batch through a handler, so each put and each delete in it raises the version of its
// key's group.
void keyGroupVersions::written(const leveldb::WriteBatch& batch) {
  if (!on_.load(std::memory_order_acquire)) return;
  struct keys final : leveldb::WriteBatch::Handler {
    explicit keys(keyGroupVersions& v) : versions(v) {}
    void Put(const leveldb::Slice& key, const leveldb::Slice&) override { versions.written(view(key)); }
    void Delete(const leveldb::Slice& key) override { versions.written(view(key)); }
    keyGroupVersions& versions;
  } each(*this);
  // Only a damaged batch fails to iterate, and the engine refuses that one.
  (void)batch.Iterate(&each);
}

// --- Handle

namespace {
// Numbers the handles from 1 within this process, so a store that is closed and opened again gets
// a different id.
std::atomic<uint64_t> handlesMade{0};
}  // namespace

Handle::Handle(std::unique_ptr<leveldb::DB> db, std::string path, StoreDirLock dirLock)
    : id(handlesMade.fetch_add(1) + 1), dirLock_(std::move(dirLock)), db_(std::move(db)), path_(std::move(path)) {}

void Handle::Close() {
  // Let writes in flight finish first.
  std::lock_guard lk(gate);
  // The engine goes before the directory lock: released the other way round, another process could
  // lock the directory while this one still had the store open. A thread with an open transaction
  // on this handle must end it before closing, or the gate above never opens.
  db_.reset();
  dirLock_.Release();
}

// Locks the directory, opens the store, repairs it once if it is damaged, then checks that the
// lock still belongs to this path. The lock is held through all of it and passes to the Handle on
// success; on failure it goes with the local variable.
Result<std::shared_ptr<Handle>> openLevelDb(const std::string& path, const OpenOptions& opts) {
  leveldb::Options options;
  options.create_if_missing = true;
  if (opts.env != nullptr) options.env = opts.env;

  // The directory's lock comes first: a store that another process holds is
  // never opened, repaired or moved under it. (Stores in an environment of
  // a test's own live in no directory that could be locked.)
  StoreDirLock dirLock;
  if (opts.env == nullptr) {
    auto held = LockStoreDirForOpen(path);
    if (!held) {
      libs::DefaultLogger().Errorf("cannot open db '%v': %v", path, held.error());
      return Fail(held.error());
    }
    dirLock = std::move(*held);
  }

  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  if (!s.ok()) {
    libs::DefaultLogger().Errorf("cannot open db '%v': %v", path, s.ToString());
    // Only damage is repaired. The repair takes no lock of its own, so running
    // it because another holder has the directory open would rewrite a live
    // store under that holder.
    if (!s.IsCorruption()) return Fail(openError(s));
    // Taken before the repair, so that files set aside by earlier repairs aren't reported again.
    std::set<std::string> before = lostFiles(options.env, path);
    leveldb::Status r = leveldb::RepairDB(path, options);
    for (const std::string& name : lostFiles(options.env, path)) {
      if (!before.contains(name)) {
        libs::DefaultLogger().Warningf("repair of db '%v' moved '%v' aside to '%v'", path, name, path + "/lost");
      }
    }
    if (!r.ok()) {
      libs::DefaultLogger().Errorf("cannot recover db '%v': %v", path, r.ToString());
      return Fail(openError(r));
    }
    s = leveldb::DB::Open(options, path, &raw);
    if (!s.ok()) {
      libs::DefaultLogger().Errorf("cannot recover db '%v': %v", path, s.ToString());
      return Fail(openError(s));
    }
  }
  std::unique_ptr<leveldb::DB> db(raw);
  if (!dirLock.Names(path)) {
    // The directory was moved away (to the trash, by a process that had
    // its lock) between the lock and the open.
    db.reset();
    libs::DefaultLogger().Errorf("cannot open db '%v': the directory was moved while it was opened", path);
    return Fail(Error::WrapWithMessage(
        ErrStoreInUse, libs::Sprintf("lock %v: the store was moved away by another process", path)));
  }
  // Failing to hide the directory is only logged; the store is usable without it.
  if (Error e = win::CurrentPlatform()->SetHidden(path, true)) {
    libs::DefaultLogger().Errorf("cannot set hidden property: path: '%v', err: %v", path, e);
  }
  return std::make_shared<Handle>(std::move(db), path, std::move(dirLock));
}

Result<baseLevelDB> newBaseLevelDb(const std::string& path, const std::string& name, const OpenOptions& opts) {
  libs::Logger logger = libs::NewLogger(name);
  auto h = openLevelDb(path, opts);
  if (!h) {
    logger.Errorf("cannot open db '%v': %v", path, h.error());
    return Fail(h.error());
  }
  return baseLevelDB(std::move(*h), std::move(logger));
}

// --- Transaction

Transaction::Transaction(std::shared_ptr<Handle> h) : h_(std::move(h)), lock_(h_->gate) {}

// Looks in the transaction's own writes first, so it sees them before they are committed. A
// pending entry without a value is a deletion and hides whatever the engine still holds.
Error Transaction::Get(std::string_view key, std::string* value) const {
  if (auto it = pending_.find(key); it != pending_.end()) {
    if (!it->second) return ErrNotFound;
    *value = *it->second;
    return {};
  }
  leveldb::DB* db = h_->db();
  if (db == nullptr) return ErrClosed;
  return statusError(db->Get(leveldb::ReadOptions(), slice(key), value));
}

void Transaction::Put(std::string_view key, std::string_view value) {
  Assert(lock_.owns_lock(), "write to an ended transaction");
  // Each write is kept twice: the batch is what the engine applies in order, while the map holds
  // the latest state per key for Get.
  batch_.Put(slice(key), slice(value));
  pending_.insert_or_assign(std::string(key), std::string(value));
}

void Transaction::Delete(std::string_view key) {
  Assert(lock_.owns_lock(), "write to an ended transaction");
  batch_.Delete(slice(key));
  pending_.insert_or_assign(std::string(key), std::nullopt);
}

// Ends the transaction whether or not the write succeeds, so a failed commit can't be retried on
// the same object. With nothing pending, it returns success without touching the engine or the
// counters.
Error Transaction::Commit(bool sync) {
  Assert(lock_.owns_lock(), "commit of an ended transaction");
  Error err;
  if (!pending_.empty()) {
    leveldb::DB* db = h_->db();
    leveldb::WriteOptions wo;
    wo.sync = sync;
    err = db == nullptr ? ErrClosed : statusError(db->Write(wo, &batch_));
    // Counted even if the write failed, which at worst makes a reader refresh for nothing.
    // Counting after the write matters: someone who reads the version first and the data second
    // can't pair old data with the new version. The batch must be read here, before Discard clears
    // it.
    h_->writes.fetch_add(1);
    h_->groups.written(batch_);
  }
  Discard();
  return err;
}

// May be called again after the end: the buffers are then empty and the gate is released only if
// still held.
void Transaction::Discard() {
  batch_.Clear();
  pending_.clear();
  if (lock_.owns_lock()) lock_.unlock();
}

// --- baseLevelDB

Error baseLevelDB::getRaw(std::string_view key, std::string* value) const {
  // Sees only what has been committed; pending writes of an open transaction are visible through
  // its own Get.
  leveldb::DB* db = h_->db();
  if (db == nullptr) return ErrClosed;
  return statusError(db->Get(leveldb::ReadOptions(), slice(key), value));
}

Error baseLevelDB::putRaw(std::string_view key, std::string_view value, bool sync) {
  // Shared, so single writes can run side by side but not during a transaction. A thread with an
  // open transaction on this handle must write through that transaction; calling this would block
  // for good.
  std::shared_lock lk(h_->gate);
  leveldb::DB* db = h_->db();
  if (db == nullptr) return ErrClosed;
  leveldb::WriteOptions wo;
  wo.sync = sync;
  Error err = statusError(db->Put(wo, slice(key), slice(value)));
  h_->writes.fetch_add(1);
  h_->groups.written(key);
  return err;
}

Error baseLevelDB::deleteKey(std::string_view key, bool sync) {
  std::shared_lock lk(h_->gate);
  leveldb::DB* db = h_->db();
  if (db == nullptr) return ErrClosed;
  leveldb::WriteOptions wo;
  wo.sync = sync;
  // LevelDB reports success for deleting a key that isn't there, so absence is no error here.
  Error err = statusError(db->Delete(wo, slice(key)));
  h_->writes.fetch_add(1);
  h_->groups.written(key);
  return err;
}

Error baseLevelDB::writeBatch(leveldb::WriteBatch& batch) {
  std::shared_lock lk(h_->gate);
  leveldb::DB* db = h_->db();
  if (db == nullptr) return ErrClosed;
  // The batch is applied as a whole or not at all, but isn't synced to disk before this returns.
  Error err = statusError(db->Write(leveldb::WriteOptions(), &batch));
  h_->writes.fetch_add(1);
  h_->groups.written(batch);
  return err;
}

// Cheap when keys are asked in rising order. With a, c and e stored, asking a seeks and asking c
// takes one step. Asking d then steps to e and finds nothing, but the iterator stays on e, so
// asking e next needs no move.
Error baseLevelDB::orderedReader::get(std::string_view key, std::string* value) {
  const leveldb::Slice k = slice(key);
  if (!positioned_ || !it_->Valid()) {
    it_->Seek(k);
    positioned_ = true;
  } else if (const int c = it_->key().compare(k); c < 0) {
    // Forward from the key found last: most often the next entry.
    it_->Next();
    // One step wasn't far enough, so jump instead of stepping over the entries between.
    if (!it_->Valid() || it_->key().compare(k) < 0) it_->Seek(k);
  } else if (c > 0) {
    it_->Seek(k);  // asked out of order
  }
  if (!it_->Valid()) {
    // An iterator also becomes invalid on a read error, which must not pass for a missing key.
    if (Error e = statusError(it_->status())) return e;
    return ErrNotFound;
  }
  if (it_->key() != k) return ErrNotFound;
  value->assign(it_->value().data(), it_->value().size());
  return {};
}

Error baseLevelDB::walkAlong(std::string_view prefix, std::string_view from,
                             const std::function<Error(std::string_view, std::string_view, orderedReader&)>& fn) const {
  leveldb::DB* db = h_->db();
  if (db == nullptr) return ErrClosed;
  // Both iterators read the same snapshot: a key the walk meets and the keys
  // it reads beside it are of one moment.
  struct snapshot {
    leveldb::DB* db;
    const leveldb::Snapshot* s;
    // Runs after both iterators are gone, since they are declared later and so destroyed first.
    ~snapshot() { db->ReleaseSnapshot(s); }
  } snap{db, db->GetSnapshot()};
  leveldb::ReadOptions opts;
  opts.snapshot = snap.s;
  std::unique_ptr<leveldb::Iterator> beside(db->NewIterator(opts));
  orderedReader reader(beside.get());
  std::optional<std::string> limit = prefixSuccessor(prefix);
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(opts));
  for (it->Seek(slice(std::max(prefix, from))); it->Valid(); it->Next()) {
    std::string_view key = view(it->key());
    // Without a limit, the walk runs to the end of the store.
    if (limit && key.compare(*limit) >= 0) break;
    if (Error e = fn(key, view(it->value()), reader)) {
      // The callback returns this sentinel to end the walk early, and the caller sees success.
      if (e.SameAs(errStopWalk)) return {};
      return e;
    }
  }
  return statusError(it->status());
}

Error baseLevelDB::walk(std::string_view prefix,
                        const std::function<Error(std::string_view, std::string_view)>& fn) const {
  return walkFrom(prefix, prefix, fn);
}

Error baseLevelDB::walkFrom(std::string_view prefix, std::string_view from,
                            const std::function<Error(std::string_view, std::string_view)>& fn) const {
  leveldb::DB* db = h_->db();
  if (db == nullptr) return ErrClosed;
  std::optional<std::string> limit = prefixSuccessor(prefix);
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  // A start below the prefix is raised to the prefix, so keys before it are never visited. The
  // iterator shows the store as it was when created; the views given to the callback are valid
  // only during that call.
  for (it->Seek(slice(std::max(prefix, from))); it->Valid(); it->Next()) {
    std::string_view key = view(it->key());
    if (limit && key.compare(*limit) >= 0) break;
    if (Error e = fn(key, view(it->value()))) {
      if (e.SameAs(errStopWalk)) return {};
      return e;
    }
  }
  return statusError(it->status());
}

Error baseLevelDB::deleteWithPrefix(std::string_view prefix) {
  // Opened before the walk, so no other writer can add a matching key between the walk and the
  // commit. If the walk fails, nothing is deleted. An empty prefix matches the whole store.
  Transaction tx = OpenTransaction();
  Error err = walk(prefix, [&](std::string_view key, std::string_view) -> Error {
    tx.Delete(key);
    return {};
  });
  if (err) return err;
  return tx.Commit();
}

Result<uint64_t> baseLevelDB::createUniqueIntegerSlow() {
  // Held across the read, the increment and the write, so two callers can't get the same number. A
  // missing counter counts as 0, which makes the first id 1.
  std::lock_guard lk(h_->dbLock);
  uint64_t v = 0;
  Error e = getObject(kUniqueKeySlow, v);
  if (e && !e.SameAs(ErrNotFound)) return Fail(e);
  ++v;
  // Synced: an id must not be handed out twice, even after a crash.
  if (Error w = putRaw(kUniqueKeySlow, BE8(v), true)) return Fail(w);
  return v;
}

// Hands out ids from a block reserved on disk, so most calls touch only memory. Starting from a
// stored 0, the first block gives 1 up to kFastBlock. Ids left in a block when the store closes
// are skipped, leaving gaps but no repeats.
Result<uint64_t> baseLevelDB::createUniqueIntegerFast() {
  std::lock_guard fl(h_->fastIdLock);
  if (h_->fastCurrent < h_->fastMax) return ++h_->fastCurrent;
  // The block is used up (or none was taken since the open): take the
  // next one. On failure nothing changes, so the next call tries again.
  if (Error e = takeFastBlockLocked()) return Fail(e);
  return ++h_->fastCurrent;
}

Error baseLevelDB::reserveUniqueIntegersFast() {
  std::lock_guard fl(h_->fastIdLock);
  // Does nothing while ids remain; otherwise it does the synced write now rather than in the next
  // call that needs an id.
  if (h_->fastCurrent < h_->fastMax) return {};
  return takeFastBlockLocked();
}

// The caller holds fastIdLock; dbLock is taken inside it, and taking the two the other way round
// elsewhere could deadlock.
Error baseLevelDB::takeFastBlockLocked() {
  std::lock_guard dl(h_->dbLock);
  uint64_t stored = 0;
  Error e = getObject(kUniqueKeyFast, stored);
  if (e && !e.SameAs(ErrNotFound)) return e;
  // The new upper end is on disk before any id of the block is given out, so a crash can lose ids
  // but not repeat them.
  if (Error w = putRaw(kUniqueKeyFast, BE8(stored + kFastBlock), true)) return w;
  h_->fastCurrent = stored;
  h_->fastMax = stored + kFastBlock;
  return {};
}

Error baseLevelDB::setUniqueInteger(std::string_view key, uint64_t id, bool sync) {
  // Keeps this write from landing between the read and the write of a counter update. As in the
  // functions above, dbLock comes before the gate.
  std::lock_guard lk(h_->dbLock);
  Transaction tx = OpenTransaction();
  tx.Put(key, BE8(id));
  return tx.Commit(sync);
}

}  // namespace orvane::sync::db
