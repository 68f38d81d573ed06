#include "internal/pkg/sync/folder/folder_impl.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/win/change_notifier.h"
#include "libs/filetools/dir_lock.h"
#include "libs/fmtv/fmtv.h"
#include "libs/hash/random.h"

namespace orvane::sync {

namespace {

using namespace std::chrono_literals;
using structs::Path;

const std::string kFakeFile = "_FAKE_FILE_";
constexpr size_t kMaxMissingFiles = 1000;

// Set while a thread runs on behalf of a folder: its tasks, its timer's
// function, and the callbacks of its engine and watcher. A folder whose last
// reference is dropped on such a thread is taken apart elsewhere, because
// taking it apart joins those threads.
thread_local int onFolderThread = 0;

struct folderThreadMark {
  folderThreadMark() { ++onFolderThread; }
  ~folderThreadMark() { --onFolderThread; }
  folderThreadMark(const folderThreadMark&) = delete;
  folderThreadMark& operator=(const folderThreadMark&) = delete;
};

}  // namespace

// The door through which the folder's callbacks enter it. Callbacks hold the
// gate, never the folder: once the folder is being taken apart the gate is
// closed, waits for the callbacks inside to leave, and drops later ones.
class folderGate {
 public:
  explicit folderGate(folderImpl* f) : f_(f) {}
  template <typename Fn>
  void run(Fn&& fn) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      ++inside_;
    }
    {
      folderThreadMark mark;
      fn(*f_);
    }
    std::lock_guard lk(mu_);
    --inside_;
    cv_.notify_all();
  }
  void close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.wait(lk, [&] { return inside_ == 0; });
  }

 private:
  folderImpl* const f_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

namespace {

void deleteFolder(folderImpl* f) {
  if (onFolderThread > 0) {
    libs::BackgroundThreads().Go([f] { delete f; });
  } else {
    delete f;
  }
}

// The names of the folder's own files in its local root, for the account's
// UUID: the stores, the older stores, their moved-aside copies and the
// journals SQLite keeps beside a file.
std::vector<std::string> ownStateNames(const std::string& uid) {
  std::vector<std::string> names;
  for (const char* kind : {".sync-l-", ".task-l-", ".sync-", ".task-"}) {
    const std::string base = std::string(kind) + uid + ".db";
    for (const char* suffix : {"", ".backup", "-journal", "-wal", "-shm"}) names.push_back(base + suffix);
  }
  return names;
}

// A folder-relative path is `name` or lies below it.
bool atOrBelow(const Path& rel, const std::string& name) {
  const std::string& s = rel.String();
  return s == name || (s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '/');
}

}  // namespace

std::string defaultSchedulerText(structs::SyncMode mode) {
  return mode == structs::SyncModeDual ? "@scheduler 20s" : "@scheduler 30m";
}

uint64_t nextFolderInstanceID() {
  // Starts high and at random, so an id neither repeats within a run nor
  // meets the small folder ids that placeholder folders use as theirs.
  static std::atomic<uint64_t> next{(uint64_t{1} << 62) + (libs::hash::RandomUint64() >> 3)};
  return next.fetch_add(1);
}

std::shared_ptr<folderImpl> folderImpl::newFolderImpl(folderInput in) {
  return std::shared_ptr<folderImpl>(new folderImpl(std::move(in)), deleteFolder);
}

folderImpl::folderImpl(folderInput in)
    : instanceID_(in.instanceID != 0 ? in.instanceID : nextFolderInstanceID()),
      helper_(std::move(in.helper)),
      localFs_(std::move(in.localFs)),
      account_(std::move(in.account)),
      networkChecker_(std::move(in.networkChecker)),
      eventSender_(in.eventSender),
      watch_(in.watch),
      builtPaused_(in.config.Paused),
      newWatcher_(std::move(in.newWatcher)),
      newTimer_(std::move(in.newTimer)),
      statusHandler_(std::move(in.statusHandler)),
      networkIsBrokenCallback_(std::move(in.networkIsBrokenCallback)),
      errHandler_(std::move(in.errHandler)),
      passNote_(std::move(in.passNote)),
      clock_(in.clock ? std::move(in.clock) : libs::RealClock()),
      destroyAttempts_(std::max(1, in.destroyAttempts)),
      removeAll_(in.removeAll ? std::move(in.removeAll) : [](const std::string& path) -> Error {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(path), ec);
        if (ec) return Error(ec.message());
        return {};
      }),
      logger_(libs::NewLogger("folder")),
      ownStateNames_(ownStateNames(account_ ? account_->GetUID() : std::string())) {
  cell_.status = in.config.Paused ? FolderStatusStopped : FolderStatusListening;
  cell_.msg = in.config.Msg;
  newlyCreated_.store(in.config.NewlyCreate);
  scheduler_ = std::move(in.scheduler);
  gate_ = std::make_shared<folderGate>(this);
  std::tie(resourceCtx_, cancelResource_) = WithCancel(Background());
  std::tie(lifeCtx_, cancelLife_) = WithCancel(Background());
}

