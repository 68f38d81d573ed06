// Holder: the service context of one login.
//
// Folders, the transfer manager and the control API reach everything of a
// login through it: the service client and the account, the per-user
// stores, the remote and local file systems, the event queue, the network
// proxy and checker and the interceptor. Each back end implements it; the
// folder manager calls Release once its last folder has stopped, and
// nothing calls into a holder after that.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/pkg/structs/path.h"
#include "libs/core/error.h"

namespace orvane::sdk::v3 {
class APIv3;
}
namespace orvane::interceptor {
class Interceptor;
}

namespace orvane::sync {

class Account;
class CommonDb;
class EventReader;
class EventSender;
class LocalFs;
class NetworkChecker;
class RemoteFs;
class TaskRepo;

struct NetworkProxyConfig {
  std::string Http;
  std::string Https;
  std::string NoProxy;
  std::string Username;
  std::string Password;
};

// The proxy settings of a login's HTTP client.
class NetworkProxy {
 public:
  virtual ~NetworkProxy() = default;
  // Applies a proxy configuration; it always succeeds. Requests in flight
  // keep their connections, idle ones are closed.
  virtual Error Reset(const NetworkProxyConfig& config) = 0;
};

struct PluginDLPConfig {
  // The DLP configuration file; empty means no DLP plug-in.
  std::string ConfigFile;
};

struct HolderBackendConfig {
  // Whether uploads overwrite an existing file of the same name.
  std::optional<bool> Override;
};

// The input of a login.
struct HolderConfig {
  std::string Endpoint;
  std::string ClientUUID;
  std::string Username;
  std::string Password;
  std::string AccessKey;
  std::string SecretKey;
  std::string AppVersion;
  std::string ProjectName;
  PluginDLPConfig PluginDLP;
  HolderBackendConfig BackendConfig;
  sync::NetworkProxyConfig NetworkProxy;
  // Extra headers for every request of the service client. A "User-Agent"
  // entry is appended to the client's own agents instead.
  std::map<std::string, std::string> HttpHeader;
  // The User-Agent a login by user name and password sends until the
  // account is read: 16 ASCII characters (a deployment setting).
  std::string PasswordLoginUserAgent;
  // The client id and secret registered for this application (deployment
  // settings).
  std::string ClientID;
  std::string ClientSecret;
};

class Holder {
 public:
  virtual ~Holder() = default;

  virtual std::shared_ptr<sync::Account> Account() = 0;
  virtual std::shared_ptr<sdk::v3::APIv3> Api() = 0;
  // The per-user common store, opened (and, once, migrated) on first use.
  virtual Result<std::shared_ptr<sync::CommonDb>> CommonDb() = 0;
  // The process-wide event queue, the same for every holder.
  virtual sync::EventReader& EventReader() = 0;
  virtual sync::EventSender& EventWriter() = 0;
  // Relative to the roaming application-data folder.
  virtual std::string GetConfigDir() = 0;
  virtual std::string GetDbPath() = 0;
  // The directory of the per-folder stores; its parent is made.
  virtual Result<structs::Path> GetFolderDbDir() = 0;
  virtual std::shared_ptr<NetworkChecker> GetNetworkChecker() = 0;
  // The per-user copy-task repository, opened on first use.
  virtual Result<std::shared_ptr<TaskRepo>> GetTransferDb() = 0;
  // The DLP plug-in when there is one, else the pass-through.
  virtual std::shared_ptr<interceptor::Interceptor> Interceptor() = 0;
  virtual std::shared_ptr<sync::LocalFs> LocalFs() = 0;
  virtual std::shared_ptr<NetworkProxy> Network() = 0;
  // Releases the plug-in, closes the stores and stops the holder's tasks.
  // A second call does nothing.
  virtual void Release() = 0;
  // Made on first use, then always the same.
  virtual std::shared_ptr<sync::RemoteFs> RemoteFs() = 0;
  virtual void SetLanguage(const std::string& lang) = 0;
};

}  // namespace orvane::sync
