// holderImpl: the Holder of a login to the primary service.
//
// NewHolder builds, in order, the network checker's slot, the proxy, the
// HTTP client, the service client (a password login happens here), the
// account, the user agent, the optional DLP plug-in and the token-refresh
// task. The per-user stores and the remote file system are made on first
// use, each under a lock held for the whole first call (the one-time
// migration; the capability probe), so concurrent first callers wait and
// then share one object. The remote file system has a lock of its own:
// its probe talks to the service, and a stalled service must not hold up
// the stores, the interceptor or Release.
//
// Release: the DLP plug-in, the common store, the copy-task repository,
// then the refresh task and the network checker's probe are stopped and
// joined; the refresh task's service calls are cut short by the same
// signal. Afterwards the stores are not opened again and no thread of the
// holder runs.
//
// Lock order: mu_ before pluginMu_, the store locks and the checker's lock;
// mu_ is never held while waiting for the refresh thread. remoteFsMu_ and
// pluginMu_ are leaves as far as the holder goes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/pkg/sync/backend/network_checker.h"
#include "internal/pkg/sync/backend/network_proxy.h"
#include "internal/pkg/sync/holder.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/log/log.h"
#include "sdk/api/v3/api.h"
#include "sdk/transport/http_client.h"

namespace orvane::sync {

// What a released holder answers for the stores.
extern const Error ErrHolderReleased;  // "holder released"

struct HolderOptions {
  // The ticker of the refresh task.
  std::shared_ptr<libs::Clock> clock = libs::RealClock();
  static constexpr std::chrono::seconds kRefreshInterval{10};
  // The base of the HTTP transport (tests add their CA file here). Its
  // proxy route is always the holder's proxy.
  sdk::CurlOptions transport;
};

Result<std::shared_ptr<Holder>> NewHolder(HolderConfig config, HolderOptions options = {});

// The two user agents: before the account is read, and after it with the
// user's id and name. `extra`, when set, is appended after "/".
std::string firstUserAgent(const std::string& extra);
std::string secondUserAgent(int64_t userId, const std::string& username, const std::string& extra);

// Refuses header names and values that could split a request: CR, LF or
// NUL anywhere, and names that are empty or hold a colon or a blank.
Error checkHttpHeaders(const std::map<std::string, std::string>& headers);

class holderImpl final : public Holder {
 public:
  holderImpl(HolderConfig config, std::shared_ptr<networkProxy> network, std::shared_ptr<sdk::v3::APIv3> api,
             std::shared_ptr<interceptor::Interceptor> dlpPlugin, std::shared_ptr<sync::Account> account,
             std::shared_ptr<networkChecker> checker, std::shared_ptr<libs::Clock> clock);
  ~holderImpl() override;
  holderImpl(const holderImpl&) = delete;
  holderImpl& operator=(const holderImpl&) = delete;

  std::shared_ptr<sync::Account> Account() override { return account_; }
  std::shared_ptr<sdk::v3::APIv3> Api() override { return api_; }
  Result<std::shared_ptr<sync::CommonDb>> CommonDb() override;
  sync::EventReader& EventReader() override;
  sync::EventSender& EventWriter() override;
  std::string GetConfigDir() override;
  std::string GetDbPath() override;
  Result<structs::Path> GetFolderDbDir() override;
  std::shared_ptr<NetworkChecker> GetNetworkChecker() override { return networkChecker_; }
  Result<std::shared_ptr<TaskRepo>> GetTransferDb() override;
  std::shared_ptr<interceptor::Interceptor> Interceptor() override;
  std::shared_ptr<sync::LocalFs> LocalFs() override;
  std::shared_ptr<NetworkProxy> Network() override { return network_; }
  void Release() override;
  std::shared_ptr<sync::RemoteFs> RemoteFs() override;
  void SetLanguage(const std::string& lang) override;

  // Starts the refresh task (the password grant, which can log in again).
  void startRefresh(std::chrono::nanoseconds interval);

 private:
  void apiPingLoop(Context close, std::chrono::nanoseconds interval);
  Error makeParentDir(const std::string& path);

  std::mutex mu_;          // guards commonDb_, transferTaskRepo_ and released_
  std::mutex remoteFsMu_;  // guards remoteFs_
  std::mutex pluginMu_;    // guards dlpPlugin_
  const HolderConfig config_;
  libs::Logger logger_;
  std::shared_ptr<networkProxy> network_;
  std::shared_ptr<sdk::v3::APIv3> api_;
  std::shared_ptr<sync::RemoteFs> remoteFs_;
  std::shared_ptr<sync::Account> account_;
  std::shared_ptr<sync::CommonDb> commonDb_;
  std::shared_ptr<TaskRepo> transferTaskRepo_;
  std::shared_ptr<networkChecker> networkChecker_;
  std::shared_ptr<interceptor::Interceptor> dlpPlugin_;
  std::shared_ptr<libs::Clock> clock_;
  bool released_ = false;

  Context closeCtx_;
  CancelFunc close_;
  std::jthread refresh_;
};

}  // namespace orvane::sync
