// The transfer manager's implementation, shared by its source files and
// its tests.
//
// Threads: the request scanner, the two dispatchers and the keep-alive
// sender are members; sessions that run outside the scanner (edit-at-local,
// "delete-after-upload") run in `sessions_`; runners run in the two pools.
// Stop cancels the manager's token, joins every one of them, waits for both
// pools and only then closes the store, so no callback writes a closed
// store.
//
// Locks, each a leaf (nothing else is taken while one is held): lock_
// (state, stopCC), runningMu_ (both running tables), readyMu_, recordMu_,
// scanningMu_, passwordMu_, transientMu_, listedMu_. The store serialises itself; passwordMu_ is
// held around the one store call that creates an encrypted task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/file_transfer_db.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/network_checker.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/transfer/file_transfer_manager.h"
#include "internal/pkg/sync/transfer/living_data.h"
#include "internal/pkg/sync/transfer/native_editor.h"
#include "internal/pkg/sync/transfer/transfer_task.h"
#include "libs/async/thread_group.h"
#include "libs/clock/clock.h"
#include "libs/executor/executor.h"
#include "libs/log/log.h"
#include "libs/queue/queue.h"

namespace orvane::sync {

class fileTransferManagerImpl;

// Lets a dispatcher's wait end as soon as a runner has ended: a slot is
// free, and the parent folder that the next task waits for may be done. A
// nudge that comes while the dispatcher is not waiting ends its next wait at
// once, so none is lost. (A new upload task does not nudge: the idle wait
// lets a scan queue more of its tasks, which a bundle then takes along.)
//
// A new download task ends only a wait for want of tasks (Queued): a wait
// for a free slot must not end at every task a scan stores. The dispatcher
// calls Looking before it looks for tasks; a task queued after that and
// missed by the look ends the idle wait that follows, or keeps it from
// beginning.
class dispatchNudge {
 public:
  // A context for one wait: it ends on the next Nudge or with the parent;
  // an idle wait (no task was found) also on Queued.
  Context Arm(const Context& parent, bool idle = false);
  // Ends the wait's context (always called after the wait).
  void Disarm();
  void Nudge();
  void Looking();
  void Queued();

 private:
  std::mutex mu_;
  bool nudged_ = false;     // guarded by mu_
  bool queued_ = false;     // a task was queued since Looking; guarded by mu_
  bool idleWait_ = false;   // the armed wait is an idle one; guarded by mu_
  CancelFunc cancel_;       // of the armed wait; guarded by mu_
};

// What a runner is built with.
struct TransferRunnerEnv {
  Context parent;  // the manager's token
  std::shared_ptr<TransferLivingData> living;
  std::shared_ptr<libs::Clock> clock;
  std::shared_ptr<FileTransferDB> db;  // also the runners' TaskProgressDB
  EventSender* events = nullptr;
  std::shared_ptr<sync::LocalFs> localFs;
  std::shared_ptr<sync::RemoteFs> remoteFs;
  fileTransferManagerImpl* manager = nullptr;  // ETF passwords, downloading files
  // A download whose target the store noted with its running mark: its
  // runner does not note it again.
  bool downloadTargetNoted = false;
};

// How the runners are made. An empty bundle maker sends every upload alone.
struct TransferRunnerFactory {
  using Single = std::function<std::shared_ptr<transferTaskBase>(const TransferRunnerEnv&, const FileTransferEntity&)>;
  using Bundle = std::function<std::shared_ptr<transferTaskBase>(const TransferRunnerEnv&, const FileTransferEntity&,
                                                                 const std::vector<FileTransferEntity>&)>;
  Single upload;
  Single download;
  Bundle bundle;

  // The runners of this build.
  static TransferRunnerFactory Default();
};

struct FileTransferManagerOptions {
  std::shared_ptr<libs::Clock> clock;  // the real clock when null
  unsigned logicalProcessors = 0;      // the machine's when 0
  TransferRunnerFactory runners;       // Default() when both single makers are empty
  // Opens the store at the path; the key-value store when empty.
  std::function<Result<std::shared_ptr<FileTransferDB>>(const std::string& path)> openDb;
  // Edit-at-local's desktop; each function left empty is the real one.
  EditorPlatform editor;
  // A runner that ends wakes its dispatcher. Off, the dispatchers move only
  // with their clock: for tests that hand tasks over themselves.
  bool nudgeDispatchers = true;
};

std::pair<std::shared_ptr<fileTransferManagerImpl>, Error> newFileTransferManager(
    std::shared_ptr<Holder> holder, TransferStatusHandler statusHandler, TransferTaskLimit limit,
    FileTransferManagerOptions opt = {});

class fileTransferManagerImpl final : public FileTransferManager {
 public:
  using Duration = std::chrono::nanoseconds;

