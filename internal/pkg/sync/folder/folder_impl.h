// folderImpl: one synced folder of the current login while the program runs.
//
// It joins the folder's view (with its stores), one merge engine, an
// optional file watcher, a schedule timer and an hourly check for changes
// the watcher missed. It keeps the folder's status, decides when the next
// pass starts, turns the engine's reports into folder statuses and reports
// each status to the user interface ("folder-status") and to the manager.
//
// Locks, in the order they may be taken:
//   engineLock_  serialises every call that drives the engine (the start of
//                a pass, Stop, Destroy), so a Stop can never fall between
//                the decision to start a pass and the engine's start;
//   the engine's own status lock (the engine reports under it);
//   statusLock_  every change of the status, its message, stoppedBy and
//                pendToStart;
//   timerLock_   which timer is installed (held while asking it to run);
//   the timer's own lock, the manager's lock (called from reports).
// changedFilesLock_, cellLock_ and resourceLock_ are leaf locks. The
// watcher is never stopped while statusLock_ is held: its callback takes it.
//
// Lifetime: the folder is owned through the shared pointer newFolderImpl
// hands out. Its callbacks (engine, watcher, timer, view) hold a gate, not
// the folder: taking the folder apart closes the gate, waits for the
// callbacks inside and drops later ones. Should the last reference be
// dropped on one of the folder's own threads (a callback into the manager
// that replaces the folder), the folder is taken apart on another thread,
// never by a thread it has to wait for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/folder/folder.h"
#include "internal/pkg/sync/folder/schedule.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/network_checker.h"
#include "internal/pkg/sync/twoway/file_watcher.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "libs/async/thread_group.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/log/log.h"

namespace orvane::sync {

// Makes a watcher of the folder's local root that hands every change to the
// callback; `status` is "listening" or "paused".
using folderWatcherFactory = std::function<Result<std::unique_ptr<fileWatcher>>(
    const std::string& root, fileWatcherCallback callback, const fileWatcherStatus& status)>;
// Makes the schedule timer for a schedule text.
using folderTimerFactory =
    std::function<Result<std::unique_ptr<Scheduler>>(std::string_view text, structs::SyncMode mode)>;

// The texts the folder uses when the configuration has no schedule text.
std::string defaultSchedulerText(structs::SyncMode mode);

// A process-wide counter: no two folders of one run share an instance id.
uint64_t nextFolderInstanceID();

struct folderInput {
  // The configuration the folder is built from (Paused, NewlyCreate, Msg).
  structs::SyncConfig config;
  std::shared_ptr<folderHelper> helper;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<Account> account;
  std::shared_ptr<NetworkChecker> networkChecker;
  EventSender* eventSender = nullptr;
  // The timer of the schedule in use.
  std::unique_ptr<Scheduler> scheduler;
  // Whether the folder watches its local tree (a two-way folder without a
  // schedule text).
  bool watch = false;
  folderWatcherFactory newWatcher;  // newFileWatcher for every kind of change when empty
  folderTimerFactory newTimer;      // newScheduleTimer on `clock` when empty
  // The manager's callbacks.
  folderStatusChangeHandle statusHandler;
  std::function<void()> networkIsBrokenCallback;
  folderErrorHandler errHandler;
  // What the folder adds to its message after a pass (the hand-off of a
  // mode-3 folder that failed); empty when there is nothing to tell.
  std::function<std::string()> passNote;
  std::shared_ptr<libs::Clock> clock;  // the real clock when empty
  uint64_t instanceID = 0;             // a new one from the counter when 0
  // How often removing a store file after a destroy is tried, a second
  // apart, before the folder gives up and reports it.
  int destroyAttempts = 30;
  // Removes a store file or directory with everything below it;
  // std::filesystem::remove_all when empty.
  std::function<Error(const std::string& path)> removeAll;
};

class folderGate;

class folderImpl final : public folder {
 public:
  using Duration = libs::Clock::Duration;

  // Builds the folder ("listening", or "stopped" when paused); nothing runs
  // yet. Then: make the engine with errorHandleForEngine(), attachEngine,
  // and launch.
  static std::shared_ptr<folderImpl> newFolderImpl(folderInput in);
  ~folderImpl() override;

  // The error routing, to be handed to the engine as its error handler.
  errorHandle errorHandleForEngine();
  // The view's way to mark a path for the next pass.
  std::function<void(const Path&)> appendChangedFileForView();
  // Takes the engine and registers the folder's status machine with it.
  void attachEngine(std::shared_ptr<MergeEngine> engine);
  // Starts the watcher (an error ends the build), turns the blacklist into
  // dirty marks, schedules the first pass 1 ms ahead unless paused and
  // starts the hourly missing-files check.
  Error launch();

  // folder
  Error AddExcludePath(const std::vector<Path>& paths) override;
  Error DelExcludePath(const std::vector<Path>& paths) override;
  void Destroy() override;
  structs::SyncSetting GetSetting() override;
  FolderInfo Info() override;
  uint64_t InstanceID() override { return instanceID_; }
  bool IsDestroyed() override;
  bool IsStopped() override;
  Result<BlacklistPage> ListBlacklist(int64_t offset, int64_t limit) override;
  void Start(bool force) override;
  FolderStatus Status() override;
  void Stop(const std::string& msg, bool deepClose, const StoppedBy& stoppedBy) override;
  Error UpdateSetting(const structs::SyncSetting& setting) override;
  void WaitUntilToDestroy() override;
  void appendChangedFile(const Path& rel) override;
  std::shared_ptr<folderHelper> getFolderHelper() override { return helper_; }