folderImpl::~folderImpl() {
  gate_->close();
  cancelLife_();
  cancelResource_();
  tasks_.JoinAll();
  std::unique_ptr<Scheduler> timer;
  {
    std::lock_guard lk(timerLock_);
    timer = std::move(scheduler_);
  }
  timer.reset();  // joins the timer's thread
  closeResource();
  merge_.reset();
}

Result<std::unique_ptr<fileWatcher>> folderImpl::makeWatcher(const std::string& root, fileWatcherCallback cb,
                                                             const fileWatcherStatus& status) {
  if (newWatcher_) return newWatcher_(root, cb, status);
  // The stores kept in the folder are written for every file a pass
  // carries out; watching them would wake the watcher for each write, for
  // changes receiveFileChange drops. Their own entries stay in view.
  std::vector<std::string> own;
  const Path base = structs::NewPath(root);
  for (const auto& name : ownStateNames_) own.push_back(base.NewChild(name).String());
  for (const Path& db : {helper_->GetDbFile(), helper_->GetTaskDbFile()}) {
    if (!db.IsEmpty() && base.IsParentOf(db)) own.push_back(db.String());
  }
  fileWatcherOptions options;
  options.skipDir = [own = std::move(own)](const std::string& dir) {
    return std::find(own.begin(), own.end(), dir) != own.end();
  };
  return newFileWatcher(root, win::ChangeAll, std::move(cb), status, std::move(options));
}

fileWatcherCallback folderImpl::watcherCallback() {
  return [gate = gate_](const std::string& path) { gate->run([&](folderImpl& f) { f.receiveFileChange(path); }); };
}

std::function<void(const Path&)> folderImpl::appendChangedFileForView() {
  return [gate = gate_](const Path& rel) { gate->run([&](folderImpl& f) { f.appendChangedFile(rel); }); };
}

errorHandle folderImpl::errorHandleForEngine() {
  return [gate = gate_](const Error& err) { gate->run([&](folderImpl& f) { f.folderErrorHandle(err); }); };
}

void folderImpl::attachEngine(std::shared_ptr<MergeEngine> engine) {
  merge_ = std::move(engine);
  merge_->RegisterStatusChangeHandle([gate = gate_](const mergeEngineStatus& s) {
    gate->run([&](folderImpl& f) { f.receiveEngineStatusChange(s); });
  });
}

Error folderImpl::launch() {
  if (auto root = localFs_->RegisterSyncRoot(helper_->GetLocalRootPath()); !root) {
    logger_.Errorf("cannot register the root of folder '%v': %v", helper_->GetLocalRootPath(), root.error());
    return root.error();
  } else {
    syncRoot_ = std::move(*root);
  }
  if (watch_) {
    const fileWatcherStatus status(builtPaused_ ? FileWatcherPaused : FileWatcherListening);
    fileWatcherCallback cb = watcherCallback();
    auto w = makeWatcher(helper_->GetLocalRootPath().String(), cb, status);
    if (!w) {
      logger_.Errorf("创建FileWatcher出错: %v", w.error());
      return w.error();
    }
    std::lock_guard lk(resourceLock_);
    fileWatcher_ = std::move(*w);
    watcherListening_ = !builtPaused_;
  }
  removeStaleDirLocks();
  (void)helper_->ChangeBlackListToDirty(false);
  if (readCell().status == FolderStatusListening) scheduleToRunMerge(1ms);
  go([this] { missingFilesLoop(); });
  return {};
}

// The two-way jobs lock the directory they work in with a hidden lock file.
// A process killed in the middle of a pass leaves those files behind; the
// kernel has dropped their locks, so whatever nobody holds now is stale and
// goes before the first pass.
void folderImpl::removeStaleDirLocks() {
  if (helper_->GetSyncMode() != structs::SyncModeDual) return;
  namespace fs = std::filesystem;
  const fs::path root(helper_->GetLocalRootPath().String());
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  int removed = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    if (it->path().filename() != ".__lock__" || it->is_symlink(typeErr) || !it->is_regular_file(typeErr)) continue;
    auto r = libs::filetools::RemoveIfStale(it->path().parent_path().string());
    if (!r) {
      logger_.Warningf("cannot remove the stale lock file '%v': %v", it->path().string(), r.error());
    } else if (*r) {
      ++removed;
    }
  }
  if (ec) logger_.Warningf("looking for stale lock files below '%v' ended early: %v", root.string(), ec.message());
  if (removed > 0) logger_.Infof("removed %v stale lock files below '%v'", removed, root.string());
}

// ---- status cell and reports ----

folderImpl::cell folderImpl::readCell() {
  std::lock_guard lk(cellLock_);
  return cell_;
}

void folderImpl::setStatus(const FolderStatus& s, const std::string& msg) {
  std::lock_guard lk(cellLock_);
  cell_.status = s;
  cell_.msg = msg;
}

