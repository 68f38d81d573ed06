// Account: the logged-in identity as the sync code sees it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/values.h"
#include "libs/core/error.h"

namespace orvane::sync {

// The storage kind of the tenant; it decides the hash method.
using StorageType = std::string;
inline const StorageType StorageTypeLocal = "Local";
inline const StorageType StorageTypeStandardOss = "Standard-Oss";

// Each back end implements it; the holder runs Init once before sharing it.
class Account {
 public:
  virtual ~Account() = default;

  // The per-user files below the roaming application-data folder, in the
  // caller's inner directory. Nothing is created.
  virtual structs::Path GetCommonDbPath(const std::string& innerDir) = 0;            // "backup_%v.db"
  virtual structs::Path GetCommonDbPathOfLevelDb(const std::string& innerDir) = 0;   // "common_%v.db"
  virtual structs::Path GetConfigFilePath(const std::string& innerDir) = 0;          // "config.ini"
  virtual structs::ConflictResolver GetConflictResolver() = 0;
  virtual structs::Path GetFileTransferDbPath(const std::string& innerDir) = 0;      // "file_transfer_%v.db"
  virtual structs::Path GetFileUploadDownloadDbPath(const std::string& innerDir) = 0;  // "file_updown_%v.db"
  virtual structs::Path GetFolderDbPath(const std::string& innerDir) = 0;            // "folder_%v.db"
  virtual structs::HashMethod GetHashMethod() = 0;
  virtual std::string GetUID() = 0;
  virtual int64_t GetUserId() = 0;
  virtual std::string GetUsername() = 0;
  virtual Error Init() = 0;
  // Free bytes for the user on the volume of the path; 0 on any failure.
  virtual int64_t LocalFreeStorageSize(const structs::Path& path) = 0;
  // Free bytes of the service space holding the file (an organisation, a
  // group or the user's own quota), read at most once a minute per anchor
  // unless forced. May be negative (over quota).
  virtual int64_t RemoteFreeStorageSize(int64_t anchorFileId, bool force) = 0;
  virtual sync::StorageType StorageType() = 0;
};

}  // namespace orvane::sync
