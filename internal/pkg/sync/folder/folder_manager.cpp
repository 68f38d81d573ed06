#include "internal/pkg/sync/folder/folder_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include "internal/pkg/driveinfo/driveinfo.h"
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/backend/remote_fs_errors.h"
#include "internal/pkg/sync/common_db.h"
#include "internal/pkg/sync/folder/error_folder.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/network_checker.h"
#include "internal/pkg/sync/twoway/file_watcher.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "internal/pkg/win/change_notifier.h"
#include "libs/async/thread_group.h"
#include "libs/core/context.h"
#include "libs/fmtv/fmtv.h"
#include "libs/ini/ini.h"
#include "libs/log/log.h"

namespace orvane::sync {

namespace {

using namespace std::chrono_literals;
using structs::Path;
namespace fs = std::filesystem;

constexpr libs::Clock::Duration kFirstRetryDelay = 60s;
constexpr libs::Clock::Duration kMaxRetryDelay = 1800s;
constexpr int64_t kFreeSpaceForRetry = 10485760;
// The file system may report a removed file's room a moment after the
// removal's notice: the room is looked at once more after this long.
constexpr libs::Clock::Duration kSpaceRecheckDelay = 2s;
constexpr int kStopPolls = 21;
constexpr libs::Clock::Duration kStopPollInterval = 500ms;

// Set while a thread runs on behalf of the manager: its own tasks and the
// callbacks folders make into it. A manager whose last reference goes on
// such a thread is taken apart elsewhere, because that joins its tasks.
thread_local int onManagerThread = 0;
struct managerThreadMark {
  managerThreadMark() { ++onManagerThread; }
  ~managerThreadMark() { --onManagerThread; }
  managerThreadMark(const managerThreadMark&) = delete;
  managerThreadMark& operator=(const managerThreadMark&) = delete;
};

// The path as the file system resolves it (links followed), so that two
// spellings of one directory meet in the overlap check. A path that does
// not exist is taken as far as it resolves.
Path canonicalPath(const Path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::path(p.String()), ec);
  if (ec || c.empty()) return p;
  return structs::NewPath(c.string());
}

// Where a folder keeps its two stores.
Path storeDirOf(const structs::SyncConfig& c) { return c.FolderDbDir.IsEmpty() ? c.LocalPath : c.FolderDbDir; }

bool isErrorFolder(const std::shared_ptr<folder>& f) { return dynamic_cast<errorFolder*>(f.get()) != nullptr; }

// A signal that holds at most one pending notice; raising it never waits.
struct pendingSignals {
  std::mutex mu;
  bool retry = false;  // guarded by mu
  bool space = false;  // guarded by mu
  CancelFunc wake;     // guarded by mu: ends the current wait
  bool ended = false;  // guarded by mu: a manual stop ended the task
};

}  // namespace

std::string folderDbDirName(const Path& localRoot, uint64_t folderId) {
  std::string name = localRoot.String();
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return name + "-" + std::to_string(folderId) + ".db";
}

class folderManagerImpl final : public FolderManager, public std::enable_shared_from_this<folderManagerImpl> {
 public:
  folderManagerImpl(std::shared_ptr<Holder> holder, std::function<void(const FolderManagerStatus&)> statusHandler,
                    folderManagerOptions opt);
  ~folderManagerImpl() override;

  Error init(bool clearSyncRecords);

  Error AddFolderExcludePath(const Path& root, const std::vector<Path>& paths) override;
  Error ChangeFolderPath(uint64_t folderId, const Path& newRoot) override;
  Error CheckFolder(const structs::SyncConfig& config, bool* ignoredOverlap) override;
  Error CreateFolder(structs::SyncConfig config) override;
  Error DelFolderExcludePath(const Path& root, const std::vector<Path>& paths) override;
  Error DestroyFolder(const Path& root) override;
  Result<FolderInfo> FolderStatus(const Path& root) override;
  folderArray FoldersStatus() override;
  Result<structs::SyncSetting> GetFolderSetting(uint64_t folderId) override;
  Result<BlacklistPage> ListFolderBlacklist(const Path& root, int64_t offset, int64_t limit) override;
  Error SetFolderSetting(uint64_t folderId, const structs::SyncSetting& setting) override;
  Error StartFolder(const Path& root, bool force, bool tryRecreate) override;
  FolderManagerStatus Status() override;
  void Stop(std::function<void()> stopped) override;
  Error StopFolder(const Path& root, bool persist, const std::string& msg, bool deepStop, bool waitToStop,
                   const StoppedBy& stoppedBy) override;
  void resumeAllDueToNetworkResume() override;
  void stopAllDueToBrokenNetwork() override;

 private:
  using folderPtr = std::shared_ptr<folder>;
  struct retryTask {
    std::shared_ptr<pendingSignals> signals;
  };

  Error loadFolderFromDb(bool clearSyncRecords);
  // CreateFolder without registryLock_ (the caller holds it). `replacing`
  // is the root of a folder being moved: it does not count as an overlap.
  Error createFolderLocked(structs::SyncConfig config, const Path* replacing, bool allowNetworkNaming);
  Error checkOverlap(const structs::SyncConfig& n, const Path* replacing, folderPtr* overlapping);
  // A folder whose stores would lie where another folder keeps its own:
  // building it would first move that folder's stores to the trash.
  // `replacing` and `replaced` are left out.
  Error checkStoreDir(const structs::SyncConfig& n, const Path* replacing, const folderPtr& replaced);
  // Both checks, with the exceptions CreateFolder allows: an overlap that
  // IgnoreExistError lets pass (*ignored), and a stored folder that takes
  // its own error folder's place. Under createLock_.
  Error admit(const structs::SyncConfig& config, const Path* replacing, bool* ignored);
  // byUser: a start the user asked for, which also confirms a local root
  // the folder held back as replaced or emptied.
  Error startFolderInner(const Path& root, bool force, bool tryRecreate, bool byUser = false);
  // For a folder stopped because its remote root was deleted: when a folder
  // is at that remote path again, the folder is built anew on it. True when
  // it was (the new folder has started itself).
  Result<bool> adoptRemoteRootMadeAgain(const Path& root, const folderPtr& f);
  bool running();
  Error refuseRemoteRootNotAFolder(const structs::RemotePath& root);
  void createErrorFolder(const structs::SyncConfig& config, const Error& err);
  void scheduleRecreateFolder(const Path& root, const Error& reason);
  void recreateLoop(const Path& root, Error reason, std::shared_ptr<pendingSignals> signals);
  void endRetryTask(const Path& root);
  void folderErrorHandler(const Path& root, uint64_t instanceID, const Error& err);
  void onFolderStatus(const folderMsg& msg);
  // Under statusLock_: the last folder is gone.
  bool finishStopIfEmpty(std::vector<std::function<void()>>& answers);
  void realDestroyFolder(const Path& root, uint64_t instanceID, std::vector<folderPtr>& drop);
  void retire(folderPtr f);
  void removeFolderDbDir(const structs::SyncConfig& config);
  newFolderCallbacks callbacks();
  void go(std::function<void()> fn);

