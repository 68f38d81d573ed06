// The layer between orvane's persistent stores and LevelDB: opening a store
// directory, the value encodings, prefix ranges, paging, the two id counters
// and small transactions.
//
// Values come in three kinds, chosen by the type read into or written:
//   uint64_t     8 bytes, most significant first (also how ids sit in keys);
//   std::string  the raw bytes;
//   a record     its JSON object (to_json/from_json beside the record).
//
// Transactions: LevelDB has none, so the store puts a small gate in front of
// its writers. Plain writes (put, delete, batch) pass the gate together; a
// transaction holds it alone from its opening to its commit, so no other
// writer changes the store between what the transaction read and what it
// writes. Its reads see its own writes, and its writes reach the store as one
// WriteBatch at commit, or not at all. Reads never wait at the gate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include "internal/pkg/sync/db/store_lock.h"
#include "libs/core/error.h"
#include "libs/core/json.h"
#include "libs/log/log.h"

namespace orvane::sync::db {

// A missing key. Callers tell it apart from other failures with Is().
extern const Error ErrNotFound;  // "leveldb: not found"
// The store was closed.
extern const Error ErrClosed;  // "leveldb: closed"

// The 8-byte big-endian form of n.
std::string BE8(uint64_t n);
// The first key after every key that begins with `prefix`: trailing 0xFF
// bytes dropped and the last remaining byte increased. nullopt when the
// prefix is empty or all 0xFF (the range then runs to the end of the store).
std::optional<std::string> prefixSuccessor(std::string_view prefix);

// The admission of writers described above. Writer-preferring, so a steady
// stream of plain writes cannot starve a transaction.
class writeGate {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

  // Called (with the gate's own mutex held, so it must not use the gate)
  // whenever a writer has to wait. Lets tests see a writer blocked without
  // sleeping.
  void setWaitHook(std::function<void()> hook);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int shared_ = 0;           // plain writers inside; guarded by mu_
  bool exclusive_ = false;   // a transaction inside; guarded by mu_
  int waitingExclusive_ = 0; // guarded by mu_
  std::function<void()> waitHook_;  // guarded by mu_
};

struct OpenOptions {
  leveldb::Env* env = nullptr;  // the default environment when null
};

// The write versions of groups of keys. The keys under the watched prefix
// fall into groups by the text between the prefix and the next ":"; a write
// that touches a key of a group gives the group a new version once the
// write has reached the engine. A group not written since the store was
// opened has version 0. So a reader that takes a group's version before it
// reads the group, and finds the same version later, knows that nothing of
// the group was written in between. (A write that lands between the read
// of the version and the read of the keys changes the version as well: at
// worst the reader takes a fresh reading for a stale one, never the other
// way round.)
class keyGroupVersions {
 public:
  // Sets the prefix (the first call counts; later ones do nothing).
  void watch(std::string_view prefix);
  // nullopt until watched.
  std::optional<uint64_t> version(std::string_view group) const;
  // After a write of `key` / of every key of `batch`.
  void written(std::string_view key);
  void written(const leveldb::WriteBatch& batch);

 private:
  std::optional<std::string_view> groupOf(std::string_view key) const;

  std::once_flag once_;
  std::atomic<bool> on_{false};
  std::string prefix_;  // written before on_ is set, constant after
  mutable std::mutex mu_;
  uint64_t last_ = 0;                                  // guarded by mu_
  std::map<std::string, uint64_t, std::less<>> of_;  // guarded by mu_
};

// One open store directory, shared by every base made over it.
// Lock order: fastIdLock before dbLock; the gate after both.
class Handle {
 public:
  // `dirLock` is the hold of the store's directory, let go at the close.
  Handle(std::unique_ptr<leveldb::DB> db, std::string path, StoreDirLock dirLock = {});
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Null once closed.
  leveldb::DB* db() const { return db_.get(); }
  const std::string& path() const { return path_; }
  // Closes the engine once; later calls do nothing. Must not race other use.
  void Close();

  writeGate gate;
  // Counts the writes that reached the engine (raised after each), so a
  // reader can tell that nothing was written between two points.
  std::atomic<uint64_t> writes{0};
  // Differs between every two handles of the process, so that a version of
  // one opening is never taken for one of another.
  const uint64_t id;
  keyGroupVersions groups;
  std::mutex dbLock;  // the read-modify-write of both persisted counters
  std::mutex fastIdLock;
  uint64_t fastCurrent = 0;  // guarded by fastIdLock
  uint64_t fastMax = 0;      // guarded by fastIdLock

