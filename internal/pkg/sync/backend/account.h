// accountImpl: the Account of the primary service.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/pkg/sync/account.h"
#include "libs/clock/clock.h"
#include "libs/log/log.h"
#include "sdk/api/v3/api.h"

namespace orvane::sync {

// The space that holds one anchor file, as last read from the service.
struct usableStorage {
  int64_t anchorFileId = 0;
  int64_t maxStorage = 0;
  int64_t usedStorage = 0;
  libs::Clock::TimePoint lastCheck{};
};

class accountImpl final : public Account {
 public:
  accountImpl(std::shared_ptr<sdk::v3::APIv3> api, std::shared_ptr<libs::Clock> clock);

  structs::Path GetCommonDbPath(const std::string& innerDir) override;
  structs::Path GetCommonDbPathOfLevelDb(const std::string& innerDir) override;
  structs::Path GetConfigFilePath(const std::string& innerDir) override;
  structs::ConflictResolver GetConflictResolver() override;
  structs::Path GetFileTransferDbPath(const std::string& innerDir) override;
  structs::Path GetFileUploadDownloadDbPath(const std::string& innerDir) override;
  structs::Path GetFolderDbPath(const std::string& innerDir) override;
  structs::HashMethod GetHashMethod() override;
  std::string GetUID() override;
  int64_t GetUserId() override;
  std::string GetUsername() override;
  Error Init() override;
  int64_t LocalFreeStorageSize(const structs::Path& path) override;
  int64_t RemoteFreeStorageSize(int64_t anchorFileId, bool force) override;
  sync::StorageType StorageType() override;

 private:
  structs::Path userFile(const std::string& innerDir, const std::string& name) const;
  // One read of the space holding the anchor; nothing on failure.
  std::optional<usableStorage> readUsableStorage(int64_t anchorFileId);

  std::shared_ptr<sdk::v3::APIv3> api_;
  std::shared_ptr<libs::Clock> clock_;
  libs::Logger logger_;

  // Written by Init before the account is shared, read-only afterwards.
  int64_t userId_ = 0;
  std::string uid_;
  std::string username_;
  structs::ConflictResolver resolver_;
  sync::StorageType storageType_;

  std::mutex mu_;  // guards usableStorageMap_; never held across a service call
  std::map<int64_t, usableStorage> usableStorageMap_;
};

// The account of a login, not yet initialised.
std::shared_ptr<accountImpl> newAccount(std::shared_ptr<sdk::v3::APIv3> api,
                                        std::shared_ptr<libs::Clock> clock = libs::RealClock());

// The service's or the environment's conflict-policy text as a policy: the
// two policies stand for themselves, "create-conflict-file" is the remote
// policy, anything else is none.
structs::ConflictResolver conflictResolverOf(const std::string& text);

// Free bytes for the user on the volume of an absolute path; 0 (and an
// error in the log) for any other path or a failed query.
int64_t localFreeStorageSize(const structs::Path& path, const libs::Logger& logger);

}  // namespace orvane::sync
