// The executor: the current login and everything the control API does with
// it.
//
// It holds the holder of the login, its folder manager and its transfer
// manager. `init` (primary service, the command line) and `initTarvo`
// (second service, POST /api/init) bring a login up, replacing a running
// one; `waitToStop` stops both managers and forgets the login; every folder
// and transfer operation passes `flightCheck` first.
//
// The managers are reached through the two seams below, and the back ends
// and managers are made through the factories of `Backends`, so the control
// API does not depend on how folders and transfers are built.
//
// Locks: initLock_ serialises initialisation and every stop from outside
// and is held for a whole initialisation. stateMu_ guards the pointers and
// flags below; it is only held to copy or set them, never while calling out.
// Order: initLock_ before stateMu_. finalStopMu_ is taken alone.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "internal/pkg/api/inputs.h"
#include "internal/pkg/api/response.h"
#include "internal/pkg/api/ws_client.h"
#include "internal/pkg/sync/holder.h"
#include "libs/core/error.h"
#include "libs/core/json.h"
#include "libs/log/log.h"

namespace orvane::sync {
class EventReader;
}

namespace orvane::api {

// The folder manager of one login, as the control API uses it. Each
// operation answers what the reply puts into Data on success (routes
// without Data ignore it).
class FolderManager {
 public:
  virtual ~FolderManager() = default;
  // "running", "stopping" or "stopped".
  virtual std::string Status() = 0;
  // Stops every folder; calls `stopped` once the last one has ended.
  virtual void Stop(std::function<void()> stopped) = 0;

  virtual Result<Json> folderList(const folderListInput& in) = 0;
  virtual Result<Json> createFolder(const createFolderInput& in) = 0;
  virtual Result<Json> destroyFolder(const folderPathInput& in) = 0;
  virtual Result<Json> startFolder(const folderPathInput& in) = 0;
  virtual Result<Json> stopFolder(const folderPathInput& in) = 0;
  virtual Result<Json> addExcludePath(const excludePathInput& in) = 0;
  virtual Result<Json> delExcludePath(const excludePathInput& in) = 0;
  virtual Result<Json> getFolderSetting(const folderIdInput& in) = 0;
  virtual Result<Json> setFolderSetting(const folderSettingInput& in) = 0;
  virtual Result<Json> changeFolderPath(const changeFolderPathInput& in) = 0;
  virtual Result<Json> listBlacklist(const queryBlacklistInput& in) = 0;
  virtual Result<Json> syncLogList(const syncLogQueryInput& in) = 0;
  virtual Result<Json> clearSyncLog(const syncModeInput& in) = 0;
  virtual Result<Json> folderLogList(const folderLogQueryInput& in) = 0;
};

// The transfer manager of one login (primary service only).
class FileTransferManager {
 public:
  virtual ~FileTransferManager() = default;
  // Stops both dispatchers and closes the store; calls `stopped` then.
  virtual void Stop(std::function<void()> stopped) = 0;

  virtual Result<Json> uploadFiles(const fileTransferRequest& in) = 0;
  virtual Result<Json> downloadFiles(const fileTransferRequest& in) = 0;
  virtual Result<Json> startTask(const taskIdInput& in) = 0;
  virtual Result<Json> stopTask(const taskIdInput& in) = 0;
  virtual Result<Json> startAllTask(const directionInput& in) = 0;
  virtual Result<Json> stopAllTask(const directionInput& in) = 0;
  virtual Result<Json> cancelAllFileTransferTask(const directionInput& in) = 0;
  virtual Result<Json> cancelTask(const taskIdInput& in) = 0;
  virtual Result<Json> listTransferItems(const transferListInput& in) = 0;
  virtual Result<Json> clearTask(const clearTaskInput& in) = 0;
  virtual Result<Json> resetTransferConcurrent(const transferLimitInput& in) = 0;
  virtual Result<Json> editAtLocal(const fileEditAtLocalRequest& in) = 0;
};

struct TransferTaskLimit {
  int UploadConcurrentLimit = 0;
  int DownloadConcurrentLimit = 0;
};

// How a login's parts are made. A missing factory fails the step that needs
// it.
struct Backends {
  using HolderFactory = std::function<Result<std::shared_ptr<sync::Holder>>(const sync::HolderConfig&)>;
  HolderFactory newHolder;       // primary service
  HolderFactory newTarvoHolder;  // second service
  // The manager is handed back also with an error (then holding what it
  // could load).
  std::function<std::pair<std::shared_ptr<FolderManager>, Error>(std::shared_ptr<sync::Holder>, bool clearSyncRecords)>
      newFolderManager;
  std::function<std::pair<std::shared_ptr<FileTransferManager>, Error>(std::shared_ptr<sync::Holder>,
                                                                        TransferTaskLimit)>
      newFileTransferManager;
  // The WebSocket clients' heartbeat, send-token wait and queue cap.
  wsOptions ws;
  // Deployment settings every login carries (user agent of the password
  // login, client id and secret); the request fills the rest.
  sync::HolderConfig holderDefaults;
};

// The real back ends: the holders of both services, the folder manager
// with both engines and the transfer manager.
Backends PrimaryBackends();

// Puts "https://" in front of an endpoint without a scheme, trims blanks and '/'
// at both ends, and gives scheme://host/path with doubled slashes of the
// path made single (query and fragment dropped).
Result<std::string> scrutinizeEndpoint(const std::string& endpoint);

class executor {
 public:
  explicit executor(Backends backends);
  ~executor();
  executor(const executor&) = delete;
  executor& operator=(const executor&) = delete;

