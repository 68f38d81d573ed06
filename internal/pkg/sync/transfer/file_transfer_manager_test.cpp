#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/transfer/closable_transfer_db.h"
#include "internal/pkg/sync/transfer/transfer_test_env.h"

namespace orvane::sync::transfertest {
namespace {

using namespace std::chrono_literals;
using Duration = fileTransferManagerImpl::Duration;
const structs::Direction kUp = structs::DirectionUp;
const structs::Direction kDown = structs::DirectionDown;

// ---- restore ----

// A request whose scan a restart cut goes on with the source its progress
// names, using the tasks that source made before; the progress is read from
// its own key, or, for a request stored whole with its progress inside (as
// before it had a key of its own), from the record.
TEST_F(TransferManagerTest, AKeptRequestGoesOnAtTheSourceItsProgressNames) {
  const std::string src = dir_ / "src";
  std::filesystem::create_directories(src + "/d");
  for (const char* f : {"/a", "/d/x", "/d/y", "/c"}) win::testsupport::WriteFile(src + f, f);
  for (bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "progress inside the record" : "progress under its own key");
    std::filesystem::remove_all(dir_ / "db");
    std::filesystem::create_directories(dir_ / "db");
    {
      auto db = db::newFileTransferDb(dbPath()).value();
      auto mk = [&](const std::string& path, uint64_t parent, structs::FileType type) {
        FileTransferEntity t;
        t.Direction = kUp;
        t.LocalPath = path;
        t.ParentTaskId = parent;
        t.FileType = type;
        t.State = TaskStateWaiting;
        return db->CreateTask(t).value().Id;
      };
      const uint64_t accepted = db->NextTaskId().value();
      // Source 0 was scanned; source 1 had made its folder and one file.
      mk(src + "/a", 0, structs::FileTypeFile);
      const uint64_t floor = db->NextTaskId().value();
      const uint64_t d = mk(src + "/d", 0, structs::FileTypeDirectory);
      mk(src + "/d/x", d, structs::FileTypeFile);
      Json record{{"Direction", "up"},
                  {"Src", Json::array()},
                  {"Dest", Json{{"Path", ""}, {"RemoteFileId", 0}, {"IsLibraryFile", false}}},
                  {"EncryptScheme", ""},
                  {"NextSource", inside ? 1 : 0},
                  {"SourceFloor", inside ? floor : accepted}};
      for (const char* f : {"/a", "/d", "/c"}) {
        record["Src"].push_back(
            Json{{"Path", src + f}, {"RemoteFileId", 0}, {"VersionId", 0}, {"IsLibraryFile", false}});
      }
      ASSERT_FALSE(db->StoreScanSession(accepted, EncodeJson(record)));
      if (!inside) {
        ASSERT_FALSE(db->StoreScanProgress(accepted, EncodeJson(Json{{"NextSource", 1}, {"SourceFloor", floor}})));
      }
      db->Close();
    }
    // Every task the resumed scan makes is seen as it is made.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> made;
    failCreate_ = [&](const FileTransferEntity& t) {
      std::lock_guard lk(mu);
      made.push_back(t.LocalPath);
      cv.notify_all();
      return false;
    };
    ASSERT_FALSE(Start());
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return std::find(made.begin(), made.end(), src + "/c") != made.end(); });
    }
    StopManager();  // waits for the scan's last step
    EXPECT_EQ(made, (std::vector<std::string>{src + "/d/y", src + "/c"}));
    failCreate_ = nullptr;
  }
}

TEST_F(TransferManagerTest, RestoreAfterRestart) {
  FileTransferEntity running, failed, paused, downPaused;
  {
    std::filesystem::create_directories(dir_ / "db");
    auto db = db::newFileTransferDb(dbPath());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto mk = [&](const structs::Direction& d, int64_t size) {
      FileTransferEntity t;
      t.Direction = d;
      t.FileSize = size;
      t.State = TaskStateWaiting;
      t.RemoteParentFileId = 100;
      return (*db)->CreateTask(t).value();
    };
    running = mk(kUp, 10);
    failed = mk(kUp, 20);
    paused = mk(kUp, 30);
    downPaused = mk(kDown, 40);
    ASSERT_FALSE((*db)->MarkTaskRunning(running.ToRef()));
    ASSERT_FALSE((*db)->MarkTaskRunning(failed.ToRef()));
    ASSERT_FALSE((*db)->ProcessTask(failed, TaskResult{TaskStateFail, "boom", {}}));
    ASSERT_TRUE((*db)->PauseTask(paused.ToRef()).has_value());
    ASSERT_TRUE((*db)->PauseTask(downPaused.ToRef()).has_value());
    (*db)->Close();
  }
  runners_.Hold(running.Id);
  runners_.Hold(failed.Id);
  ASSERT_FALSE(Start());
  // The up direction has waiting tasks again: it runs, and its first
  // dispatcher pass takes the formerly running and the formerly failed task.
  EXPECT_EQ(m_->livingData(kUp).State(), FileTransferStateRunning);
  EXPECT_EQ(m_->livingData(kUp).RemainFiles.Get(), 3);
  EXPECT_EQ(m_->livingData(kUp).TotalSize.Get(), 60);
  // Everything left downwards is paused: the direction starts paused.
  EXPECT_EQ(m_->livingData(kDown).State(), FileTransferStatePaused);
  EXPECT_EQ(m_->livingData(kDown).RemainFiles.Get(), 1);
  runners_.WaitStarted(running.Id);
  runners_.WaitStarted(failed.Id);
  EXPECT_EQ(Unfinished(kUp, paused.Id).State, TaskStatePaused);
  runners_.Release(running.Id);
  runners_.Release(failed.Id);
  events_.WaitForTaskState(running.Id, "success");
  events_.WaitForTaskState(failed.Id, "success");
}