  folderPtr load(const Path& root);
  folderPtr loadById(uint64_t id);
  std::vector<std::pair<Path, folderPtr>> snapshot();

  Error storeSyncConfig(const structs::SyncConfig& config, uint64_t* id);
  Error deleteFolderFromDb(const Path& root);
  Error changeFolderStatusInDb(const Path& root, const sync::FolderStatus& status, const std::string& msg);
  Result<std::shared_ptr<CommonDb>> commonDb();

  Error notFound(const std::string& what) { return Error(i18n::TrFmt("同步不存在: %v", what)); }

  const std::shared_ptr<Holder> holder_;
  const std::function<void(const FolderManagerStatus&)> statusHandler_;
  const folderManagerOptions opt_;
  const std::shared_ptr<libs::Clock> clock_;
  const std::shared_ptr<const RemoteErrorPredicates> remote_;
  const libs::Logger logger_;
  bool deleteAfterUploaded_ = false;  // written once in init, before any folder exists

  std::shared_mutex registryLock_;
  std::mutex createLock_;

  std::mutex statusLock_;
  std::atomic<const FolderManagerStatus*> status_{&FolderManagerRunning};  // written under statusLock_
  std::vector<std::function<void()>> stopCC_;                             // guarded by statusLock_
  bool released_ = false;                                                 // guarded by statusLock_

  std::mutex mapLock_;
  std::map<Path, folderPtr, structs::PathLess> folders_;                     // guarded by mapLock_
  std::map<uint64_t, folderPtr> retiring_;                // guarded by mapLock_: by instance id
  std::map<Path, folderPtr, structs::PathLess> stoppedFoldersOfBrokenNetwork_;  // guarded by mapLock_
  std::set<Path, structs::PathLess> manualStops_;                            // guarded by mapLock_
  std::set<Path, structs::PathLess> remoteRootGone_;                         // guarded by mapLock_
  std::map<Path, retryTask, structs::PathLess> retryCreateFolders_;          // guarded by mapLock_

  std::unique_ptr<FileStatusManager> fileStatusManager_;
  std::atomic<bool> networkStopPending_{false};

  Context stoppedCtx_;  // the "stopped" signal: done at the first Stop
  CancelFunc closeStopped_;
  Context lifeCtx_;     // done when the manager is taken apart
  CancelFunc cancelLife_;
  libs::ThreadGroup tasks_;  // last: joined first
};

folderManagerImpl::folderManagerImpl(std::shared_ptr<Holder> holder,
                                     std::function<void(const FolderManagerStatus&)> statusHandler,
                                     folderManagerOptions opt)
    : holder_(std::move(holder)),
      statusHandler_(std::move(statusHandler)),
      opt_(std::move(opt)),
      clock_(opt_.clock ? opt_.clock : libs::RealClock()),
      remote_(opt_.remote ? opt_.remote
                          : std::shared_ptr<const RemoteErrorPredicates>(&SdkErrorPredicates(),
                                                                         [](const RemoteErrorPredicates*) {})),
      logger_(libs::NewLogger("FolderManager")) {
  fileStatusManager_ = opt_.newFileStatusManager ? opt_.newFileStatusManager() : NewFileStatusManager();
  std::tie(lifeCtx_, cancelLife_) = WithCancel(Background());
  std::tie(stoppedCtx_, closeStopped_) = WithCancel(lifeCtx_);
}

folderManagerImpl::~folderManagerImpl() {
  closeStopped_();
  cancelLife_();
  tasks_.JoinAll();
  fileStatusManager_->Stop();
  std::map<Path, folderPtr, structs::PathLess> folders;
  std::map<uint64_t, folderPtr> retiring;
  {
    std::lock_guard lk(mapLock_);
    folders.swap(folders_);
    retiring.swap(retiring_);
    stoppedFoldersOfBrokenNetwork_.clear();
  }
}

void folderManagerImpl::go(std::function<void()> fn) {
  if (lifeCtx_.Done()) return;
  std::weak_ptr<folderManagerImpl> w = weak_from_this();
  tasks_.Go([w, fn = std::move(fn)] {
    managerThreadMark mark;
    // Held for the task: the manager cannot be taken apart under it (and
    // if this is the last reference, the deleter moves that elsewhere).
    auto self = w.lock();
    if (self) fn();
  });
}

// ---- maps ----

folderManagerImpl::folderPtr folderManagerImpl::load(const Path& root) {
  std::lock_guard lk(mapLock_);
  auto it = folders_.find(root);
  return it == folders_.end() ? nullptr : it->second;
}

std::vector<std::pair<Path, folderManagerImpl::folderPtr>> folderManagerImpl::snapshot() {
  std::lock_guard lk(mapLock_);
  return {folders_.begin(), folders_.end()};
}

folderManagerImpl::folderPtr folderManagerImpl::loadById(uint64_t id) {
  for (auto& [root, f] : snapshot()) {
    if (f->Info().FolderId == id) return f;
  }
  return nullptr;
}

bool folderManagerImpl::running() { return *status_.load() == FolderManagerRunning; }

FolderManagerStatus folderManagerImpl::Status() { return *status_.load(); }

// ---- the store ----

Result<std::shared_ptr<CommonDb>> folderManagerImpl::commonDb() {
  auto common = holder_->CommonDb();
  if (!common) {
    logger_.Errorf("获取配置数据库出错: %v", common.error());
    return Fail(Error(i18n::TrFmt("获取配置数据库出错: %v", common.error())));
  }
  return *common;
}

Error folderManagerImpl::storeSyncConfig(const structs::SyncConfig& config, uint64_t* id) {
  auto common = commonDb();
  if (!common) return common.error();
  auto r = (*common)->SetSyncConfig(config);
  if (!r) {
    logger_.Errorf("保存同步配置出错: %v", r.error());
    return Error(i18n::TrFmt("保存同步配置出错: %v", r.error()));
  }
  if (id) *id = *r;
  return {};
}

Error folderManagerImpl::deleteFolderFromDb(const Path& root) {
  auto common = commonDb();
  if (!common) return common.error();
  if (Error err = (*common)->DelSyncConfig(root)) {
    logger_.Errorf("删除同步配置出错: %v", err);
    return Error(i18n::TrFmt("删除同步配置出错: %v", err));
  }
  return {};
}

Error folderManagerImpl::changeFolderStatusInDb(const Path& root, const sync::FolderStatus& status,
                                                const std::string& msg) {
  auto common = commonDb();
  if (!common) return common.error();
  if (Error err = (*common)->ChangeSyncStatus(root, status, msg)) {
    logger_.Errorf("修改同步状态出错: %v", err);
    return Error(i18n::TrFmt("修改同步状态出错: %v", err));
  }
  return {};
}

// ---- restore ----