  // Callbacks, public for the tests that drive them directly.
  void receiveFileChange(const std::string& path);
  void receiveEngineStatusChange(const mergeEngineStatus& engineStatus);
  void folderErrorHandle(const Error& err);
  void startMerge();
  // Walks the local tree for entries that differ from their records.
  void checkMissingFiles();
  void addFileChanges(const std::vector<std::string>& paths);

  // For tests.
  bool forceScanSet() const { return forceScan_.load(); }
  int64_t missingFilesChecks() const { return missingFilesChecks_.load(); }
  bool resourceClosed() const { return resourceClosed_.load(); }
  StoppedBy stoppedBy();
  std::string message();
  std::vector<Path> changedFilesForTest();
  bool hasListeningWatcher();

 private:
  explicit folderImpl(folderInput in);

  struct cell {
    FolderStatus status;
    std::string msg;
  };
  // Reads and writes of the status cell (writes under statusLock_).
  cell readCell();
  void setStatus(const FolderStatus& s, const std::string& msg);

  void sendStatus();
  FolderInfo infoWith(const cell& c);
  void scheduleToRunMerge(std::optional<Duration> delay);
  void scheduleToRunMergeWithoutLock(std::optional<Duration> delay);
  // After a pass: dirty paths go to the next pass.
  void afterPass();
  // Message M: the failures of the pass, or the read-only note.
  std::string finishedMessage();
  bool isReadOnlyTwoWay();
  // Whether a relative path names the folder's own state files.
  bool isOwnStateFile(const Path& rel);
  // Items 1 to 5 of a change notice; false when the notice was dropped.
  bool takeChange(const std::string& path, bool logOutside);
  void closeResource();
  void closeWatcher();
  void closeStores();
  void destroyDatabase();
  void raiseDestroyed();
  bool destroyedRaised();
  // Removes the lock files that a killed process left in the local tree.
  void removeStaleDirLocks();
  // Replaces a paused watcher by a listening one.
  void ensureListeningWatcher();
  void missingFilesLoop();
  // Runs fn on a thread the folder owns and joins.
  void go(std::function<void()> fn);
  fileWatcherCallback watcherCallback();
  // The folder's watcher of `root` (the factory's, when one was given).
  Result<std::unique_ptr<fileWatcher>> makeWatcher(const std::string& root, fileWatcherCallback cb,
                                                   const fileWatcherStatus& status);
  // Stops the engine on a task when it runs although the folder is not
  // in a status that lets it run.
  void stopStrayPass(const FolderStatus& folderStatus, const mergeEngineStatus& engineStatus);

  const uint64_t instanceID_;
  const std::shared_ptr<folderHelper> helper_;
  const std::shared_ptr<LocalFs> localFs_;
  const std::shared_ptr<Account> account_;
  const std::shared_ptr<NetworkChecker> networkChecker_;
  EventSender* const eventSender_;
  const bool watch_;
  const bool builtPaused_;
  const folderWatcherFactory newWatcher_;
  const folderTimerFactory newTimer_;
  const folderStatusChangeHandle statusHandler_;
  const std::function<void()> networkIsBrokenCallback_;
  const folderErrorHandler errHandler_;
  const std::function<std::string()> passNote_;
  const std::shared_ptr<libs::Clock> clock_;
  const int destroyAttempts_;
  const std::function<Error(const std::string&)> removeAll_;
  const libs::Logger logger_;
  const std::vector<std::string> ownStateNames_;
  SyncRootHandle syncRoot_;
  std::shared_ptr<folderGate> gate_;

  std::shared_ptr<MergeEngine> merge_;  // set once by attachEngine, before anything runs

  std::mutex engineLock_;
  std::mutex statusLock_;
  std::mutex cellLock_;
  cell cell_;               // guarded by cellLock_, written under statusLock_ too
  StoppedBy stoppedBy_;     // guarded by statusLock_
  bool pendToStart_ = false;  // guarded by statusLock_
  // The report of the pass now starting showed the folder as newly created,
  // so the engine's "running" report still has news: "scanning". Guarded by
  // statusLock_.
  bool passStartShowedCreated_ = false;
  bool closeStoresWhenStopped_ = false;  // guarded by statusLock_: a deep stop waits for the engine

  std::mutex timerLock_;
  std::unique_ptr<Scheduler> scheduler_;  // guarded by timerLock_

  std::mutex settingsLock_;  // one settings change at a time

  std::mutex changedFilesLock_;
  PathSet changedFiles_;  // guarded by changedFilesLock_

  std::mutex resourceLock_;
  std::unique_ptr<fileWatcher> fileWatcher_;  // guarded by resourceLock_
  bool watcherListening_ = false;             // guarded by resourceLock_

  std::atomic<bool> forceScan_{false};
  std::atomic<bool> newlyCreated_{false};
  std::atomic<bool> resourceClosed_{false};
  std::atomic<int64_t> missingFilesChecks_{0};

  std::mutex destroyedLock_;
  std::condition_variable destroyedCv_;
  bool destroyed_ = false;  // guarded by destroyedLock_

  // Ends the folder's waits: the missing-files check when the resources are
  // closed, every wait when the folder is taken apart.
  Context resourceCtx_;
  CancelFunc cancelResource_;
  Context lifeCtx_;
  CancelFunc cancelLife_;
  libs::ThreadGroup tasks_;  // last: joined first
};

using folderImplPtr = std::shared_ptr<folderImpl>;

}  // namespace orvane::sync
