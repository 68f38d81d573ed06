// The holder of a login to the second service, with its account and its
// network checker.
//
// NewHolder makes everything at once: the proxy, the HTTP client, the
// service client (the token is checked by asking for the account), the
// account, the remote file system and the per-user common store. This back
// end has no client of the primary service (Api hands out none), no
// copy-task repository, no DLP plug-in and no token refresh, and its
// network checker never judges the network broken.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/holder.h"
#include "internal/pkg/sync/network_checker.h"
#include "internal/pkg/tarvo/tarvo/remote_fs.h"
#include "internal/pkg/tarvo/tarvoapi/keys.h"
#include "libs/clock/clock.h"
#include "sdk/transport/http_client.h"

namespace orvane::tarvo {

// The settings file of the second service, in the configuration directory
// below the roaming application-data folder.
inline constexpr const char* kServiceKeysFile = "tarvo.json";

struct HolderOptions {
  // Paces the remote file system's task polls.
  std::shared_ptr<libs::Clock> clock = libs::RealClock();
  // The base of the HTTP transport (tests add their CA file here). Its
  // proxy route is always the holder's proxy.
  sdk::CurlOptions transport;
  // The values shared with the service; read from kServiceKeysFile when unset.
  std::optional<tarvoapi::ServiceKeys> keys;
};

Result<std::shared_ptr<sync::Holder>> NewHolder(const sync::HolderConfig& config, HolderOptions options = {});

// The client's debug output is on exactly when ORVANE_DEBUG is "1".
bool debugFromEnvironment();

// The account: the user id is all this service tells about the user.
class account final : public sync::Account {
 public:
  explicit account(int64_t userId);
  structs::Path GetCommonDbPath(const std::string& innerDir) override;
  structs::Path GetCommonDbPathOfLevelDb(const std::string& innerDir) override;
  structs::Path GetConfigFilePath(const std::string& innerDir) override;
  // From ORVANE_CONFLICT_RESOLVER only.
  structs::ConflictResolver GetConflictResolver() override;
  structs::Path GetFileTransferDbPath(const std::string& innerDir) override;
  structs::Path GetFileUploadDownloadDbPath(const std::string& innerDir) override;
  structs::Path GetFolderDbPath(const std::string& innerDir) override;
  structs::HashMethod GetHashMethod() override { return structs::HashMethodMd5; }
  std::string GetUID() override { return uid_; }
  int64_t GetUserId() override { return userId_; }
  std::string GetUsername() override { return username_; }
  Error Init() override { return {}; }
  int64_t LocalFreeStorageSize(const structs::Path& path) override;
  // The service tells nothing about its space: 1 TiB.
  int64_t RemoteFreeStorageSize(int64_t, bool) override { return int64_t{1} << 40; }
  sync::StorageType StorageType() override { return sync::StorageTypeStandardOss; }

 private:
  structs::Path userFile(const std::string& innerDir, const std::string& name) const;
  libs::Logger logger_;
  int64_t userId_;
  std::string uid_;
  std::string username_;
};

// Never judges the network broken; callbacks never run.
class networkChecker final : public sync::NetworkChecker {
 public:
  bool AccumulateCheck(const Error&) override { return false; }
  void RegisterBrokenCallback(std::function<void()>) override {}
};

}  // namespace orvane::tarvo