FolderStatus folderImpl::Status() {
  if (newlyCreated_.load()) return FolderStatusCreated;
  return readCell().status;
}

bool folderImpl::IsDestroyed() { return readCell().status == FolderStatusDestroyed; }
bool folderImpl::IsStopped() { return readCell().status == FolderStatusStopped; }

std::string folderImpl::message() { return readCell().msg; }

StoppedBy folderImpl::stoppedBy() {
  std::lock_guard lk(statusLock_);
  return stoppedBy_;
}

bool folderImpl::isReadOnlyTwoWay() {
  return helper_->RemotePermission() == structs::RemotePermissionLevel("read") &&
         helper_->GetFolderConfig().SyncMode == structs::SyncModeDual;
}

FolderInfo folderImpl::infoWith(const cell& c) {
  std::string msg = c.msg;
  if (msg.empty() && isReadOnlyTwoWay()) msg = "权限不足,只读状态";
  FolderInfo info;
  info.SyncMode = helper_->GetSyncMode();
  info.FolderId = helper_->GetFolderId();
  info.LocalRootPath = helper_->GetLocalRootPath().String();
  const structs::RemotePath remote = helper_->GetRemoteRootPath();
  info.RemoteRootPath = remote.path().String();
  info.RemoteRootPathID = remote.FileID;
  auto excludes = helper_->GetExcludePaths();
  if (!excludes.empty()) info.ExcludePaths = std::move(excludes);
  info.ExtraData = helper_->getExtraData();
  info.AutoBackup = helper_->IsAutoBackup();
  info.CreateTime = helper_->GetCreateTime();
  info.FolderSummaryInfo = helper_->GetStatistic();
  info.FolderStatus = newlyCreated_.load() ? FolderStatusCreated.String() : c.status.String();
  info.FolderMsg = i18n::Tr(msg);
  return info;
}

FolderInfo folderImpl::Info() { return infoWith(readCell()); }

void folderImpl::sendStatus() {
  const cell c = readCell();
  const FolderInfo info = infoWith(c);
  if (eventSender_ != nullptr) {
    Json detail = Json::object();
    detail["LocalRootPath"] = info.LocalRootPath;
    detail["Status"] = info;
    eventSender_->Send(Event{"folder-status", std::move(detail)});
  }
  if (statusHandler_) statusHandler_(folderMsg{instanceID_, helper_->GetLocalRootPath(), c.status});
}

// ---- scheduling ----

void folderImpl::scheduleToRunMerge(std::optional<Duration> delay) {
  std::lock_guard lk(statusLock_);
  scheduleToRunMergeWithoutLock(delay);
}

void folderImpl::scheduleToRunMergeWithoutLock(std::optional<Duration> delay) {
  if (readCell().status != FolderStatusListening) return;
  std::lock_guard lk(timerLock_);
  if (!scheduler_) return;
  scheduler_->Schedule(
      [gate = gate_] { gate->run([](folderImpl& f) { f.startMerge(); }); },
      delay);
}

void folderImpl::startMerge() {
  std::lock_guard engine(engineLock_);
  {
    std::unique_lock lk(statusLock_);
    if (readCell().status != FolderStatusListening) {
      lk.unlock();
      sendStatus();
      return;
    }
    if (merge_->IsBusy()) {
      lk.unlock();
      logger_.Warningf("merge engine is running");
      scheduleToRunMergeWithoutLock(2s);
      return;
    }
    setStatus(FolderStatusScanning, "");
    sendStatus();
    passStartShowedCreated_ = newlyCreated_.exchange(false);
  }
  logger_.Infof("start to merge [folder:%v] %v -> %v", helper_->GetFolderId(), helper_->GetLocalRootPath(),
                helper_->GetRemoteRootPath().path());
  PathSet taken;
  {
    std::lock_guard lk(changedFilesLock_);
    taken.swap(changedFiles_);
  }
  forceScan_.store(false);
  // Still under engineLock_: a Stop or Destroy that came in meanwhile waits
  // until the engine has started and then stops it.
  merge_->StartMerge(std::move(taken), true);
}

// ---- change notices ----

void folderImpl::appendChangedFile(const Path& rel) {
  std::lock_guard lk(changedFilesLock_);
  changedFiles_.insert(rel);
}

std::vector<Path> folderImpl::changedFilesForTest() {
  std::lock_guard lk(changedFilesLock_);
  return {changedFiles_.begin(), changedFiles_.end()};
}

bool folderImpl::isOwnStateFile(const Path& rel) {
  for (const auto& name : ownStateNames_) {
    if (atOrBelow(rel, name)) return true;
  }
  // Stores kept in the root under other names (the view knows their paths).
  const Path root = helper_->GetLocalRootPath();
  for (const Path& db : {helper_->GetDbFile(), helper_->GetTaskDbFile()}) {
    if (db.IsEmpty() || !root.IsParentOf(db)) continue;
    if (atOrBelow(rel, db.StripParentDir(root).String())) return true;
  }
  return false;
}

