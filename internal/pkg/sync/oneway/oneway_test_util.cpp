#include "internal/pkg/sync/oneway/oneway_test_util.h"

#include <filesystem>

#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/db/task_repo_leveldb.h"
#include "testing/fakeremote/baseline.h"

namespace orvane::sync::testutil {

using structs::NewPath;
using structs::Path;

TaskSys hookedTaskRepo::GetTaskCount(const Context& ctx, const std::function<void(TaskSys)>& progress) {
  if (onCountStart) onCountStart();
  if (countWaitsForCancel) {
    // Sleeps on the real clock, so advancing the fixture's clock does not release it; the wait is
    // tied to ctx.
    libs::RealClock()->SleepFor(ctx, std::chrono::hours(1));
  }
  return real_->GetTaskCount(ctx, progress);
}

Result<Task> hookedTaskRepo::GetOneTask(const Context& ctx) {
  // Counts down to a single failure: with 3, two calls pass, the third fails, and later calls pass
  // again because the counter rests at 0.
  if (failOneTaskAt.load() > 0 && --failOneTaskAt == 0) return Fail(Error("task store unreadable"));
  return real_->GetOneTask(ctx);
}

Result<SessionRecord> hookedTaskRepo::RestoreLastSession(uint64_t folderId) {
  if (restoreError) return Fail(restoreError);
  return real_->RestoreLastSession(folderId);
}

Error fakeFileExchange::GiveFileTo(const std::vector<int64_t>& ids) {
  std::lock_guard lk(mu_);
  // Recorded before the failure check, so refused calls show up in calls() too. With failures at
  // 2, the first two calls are refused and the third succeeds.
  calls_.push_back(ids);
  if (failures > 0) {
    --failures;
    return Error("file exchange refused");
  }
  return {};
}

std::vector<std::vector<int64_t>> fakeFileExchange::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void OneWayTest::SetUp() {
  root = tmp.path() + "/local";
  std::filesystem::create_directories(root);
  localFs = std::make_shared<fakeremote::FaultyLocalFs>(root, tmp.path() + "/trash");
  local = std::make_unique<fakeremote::LocalEditor>(root, clock);
  localFs->ExpectRulesFire(false);
  localFs->Before(fakeremote::LocalOp::List, fakeremote::Where{}, [this](const std::string&) { ++listings_; });
  openStores();
}

void OneWayTest::TearDown() {
  // The engine works through the stores, so a running pass must end before they close. A test that
  // never called Start has no engine.
  if (engine) engine->WaitPass();
  closeStores();
}

// Keeps both the raw stores and their hooked wrappers: the view gets the wrappers, while seeding
// and recordPaths use the raw store and so bypass the hooks. After a close and reopen, call
// makeView and then makeEngine, since the earlier view was given the old wrappers.
void OneWayTest::openStores() {
  auto opened = db::newMetadataDbUsingLevelDb(tmp.path() + "/meta");
  ASSERT_TRUE(opened) << opened.error().Message();
  store = *opened;
  hookedStore = std::make_shared<hookedMetadataDb>(store);
  auto t = db::newTaskRepoLevelDb(tmp.path() + "/tasks", {}, clock);
  ASSERT_TRUE(t) << t.error().Message();
  realTasks = *t;
  tasks = std::make_shared<hookedTaskRepo>(realTasks);
}

void OneWayTest::closeStores() {
  // The null checks cover an open that failed halfway.
  if (store) store->Close();
  if (realTasks) realTasks->Close();
  store.reset();
  hookedStore.reset();
  realTasks.reset();
  tasks.reset();
}

void OneWayTest::Start(structs::SyncMode m, const std::string& tree, const std::string& remoteOnly) {
  mode = m;
  auto parsed = fakeremote::ParseTree(tree);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  fakeremote::FakeRemoteOptions opt;
  opt.localFs = localFs;
  remote = std::make_shared<fakeremote::FakeRemoteFs>(*parsed, opt);
  for (const auto& [path, e] : parsed->entries) {
    // An Error converts to true when it holds a failure, hence ASSERT_FALSE.
    ASSERT_FALSE(e.dir ? local->Mkdir(path) : local->Put(path, e.content)) << path;
  }
  makeView();
  ASSERT_FALSE(fakeremote::SeedSyncedRecords(*remote, *localFs, root, *store));
  auto extra = fakeremote::ParseTree(remoteOnly);
  ASSERT_TRUE(extra);
  for (const auto& [path, e] : extra->entries) {
    // Written after the records were seeded, so these entries have no record and look like new
    // remote changes.
    ASSERT_FALSE(e.dir ? remote->Other().Mkdir(path) : remote->Other().Put(path, e.content)) << path;
  }
  remote->MarkAllReported();
  remote->ClearCalls();
  makeEngine();
}

// Copies the fixture's settings as they are now; changing mode, excludes and the like later has no
// effect until the view and engine are rebuilt.
void OneWayTest::makeView() {
  structs::SyncConfig cfg;
  cfg.FolderId = 9;
  cfg.SyncMode = mode;
  cfg.LocalPath = NewPath(root);
  cfg.RemotePath = remote->RootPath();
  cfg.RemotePermission = structs::RemotePermissionReadWriteDelete;
  cfg.DeleteFileAfterUploaded = deleteAfterUpload;
  cfg.FileEncrypt = fileEncrypt;
  cfg.ExcludePaths = excludes;
  folderHelperInput in;
  in.config = cfg;
  in.db = hookedStore;
  in.taskRepo = tasks;
  in.commonDb = common;
  in.remoteFs = remote;
  in.clock = clock;
  in.ignoreFileJudge = newIgnoreFileJudge({});
  view = newFolderHelper(std::move(in));
}

namespace {

class standInPropagator final : public copyerPropagator {
 public:
  standInPropagator(copyerPropagatorInput in, std::function<bool(const Task&, CopySession&)> onTask,
                    std::function<void(std::string)> ran, std::function<int64_t()> newId,
                    std::shared_ptr<fakeremote::FakeRemoteFs> remote, std::shared_ptr<LocalFs> localFs)
      : in_(std::move(in)),
        onTask_(std::move(onTask)),
        ran_(std::move(ran)),
        newId_(std::move(newId)),
        remote_(std::move(remote)),
        localFs_(std::move(localFs)) {}

