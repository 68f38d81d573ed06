/*
 * Opens a local copy of a remote file in the desktop's editor, waits until the editor seems to be
 * done, and uploads the copy if it changed. The constructor records size and modification time, so
 * it must run before Open lets an editor touch the file. Open keeps the opener's pid, which
 * findProcess later skips. Watch polls for an exclusive hold or an editor process, compares the
 * copy with the record, then creates an upload task and runs it itself.
 */
#include "internal/pkg/sync/transfer/native_editor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"
#include "internal/pkg/win/child_reaper.h"
#include "internal/pkg/win/process_list.h"
#include "internal/pkg/win/spawn.h"
#include "internal/pkg/win/sys.h"

namespace orvane::sync {

namespace {

// Types that the desktop starts as programs (or that point at one) rather
// than open in an editor.
constexpr const char* kExecutableTypes[] = {
    ".desktop", ".sh", ".bash", ".zsh", ".csh", ".ksh", ".run", ".bin", ".appimage", ".py", ".pl", ".rb", ".jar",
    ".exe", ".com", ".bat", ".cmd", ".msi", ".msp", ".scr", ".pif", ".cpl", ".lnk", ".url", ".js", ".jse", ".vbs",
    ".vbe", ".wsf", ".wsh", ".hta", ".ps1", ".psm1", ".reg", ".inf", ".application", ".gadget", ".dll", ".so",
};

// Returns the lower-case extension with its dot, or an empty string when there is none:
// "Setup.EXE. " becomes ".exe", and "a.tar.gz" gives ".gz".
std::string lowerExt(std::string name) {
  // Trailing dots and spaces are dropped by Windows, so "a.exe." is "a.exe".
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Size and modification time of the file itself (a link is not followed).
Result<struct stat> lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(win::ErrnoError("lstat", path, errno));
  return st;
}

}  // namespace

bool IsExecutableType(const std::string& name) {
  const std::string ext = lowerExt(name);
  if (ext.empty()) return false;
  return std::any_of(std::begin(kExecutableTypes), std::end(kExecutableTypes),
                     [&](const char* t) { return ext == t; });
}

// A set tempBase wins over the environment. A relative or empty TMPDIR is ignored, because the
// result would then depend on the working directory.
std::string EditTempBase(const EditorPlatform& p) {
  if (!p.tempBase.empty()) return p.tempBase;
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && t[0] == '/') ? t : "/tmp";
}

// The open function captures the reaper by shared pointer, so copies of this platform share one
// reaper and it lives as long as any of them does.
EditorPlatform EditorPlatform::Linux() {
  EditorPlatform p;
  auto reaper = std::make_shared<win::ChildReaper>();
  p.open = [reaper](const std::string& path) -> Result<int64_t> {
    // A leading slash keeps xdg-open from reading the path as an option or a URL. An embedded NUL
    // would cut the argument short and name another file.
    if (path.empty() || path.front() != '/' || win::HasNul(path)) return Fail("invalid path to open");
    auto exe = win::FindOnPath("xdg-open");
    if (!exe) return Fail("xdg-open not found on PATH");
    // The path is one argument of its own; no shell sees it.
    auto pid = win::Spawn(*exe, {"xdg-open", path});
    if (!pid) return Fail(pid.error());
    if (Error err = reaper->Adopt(*pid)) return Fail(err);
    return static_cast<int64_t>(*pid);
  };
  p.processes = [] { return win::ListProcessIds(); };
  p.cmdLine = [](int64_t pid) { return win::ProcessCommandLine(pid); };
  p.name = [](int64_t pid) { return win::ProcessName(pid); };
  p.isRunning = [](int64_t pid) { return win::IsProcessRunning(pid); };
  return p;
}

nativeEditor::nativeEditor(fileTransferManagerImpl& fm, const EditorPlatform& platform, const FileTransferEntity& task)
    : fm_(fm),
      platform_(platform),
      logger_(libs::NewLogger("NativeEditor")),
      LocalFilePath_(task.LocalPath),
      RemoteParentFileId_(task.RemoteParentFileId),
      RemoteParentPath_(structs::NewPath(task.RemotePath).Parent().String()),
      RealName_(task.FileName),
      IsLibraryFile_(task.IsLibraryFile) {
  auto st = lstatOf(LocalFilePath_);
  if (!st) {
    // Without a record every copy that still exists at the end counts as
    // changed: an edit is never dropped for want of a comparison.
    fm_.logger().Errorf("fail to query local file '%v': %v", LocalFilePath_, st.error());
    return;
  }
  // Nanoseconds let a save within the same second still show as a change: 5 s and 300 ns become
  // 5000000300. The chmod below alters neither size nor modification time, so this record stays
  // valid; it turns mode 0755 into 0644.
  FileInfo_ = {true, static_cast<int64_t>(st->st_size),
               static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec};
  // A copy is data, never a program.
  if ((st->st_mode & 0111) != 0 && S_ISREG(st->st_mode)) ::chmod(LocalFilePath_.c_str(), st->st_mode & 0666);
}