bool folderImpl::takeChange(const std::string& path, bool logOutside) {
  const Path abs = structs::NewPath(path);
  const Path root = helper_->GetLocalRootPath();
  if (!root.IsParentOf(abs)) {
    if (logOutside) logger_.Errorf("错误发送了文件变动通知: root-path: %v, changed-file: %v", root, abs);
    return false;
  }
  const Path rel = abs.StripParentDir(root);
  if (rel.IsEmpty() || isOwnStateFile(rel)) return false;
  if (auto judge = helper_->IgnoreFileJudge(); judge && judge->IsIgnored(rel.String())) return false;
  if (helper_->IsNoSyncPath(rel) || helper_->IsTempExcludeFile(rel.String())) return false;
  if (auto db = helper_->GetDb()) (void)db->DelBlacklist(rel);
  appendChangedFile(rel);
  return true;
}

void folderImpl::receiveFileChange(const std::string& path) {
  const Path abs = structs::NewPath(path);
  const Path root = helper_->GetLocalRootPath();
  // The watcher reports the root itself when it lost notices: the whole
  // tree may have changed. Every pass walks the whole tree, so a pass soon
  // is all it takes.
  if (abs == root) {
    scheduleToRunMerge(2s);
    return;
  }
  if (!takeChange(path, true)) return;
  scheduleToRunMerge(2s);
}

void folderImpl::addFileChanges(const std::vector<std::string>& paths) {
  for (const auto& p : paths) takeChange(p, true);
  scheduleToRunMerge(2s);
}

// ---- after a pass ----

std::string folderImpl::finishedMessage() {
  std::string msg;
  if (const int64_t failed = helper_->GetStatistic().FailTaskCount; failed > 0) msg = i18n::TrFmt("失败 %v", failed);
  for (const std::string& note : {passNote_ ? passNote_() : std::string(), merge_->PassNote()}) {
    if (!note.empty()) msg = msg.empty() ? note : msg + "; " + note;
  }
  if (isReadOnlyTwoWay()) msg = i18n::Tr("权限不足,只读状态");
  return msg;
}

void folderImpl::afterPass() {
  auto db = helper_->GetDb();
  int handed = 0;
  if (db) {
    if (Error err = db->DelProcessingDirtyRecords()) logger_.Errorf("删除已处理的dirty记录出错: %v", err);
    auto dirty = db->GetAllDirtyRecords();
    if (!dirty) {
      logger_.Errorf("查询dirty表出错: %v", dirty.error());
    } else {
      for (const Path& rel : *dirty) {
        const Path abs = helper_->GetLocalAbsPath(rel);
        if (localFs_->IsOpenInExclusiveMode(abs)) {
          logger_.Infof("文件打开中, 不检查: %v", abs);
          continue;
        }
        appendChangedFile(rel.NewChild(kFakeFile));
        if (Error err = db->MarkDirtyRecordProcessing(rel)) {
          logger_.Warningf("修改dirty记录version失败: path: %v, error: %v", rel, err);
        }
        ++handed;
      }
    }
  }
  if (handed > 0 || merge_->NeedRescan()) {
    scheduleToRunMerge(2s);
  } else {
    scheduleToRunMerge(std::nullopt);
  }
}

// ---- engine reports ----

void folderImpl::stopStrayPass(const FolderStatus& folderStatus, const mergeEngineStatus& engineStatus) {
  logger_.Errorf("错误的状态: folder-engine %v-%v; the pass is stopped", folderStatus, engineStatus);
  go([this] {
    std::lock_guard engine(engineLock_);
    if (!merge_->IsBusy()) return;
    // Only a pass the folder does not expect is stopped here; a status
    // that lets a pass run means the folder has taken it over meanwhile.
    const FolderStatus now = readCell().status;
    if (now == FolderStatusScanning || now == FolderStatusTransferring || now == FolderStatusStopping ||
        now == FolderStatusDestroying) {
      return;
    }
    merge_->Stop();
  });
}