Error folderManagerImpl::init(bool clearSyncRecords) {
  if (auto checker = holder_->GetNetworkChecker()) {
    std::weak_ptr<folderManagerImpl> w = weak_from_this();
    checker->RegisterBrokenCallback([w] {
      managerThreadMark mark;
      if (auto m = w.lock()) m->resumeAllDueToNetworkResume();
    });
  }
  if (Error err = loadFolderFromDb(clearSyncRecords)) {
    logger_.Errorf("导入同步配置出错: %v", err);
    return err;
  }
  if (Error err = fileStatusManager_->Start()) logger_.Errorf("启动FileStatusManager失败: %v", err);
  return {};
}

Error folderManagerImpl::loadFolderFromDb(bool clearSyncRecords) {
  if (clearSyncRecords) logger_.Infof("command to clear folder sync records");
  auto common = holder_->CommonDb();
  if (!common) {
    logger_.Errorf("获取配置数据库出错: %v", common.error());
    return Error(i18n::TrFmt("获取配置数据库出错: %v", common.error()));
  }
  auto configs = (*common)->GetSyncConfigs();
  if (!configs) {
    logger_.Errorf("获取同步配置出错: %v", configs.error());
    return Error(i18n::TrFmt("获取同步配置出错: %v", configs.error()));
  }
  const Path ini = holder_->Account()->GetConfigFilePath(holder_->GetConfigDir());
  auto exists = ini.IsEmpty() ? Result<bool>(false) : holder_->LocalFs()->FileExist(ini);
  if (exists && *exists) {
    logger_.Infof("find a config: %v", ini);
    std::ifstream in(ini.String(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || in.bad()) {
      Error err("cannot read " + ini.String());
      logger_.Errorf("cannot read config file '%v': %v", ini, err);
      return err;
    }
    libs::ini::File file(text.str());
    auto v = file.QueryBool("backup", "delete_after_uploaded", false);
    if (!v) {
      logger_.Errorf("cannot query value backup.delete_after_uploaded: %v", v.error());
      return v.error();
    }
    deleteAfterUploaded_ = *v;
    logger_.Infof("backup.delete_after_uploaded is set to %v", *v);
  }
  for (structs::SyncConfig cfg : *configs) {
    cfg.RemoveOldDb = clearSyncRecords;
    if (cfg.Paused) {
      // Stored as stopped: the user stopped it, and only the user starts it.
      std::lock_guard lk(mapLock_);
      manualStops_.insert(cfg.LocalPath);
    }
    if (Error err = CreateFolder(cfg)) {
      logger_.Errorf("cannot create-folder: local-path: %v, remote-path: %v, err: %v", cfg.LocalPath,
                     cfg.RemotePath.path(), err);
      if (isMustStopSync(err, *remote_).retryable) scheduleRecreateFolder(cfg.LocalPath, err);
    }
  }
  return {};
}

// ---- create ----

Error folderManagerImpl::CreateFolder(structs::SyncConfig config) {
  std::shared_lock reg(registryLock_);
  return createFolderLocked(std::move(config), nullptr, true);
}

Error folderManagerImpl::checkOverlap(const structs::SyncConfig& n, const Path* replacing, folderPtr* overlapping) {
  const Path nLocal = canonicalPath(n.LocalPath);
  const Path nRemote = n.RemotePath.path();
  for (auto& [root, e] : snapshot()) {
    if (replacing && root == *replacing) continue;
    const Path eLocal = canonicalPath(root);
    const FolderInfo info = e->Info();
    std::string msg;
    if (eLocal.IsParentOf(nLocal)) {
      msg = i18n::TrFmt("本地父目录已经在同步中: %v", root);
    } else if (nLocal.IsParentOf(eLocal)) {
      msg = i18n::TrFmt("本地子目录已经在同步中: %v", root);
    } else if (eLocal == nLocal) {
      msg = i18n::TrFmt("本地本目录已经在同步中: %v", root);
    } else if (n.SyncMode >= 1 && n.SyncMode <= 4) {
      continue;
    } else if (n.SyncMode == structs::SyncModeDual && info.SyncMode != structs::SyncModeDual) {
      continue;
    } else {
      const Path eRemote = structs::NewPath(info.RemoteRootPath);
      if (eRemote.IsParentOf(nRemote)) {
        msg = i18n::TrFmt("云端父目录已经在同步中: %v", eRemote);
      } else if (nRemote.IsParentOf(eRemote)) {
        msg = i18n::TrFmt("云端子目录已经在同步中: %v", eRemote);
      } else if (eRemote == nRemote) {
        msg = i18n::TrFmt("云端本目录已经在同步中: %v", eRemote);
      } else {
        continue;
      }
    }
    *overlapping = e;
    return Error(msg);
  }
  return {};
}

Error folderManagerImpl::checkStoreDir(const structs::SyncConfig& n, const Path* replacing,
                                       const folderPtr& replaced) {
  const Path mine = canonicalPath(storeDirOf(n));
  for (auto& [root, e] : snapshot()) {
    if ((replacing && root == *replacing) || e == replaced) continue;
    if (canonicalPath(storeDirOf(e->getFolderHelper()->GetFolderConfig())) != mine) continue;
    return Error(libs::Sprintf("the folder '%v' keeps its sync database in '%v' already", root, mine));
  }
  return {};
}

Error folderManagerImpl::admit(const structs::SyncConfig& config, const Path* replacing, bool* ignored) {
  folderPtr overlapping;
  if (Error err = checkOverlap(config, replacing, &overlapping)) {
    if (config.IgnoreExistError) {
      *ignored = true;
      return {};
    }
    auto* ef = dynamic_cast<errorFolder*>(overlapping.get());
    const bool replaceable = !config.NewlyCreate && ef != nullptr &&
                             ef->getFolderHelper()->GetFolderConfig().IsSame(config);
    if (!replaceable) {
      logger_.Errorf("检查同步folder[ local: %v, remote: %v ]出错: %v", config.LocalPath, config.RemotePath.path(),
                     err);
      return err;
    }
  }
  if (Error err = checkStoreDir(config, replacing, overlapping)) {
    logger_.Errorf("检查同步folder[ local: %v, remote: %v ]出错: %v", config.LocalPath, config.RemotePath.path(), err);
    return err;
  }
  return {};
}

Error folderManagerImpl::CheckFolder(const structs::SyncConfig& config, bool* ignoredOverlap) {
  bool ignored = false;
  {
    std::shared_lock reg(registryLock_);
    std::lock_guard create(createLock_);
    if (!running()) return Error(libs::Sprintf("the folder manager is %v", Status()));
    if (Error err = admit(config, nullptr, &ignored)) return err;
  }
  if (ignoredOverlap) *ignoredOverlap = ignored;
  if (ignored) return {};
  structs::SyncConfig planned = config;
  if (planned.SyncMode == structs::SyncModeUp) {
    planned.DeleteFileAfterUploaded = planned.DeleteFileAfterUploaded || deleteAfterUploaded_;
  }
  return checkFolderConfig(*holder_, planned, opt_.folder);
}

Error folderManagerImpl::createFolderLocked(structs::SyncConfig config, const Path* replacing,
                                            bool allowNetworkNaming) {
  // Held from the overlap check to the entry in the map; let go before any
  // folder is stopped, destroyed or dropped.
  std::unique_lock create(createLock_);
  if (!running()) {
    logger_.Errorf("refusing to create folder '%v': the folder manager is %v", config.LocalPath, Status());
    return Error(libs::Sprintf("the folder manager is %v", Status()));
  }
  bool ignored = false;
  if (Error err = admit(config, replacing, &ignored)) return err;
  if (ignored) return {};

  // A folder on a network drive keeps its stores on a local disk, in a
  // directory named with the folder id.
  const bool networkStore = allowNetworkNaming && config.FolderDbDir.IsEmpty() &&
                            (opt_.isNetworkDrive ? opt_.isNetworkDrive(config.LocalPath.String())
                                                 : driveinfo::IsNetworkDrive(config.LocalPath.String())) &&
                            (config.NewlyCreate || replacing);
  Path storeBase;
  if (networkStore) {
    auto dir = holder_->GetFolderDbDir();
    if (!dir) {
      logger_.Errorf("cannot create folder-db path: folder: local: %v, err: %v", config.LocalPath, dir.error());
      return Error(i18n::TrFmt("无法创建目录: %v", dir.error()));
    }
    storeBase = *dir;
  }
  // A new folder has its id before it is built: it starts its first pass
  // on its own, and what that pass keeps (a one-way session) is found again
  // by the id after a crash.
  bool storedEarly = false;
  if (config.NewlyCreate) {
    uint64_t id = 0;
    if (Error err = storeSyncConfig(config, &id)) {
      logger_.Errorf("保持配置出错: %v", err);
      return err;
    }
    config.FolderId = id;
    storedEarly = true;
  }
  if (networkStore) {
    config.FolderDbDir = storeBase.NewChild(folderDbDirName(config.LocalPath, config.FolderId));
    std::error_code ec;
    fs::create_directories(config.FolderDbDir.String(), ec);
    if (ec) {
      logger_.Errorf("cannot create folder-db path: folder: local: %v, err: %v", config.LocalPath, ec.message());
      if (storedEarly) (void)deleteFolderFromDb(config.LocalPath);
      return Error(i18n::TrFmt("无法创建目录: %v", ec.message()));
    }
    logger_.Infof("folder '%v' is a network-drive, and folder-db-dir is not set, we change it to a local disk '%v'",
                  config.LocalPath, config.FolderDbDir);
  }

  const structs::SyncConfig toStore = config;
  if (config.SyncMode == structs::SyncModeUp) {
    config.DeleteFileAfterUploaded = config.DeleteFileAfterUploaded || deleteAfterUploaded_;
  }
  auto built = newFolder(*holder_, config, callbacks(), opt_.folder);
  if (!built) {
    logger_.Errorf("添加任务失败folder[ local: %v, remote: %v ]: %v", config.LocalPath, config.RemotePath.path(),
                   built.error());
    if (storedEarly) (void)deleteFolderFromDb(config.LocalPath);
    if (!config.NewlyCreate && !replacing) createErrorFolder(toStore, built.error());
    return built.error();
  }
  folderPtr f = *built;
  if (storedEarly && networkStore) {
    // The store directory was named after the id was drawn.
    if (Error err = storeSyncConfig(toStore, nullptr)) {
      logger_.Errorf("保持配置出错: %v", err);
      (void)deleteFolderFromDb(config.LocalPath);
      create.unlock();
      f->Destroy();
      retire(f);
      return err;
    }
  }

  folderPtr old;
  {
    // The status check and the entry are one step: a Stop that has begun
    // sees this folder, or this folder sees the Stop.
    std::lock_guard st(statusLock_);
    if (running()) {
      std::lock_guard lk(mapLock_);
      auto& slot = folders_[config.LocalPath];
      old = std::move(slot);
      slot = f;
    } else {
      old = f;
    }
  }
  create.unlock();
  if (old == f) {
    logger_.Errorf("the folder manager began to stop while folder '%v' was built", config.LocalPath);
    retire(f);
    return Error(libs::Sprintf("the folder manager is %v", Status()));
  }
  if (old) retire(old);
  logger_.Infof("成功添加同步folder[ local: %v, remote: %v ]", config.LocalPath, config.RemotePath.path());
  fileStatusManager_->RegisterFolder(folderInfo{config.LocalPath, f->getFolderHelper()});
  return {};
}

void folderManagerImpl::createErrorFolder(const structs::SyncConfig& config, const Error& err) {
  folderPtr ef = newErrorFolder(err, config, callbacks().statusHandler, remote_);
  fileStatusManager_->UnregisterFolder(config.LocalPath);
  folderPtr old;
  {
    std::lock_guard lk(mapLock_);
    auto& slot = folders_[config.LocalPath];
    old = std::move(slot);
    slot = ef;
  }
  if (old) retire(old);
  logger_.Infof("成功添加异常状态的同步folder[ local: %v, remote: %v ]: %v", config.LocalPath,
                config.RemotePath.path(), err);
}

// A folder that left the map may still run its last pass. It is stopped
// with its stores closed and kept until it reports that it stopped, so that
// the manager's Stop waits for it too.
void folderManagerImpl::retire(folderPtr f) {
  if (!f || isErrorFolder(f)) return;
  if (f->IsDestroyed() || f->IsStopped()) {
    // Nothing runs any more; a deep stop still closes the stores.
    go([f] { f->Stop("", true, StoppedByOthers); });
    return;
  }
  {
    std::lock_guard lk(mapLock_);
    retiring_[f->InstanceID()] = f;
  }
  go([f] { f->Stop("", true, StoppedByOthers); });
}

newFolderCallbacks folderManagerImpl::callbacks() {
  std::weak_ptr<folderManagerImpl> w = weak_from_this();
  newFolderCallbacks cb;
  cb.statusHandler = [w](const folderMsg& msg) {
    managerThreadMark mark;
    if (auto m = w.lock()) m->onFolderStatus(msg);
  };
  cb.discoveryFile = [w](const Path& root, const Path& rel, bool dirty) {
    managerThreadMark mark;
    if (!dirty) return;
    if (auto m = w.lock()) m->fileStatusManager_->AddDirtyFile(root, rel);
  };
  cb.fileFinish = [w](const Path& root, const Path& rel) {
    managerThreadMark mark;
    if (auto m = w.lock()) m->fileStatusManager_->DelDirtyFile(root, rel);
  };
  cb.networkIsBroken = [w] {
    managerThreadMark mark;
    auto m = w.lock();
    if (!m || m->networkStopPending_.exchange(true)) return;
    m->go([m = m.get()] {
      m->networkStopPending_.store(false);
      m->stopAllDueToBrokenNetwork();
    });
  };
  cb.errHandler = [w](folder& f, const Error& err) {
    if (!err) return;
    managerThreadMark mark;
    auto m = w.lock();
    if (!m || !isMustStopSync(err, *m->remote_).mustStop) return;
    m->go([m = m.get(), root = f.getFolderHelper()->GetLocalRootPath(), id = f.InstanceID(), err] {
      m->folderErrorHandler(root, id, err);
    });
  };
  return cb;
}

// ---- start and stop of one folder ----

Error folderManagerImpl::StartFolder(const Path& root, bool force, bool tryRecreate) {
  {
    std::lock_guard lk(mapLock_);
    manualStops_.erase(root);
  }
  Error err;
  {
    std::shared_lock reg(registryLock_);
    err = startFolderInner(root, force, tryRecreate, true);
  }
  if (err) {
    const MustStopDecision d = isMustStopSync(err, *remote_);
    if (d.mustStop) return Error(d.message);
  }
  return err;
}

Error folderManagerImpl::startFolderInner(const Path& root, bool force, bool tryRecreate, bool byUser) {
  if (!running()) return Error(libs::Sprintf("the folder manager is %v", Status()));
  folderPtr f = load(root);
  if (!f) {
    logger_.Errorf("start folder, but folder does not exist in manager: folder: %v", root);
    return notFound(root.String());
  }
  if (auto* ef = dynamic_cast<errorFolder*>(f.get()); ef && tryRecreate) {
    if (isMustStopSync(ef->err(), *remote_).retryable) {
      if (Error err = createFolderLocked(ef->getFolderHelper()->GetFolderConfig(), nullptr, true)) {
        logger_.Errorf("start-folder find a invalid-folder, but cannot re-create a new valid folder: folder: %v, err: %v",
                       root, err);
        return err;
      }
    }
  }
  bool rootGone = false;
  {
    std::lock_guard lk(mapLock_);
    rootGone = remoteRootGone_.count(root) > 0;
  }
  if (rootGone && !isErrorFolder(f)) {
    auto adopted = adoptRemoteRootMadeAgain(root, f);
    if (!adopted) return adopted.error();
    if (*adopted) return {};
  }
  if (Error err = changeFolderStatusInDb(root, FolderStatusListening, "")) {
    logger_.Errorf("cannot change folder status: folder: %v, err: %v", root, err);
    return err;
  }
  if (byUser) {
    if (auto h = f->getFolderHelper()) h->AcceptLocalRootOnce();
  }
  f->Start(force);
  return {};
}

// The records of a folder whose remote root was deleted describe entries
// that are gone with it; read against a root made again they would look
// like deletions made on the service. So the folder is built afresh on the
// new root: its stores are moved aside (to the trash) and every local file
// is new to the first pass, which uploads it. Nothing local is removed.
Result<bool> folderManagerImpl::adoptRemoteRootMadeAgain(const Path& root, const folderPtr& f) {
  auto fs = holder_->RemoteFs();
  if (!fs || !f->IsStopped()) return false;
  structs::SyncConfig cfg = f->getFolderHelper()->GetFolderConfig();
  std::string rel = cfg.RemotePath.path().String();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty()) return false;
  auto found = fs->GetFileInfoWithRelativePath(lifeCtx_, 0, structs::NewPath(rel));
  if (!found) {
    if (fs->IsNoSuchFileError(found.error())) return false;  // still gone: the start reports it again
    logger_.Errorf("cannot look for the remote root '%v' of folder '%v': %v", cfg.RemotePath.path(), root,
                   found.error());
    return Fail(found.error());
  }
  if (!found->IsDir()) return false;
  if (found->FileID == cfg.RemotePath.FileID) {
    // The same folder is back (restored): the folder goes on as it was.
    std::lock_guard lk(mapLock_);
    remoteRootGone_.erase(root);
    return false;
  }
  logger_.Infof("the remote root '%v' of folder '%v' was made again (id %v, was %v): the folder starts afresh on it",
                cfg.RemotePath.path(), root, found->FileID, cfg.RemotePath.FileID);
  // The old folder lets go of its stores before they are moved aside.
  f->Stop("", true, StoppedByOthers);
  cfg.RemotePath = structs::NewRemotePath(cfg.RemotePath.path(), found->FileID);
  cfg.NewlyCreate = false;
  cfg.IgnoreExistError = false;
  cfg.Paused = false;
  structs::SyncConfig build = cfg;
  build.RemoveOldDb = true;
  if (Error err = createFolderLocked(build, &root, true)) {
    logger_.Errorf("cannot build folder '%v' on its new remote root: %v", root, err);
    return Fail(err);
  }
  {
    std::lock_guard lk(mapLock_);
    remoteRootGone_.erase(root);
  }
  if (Error err = storeSyncConfig(cfg, nullptr)) logger_.Errorf("cannot store the new remote root of '%v': %v", root, err);
  return true;
}