// Both names are checked because the local copy may be named differently from the remote file, and
// either could carry an executable extension.
bool nativeEditor::Open() {
  if (IsExecutableType(RealName_) || IsExecutableType(LocalFilePath_)) {
    logger_.Errorf("edit-local: refuse to open '%v': an executable type", LocalFilePath_);
    return false;
  }
  auto pid = platform_.open(LocalFilePath_);
  if (!pid) {
    logger_.Errorf("edit-local: fail to open file '%v': %v", LocalFilePath_, pid.error());
    return false;
  }
  openerPid_ = *pid;
  logger_.Infof("edit-local: file '%v' has been opened", LocalFilePath_);
  return true;
}

// The platform's own check takes precedence over the manager's file system. With neither present
// the answer is false, and Watch relies on the process search alone.
bool nativeEditor::held() {
  if (platform_.heldExclusively) return platform_.heldExclusively(LocalFilePath_);
  return fm_.localFs_ && fm_.localFs_->IsOpenInExclusiveMode(structs::NewPath(LocalFilePath_));
}

// Returns the first process whose command line contains the path. 0 stands for both "none found"
// and "the list could not be read", so Watch treats the two alike.
int64_t nativeEditor::findProcess(const std::string& expected) {
  auto list = platform_.processes();
  if (!list) {
    logger_.Errorf("fail to query process list: %v", list.error());
    return 0;
  }
  const int64_t self = static_cast<int64_t>(::getpid());
  for (int64_t pid : *list) {
    // The opener names the copy too but only hands it on; neither it nor
    // this process is the editor.
    if (pid == self || (openerPid_ > 0 && pid == openerPid_)) continue;
    // A process can end between the listing and this read, so a failure skips that pid and the
    // search goes on.
    auto cmd = platform_.cmdLine(pid);
    if (!cmd) {
      logger_.V(5).Infof("fail to query cmd line of process '%v': %v", pid, cmd.error());
      continue;
    }
    if (cmd->find(expected) != std::string::npos) return pid;
  }
  return 0;
}