void folderImpl::receiveEngineStatusChange(const mergeEngineStatus& es) {
  logger_.Infof("receive engine status change: %v", es);
  bool toListening = false;
  bool toDestroyed = false;
  bool restart = false;
  bool stray = false;
  bool closeStoresNow = false;
  // A change is reported at once, under the lock; a report that changes
  // nothing is still answered with one report at the end. One report per
  // engine report: the user interface gets every status once.
  bool reported = false;
  FolderStatus seen;
  {
    std::lock_guard lk(statusLock_);
    const cell c = readCell();
    seen = c.status;
    const bool idle = es == MergeEngineStatusIdle;
    const bool running = es == MergeEngineStatusRunning;
    const bool transferring = es == MergeEngineStatusTransferring;
    const bool canceling = es == MergeEngineStatusCanceling;
    const bool canceled = es == MergeEngineStatusCanceled;
    if (!(idle || running || transferring || canceling || canceled)) AssertFail("unknown engine status " + es.String());
    if (c.status == FolderStatusScanning || c.status == FolderStatusTransferring) {
      if (idle) {
        setStatus(FolderStatusListening, finishedMessage());
        sendStatus();
        reported = true;
        toListening = true;
        logger_.Infof("merge is finished [folder:%v] %v -> %v", helper_->GetFolderId(), helper_->GetLocalRootPath(),
                      helper_->GetRemoteRootPath().path());
      } else if (transferring) {
        setStatus(FolderStatusTransferring, "");
        sendStatus();
        reported = true;
      } else if (canceled) {
        // A pass that ended canceled without the folder asking for it: the
        // folder goes on listening, as after any other pass.
        logger_.Errorf("错误的状态: folder-engine %v-%v", c.status, es);
        setStatus(FolderStatusListening, finishedMessage());
        sendStatus();
        reported = true;
        toListening = true;
      } else if (canceling) {
        logger_.Errorf("错误的状态: folder-engine %v-%v", c.status, es);
      }
      // running: nothing changes. The pass start was reported just now;
      // the same "scanning" once more would only repeat it, unless that
      // report still showed the folder as newly created.
      if (running && c.status == FolderStatusScanning) {
        reported = !passStartShowedCreated_;
        passStartShowedCreated_ = false;
      }
    } else if (c.status == FolderStatusStopping) {
      if (canceled) {
        setStatus(FolderStatusStopped, c.msg);
        sendStatus();
        reported = true;
        restart = pendToStart_;
        closeStoresNow = closeStoresWhenStopped_;
        closeStoresWhenStopped_ = false;
      } else if (idle || running) {
        // The pass ended (or began) on its own just before the engine was
        // told to stop; that Stop is on its way and ends in "canceled".
        logger_.Warningf("错误的状态: folder-engine %v-%v; waiting for the engine to stop", c.status, es);
      }
    } else if (c.status == FolderStatusDestroying) {
      if (canceled) {
        setStatus(FolderStatusDestroyed, "");
        sendStatus();
        reported = true;
        toDestroyed = true;
      }
    } else if (c.status == FolderStatusListening || c.status == FolderStatusStopped ||
               c.status == FolderStatusDestroyed) {
      // No pass should run. A late "idle" or a second "canceled" is
      // harmless; a pass that runs is stopped.
      if (running || transferring || canceling) {
        stray = true;
      } else {
        logger_.Warningf("错误的状态: folder-engine %v-%v; ignored", c.status, es);
      }
    } else {
      AssertFail("错误的状态: folder-engine " + c.status.String() + "-" + es.String());
    }
  }
  if (closeStoresNow) closeStores();
  if (stray) stopStrayPass(seen, es);
  if (toListening) afterPass();
  if (toDestroyed) {
    {
      std::lock_guard lk(timerLock_);
      if (scheduler_) scheduler_->Cancel();
    }
    closeResource();
    destroyDatabase();
  }
  if (restart) {
    logger_.Infof("folder starts self again");
    go([this] { Start(false); });
  }
  if (!reported) sendStatus();
}

// ---- errors ----

void folderImpl::folderErrorHandle(const Error& err) {
  if (destroyedRaised() || readCell().status == FolderStatusDestroyed) return;
  if (networkChecker_ && networkChecker_->AccumulateCheck(err)) {
    if (networkIsBrokenCallback_) networkIsBrokenCallback_();
    logger_.Errorf("stop sync '%v' due to broken network: %v", helper_->GetLocalRootPath(), err);
    return;
  }
  if (errHandler_) errHandler_(*this, err);
}

// ---- lifecycle ----

void folderImpl::Start(bool force) {
  bool listening = false;
  {
    std::unique_lock lk(statusLock_);
    stoppedBy_.clear();
    const cell c = readCell();
    if (c.status == FolderStatusStopping) {
      logger_.Warningf("start a folder which is stopping: folder: %v,", helper_->GetLocalRootPath());
      pendToStart_ = true;
      return;
    }
    pendToStart_ = false;
    if (c.status == FolderStatusScanning || c.status == FolderStatusTransferring) {
      if (force) (void)helper_->ChangeBlackListToDirty(true);
      return;
    }
    if (c.status == FolderStatusDestroying || c.status == FolderStatusDestroyed) return;
    if (c.status != FolderStatusStopped && c.status != FolderStatusListening) {
      AssertFail("start in status " + c.status.String());
    }
    Error err;
    if (auto db = helper_->GetDb()) err = db->ClearMarkOfProcessingDirtyRecord();
    if (err) {
      logger_.Errorf("failed to clear mark of processing dirty record: %v", err);
      setStatus(FolderStatusStopped, err.Message());
      sendStatus();
      go([this, err] { folderErrorHandle(err); });
      return;
    }
    setStatus(FolderStatusListening, "");
    if (force) {
      (void)helper_->ChangeBlackListToDirty(true);
      forceScan_.store(true);
    }
    listening = true;
  }
  // A watcher made while the folder was paused reports nothing; now that
  // the folder runs it gets one that listens. (Outside the status lock: a
  // watcher is stopped only where its callback cannot be waiting for it.)
  if (listening) ensureListeningWatcher();
  scheduleToRunMerge(1ms);
}