 private:
  StoreDirLock dirLock_;  // before db_: let go only after the engine has closed
  std::unique_ptr<leveldb::DB> db_;
  std::string path_;
};

// Opens (creating when missing) the store directory and gives it the hidden
// attribute. The directory's lock (store_lock.h) is held while it is open:
// a store held elsewhere fails with ErrStoreInUse. Only a store reported corrupt is repaired, and what the repair
// moved aside is logged; any other failure (the directory locked by another
// holder, no permission) is returned without touching the files.
Result<std::shared_ptr<Handle>> openLevelDb(const std::string& path, const OpenOptions& opts = {});

// The engine's status as an error: ErrNotFound for a missing key.
Error statusError(const leveldb::Status& s);

template <typename T>
Error decodeValue(std::string_view raw, T& target) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (raw.size() < 8) return Error("corrupt counter value: " + std::to_string(raw.size()) + " bytes, want 8");
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(raw[i]);
    target = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    target.assign(raw);
  } else {
    Result<T> r = DecodeJson<T>(raw);
    if (!r) return r.error();
    target = std::move(*r);
  }
  return {};
}

template <typename T>
Result<std::string> encodeJson(const T& value) {
  try {
    return EncodeJson(Json(value));
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

// A transaction: see the top of this file. While it is open, write through
// it only: the base's writers, its counters and Close wait for it, so calling
// them from the thread that holds it never returns.
class Transaction {
 public:
  Transaction(Transaction&&) = default;
  ~Transaction() = default;  // an uncommitted transaction is dropped

  // The value under the key as this transaction sees it; ErrNotFound when
  // missing or deleted here.
  Error Get(std::string_view key, std::string* value) const;
  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  // Writes everything as one batch and ends the transaction; with `sync`
  // the write reaches the disk before Commit returns.
  Error Commit(bool sync = false);
  // Drops everything and ends the transaction.
  void Discard();

 private:
  friend class baseLevelDB;
  explicit Transaction(std::shared_ptr<Handle> h);

  std::shared_ptr<Handle> h_;
  std::unique_lock<writeGate> lock_;
  leveldb::WriteBatch batch_;
  std::map<std::string, std::optional<std::string>, std::less<>> pending_;
};

// The paging of GetArrays.
struct query {
  int64_t offset = 0;
  int limit = 0;  // 0 or less: no bound
};

// The base of every key-value store. A cheap value: copies share the open
// store, its gate and its counters.
class baseLevelDB {
 public:
  static constexpr std::string_view kUniqueKeySlow = "$unique-key-slow";
  static constexpr std::string_view kUniqueKeyFast = "$unique-key-fast";
  static constexpr uint64_t kFastBlock = 5000;

  baseLevelDB(std::shared_ptr<Handle> h, libs::Logger logger) : h_(std::move(h)), logger_(std::move(logger)) {}

  const std::string& GetDbPath() const { return h_->path(); }
  // The number of writes to the store so far (see Handle::writes).
  uint64_t writeCount() const { return h_->writes.load(); }
  // The open store's identity (Handle::id) and the versions of its key
  // groups.
  uint64_t storeId() const { return h_->id; }
  keyGroupVersions& groups() const { return h_->groups; }
  const libs::Logger& logger() const { return logger_; }
  // Closes the shared store (once); the base is not used afterwards.
  void Close() { h_->Close(); }

  // Raw access.
  Error getRaw(std::string_view key, std::string* value) const;
  Error putRaw(std::string_view key, std::string_view value, bool sync = false);
  Error deleteKey(std::string_view key, bool sync = false);
  Error writeBatch(leveldb::WriteBatch& batch);

  // Reads the value under `key` into `target` (see the kinds above). A
  // missing key is ErrNotFound; the target is then left as it was, as it is
  // for a value that does not decode.
  template <typename T>
  Error getObject(std::string_view key, T& target) const {
    std::string raw;
    if (Error e = getRaw(key, &raw)) return e;
    return decodeValue(raw, target);
  }

  // Writes the JSON of `value` (a text is written quoted: raw texts go
  // through putRaw).
  template <typename T>
  Error putObject(std::string_view key, const T& value) {
    auto text = encodeJson(value);
    if (!text) return text.error();
    return putRaw(key, *text);
  }

  template <typename T>
  static void putObjectToBatch(leveldb::WriteBatch& batch, std::string_view key, const T& record) {
    static_assert(std::is_class_v<T> && !std::is_same_v<T, std::string>, "can only accept struct or ptr to struct");
    auto text = encodeJson(record);
    if (!text) AssertFail(text.error().Message());  // records always encode
    batch.Put(leveldb::Slice(key.data(), key.size()), *text);
  }

  Transaction OpenTransaction() const { return Transaction(h_); }

  template <typename T>
  static Error getJsonTx(const Transaction& tx, std::string_view key, T& target) {
    std::string raw;
    if (Error e = tx.Get(key, &raw)) return e;
    return decodeValue(raw, target);
  }
  template <typename T>
  static Error putJsonTx(Transaction& tx, std::string_view key, const T& value) {
    auto text = encodeJson(value);
    if (!text) return text.error();
    tx.Put(key, *text);
    return {};
  }

  // Calls fn(key, value) for each entry of the prefix range in key order, on
  // the store as it was when the walk began. Returning errStopWalk ends the
  // walk without an error; any other error ends it and is returned.
  static const Error errStopWalk;
  Error walk(std::string_view prefix, const std::function<Error(std::string_view, std::string_view)>& fn) const;
  // The same, from the first key at or after `from` (a key of the range, or
  // the prefix itself).
  Error walkFrom(std::string_view prefix, std::string_view from,
                 const std::function<Error(std::string_view, std::string_view)>& fn) const;

  // Reads single keys in the view of the store a walkAlong walk has, for
  // keys asked in ascending order: a key is found with a step or two from
  // the one before it, not with a lookup of its own.
  class orderedReader {
   public:
    // The value under the key; ErrNotFound when missing.
    Error get(std::string_view key, std::string* value);

   private:
    friend class baseLevelDB;
    explicit orderedReader(leveldb::Iterator* it) : it_(it) {}
    leveldb::Iterator* it_;
    bool positioned_ = false;
  };
  // walkFrom that also hands `fn` a reader of the store's other keys, in the
  // same view as the walk.
  Error walkAlong(std::string_view prefix, std::string_view from,
                  const std::function<Error(std::string_view, std::string_view, orderedReader&)>& fn) const;

  // Decodes each entry of the prefix range into a fresh T and calls fn(T&).
  template <typename T, typename F>
  Error iterDo(std::string_view prefix, F&& fn) const {
    return walk(prefix, [&](std::string_view, std::string_view raw) -> Error {
      T v{};
      if (Error e = decodeValue(raw, v)) return e;
      return fn(v);
    });
  }

  // Appends the values under `prefix` in key order. Entries before the
  // offset are skipped undecoded; the walk stops at the limit. A value that
  // does not decode ends it; what was appended before stays.
  template <typename T>
  Error GetArrays(std::string_view prefix, std::vector<T>& target, std::optional<query> q = std::nullopt) const {
    int64_t skip = q ? std::max<int64_t>(q->offset, 0) : 0;
    int64_t bound = (q && q->limit > 0) ? q->limit : -1;
    int64_t taken = 0;
    if (bound == 0) return {};
    return walk(prefix, [&](std::string_view, std::string_view raw) -> Error {
      if (skip > 0) {
        --skip;
        return {};
      }
      T v{};
      if (Error e = decodeValue(raw, v)) return e;
      target.push_back(std::move(v));
      if (bound > 0 && ++taken >= bound) return errStopWalk;
      return {};
    });
  }

  // Deletes every key of the prefix range, as one batch.
  Error deleteWithPrefix(std::string_view prefix);

  // The next id of the slow counter: one engine write per id.
  Result<uint64_t> createUniqueIntegerSlow();
  // The next id of the fast counter: one engine write per 5000 ids.
  Result<uint64_t> createUniqueIntegerFast();
  // Takes a block of the fast counter now, unless one is held, so that the
  // next id comes without the synced write a block costs. Hands out no id.
  Error reserveUniqueIntegersFast();
  // Overwrites a counter (migrations set it to the largest id they copied).
  Error setUniqueInteger(std::string_view key, uint64_t id, bool sync = false);

 private:
  // Stores the end of the next block of the fast counter (synced: no id of
  // it may come again after a crash) and makes it the held one, its first
  // id next. Called with fastIdLock held.
  Error takeFastBlockLocked();

  std::shared_ptr<Handle> h_;
  libs::Logger logger_;
};

// Opens `path` and makes a base whose logger has the prefix `name`.
Result<baseLevelDB> newBaseLevelDb(const std::string& path, const std::string& name, const OpenOptions& opts = {});

}  // namespace orvane::sync::db
