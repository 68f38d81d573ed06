// The transfer manager's test fixture: a holder over a fresh directory, a
// recording event sender, a network checker the test breaks and mends, a
// remote file system stub with a bundle switch, and runners the test holds
// and releases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/sync/db/file_transfer_leveldb.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/holder.h"
#include "internal/pkg/sync/network_checker.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/transfer/closable_transfer_db.h"
#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"
#include "internal/pkg/win/test_support.h"
#include "libs/clock/clock.h"

namespace orvane::sync::transfertest {

// Keeps the events in the order they were recorded and wakes waiters on each one. Reads return
// copies, so a test can walk through them while the manager's threads go on sending.
class RecordingEvents final : public EventSender {
 public:
  // Called with each event as it is sent (set before the manager starts).
  std::function<void(const Event&)> onSend;

  void Send(Event e) override {
    // The hook runs before the event is recorded and without mu_ held. It may therefore call Of or
    // StatesOf, or block to freeze the sender, but it does not find the current event in the list
    // yet.
    if (onSend) onSend(e);
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<Event> Of(const std::string& type) const {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.EventType == type) out.push_back(e);
    }
    return out;
  }
  // The "file-transfer" events of one task: its states in order.
  std::vector<std::string> StatesOf(uint64_t taskId) const {
    // Goes through the copy that Of makes, so no lock is held here. Each event adds an entry, so a
    // state repeats when several events carry it.
    std::vector<std::string> out;
    for (const auto& e : Of(EventFileTransfer)) {
      const Json& d = e.Detail;
      // The contains check comes first because d is const: a lookup cannot create the missing key,
      // and events without a task detail must be passed over.
      if (d.contains("TaskDetail") && d["TaskDetail"]["TaskId"] == taskId) {
        out.push_back(d["TaskDetail"]["TaskState"].get<std::string>());
      }
    }
    return out;
  }
  // Waits until an event of the type satisfies pred.
  void WaitFor(const std::string& type, const std::function<bool(const Json&)>& pred) {
    std::unique_lock lk(mu_);
    // The predicate scans the whole history, so an event sent before this call also ends the wait.
    // There is no time limit: an event that does not come hangs the test. pred runs with mu_ held
    // and must not call back into this object.
    cv_.wait(lk, [&] {
      return std::any_of(events_.begin(), events_.end(),
                         [&](const Event& e) { return e.EventType == type && pred(e.Detail); });
    });
  }
  void WaitForTaskState(uint64_t taskId, const std::string& state) {
    WaitFor(EventFileTransfer, [&](const Json& d) {
      return d.contains("TaskDetail") && d["TaskDetail"]["TaskId"] == taskId && d["TaskDetail"]["TaskState"] == state;
    });
  }
  // To wait for a second event like one already seen, clear first; otherwise WaitFor returns at
  // once on the old one.
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Decides by one chosen error what a broken network is, and leaves the moment of recovery to the
// test, which calls Recover.
class FakeNetworkChecker final : public NetworkChecker {
 public:
  // Errors that are this one count as a broken network.
  explicit FakeNetworkChecker(Error netErr) : netErr_(std::move(netErr)) {}
  bool AccumulateCheck(const Error& err) override {
    // Counts each failure, whether or not it is a network one. After a success, then netErr_, then
    // some other error, failures is 2 and the answers were false, true, false.
    if (err) ++failures;
    return err && Is(err, netErr_);
  }
  // The failed runs given to the check.
  std::atomic<int> failures = 0;
  void RegisterBrokenCallback(std::function<void()> cb) override {
    std::lock_guard lk(mu_);
    // Only stored here; the callbacks run when the test calls Recover, on the test's thread.
    callbacks_.push_back(std::move(cb));
  }
  void Recover() {
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard lk(mu_);
      // Copied so that the callbacks run without mu_ held: one that registers another callback, or
      // reports a new failure, does not deadlock. A callback added meanwhile waits for the next
      // Recover.
      cbs = callbacks_;
    }
    for (auto& cb : cbs) cb();
  }