void folderImpl::ensureListeningWatcher() {
  if (!watch_ || resourceClosed_.load()) return;
  {
    std::lock_guard lk(resourceLock_);
    if (watcherListening_) return;
  }
  fileWatcherCallback cb = watcherCallback();
  const std::string root = helper_->GetLocalRootPath().String();
  const fileWatcherStatus listening(FileWatcherListening);
  auto w = makeWatcher(root, cb, listening);
  if (!w) {
    // The timer and the missing-files check still bring the passes.
    logger_.Errorf("创建FileWatcher出错: %v", w.error());
    return;
  }
  std::unique_ptr<fileWatcher> old;
  {
    std::lock_guard lk(resourceLock_);
    if (watcherListening_ || resourceClosed_.load()) {
      old = std::move(*w);  // lost a race: keep the one in place
    } else {
      old = std::move(fileWatcher_);
      fileWatcher_ = std::move(*w);
      watcherListening_ = true;
    }
  }
  if (old) old->Stop();
}

bool folderImpl::hasListeningWatcher() {
  std::lock_guard lk(resourceLock_);
  return fileWatcher_ != nullptr && watcherListening_;
}

void folderImpl::Stop(const std::string& msg, bool deepClose, const StoppedBy& stoppedBy) {
  std::lock_guard engine(engineLock_);
  // A deep stop closes the watcher before it reports. The stores are closed
  // once no pass uses them any more: at once when the engine has already
  // stopped, else when it reports "canceled".
  if (deepClose) closeWatcher();
  bool stopEngine = false;
  bool closeNow = false;
  {
    std::lock_guard lk(statusLock_);
    stoppedBy_ = stoppedBy;
    const FolderStatus s = readCell().status;
    if (s == FolderStatusListening || s == FolderStatusScanning || s == FolderStatusTransferring) {
      if (deepClose) closeStoresWhenStopped_ = true;
      setStatus(FolderStatusStopping, msg);
      sendStatus();
      stopEngine = true;
    } else if (s == FolderStatusStopping || s == FolderStatusDestroying) {
      if (deepClose) closeStoresWhenStopped_ = true;
    } else if (s == FolderStatusStopped || s == FolderStatusDestroyed) {
      closeNow = deepClose;
    } else {
      AssertFail("stop in status " + s.String());
    }
  }
  if (closeNow) closeStores();
  if (stopEngine) {
    merge_->Stop();
  } else {
    sendStatus();
  }
}

void folderImpl::Destroy() {
  std::lock_guard engine(engineLock_);
  {
    std::unique_lock lk(statusLock_);
    const FolderStatus s = readCell().status;
    if (s == FolderStatusDestroying || s == FolderStatusDestroyed) {
      lk.unlock();
      sendStatus();
      return;
    }
    if (s != FolderStatusStopped && s != FolderStatusScanning && s != FolderStatusStopping &&
        s != FolderStatusListening && s != FolderStatusTransferring) {
      AssertFail("destroy in status " + s.String());
    }
    setStatus(FolderStatusDestroying, "");
    sendStatus();
  }
  merge_->Stop();
}

void folderImpl::WaitUntilToDestroy() {
  std::unique_lock lk(destroyedLock_);
  destroyedCv_.wait(lk, [&] { return destroyed_; });
}

bool folderImpl::destroyedRaised() {
  std::lock_guard lk(destroyedLock_);
  return destroyed_;
}

void folderImpl::raiseDestroyed() {
  std::lock_guard lk(destroyedLock_);
  destroyed_ = true;
  destroyedCv_.notify_all();
}

void folderImpl::closeWatcher() {
  std::unique_ptr<fileWatcher> w;
  {
    std::lock_guard lk(resourceLock_);
    w = std::move(fileWatcher_);
    watcherListening_ = false;
    resourceClosed_.store(true);
  }
  if (w) w->Stop();
  cancelResource_();  // ends the missing-files check
}

void folderImpl::closeStores() {
  if (auto db = helper_->GetDb()) db->Close();
  if (auto tasks = helper_->GetTaskDb()) tasks->Close();
}

void folderImpl::closeResource() {
  closeWatcher();
  closeStores();
}

