/*
 * Builds and owns what a logged-in session needs: the proxy-aware HTTP client, the service client,
 * the account, the network checker, the databases and the file systems. NewHolder wires them in a
 * fixed order, since the client's hook needs the checker, the checker needs the client, and the
 * account's first requests need both. The databases and the remote file system are opened on first
 * use and then shared. Release closes the databases and the plugin and stops the background token
 * refresh. Separate locks keep a slow database or service from blocking unrelated getters.
 */
#include "internal/pkg/sync/backend/holder.h"

#include <optional>

#include "internal/pkg/hooktransport/hooktransport.h"
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/plugins/interceptor/dlp/dlp.h"
#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/sync/backend/account.h"
#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "internal/pkg/sync/db/common_db_leveldb.h"
#include "internal/pkg/sync/db/migrate_legacy.h"
#include "internal/pkg/sync/db/sqlite_task_repo.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/version/version.h"
#include "internal/pkg/win/env.h"
#include "internal/pkg/win/sys.h"
#include "libs/fmtv/fmtv.h"
#include "libs/ostype/ostype.h"
#include "sdk/errors.h"

namespace orvane::sync {

// CommonDb and GetTransferDb answer this once Release has run, so that a late caller cannot reopen
// a database that was just closed.
const Error ErrHolderReleased = Error::Sentinel("holder released");

namespace {

#if defined(_WIN32)
constexpr const char* kOsWord = "Windows";
#elif defined(__APPLE__)
constexpr const char* kOsWord = "Mac";
#else
constexpr const char* kOsWord = "Linux";
#endif

using HttpTransport = hooktransport::Transport<sdk::HttpRequest, sdk::HttpResponse>;

// The HTTP client as a transport, so the hook transport can wrap it.
class clientTransport final : public HttpTransport {
 public:
  explicit clientTransport(std::shared_ptr<sdk::HttpClient> client) : client_(std::move(client)) {}
  // The request is moved on to the client, so req is spent once this returns.
  Result<sdk::HttpResponse> RoundTrip(const Context&, sdk::HttpRequest& req) override {
    return client_->Do(std::move(req));
  }

 private:
  std::shared_ptr<sdk::HttpClient> client_;
};

// The hooked transport as the HTTP client of the service client.
class hookedClient final : public sdk::HttpClient {
 public:
  hookedClient(std::shared_ptr<sdk::HttpClient> inner, std::shared_ptr<HttpTransport> hooked)
      : inner_(std::move(inner)), hooked_(std::move(hooked)) {}
  Result<sdk::HttpResponse> Do(sdk::HttpRequest req) override {
    // A copy of its own, because the request that holds the context is moved from further down
    // while the context is still in use.
    Context ctx = req.Ctx;
    return hooked_->RoundTrip(ctx, req);
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<sdk::HttpClient> inner_;
  std::shared_ptr<HttpTransport> hooked_;
};

// The network checker is made before the service client it probes with,
// but it needs that client; the transport's hook reaches it through this
// slot, which is empty until the client is built. It holds the checker
// weakly: the checker owns the client that owns the hook.
struct checkerSlot {
  std::mutex mu;
  std::weak_ptr<networkChecker> checker;  // guarded by mu