TEST_F(TransferManagerTest, StopMidRunLeavesRunningTaskForTheNextStart) {
  ASSERT_FALSE(Start());
  FileTransferEntity t = Create(kUp);
  runners_.Hold(t.Id);
  ASSERT_EQ(m_->doUploadTask(t), Duration::zero());
  runners_.WaitStarted(t.Id);

  // The stop cancels the runner and waits for it; its report comes while
  // the manager stops, so nothing is recorded and the store is closed only
  // after it.
  auto q1 = libs::NewQueue<std::string>();
  auto q2 = libs::NewQueue<std::string>();
  m_->Stop(q1);
  m_->Stop(q2);
  EXPECT_EQ(q1->Read().value_or(""), "stopped");
  EXPECT_EQ(q2->Read().value_or(""), "stopped");
  EXPECT_EQ(m_->Status(), FileTransferManagerStateStopped);
  runners_.WaitReported(t.Id);
  EXPECT_EQ(q1->Size(), 0u) << "answered once";
  auto q3 = libs::NewQueue<std::string>();
  m_->Stop(q3);
  EXPECT_EQ(q3->Read().value_or(""), "stopped") << "a stopped manager answers at once";
  EXPECT_TRUE(events_.StatesOf(t.Id) == std::vector<std::string>{"running"}) << "no outcome event after stop";
  // Every store call after the close is an error, not a use of a closed engine.
  EXPECT_TRUE(Is(m_->db()->GetOneWaitingUploadTask().error(), ErrTransferDbClosed));
  EXPECT_TRUE(Is(m_->StartAllTask(kUp), ErrTransferDbClosed));
  m_.reset();

  runners_.Release(t.Id, StubRunners::Plan{});
  ASSERT_FALSE(Start());
  runners_.WaitStartedTimes(t.Id, 2);
  events_.WaitForTaskState(t.Id, "success");
  EXPECT_TRUE(InSuccessLog(t.Id));
}

// ---- dispatch ----

struct ParentCase {
  const char* name;
  std::function<void(fileTransferManagerImpl&, FileTransferEntity&)> parent;
  Duration wait;
  TaskState childState;  // in the store afterwards; empty: dispatched
  const char* childMsg;
};

void PrintTo(const ParentCase& c, std::ostream* os) { *os << c.name; }

class ParentRules : public TransferManagerTest, public ::testing::WithParamInterface<ParentCase> {};

TEST_P(ParentRules, ChildOfParent) {
  const ParentCase& c = GetParam();
  ASSERT_FALSE(Start());
  FileTransferEntity parent = Create(kUp, 0, 0, structs::FileTypeDirectory, "dir");
  FileTransferEntity child = Create(kUp, parent.Id, 5, structs::FileTypeFile, "dir/f");
  runners_.Hold(parent.Id);
  c.parent(*m_, parent);
  EXPECT_EQ(m_->doUploadTask(child), c.wait);
  if (c.childState.empty()) {
    runners_.WaitStarted(child.Id);
    EXPECT_EQ(runners_.Built(child.Id).RemoteParentFileId, 777) << "the parent's remote folder";
    return;
  }
  FileTransferEntity stored = Unfinished(kUp, child.Id);
  EXPECT_EQ(stored.State, c.childState);
  EXPECT_EQ(stored.Msg, i18n::Tr(c.childMsg));
}

