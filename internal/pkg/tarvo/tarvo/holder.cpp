/*
 * Builds a ready-to-use holder for one login and implements the holder and account types behind
 * it. NewHolder sets up the proxy and HTTP client first, then the service keys and the API client,
 * and then asks the service for the user id. That id comes before anything stored on disk, because
 * the database file names contain it. The holder then hands out these shared parts through its
 * getters. After construction only the common store and the released flag change, and both are
 * read and written under one mutex.
 */
#include "internal/pkg/tarvo/tarvo/holder.h"

#include <mutex>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/sync/backend/account.h"
#include "internal/pkg/sync/backend/holder.h"
#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/sync/backend/network_proxy.h"
#include "internal/pkg/sync/db/common_db_leveldb.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/version/version.h"
#include "internal/pkg/win/env.h"
#include "internal/pkg/win/shell.h"
#include "internal/pkg/win/sys.h"
#include "libs/fmtv/fmtv.h"
#include "libs/ostype/ostype.h"

namespace orvane::tarvo {

namespace {

// Works on forward slashes only and needs no file system access: "a/b/c" gives "a/b", "/x" gives
// "/" and a bare "x" gives ".". The result is therefore never empty for a non-empty path, so it
// can be handed to MakeDirs.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Gives an empty string when the folder lookup fails. Callers append "/" and more to the result
// without checking it.
std::string appDataDir() {
  auto dir = win::SHGetSpecialFolderPath(win::CSIDL_APPDATA, false);
  return dir ? *dir : std::string();
}

class holder final : public sync::Holder {
 public:
  holder(sync::HolderConfig config, std::shared_ptr<sync::networkProxy> network,
         std::shared_ptr<sync::LocalFs> localFs, std::shared_ptr<sync::RemoteFs> remoteFs,
         std::shared_ptr<account> acc)
      : config_(std::move(config)),
        localFs_(std::move(localFs)),
        remoteFs_(std::move(remoteFs)),
        account_(std::move(acc)),
        networkChecker_(std::make_shared<networkChecker>()),
        network_(std::move(network)),
        logger_(libs::NewLogger("tarvo-holder")) {}
  // Releasing here closes the store even if the owner never called Release. After an explicit
  // Release this second call returns at once.
  ~holder() override { Release(); }

  // Must be called once after construction and before the holder is handed out; until then
  // commonDb_ is null. It is separate from the constructor so that a failure can be returned as an
  // Error.
  Error openCommonDb();

  std::shared_ptr<sync::Account> Account() override { return account_; }
  // This back end has no client of the primary service.
  std::shared_ptr<sdk::v3::APIv3> Api() override { return nullptr; }
  Result<std::shared_ptr<sync::CommonDb>> CommonDb() override {
    // The lock makes the released check and the copy of the pointer one step, so a concurrent
    // Release cannot fall between them. After Release the caller gets ErrHolderReleased and not
    // the closed store.
    std::lock_guard lk(mu_);
    if (released_) return Fail(sync::ErrHolderReleased);
    return commonDb_;
  }
  // Reader and writer are the same process-wide default queue, so events sent through one holder
  // are not kept apart from those of another.
  sync::EventReader& EventReader() override { return sync::defaultEventQueue(); }
  sync::EventSender& EventWriter() override { return sync::defaultEventQueue(); }
  // Relative to the application-data folder, which account::userFile puts in front. With
  // ProjectName "proj" this is "proj/windows_keldrin", and the databases go one level deeper, in
  // "db".
  std::string GetConfigDir() override { return config_.ProjectName + "/windows_keldrin"; }
  std::string GetDbPath() override { return config_.ProjectName + "/windows_keldrin/db"; }
  // Creates only the directory above the returned path. The path itself, such as
  // ".../db/folder_4242.db", is left for its user to create.
  Result<structs::Path> GetFolderDbDir() override {
    structs::Path dir = account_->GetFolderDbPath(GetDbPath());
    if (Error e = makeParentDir(dir.String())) return Fail(e);
    return dir;
  }
  std::shared_ptr<sync::NetworkChecker> GetNetworkChecker() override { return networkChecker_; }
  Result<std::shared_ptr<sync::TaskRepo>> GetTransferDb() override { return Fail("implement me"); }
  std::shared_ptr<interceptor::Interceptor> Interceptor() override { return interceptor::Dummy(); }
  std::shared_ptr<sync::LocalFs> LocalFs() override { return localFs_; }
  std::shared_ptr<sync::NetworkProxy> Network() override { return network_; }
  void Release() override {
    std::lock_guard lk(mu_);
    // The flag makes Release idempotent: the store is closed once, however often this runs. The
    // null check covers a holder whose openCommonDb failed, which is still released by its
    // destructor.
    if (released_) return;
    released_ = true;
    if (commonDb_) commonDb_->Close();
  }
  std::shared_ptr<sync::RemoteFs> RemoteFs() override { return remoteFs_; }
  void SetLanguage(const std::string& lang) override {
    // An empty language leaves the current one in place. The setting goes to i18n and is not kept
    // per holder.
    if (!lang.empty()) i18n::SetLang(lang);
  }