  bool Run() override {
    while (!in_.ctx.Done()) {
      auto task = in_.taskRepo->GetOneTask(in_.ctx);
      if (!task || !task->IsValid()) return true;
      if (in_.taskRepo->MoveTaskToRunning(task->Id)) return true;
      // A false return from the hook ends the run with the task already moved to running, but with
      // no record written, no success reported and no entry in the ran list.
      if (onTask_ && !onTask_(*task, *in_.session)) return true;
      complete(*task);
      ran_(task->Meta.Instruction.String() + " " + task->Meta.Path);
    }
    return true;
  }

 private:
  // What a finished task leaves behind: its record, and in mode 3 its file
  // in the hand-off list.
  void complete(const Task& task) {
    const auto& m = task.Meta;
    const Path path = NewPath(m.Path);
    if (m.Instruction == structs::InstructionDelete) {
      (void)in_.journalRepo->DelRecord(path, true);
    } else {
      structs::DbFileInfo d;
      d.FileType = m.FileType;
      d.Path = path;
      d.Filename = m.Name;
      d.Size = m.Size;
      d.Inode = m.Inode;
      d.LocalModTime = m.LocalModTime;
      // Keeps a positive id, so 42 stays 42, while 0 draws a fresh one from the fixture's counter.
      d.FileID = m.FileID > 0 ? m.FileID : newId_();
      d.VersionID = 1;
      d.RemoteModTime = m.RemoteModTime;
      // No local file is written for a download here, so there is no real inode to record.
      if (m.Direction == structs::DirectionDown) d.Inode = 1;
      (void)in_.journalRepo->SetRecord(d);
      TaskItem item;
      item.FileID = d.FileID;
      item.FileType = m.FileType;
      in_.session->recordFileId(item);
    }
    (void)in_.taskRepo->TaskSuccess(task.Id, {});
  }

