// A copy session: one pass of a one-way folder (sync modes 1 to 4).
//
// The session has a persistent record in the folder's task store and runs
// three steps on the pass thread: discovery (stores one task per entry that
// needs work, up to eight directories at once), propagation (runs the stored
// tasks) and, in mode 3, the hand-off of the uploaded files to other users.
// A session whose discovery ended but whose tasks, or whose hand-off, did
// not is resumed by the next pass instead of starting over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/file_exchange.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/metadata_db.h"
#include "internal/pkg/sync/oneway/copyer_progress.h"
#include "internal/pkg/sync/oneway/copyer_task_item.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/task_repo.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/log/log.h"
#include "libs/queue/queue.h"
#include "libs/speedometer/speedometer.h"

namespace orvane::sync {

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run() = 0;
};

// How the tasks of a session see it.
class Session {
 public:
  virtual ~Session() = default;
  virtual structs::SyncConfig GetFolderConfig() = 0;
  virtual std::shared_ptr<MetadataDb> GetJournalRepo() = 0;
  virtual structs::Path GetLocalAbsPath(const structs::Path& p) = 0;
  // The remote root's path with rp's path appended; rp's file id is kept,
  // the version is never carried (0).
  virtual structs::RemotePath GetRemoteAbsPath(const structs::RemotePath& rp) = 0;
  virtual std::shared_ptr<TaskRepo> GetTaskRepo() = 0;
  virtual void NoticeTaskFinish(const TaskSummaryInfo& info, bool success) = 0;
  virtual void PauseTask(const TaskSummaryInfo& info, const std::string& reason) = 0;
  virtual sync::Progress& Progress() = 0;
  virtual std::shared_ptr<progressbar> newProgressbar(const TaskSummaryInfo& info, const TaskStage& stage,
                                                      ProgressCallback callback) = 0;
};

class CopySession;

// The propagation step: runs the session's stored tasks and returns when
// none is left, the pass is canceled or a stop-class error occurred.
class copyerPropagator {
 public:
  virtual ~copyerPropagator() = default;
  // Runs the waiting tasks; true when the list ran out, false when the run
  // ended with tasks still to do (the list could not be read, or a stop).
  virtual bool Run() = 0;
};

struct copyerPropagatorInput {
  libs::Logger logger;
  Context ctx;
  CopySession* session = nullptr;  // outlives the propagator
  std::shared_ptr<TaskRepo> taskRepo;
  std::shared_ptr<MetadataDb> journalRepo;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<RemoteFs> remoteFs;
  std::shared_ptr<interceptor::Interceptor> interceptor;
  EventSender* eventSender = nullptr;
  unsigned concurrent = 8;
  std::shared_ptr<libs::Clock> clock;
};

using newCopyerPropagatorFunc = std::function<std::shared_ptr<copyerPropagator>(copyerPropagatorInput)>;

// Runs nothing but the report of an error that kept a session from being
// made.
class ErrorSession final : public Runnable {
 public:
  ErrorSession(Context ctx, Error err, sync::errorHandle handle)
      : ctx_(std::move(ctx)), err_(std::move(err)), handle_(std::move(handle)) {}
  void Run() override {
    if (handle_) handle_(err_);
  }

 private:
  Context ctx_;
  Error err_;
  sync::errorHandle handle_;
};
std::shared_ptr<ErrorSession> NewErrorSession(Context ctx, Error err, sync::errorHandle handle);

// The time since a step began.
class timeCounter {
 public:
  explicit timeCounter(std::shared_ptr<libs::Clock> clock) : clock_(std::move(clock)), start_(clock_->Now()) {}
  libs::Clock::Duration Count() const { return clock_->Now() - start_; }

 private:
  std::shared_ptr<libs::Clock> clock_;
  libs::Clock::TimePoint start_;
};

struct copySessionInput {
  Context ctx;
  SessionRecord record;
  PathSet changedFiles;
  std::shared_ptr<Account> account;
  std::shared_ptr<RemoteFs> remoteFs;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<sync::folderHelper> folderHelper;
  std::shared_ptr<TaskRepo> taskRepo;
  EventSender* eventSender = nullptr;
  sync::errorHandle errorHandle;
  std::shared_ptr<FileExchange> fileExchange;
  std::shared_ptr<interceptor::Interceptor> interceptor;
  bool propagateDelete = false;
  std::shared_ptr<libs::Clock> clock;
  newCopyerPropagatorFunc newPropagator;  // empty: propagation runs nothing
};

class copyDiscoveryImpl;

class CopySession final : public Session, public Runnable {
 public:
  explicit CopySession(copySessionInput in);

