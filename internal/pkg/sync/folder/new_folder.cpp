/*
 * Turns a configuration into a running folder. checkMode and planFolder refuse bad modes, ini
 * files and extra data without opening a store; checkFolderConfig stops there, while newFolder
 * goes on to open the two stores, move older data in and connect view, timer, folder and engine.
 * The folder is made before the engine, because the engine takes the folder's error handler, and
 * launch comes last, once both are connected. A failure after the first store is open closes what
 * is open and removes the stores this build made.
 */
#include "internal/pkg/sync/folder/new_folder.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/backend/file_exchange.h"
#include "internal/pkg/sync/db/leveldb_base.h"
#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/db/migrate_legacy.h"
#include "internal/pkg/sync/db/store_lock.h"
#include "internal/pkg/sync/db/task_repo_leveldb.h"
#include "internal/pkg/sync/twoway/merge_engine.h"
#include "libs/ini/ini.h"

namespace orvane::sync {

namespace {

using structs::Path;

// The ExtraData of a mode-1 folder.
struct upExtraData {
  bool PropagateDelete = false;
};
ORVANE_JSON(upExtraData, PropagateDelete)

Result<std::string> readWhole(const std::string& path) {
  // An empty file gives an empty string: inserting nothing marks only the output stream as failed,
  // and that state is not checked.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error("cannot open " + path));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Fail(Error("cannot read " + path));
  return s.str();
}

int64_t millisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The uid keeps accounts that share one local root apart: u-9 reads .config-u-9.ini and no other
// account's file.
std::string folderConfigFileName(const std::string& uid) { return ".config-" + uid + ".ini"; }

namespace {

// The file exchange of a mode-3 folder as the folder sees it: the hand-off
// runs at the end of a pass and its failure reaches only the log, so the
// last outcome is kept for the folder's message. A failure stays shown
// until a hand-off succeeds.
class reportingExchange final : public FileExchange {
 public:
  explicit reportingExchange(std::shared_ptr<FileExchange> inner) : inner_(std::move(inner)) {}
  Error GiveFileTo(const std::vector<int64_t>& fileIds) override {
    // The hand-off runs without the lock, so note() does not wait for a slow transfer; mu_ covers
    // only the text.
    Error err = inner_->GiveFileTo(fileIds);
    std::lock_guard lk(mu_);
    // Success stores an empty text, which is what clears an earlier failure. A failed hand-off of
    // three ids leaves a note with the count 3 and the error.
    note_ = err ? i18n::TrFmt("移交文件失败 %v: %v", fileIds.size(), err) : std::string();
    return err;
  }
  std::string note() {
    std::lock_guard lk(mu_);
    return note_;
  }