  fileTransferManagerImpl(std::shared_ptr<Holder> holder, TransferStatusHandler statusHandler,
                          FileTransferManagerOptions opt);
  // Stops the manager when that has not happened and waits for the end.
  // Must not run on one of the manager's threads.
  ~fileTransferManagerImpl() override;

  // ---- FileTransferManager ----
  Error Clear() override;
  Error DeleteAllTask(const structs::Direction& direction) override;
  Error DeleteTask(uint64_t id, const structs::Direction& direction) override;
  Error DownloadFiles(FileTransferRequest req) override;
  Result<ListTaskResult> ListTask(const structs::Direction& direction, const TaskQueue& queue, int offset,
                                  int size) override;
  Error PauseAllTask(const structs::Direction& direction) override;
  void ResetTaskLimit(const TransferTaskLimit& limit) override;
  Error StartAllTask(const structs::Direction& direction) override;
  Error StartTask(uint64_t id, const structs::Direction& direction) override;
  FileTransferManagerState Status() override;
  void Stop(std::shared_ptr<libs::Queue<std::string>> stopped) override;
  Error StopTask(uint64_t id, const structs::Direction& direction) override;
  Error UploadFiles(FileTransferRequest req) override;

  // Hand one waiting task to its pool; the result is how long the caller
  // waits before the next task. The dispatchers call them, and so do the
  // edit-at-local session and the native editor with their HighPriority
  // tasks.
  Duration doUploadTask(FileTransferEntity entity);
  Duration doDownloadTask(FileTransferEntity entity);

  // Opens a successful edit-at-local download in its editor, watches it and
  // queues the upload of a changed copy (true then). Runs on the caller's
  // thread; the outcome handling runs it on a thread of `sessions_`.
  bool runNativeEditor(const FileTransferEntity& task);
  // Runs one edit-at-local request: the remote file into a private
  // temporary folder as a high-priority download.
  void doEditLocalSession(std::shared_ptr<TransferSession> session);

  // Expand one request into tasks; the scanner runs them one at a time.
  void scanningUploadSession(std::shared_ptr<TransferSession> session);
  void scanningDownloadSession(std::shared_ptr<TransferSession> session);

  // The send function of one scanning session: passes an event only when
  // 500 ms have passed since the last one it passed; the first passes.
  std::function<void(Event)> throttleMessageSender();

  // The in-memory ETF passwords of tasks (never stored).
  void SetEtfPassword(uint64_t taskId, std::string password);
  // Empty when there is none.
  std::string EtfPassword(uint64_t taskId);
  void DropEtfPassword(uint64_t taskId);
  // Stores a new task and, when a password is given, remembers it for the
  // task in the same step: a runner that takes the task at once still finds
  // its password.
  Result<FileTransferEntity> createTask(const FileTransferEntity& task, const std::string* etfPassword);

  // Local targets claimed by downloads: the roots download scans chose and
  // the target of every download task made (or, after a restart, found
  // unfinished in the store) until it succeeds or is deleted. A path is
  // claimed when it is one of them or a folder that holds one: two tasks
  // are never given one target, not even a name inside a folder whose
  // download has not made it yet.
  void AddTransientDownloadRoot(const std::string& path);
  bool IsTransientDownloadRoot(const std::string& path);
  void releaseDownloadTargets(const std::vector<FileTransferEntity>& tasks);
  // Claims the target of every unfinished download task in the store.
  void restoreDownloadTargets();
  // Removes what a download task may have left of its file: its own
  // temporary file and the ones earlier versions would have used. The
  // delete-all form finds the tasks' own temporary files by their names.
  void removeDownloadTemps(const FileTransferEntity& task);
  void removeDownloadTemps(const std::vector<std::string>& targets);

  // Whether the upload task was running when the last process ended: what
  // it sent may have arrived without the reply being recorded.
  bool wasRunningAtRestart(uint64_t taskId);

  // Forwards to the store, so that a delete-all finds the temporary file.
  void storeDownloadingFile(uint64_t taskId, const std::string& path);