 private:
  Error netErr_;
  std::mutex mu_;
  std::vector<std::function<void()>> callbacks_;
};

// Everything a RemoteFs does is refused; the manager itself only asks about
// bundles and error kinds.
class StubRemoteFs final : public RemoteFs {
 public:
  // These settings, maps and hooks are plain fields without a lock. Changing one while a manager
  // thread reads it is a data race, so set them before the work that uses them begins.
  bool bundle = false;
  int fileLimit = 0;
  bool listBatch = false;
  // A plan or hook that fails with storageErr or existErr is recognised by the matching Is...
  // method below. The other error kinds always answer false here, so network trouble is told
  // through FakeNetworkChecker instead.
  Error storageErr = Error::Sentinel("storage insufficient");
  Error existErr = Error::Sentinel("exists");
  // The remote tree the scans read: records by id, and folders' children.
  std::map<int64_t, structs::RemoteFileInfo> files;
  // A folder needs an entry here to be listed: an empty vector is an empty folder, while a missing
  // id makes List fail.
  std::map<int64_t, std::vector<structs::RemoteFileInfo>> children;
  // An empty hook means the call is refused with the stub's error. A set hook gets the caller's
  // context, so it can watch for cancellation.
  std::function<Result<structs::RemoteFileInfo>(const Context&, int64_t, const std::string&)> mkdir;
  std::function<Result<structs::RemoteFileInfo>(const Context&, const UploadInput&)> upload;
  std::function<Error(const Context&, const DownloadInput&)> download;

  std::shared_ptr<sync::DravikProjectWhiteListAPI> DravikProjectWhiteListAPI() override { return nullptr; }
  Error BindFileWithEncryptKey(const Context&, int64_t, const structs::EncryptKeyPair&) override { return no(); }
  std::shared_ptr<BundleUploadApi> BundlerUploadApi() override { return nullptr; }
  BackendConfig Config() override {
    BackendConfig c;
    c.HasListBatch = listBatch;
    return c;
  }
  Result<structs::EncryptKeyPair> DecryptKey(const Context&, int64_t, const structs::EncryptKeyPair&) override {
    return Fail(no());
  }
  Error Download(const Context& ctx, const DownloadInput& in) override { return download ? download(ctx, in) : no(); }
  int FileLimitOfBundlerUpload() override { return fileLimit; }
  Result<std::shared_ptr<FileInfoTree>> FileListBatch(const Context&, int64_t, ListProgress) override {
    return Fail(no());
  }
  Result<structs::EncryptKeyPair> GetEncryptKeyPair(const Context&) override { return Fail(no()); }
  Result<structs::RemoteFileInfo> GetFileInfo(const Context&, int64_t id, LibraryFile) override { return find(id); }
  Result<VerboseInfo> GetFileInfoVerbose(const Context&, int64_t id) override {
    auto f = find(id);
    if (!f) return Fail(f.error());
    return VerboseInfo{*f, {}};
  }
  Result<structs::RemoteFileInfo> GetFileInfoWithRelativePath(const Context&, int64_t parent, const structs::Path& rel,
                                                              LibraryFile) override {
    // Compares the whole relative path with the names of the direct children; it does not descend,
    // so "a/b" does not find b inside folder a.
    for (const auto& c : children[parent]) {
      if (c.Filename == rel.String()) return c;
    }
    return Fail(no());
  }
  Result<structs::RemoteFileInfo> GetFileVersionInfo(const Context&, int64_t id, int64_t, LibraryFile) override {
    // The version argument is ignored: the answer is the one record kept for the id.
    return find(id);
  }
  structs::HashMethod HashMethod() override { return structs::HashMethodMd5; }
  Result<bool> HaveSufficientPermission(const Context&, int64_t, const std::vector<std::string>&) override {
    return Fail(no());
  }
  bool IsBundlerUploadEnabled() override { return bundle; }
  bool IsCanceledError(const Error&) override { return false; }
  bool IsExistError(const Error& err) override { return Is(err, existErr); }
  bool IsNetworkError(const Error&) override { return false; }
  bool IsNoPermissionError(const Error&) override { return false; }
  bool IsNoSuchFileError(const Error&) override { return false; }
  bool IsParentNotExist(const Error&) override { return false; }
  bool IsStorageInsufficientError(const Error& err) override { return Is(err, storageErr); }
  Result<std::vector<structs::RemoteFileInfo>> List(const Context&, int64_t id, ListProgress, LibraryFile) override {
    if (!children.contains(id)) return Fail(no());
    return children[id];
  }
  Result<structs::RemoteFileInfo> Mkdir(const Context& ctx, int64_t parent, const std::string& name,
                                        LibraryFile) override {
    return mkdir ? mkdir(ctx, parent, name) : Fail(no());
  }
  Result<structs::RemoteFileInfo> Move(const Context&, int64_t, int64_t, const std::string&) override {
    return Fail(no());
  }
  Result<std::vector<structs::RemoteFileInfo>> OrganizationFileList(const Context&, int64_t, int64_t,
                                                                    CancelCheck) override {
    return Fail(no());
  }
  std::shared_ptr<sdk::v3::S3UploadAPI> RawS3UploadAPI(const Context&) override { return nullptr; }
  Error Remove(const Context&, const structs::RemotePath&) override { return no(); }
  Error SetEncryptMark(const Context&, int64_t) override { return no(); }
  Result<structs::RemoteFileInfo> Upload(const Context& ctx, const UploadInput& in) override {
    return upload ? upload(ctx, in) : Fail(no());
  }

