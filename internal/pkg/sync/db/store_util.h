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