  // The returned pointer keeps the checker alive while the caller uses it. It is null before set
  // and after the checker is gone.
  std::shared_ptr<networkChecker> get() {
    std::lock_guard lk(mu);
    return checker.lock();
  }
  void set(const std::shared_ptr<networkChecker>& c) {
    std::lock_guard lk(mu);
    checker = c;
  }
};

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

std::string withExtra(std::string agent, const std::string& extra) {
  if (!extra.empty()) agent += "/" + extra;
  return agent;
}

// "a/b/c.db" gives "a/b", "/c.db" gives "/", and a name without a slash gives ".", so the result
// is never empty.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The agent used until the account is known; secondUserAgent adds the user id and name to the
// brackets after that.
std::string firstUserAgent(const std::string& extra) {
  return withExtra(libs::Sprintf("Nimbora/Orvane/%v/%v-%v(%v)", kOsWord, version::Version, version::GitRev,
                                 libs::ostype::Name()),
                   extra);
}

std::string secondUserAgent(int64_t userId, const std::string& username, const std::string& extra) {
  return withExtra(libs::Sprintf("Nimbora/Orvane/%v/%v-%v(%v/%v/%v)", kOsWord, version::Version, version::GitRev,
                                 libs::ostype::Name(), userId, username),
                   extra);
}

Error checkHttpHeaders(const std::map<std::string, std::string>& headers) {
  // The length is given because the literal contains a NUL, where a plain conversion would stop
  // and drop it from the set.
  static constexpr std::string_view kBreaks("\r\n\0", 3);
  for (const auto& [name, value] : headers) {
    // A colon or blank would end the name early or make it malformed, so names are held to more
    // than values are.
    if (name.empty() || hasAny(name, kBreaks) || hasAny(name, ": \t")) {
      return Error(libs::Sprintf("invalid http header name %q", name));
    }
    if (hasAny(value, kBreaks)) return Error(libs::Sprintf("invalid value of http header %q", name));
  }
  return {};
}

Result<std::shared_ptr<Holder>> NewHolder(HolderConfig config, HolderOptions options) {
  // Extra headers go on every request: one that could split a request is
  // refused before anything is sent.
  if (Error e = checkHttpHeaders(config.HttpHeader)) return Fail(e);

  // Made before the checker exists, because the hook below has to capture it now. Requests sent
  // while it is still empty are simply not scored.
  auto slot = std::make_shared<checkerSlot>();

  auto network = std::make_shared<networkProxy>();
  // A proxy that cannot be applied fails the login rather than letting it
  // go out another way than the user chose.
  if (!config.NetworkProxy.Http.empty()) {
    if (Error e = network->Reset(config.NetworkProxy)) return Fail(e);
  }

  sdk::CurlOptions transport = options.transport;
  // The route is picked for each URL by ProxyFor, so the fixed proxy of the options is cleared.
  transport.Proxy.clear();
  // Held weakly because networkProxy is handed the client further down, and that client leads back
  // to this callback; a strong pointer could close a cycle. Once the proxy object is gone, the
  // default route is returned.
  transport.ProxyFor = [weak = std::weak_ptr<networkProxy>(network)](const std::string& url) {
    if (auto n = weak.lock()) return n->ProxyFromEnvironment(url);
    return sdk::ProxyRoute{};
  };
  auto curl = sdk::NewCurlClient(transport);
  // Every request that got a response, whatever its status, shows the
  // network works: the checker's score starts again. Failures are scored
  // by the callers, who know what they were doing.
  auto hooked = hooktransport::HookTransport<sdk::HttpRequest, sdk::HttpResponse>(
      std::make_shared<clientTransport>(curl),
      [slot] {
        if (auto c = slot->get()) c->AccumulateCheck(Error());
      },
      nullptr);
  auto httpClient = std::make_shared<hookedClient>(curl, hooked);
  network->SetHttpClient(httpClient);

  std::string extraAgent;
  // The user's own agent text is appended to the built one instead of being sent as a header. It
  // has to leave the map before the remaining headers are copied into the builder.
  if (auto it = config.HttpHeader.find("User-Agent"); it != config.HttpHeader.end()) {
    extraAgent = it->second;
    config.HttpHeader.erase(it);
  }

  sdk::v3::Builder builder = sdk::v3::NewBuilder();
  builder.WithEndPointer(config.Endpoint)
      .WithAppVersion(config.AppVersion)
      .WithHttpClient(httpClient)
      .WithDefaultClientIdentity(config.ClientID, config.ClientSecret);
  if (!config.ClientUUID.empty()) {
    builder.WithClientIdentity(sdk::ClientIdentity{config.ClientUUID, config.ClientID, config.ClientSecret});
  }
  // A user name selects password login and leaves the access key unused. PasswordLoginUserAgent
  // replaces the whole agent text, extra part included, but only until the account has been read.
  if (!config.Username.empty()) {
    builder.WithCredential(config.Username, config.Password);
    builder.WithUserAgent(config.PasswordLoginUserAgent.empty() ? firstUserAgent(extraAgent)
                                                                : config.PasswordLoginUserAgent);
  } else {
    builder.WithAccessToken(sdk::AccessToken{config.AccessKey, config.SecretKey});
    builder.WithUserAgent(firstUserAgent(extraAgent));
  }
  for (const auto& [name, value] : config.HttpHeader) builder.WithHttpHeader(name, value);
  if (win::LookupEnv("ORVANE_DEBUG") == "1") builder.EnableDebug();

  auto api = builder.Build();
  if (!api) return Fail(api.error());
  auto checker = newNetworkChecker(*api, options.clock);
  // From here on each answered request resets the checker's score, starting with those of Init
  // below.
  slot->set(checker);

  auto account = newAccount(*api, options.clock);
  // Init must succeed before anything uses the user id: the second agent text and the DLP plugin
  // both take it from the account.
  if (Error e = account->Init()) return Fail(Error::WrapWithMessage(e, i18n::TrFmt("用户初始化失败: %v", e)));

  (*api)->SetUserAgent(secondUserAgent(account->GetUserId(), account->GetUsername(), extraAgent));

  std::shared_ptr<interceptor::Interceptor> dlpPlugin;
  // A configured plugin that cannot be loaded fails the login; the session does not start without
  // it.
  if (!config.PluginDLP.ConfigFile.empty()) {
    auto d = dlp::NewDLP(account->GetUserId(), *api, config.PluginDLP.ConfigFile);
    if (!d) return Fail(d.error());
    dlpPlugin = *d;
  }

  // The config is moved away here, so reads of it have to come earlier.
  auto holder = std::make_shared<holderImpl>(std::move(config), network, *api, dlpPlugin, account, checker,
                                             options.clock);
  // The refresh runs only for a client that is able to log in again by itself.
  if ((*api)->CanReLogin()) holder->startRefresh(HolderOptions::kRefreshInterval);
  return std::shared_ptr<Holder>(holder);
}

holderImpl::holderImpl(HolderConfig config, std::shared_ptr<networkProxy> network,
                       std::shared_ptr<sdk::v3::APIv3> api, std::shared_ptr<interceptor::Interceptor> dlpPlugin,
                       std::shared_ptr<sync::Account> account, std::shared_ptr<networkChecker> checker,
                       std::shared_ptr<libs::Clock> clock)
    : config_(std::move(config)),
      logger_(libs::NewLogger("Holder")),
      network_(std::move(network)),
      api_(std::move(api)),
      account_(std::move(account)),
      networkChecker_(std::move(checker)),
      dlpPlugin_(std::move(dlpPlugin)),
      clock_(std::move(clock)) {
  std::tie(closeCtx_, close_) = WithCancel(Background());
}

// Release does its work once, so an earlier explicit call is no problem here.
holderImpl::~holderImpl() { Release(); }

// Checking released_ under mu_ means that no thread can start after Release has collected the old
// one. A second call while a refresh thread exists does nothing.
void holderImpl::startRefresh(std::chrono::nanoseconds interval) {
  std::lock_guard lk(mu_);
  if (released_ || refresh_.joinable()) return;
  // The thread uses the holder through a bare pointer, so Release has to join it before the
  // members go away.
  refresh_ = std::jthread([this, ctx = closeCtx_, interval] { apiPingLoop(ctx, interval); });
}

// Renews the token once per interval until close is cancelled. The first refresh comes one full
// interval after the start, as the login has only just happened.
void holderImpl::apiPingLoop(Context close, std::chrono::nanoseconds interval) {
  auto next = clock_->Now() + interval;
  for (;;) {
    if (!clock_->SleepUntil(close, next)) return;
    // Like a ticker: a refresh that ran long is followed by the next tick
    // at once, not by a burst of the ones it missed.
    next += interval;
    // With an interval of 10 and a refresh from 10 to 35, next would be 20, which is past, so it
    // becomes 35. One tick follows at once and the one after is due at 45.
    if (auto now = clock_->Now(); next <= now) next = now;
    // Both calls end when the holder is released: Release must not wait
    // for a service that stopped answering.
    Error err = api_->Refresh(close);
    // Only a token the service rejects leads to a new login; other errors wait for the next tick.
    // The result of the login is dropped, because the next refresh shows whether it worked.
    if (err && sdk::IsInvalidToken(err) && api_->CanReLogin()) (void)api_->Login(close);
  }
}

// The first call does the work and later ones return at once. The order matters: mark as released,
// close plugin and databases, cancel, join the refresh thread, and stop the checker last.
void holderImpl::Release() {
  std::jthread refresh;
  {
    std::lock_guard lk(mu_);
    if (released_) return;
    released_ = true;
    std::shared_ptr<interceptor::Interceptor> plugin;
    {
      std::lock_guard pk(pluginMu_);
      // Taken out under pluginMu_ but released after that lock is dropped. Interceptor() hands out
      // the pass-through from this point and does not wait for the plugin to finish.
      plugin = std::move(dlpPlugin_);
    }
    if (plugin) plugin->Release();
    if (commonDb_) commonDb_->Close();
    if (transferTaskRepo_) transferTaskRepo_->Close();
    refresh = std::move(refresh_);
  }
  // Cancelling has to come before the join, which could otherwise wait out a whole interval. By
  // now mu_ is free, so callers asking for a database get their error without waiting for the
  // thread.
  close_();
  if (refresh.joinable()) refresh.join();
  networkChecker_->Stop();
}

// Reader and writer are two views of the same default queue, which is not owned by the holder and
// stays when it is released.
sync::EventReader& holderImpl::EventReader() { return defaultEventQueue(); }
sync::EventSender& holderImpl::EventWriter() { return defaultEventQueue(); }

std::string holderImpl::GetConfigDir() { return config_.ProjectName + "/windows_keldrin"; }
std::string holderImpl::GetDbPath() { return config_.ProjectName + "/windows_keldrin/db"; }

Error holderImpl::makeParentDir(const std::string& path) {
  std::string dir = parentOf(path);
  if (Error e = win::MakeDirs(dir, 0755)) {
    logger_.Errorf("failed to create db dir '%v': %v", dir, e);
    return e;
  }
  return {};
}

// Creates only the parent directory. What it returns is the path of the folder database itself, as
// the account built it.
Result<structs::Path> holderImpl::GetFolderDbDir() {
  structs::Path dir = account_->GetFolderDbPath(GetDbPath());
  if (Error e = makeParentDir(dir.String())) return Fail(e);
  return dir;
}

// Opens the store on the first call and returns the same one afterwards. mu_ is held throughout,
// so two first callers cannot open it twice. A failure stores nothing, and the next call starts
// again from the beginning.
Result<std::shared_ptr<CommonDb>> holderImpl::CommonDb() {
  std::lock_guard lk(mu_);
  if (released_) return Fail(ErrHolderReleased);
  if (commonDb_) return commonDb_;

  std::string legacy = account_->GetCommonDbPath(GetDbPath()).String();
  if (Error e = makeParentDir(legacy)) return Fail(e);

  // The store's two halves are opened first and handed to the migration
  // before anyone else sees them.
  std::string dir = account_->GetCommonDbPathOfLevelDb(GetDbPath()).String();
  std::optional<db::baseLevelDB> config, log;
  Error err = win::MakeDirs(dir, 0755);
  if (!err) {
    auto c = db::newBaseLevelDb(dir + "/config.db", "ConfigDb");
    // The casts to void give both branches one type, which the conditional operator requires.
    c ? void(config = std::move(*c)) : void(err = c.error());
  }
  if (!err) {
    auto l = db::newBaseLevelDb(dir + "/log.db", "LogDb");
    l ? void(log = std::move(*l)) : void(err = l.error());
    // The config half is already open when the log half fails, so it is closed here: the store
    // exists with both halves or not at all.
    if (err) config->Close();
  }
  if (err) {
    logger_.Errorf("failed to create common db: %v", err);
    return Fail(err);
  }
  // Runs on each first open, before commonDb_ is set. If it fails, both halves are closed again so
  // that a later call can reopen them.
  if (Error e = db::migrateCommonLegacyFile(legacy, *config, *log)) {  // logs its failure
    config->Close();
    log->Close();
    return Fail(e);
  }
  commonDb_ = std::make_shared<db::commonDbLevelDbImpl>(std::move(*config), std::move(*log));
  return commonDb_;
}

// Follows the same pattern as CommonDb: one repository for the life of the holder, opened under
// mu_, with nothing kept after a failure.
Result<std::shared_ptr<TaskRepo>> holderImpl::GetTransferDb() {
  std::lock_guard lk(mu_);
  if (released_) return Fail(ErrHolderReleased);
  if (transferTaskRepo_) return transferTaskRepo_;
  std::string path = account_->GetFileTransferDbPath(GetDbPath()).String();
  if (Error e = makeParentDir(path)) return Fail(e);
  auto repo = db::newTaskRepo(path);
  if (!repo) {
    logger_.Errorf("failed to open transfer task repo '%v': %v", path, repo.error());
    return Fail(repo.error());
  }
  transferTaskRepo_ = *repo;
  return transferTaskRepo_;
}

// Never returns null: without a plugin, or after Release, callers get the shared pass-through. It
// takes pluginMu_ and not mu_, so it does not wait while a database is being opened or migrated.
std::shared_ptr<interceptor::Interceptor> holderImpl::Interceptor() {
  static const auto passThrough = std::make_shared<interceptor::DummyInterceptor>();
  std::lock_guard lk(pluginMu_);
  if (dlpPlugin_) return dlpPlugin_;
  return passThrough;
}

std::shared_ptr<sync::LocalFs> holderImpl::LocalFs() { return newLocalFs(); }

std::shared_ptr<sync::RemoteFs> holderImpl::RemoteFs() {
  // Held across the capability probe, which may wait on a stalled service:
  // nothing else of the holder takes this lock.
  std::lock_guard lk(remoteFsMu_);
  if (!remoteFs_) {
    BackendConfig bc;
    bc.FileOverwrite = 1;
    bc.FileCreateIfNotExist = -1;
    // An unset Override keeps the default 1. When it is set, true gives 1 and false gives -1.
    if (config_.BackendConfig.Override) bc.FileOverwrite = *config_.BackendConfig.Override ? 1 : -1;
    remoteFs_ = NewRemoteFs(newLocalFs(), api_, bc, account_->StorageType());
  }
  return remoteFs_;
}

void holderImpl::SetLanguage(const std::string& lang) { api_->SetLanguage(lang); }

}  // namespace orvane::sync