 private:
  Error makeParentDir(const std::string& path) {
    std::string dir = parentOf(path);
    if (Error e = win::MakeDirs(dir, 0755)) {
      logger_.Errorf("failed to create db dir '%v': %v", dir, e);
      return e;
    }
    return {};
  }

  const sync::HolderConfig config_;
  const std::shared_ptr<sync::LocalFs> localFs_;
  const std::shared_ptr<sync::RemoteFs> remoteFs_;
  const std::shared_ptr<account> account_;
  const std::shared_ptr<networkChecker> networkChecker_;
  const std::shared_ptr<sync::networkProxy> network_;
  libs::Logger logger_;
  std::mutex mu_;  // guards the two members below
  std::shared_ptr<sync::CommonDb> commonDb_;
  bool released_ = false;
};

Error holder::openCommonDb() {
  // GetCommonDbPath is used here just to find the directory to create; no file is opened at that
  // path. The store itself lives in the sibling "common_<uid>.db", which is a directory despite
  // its suffix.
  if (Error e = makeParentDir(account_->GetCommonDbPath(GetDbPath()).String())) return e;
  // This back end never had an older store, so nothing is migrated.
  std::string dir = account_->GetCommonDbPathOfLevelDb(GetDbPath()).String();
  Error err = win::MakeDirs(dir, 0755);
  // Optionals let each database be opened in turn while err carries the first failure past the
  // remaining steps. Both are filled when err is still empty at the end, which is what the
  // dereferences below rely on.
  std::optional<sync::db::baseLevelDB> config, log;
  if (!err) {
    auto c = sync::db::newBaseLevelDb(dir + "/config.db", "ConfigDb");
    c ? void(config = std::move(*c)) : void(err = c.error());
  }
  if (!err) {
    auto l = sync::db::newBaseLevelDb(dir + "/log.db", "LogDb");
    l ? void(log = std::move(*l)) : void(err = l.error());
    // Reaching this with an error means the first database is open and the second is not, so the
    // first is closed before the error is returned.
    if (err) config->Close();
  }
  if (err) {
    logger_.Errorf("failed to create common db: %v", err);
    return err;
  }
  std::lock_guard lk(mu_);
  commonDb_ = std::make_shared<sync::db::commonDbLevelDbImpl>(std::move(*config), std::move(*log));
  return {};
}

}  // namespace

// username_ is copied from uid_, so uid_ must stay declared before it in the class: members are
// initialized in declaration order, not in the order of this list.
account::account(int64_t userId)
    : logger_(libs::NewLogger("Account")), userId_(userId), uid_(std::to_string(userId)), username_(uid_) {}

// Joins the three parts with forward slashes. For innerDir "proj/windows_keldrin/db" and name
// "folder_4242.db" the result ends in "/proj/windows_keldrin/db/folder_4242.db". Nothing is
// created on disk here.
structs::Path account::userFile(const std::string& innerDir, const std::string& name) const {
  return structs::NewPath(appDataDir() + "/" + innerDir + "/" + name);
}

structs::Path account::GetCommonDbPath(const std::string& innerDir) { return userFile(innerDir, "backup_" + uid_ + ".db"); }
structs::Path account::GetCommonDbPathOfLevelDb(const std::string& innerDir) {
  return userFile(innerDir, "common_" + uid_ + ".db");
}
structs::Path account::GetConfigFilePath(const std::string& innerDir) { return userFile(innerDir, "config.ini"); }
structs::Path account::GetFileTransferDbPath(const std::string& innerDir) {
  return userFile(innerDir, "file_transfer_" + uid_ + ".db");
}
structs::Path account::GetFileUploadDownloadDbPath(const std::string& innerDir) {
  return userFile(innerDir, "file_updown_" + uid_ + ".db");
}
structs::Path account::GetFolderDbPath(const std::string& innerDir) { return userFile(innerDir, "folder_" + uid_ + ".db"); }

structs::ConflictResolver account::GetConflictResolver() {
  // The variable is looked up on every call, so a change takes effect without a new holder. An
  // unset variable is parsed like an empty one.
  return structs::ParseConflictResolver(win::LookupEnv("ORVANE_CONFLICT_RESOLVER").value_or(""));
}

int64_t account::LocalFreeStorageSize(const structs::Path& path) { return sync::localFreeStorageSize(path, logger_); }

// The lookup gives an optional, and an empty optional compares unequal to "1", so an unset
// variable needs no separate test.
bool debugFromEnvironment() { return win::LookupEnv("ORVANE_DEBUG") == "1"; }

Result<std::shared_ptr<sync::Holder>> NewHolder(const sync::HolderConfig& config, HolderOptions options) {
  libs::Logger logger = libs::NewLogger("tarvo-holder");

  // The proxy settings reach the HTTP client only; the network proxy never
  // puts credentials into the environment, where child processes would
  // inherit them.
  auto network = std::make_shared<sync::networkProxy>();
  // An empty Http value leaves the new proxy object as constructed. Otherwise a failing Reset ends
  // the login before any request is made.
  if (!config.NetworkProxy.Http.empty()) {
    if (Error e = network->Reset(config.NetworkProxy)) return Fail(e);
  }
  sdk::CurlOptions transport = options.transport;
  // A fixed proxy in the caller's transport is dropped so that the route is decided per URL by the
  // callback below.
  transport.Proxy.clear();
  transport.ConnectTimeout = std::chrono::seconds(30);
  // No byte for this long ends a request; the service answers slowly at times.
  transport.StallTimeout = std::chrono::seconds(180);
  // The client gets a weak reference because the proxy object is in turn given this client; two
  // strong references could keep both alive for good. If the proxy is already gone, the request
  // gets a default-constructed route.
  transport.ProxyFor = [weak = std::weak_ptr<sync::networkProxy>(network)](const std::string& url) {
    if (auto n = weak.lock()) return n->ProxyFromEnvironment(url);
    return sdk::ProxyRoute{};
  };
  auto httpClient = sdk::NewCurlClient(transport);
  network->SetHttpClient(httpClient);

  tarvoapi::ServiceKeys keys;
  // Keys passed in the options win and the settings file is then not touched. Otherwise a file
  // that cannot be loaded ends the login here, before the service is contacted.
  if (options.keys) {
    keys = *options.keys;
  } else {
    auto loaded = tarvoapi::LoadServiceKeys(appDataDir() + "/" + config.ProjectName + "/windows_keldrin/" +
                                            kServiceKeysFile);
    if (!loaded) {
      logger.Errorf("fail to read the second service's settings: %v", loaded.error());
      return Fail(loaded.error());
    }
    keys = *loaded;
  }

  tarvoapi::Builder builder;
  builder.endPointer = config.Endpoint;
  builder.appVersion = config.AppVersion;
  builder.httpClient = httpClient;
  builder.grantType = sdk::GrantTypeToken;
  builder.accessToken = sdk::AccessToken{config.AccessKey, config.SecretKey};
  builder.commonHttpHeaders["User-Agent"] =
      libs::Sprintf("Orvane/%v-%v(%v)", version::Version, version::GitRev, libs::ostype::Name());
  builder.debug = debugFromEnvironment();
  builder.keys = keys;
  builder.clock = options.clock;
  auto api = builder.Build();
  if (!api) return Fail(api.error());

  // A token that the service refuses ends the login at the latest here, before any directory or
  // database is created.
  auto info = (*api)->AccountInfo(Background());
  if (!info) {
    logger.Errorf("fail to query account info: %v", info.error());
    return Fail(info.error());
  }
  auto acc = std::make_shared<account>(info->userId.Int64());
  auto localFs = std::make_shared<sync::localFsImpl>();
  RemoteFsOptions fsOptions;
  fsOptions.clock = options.clock;
  auto fs = std::make_shared<remoteFs>(*api, localFs, acc->GetUID(), fsOptions);
  auto h = std::make_shared<holder>(config, network, localFs, fs, acc);
  // On failure h is the last owner of the holder and goes out of scope, so its destructor releases
  // what was built.
  if (Error e = h->openCommonDb()) {
    logger.Errorf("fail to open common db: %v", e);
    return Fail(e);
  }
  return std::shared_ptr<sync::Holder>(h);
}

}  // namespace orvane::tarvo