// Records n failed runs of the task (the store counts each one).
void failTimes(fileTransferManagerImpl& m, FileTransferEntity t, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(m.db()->MarkTaskRunning(t.ToRef()));
    ASSERT_FALSE(m.db()->ProcessTask(t, TaskResult{TaskStateFail, "mkdir failed", {}}));
    const int64_t parentId = t.RemoteParentFileId;
    t = m.db()->GetTaskFromUnfinished(t.ToRef()).value();
    ASSERT_EQ(t.Retry, i + 1);
    ASSERT_EQ(t.RemoteParentFileId, parentId);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParentRules,
    ::testing::Values(
        ParentCase{"Running",
                   [](fileTransferManagerImpl& m, FileTransferEntity& p) {
                     ASSERT_EQ(m.doUploadTask(p), Duration::zero());
                   },
                   1s, TaskStateWaiting, ""},
        ParentCase{"Succeeded",
                   [](fileTransferManagerImpl& m, FileTransferEntity& p) {
                     structs::RemoteFileInfo r;
                     r.FileID = 777;
                     ASSERT_FALSE(m.db()->ProcessTask(p, TaskResult{TaskStateSuccess, "", r}));
                   },
                   Duration::zero(), TaskState{}, ""},
        ParentCase{"Missing",
                   [](fileTransferManagerImpl& m, FileTransferEntity& p) {
                     ASSERT_TRUE(m.db()->DelTask(p.ToRef()).has_value());
                   },
                   1ms, TaskStateFail, "父任务未找到"},
        ParentCase{"Paused",
                   [](fileTransferManagerImpl& m, FileTransferEntity& p) {
                     // Pausing a folder pauses its children too; the child
                     // here was taken from the queue before that.
                     FileTransferEntity alone = p;
                     ASSERT_FALSE(m.db()->MarkTaskRunning(alone.ToRef()));
                     ASSERT_FALSE(m.db()->ProcessTask(alone, TaskResult{TaskStatePaused, "", {}}));
                   },
                   1ms, TaskStatePaused, "父任务已暂停"},
        ParentCase{"FailedFiveTimes",
                   [](fileTransferManagerImpl& m, FileTransferEntity& p) { failTimes(m, p, 5); },
                   1ms, TaskStateFail, "父目录创建失败"},
        ParentCase{"FailedWithoutRemoteParent",
                   [](fileTransferManagerImpl& m, FileTransferEntity& p) {
                     FileTransferEntity orphan = p;
                     orphan.RemoteParentFileId = -1;
                     failTimes(m, orphan, 1);
                   },
                   1ms, TaskStateFail, "父目录创建失败"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferManagerTest, FailedParentIsRetriedBeforeItsChildren) {
  ASSERT_FALSE(Start());
  FileTransferEntity parent = Create(kUp, 0, 0, structs::FileTypeDirectory, "dir");
  FileTransferEntity child = Create(kUp, parent.Id, 5, structs::FileTypeFile, "dir/f");
  failTimes(*m_, parent, 4);
  EXPECT_EQ(m_->doUploadTask(child), 1ms);
  FileTransferEntity p = Unfinished(kUp, parent.Id);
  EXPECT_EQ(p.State, TaskStateWaiting);
  EXPECT_EQ(p.Retry, 5);
  EXPECT_TRUE(runners_.Started().empty());
}

TEST_F(TransferManagerTest, ChildWaitsWhileParentRunsAndBlocksTheQueue) {
  ASSERT_FALSE(Start());
  FileTransferEntity parent = Create(kUp, 0, 0, structs::FileTypeDirectory, "dir");
  FileTransferEntity child = Create(kUp, parent.Id, 5, structs::FileTypeFile, "dir/f");
  FileTransferEntity other = Create(kUp, 0, 5, structs::FileTypeFile, "other");
  runners_.Hold(parent.Id);
  Tick();
  runners_.WaitStarted(parent.Id);
  Tick();
  Tick();
  EXPECT_EQ(runners_.Started(), std::vector<uint64_t>{parent.Id}) << "the child holds the queue behind it";

  structs::RemoteFileInfo made;
  made.FileID = 777;
  runners_.Release(parent.Id, StubRunners::Plan{{}, made, 0});
  events_.WaitForTaskState(parent.Id, "success");
  runners_.WaitReported(parent.Id);
  // The running table drops the parent right after its report; the
  // dispatcher then sends out the child, and the sibling behind it.
  while (!runners_.IsBuilt(child.Id) || !runners_.IsBuilt(other.Id)) Tick();
  runners_.WaitStarted(child.Id);
  runners_.WaitStarted(other.Id);
  EXPECT_EQ(runners_.Started().size(), 3u);
  EXPECT_EQ(runners_.Built(child.Id).RemoteParentFileId, 777);
}

// Downloads fill every free slot in one turn, in the waiting order and never
// past the pool's limit; a child taken in the same turn as its parent
// folder's task waits for it, and so does every task behind the child.
TEST_F(TransferManagerTest, DownloadsFillTheFreeSlotsButAChildWaitsForItsFolder) {
  ASSERT_FALSE(Start({2, 3}));
  FileTransferEntity dir = Create(kDown, 0, 0, structs::FileTypeDirectory, "dir");
  FileTransferEntity child = Create(kDown, dir.Id, 5, structs::FileTypeFile, "dir/f");
  std::vector<FileTransferEntity> files;
  for (int i = 0; i < 4; ++i) files.push_back(Create(kDown, 0, 5, structs::FileTypeFile, "f" + std::to_string(i)));
  runners_.Hold(dir.Id);
  runners_.Hold(child.Id);
  for (const auto& f : files) runners_.Hold(f.Id);
  Tick();
  runners_.WaitStarted(dir.Id);
  Tick();
  Tick();
  EXPECT_EQ(runners_.Started(), std::vector<uint64_t>{dir.Id}) << "the child holds the queue behind it";

  runners_.Release(dir.Id);
  events_.WaitForTaskState(dir.Id, "success");
  while (!runners_.IsBuilt(files[1].Id)) Tick();
  runners_.WaitStarted(child.Id);
  runners_.WaitStarted(files[0].Id);
  runners_.WaitStarted(files[1].Id);
  Tick();
  Tick();
  EXPECT_EQ(runners_.Started().size(), 4u) << "three slots: the others wait";
  EXPECT_TRUE(runners_.IsBuilt(files[3].Id)) << "queued for the next free slot";

  // The slot whose download ends goes on with the queue at once, without
  // the dispatcher (which moves only with the clock here).
  const auto now = clock_->Now();
  runners_.Release(child.Id);
  runners_.WaitStarted(files[2].Id);
  EXPECT_EQ(runners_.Started().size(), 5u);
  EXPECT_EQ(clock_->Now(), now);
  for (const auto& f : files) runners_.Release(f.Id);
  for (const auto& f : files) events_.WaitForTaskState(f.Id, "success");
}

// Downloads queued for a slot do not start once the manager stops: still
// marked running in the store, they wait again at the next start.
TEST_F(TransferManagerTest, DownloadsQueuedAtTheStopWaitForTheNextStart) {
  ASSERT_FALSE(Start({2, 1}));
  FileTransferEntity a = Create(kDown, 0, 5, structs::FileTypeFile, "a");
  FileTransferEntity b = Create(kDown, 0, 5, structs::FileTypeFile, "b");
  runners_.Hold(a.Id);
  Tick();
  runners_.WaitStarted(a.Id);
  ASSERT_TRUE(runners_.IsBuilt(b.Id)) << "queued for the one slot";
  StopManager();  // cancels the runner of a and waits for it
  EXPECT_EQ(runners_.Started(), std::vector<uint64_t>{a.Id});

  runners_.Release(a.Id, StubRunners::Plan{});
  ASSERT_FALSE(Start({2, 1}));
  Tick();
  for (const auto& t : {a, b}) events_.WaitForTaskState(t.Id, "success");
  EXPECT_EQ(runners_.Started(), (std::vector<uint64_t>{a.Id, a.Id, b.Id}));
}

// A runner whose file has arrived goes on with the next download while the
// store still writes its success; until the write the task stays running
// (in the store and in the running table). A stop then writes what was
// handed over before the store closes.
TEST_F(TransferManagerTest, ARunnerGoesOnWhileItsSuccessIsWritten) {
  std::promise<void> entered, open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<bool> first = true;
  beforeRecord_ = [&](const std::vector<uint64_t>&) {
    if (!first.exchange(false)) return;
    entered.set_value();
    gate.wait_for(std::chrono::seconds(30));
  };
  ASSERT_FALSE(Start({2, 1}));
  FileTransferEntity a = Create(kDown, 0, 5, structs::FileTypeFile, "a");
  FileTransferEntity b = Create(kDown, 0, 5, structs::FileTypeFile, "b");
  Tick();
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(runners_.WaitReportedFor(b.Id, 10s)) << "the one slot goes on with b while a's success is written";
  EXPECT_EQ(Unfinished(kDown, a.Id).Id, a.Id) << "not yet written";
  EXPECT_EQ(events_.StatesOf(a.Id), std::vector<std::string>{"running"}) << "announced only once written";
  auto running = m_->ListTask(kDown, TaskQueueRunning, 0, 10);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->TaskList.size(), 2u) << "a and b count as running until written";

  auto q = libs::NewQueue<std::string>();
  m_->Stop(q);
  open.set_value();
  EXPECT_EQ(q->Read().value_or(""), "stopped");
  m_.reset();
  auto reopened = db::newFileTransferDb(dbPath()).value();
  std::vector<uint64_t> logged;
  const std::vector<FileTransferEntity> log = reopened->ListTasks(kDown, TaskQueueSuccess, 0, 10).value();
  for (const auto& t : log) logged.push_back(t.Id);
  EXPECT_EQ(logged, (std::vector<uint64_t>{b.Id, a.Id}));
  EXPECT_TRUE(reopened->ListTasks(kDown, TaskQueueRunning, 0, 10).value().empty());
  reopened->Close();
}

// As in the product: the end of a runner wakes the dispatcher, so the child
// that waited for its folder starts without another turn of the clock.
TEST_F(TransferManagerTest, AnEndedRunnerWakesTheDispatcherAtOnce) {
  nudge_ = true;
  ASSERT_FALSE(Start());
  FileTransferEntity parent = Create(kUp, 0, 0, structs::FileTypeDirectory, "dir");
  FileTransferEntity child = Create(kUp, parent.Id, 5, structs::FileTypeFile, "dir/f");
  runners_.Hold(parent.Id);
  Tick();
  runners_.WaitStarted(parent.Id);
  Tick();  // the child meets its running parent and waits a second
  const auto now = clock_->Now();
  structs::RemoteFileInfo made;
  made.FileID = 777;
  runners_.Release(parent.Id, StubRunners::Plan{{}, made, 0});
  runners_.WaitStarted(child.Id);
  EXPECT_EQ(clock_->Now(), now);
  EXPECT_EQ(runners_.Built(child.Id).RemoteParentFileId, 777);
}

// A request to upload `src` into the remote folder 100, which the remote
// file system stub then holds.
FileTransferRequest uploadInto100(StubRemoteFs& remote, const std::string& src) {
  structs::RemoteFileInfo dest;
  dest.FileID = 100;
  dest.Path = structs::NewPath("/dest");
  dest.Filename = "dest";
  dest.FileType = structs::FileTypeDirectory;
  remote.files[100] = dest;
  FileTransferRequest r;
  r.Src.push_back(TransferFileSource{src, 0, 0, false});
  r.Dest.RemoteFileId = 100;
  return r;
}

// A request whose scan has ended is dispatched at once, not at the end of
// the dispatcher's idle wait.
TEST_F(TransferManagerTest, AScannedRequestIsDispatchedAtOnce) {
  nudge_ = true;
  ASSERT_FALSE(Start());
  Tick();  // the dispatcher has found nothing and waits
  win::testsupport::WriteFile(dir_ / "one.txt", "payload");
  const auto now = clock_->Now();
  ASSERT_FALSE(m_->UploadFiles(uploadInto100(*remote_, dir_ / "one.txt")));
  runners_.WaitAnyStarted();
  EXPECT_EQ(clock_->Now(), now);
}

// A download is dispatched as soon as its scan has stored it, not at the
// end of the dispatcher's idle wait: the runners are busy from the first
// task of a large request on, while its scan goes on.
TEST_F(TransferManagerTest, ADownloadStartsWhileItsScanGoesOn) {
  nudge_ = true;
  std::atomic<int> created = 0;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  failCreate_ = [&](const FileTransferEntity&) {
    // Held for long enough that only a wake-up can start a download first.
    if (++created == 3) gate.wait_for(std::chrono::seconds(30));
    return false;
  };
  structs::RemoteFileInfo folder;
  folder.FileID = 200;
  folder.Filename = "dl";
  folder.Path = structs::NewPath("/dl");
  folder.FileType = structs::FileTypeDirectory;
  remote_->files[200] = folder;
  for (int i = 0; i < 4; ++i) {
    structs::RemoteFileInfo f;
    f.FileID = 201 + i;
    f.ParentFileID = 200;
    f.Filename = "f" + std::to_string(i);
    f.Path = structs::NewPath("/dl/" + f.Filename);
    f.FileType = structs::FileTypeFile;
    f.Size = 1;
    f.VersionID = 1;
    remote_->children[200].push_back(f);
  }
  ASSERT_FALSE(Start());
  Tick();  // the dispatcher has found nothing and waits
  std::filesystem::create_directories(dir_ / "dest");
  const auto now = clock_->Now();
  FileTransferRequest r;
  r.Src.push_back(TransferFileSource{"", 200, 0, false});
  r.Dest.Path = dir_ / "dest";
  ASSERT_FALSE(m_->DownloadFiles(r));
  runners_.WaitAnyStarted();
  EXPECT_EQ(created.load(), 3) << "the scan is still held";
  EXPECT_EQ(clock_->Now(), now);
  open.set_value();
  StopManager();  // the scan ends before the gate it may wait on goes away
}

// While a large request is still being scanned, each bundle's worth of
// stored tasks wakes the upload dispatcher: the first bundle starts, full,
// while the scan is held at the task after it.
TEST_F(TransferManagerTest, TheFirstBundleStartsWhileTheScanGoesOn) {
  nudge_ = true;
  remote_->bundle = true;
  remote_->fileLimit = 2;  // a bundle: its first task and 2 more
  std::atomic<int> created = 0;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  failCreate_ = [&](const FileTransferEntity&) {
    // Held for long enough that only a wake-up can start the bundle first.
    if (++created == 4) gate.wait_for(std::chrono::seconds(30));
    return false;
  };
  ASSERT_FALSE(Start());
  Tick();  // the dispatcher has found nothing and waits
  std::filesystem::create_directories(dir_ / "src");
  for (int i = 0; i < 6; ++i) win::testsupport::WriteFile(dir_ / ("src/f" + std::to_string(i)), "x");
  const auto now = clock_->Now();
  ASSERT_FALSE(m_->UploadFiles(uploadInto100(*remote_, dir_ / "src")));
  runners_.WaitAnyStarted();
  EXPECT_EQ(created.load(), 4) << "the scan is still held";
  open.set_value();
  ASSERT_FALSE(runners_.Bundles().empty());
  EXPECT_EQ(runners_.Bundles().front().size(), 3u) << "the folder and its first two files";
  EXPECT_EQ(clock_->Now(), now);
  StopManager();  // the scan ends before the gate it may wait on goes away
}

TEST_F(TransferManagerTest, BundleRuleAtOneHundredMiB) {
  remote_->bundle = true;
  ASSERT_FALSE(Start());
  struct Case {
    int64_t size;
    std::string scheme;
    bool library;
    bool bundled;
  };
  for (const Case& c : {Case{104857600, "", false, false}, Case{104857599, "", false, true},
                        Case{10, "ETF", false, false}, Case{10, "", true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << c.scheme << " " << c.library);
    FileTransferEntity t;
    t.Direction = kUp;
    t.FileSize = c.size;
    t.EncryptScheme = c.scheme;
    t.IsLibraryFile = c.library;
    t.RemoteParentFileId = 100;
    t.State = TaskStateWaiting;
    t = m_->db()->CreateTask(t).value();
    // A sibling folder (size 0) always fits beside the file.
    FileTransferEntity dir = Create(kUp, 0, 0, structs::FileTypeDirectory, "d");
    const size_t before = runners_.Bundles().size();
    ASSERT_EQ(m_->doUploadTask(t), Duration::zero());
    runners_.WaitReported(t.Id);
    if (c.bundled) {
      ASSERT_EQ(runners_.Bundles().size(), before + 1);
      EXPECT_EQ(runners_.Bundles().back(), (std::vector<uint64_t>{t.Id, dir.Id}));
      EXPECT_EQ(runners_.Built(dir.Id).Msg, i18n::Tr("打包上传"));
      events_.WaitForTaskState(dir.Id, "success");
    } else {
      EXPECT_EQ(runners_.Bundles().size(), before);
      EXPECT_EQ(Unfinished(kUp, dir.Id).State, TaskStateWaiting) << "the sibling stays queued";
      ASSERT_FALSE(m_->DeleteTask(dir.Id, kUp));
    }
  }
}

// A bundle's results reach the store in one write, before any member's
// new state is announced: whoever hears of one member's success finds the
// whole bundle recorded.
TEST_F(TransferManagerTest, ABundleIsStoredWholeBeforeAnyMemberIsAnnounced) {
  remote_->bundle = true;
  std::vector<uint64_t> members;
  std::mutex mu;
  std::vector<bool> wholeAtEachSuccess;
  events_.onSend = [&](const Event& e) {
    const Json& d = e.Detail;
    if (e.EventType != EventFileTransfer || !d.contains("TaskDetail") || d["TaskDetail"]["TaskState"] != "success") {
      return;
    }
    bool whole = true;
    for (uint64_t id : members) whole = whole && InSuccessLog(id);
    std::lock_guard lk(mu);
    wholeAtEachSuccess.push_back(whole);
  };
  ASSERT_FALSE(Start());
  for (const char* name : {"a", "b", "c"}) members.push_back(Create(kUp, 0, 10, structs::FileTypeFile, name).Id);
  ASSERT_EQ(m_->doUploadTask(Unfinished(kUp, members[0])), Duration::zero());
  runners_.WaitReported(members[0]);
  ASSERT_EQ(runners_.Bundles().size(), 1u);
  StopManager();
  EXPECT_EQ(wholeAtEachSuccess, std::vector<bool>(3, true));
}

// A failed bundle is one failed run: it counts once toward a broken
// network, and the bytes it sent leave the finished size, so that its retry
// never shows more than everything.
TEST_F(TransferManagerTest, AFailedBundleCountsOnceAndTakesItsBytesBack) {
  remote_->bundle = true;
  ASSERT_FALSE(Start());
  FileTransferEntity a = Create(kUp, 0, 10, structs::FileTypeFile, "a");
  FileTransferEntity b = Create(kUp, 0, 20, structs::FileTypeFile, "b");
  FileTransferEntity c = Create(kUp, 0, 30, structs::FileTypeFile, "c");
  runners_.SetPlan(a.Id, StubRunners::Plan{Error("storage down"), {}, 60});
  ASSERT_EQ(m_->doUploadTask(a), Duration::zero());
  runners_.WaitReported(a.Id);
  ASSERT_EQ(runners_.Bundles().back(), (std::vector<uint64_t>{a.Id, b.Id, c.Id}));
  for (const auto& t : {a, b, c}) EXPECT_EQ(Unfinished(kUp, t.Id).State, TaskStateFail);
  EXPECT_EQ(checker_->failures.load(), 1);
  EXPECT_EQ(m_->livingData(kUp).FinishedSize.Get(), 0);

  // Whatever the counters hold, the detail shows neither more than
  // everything nor less than nothing.
  m_->livingData(kUp).FinishedSize.Set(500);
  EXPECT_EQ(m_->livingData(kUp).Detail().FinishedSize, 60);
  EXPECT_EQ(m_->livingData(kUp).Detail().Progress, 100);
  m_->livingData(kUp).FinishedSize.Set(-5);
  EXPECT_EQ(m_->livingData(kUp).Detail().Progress, 0);
}

TEST_F(TransferManagerTest, HighPriorityRunsWhilePausedAndPastAFullPool) {
  ASSERT_FALSE(Start({1, 1}));
  for (const structs::Direction& d : {kUp, kDown}) {
    SCOPED_TRACE(d.String());
    FileTransferEntity first = Create(d);
    FileTransferEntity normal = Create(d);
    FileTransferEntity urgent = Create(d);
    urgent.HighPriority = true;
    runners_.Hold(first.Id);
    runners_.Hold(urgent.Id);
    auto dispatch = [&](const FileTransferEntity& t) {
      return d == kUp ? m_->doUploadTask(t) : m_->doDownloadTask(t);
    };
    ASSERT_EQ(dispatch(first), Duration::zero());
    runners_.WaitStarted(first.Id);  // the pool of one is full
    m_->livingData(d).SetState(FileTransferStatePaused);
    EXPECT_EQ(dispatch(normal), 1s);
    ASSERT_EQ(dispatch(urgent), Duration::zero());
    runners_.WaitStarted(urgent.Id);
    EXPECT_FALSE(runners_.ReasonAtStart(urgent.Id)) << "not paused by the pool runner";
    runners_.Release(first.Id);
    runners_.Release(urgent.Id);
    events_.WaitForTaskState(urgent.Id, "success");
    events_.WaitForTaskState(first.Id, "success");
    m_->livingData(d).SetState(FileTransferStateRunning);
  }
}

TEST_F(TransferManagerTest, KeepAliveReportsDirectionsWithRunningTasks) {
  ASSERT_FALSE(Start());
  FileTransferEntity t = Create(kDown);
  runners_.Hold(t.Id);
  ASSERT_EQ(m_->doDownloadTask(t), Duration::zero());
  runners_.WaitStarted(t.Id);
  Tick(60s);
  auto status = events_.Of(EventFileTransferStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Detail["Direction"], "down");
  EXPECT_FALSE(status[0].Detail.contains("TaskDetail"));
  runners_.Release(t.Id);
}

// ---- outcomes ----

TEST_F(TransferManagerTest, OutcomeTable) {
  ASSERT_FALSE(Start());
  const Error other("upload refused");
  struct Case {
    const char* name;
    std::function<void(uint64_t)> act;  // with the runner held
    Error reported;
    TaskState stored;
    std::string storedMsg;
    std::string eventState;
  };
  std::vector<Case> cases = {
      {"success", nullptr, {}, TaskStateSuccess, "", "success"},
      {"error", nullptr, other, TaskStateFail, "upload refused", "fail"},
      {"stopped by hand", [&](uint64_t id) { ASSERT_FALSE(m_->StopTask(id, kUp)); }, {}, TaskStatePaused,
       i18n::Tr("手动暂停"), "paused"},
      // The reason given from outside wins over what the runner reports.
      {"reason wins", [&](uint64_t id) { ASSERT_FALSE(m_->StopTask(id, kUp)); }, other, TaskStatePaused,
       i18n::Tr("手动暂停"), "paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileTransferEntity t = Create(kUp, 0, 100);
    runners_.Hold(t.Id);
    runners_.SetPlan(t.Id, StubRunners::Plan{c.reported, {}, 40});
    ASSERT_EQ(m_->doUploadTask(t), Duration::zero());
    runners_.WaitStarted(t.Id);
    const int64_t finishedBefore = m_->livingData(kUp).FinishedSize.Get();
    if (c.act) {
      c.act(t.Id);
      runners_.Release(t.Id, StubRunners::Plan{c.reported, {}, 40});
    } else {
      runners_.Release(t.Id);
    }
    events_.WaitForTaskState(t.Id, c.eventState);
    if (c.stored == TaskStateSuccess) {
      EXPECT_TRUE(InSuccessLog(t.Id));
    } else {
      FileTransferEntity s = Unfinished(kUp, t.Id);
      EXPECT_EQ(s.State, c.stored);
      EXPECT_EQ(s.Msg, c.storedMsg);
      EXPECT_EQ(s.Retry, 1);
      EXPECT_EQ(m_->livingData(kUp).FinishedSize.Get(), finishedBefore) << "a failed run's bytes leave the total";
    }
  }
}

TEST_F(TransferManagerTest, DeletedRunRemovesTaskAndDescendants) {
  ASSERT_FALSE(Start());
  FileTransferEntity dir = Create(kDown, 0, 0, structs::FileTypeDirectory, "d");
  FileTransferEntity child = Create(kDown, dir.Id, 7, structs::FileTypeFile, "d/f");
  runners_.Hold(dir.Id);
  ASSERT_EQ(m_->doDownloadTask(dir), Duration::zero());
  runners_.WaitStarted(dir.Id);
  ASSERT_FALSE(m_->DeleteTask(dir.Id, kDown));
  runners_.Release(dir.Id);  // reports success; the delete wins
  events_.WaitForTaskState(dir.Id, "deleted");
  events_.WaitForTaskState(child.Id, "deleted");
  runners_.WaitReported(dir.Id);
  EXPECT_EQ(Unfinished(kDown, dir.Id).Id, 0u);
  EXPECT_EQ(Unfinished(kDown, child.Id).Id, 0u);
  EXPECT_EQ(events_.StatesOf(dir.Id), (std::vector<std::string>{"running", "deleted"}));
  EXPECT_EQ(m_->livingData(kDown).RemainFiles.Get(), 0);
  EXPECT_EQ(m_->livingData(kDown).RemainFolders.Get(), 0);
}

TEST_F(TransferManagerTest, NetworkBreakPausesBothDirectionsAndRecoveryResumes) {
  ASSERT_FALSE(Start());
  FileTransferEntity up = Create(kUp);
  FileTransferEntity down = Create(kDown);
  FileTransferEntity waitingDown = Create(kDown);
  runners_.Hold(up.Id);
  runners_.Hold(down.Id);
  ASSERT_EQ(m_->doUploadTask(up), Duration::zero());
  ASSERT_EQ(m_->doDownloadTask(down), Duration::zero());
  runners_.WaitStarted(up.Id);
  runners_.WaitStarted(down.Id);

  runners_.Release(up.Id, StubRunners::Plan{Error::Wrap(netErr_, "dial"), {}, 0});
  // The download is cancelled for the break and ends "fail" with no message.
  events_.WaitForTaskState(down.Id, "fail");
  runners_.WaitReported(up.Id);
  for (const structs::Direction& d : {kUp, kDown}) {
    EXPECT_EQ(m_->livingData(d).State(), FileTransferStatePaused);
    EXPECT_TRUE(m_->livingData(d).PauseByBrokenNetwork());
    EXPECT_EQ(m_->livingData(d).Msg(), i18n::TrFmt("网络异常: %v", "dial: network down"));
  }
  EXPECT_EQ(Unfinished(kDown, down.Id).Msg, "");
  EXPECT_EQ(Unfinished(kDown, down.Id).State, TaskStateFail);
  EXPECT_EQ(Unfinished(kDown, waitingDown.Id).State, TaskStateWaiting) << "nothing persisted for the pause";

  checker_->Recover();
  for (const structs::Direction& d : {kUp, kDown}) {
    EXPECT_EQ(m_->livingData(d).State(), FileTransferStateRunning);
    EXPECT_FALSE(m_->livingData(d).PauseByBrokenNetwork());
    EXPECT_EQ(m_->livingData(d).Msg(), i18n::TrFmt("网络异常: %v", "dial: network down")) << "the text stays";
  }
  EXPECT_EQ(Unfinished(kUp, up.Id).State, TaskStateWaiting);
  EXPECT_EQ(Unfinished(kDown, down.Id).State, TaskStateWaiting);
}

TEST_F(TransferManagerTest, ThrottledScanEventsDropWithin500ms) {
  ASSERT_FALSE(Start());
  auto send = m_->throttleMessageSender();
  auto other = m_->throttleMessageSender();
  auto ev = [](int n) { return Event{EventFileTransferScanning, Json{{"n", n}}}; };
  send(ev(1));
  clock_->Advance(100ms);
  send(ev(2));
  other(ev(3));  // every session has its own window
  clock_->Advance(500ms);
  send(ev(4));
  std::vector<int> seen;
  for (const auto& e : events_.Of(EventFileTransferScanning)) {
    if (e.Detail.contains("n")) seen.push_back(e.Detail["n"].get<int>());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
}

// ---- operations ----

TEST_F(TransferManagerTest, UploadRequestChecks) {
  ASSERT_FALSE(Start());
  m_->livingData(kUp).SetState(FileTransferStatePaused);
  auto req = [](std::string path, std::string scheme = "", std::string pass = "") {
    FileTransferRequest r;
    if (!path.empty()) r.Src.push_back(TransferFileSource{path, 0, 0, false});
    r.Encrypt = TransferEncrypt{scheme, pass};
    return r;
  };
  EXPECT_EQ(m_->UploadFiles(req("")).Message(), i18n::Tr("未设置上传目录"));
  EXPECT_EQ(m_->UploadFiles(req("/")).Message(), i18n::TrFmt("不能上传根目录: %v", "/"));
  EXPECT_EQ(m_->UploadFiles(req("/tmp/..")).Message(), i18n::TrFmt("不能上传根目录: %v", "/tmp/.."));
  EXPECT_EQ(m_->UploadFiles(req("C:\\")).Message(), i18n::TrFmt("不能上传根目录: %v", "C:\\"));
  EXPECT_EQ(m_->livingData(kUp).State(), FileTransferStatePaused) << "a refused request changes nothing";
  // Encryption must name the one scheme and carry a password.
  EXPECT_TRUE(m_->UploadFiles(req(dir_ / "a", "ETF", "")));
  EXPECT_TRUE(m_->UploadFiles(req(dir_ / "a", "ZIP", "")));
  EXPECT_TRUE(m_->UploadFiles(req(dir_ / "a", "ZIP", "pw")));
  EXPECT_EQ(m_->livingData(kUp).State(), FileTransferStatePaused);

  EXPECT_FALSE(m_->UploadFiles(req("//server/share/a")));
  EXPECT_EQ(m_->livingData(kUp).State(), FileTransferStateRunning) << "a new request resumes the direction";
  EXPECT_FALSE(m_->UploadFiles(req(dir_ / "a", "ETF", "pw")));
}

TEST_F(TransferManagerTest, DownloadRequestNeedsAnExistingAbsoluteFolder) {
  ASSERT_FALSE(Start());
  win::testsupport::WriteFile(dir_ / "file", "x");
  std::filesystem::create_directories(dir_ / "dest");
  auto req = [](std::string dest, PostAction action = PostActionNone) {
    FileTransferRequest r;
    r.Src.push_back(TransferFileSource{"", 5, 1, false});
    r.Dest.Path = std::move(dest);
    r.PostAction = std::move(action);
    return r;
  };
  EXPECT_EQ(m_->DownloadFiles(req("")).Message(), i18n::TrFmt("本地目录不存在: %v", ""));
  EXPECT_EQ(m_->DownloadFiles(req("rel/dir")).Message(), i18n::TrFmt("本地目录不存在: %v", "rel/dir"));
  EXPECT_EQ(m_->DownloadFiles(req(dir_ / "gone")).Message(), i18n::TrFmt("本地目录不存在: %v", dir_ / "gone"));
  EXPECT_EQ(m_->DownloadFiles(req(dir_ / "file")).Message(), i18n::TrFmt("目标路径不能是文件: %v", dir_ / "file"));
  FileTransferRequest noPass = req(dir_ / "dest");
  noPass.Encrypt.Scheme = "ETF";
  EXPECT_TRUE(m_->DownloadFiles(noPass));
  EXPECT_FALSE(m_->DownloadFiles(req(dir_ / "dest")));
  EXPECT_FALSE(m_->DownloadFiles(req("", PostActionEditAtLocal))) << "edit-at-local picks its own folder";
  // The account's root is no download source, whatever else the request
  // names.
  FileTransferRequest root = req(dir_ / "dest");
  root.Src.push_back(TransferFileSource{"", 0, 0, false});
  EXPECT_EQ(m_->DownloadFiles(root).Message(), i18n::TrFmt("不能下载根目录: %v", 0));
  root.PostAction = PostActionEditAtLocal;
  EXPECT_EQ(m_->DownloadFiles(root).Message(), i18n::TrFmt("不能下载根目录: %v", 0));
}

TEST_F(TransferManagerTest, StopAndStartTaskInTheStore) {
  ASSERT_FALSE(Start());
  FileTransferEntity dir = Create(kUp, 0, 0, structs::FileTypeDirectory, "d");
  FileTransferEntity child = Create(kUp, dir.Id, 3, structs::FileTypeFile, "d/f");
  ASSERT_FALSE(m_->StopTask(dir.Id, kUp));
  EXPECT_EQ(Unfinished(kUp, child.Id).State, TaskStatePaused);
  EXPECT_EQ(events_.StatesOf(child.Id), std::vector<std::string>{"paused"});
  EXPECT_TRUE(List(kUp, TaskQueuePending).empty());

  m_->livingData(kUp).SetState(FileTransferStatePaused);
  ASSERT_FALSE(m_->StartTask(dir.Id, kUp));
  EXPECT_EQ(m_->livingData(kUp).State(), FileTransferStateRunning);
  EXPECT_EQ(events_.StatesOf(child.Id), (std::vector<std::string>{"paused", "waiting"}));
  EXPECT_EQ(List(kUp, TaskQueuePending).size(), 2u);
  EXPECT_TRUE(m_->StartTask(999, kUp)) << "not unfinished";
}

TEST_F(TransferManagerTest, PauseAllOnlyWithRemainingTasks) {
  ASSERT_FALSE(Start());
  ASSERT_FALSE(m_->PauseAllTask(kUp));
  EXPECT_EQ(m_->livingData(kUp).State(), FileTransferStateRunning) << "nothing remains: nothing changes";

  FileTransferEntity running = Create(kUp);
  FileTransferEntity waiting = Create(kUp);
  runners_.Hold(running.Id);
  ASSERT_EQ(m_->doUploadTask(running), Duration::zero());
  runners_.WaitStarted(running.Id);
  ASSERT_FALSE(m_->PauseAllTask(kUp));
  EXPECT_EQ(m_->livingData(kUp).State(), FileTransferStatePaused);
  events_.WaitForTaskState(running.Id, "paused");
  EXPECT_EQ(Unfinished(kUp, waiting.Id).State, TaskStatePaused);
  EXPECT_EQ(Unfinished(kUp, waiting.Id).Msg, i18n::Tr("手动暂停"));
  EXPECT_EQ(m_->db()->GetFileTransferInfo()->UploadState, FileTransferStatePaused);

  ASSERT_FALSE(m_->StartAllTask(kUp));
  EXPECT_EQ(m_->livingData(kUp).State(), FileTransferStateRunning);
  EXPECT_EQ(Unfinished(kUp, running.Id).State, TaskStateWaiting);
  EXPECT_EQ(Unfinished(kUp, waiting.Id).State, TaskStateWaiting);
}

TEST_F(TransferManagerTest, DeleteAllDownloadsUsesBarrierAndRemovesTemporaryFiles) {
  ASSERT_FALSE(Start({1, 1}));
  FileTransferEntity running = Create(kDown, 0, 10, structs::FileTypeFile, "big");
  FileTransferEntity queued = Create(kDown, 0, 10, structs::FileTypeFile, "next");
  FileTransferEntity waiting = Create(kDown, 0, 10, structs::FileTypeFile, "later");
  const std::string tmp = running.LocalPath + ".__download__";
  win::testsupport::WriteFile(tmp, "partial");
  win::testsupport::WriteFile(running.LocalPath, "user's own file");
  runners_.Hold(running.Id);
  ASSERT_EQ(m_->doDownloadTask(running), Duration::zero());
  runners_.WaitStarted(running.Id);
  m_->storeDownloadingFile(running.Id, running.LocalPath);
  // The next task's runner is built and waits for the pool's one slot.
  std::jthread second([&] { m_->doDownloadTask(queued); });
  runners_.WaitBuilt(queued.Id);

  ASSERT_FALSE(m_->DeleteAllTask(kDown));
  second.join();
  runners_.WaitReported(running.Id);
  runners_.WaitReported(queued.Id);
  EXPECT_TRUE(Is(runners_.ReasonAtStart(queued.Id), m_->reasons().Delete)) << "below the barrier";
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(win::testsupport::ReadFile(running.LocalPath), "user's own file");
  EXPECT_TRUE(List(kDown, TaskQueueUnfinished).empty());
  EXPECT_EQ(Unfinished(kDown, waiting.Id).Id, 0u);
  EXPECT_EQ(m_->livingData(kDown).State(), FileTransferStateRunning);
  EXPECT_EQ(m_->livingData(kDown).RemainFiles.Get(), 0);
  EXPECT_TRUE(events_.StatesOf(queued.Id).empty() || events_.StatesOf(queued.Id).back() != "success");
}

TEST_F(TransferManagerTest, ListShowsRunningProgressAndPausedWaiting) {
  ASSERT_FALSE(Start());
  FileTransferEntity a = Create(kUp);
  FileTransferEntity b = Create(kUp);
  runners_.Hold(a.Id);
  ASSERT_EQ(m_->doUploadTask(a), Duration::zero());
  runners_.WaitStarted(a.Id);
  m_->livingData(kUp).SetState(FileTransferStatePaused);

  auto listed = m_->ListTask(kUp, TaskQueueUnfinished, 0, 10);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->TaskList.size(), 2u);
  EXPECT_EQ(listed->TaskList[0].TaskId, a.Id);
  EXPECT_EQ(listed->TaskList[0].TaskState, TaskStateRunning);
  EXPECT_EQ(listed->TaskList[1].TaskState, TaskStatePaused) << "waiting in a paused direction";
  auto running = m_->ListTask(kUp, TaskQueueRunning, 0, 10);
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ(running->TaskList.size(), 1u);
  EXPECT_EQ(running->TaskList[0].TaskId, a.Id);
  runners_.Release(a.Id);
  events_.WaitForTaskState(a.Id, "success");

  m_->livingData(kUp).SetState(FileTransferStateRunning);
  ASSERT_EQ(m_->doUploadTask(b), Duration::zero());
  events_.WaitForTaskState(b.Id, "success");
  auto log = m_->ListTask(kUp, TaskQueueSuccess, 0, 10);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->TaskList.size(), 2u);
  EXPECT_EQ(log->TaskList[0].TaskId, b.Id) << "the task log keeps the store's order, newest first";
  ASSERT_FALSE(m_->Clear());
  EXPECT_TRUE(m_->ListTask(kUp, TaskQueueSuccess, 0, 10)->TaskList.empty());
}

}  // namespace
}  // namespace orvane::sync::transfertest