 private:
  Result<structs::RemoteFileInfo> find(int64_t id) {
    // Checked before the lookup because operator[] on a map would add an empty record for an
    // unknown id, which would then be found as if it were real.
    if (!files.contains(id)) return Fail(no());
    return files[id];
  }
  static Error no() { return Error("stub remote: not supported"); }
};

// An account with fixed answers. The upload and download database is the one path with a value, so
// that the store lands in the test's own directory; the other paths are default ones.
class TestAccount final : public Account {
 public:
  explicit TestAccount(std::string dbFile) : dbFile_(std::move(dbFile)) {}
  structs::Path GetCommonDbPath(const std::string&) override { return {}; }
  structs::Path GetCommonDbPathOfLevelDb(const std::string&) override { return {}; }
  structs::Path GetConfigFilePath(const std::string&) override { return {}; }
  structs::ConflictResolver GetConflictResolver() override { return {}; }
  structs::Path GetFileTransferDbPath(const std::string&) override { return {}; }
  structs::Path GetFileUploadDownloadDbPath(const std::string&) override { return structs::NewPath(dbFile_); }
  structs::Path GetFolderDbPath(const std::string&) override { return {}; }
  structs::HashMethod GetHashMethod() override { return structs::HashMethodMd5; }
  std::string GetUID() override { return "1"; }
  int64_t GetUserId() override { return 1; }
  std::string GetUsername() override { return "user"; }
  Error Init() override { return {}; }
  // 1 << 30 is 1073741824, far above the default size of 10 in Create, so ordinary test tasks fit.
  // A full remote is played with storageErr instead.
  int64_t LocalFreeStorageSize(const structs::Path&) override { return 1 << 30; }
  int64_t RemoteFreeStorageSize(int64_t, bool) override { return 1 << 30; }
  sync::StorageType StorageType() override { return StorageTypeLocal; }

 private:
  std::string dbFile_;
};

// Hands out the parts the fixture put into its fields. The fields are shared pointers except
// events, and they must be filled before the manager asks for them.
class TestHolder final : public Holder {
 public:
  std::shared_ptr<sync::Account> account;
  std::shared_ptr<sync::RemoteFs> remote;
  std::shared_ptr<sync::LocalFs> local;
  std::shared_ptr<NetworkChecker> checker;
  // Not owned: it points at the fixture's events_ and is dereferenced unchecked by EventWriter, so
  // it must be set first and its target must outlive the senders.
  RecordingEvents* events = nullptr;

