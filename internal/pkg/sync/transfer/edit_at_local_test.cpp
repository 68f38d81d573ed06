// Edit-at-local: the session's download, the refusals, and the editor's
// watch with stand-in editor processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/transfer/native_editor.h"
#include "internal/pkg/sync/transfer/transfer_test_env.h"
#include "internal/pkg/win/process_list.h"
#include "internal/pkg/win/spawn.h"

namespace orvane::sync::transfertest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using win::testsupport::ReadFile;
using win::testsupport::WriteFile;
const structs::Direction kUp = structs::DirectionUp;
const structs::Direction kDown = structs::DirectionDown;

// A child process that names `path` on its command line and runs until it
// is stopped.
class standIn {
 public:
  // Returns once the child's command line shows the path, so a process search started afterwards
  // can find it. The wait also ends if the child dies early. A failed spawn leaves -1, which makes
  // Stop do nothing.
  explicit standIn(const std::string& path) {
    auto exe = win::FindOnPath("tail");
    EXPECT_TRUE(exe);
    auto pid = win::Spawn(*exe, {"tail", "-f", path});
    EXPECT_TRUE(pid);
    pid_ = pid.value_or(-1);
    // Until the child has replaced itself with the program, /proc shows
    // this test's own command line.
    while (pid_ > 0 && win::IsProcessRunning(pid_).value_or(false) &&
           win::ProcessCommandLine(pid_).value_or("").find(path) == std::string::npos) {
      std::this_thread::yield();
    }
  }
  ~standIn() { Stop(); }
  // Can be called twice, as the destructor does after an explicit Stop. The child is reaped before
  // the pid is forgotten; a second kill on the old number could hit an unrelated process that was
  // given it since.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  int64_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Replaces the editor's surroundings with hooks: the opener, the lock test, the temporary base and
// a fake clock of its own, so a test moves the watch forward without moving another clock. The
// tests set editor_.processes before Start(), and a test that changes it later restarts the
// manager.
class EditAtLocalTest : public TransferManagerTest {
 protected:
  void SetUp() override {
    TransferManagerTest::SetUp();
    fs::create_directories(tmp_);
    editor_.tempBase = tmp_;
    editor_.clock = edClock_;
    // The path is recorded before the failure is returned, so Opened() shows the attempt even with
    // openFails_ set. The lock is needed because the hook can run on another thread while the test
    // polls the list.
    editor_.open = [this](const std::string& path) -> Result<int64_t> {
      std::lock_guard lk(mu_);
      opened_.push_back(path);
      if (openFails_) return Fail("no desktop here");
      return openerPid_;
    };
    editor_.heldExclusively = [this](const std::string&) { return held_.load(); };
  }

  // A finished edit-at-local download: the copy in a private folder of its own.
  FileTransferEntity Downloaded(const std::string& name, const std::string& content) {
    // The folder has the place and prefix that editCopyDir looks for; elsewhere, removeEditCopy
    // would leave it and the tests that expect it gone would fail.
    std::string dir = tmp_ + "/orvane-edit-XXXXXX";
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    FileTransferEntity t;
    t.Id = 900;
    t.LocalPath = dir + "/1700000000000 - " + name;
    t.FileName = name;
    t.RemotePath = "/Team/" + name;
    t.RemoteFileId = 42;
    t.RemoteParentFileId = 7;
    t.Direction = kDown;
    t.PostAction = PostActionEditAtLocal;
    t.State = TaskStateSuccess;
    WriteFile(t.LocalPath, content);
    return t;
  }