  copyerPropagatorInput in_;
  std::function<bool(const Task&, CopySession&)> onTask_;
  std::function<void(std::string)> ran_;
  std::function<int64_t()> newId_;
  std::shared_ptr<fakeremote::FakeRemoteFs> remote_;
  std::shared_ptr<LocalFs> localFs_;
};

}  // namespace

void OneWayTest::makeEngine() {
  // The old engine's callbacks use this fixture, so its pass must finish before it is replaced.
  if (engine) engine->WaitPass();
  copyerMergeEngineInput in;
  in.folderHelper = view;
  in.localFs = localFs;
  in.remoteFs = remote;
  in.eventSender = &events;
  in.fileExchange = exchange;
  in.errorHandle = [this](const Error& e) {
    std::lock_guard lk(mu_);
    errors_.push_back(e);
  };
  in.propagateDelete = propagateDelete;
  in.interceptor = interceptor;
  in.seams.clock = clock;
  in.seams.newPropagator = [this](copyerPropagatorInput pin) -> std::shared_ptr<copyerPropagator> {
    // Read when a propagator is created, as onTask is read for each task, so both can be set after
    // Start. propagateDelete and interceptor are fixed once the engine is built.
    if (propagatorFactory) return propagatorFactory(std::move(pin));
    return std::make_shared<standInPropagator>(
        std::move(pin), [this](const Task& t, CopySession& s) { return onTask ? onTask(t, s) : true; },
        [this](std::string s) {
          std::lock_guard lk(mu_);
          ran_.push_back(std::move(s));
        },
        [this] {
          std::lock_guard lk(mu_);
          return nextFileId_++;
        },
        remote, localFs);
  };
  engine = newCopyerMergeEngine(std::move(in));
  engine->RegisterStatusChangeHandle([this](const mergeEngineStatus& s) {
    std::lock_guard lk(mu_);
    statuses_.push_back(s.String());
  });
}

std::vector<std::string> OneWayTest::Pass(PathSet changed) {
  {
    // The lock is released before the merge starts: propagators take mu_ to log tasks, so holding
    // it through WaitPass would deadlock.
    std::lock_guard lk(mu_);
    ran_.clear();
  }
  engine->StartMerge(std::move(changed), true);
  engine->WaitPass();
  std::lock_guard lk(mu_);
  return ran_;
}

// Releases n sleeps one by one, where before is the sleep count already reached. With before 4 and
// n 2, it waits for the 5th sleep, advances one second, then does the same for the 6th.
void OneWayTest::WakeSleeps(int n, int64_t before) {
  for (int i = 1; i <= n; ++i) {
    clock->BlockUntilSleepCalls(before + i);
    clock->Advance(std::chrono::seconds(1));
  }
}

std::vector<Error> OneWayTest::takeErrors() {
  std::lock_guard lk(mu_);
  // Empties the list, so each call returns only what arrived since the last one; Pass does not
  // clear it.
  return std::exchange(errors_, {});
}

std::vector<std::string> OneWayTest::statuses() {
  std::lock_guard lk(mu_);
  return std::exchange(statuses_, {});
}

int OneWayTest::localListings() const { return listings_.load(); }

// Walks the records from the empty root path with a stack and sorts them, so the result does not
// depend on store order. A folder a holding b.txt gives "a/; a/b.txt".
std::string OneWayTest::recordPaths() {
  std::string out;
  std::vector<Path> pending{Path()};
  std::vector<std::string> all;
  while (!pending.empty()) {
    Path dir = pending.back();
    pending.pop_back();
    auto list = store->GetFileList(dir);
    // The failure becomes the returned text, so a comparison in a test shows it.
    if (!list) return "error: " + list.error().Message();
    for (const auto& d : *list) {
      all.push_back(d.Path.String() + (d.IsDir() ? "/" : ""));
      if (d.IsDir()) pending.push_back(d.Path);
    }
  }
  std::sort(all.begin(), all.end());
  for (const auto& p : all) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace orvane::sync::testutil