  std::shared_ptr<sync::Account> Account() override { return account; }
  std::shared_ptr<sdk::v3::APIv3> Api() override { return nullptr; }
  Result<std::shared_ptr<sync::CommonDb>> CommonDb() override { return Fail("none"); }
  sync::EventReader& EventReader() override { return defaultEventQueue(); }
  sync::EventSender& EventWriter() override { return *events; }
  std::string GetConfigDir() override { return ""; }
  std::string GetDbPath() override { return "db"; }
  Result<structs::Path> GetFolderDbDir() override { return Fail("none"); }
  std::shared_ptr<NetworkChecker> GetNetworkChecker() override { return checker; }
  Result<std::shared_ptr<TaskRepo>> GetTransferDb() override { return Fail("none"); }
  std::shared_ptr<interceptor::Interceptor> Interceptor() override { return nullptr; }
  std::shared_ptr<sync::LocalFs> LocalFs() override { return local; }
  std::shared_ptr<NetworkProxy> Network() override { return nullptr; }
  void Release() override {}
  std::shared_ptr<sync::RemoteFs> RemoteFs() override { return remote; }
  void SetLanguage(const std::string&) override {}
};

// Runners the test controls. A task whose id is held waits until the test
// releases it or until it is cancelled; every other one reports at once with
// its planned result (success by default).
class StubRunners {
 public:
  // A default Plan is a success with an empty remote record and no bytes. bytes is what the runner
  // adds to the direction's FinishedSize just before it reports.
  struct Plan {
    Error err;
    structs::RemoteFileInfo remote;
    int64_t bytes = 0;
  };

  // A real transferTaskBase, so cancelling, the single report and the byte counts behave as for
  // other runners; only the work is replaced. The using lines make protected members public so
  // that StubRunners can drive it from outside.
  class runner final : public transferTaskBase {
   public:
    runner(StubRunners& owner, const TransferRunnerEnv& env, const FileTransferEntity& task)
        : transferTaskBase(env.parent, task, env.living, env.clock), owner_(owner) {}
    void Run() override { owner_.run(*this); }
    using transferTaskBase::addTransferred;
    using transferTaskBase::ctx;
    using transferTaskBase::report;
    using transferTaskBase::reportBundle;

   private:
    // A plain reference: the StubRunners must outlive every runner it made, including those still
    // finishing on a pool thread.
    StubRunners& owner_;
  };

  TransferRunnerFactory Factory() {
    TransferRunnerFactory f;
    // The lambdas capture this, so the factory must not be used after this object is gone. Uploads
    // and downloads share one function; the entity's Direction is what tells them apart.
    f.upload = [this](const TransferRunnerEnv& env, const FileTransferEntity& t) { return make(env, t, {}); };
    f.download = f.upload;
    f.bundle = [this](const TransferRunnerEnv& env, const FileTransferEntity& t,
                      const std::vector<FileTransferEntity>& taken) { return make(env, t, taken); };
    return f;
  }