  // Lets the watch go round `n` more times.
  void Ticks(int n) {
    // Each round waits for the watch to sleep, advances one tick and waits for the next sleep
    // call, so the work between two sleeps is done on return. Starting from the first sleep,
    // Ticks(10) ends with 11 sleep calls. It must not be used across the end of the watch: the
    // next sleep would not come and the test would hang.
    for (int i = 0; i < n; ++i) {
      edClock_->BlockUntilSleepers(1);
      const int64_t calls = edClock_->SleepCalls();
      edClock_->Advance(nativeEditor::kTick);
      edClock_->BlockUntilSleepCalls(calls + 1);
    }
  }
  // Ticks until the watch has ended.
  bool Finish(std::future<bool>& watch) {
    // Unlike Ticks, this does not expect another sleep after an advance, so it can cross the end
    // of the watch. With nobody asleep the watch is busy, and a short real wait lets it get on.
    while (watch.wait_for(0s) != std::future_status::ready) {
      if (edClock_->Sleepers() > 0) {
        edClock_->Advance(nativeEditor::kTick);
      } else {
        watch.wait_for(1ms);
      }
    }
    return watch.get();
  }
  std::vector<std::string> Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  // The upload the editor queued, once it has succeeded.
  FileTransferEntity UploadDone() {
    uint64_t id = 0;
    // The direction is checked as well as the state, so the success of a download cannot be taken
    // for the upload. The id caught here then selects the entity the runner was built with.
    events_.WaitFor(EventFileTransfer, [&](const Json& d) {
      if (!d.contains("TaskDetail") || d["TaskDetail"]["Direction"] != "up" ||
          d["TaskDetail"]["TaskState"] != "success") {
        return false;
      }
      id = d["TaskDetail"]["TaskId"].get<uint64_t>();
      return true;
    });
    return runners_.Built(id);
  }