void folderImpl::destroyDatabase() {
  std::vector<Path> paths{helper_->GetDbFile(), helper_->GetTaskDbFile()};
  const Path root = helper_->GetLocalRootPath();
  go([this, paths = std::move(paths), root] {
    for (const Path& p : paths) {
      if (p.IsEmpty()) continue;
      // Only the stores themselves: never the root or anything above it.
      if (p == root || p.IsParentOf(root)) {
        logger_.Errorf("同步 '%v' 删除后,拒绝删除数据库文件 '%v': it holds the synced folder", root, p);
        continue;
      }
      for (int attempt = 1;; ++attempt) {
        closeResource();
        const Error err = removeAll_(p.String());
        if (!err) {
          logger_.Infof("同步 '%v' 删除后,成功删除数据库文件 '%v'", root, p);
          break;
        }
        if (attempt >= destroyAttempts_ || lifeCtx_.Done()) {
          logger_.Errorf("同步 '%v' 删除后,无法删除数据库文件 '%v': %v; gave up after %v attempts", root, p, err,
                         attempt);
          break;
        }
        logger_.Warningf("同步 '%v' 删除后,无法删除数据库文件 '%v': %v", root, p, err);
        if (!clock_->SleepFor(lifeCtx_, 1s)) break;
      }
    }
    // Raised only now, so whoever waits for the destroy can build a new
    // folder at the same place without its stores being deleted under it.
    raiseDestroyed();
  });
}

// ---- the missing-files check ----

void folderImpl::missingFilesLoop() {
  // Skip the first hourly tick: the first check comes two hours after the
  // folder was built, then one every hour.
  // Closing the resources (also when the folder is taken apart) ends it.
  bool first = true;
  for (libs::Clock::TimePoint next = clock_->Now() + 1h;; next += 1h) {
    if (!clock_->SleepUntil(resourceCtx_, next)) break;
    if (first) {
      first = false;
      continue;
    }
    const FolderStatus s = readCell().status;
    if ((s == FolderStatusListening || s == FolderStatusScanning || s == FolderStatusTransferring) &&
        !forceScan_.load()) {
      checkMissingFiles();
    }
  }
}

void folderImpl::checkMissingFiles() {
  ++missingFilesChecks_;
  (void)helper_->ChangeBlackListToDirty(false);
  enum class End { Finished, TooMany, Stopped };
  End end = End::Finished;
  std::vector<std::string> changed;
  auto db = helper_->GetDb();
  const Path root = helper_->GetLocalRootPath();
  auto judge = helper_->IgnoreFileJudge();

  // Depth first, entries of a directory in byte order of their names.
  std::function<Error(const Path&)> walk = [&](const Path& dir) -> Error {
    auto entries = localFs_->List(dir, nullptr);
    if (!entries) return entries.error();
    std::sort(entries->begin(), entries->end(),
              [](const structs::LocalFileInfo& a, const structs::LocalFileInfo& b) { return a.Filename < b.Filename; });
    for (const auto& e : *entries) {
      if (e.FileType != structs::FileTypeFile && e.FileType != structs::FileTypeDirectory) continue;
      const FolderStatus s = readCell().status;
      if (s != FolderStatusListening && s != FolderStatusScanning && s != FolderStatusTransferring) {
        return Error("folder stopped");
      }
      if (forceScan_.load()) {
        end = End::Stopped;
        return {};
      }
      const Path abs = dir.NewChild(e.Filename);
      const Path rel = abs.StripParentDir(root);
      if (rel.IsEmpty() || isOwnStateFile(rel)) continue;
      if (judge && judge->IsIgnored(rel.String())) {
        if (e.IsDir()) {
          if (Error err = walk(abs)) return err;
          if (end != End::Finished) return {};
        }
        continue;
      }
      Result<structs::DbFileInfo> rec = db ? db->GetRecordByPath(rel) : Fail(Error("no store"));
      if (!rec) {
        if (e.IsDir()) {
          if (Error err = walk(abs)) return err;
          if (end != End::Finished) return {};
        }
        continue;
      }
      const bool noRecord = !rec->IsValid();
      const bool differs = noRecord || e.ModTime != rec->LocalModTime || (!e.IsDir() && e.Size != rec->Size);
      if (differs) {
        changed.push_back(abs.String());
        if (changed.size() > kMaxMissingFiles) {
          end = End::TooMany;
          return {};
        }
      }
      // A new directory counts as one change; its content is not visited.
      if (e.IsDir() && !noRecord) {
        if (Error err = walk(abs)) return err;
        if (end != End::Finished) return {};
      }
    }
    return {};
  };
  Error err = walk(root);
  if (end == End::TooMany) {
    forceScan_.store(true);
    return;
  }
  if (end == End::Stopped) return;
  if (err) logger_.Warningf("missing-files check of '%v' ended early: %v", root, err);
  addFileChanges(changed);
}

// ---- settings, excludes, blacklist ----

Error folderImpl::AddExcludePath(const std::vector<Path>& paths) { return helper_->AddExcludePath(paths); }
Error folderImpl::DelExcludePath(const std::vector<Path>& paths) { return helper_->DelExcludePath(paths); }

Result<BlacklistPage> folderImpl::ListBlacklist(int64_t offset, int64_t limit) {
  auto db = helper_->GetDb();
  if (!db) return Fail(Error("the folder has no store"));
  return db->GetBlackList(offset, limit);
}