  void Hold(uint64_t id) {
    std::lock_guard lk(mu_);
    // Looked at when the runner waits in run, so hold the id before its task can start. The hold
    // lasts until Release: a task cancelled while held is held again on its next run.
    held_.insert(id);
  }
  void SetPlan(uint64_t id, Plan p) {
    std::lock_guard lk(mu_);
    // The plan is copied on each run, not used up, so a retried task gets the same result until
    // another plan replaces it.
    plans_[id] = std::move(p);
  }
  // Lets a held runner report its plan (or the given one).
  void Release(uint64_t id, std::optional<Plan> p = std::nullopt) {
    std::lock_guard lk(mu_);
    // The plan is stored and the hold lifted under one lock, so the woken runner cannot pass with
    // the old plan. Without p, an id that has no plan reports success.
    if (p) plans_[id] = *p;
    held_.erase(id);
    cv_.notify_all();
  }
  void WaitStarted(uint64_t id) {
    std::unique_lock lk(mu_);
    // Looks at the whole history, so it returns at once for an id that has ever started. To wait
    // for a rerun use WaitStartedTimes.
    cv_.wait(lk, [&] { return std::count(started_.begin(), started_.end(), id) > 0; });
  }
  void WaitAnyStarted() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !started_.empty(); });
  }
  void WaitStartedTimes(uint64_t id, int n) {
    std::unique_lock lk(mu_);
    // started_ holds one entry per run: after id 7 has run twice it contains 7 two times, so n = 2
    // passes and n = 3 waits.
    cv_.wait(lk, [&] { return std::count(started_.begin(), started_.end(), id) >= n; });
  }
  bool IsBuilt(uint64_t id) {
    std::lock_guard lk(mu_);
    return built_.contains(id);
  }
  void WaitBuilt(uint64_t id) {
    std::unique_lock lk(mu_);
    // Built means the factory was called; started means Run was entered, which comes later on the
    // runner's thread. A task taken into a bundle counts as built, but that bundle's start and
    // report are noted only under its first task.
    cv_.wait(lk, [&] { return built_.contains(id); });
  }
  void WaitReported(uint64_t id) {
    std::unique_lock lk(mu_);
    // An id enters reported_ after the report function has returned, so what that function did on
    // the runner's thread is finished by now. Ids are not removed, so a rerun cannot be awaited
    // this way.
    cv_.wait(lk, [&] { return reported_.contains(id); });
  }
  // The same, for at most `limit`: whether it reported.
  bool WaitReportedFor(uint64_t id, std::chrono::nanoseconds limit) {
    std::unique_lock lk(mu_);
    // Returns the predicate's value at the end, so a report arriving right at the limit still
    // counts as true.
    return cv_.wait_for(lk, limit, [&] { return reported_.contains(id); });
  }
  std::vector<uint64_t> Started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  // The bundles built: the ids each one carries, first task first.
  std::vector<std::vector<uint64_t>> Bundles() {
    std::lock_guard lk(mu_);
    return bundles_;
  }
  // The entity each runner was built with, by id (the last build).
  FileTransferEntity Built(uint64_t id) {
    std::lock_guard lk(mu_);
    return built_[id];
  }
  // The reason each runner saw at its start (empty: none).
  Error ReasonAtStart(uint64_t id) {
    std::lock_guard lk(mu_);
    // Holds the reason of the latest start; a rerun overwrites it.
    return reasonAtStart_[id];
  }

 private:
  std::shared_ptr<transferTaskBase> make(const TransferRunnerEnv& env, const FileTransferEntity& t,
                                         const std::vector<FileTransferEntity>& taken) {
    // Built before the lock is taken, so the base class sets itself up without mu_ held.
    auto r = std::make_shared<runner>(*this, env, t);
    std::lock_guard lk(mu_);
    built_[t.Id] = t;
    cv_.notify_all();
    if (!taken.empty() || bundleMode_) {
      // Task 5 built with 6 and 7 taken is recorded as {5, 6, 7}, and each of the three can be
      // read back through Built.
      std::vector<uint64_t> ids{t.Id};
      for (const auto& x : taken) {
        ids.push_back(x.Id);
        built_[x.Id] = x;
      }
      bundles_.push_back(ids);
      // Keyed by the runner's address, which is how run finds the tasks that go with it.
      taken_[r.get()] = taken;
    }
    return r;
  }

  void run(runner& r) {
    const FileTransferEntity t = r.TaskEntity();
    // Registered before the lock is taken: a runner cancelled before its
    // start runs the callback at once, on this thread.
    const uint64_t cb = r.ctx().OnCancel([this] {
      // Taking the lock before notifying closes a gap: otherwise a cancel falling between the
      // waiter's check of Done and its sleep would be lost, and the held runner would not wake.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    started_.push_back(t.Id);
    // Takes the runner's own lock while holding this mu_. That order must not be reversed:
    // transferTaskBase::Cancel frees its lock before it fires the token, whose callback takes this
    // mu_.
    reasonAtStart_[t.Id] = r.ErrUserSet();
    cv_.notify_all();
    // Two ways out: the test lifts the hold, or the token is cancelled. An id that is not held
    // passes straight through.
    cv_.wait(lk, [&] { return !held_.contains(t.Id) || r.ctx().Done(); });
    // Read after the wait, so a plan handed to Release is the one that applies.
    Plan p = plans_[t.Id];
    // The context's error fills in only where the plan has none. A held task with a planned error
    // reports that error even when cancelled, and a released one reports its plan.
    if (held_.contains(t.Id) && !p.err) p.err = r.ctx().Err();  // cancelled while held
    auto takenIt = taken_.find(&r);
    std::vector<FileTransferEntity> taken;
    if (takenIt != taken_.end()) taken = takenIt->second;
    // Unlocked before the callback is removed and the report made. The callback takes mu_ itself,
    // and the report runs outside code that may come back to this object, for instance to release
    // or build another runner.
    lk.unlock();
    r.ctx().RemoveCallback(cb);
    // Counted before the report, so the report function already sees the bytes in Transferred.
    if (p.bytes > 0) r.addTransferred(p.bytes);
    if (!taken.empty()) {
      BundleUploadResult res;
      // The plan of the first task decides for the whole bundle: each item gets its error and
      // remote record, and plans set for the taken ids are not looked at. The bundle's own Err
      // stays success, so a planned error arrives as failures of the items.
      res.Items.push_back(BundleUploadItemResult{p.err, t, 0, p.remote});
      for (const auto& x : taken) res.Items.push_back(BundleUploadItemResult{p.err, x, 0, p.remote});
      r.reportBundle(res);
    } else {
      r.report(p.remote, p.err);
    }
    lk.lock();
    reported_.insert(t.Id);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<uint64_t> held_;
  std::map<uint64_t, Plan> plans_;
  // In order of starting, one entry per run, repeats included.
  std::vector<uint64_t> started_;
  std::set<uint64_t> reported_;
  std::map<uint64_t, FileTransferEntity> built_;
  std::map<uint64_t, Error> reasonAtStart_;
  std::vector<std::vector<uint64_t>> bundles_;
  std::map<const transferTaskBase*, std::vector<FileTransferEntity>> taken_;
  bool bundleMode_ = false;
};

// Ties the stubs to one manager on a fake clock. A test sets its switches, hooks and plans, calls
// Start, adds tasks with Create, moves time with Tick and waits on events_ or runners_ for the
// effect.
class TransferManagerTest : public ::testing::Test {
 protected:
  // Only wires the holder. The manager is made by Start, so that each test can first change the
  // remote stub, the hooks and the limits.
  void SetUp() override {
    holder_->account = std::make_shared<TestAccount>(dbPath());
    holder_->remote = remote_;
    holder_->local = newLocalFs();
    holder_->checker = checker_;
    holder_->events = &events_;
  }
  void TearDown() override {
    // m_ is null when the test made no manager or has stopped it itself.
    if (m_) StopManager();
  }

  std::string dbPath() const { return dir_ / "db/file_updown_1.db"; }

  // Makes the manager on the fake clock (the dispatchers then only move
  // when the test moves the clock).
  Error Start(TransferTaskLimit limit = {2, 2}) {
    FileTransferManagerOptions opt;
    opt.clock = clock_;
    // A fixed number, so that the manager's behaviour does not depend on the machine running the
    // test.
    opt.logicalProcessors = 3;
    opt.nudgeDispatchers = nudge_;
    if (!realRunners_) opt.runners = runners_.Factory();
    opt.editor = editor_;
    // The wrapper copies the hooks when the database is opened, so failCreate_ and beforeRecord_
    // must be set before Start. Without either one, the manager opens its store in its own way.
    if (failCreate_ || beforeRecord_) {
      opt.openDb = [this](const std::string& path) -> Result<std::shared_ptr<FileTransferDB>> {
        auto db = db::newFileTransferDb(path);
        if (!db) return Fail(db.error());
        return std::shared_ptr<FileTransferDB>(std::make_shared<hookedDb>(*db, failCreate_, beforeRecord_));
      };
    }
    auto [m, err] = newFileTransferManager(holder_, nullptr, limit, opt);
    m_ = m;
    // The dispatchers' first pass happens before the test adds tasks.
    if (!err) clock_->BlockUntilSleepers(3);
    return err;
  }
  void StopManager() {
    auto q = libs::NewQueue<std::string>();
    m_->Stop(q);
    // The wait for the manager's end is this Read. A queue that yields no value gives an empty
    // string, which fails the check instead of throwing.
    EXPECT_EQ(q->Read().value_or(""), "stopped");
    // Cleared so that TearDown does not stop the same manager twice.
    m_.reset();
  }

  // A task created straight in the manager's store.
  FileTransferEntity Create(const structs::Direction& dir, uint64_t parent = 0, int64_t size = 10,
                            structs::FileType type = structs::FileTypeFile, const std::string& name = "f",
                            const std::function<void(FileTransferEntity&)>& tweak = nullptr) {
    // Bypasses the manager's own way of adding tasks, so the counters that go with a new task are
    // raised by hand further down.
    FileTransferEntity t;
    t.ParentTaskId = parent;
    t.LocalPath = dir_ / name;
    t.FileName = name;
    t.FileSize = size;
    t.Direction = dir;
    t.FileType = type;
    // A task without a parent goes under remote folder 100; a child gets -1 in place of a folder
    // id.
    t.RemoteParentFileId = parent == 0 ? 100 : -1;
    t.State = TaskStateWaiting;
    // Runs last, so it can override any default. The counters below follow the arguments, not t: a
    // FileSize changed here is stored but not added to TotalSize.
    if (tweak) tweak(t);
    // The task is in the store before its counters are raised. Idle dispatchers sleep on the fake
    // clock meanwhile, so they do not pick it up half counted.
    auto created = m_->db()->CreateTask(t);
    EXPECT_TRUE(created.has_value());
    TransferLivingData& living = m_->livingData(dir);
    (type == structs::FileTypeDirectory ? living.RemainFolders : living.RemainFiles).AddOne();
    (type == structs::FileTypeDirectory ? living.AllFolders : living.AllFiles).AddOne();
    living.TotalSize.Add(size);
    // The check above does not end the test, so a failed creation goes on with a default entity.
    return created.value_or(FileTransferEntity{});
  }

  std::vector<FileTransferEntity> List(const structs::Direction& dir, const TaskQueue& q) {
    auto l = m_->db()->ListTasks(dir, q, 0, 1000);
    EXPECT_TRUE(l.has_value());
    return l.value_or(std::vector<FileTransferEntity>{});
  }
  // The unfinished task of that id (Id 0 when it is not unfinished).
  FileTransferEntity Unfinished(const structs::Direction& dir, uint64_t id) {
    // A lookup that fails for another reason also gives the default entity, so Id 0 does not tell
    // an error from a finished task.
    return m_->db()->GetTaskFromUnfinished(FileTransferEntityRef{dir, id}).value_or(FileTransferEntity{});
  }
  bool InSuccessLog(uint64_t id) {
    // Searches uploads only; a finished download gives false.
    for (const auto& t : List(structs::DirectionUp, TaskQueueSuccess)) {
      if (t.Id == id) return true;
    }
    return false;
  }
  // Moves the clock on by one idle poll once both dispatchers and the
  // keep-alive sender wait on it, and returns when both dispatchers (and,
  // for a whole minute, the keep-alive sender) have gone round their loop
  // and wait again.
  void Tick(std::chrono::nanoseconds d = std::chrono::seconds(1)) {
    // The three sleepers are the two dispatchers and the keep-alive sender. Moving the clock
    // before all of them sleep could leave one out of this round.
    clock_->BlockUntilSleepers(3);
    // Read before the clock moves: a dispatcher may be asleep again right after Advance, and a
    // count taken then would wait for one call too many.
    const int64_t n = clock_->SleepCalls();
    clock_->Advance(d);
    // With n = 5, a tick of one second waits for call 7 and one of 60 seconds for call 8. A step
    // too short to wake both dispatchers would block here.
    clock_->BlockUntilSleepCalls(n + (d >= std::chrono::seconds(60) ? 3 : 2));
  }

  // Members are built in this order and destroyed in reverse. dir_ comes first because dataHome_
  // uses it and because the directory must outlast what keeps files in it.
  win::testsupport::TempDir dir_;
  // Points the data directory into the temporary one while the fixture lives, so code that reads
  // the variable does not touch the user's files.
  win::testsupport::ScopedEnv dataHome_{"XDG_DATA_HOME", dir_ / "data"};
  std::shared_ptr<libs::FakeClock> clock_ = std::make_shared<libs::FakeClock>();
  RecordingEvents events_;
  // Planning a run with this error makes checker_ see a broken network. It must be declared before
  // checker_, which is built from it.
  Error netErr_ = Error::Sentinel("network down");
  std::shared_ptr<FakeNetworkChecker> checker_ = std::make_shared<FakeNetworkChecker>(netErr_);
  std::shared_ptr<StubRemoteFs> remote_ = std::make_shared<StubRemoteFs>();
  std::shared_ptr<TestHolder> holder_ = std::make_shared<TestHolder>();
  StubRunners runners_;
  bool realRunners_ = false;  // the runners of the build instead of the stubs
  bool nudge_ = false;        // a runner that ends wakes its dispatcher (as in the product)
  EditorPlatform editor_;     // edit-at-local's desktop; the real one where empty
  // CreateTask fails for the tasks it names.
  std::function<bool(const FileTransferEntity&)> failCreate_;
  // Called before each write of run outcomes (ProcessTask, ProcessTasks)
  // with the ids it records.
  std::function<void(const std::vector<uint64_t>&)> beforeRecord_;

  // The real store with two places to step in: creation can be refused, and the writing of
  // outcomes can be watched or held up. Calls not overridden here go to closableTransferDb as
  // usual.
  class hookedDb final : public closableTransferDb {
   public:
    hookedDb(std::shared_ptr<FileTransferDB> inner, std::function<bool(const FileTransferEntity&)> fail,
             std::function<void(const std::vector<uint64_t>&)> beforeRecord)
        : closableTransferDb(std::move(inner)), fail_(std::move(fail)), beforeRecord_(std::move(beforeRecord)) {}
    Result<FileTransferEntity> CreateTask(FileTransferEntity task) override {
      // Refused before the inner store is touched, so nothing is written. fail_ may be empty,
      // since the wrapper is also made when only beforeRecord_ is set.
      if (fail_ && fail_(task)) return Fail("disk full");
      return closableTransferDb::CreateTask(std::move(task));
    }
    Error ProcessTask(FileTransferEntity task, const TaskResult& result) override {
      // Called on the writing thread before the write, so a hook that blocks keeps the outcome out
      // of the store while the test looks at the state in between.
      if (beforeRecord_) beforeRecord_({task.Id});
      return closableTransferDb::ProcessTask(std::move(task), result);
    }
    Error ProcessTasks(const std::vector<std::pair<FileTransferEntity, TaskResult>>& runs) override {
      // The hook gets the ids of the whole batch in one call, in the order of the runs, so a test
      // can tell one write of three outcomes from three separate writes.
      std::vector<uint64_t> ids;
      for (const auto& r : runs) ids.push_back(r.first.Id);
      if (beforeRecord_) beforeRecord_(ids);
      return closableTransferDb::ProcessTasks(runs);
    }

   private:
    std::function<bool(const FileTransferEntity&)> fail_;
    std::function<void(const std::vector<uint64_t>&)> beforeRecord_;
  };
  // Declared last so that it is released first, while the runners, events and holder it works with
  // still exist.
  std::shared_ptr<fileTransferManagerImpl> m_;
};

}  // namespace orvane::sync::transfertest