  // The size and hash the download scan listed for a file version, kept in
  // memory for the task that fetches it: a version's content never
  // changes, so its runner checks the finished file against them without
  // asking the service again. Only what this process scanned is there, up
  // to a bound; a task without an entry asks.
  struct listedVersion {
    int64_t versionId = 0;
    int64_t size = 0;
    structs::Hash hash;
  };
  void rememberListedVersion(uint64_t taskId, const structs::RemoteFileInfo& entry);
  // The entry of the task (taken out), when there is one.
  std::optional<listedVersion> takeListedVersion(uint64_t taskId);

  TransferLivingData& livingData(const structs::Direction& direction);
  const std::shared_ptr<TransferLivingData>& livingDataPtr(const structs::Direction& direction);
  const TransferCancelReasons& reasons() const { return reasons_; }
  const std::shared_ptr<FileTransferDB>& db() const { return db_; }
  const Context& ctx() const { return ctx_; }
  const libs::Logger& logger() const { return logger_; }
  EventSender& eventSender() { return *eventSender_; }

 private:
  friend class nativeEditor;
  friend class TransferDownloadTask;
  friend std::pair<std::shared_ptr<fileTransferManagerImpl>, Error> newFileTransferManager(
      std::shared_ptr<Holder>, TransferStatusHandler, TransferTaskLimit, FileTransferManagerOptions);

  // ---- construction ----
  Error openAndRestore(const std::string& dbPath);
  Error restoreTransferState();
  void start();

  // ---- background tasks ----
  void dispatchLoop(const structs::Direction& direction);
  // The download dispatcher's turn: takes up to `want` waiting downloads
  // into the queue of downloads and starts the queue on up to `free` slots
  // of the pool, taken and marked running in one walk and one write of the
  // store; the result is how long it waits before the next turn, and
  // `idle` is set when that wait is for want of tasks.
  Duration dispatchDownloads(unsigned free, unsigned want, bool& idle);
  // The steps of doDownloadTask before and after the task is marked
  // running. reserveDownload builds the runner and puts it in the running
  // table, or answers how long to wait (no runner); dropDownload takes a
  // reserved task out again when it cannot be marked running;
  // launchDownload hands a marked task to the pool.
  struct downloadStart {
    std::shared_ptr<transferTaskBase> runner;
    Duration wait{};
    // A runner of this process holds the task already: it is passed over,
    // not waited for.
    bool held = false;
  };
  downloadStart reserveDownload(const FileTransferEntity& entity, bool targetNoted = false);
  void dropDownload(uint64_t id);
  void launchDownload(std::shared_ptr<transferTaskBase> runner, FileTransferEntity entity);
  // Runs queued downloads one after another on one pool slot, until the
  // queue is empty or the manager stops.
  void runQueuedDownloads();
  // Starts the queue on up to `free` slots.
  void startQueuedDownloads(unsigned free);
  size_t queuedDownloads();
  // How many downloads the queue holds at most beyond the free slots. Twice
  // the pool: the dispatcher is woken to refill it once it is down to one
  // pool's worth, which lasts the runners of small files long enough for a
  // refill to arrive even when the dispatcher waits for a processor.
  size_t downloadsAhead() const { return 2 * size_t{downloadLimit_.load()}; }
  // The dispatcher's wait: the given time at most, ended early by a nudge
  // of the direction (or the stop).
  void dispatchWait(const structs::Direction& direction, Duration d, bool idle = false);
  dispatchNudge& nudgeOf(const structs::Direction& direction);
  void keepAliveLoop();
  void scanningLoop();
  void stopWait();

  // ---- scanning sessions (request scanning) ----
  // Keeps a queued request in the store before it is answered, notes each
  // source its scan reaches, and drops it when the scan ends (not when the
  // stop cut it); at start the kept ones are queued again.
  Error keepScanSession(TransferSession& session);
  void beginScanSource(TransferSession& session, size_t index);
  void endScanSession(const TransferSession& session);
  void restoreScanSessions();
  // The tasks a resumed source made before the restart (empty for any
  // other source).
  std::vector<FileTransferEntity> tasksOfResumedSource(const TransferSession& session, size_t index);
  void doUploadAfterEdit(std::shared_ptr<TransferSession> session);
  void endScanning(const TransferSession& session);
  void runUploadSession(TransferSession& session);
  // A source's remote record (and organisation), tried three times.
  Result<RemoteFs::VerboseInfo> getRemoteFileInfo(const TransferFileSource& src);
  // One folder's children, tried three times.
  Result<std::vector<structs::RemoteFileInfo>> getChildrenOfRemoteFile(int64_t fileId, int64_t organizationId,
                                                                       bool isLibraryFile);
  // The local target of a download source: the remote name (one plain
  // component) in the destination folder, or the first free numbered name;
  // reserved for the rest of the process until its download succeeds.
  Result<std::string> reserveDownloadTarget(const std::string& destDir, const std::string& name);