Error folderManagerImpl::StopFolder(const Path& root, bool persist, const std::string& msg, bool deepStop,
                                    bool waitToStop, const StoppedBy& stoppedBy) {
  if (persist) {
    if (Error err = changeFolderStatusInDb(root, FolderStatusStopped, msg)) return err;
  }
  folderPtr f = load(root);
  if (!f) return notFound(root.String());
  if (stoppedBy == StoppedByManual) {
    {
      std::lock_guard lk(mapLock_);
      manualStops_.insert(root);
    }
    endRetryTask(root);
  }
  f->Stop(msg, deepStop, stoppedBy);
  if (!waitToStop) return {};
  for (int i = 0; i < kStopPolls; ++i) {
    if (f->IsStopped()) return {};
    if (!clock_->SleepFor(lifeCtx_, kStopPollInterval)) break;
  }
  if (f->IsStopped()) return {};
  return Error(i18n::Tr("停止同步失败"));
}

// ---- destroy and move ----

Error folderManagerImpl::DestroyFolder(const Path& root) {
  folderPtr f = load(root);
  if (!f) return {};
  const structs::SyncConfig cfg = f->getFolderHelper()->GetFolderConfig();
  endRetryTask(root);
  // The status socket reads the folder's store: it lets go of the folder
  // before the store closes.
  fileStatusManager_->UnregisterFolder(root);
  f->Destroy();
  f->WaitUntilToDestroy();
  if (!cfg.FolderDbDir.IsEmpty() && !isErrorFolder(f)) removeFolderDbDir(cfg);
  return {};
}

