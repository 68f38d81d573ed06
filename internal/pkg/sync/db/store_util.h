// Small helpers shared by the key-value stores.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/pkg/sync/db/leveldb_base.h"

namespace orvane::sync::db::storeutil {

inline std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s.append(b);
  return s;
}

inline int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

inline bool isNotFound(const Error& e) { return e && e.SameAs(ErrNotFound); }
inline Error ignoreNotFound(Error e) { return isNotFound(e) ? Error() : e; }

// The record under `key`, or the zero record when the key is missing.
template <typename T>
Result<T> getOrZero(const baseLevelDB& base, std::string_view key) {
  T v{};
  Error e = base.getObject(key, v);
  if (e && !e.SameAs(ErrNotFound)) return Fail(e);
  return v;
}

// False only when the key is certainly missing (a read failure counts as
// stored, so that the caller goes on to the write it would have made).
inline bool isStored(const baseLevelDB& base, std::string_view key) {
  std::string ignored;
  return !isNotFound(base.getRaw(key, &ignored));
}

// Deletes `key` when it is stored. Deleting a missing key still writes a
// deletion marker to the engine's log, and every walk that later crosses
// that part of the key range steps over all such markers until a compaction
// drops them; records that are usually absent (a job's retry record, a
// download's resume record) are deleted through this, so the usual case
// writes nothing. When the key cannot be read the delete is made all the
// same.
inline Error deleteIfStored(baseLevelDB& base, std::string_view key) {
  if (!isStored(base, key)) return {};
  return base.deleteKey(key);
}

// Adds the deletion of every key of the prefix range (as the store is now)
// to the transaction.
inline Error addPrefixDeletes(const baseLevelDB& base, Transaction& tx, std::string_view prefix) {
  return base.walk(prefix, [&](std::string_view key, std::string_view) -> Error {
    tx.Delete(key);
    return {};
  });
}

template <typename T>
void putJson(Transaction& tx, std::string_view key, const T& record) {
  if (Error e = baseLevelDB::putJsonTx(tx, key, record)) AssertFail(e.Message());  // records always encode
}

}  // namespace orvane::sync::db::storeutil