  // Session
  structs::SyncConfig GetFolderConfig() override;
  std::shared_ptr<MetadataDb> GetJournalRepo() override;
  structs::Path GetLocalAbsPath(const structs::Path& p) override;
  structs::RemotePath GetRemoteAbsPath(const structs::RemotePath& rp) override;
  std::shared_ptr<TaskRepo> GetTaskRepo() override { return taskRepo_; }
  void NoticeTaskFinish(const TaskSummaryInfo& info, bool success) override;
  void PauseTask(const TaskSummaryInfo&, const std::string&) override {}
  sync::Progress& Progress() override { return *progress_; }
  std::shared_ptr<progressbar> newProgressbar(const TaskSummaryInfo& info, const TaskStage& stage,
                                              ProgressCallback callback) override;

  // For discovery and the propagator.
  structs::Path GetLocalRootPath() const;
  structs::RemotePath GetRemoteRootPath() const;
  bool MayBeInChanged(const structs::Path& p) const;
  void SetRemotePathInfo(const structs::Path& p, const structs::FileVerboseInfo& verbose);
  structs::FileVerboseInfo GetRemotePathVerboseInfo() const;
  bool IsRemotePathFetched() const;
  // Mode 3: remembers an uploaded file for the hand-off, in the task store
  // too, so that a stop or a crash does not lose it.
  void recordFileId(const TaskItem& item);
  const sync::errorHandle& errorHandle() const { return errorHandle_; }
  const Context& ctx() const { return ctx_; }
  std::shared_ptr<sync::folderHelper> folderHelper() const { return folderHelper_; }
  const std::shared_ptr<libs::Clock>& clock() const { return clock_; }

  void Run() override;

  // A copy of the record as the session knows it.
  SessionRecord Record() const;
  copyProgressImpl& progressImpl() { return *progress_; }
  int64_t TransferSize() const { return transferSize_.load(); }
  void setChangedFiles(PathSet files) { changedFiles_ = std::move(files); }
  // The session goes on from an earlier pass, whose tasks may have done
  // their work on the service before it ended without recording it.
  void markResumed() { resumed_ = true; }
  bool Resumed() const { return resumed_; }
  // A waiting task's record could not be read and was taken out of the
  // list; the folder shows how many after the pass.
  void noteUnreadableTask() { unreadableTasks_.fetch_add(1); }
  int64_t UnreadableTasks() const { return unreadableTasks_.load(); }

 private:
  friend class copyDiscoveryImpl;

  const structs::Direction& direction() const { return direction_; }
  void runDiscovery();
  void discoveryFinish();
  void runPropagator();
  void propagatorFinish();
  void handOff();

  const Context ctx_;
  mutable std::mutex mu_;  // guards record_ and the remote-root facts
  const libs::Logger logger_;
  SessionRecord record_;
  structs::FileVerboseInfo remotePathVerbose_;
  structs::Path remotePath_;
  std::shared_ptr<libs::Queue<std::shared_ptr<copyDiscoveryImpl>>> discoveryQueue_;
  std::shared_ptr<copyerPropagator> propagator_;
  PathSet changedFiles_;
  std::atomic<bool> resumed_{false};
  const std::shared_ptr<Account> account_;
  const std::shared_ptr<RemoteFs> remoteFs_;
  const std::shared_ptr<LocalFs> localFs_;
  const std::shared_ptr<sync::folderHelper> folderHelper_;
  const std::shared_ptr<TaskRepo> taskRepo_;
  EventSender* const eventSender_;
  const sync::errorHandle errorHandle_;
  const std::shared_ptr<FileExchange> fileExchange_;
  const std::shared_ptr<interceptor::Interceptor> interceptor_;
  const bool propagateDelete_;
  const std::shared_ptr<libs::Clock> clock_;
  const newCopyerPropagatorFunc newPropagator_;
  const structs::Direction direction_;
  const std::shared_ptr<libs::Speedometer> globalSpeedCounter_;
  std::unique_ptr<copyProgressImpl> progress_;
  std::atomic<int64_t> transferSize_{0};
  std::atomic<int64_t> unreadableTasks_{0};
  std::mutex idsMu_;
  std::set<int64_t> successFileIds_;  // guarded by idsMu_
};

// "up" for sync modes 1 and 3, "down" for 2 and 4; any other mode is an
// internal error.
structs::Direction getDirection(structs::SyncMode mode);

std::shared_ptr<CopySession> newSyncSession(copySessionInput in);

// How many passes in a row may fail to hand a session's files over before
// they are given up (and reported).
inline constexpr int kHandOffPasses = 3;

}  // namespace orvane::sync