  // ---- task operations ----
  Error processTransfer(FileTransferRequest req, const structs::Direction& direction);
  Error delFromDb(const FileTransferEntityRef& ref);
  Error stopAllTask(const Error& reason, const structs::Direction& direction, bool persist);
  void stopAllRunningTask(const Error& reason, const structs::Direction& direction);
  Error checkDirection(const structs::Direction& direction) const;
  void sendTaskEvent(TransferLivingData& living, const FileTransferEntity& task, const std::string& msg = {});

  // ---- runners and outcomes ----
  std::shared_ptr<transferTaskBase> createUploadTask(const FileTransferEntity& entity);
  std::shared_ptr<transferTaskBase> createDownloadTask(const FileTransferEntity& entity, bool targetNoted = false);
  std::shared_ptr<transferTaskBase> createBundleUploadTask(const FileTransferEntity& entity,
                                                           std::vector<FileTransferEntity> taken);
  void poolRun(const std::shared_ptr<transferTaskBase>& runner, const FileTransferEntity& entity);
  void uploadTaskCallback(transferTaskBase& runner, const structs::RemoteFileInfo& remote, const Error& err);
  void bundleUploadTaskCallback(transferTaskBase& runner, const BundleUploadResult& result);
  void downloadCallback(transferTaskBase& runner, const Error& err);
  // A task a runner held waits again, as it was queued.
  void requeueTask(FileTransferEntity task);
  struct outcome {
    FileTransferEntity task;
    structs::RemoteFileInfo remote;
    Error err;
    int64_t transferred = 0;
    Duration took{};
    bool bundle = false;
    // The error was already given to the network check (a bundle's, once).
    bool networkCounted = false;
  };
  // Gives a run's error to the network check; a broken network pauses both
  // directions.
  void checkNetwork(const Error& err);
  void taskCallback(outcome o);
  // The outcome step in three parts, so that a bundle records all its tasks
  // in one write: settleOutcome takes the steps before the record (a
  // deleted task is dealt with there, and nothing is left to record);
  // announceOutcome the steps after it.
  struct settled {
    FileTransferEntity task;  // with its new state
    TaskResult result;
    std::string shownMsg;  // the message the task carried into the run
  };
  std::optional<settled> settleOutcome(outcome o);
  void recordOutcomes(const std::vector<settled>& runs);
  void announceOutcome(const settled& s);
  // Hands a settled success to the recorder (false when it does not run:
  // the caller then records it itself).
  bool recordLater(settled s, std::shared_ptr<transferTaskBase> runner);
  // The recorder: writes what was handed over since its last write in one
  // batch, announces each, and lets the runners' running-table entries go.
  // It ends once asked to and nothing is left.
  void recordLoop();
  void stopRecorder();
  void resumeAllDueToNetworkResume();
  // Opens a downloaded edit-at-local file in its editor.
  void startNativeEditor(const FileTransferEntity& task);
  // The private folder of an edit-at-local copy, or empty for any other path.
  std::string editCopyDir(const std::string& localPath) const;
  // Removes an edit-at-local copy and its private folder (nothing else).
  void removeEditCopy(const std::string& localPath);

  using RunningTable = std::map<uint64_t, std::shared_ptr<transferTaskBase>>;  // null: placeholder
  RunningTable& runningTable(const structs::Direction& direction);
  // Whether the id is in the direction's running table, and its runner
  // (null for a placeholder); a runner's entry is dropped when asked.
  std::pair<bool, std::shared_ptr<transferTaskBase>> takeRunning(const structs::Direction& direction, uint64_t id,
                                                                 bool eraseRunner);
  // The direction's runners, each once (placeholders left out).
  std::vector<std::shared_ptr<transferTaskBase>> runnersOf(const structs::Direction& direction);
  std::atomic<uint64_t>& deleteBarrier(const structs::Direction& direction);
  libs::Executor& pool(const structs::Direction& direction);