  Error init(initInput in);
  Error initTarvo(initInput in);
  // Stops both managers, waits for both without a time limit and forgets
  // the login. Callers from outside hold initLock() (lockedWaitToStop).
  void waitToStop();
  // waitToStop under the initialisation lock.
  void lockedWaitToStop();
  // The same for a request: when an initialisation or stop holds the lock,
  // it is answered "busy" at once rather than holding its request thread
  // for as long as a login to a silent service may take.
  Error requestedWaitToStop();

  // The stop that ends the process (the stop route, a signal, the parent
  // monitor, the end of main): lockedWaitToStop on a thread of its own,
  // started by the first call; every call gets the same one. Whoever ends
  // the process waits for `done` a limited time from `began` and then ends
  // it anyway, so that a thread blocked on the network (a login, a folder
  // call) cannot hold the end up.
  struct finalStop {
    std::shared_future<void> done;
    std::chrono::steady_clock::time_point began;
  };
  finalStop beginFinalStop();

  Error flightCheck();
  Result<std::string> ping();
  Error setSpeedLimit(uint64_t upload, uint64_t download);
  void setLang(const std::string& lang);
  Error setNetworkProxy(const networkProxyInput& in);

  // The folder and sync-log operations: flightCheck, then the folder manager.
  template <typename In>
  Result<Json> folderOp(Result<Json> (FolderManager::*op)(const In&), const In& in) {
    if (Error err = flightCheck()) return Fail(err);
    std::shared_ptr<FolderManager> fm = folderManager();
    if (!fm) return Fail(notInited());
    if constexpr (std::is_same_v<In, createFolderInput>) {
      // Mode 3 hands each uploaded file over through the primary service's
      // client; a login without one (the second service) cannot run it.
      std::shared_ptr<sync::Holder> h = holder();
      if (in.SyncMode == 3 && (!h || !h->Api())) return Fail(notSupported());
    }
    return ((*fm).*op)(in);
  }
  // The transfer operations: flightCheck, then the transfer manager, which
  // the second service's login does not have.
  template <typename In>
  Result<Json> transferOp(Result<Json> (FileTransferManager::*op)(const In&), const In& in) {
    if (Error err = flightCheck()) return Fail(err);
    std::shared_ptr<FileTransferManager> tm = transferManager();
    if (!tm) return Fail(notSupported());
    return ((*tm).*op)(in);
  }

  bool inited();
  std::shared_ptr<FolderManager> folderManager();
  std::shared_ptr<FileTransferManager> transferManager();
  std::shared_ptr<sync::Holder> holder();
  // The WebSocket clients the events are pushed to; they live on across
  // logins.
  clientContainer& clients() { return *clients_; }

 private:
  enum class Backend { primary, tarvo };
  Error initBackend(initInput in, Backend backend);
  sync::HolderConfig holderConfig(const initInput& in, Backend backend) const;
  static Error notInited();
  static Error notSupported();
  static Error busy();

  const Backends backends_;
  const std::shared_ptr<clientContainer> clients_;
  libs::Logger logger_;
  libs::Logger defaultLogger_;

  std::mutex initLock_;
  std::mutex stateMu_;  // guards the members below
  initInput initData_;
  bool inited_ = false;
  std::shared_ptr<FolderManager> folderManager_;
  std::shared_ptr<sync::Holder> holder_;
  std::shared_ptr<FileTransferManager> fileTransferManager_;

  std::mutex finalStopMu_;  // guards the two below; not held while stopping
  finalStop finalStop_;
  // Last, so that it is joined before the members it uses go.
  std::jthread finalStopThread_;
};

}  // namespace orvane::api
