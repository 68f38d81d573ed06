#include "internal/pkg/api/executor.h"

#include <future>
#include <system_error>
#include <thread>

#include <boost/url/parse.hpp>

#include "internal/pkg/api/event_pump.h"
#include "internal/pkg/api/folder_ops.h"
#include "internal/pkg/api/transfer_ops.h"
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/structs/path.h"
#include "internal/pkg/sync/backend/holder.h"
#include "internal/pkg/sync/folder/folder_manager.h"
#include "internal/pkg/sync/oneway/copyer_merge_engine.h"
#include "internal/pkg/sync/transfer/file_transfer_manager.h"
#include "internal/pkg/tarvo/tarvo/holder.h"
#include "sdk/api/v3/api.h"

namespace orvane::api {

Backends PrimaryBackends() {
  Backends b;
  b.newHolder = [](const sync::HolderConfig& config) { return sync::NewHolder(config); };
  b.newTarvoHolder = [](const sync::HolderConfig& config) { return tarvo::NewHolder(config); };
  b.newFolderManager = [](std::shared_ptr<sync::Holder> h, bool clearSyncRecords) {
    sync::folderManagerOptions options;
    options.folder.oneWay = [](sync::oneWayEngineInput in) -> Result<std::shared_ptr<sync::MergeEngine>> {
      return std::shared_ptr<sync::MergeEngine>(sync::newCopyerMergeEngine(
          in.helper, in.localFs, in.remoteFs, in.account, in.eventSender, in.fileExchange, in.errHandle,
          in.interceptor, in.propagateDelete));
    };
    // The managers' status callbacks are not used by the control API.
    auto [fm, err] = sync::NewFolderManager(h, nullptr, clearSyncRecords, std::move(options));
    std::shared_ptr<FolderManager> ops = fm ? std::make_shared<folderOps>(fm, h) : nullptr;
    return std::pair<std::shared_ptr<FolderManager>, Error>(ops, err);
  };
  b.newFileTransferManager = [](std::shared_ptr<sync::Holder> h, TransferTaskLimit limit) {
    auto [tm, err] = sync::NewFileTransferManager(
        h, nullptr, sync::TransferTaskLimit{limit.UploadConcurrentLimit, limit.DownloadConcurrentLimit});
    std::shared_ptr<FileTransferManager> ops = tm ? std::make_shared<transferOps>(tm) : nullptr;
    return std::pair<std::shared_ptr<FileTransferManager>, Error>(ops, err);
  };
  return b;
}

namespace {

bool isBlankOrSlash(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '/'; }

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

Result<std::string> scrutinizeEndpoint(const std::string& endpoint) {
  std::string text = endpoint;
  // An endpoint without a scheme is reached over TLS; plain http only when
  // the endpoint says so itself.
  if (!text.starts_with("http")) text = "https://" + text;
  size_t b = 0;
  size_t e = text.size();
  while (b < e && isBlankOrSlash(text[b])) ++b;
  while (e > b && isBlankOrSlash(text[e - 1])) --e;
  text = text.substr(b, e - b);

  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority()) return Fail(i18n::TrFmt("服务地址格式错误: %v", text));
  std::string path = std::string(url->encoded_path());
  for (size_t at = path.find("//"); at != std::string::npos; at = path.find("//")) path.replace(at, 2, "/");
  return std::string(url->scheme()) + "://" + std::string(url->encoded_host_and_port()) + path;
}

executor::executor(Backends backends)
    : backends_(std::move(backends)),
      clients_(std::make_shared<clientContainer>(backends_.ws)),
      logger_(libs::NewLogger("executor")),
      defaultLogger_() {}

executor::~executor() = default;

Error executor::notInited() { return NewError(i18n::Tr("未初始化"), kCodeNotInited); }

// The catalogue has no entry for this refusal, so it reads the same in
// every language.
Error executor::busy() { return NewError(i18n::Tr("正在初始化或停止, 请稍后再试"), kCodeInternal); }

Error executor::notSupported() { return NewError(i18n::Tr("当前服务不支持此操作"), kCodeInternal); }

bool executor::inited() {
  std::lock_guard lk(stateMu_);
  return inited_;
}

std::shared_ptr<FolderManager> executor::folderManager() {
  std::lock_guard lk(stateMu_);
  return folderManager_;
}

std::shared_ptr<FileTransferManager> executor::transferManager() {
  std::lock_guard lk(stateMu_);
  return fileTransferManager_;
}

std::shared_ptr<sync::Holder> executor::holder() {
  std::lock_guard lk(stateMu_);
  return holder_;
}

Error executor::flightCheck() { return inited() ? Error{} : notInited(); }

Result<std::string> executor::ping() {
  // The folder manager, not the ready flag: a login whose transfer manager
  // failed still reports its folders.
  std::shared_ptr<FolderManager> fm = folderManager();
  if (!fm) return Fail(notInited());
  return fm->Status();
}

Error executor::setSpeedLimit(uint64_t upload, uint64_t download) {
  std::shared_ptr<sync::Holder> h = holder();
  if (!h) return notInited();
  std::shared_ptr<sdk::v3::APIv3> api = h->Api();
  // The second service's login has no primary service client.
  if (!api) return notSupported();
  api->SetSpeedLimit(upload, download);
  return {};
}

void executor::setLang(const std::string& lang) {
  if (!lang.empty()) i18n::SetLang(lang);
  if (std::shared_ptr<sync::Holder> h = holder()) h->SetLanguage(lang);
}

Error executor::setNetworkProxy(const networkProxyInput& in) {
  if (Error err = flightCheck()) return err;
  std::shared_ptr<sync::Holder> h = holder();
  if (!h || !h->Network()) return notInited();
  return h->Network()->Reset(sync::NetworkProxyConfig{in.Http, in.Https, in.NoProxy, in.Username, in.Password});
}

sync::HolderConfig executor::holderConfig(const initInput& in, Backend backend) const {
  sync::HolderConfig c = backends_.holderDefaults;
  c.Endpoint = in.Endpoint;
  c.Username = in.Username;
  c.Password = in.Password;
  c.ClientUUID = in.ClientUUID;
  c.AccessKey = in.AccessKey;
  c.SecretKey = in.SecretKey;
  c.AppVersion = in.AppVersion;
  c.ProjectName = in.ProjectName;
  c.PluginDLP.ConfigFile = in.PluginDLP.ConfigFile;
  c.BackendConfig.Override = in.FileCreateConfig.Override.value;
  c.NetworkProxy = sync::NetworkProxyConfig{in.NetworkProxy.Http, in.NetworkProxy.Https, in.NetworkProxy.NoProxy,
                                            in.NetworkProxy.Username, in.NetworkProxy.Password};
  if (backend == Backend::primary) c.HttpHeader = in.HttpHeader;
  return c;
}

Error executor::init(initInput in) { return initBackend(std::move(in), Backend::primary); }

Error executor::initTarvo(initInput in) { return initBackend(std::move(in), Backend::tarvo); }

Error executor::initBackend(initInput in, Backend backend) {
  // A login may hang on a silent service for minutes: a request behind it
  // is answered at once instead of holding a request thread meanwhile.
  std::unique_lock initLk(initLock_, std::try_to_lock);
  if (!initLk.owns_lock()) return busy();

  auto endpoint = scrutinizeEndpoint(in.Endpoint);
  if (!endpoint) return NewError(i18n::TrFmt("endpoint格式错误: %v", in.Endpoint), kCodeBadInput);
  in.Endpoint = *endpoint;

  // The language changes even when the request is refused below.
  if (!in.Lang.empty()) {
    in.Lang = i18n::formatLang(in.Lang);
    i18n::SetLang(in.Lang);
  }

  // The project name becomes the directory of the login's configuration
  // and stores below the application-data folder: one plain name, so that
  // a request cannot point the stores elsewhere.
  if (!in.ProjectName.empty()) {
    if (Error err = structs::ValidateEntryName(in.ProjectName)) {
      return NewError(i18n::TrFmt("参数错误: %v", "ProjectName"), kCodeBadInput);
    }
  }

  if (folderManager()) {
    if (in.ClearSyncRecords) return NewError(i18n::Tr("已经初始化, 无法执行此操作"), kCodeAlreadyInited);
    std::shared_ptr<sync::Holder> running;
    bool same = false;
    bool langChanged = false;
    {
      std::lock_guard lk(stateMu_);
      // Only a login that is up counts as the same one: after a failed
      // initialisation the operations answer "not initialised", so a retry
      // must not be answered with success without initialising.
      same = inited_ && initData_.Equal(in);
      running = holder_;
      langChanged = same && in.Lang != initData_.Lang;
    }
    if (same) {
      if (langChanged && running) running->SetLanguage(in.Lang);
      return {};
    }
    logger_.Errorf("folder-manager已存在,关闭中");
    waitToStop();
    logger_.Errorf("folder-manager已关闭");
  }

  logger_.Infof("endpoint: %v", in.Endpoint);
  if (auto url = boost::urls::parse_uri(in.Endpoint); url && url->scheme() == "http" && !isLoopbackHost(url->host())) {
    // Kept for compatibility (a bare endpoint means http), but the login's
    // credentials then travel unencrypted.
    logger_.Warningf("endpoint %v is not encrypted (http to a host other than this computer)", in.Endpoint);
  }

  const Backends::HolderFactory& factory = backend == Backend::primary ? backends_.newHolder : backends_.newTarvoHolder;
  Result<std::shared_ptr<sync::Holder>> made =
      factory ? factory(holderConfig(in, backend)) : Result<std::shared_ptr<sync::Holder>>(Fail(notSupported()));
  if (!made || !*made) {
    Error err = made ? Error("no holder") : made.error();
    if (const auto* coded = err.payload<CodedError>()) err = coded->Err;
    logger_.Errorf("初始化失败: %v", err.Message());
    return NewError(err, kCodeBadInput);
  }
  std::shared_ptr<sync::Holder> h = *made;
  {
    std::lock_guard lk(stateMu_);
    holder_ = h;
  }

  if (backend == Backend::primary) {
    if (std::shared_ptr<sdk::v3::APIv3> api = h->Api()) api->SetSpeedLimit(in.SpeedLimit.UploadLimit, in.SpeedLimit.DownloadLimit);
  }
  h->SetLanguage(in.Lang);
  startEventPump(h->EventReader(), clients_);

  std::pair<std::shared_ptr<FolderManager>, Error> fm{nullptr, Error("folder manager not available")};
  if (backends_.newFolderManager) fm = backends_.newFolderManager(h, in.ClearSyncRecords);
  {
    std::lock_guard lk(stateMu_);
    folderManager_ = fm.first;
  }
  if (fm.second) {
    defaultLogger_.Errorf("failed to create folder-manager: %v", fm.second.Message());
    return NewError(fm.second, kCodeInternal);
  }

  if (backend == Backend::primary) {
    std::pair<std::shared_ptr<FileTransferManager>, Error> tm{nullptr, Error("transfer manager not available")};
    if (backends_.newFileTransferManager) {
      tm = backends_.newFileTransferManager(
          h, TransferTaskLimit{in.TransferConcurrentLimit.UploadConcurrentLimit,
                               in.TransferConcurrentLimit.DownloadConcurrentLimit});
    }
    {
      std::lock_guard lk(stateMu_);
      fileTransferManager_ = tm.first;
    }
    if (tm.second) {
      defaultLogger_.Errorf("failed to create file-transfer-manager: %v", tm.second.Message());
      return NewError(tm.second, kCodeInternal);
    }
  }

  defaultLogger_.Infof("initialized successfully");
  std::lock_guard lk(stateMu_);
  initData_ = std::move(in);
  inited_ = true;
  return {};
}

void executor::lockedWaitToStop() {
  std::lock_guard initLk(initLock_);
  waitToStop();
}

Error executor::requestedWaitToStop() {
  std::unique_lock initLk(initLock_, std::try_to_lock);
  if (!initLk.owns_lock()) return busy();
  waitToStop();
  return {};
}

executor::finalStop executor::beginFinalStop() {
  std::lock_guard lk(finalStopMu_);
  if (finalStop_.done.valid()) return finalStop_;
  auto stopped = std::make_shared<std::promise<void>>();
  finalStop_.done = stopped->get_future().share();
  finalStop_.began = std::chrono::steady_clock::now();
  auto run = [this, stopped] {
    lockedWaitToStop();
    stopped->set_value();
  };
  try {
    finalStopThread_ = std::jthread(run);
  } catch (const std::system_error&) {
    // No thread to be had: the caller waits for the stop instead.
    run();
  }
  return finalStop_;
}

void executor::waitToStop() {
  std::shared_ptr<FolderManager> fm;
  std::shared_ptr<FileTransferManager> tm;
  {
    std::lock_guard lk(stateMu_);
    fm = folderManager_;
    tm = fileTransferManager_;
  }
  // Both managers stop at the same time; each answers once everything it
  // owns has ended.
  std::promise<void> fmStopped;
  std::promise<void> tmStopped;
  std::future<void> fmDone = fmStopped.get_future();
  std::future<void> tmDone = tmStopped.get_future();
  {
    std::jthread fmTask([&] {
      if (fm) {
        fm->Stop([&] { fmStopped.set_value(); });
      } else {
        fmStopped.set_value();
      }
    });
    std::jthread tmTask([&] {
      if (tm) {
        tm->Stop([&] { tmStopped.set_value(); });
      } else {
        tmStopped.set_value();
      }
    });
    fmDone.wait();
    tmDone.wait();
  }
  // The holder is not released here: the folder manager releases it once
  // its last folder has stopped.
  std::lock_guard lk(stateMu_);
  folderManager_.reset();
  fileTransferManager_.reset();
  holder_.reset();
  inited_ = false;
}

}  // namespace orvane::api