  std::shared_ptr<Holder> holder_;
  libs::Logger logger_;
  TransferStatusHandler statusHandler_;
  std::shared_ptr<libs::Clock> clock_;
  unsigned logicalProcessors_;
  TransferRunnerFactory runners_;
  std::function<Result<std::shared_ptr<FileTransferDB>>(const std::string&)> openDb_;
  bool nudgeDispatchers_;
  TransferCancelReasons reasons_;
  EditorPlatform editor_;

  std::shared_ptr<NetworkChecker> networkChecker_;
  std::shared_ptr<sync::RemoteFs> remoteFs_;
  std::shared_ptr<sync::LocalFs> localFs_;
  EventSender* eventSender_ = nullptr;
  std::shared_ptr<FileTransferDB> db_;

  Context ctx_;
  CancelFunc cancelFunc_;
  std::shared_ptr<libs::Queue<std::shared_ptr<TransferSession>>> sessionQueue_;

  std::mutex lock_;
  FileTransferManagerState state_;                                 // guarded by lock_
  std::vector<std::shared_ptr<libs::Queue<std::string>>> stopCC_;  // guarded by lock_
  bool started_ = false;                                           // guarded by lock_
  std::atomic<bool> stopping_ = false;  // state_ is "stopping" or "stopped"

  std::shared_ptr<TransferLivingData> uploadLivingData_;
  std::shared_ptr<TransferLivingData> downloadLivingData_;
  // Before the pools: the pools' threads nudge them until the pools are gone.
  dispatchNudge uploadNudge_;
  dispatchNudge downloadNudge_;
  std::unique_ptr<libs::Executor> uploadExecute_;
  std::unique_ptr<libs::Executor> downloadExecute_;
  std::atomic<uint64_t> uploadTaskDeleteBarrier_ = 0;
  std::atomic<uint64_t> downloadTaskDeleteBarrier_ = 0;

  std::mutex runningMu_;
  RunningTable uploadTaskRunning_;    // guarded by runningMu_
  RunningTable downloadTaskRunning_;  // guarded by runningMu_
  // Downloads the dispatcher took (marked running, their runners in the
  // running table) ahead of a free slot, oldest first: a pool thread whose
  // download has ended starts the next one at once rather than waiting for
  // the dispatcher's next turn, which keeps the runners of many small
  // files busy. At most as many as the pool has slots are queued.
  std::mutex readyMu_;
  std::deque<std::pair<std::shared_ptr<transferTaskBase>, FileTransferEntity>> queuedDownloads_;  // guarded by readyMu_
  std::atomic<unsigned> downloadLimit_ = 1;  // the download pool's size
  // Edit-at-local downloads started in this process and not yet failed: the
  // session and the dispatcher both hand the task over, it starts once.
  std::set<uint64_t> editStarted_;  // guarded by runningMu_

  // Successful file downloads whose record the recorder has still to
  // write. A runner of many small files hands its success over and goes on
  // with its next download instead of waiting in the store's writer queue;
  // the recorder writes them many at a time. The task stays marked running
  // in the store and in the running table until its record is written, so
  // a crash in between runs it again (and finds its file in place), and a
  // stop or delete meanwhile sees it as running.
  struct laterRecord {
    settled s;
    std::shared_ptr<transferTaskBase> runner;
  };
  std::mutex recordMu_;
  std::condition_variable recordCv_;
  std::vector<laterRecord> toRecord_;  // guarded by recordMu_
  bool recorderOn_ = false;            // guarded by recordMu_
  bool recorderEnd_ = false;           // guarded by recordMu_

  std::mutex scanningMu_;
  std::vector<std::shared_ptr<TransferSession>> scanning_;  // guarded by scanningMu_

  std::mutex passwordMu_;
  std::map<uint64_t, std::string> etfEncryptPasswordRepo_;  // guarded by passwordMu_

  std::mutex transientMu_;
  std::set<std::string> transientDownloadTaskRoot_;  // guarded by transientMu_
  std::mutex listedMu_;
  std::unordered_map<uint64_t, listedVersion> listed_;  // guarded by listedMu_
  std::mutex restoredMu_;
  std::set<uint64_t> restoredUploads_;  // guarded by restoredMu_; filled at start

  // Threads; joined by the stop waiter (the waiter by the destructor).
  std::jthread scanner_;
  std::jthread uploadDispatcher_;
  std::jthread downloadDispatcher_;
  std::jthread keepAlive_;
  std::jthread recorder_;
  libs::ThreadGroup sessions_;
  std::jthread stopWaiter_;  // started under lock_
};

}  // namespace orvane::sync