 private:
  const std::shared_ptr<FileExchange> inner_;
  std::mutex mu_;
  std::string note_;  // guarded by mu_
};

// What a folder's configuration decides before anything is opened.
struct folderPlan {
  bool propagateDelete = false;
  std::shared_ptr<reportingExchange> exchange;  // mode 3 only
};

// The order decides which error is reported. Mode 7 fails the range test whatever the options
// hold, and mode 3 without an Api is refused before the engine factory is looked at. Mode 0 needs
// no factory, since newFolder falls back to newMergeEngine.
Error checkMode(Holder& holder, structs::SyncMode mode, const newFolderOptions& opt) {
  if (mode < structs::SyncModeDual || mode > 4) {
    return Error("sync mode " + std::to_string(mode) + " is not supported");
  }
  if (mode == structs::SyncModeDailyUp && !holder.Api()) {
    return Error("sync mode 3 (handing files to other users) is not available with this service");
  }
  if (mode != structs::SyncModeDual && !opt.oneWay) {
    return Error("sync mode " + std::to_string(mode) + " needs the one-way engine, which this build lacks");
  }
  return {};
}

// The ini file in the local root (when the root is there; its flag lands in
// cfg.DeleteFileAfterUploaded), the extra data of the one-way modes and the
// delete options. Nothing is made or opened.
Result<folderPlan> planFolder(Holder& holder, structs::SyncConfig& cfg, const libs::Logger& logger,
                              bool rootExists) {
  const structs::SyncMode mode = cfg.SyncMode;
  const Path iniPath = cfg.LocalPath.NewChild(folderConfigFileName(holder.Account()->GetUID()));
  // Without a root there is no lookup at all. A lookup that fails counts like a missing file, so
  // the flag in cfg stays as configured.
  if (auto has = rootExists ? holder.LocalFs()->FileExist(iniPath) : Result<bool>(false); has && *has) {
    logger.Infof("find a config: %v", iniPath);
    auto text = readWhole(iniPath.String());
    if (!text) {
      logger.Errorf("cannot read config file '%v': %v", iniPath, text.error());
      return Fail(text.error());
    }
    libs::ini::File ini(*text);
    auto v = ini.QueryBool("backup", "delete_after_uploaded");
    if (v) {
      logger.Infof("backup.delete_after_uploaded is set to %v", *v);
      // The file wins in both directions: false in the ini switches off a flag that was configured
      // as true. A missing key leaves the configured value, and any other query error refuses the
      // folder.
      cfg.DeleteFileAfterUploaded = *v;
    } else if (Is(v.error(), libs::ini::NotFound)) {
      logger.Errorf("backup.delete_after_uploaded is not set");
    } else {
      logger.Errorf("cannot query backup.delete_after_uploaded: %v", v.error());
      return Fail(v.error());
    }
  }

  folderPlan plan;
  // Mode 3 needs both BusinessTag and RivalId to hand anything over, so unlike mode 1 it does not
  // let an empty ExtraData through.
  if (mode == structs::SyncModeDailyUp) {
    auto in = DecodeJson<fileExchangeInput>(cfg.ExtraData);
    if (!in) {
      const std::string msg = libs::Sprintf("解析ExtraData失败: raw: %v", cfg.ExtraData);
      logger.Errorf("%v", msg);
      return Fail(Error(msg));
    }
    if (in->BusinessTag.empty() || in->RivalId.empty()) {
      const std::string msg = libs::Sprintf("business tag 或者 rivalId为空: raw: %v", cfg.ExtraData);
      logger.Errorf("%v", msg);
      return Fail(Error(msg));
    }
    plan.exchange = std::make_shared<reportingExchange>(
        std::make_shared<fileExchange>(holder.Api(), in->BusinessTag, in->RivalId));
  } else if (mode == structs::SyncModeUp && !cfg.ExtraData.empty()) {
    auto in = DecodeJson<upExtraData>(cfg.ExtraData);
    if (!in) {
      const std::string msg = libs::Sprintf("解析ExtraData失败: raw: %v", cfg.ExtraData);
      logger.Errorf("%v", msg);
      return Fail(Error(msg));
    }
    plan.propagateDelete = in->PropagateDelete;
  }
  // Checked after the ini file was read, because either source can set DeleteFileAfterUploaded: an
  // ini with true plus PropagateDelete in the extra data is refused even if the stored flag is
  // false.
  if (mode == structs::SyncModeUp && plan.propagateDelete && cfg.DeleteFileAfterUploaded) {
    // Deleting the local copy after its upload would be carried to the
    // cloud as a deletion as well: both copies would be gone.
    logger.Errorf("refusing folder %v: delete_after_uploaded together with PropagateDelete", cfg.LocalPath);
    return Fail(Error("a folder that deletes files after uploading them cannot also pass deletions on to the cloud"));
  }
  return plan;
}

}  // namespace

// cfg is a copy, so the flag that planFolder takes from the ini file does not reach the caller.
// The schedule text is parsed here, which newFolder does only when it makes the timer, with the
// stores already open. A missing root is no error here; it only means that no ini file is read.
Error checkFolderConfig(Holder& holder, structs::SyncConfig cfg, const newFolderOptions& opt) {
  if (Error err = checkMode(holder, cfg.SyncMode, opt)) return err;
  if (!cfg.Scheduler.empty()) {
    if (auto parsed = parseScheduler(cfg.Scheduler); !parsed) {
      return Error(i18n::TrFmt("错误的schedule: %v", cfg.Scheduler));
    }
  }
  auto exists = holder.LocalFs()->FileExist(cfg.LocalPath);
  auto plan = planFolder(holder, cfg, libs::NewLogger("folder"), exists && *exists);
  return plan ? Error() : plan.error();
}

Result<std::shared_ptr<folderImpl>> newFolder(Holder& holder, structs::SyncConfig cfg, newFolderCallbacks cb,
                                              newFolderOptions opt) {
  const libs::Logger logger = libs::NewLogger("folder");
  const auto clock = opt.clock ? opt.clock : libs::RealClock();
  const structs::SyncMode mode = cfg.SyncMode;

  // What cannot work is refused before anything is opened.
  if (Error err = checkMode(holder, mode, opt)) return Fail(err);

  logger.Infof("initialize folder %v", cfg.LocalPath);
  auto localFs = holder.LocalFs();
  auto exists = localFs->FileExist(cfg.LocalPath);
  if (!exists) {
    logger.Errorf("fail to check local path '%v': %v", cfg.LocalPath, exists.error());
    return Fail(exists.error());
  }
  if (!*exists) {
    logger.Errorf("cannot create sync-folder: local path does not exist: local-path: %v", cfg.LocalPath);
    return Fail(Error(i18n::TrFmt("本地目录已删除")));
  }

  auto plan = planFolder(holder, cfg, logger, true);
  if (!plan) return Fail(plan.error());
  const bool propagateDelete = plan->propagateDelete;
  const std::shared_ptr<reportingExchange> exchange = plan->exchange;
  auto account = holder.Account();
  const std::string uid = account->GetUID();

  // The stores.
  const Path oldSyncDb = cfg.LocalPath.NewChild(".sync-" + uid + ".db");
  const Path oldTaskDb = cfg.LocalPath.NewChild(".task-" + uid + ".db");
  // Only the current stores follow FolderDbDir. The older two are looked for in the local root,
  // whatever that setting says.
  Path dbDir = cfg.LocalPath;
  if (!cfg.FolderDbDir.IsEmpty()) {
    dbDir = cfg.FolderDbDir;
    logger.Infof("db path of folder '%v' is changed to '%v'", cfg.LocalPath, cfg.FolderDbDir);
  }
  const Path syncDb = dbDir.NewChild(".sync-l-" + uid + ".db");
  const Path taskDb = dbDir.NewChild(".task-l-" + uid + ".db");
  if (cfg.RemoveOldDb) {
    // A store that is open elsewhere (another process given the same local
    // root) is not moved away under it: both would then sync the same files.
    // The locks are held until the old stores are gone.
    std::vector<db::StoreDirLock> held;
    // Both locks are taken before the first removal, so if the task store is in use the metadata
    // store is still untouched.
    for (const Path& p : {syncDb, taskDb}) {
      auto lock = db::LockStoreDirForRemoval(p.String());
      if (!lock) {
        Error err = lock.error();
        if (Is(err, db::ErrStoreInUse)) {
          err = Error::WrapWithMessage(
              err, libs::Sprintf("the sync database %v of this folder is in use by another process: is the folder "
                                 "synced by another orvane already?",
                                 p));
        }
        logger.Errorf("删除原来的同步数据库出错: %v", err);
        return Fail(err);
      }
      held.push_back(std::move(*lock));
    }
    // The older files go too; otherwise the migration below would bring their records back into
    // the fresh stores.
    for (const Path& p : {oldSyncDb, oldTaskDb, syncDb, taskDb}) {
      if (Error err = localFs->Remove(p)) {
        logger.Errorf("删除原来的同步数据库出错: %v", err);
        return Fail(err);
      }
    }
  }
  auto common = holder.CommonDb();
  if (!common) {
    logger.Errorf("打开数据库出错: %v", common.error());
    return Fail(common.error());
  }
  // Stores that this build makes are its own: a build that fails takes them
  // away again, so a refused folder leaves nothing behind.
  std::vector<std::string> made;
  // Recorded before either store is opened, since opening creates them. symlink_status does not
  // follow links, so a link whose target is gone counts as present and is not removed later.
  for (const Path& p : {syncDb, taskDb}) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(p.String(), ec))) made.push_back(p.String());
  }
  auto dropMade = [&made] {
    std::error_code ec;
    for (const std::string& p : made) std::filesystem::remove_all(p, ec);
  };
  auto t0 = std::chrono::steady_clock::now();
  auto meta = db::newMetadataDbUsingLevelDb(syncDb.String());
  if (!meta) {
    logger.Errorf("failed to open sync-level-db: %v", meta.error());
    dropMade();
    return Fail(meta.error());
  }
  logger.Infof("open metadata-db(%v) successfully, time consumed: %v ms", syncDb, millisSince(t0));
  t0 = std::chrono::steady_clock::now();
  auto taskBase = db::newBaseLevelDb(taskDb.String(), "TaskRepo");
  if (!taskBase) {
    // The fail helper needs both stores and does not exist yet, so the metadata store is closed by
    // hand before the directories go.
    logger.Errorf("failed to open task-level-db: %v", taskBase.error());
    (*meta)->Close();
    dropMade();
    return Fail(taskBase.error());
  }
  auto tasks = std::make_shared<db::taskRepoLevelDb>(*taskBase, clock);
  logger.Infof("open task-db(%v) successfully, time consumed: %v ms", taskDb, millisSince(t0));

  // From here every failure closes both stores, so a later build can open
  // them again.
  std::shared_ptr<db::dbLevelDb> metaDb = *meta;
  // Both stores are closed before dropMade removes their directories. Stores that were there
  // before this build are closed but kept, because made does not list them.
  auto fail = [&](Error err) -> Result<std::shared_ptr<folderImpl>> {
    metaDb->Close();
    tasks->Close();
    dropMade();
    return Fail(std::move(err));
  };
  // Runs before GetFolderSummaryInfo, so the summary given to the helper is read after older
  // records were moved in.
  if (Error err = db::migrateFolderLegacyFiles(oldSyncDb.String(), *metaDb, oldTaskDb.String(), &*taskBase)) {
    logger.Errorf("迁移syncdb失败: %v", err);
    return fail(err);
  }

  // The account's choice replaces whatever the configuration held, and must be set before
  // hin.config and in.config copy cfg.
  cfg.ConflictResolver = account->GetConflictResolver();
  folderHelperInput hin;
  hin.config = cfg;
  hin.db = metaDb;
  hin.taskRepo = tasks;
  hin.commonDb = *common;
  hin.remoteFs = holder.RemoteFs();
  hin.ignoreFileJudge = newIgnoreFileJudge(cfg.FilterByNames);
  hin.clock = clock;
  auto helper = newFolderHelper(std::move(hin));
  helper->ResetSyncPaths(cfg.ExcludePaths);
  auto summary = metaDb->GetFolderSummaryInfo();
  if (!summary) return fail(summary.error());
  helper->SetFolderInfo(*summary);
  (void)helper->loadClientSpecialConfig();

  // The schedule and the working auto-backup flag (the view keeps the
  // configured one).
  std::string text = cfg.Scheduler;
  // Becomes true only for a two-way folder without a schedule text, and the watch flag below
  // depends on it. With "@scheduler 1h" the folder gets no watcher.
  bool autoBackup = false;
  if (text.empty()) {
    text = defaultSchedulerText(mode);
    autoBackup = mode == structs::SyncModeDual;
  }
  auto timer = newScheduleTimer(text, mode, clock);
  // The timer starts its own thread when it is made, but has nothing to run until something is
  // scheduled on it.
  if (!timer) {
    logger.Errorf("invalid scheduler '%v': %v", text, timer.error());
    return fail(Error(i18n::TrFmt("错误的schedule: %v", text)));
  }

  folderInput in;
  in.config = cfg;
  in.helper = helper;
  in.localFs = localFs;
  in.account = account;
  in.networkChecker = holder.GetNetworkChecker();
  // A bare pointer: the holder's event writer has to outlive the folder and the engine.
  in.eventSender = &holder.EventWriter();
  in.scheduler = std::move(*timer);
  in.watch = autoBackup && (mode == structs::SyncModeDual || mode == structs::SyncModeUp ||
                            mode == structs::SyncModeDailyUp);
  in.newWatcher = opt.newWatcher;
  in.statusHandler = cb.statusHandler;
  in.networkIsBrokenCallback = cb.networkIsBroken;
  in.errHandler = cb.errHandler;
  if (exchange) in.passNote = [exchange] { return exchange->note(); };
  in.clock = clock;
  auto f = folderImpl::newFolderImpl(std::move(in));

  std::shared_ptr<MergeEngine> engine;
  if (mode == structs::SyncModeDual) {
    engine = opt.twoWay ? opt.twoWay(helper, holder, cb.discoveryFile, cb.fileFinish, f->errorHandleForEngine())
                        : newMergeEngine(helper, localFs, holder.RemoteFs(), account, &holder.EventWriter(),
                                         holder.Interceptor(), cb.discoveryFile, cb.fileFinish,
                                         f->errorHandleForEngine());
  } else {
    oneWayEngineInput ein;
    ein.helper = helper;
    ein.localFs = localFs;
    ein.remoteFs = holder.RemoteFs();
    ein.account = account;
    ein.eventSender = &holder.EventWriter();
    // Null except in mode 3. It is the same object that passNote reads, so a failed hand-off by
    // the engine can show up in the folder's message.
    ein.fileExchange = exchange;
    ein.errHandle = f->errorHandleForEngine();
    ein.interceptor = holder.Interceptor();
    ein.propagateDelete = propagateDelete;
    auto e = opt.oneWay(std::move(ein));
    if (!e) {
      // The folder is let go before the stores are closed, because its helper works on them.
      f.reset();
      return fail(e.error());
    }
    engine = *e;
  }
  helper->setAppendChangedFile(f->appendChangedFileForView());
  f->attachEngine(std::move(engine));
  if (Error err = f->launch()) {
    f.reset();
    return fail(err);
  }
  return f;
}

}  // namespace orvane::sync