// Only what the folder owns goes: its two store directories, by their exact
// names, and then the directory that held them if it is empty, and only
// below the login's folder-store directory. The value comes from a request
// and may name anything, the synced folder or the home directory included.
void folderManagerImpl::removeFolderDbDir(const structs::SyncConfig& cfg) {
  auto base = holder_->GetFolderDbDir();
  if (!base || base->IsEmpty()) {
    logger_.Errorf("refusing to remove folder-dir '%v' of folder %v: the folder-store directory is unknown",
                   cfg.FolderDbDir, cfg.LocalPath);
    return;
  }
  const Path dir = canonicalPath(cfg.FolderDbDir);
  const Path storeRoot = canonicalPath(*base);
  std::error_code ec;
  if (dir.Parent() != storeRoot || fs::is_symlink(cfg.FolderDbDir.String(), ec)) {
    logger_.Errorf("refusing to remove folder-dir '%v' of folder %v: it is not a directory of its own below '%v'",
                   cfg.FolderDbDir, cfg.LocalPath, storeRoot);
    return;
  }
  const std::string uid = holder_->Account()->GetUID();
  for (const std::string& name : {".sync-l-" + uid + ".db", ".task-l-" + uid + ".db"}) {
    fs::remove_all(dir.NewChild(name).String(), ec);
    if (ec) logger_.Errorf("cannot remove '%v': %v", dir.NewChild(name), ec.message());
  }
  if (fs::remove(dir.String(), ec); ec) {
    logger_.Errorf("cannot remove folder-dir: folder: %v, folder-dir: %v, err: %v", cfg.LocalPath, dir, ec.message());
    return;
  }
  logger_.Infof("remove folder-dir: folder: %v, folder-dir: %v", cfg.LocalPath, dir);
}