structs::SyncSetting folderImpl::GetSetting() {
  const structs::SyncConfig cfg = helper_->GetFolderConfig();
  return structs::SyncSetting{cfg.Scheduler, cfg.FilterByNames, cfg.FilterBySize};
}

Error folderImpl::UpdateSetting(const structs::SyncSetting& in) {
  std::lock_guard settings(settingsLock_);
  // An ignore rule that is no valid pattern would be dropped without the
  // user seeing it: the whole change is refused instead, before anything
  // is changed.
  if (auto bad = firstInvalidFilter(in.FilterByNames)) {
    logger_.Errorf("invalid ignore rule %q: %v", bad->entry, bad->reason);
    return Error(libs::Sprintf("invalid ignore rule %q: %v", bad->entry, bad->reason));
  }
  const structs::SyncConfig cfg = helper_->GetFolderConfig();
  structs::SyncSetting setting = in;
  bool changed = false;
  bool schedulerChanged = false;
  bool newAuto = cfg.AutoBackup;

  if (setting.Scheduler != cfg.Scheduler) {
    const bool oldAuto = cfg.AutoBackup;
    std::string text = setting.Scheduler;
    if (!text.empty()) {
      newAuto = false;
    } else {
      newAuto = cfg.SyncMode == structs::SyncModeDual;
      text = defaultSchedulerText(cfg.SyncMode);
    }
    Result<std::unique_ptr<Scheduler>> timer =
        newTimer_ ? newTimer_(text, cfg.SyncMode) : [&]() -> Result<std::unique_ptr<Scheduler>> {
          auto t = newScheduleTimer(text, cfg.SyncMode, clock_);
          if (!t) return Fail(t.error());
          return std::unique_ptr<Scheduler>(std::move(*t));
        }();
    if (!timer) {
      logger_.Errorf("invalid scheduler '%v': %v", text, timer.error());
      return timer.error();
    }
    if (oldAuto && !newAuto) {
      std::unique_ptr<fileWatcher> old;
      {
        std::lock_guard lk(resourceLock_);
        old = std::move(fileWatcher_);
        watcherListening_ = false;
      }
      if (old) old->Stop();
    } else if (newAuto) {
      fileWatcherCallback cb = watcherCallback();
      const std::string root = cfg.LocalPath.String();
      const fileWatcherStatus listening(FileWatcherListening);
      auto w = makeWatcher(root, cb, listening);
      if (!w) {
        logger_.Errorf("创建FileWatcher出错: %v", w.error());
        return w.error();
      }
      std::unique_ptr<fileWatcher> old;
      {
        std::lock_guard lk(resourceLock_);
        old = std::move(fileWatcher_);
        fileWatcher_ = std::move(*w);
        watcherListening_ = true;
      }
      if (old) old->Stop();
    }
    std::unique_ptr<Scheduler> oldTimer;
    {
      std::lock_guard lk(statusLock_);
      {
        std::lock_guard tl(timerLock_);
        oldTimer = std::move(scheduler_);
        if (oldTimer) oldTimer->Cancel();
        scheduler_ = std::move(*timer);
      }
      scheduleToRunMergeWithoutLock(std::nullopt);
    }
    // Joins the old timer's thread, which may be waiting for the locks
    // released above.
    oldTimer.reset();
    schedulerChanged = true;
    changed = true;
  }
  const bool sizeChanged = setting.FilterBySize != cfg.FilterBySize;
  changed = changed || sizeChanged;
  std::vector<std::string> oldNames = cfg.FilterByNames;
  std::sort(setting.FilterByNames.begin(), setting.FilterByNames.end());
  std::sort(oldNames.begin(), oldNames.end());
  const bool namesChanged = setting.FilterByNames != oldNames;
  if (namesChanged) {
    helper_->SetIgnoreFileJudge(newIgnoreFileJudge(setting.FilterByNames));
    changed = true;
  }
  // One new snapshot of the configuration: readers on other threads see it
  // whole, before or after.
  const structs::SyncConfig updated = helper_->UpdateFolderConfig([&](structs::SyncConfig& c) {
    if (schedulerChanged) {
      c.Scheduler = setting.Scheduler;
      c.AutoBackup = newAuto;
    }
    if (sizeChanged) c.FilterBySize = setting.FilterBySize;
    c.FilterByNames = namesChanged ? setting.FilterByNames : oldNames;
  });
  if (!changed) return {};
  if (auto common = helper_->GetCommonDb()) {
    if (auto id = common->SetSyncConfig(updated); !id) {
      logger_.Errorf("fail to update sync config: %v", id.error());
      return id.error();
    }
  }
  return {};
}

// ---- tasks ----

void folderImpl::go(std::function<void()> fn) {
  if (lifeCtx_.Done()) return;
  tasks_.Go([fn = std::move(fn)] {
    folderThreadMark mark;
    fn();
  });
}

}  // namespace orvane::sync