  std::string tmp_ = dir_ / "tmp";
  std::shared_ptr<libs::FakeClock> edClock_ = std::make_shared<libs::FakeClock>();
  std::mutex mu_;
  std::vector<std::string> opened_;
  bool openFails_ = false;
  // What the open hook reports as the opener's process; 0 unless a test sets it.
  int64_t openerPid_ = 0;
  // Atomic because the test flips it while the watch reads it from another thread.
  std::atomic<bool> held_ = false;
};

TEST_F(EditAtLocalTest, SessionDownloadsIntoAPrivateFolderOnce) {
  // The hook still records the path, which is what the last check of this test reads.
  openFails_ = true;  // the editor part is tested below
  // Start returns an error that is false on success, so ASSERT_FALSE means the manager started.
  ASSERT_FALSE(Start());
  structs::RemoteFileInfo r;
  r.FileID = 42;
  r.ParentFileID = 7;
  r.Path = structs::NewPath("/Team/report.docx");
  r.Filename = "report.docx";
  r.Size = 11;
  r.VersionID = 5;
  remote_->files[42] = r;

  FileTransferRequest req;
  // The 3 here differs from the VersionID 5 of the remote entry. The session takes the version
  // from the file info, so the stored task must carry 5.
  req.Src = {TransferFileSource{"", 42, 3, false}};
  req.PostAction = PostActionEditAtLocal;
  auto [ctx, cancel] = WithCancel(Background());
  // Called directly, so the task has been stored and handed over on return. The download itself
  // ends later, hence the wait for its event.
  m_->doEditLocalSession(std::make_shared<TransferSession>(TransferSession{ctx, cancel, kDown, req}));

  uint64_t id = 0;
  events_.WaitFor(EventFileTransfer, [&](const Json& d) {
    if (!d.contains("TaskDetail") || d["TaskDetail"]["TaskState"] != "success") return false;
    id = d["TaskDetail"]["TaskId"].get<uint64_t>();
    return true;
  });
  const FileTransferEntity t = runners_.Built(id);
  // The dispatcher, holding a stale copy of the task, hands it over again.
  FileTransferEntity stale = t;
  stale.State = TaskStateWaiting;
  // (While its runner is still listed it is turned away as running; after
  // that, as already done.)
  while (m_->doDownloadTask(stale) != fileTransferManagerImpl::Duration::zero()) std::this_thread::yield();
  Tick();
  EXPECT_EQ(runners_.Started().size(), 1u) << "downloaded once";

  EXPECT_EQ(t.Direction, kDown);
  EXPECT_TRUE(t.HighPriority);
  EXPECT_EQ(t.PostAction, PostActionEditAtLocal);
  EXPECT_EQ(t.FileName, "report.docx");
  EXPECT_EQ(t.RemotePath, "/Team/report.docx");
  EXPECT_EQ(t.RemoteParentFileId, 7);
  EXPECT_EQ(t.VersionId, 5) << "the current version";
  EXPECT_EQ(t.FileSize, 11);
  const fs::path local(t.LocalPath);
  EXPECT_TRUE(std::regex_match(local.filename().string(), std::regex(R"(\d{13} - report\.docx)")))
      << local.filename();
  // Exactly one folder between the copy and the base, the layout editCopyDir requires.
  EXPECT_EQ(local.parent_path().parent_path(), fs::path(tmp_));
  struct stat st {};
  ASSERT_EQ(::stat(local.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a private folder";

  // The download's success opened the copy, once.
  while (Opened().empty()) std::this_thread::yield();
  EXPECT_EQ(Opened(), std::vector<std::string>{t.LocalPath});
}

TEST_F(EditAtLocalTest, SessionRefusals) {
  ASSERT_FALSE(Start());
  // The entries differ in id, name and type alone, so a refusal can be traced to one of these.
  auto entry = [](int64_t id, const std::string& name, structs::FileType type) {
    structs::RemoteFileInfo r;
    r.FileID = id;
    r.ParentFileID = 7;
    r.Path = structs::NewPath("/Team/" + name);
    r.Filename = name;
    r.FileType = type;
    return r;
  };
  remote_->files[1] = entry(1, "folder", structs::FileTypeDirectory);
  remote_->files[2] = entry(2, "start.desktop", structs::FileTypeFile);
  remote_->files[3] = entry(3, "RUN.SH", structs::FileTypeFile);
  remote_->files[4] = entry(4, "notes.txt", structs::FileTypeFile);
  struct Case {
    std::string name;
    structs::Direction dir;
    std::vector<int64_t> ids;
    std::string scheme;
    std::string event;  // the error event's text; empty: no event
  };
  // The encrypted, two-source and upload cases use notes.txt, which passes the name and type
  // checks, so the refusal must come from the request itself. RUN.SH checks that the extension is
  // matched whatever its case. The last two cases expect no error event, since the session just
  // logs them.
  const Case cases[] = {
      {"a folder", kDown, {1}, "", i18n::TrFmt("本地编辑不支持目录: %v", "folder")},
      {"a desktop entry", kDown, {2}, "", i18n::TrFmt("本地编辑不支持可执行文件: %v", "start.desktop")},
      {"a script", kDown, {3}, "", i18n::TrFmt("本地编辑不支持可执行文件: %v", "RUN.SH")},
      {"encrypted", kDown, {4}, "ETF", i18n::TrFmt("扫描下载任务失败: %v", i18n::Tr("本地编辑不支持加密传输"))},
      {"two sources", kDown, {4, 4}, "", ""},
      {"an upload", kUp, {4}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the error event of the previous case would be counted again.
    events_.Clear();
    FileTransferRequest req;
    for (int64_t id : c.ids) req.Src.push_back(TransferFileSource{"", id, 0, false});
    req.Encrypt.Scheme = c.scheme;
    req.PostAction = PostActionEditAtLocal;
    auto [ctx, cancel] = WithCancel(Background());
    m_->doEditLocalSession(std::make_shared<TransferSession>(TransferSession{ctx, cancel, c.dir, req}));
    std::vector<std::string> errors;
    for (const auto& e : events_.Of(EventFileTransferScanning)) {
      // Skips the "fetching the list" event, which a session sends before it queries the file and
      // which is not an error.
      if (e.Detail.contains("TaskScanning") && e.Detail["TaskScanning"]["IsError"] == true) {
        errors.push_back(e.Detail["TaskScanning"]["Msg"].get<std::string>());
      }
    }
    // Compares the whole list, so a second error event fails the test as well as a wrong text.
    EXPECT_EQ(errors, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
    EXPECT_TRUE(List(kDown, TaskQueueUnfinished).empty()) << "nothing stored";
    // Shows that the refusal came before mkdtemp, or that the folder was removed again.
    EXPECT_TRUE(fs::is_empty(tmp_)) << "no folder left behind";
  }
  EXPECT_TRUE(runners_.Started().empty());
}

TEST_F(EditAtLocalTest, TrackedEditorExitsAndTheChangeGoesUp) {
  FileTransferEntity t = Downloaded("report.docx", "v1");
  ::chmod(t.LocalPath.c_str(), 0755);
  // The opener lingers and names the copy too; it is not the editor.
  standIn opener(t.LocalPath);
  // Set before the watch starts, so the opener's pid is known when the process search meets two
  // command lines with the same path.
  openerPid_ = opener.Pid();
  editor_.processes = nullptr;  // the real process list
  auto editor = std::make_unique<standIn>(t.LocalPath);
  ASSERT_FALSE(Start());

  // runNativeEditor blocks until the watch ends, so it needs its own thread while this one drives
  // the clock.
  std::future<bool> watch = std::async(std::launch::async, [&] { return m_->runNativeEditor(t); });
  Ticks(3);  // found, then tracked
  struct stat st {};
  ASSERT_EQ(::stat(t.LocalPath.c_str(), &st), 0);
  // The copy was given mode 0755 above, so the execute bits must have been taken away by the time
  // the watch is tracking.
  EXPECT_EQ(st.st_mode & 0111, 0u) << "the copy is never executable";
  // The content grows from 2 bytes to 9, the size expected of the upload below. It is written
  // while the editor still runs, so the change is there when its exit is noticed.
  WriteFile(t.LocalPath, "version 2");
  editor->Stop();
  ASSERT_TRUE(Finish(watch)) << "the watch ends once the editor is gone, though the opener still runs";

  const FileTransferEntity up = UploadDone();
  // The copy was made by the fixture and not downloaded through the manager, so the one runner is
  // the upload.
  EXPECT_EQ(runners_.Started().size(), 1u);
  EXPECT_EQ(up.Direction, kUp);
  EXPECT_EQ(up.LocalPath, t.LocalPath);
  EXPECT_EQ(up.FileName, "report.docx");
  EXPECT_EQ(up.RemotePath, "/Team/report.docx");
  EXPECT_EQ(up.RemoteParentFileId, 7);
  EXPECT_EQ(up.FileSize, 9);
  EXPECT_TRUE(up.HighPriority);
  EXPECT_EQ(up.FileType, structs::FileTypeFile);
  EXPECT_TRUE(up.EncryptScheme.empty());
  // The task given to the editor carries the edit action; the upload must not inherit it.
  EXPECT_EQ(up.PostAction, PostActionNone);
  EXPECT_EQ(up.ParentTaskId, 0u);
  // Sent: the copy and its folder are gone.
  while (fs::exists(fs::path(t.LocalPath).parent_path())) std::this_thread::yield();
}

TEST_F(EditAtLocalTest, NoEditorFoundEndsOnTheEleventhTickAndNothingChanged) {
  // An empty but successful process list: the search works and finds no editor, which differs from
  // a list that fails.
  editor_.processes = [] { return Result<std::vector<int64_t>>(std::vector<int64_t>{}); };
  ASSERT_FALSE(Start());
  FileTransferEntity t = Downloaded("notes.txt", "same");
  std::future<bool> watch = std::async(std::launch::async, [&] { return m_->runNativeEditor(t); });
  Ticks(10);
  EXPECT_EQ(watch.wait_for(0s), std::future_status::timeout) << "still searching after 10 empty ticks";
  EXPECT_FALSE(Finish(watch));
  // The first sleep and ten more within Ticks make 11. Finish then wakes the eleventh, and the
  // watch ends without a twelfth.
  EXPECT_EQ(edClock_->SleepCalls(), 11);
  EXPECT_TRUE(runners_.Started().empty()) << "no upload of an unchanged copy";
  EXPECT_FALSE(fs::exists(fs::path(t.LocalPath).parent_path())) << "the unchanged copy is removed";
}

TEST_F(EditAtLocalTest, HeldCopyIsWaitedForUntilReleased) {
  editor_.processes = [] { return Result<std::vector<int64_t>>(std::vector<int64_t>{}); };
  held_ = true;
  ASSERT_FALSE(Start());
  FileTransferEntity t = Downloaded("sheet.xlsx", "a");
  std::future<bool> watch = std::async(std::launch::async, [&] { return m_->runNativeEditor(t); });
  // Nearly three times the 11 ticks after which the search gives up in the test above, with the
  // same empty process list. The held copy alone keeps this watch going.
  Ticks(30);
  EXPECT_EQ(watch.wait_for(0s), std::future_status::timeout) << "held far beyond the search limit";
  // Written before the release, so a watch that sees the copy free also sees the change. In the
  // other order it could end with the copy unchanged and upload nothing.
  WriteFile(t.LocalPath, "ab");
  held_ = false;
  EXPECT_TRUE(Finish(watch));
  EXPECT_EQ(UploadDone().FileSize, 2);
  EXPECT_EQ(runners_.Started().size(), 1u);
}

TEST_F(EditAtLocalTest, ExecutableCopyIsNeverOpenedAndStopEndsTheWatch) {
  ASSERT_FALSE(Start());
  FileTransferEntity bad = Downloaded("tool.exe", "MZ");
  // Runs on the test's own thread: a refusal returns at once, whereas a watch would block here
  // with nobody to advance the clock.
  EXPECT_FALSE(m_->runNativeEditor(bad));
  EXPECT_TRUE(Opened().empty());

  // A watch in progress ends with the manager, without an upload.
  editor_.processes = [] { return Result<std::vector<int64_t>>(std::vector<int64_t>{}); };
  held_ = true;
  // The manager is started again so that it runs with the hooks changed just above.
  StopManager();
  ASSERT_FALSE(Start());
  FileTransferEntity t = Downloaded("a.txt", "x");
  std::future<bool> watch = std::async(std::launch::async, [&] { return m_->runNativeEditor(t); });
  // Makes sure the watch is under way and asleep, so that Stop has a waiting watch to break off.
  edClock_->BlockUntilSleepers(1);
  WriteFile(t.LocalPath, "changed");
  // The watch runs on this test's thread, not one the manager owns: it must
  // have ended before the manager (whose context it waits on) goes away.
  auto q = libs::NewQueue<std::string>();
  m_->Stop(q);
  EXPECT_EQ(q->Read().value_or(""), "stopped");
  // Waits for the watch's thread to end, which has to happen before the reset below destroys the
  // manager it uses.
  EXPECT_FALSE(watch.get());
  m_.reset();
  // A stopped watch must leave the changed copy in place, as no upload has carried the edit away.
  EXPECT_EQ(ReadFile(t.LocalPath), "changed") << "the edit is kept";
}

TEST(ProcessListTest, SeesAStandInProcessUntilItEnds) {
  win::testsupport::TempDir dir;
  const std::string path = dir / "named file.txt";
  WriteFile(path, "x");
  standIn p(path);
  auto ids = win::ListProcessIds();
  ASSERT_TRUE(ids);
  EXPECT_NE(std::find(ids->begin(), ids->end(), p.Pid()), ids->end());
  auto cmd = win::ProcessCommandLine(p.Pid());
  ASSERT_TRUE(cmd);
  // The arguments are joined with single spaces and not quoted, so the space within "named
  // file.txt" looks like any other.
  EXPECT_EQ(*cmd, "tail -f " + path);
  EXPECT_EQ(win::ProcessName(p.Pid()).value_or(""), "tail");
  EXPECT_TRUE(win::IsProcessRunning(p.Pid()).value_or(false));
  const int64_t pid = p.Pid();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Ended but not reaped: a zombie no longer runs.
  while (win::IsProcessRunning(pid).value_or(true)) std::this_thread::yield();
  // Reaps the zombie, so the query below meets a pid that is gone altogether. The value_or(true)
  // there makes an error count as running and fail the test.
  p.Stop();
  EXPECT_FALSE(win::IsProcessRunning(pid).value_or(true));
}

TEST(ExecutableTypeTest, Names) {
  // Covers mixed case and a trailing dot or space, which must not hide the extension: "a.exe."
  // counts as "a.exe".
  for (const char* n : {"a.desktop", "a.SH", "a.exe", "a.BAT", "x.js", "l.lnk", "a.exe.", "a.exe "}) {
    EXPECT_TRUE(IsExecutableType(n)) << n;
  }
  // "sh" has no dot and so is a plain name, and in ".bashrc.txt" the last extension decides.
  for (const char* n : {"report.docx", "notes", "a.txt", "sh", ".bashrc.txt"}) EXPECT_FALSE(IsExecutableType(n)) << n;
}

}  // namespace
}  // namespace orvane::sync::transfertest