Error folderManagerImpl::ChangeFolderPath(uint64_t folderId, const Path& newRoot) {
  std::shared_lock reg(registryLock_);
  folderPtr f = loadById(folderId);
  if (!f) return notFound(std::to_string(folderId));
  auto exists = holder_->LocalFs()->FileExist(newRoot);
  if (!exists) {
    logger_.Errorf("fail to check local path '%v': %v", newRoot, exists.error());
    return exists.error();
  }
  if (!*exists) return Error(i18n::TrFmt("本地目录不存在: %v", newRoot));
  const Path oldRoot = f->getFolderHelper()->GetLocalRootPath();
  auto common = holder_->CommonDb();
  if (!common) {
    logger_.Errorf("fail to get common db: %v", common.error());
    return common.error();
  }
  auto cfg = (*common)->GetSyncConfig(oldRoot);
  if (!cfg) {
    logger_.Errorf("fail to query config of '%v': %v", oldRoot, cfg.error());
    return cfg.error();
  }
  if (cfg->FolderId == 0) {
    logger_.Errorf("cannot find folder sync config in db: local path: %v", oldRoot);
    return Error(i18n::TrFmt("未找到同步配置"));
  }
  if (newRoot == oldRoot) return {};
  if (Error err = refuseRemoteRootNotAFolder(cfg->RemotePath)) {
    logger_.Errorf("cannot move folder '%v' to '%v': %v", oldRoot, newRoot, err);
    return err;
  }
  structs::SyncConfig moved = *cfg;
  moved.LocalPath = newRoot;
  moved.NewlyCreate = false;
  moved.IgnoreExistError = false;
  moved.RemoveOldDb = false;
  // Stores kept off a network drive are named after the root; the moved
  // folder gets a directory of its own.
  moved.FolderDbDir = {};
  {
    folderPtr overlapping;
    std::lock_guard create(createLock_);
    if (Error err = checkOverlap(moved, &oldRoot, &overlapping)) return err;
    if (Error err = checkStoreDir(moved, &oldRoot, nullptr)) return err;
  }
  const bool wasRunning = !f->IsStopped();
  // The old folder stops first (its pass ends), but keeps everything it
  // has: should the new folder fail, it simply starts again.
  f->Stop("", false, StoppedByOthers);
  for (int i = 0; i < kStopPolls && !f->IsStopped(); ++i) {
    if (!clock_->SleepFor(lifeCtx_, kStopPollInterval)) break;
  }
  if (Error err = createFolderLocked(moved, &oldRoot, true)) {
    logger_.Errorf("fail to create folder after changing local-path to '%v': %v", newRoot, err);
    if (wasRunning) f->Start(false);
    return err;
  }
  folderPtr now = load(newRoot);
  moved = now ? now->getFolderHelper()->GetFolderConfig() : moved;
  if (Error err = storeSyncConfig(moved, nullptr)) {
    // The move cannot be kept: the new folder goes, the old one returns.
    folderPtr undo;
    {
      std::lock_guard lk(mapLock_);
      if (auto it = folders_.find(newRoot); it != folders_.end() && it->second == now) {
        undo = std::move(it->second);
        folders_.erase(it);
      }
    }
    fileStatusManager_->UnregisterFolder(newRoot);
    retire(undo);
    if (wasRunning) f->Start(false);
    return err;
  }
  if (Error err = deleteFolderFromDb(oldRoot)) logger_.Errorf("cannot remove the old configuration: %v", err);
  folderPtr gone;
  {
    std::lock_guard lk(mapLock_);
    if (auto it = folders_.find(oldRoot); it != folders_.end() && it->second == f) {
      gone = std::move(it->second);
      folders_.erase(it);
    }
    stoppedFoldersOfBrokenNetwork_.erase(oldRoot);
    if (manualStops_.erase(oldRoot) > 0) manualStops_.insert(newRoot);
  }
  endRetryTask(oldRoot);
  fileStatusManager_->UnregisterFolder(oldRoot);
  retire(gone);
  return {};
}

// A file standing where the remote root was (the folder deleted and a
// file of its name put there) would leave the moved folder never syncing.
// Only what the service says for certain counts: a root that cannot be
// looked up now is for the folder's passes to report.
Error folderManagerImpl::refuseRemoteRootNotAFolder(const structs::RemotePath& root) {
  auto fs = holder_->RemoteFs();
  if (!fs || root.FileID <= 0) return {};
  const auto notAFolder = [&] {
    return Error(libs::Sprintf("the remote root %v of the folder is not a folder", root.path()));
  };
  auto byId = fs->GetFileInfo(lifeCtx_, root.FileID);
  if (byId) return byId->IsDir() ? Error() : notAFolder();
  if (!fs->IsNoSuchFileError(byId.error())) return {};
  std::string rel = root.path().String();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty()) return {};
  auto byPath = fs->GetFileInfoWithRelativePath(lifeCtx_, 0, structs::NewPath(rel));
  if (byPath && !byPath->IsDir()) return notAFolder();
  return {};
}

// ---- pass-through ----

Error folderManagerImpl::AddFolderExcludePath(const Path& root, const std::vector<Path>& paths) {
  folderPtr f = load(root);
  if (!f) return notFound(root.String());
  return f->AddExcludePath(paths);
}

Error folderManagerImpl::DelFolderExcludePath(const Path& root, const std::vector<Path>& paths) {
  folderPtr f = load(root);
  if (!f) return notFound(root.String());
  return f->DelExcludePath(paths);
}

Result<FolderInfo> folderManagerImpl::FolderStatus(const Path& root) {
  folderPtr f = load(root);
  if (!f) return Fail(notFound(root.String()));
  return f->Info();
}

folderArray folderManagerImpl::FoldersStatus() {
  folderArray out;
  for (auto& [root, f] : snapshot()) out.push_back(f->Info());
  sortFolderArray(out);
  return out;
}

Result<structs::SyncSetting> folderManagerImpl::GetFolderSetting(uint64_t folderId) {
  folderPtr f = loadById(folderId);
  if (!f) return Fail(notFound(std::to_string(folderId)));
  return f->GetSetting();
}

Error folderManagerImpl::SetFolderSetting(uint64_t folderId, const structs::SyncSetting& setting) {
  folderPtr f = loadById(folderId);
  if (!f) return notFound(std::to_string(folderId));
  return f->UpdateSetting(setting);
}