// Blocks until the editing ends and any upload has run. True means an upload task was created and
// tried, not that it succeeded; false means nothing was sent.
bool nativeEditor::Watch() {
  const std::shared_ptr<libs::Clock>& clock = platform_.clock ? platform_.clock : fm_.clock_;
  const Context& ctx = fm_.ctx();
  const std::string expected = structs::CleanSlashPath(LocalFilePath_);
  const auto deadline = clock->Now() + kMaxWatch;

  bool isOpenInExcludeMode = held();
  int64_t editorProcess = 0;
  int64_t lastProcessId = 0;
  std::string lastProcessName;
  int notFoundProcessCount = 0;
  for (;;) {
    if (!clock->SleepFor(ctx, kTick)) {
      // The manager stops: the copy stays where it is, nothing is sent.
      logger_.Warningf("edit-local: watch of file '%v' ends as the manager stops", LocalFilePath_);
      return false;
    }
    if (clock->Now() >= deadline) {
      logger_.Warningf("edit-local: file '%v' has been watched for %v hours; the watch ends", LocalFilePath_,
                       kMaxWatch.count());
      break;
    }
    // Once an exclusive hold has been seen, only its release or the deadline ends the editing; the
    // process search is no longer consulted.
    if (isOpenInExcludeMode) {
      if (!held()) {
        logger_.Infof("edit-local: open in exclude mode of file '%v' disappears. file has been closed",
                      LocalFilePath_);
        break;
      }
      continue;
    }
    if (held()) {
      logger_.Infof("edit-local: file '%v' had been opened in exclude mode", LocalFilePath_);
      isOpenInExcludeMode = true;
      continue;
    }
    // A search runs only while no live editor is known. If pid 4242 exits, the next tick looks
    // again: finding 4300 continues the watch with that process, finding none ends it.
    if (editorProcess == 0) editorProcess = findProcess(expected);
    if (editorProcess == 0) {
      if (lastProcessId > 0) {
        logger_.Infof("edit-local: editor process(pid: %v, name: %v) of file '%v' has been exited", lastProcessId,
                      lastProcessName, LocalFilePath_);
        break;
      }
      // Counts only searches before the first editor is found, and ends the watch on the one after
      // kMaxEmptySearches. The copy is still compared below, so an edit by an unnoticed editor is
      // sent.
      if (++notFoundProcessCount > kMaxEmptySearches) {
        logger_.Errorf("edit-local: waiting 10 seconds and no editor process find for file '%v'", LocalFilePath_);
        break;
      }
      continue;
    }
    // The name is stored while the process exists, since it is needed for the log line written
    // after the exit.
    if (editorProcess != lastProcessId) {
      auto name = platform_.name(editorProcess);
      lastProcessId = editorProcess;
      lastProcessName = name ? *name : std::string();
      logger_.Infof("edit-local: editor process found: process(pid: %v, name: %v), file: %v", lastProcessId,
                    lastProcessName, LocalFilePath_);
    }
    auto running = platform_.isRunning(editorProcess);
    if (!running) {
      logger_.Errorf("edit-local: fail to find the process(pid: %v, name: %v) is running: %v", editorProcess,
                     lastProcessName, running.error());
    }
    // A failed query counts as an exit, but does not end the watch by itself: the search on the
    // next tick can pick up the same pid again.
    if (!running || !*running) editorProcess = 0;
    notFoundProcessCount = 0;
  }

  auto st = lstatOf(LocalFilePath_);
  if (!st) {
    // Only a copy known to be gone is passed to removeEditCopy. After any other error the file may
    // still hold an edit, so it is left in place.
    if (win::ErrnoOf(st.error()) == ENOENT) {
      logger_.Errorf("edit-local: invalid state: '%v' doesn't exist", LocalFilePath_);
      fm_.removeEditCopy(LocalFilePath_);
    } else {
      logger_.Errorf("edit-local: invalid state: cannot query info of '%v': %v", LocalFilePath_, st.error());
    }
    return false;
  }
  // Links are not followed by lstat, so a symlink put in place of the copy is refused here too.
  if (!S_ISREG(st->st_mode)) {
    logger_.Errorf("edit-local: '%v' changed to a directory", LocalFilePath_);
    return false;
  }
  const int64_t size = static_cast<int64_t>(st->st_size);
  const int64_t mtime = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
  // Any difference counts as a change, even an older modification time. Without a record from the
  // constructor the copy is uploaded regardless.
  if (FileInfo_.known && size == FileInfo_.size && mtime == FileInfo_.mtimeNs) {
    logger_.Infof("edit-local: file '%v' doesn't change, do nothing", LocalFilePath_);
    fm_.removeEditCopy(LocalFilePath_);
    return false;
  }

  FileTransferEntity t;
  t.LocalPath = LocalFilePath_;
  t.FileName = RealName_;
  t.RemotePath = structs::NewPath(RemoteParentPath_).NewChild(RealName_).String();
  t.FileSize = size;
  t.RemoteParentFileId = RemoteParentFileId_;
  t.IsLibraryFile = IsLibraryFile_;
  t.Direction = structs::DirectionUp;
  t.FileType = structs::FileTypeFile;
  t.State = TaskStateWaiting;
  t.HighPriority = true;
  t.CreateTime = fm_.clock_->Unix();
  // The task is stored before any counter moves, so a failure here leaves the totals untouched and
  // the edited copy on disk.
  auto created = fm_.db()->CreateTask(t);
  if (!created) {
    logger_.Errorf("edit-local: fail to create task: %v", created.error());
    return false;
  }
  // The file is counted before the event is sent and the upload starts, so the details in that
  // event already include it.
  TransferLivingData& living = fm_.livingData(structs::DirectionUp);
  living.AllFiles.AddOne();
  living.RemainFiles.AddOne();
  living.TotalSize.Add(created->FileSize);
  fm_.eventSender().Send(
      Event{EventFileTransferScanning, Json(living.DetailWithTaskScanning(TaskScanning{1, "", false}))});
  // A positive result is the time to wait before another try; zero or less ends the loop. Results
  // of 5 s and then 0 mean two calls with one sleep between them. An interrupted sleep also ends
  // it.
  for (;;) {
    fileTransferManagerImpl::Duration wait = fm_.doUploadTask(*created);
    if (wait <= fileTransferManagerImpl::Duration::zero()) break;
    if (!fm_.clock_->SleepFor(ctx, wait)) break;
  }
  return true;
}

}  // namespace orvane::sync
