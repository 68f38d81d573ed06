// Doubles shared by the tests of folders.
#pragma once

#include <string>

#include "internal/pkg/sync/account.h"

namespace orvane::sync::foldertest {

// An account that answers with fixed values.
class fakeAccount final : public Account {
 public:
  using Path = structs::Path;
  explicit fakeAccount(std::string uid, structs::ConflictResolver resolver = {})
      : uid_(std::move(uid)), resolver_(std::move(resolver)) {}
  Path GetCommonDbPath(const std::string&) override { return {}; }
  Path GetCommonDbPathOfLevelDb(const std::string&) override { return {}; }
  Path GetConfigFilePath(const std::string&) override { return {}; }
  structs::ConflictResolver GetConflictResolver() override { return resolver_; }
  Path GetFileTransferDbPath(const std::string&) override { return {}; }
  Path GetFileUploadDownloadDbPath(const std::string&) override { return {}; }
  Path GetFolderDbPath(const std::string&) override { return {}; }
  structs::HashMethod GetHashMethod() override { return {}; }
  std::string GetUID() override { return uid_; }
  int64_t GetUserId() override { return 1; }
  std::string GetUsername() override { return "u"; }
  Error Init() override { return {}; }
  int64_t LocalFreeStorageSize(const Path&) override { return 0; }
  int64_t RemoteFreeStorageSize(int64_t, bool) override { return 0; }
  sync::StorageType StorageType() override { return StorageTypeLocal; }

 private:
  std::string uid_;
  structs::ConflictResolver resolver_;
};

}  // namespace orvane::sync::foldertest