Result<BlacklistPage> folderManagerImpl::ListFolderBlacklist(const Path& root, int64_t offset, int64_t limit) {
  folderPtr f = load(root);
  if (!f) return Fail(notFound(root.String()));
  return f->ListBlacklist(offset, limit);
}

// ---- the manager's stop ----

void folderManagerImpl::Stop(std::function<void()> stopped) {
  std::vector<std::pair<Path, folderPtr>> all;
  std::vector<folderPtr> retiring;
  {
    std::unique_lock reg(registryLock_);
    std::unique_lock st(statusLock_);
    closeStopped_();
    const FolderManagerStatus& s = *status_.load();
    if (s == FolderManagerStopped) {
      st.unlock();
      if (stopped) stopped();
      return;
    }
    if (s == FolderManagerStopping) {
      if (stopped) stopCC_.push_back(std::move(stopped));
      return;
    }
    Assert(s == FolderManagerRunning, "未处理的FolderManager状态: " + s);
    if (stopped) stopCC_.push_back(std::move(stopped));
    status_.store(&FolderManagerStopping);
    std::lock_guard lk(mapLock_);
    all.assign(folders_.begin(), folders_.end());
    for (auto& [id, f] : retiring_) retiring.push_back(f);
  }
  fileStatusManager_->Stop();
  for (auto& [root, f] : all) {
    fileStatusManager_->UnregisterFolder(root);
    (void)StopFolder(root, false, "", true, false, StoppedByOthers);
  }
  for (auto& f : retiring) f->Stop("", true, StoppedByOthers);
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard st(statusLock_);
    finishStopIfEmpty(answers);
  }
  for (auto& a : answers) a();
}

// Under statusLock_. When nothing is left, the manager has stopped: the
// holder is released once and every waiting caller is answered (after the
// lock is let go).
bool folderManagerImpl::finishStopIfEmpty(std::vector<std::function<void()>>& answers) {
  if (*status_.load() != FolderManagerStopping) return false;
  {
    std::lock_guard lk(mapLock_);
    if (!folders_.empty() || !retiring_.empty()) return false;
  }
  status_.store(&FolderManagerStopped);
  if (!released_) {
    released_ = true;
    holder_->Release();
  }
  // The handler and the callers hear it once the lock is let go, so they
  // may call the manager again.
  if (statusHandler_) answers.push_back([h = statusHandler_] { h(FolderManagerStopped); });
  for (auto& a : stopCC_) answers.push_back(std::move(a));
  stopCC_.clear();
  return true;
}

void folderManagerImpl::onFolderStatus(const folderMsg& msg) {
  std::vector<folderPtr> drop;  // let go after the locks
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard st(statusLock_);
    folderPtr f;
    bool isRetiring = false;
    {
      std::lock_guard lk(mapLock_);
      if (auto it = folders_.find(msg.path); it != folders_.end() && it->second->InstanceID() == msg.instanceID) {
        f = it->second;
      } else if (auto r = retiring_.find(msg.instanceID); r != retiring_.end()) {
        f = r->second;
        isRetiring = true;
      }
    }
    if (!f) return;
    const FolderManagerStatus& ms = *status_.load();
    const sync::FolderStatus& s = msg.status;
    const bool known = s == FolderStatusStopped || s == FolderStatusScanning || s == FolderStatusStopping ||
                       s == FolderStatusListening || s == FolderStatusDestroying ||
                       s == FolderStatusTransferring || s == FolderStatusDestroyed;
    if (!known) AssertFail("未处理的Folder状态: " + s.String());
    if (isRetiring) {
      if (s == FolderStatusStopped || s == FolderStatusDestroyed) {
        std::lock_guard lk(mapLock_);
        drop.push_back(std::move(retiring_[msg.instanceID]));
        retiring_.erase(msg.instanceID);
      }
    } else if (ms == FolderManagerRunning) {
      if (s == FolderStatusDestroyed) realDestroyFolder(msg.path, msg.instanceID, drop);
    } else if (ms == FolderManagerStopping) {
      if (s == FolderStatusStopped) {
        std::lock_guard lk(mapLock_);
        if (auto it = folders_.find(msg.path); it != folders_.end()) {
          drop.push_back(std::move(it->second));
          folders_.erase(it);
        }
      } else if (s == FolderStatusDestroyed) {
        realDestroyFolder(msg.path, msg.instanceID, drop);
      }
    } else if (ms == FolderManagerStopped) {
      if (s != FolderStatusStopped && s != FolderStatusDestroyed) {
        AssertFail(libs::Sprintf("FolderManager已经停止,但还接收到Folder非已停止消息: folder: %v, folderStatus: %v",
                                 msg.path, s));
      }
    } else {
      AssertFail("未处理的FolderManager状态: " + ms);
    }
    finishStopIfEmpty(answers);
  }
  drop.clear();
  for (auto& a : answers) a();
}

// Under statusLock_.
void folderManagerImpl::realDestroyFolder(const Path& root, uint64_t instanceID, std::vector<folderPtr>& drop) {
  folderPtr f = load(root);
  if (!f) return;
  if (f->InstanceID() != instanceID) {
    logger_.Infof("Folder[%v] 已经重新创建, 当前instanceID:%v, 请求删除的instanceID: %v", root, f->InstanceID(),
                  instanceID);
    return;
  }
  if (!f->IsDestroyed()) {
    logger_.Errorf("Folder[%v] 当前instanceID:%v, 当前状态不为destroyed: %v", root, instanceID, f->Status());
    return;
  }
  if (Error err = deleteFolderFromDb(root)) logger_.Errorf("%v", err);
  std::lock_guard lk(mapLock_);
  if (auto it = folders_.find(root); it != folders_.end() && it->second == f) {
    drop.push_back(std::move(it->second));
    folders_.erase(it);
  }
  stoppedFoldersOfBrokenNetwork_.erase(root);
  manualStops_.erase(root);
  remoteRootGone_.erase(root);
}

// ---- network loss ----

void folderManagerImpl::stopAllDueToBrokenNetwork() {
  std::vector<Path> noted;
  for (auto& [root, f] : snapshot()) {
    if (f->IsStopped() || f->IsDestroyed()) continue;
    std::lock_guard lk(mapLock_);
    if (manualStops_.count(root) > 0) continue;
    stoppedFoldersOfBrokenNetwork_[root] = f;
    noted.push_back(root);
  }
  for (const Path& root : noted) (void)StopFolder(root, false, "网络异常", false, false, StoppedByOthers);
}

void folderManagerImpl::resumeAllDueToNetworkResume() {
  std::map<Path, folderPtr, structs::PathLess> stopped;
  {
    std::lock_guard lk(mapLock_);
    stopped.swap(stoppedFoldersOfBrokenNetwork_);
  }
  std::shared_lock reg(registryLock_);
  for (auto& [root, f] : stopped) {
    {
      std::lock_guard lk(mapLock_);
      if (manualStops_.count(root) > 0) continue;
    }
    (void)startFolderInner(root, false, false);
  }
}

// ---- errors and re-creation ----

void folderManagerImpl::folderErrorHandler(const Path& root, uint64_t instanceID, const Error& err) {
  const MustStopDecision d = isMustStopSync(err, *remote_);
  if (!d.mustStop) return;
  logger_.Errorf("got a must-stop error: folder: '%v', err: %v, retryable: %v,", root, err, d.retryable);
  folderPtr f = load(root);
  if (!f) {
    logger_.Errorf("got folder error, but cannot find folder in folder-manager: folder: %v, err: %v", root, err);
    return;
  }
  if (f->InstanceID() != instanceID) {
    logger_.Errorf("go folder error, but folder object has been changed: folder: %v, err: %v", root, err);
    return;
  }
  const bool diskFull = isLocalNoEnoughDiskError(err);
  if (err.SameAs(ErrRemoteRootDeleted)) {
    std::lock_guard lk(mapLock_);
    remoteRootGone_.insert(root);
  }
  // A deep stop closes the stores, and the error folder that follows is
  // not served on the status socket.
  if (diskFull) fileStatusManager_->UnregisterFolder(root);
  f->Stop(d.message, diskFull, StoppedByOthers);
  {
    std::lock_guard lk(mapLock_);
    if (manualStops_.count(root) > 0) return;
  }
  if (diskFull) {
    std::shared_lock reg(registryLock_);
    if (!running()) return;
    // The error folder stands for the folder as it is stored now: a folder
    // made in this run is no longer new (it would count as an overlap of
    // its own error folder and never be built again), and the stores it
    // opened are kept, not cleared a second time.
    structs::SyncConfig stored = f->getFolderHelper()->GetFolderConfig();
    stored.NewlyCreate = false;
    stored.IgnoreExistError = false;
    stored.RemoveOldDb = false;
    createErrorFolder(stored, err);
  }
  scheduleRecreateFolder(root, err);
}

void folderManagerImpl::scheduleRecreateFolder(const Path& root, const Error& reason) {
  auto signals = std::make_shared<pendingSignals>();
  {
    std::lock_guard lk(mapLock_);
    if (retryCreateFolders_.count(root) > 0) {
      logger_.Infof("schedule folder to re-create, but it's already in retry-list: folder: %v", root);
      return;
    }
    retryCreateFolders_[root] = retryTask{signals};
  }
  logger_.Infof("schedule folder to re-create retry-list: folder: %v", root);
  go([this, root, reason, signals] { recreateLoop(root, reason, signals); });
}

void folderManagerImpl::endRetryTask(const Path& root) {
  std::shared_ptr<pendingSignals> signals;
  {
    std::lock_guard lk(mapLock_);
    auto it = retryCreateFolders_.find(root);
    if (it == retryCreateFolders_.end()) return;
    signals = it->second.signals;
  }
  std::lock_guard sl(signals->mu);
  signals->ended = true;
  if (signals->wake) signals->wake();
}

void folderManagerImpl::recreateLoop(const Path& root, Error reason, std::shared_ptr<pendingSignals> signals) {
  auto raise = [signals](bool space) {
    std::lock_guard lk(signals->mu);
    (space ? signals->space : signals->retry) = true;
    if (signals->wake) signals->wake();
  };
  std::unique_ptr<fileWatcher> watch;
  if (isLocalNoEnoughDiskError(reason)) {
    fileWatcherCallback onRemove = [raise](const std::string&) { raise(true); };
    const fileWatcherStatus listening(FileWatcherListening);
    auto w = opt_.newRemovalWatcher ? opt_.newRemovalWatcher(root.String(), onRemove, listening)
                                    : newFileWatcher(root.String(), win::ChangeRemove, onRemove, listening);
    if (!w) {
      logger_.Errorf("cannot setup file-watch at '%v': %v", root, w.error());
    } else {
      watch = std::move(*w);
    }
  }
  auto finish = [&] {
    if (watch) watch->Stop();
    std::lock_guard lk(mapLock_);
    if (auto it = retryCreateFolders_.find(root); it != retryCreateFolders_.end() && it->second.signals == signals) {
      retryCreateFolders_.erase(it);
    }
  };
  libs::Clock::Duration delay = kFirstRetryDelay;
  bool recheckSpace = false;
  for (;;) {
    bool retry = false;
    bool space = false;
    bool rechecking = false;
    {
      // Each turn waits on a new timer for the current delay; a signal,
      // the manager's stop or a manual stop of the folder ends the wait.
      auto [turn, wake] = WithCancel(stoppedCtx_);
      std::unique_lock lk(signals->mu);
      signals->wake = wake;
      if (!signals->retry && !signals->space && !signals->ended) {
        lk.unlock();
        const bool timedOut = clock_->SleepFor(turn, recheckSpace ? kSpaceRecheckDelay : delay);
        lk.lock();
        if (timedOut && recheckSpace) {
          signals->space = true;
          rechecking = true;
        } else if (timedOut) {
          delay = std::min<libs::Clock::Duration>(delay * 2, kMaxRetryDelay);
          signals->retry = true;
        }
      }
      signals->wake = nullptr;
      const bool ended = signals->ended;
      retry = std::exchange(signals->retry, false);
      space = !retry && std::exchange(signals->space, false);
      lk.unlock();
      wake();
      if (ended) break;
    }
    if (stoppedCtx_.Done()) break;
    if (space) {
      const int64_t free = holder_->Account()->LocalFreeStorageSize(root);
      logger_.V(5).Infof("a file below '%v' was removed; free space: %v", root, free);
      recheckSpace = false;
      if (free > kFreeSpaceForRetry) {
        raise(false);
      } else if (!rechecking) {
        recheckSpace = true;
      }
      continue;
    }
    if (!retry) continue;
    {
      std::lock_guard lk(mapLock_);
      if (manualStops_.count(root) > 0) {
        logger_.Infof("folder '%v' was stopped by the user; it is not re-created", root);
        break;
      }
    }
    Error err;
    {
      std::shared_lock reg(registryLock_);
      err = startFolderInner(root, true, true);
    }
    if (!err) break;
    logger_.Errorf("cannot re-start folder '%v': %v", root, err);
    if (!running()) break;
    if (!isMustStopSync(err, *remote_).retryable) {
      logger_.Errorf("folder '%v' meets a un-retryable error: %v", root, err);
      break;
    }
  }
  finish();
}

// ---- construction ----

std::pair<std::shared_ptr<FolderManager>, Error> NewFolderManager(
    std::shared_ptr<Holder> holder, std::function<void(const FolderManagerStatus&)> statusHandler,
    bool clearSyncRecords, folderManagerOptions options) {
  auto* raw = new folderManagerImpl(std::move(holder), std::move(statusHandler), std::move(options));
  std::shared_ptr<folderManagerImpl> m(raw, [](folderManagerImpl* p) {
    if (onManagerThread > 0) {
      libs::BackgroundThreads().Go([p] { delete p; });
    } else {
      delete p;
    }
  });
  Error err = m->init(clearSyncRecords);
  return {m, err};
}

}  // namespace orvane::sync
