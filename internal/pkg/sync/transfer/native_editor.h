// Edit-at-local: a remote file is downloaded into a private temporary
// folder, opened with the desktop's handler, watched until the editor is
// done, and sent back as a high-priority upload when it changed.
//
// The watch polls every 2 s and is in one of three states: searching (no
// editor process known yet), tracking (a process whose command line names
// the copy) and held (another program holds the copy open exclusively). It
// ends when the held copy is released, when the tracked process is gone and
// no other names the copy, or after 11 empty searches in a row; it also ends
// after at most a day, and at once when the manager stops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/sync/file_transfer_db.h"
#include "libs/clock/clock.h"
#include "libs/core/error.h"
#include "libs/log/log.h"

namespace orvane::sync {

class fileTransferManagerImpl;

// What edit-at-local needs of the desktop. Linux() is the real one; tests
// swap single functions.
struct EditorPlatform {
  // Opens the file with the desktop's handler and answers the id of the
  // process started for that (0 when none is known).
  std::function<Result<int64_t>(const std::string& path)> open;
  std::function<Result<std::vector<int64_t>>()> processes;
  std::function<Result<std::string>(int64_t pid)> cmdLine;
  std::function<Result<std::string>(int64_t pid)> name;
  std::function<Result<bool>(int64_t pid)> isRunning;
  // Whether another program holds the file exclusively; the local file
  // system's answer when empty.
  std::function<bool(const std::string& path)> heldExclusively;
  // The clock of the watch's ticks; the manager's when null.
  std::shared_ptr<libs::Clock> clock;
  // Where the private folders of the copies are made; $TMPDIR or /tmp when
  // empty.
  std::string tempBase;

  static EditorPlatform Linux();
};

// A remote name this feature refuses to open: a type the desktop would run
// as a program instead of opening it in an editor.
bool IsExecutableType(const std::string& name);

// The temporary folder edit-at-local copies go into.
std::string EditTempBase(const EditorPlatform& p);

class nativeEditor {
 public:
  static constexpr std::chrono::seconds kTick{2};
  static constexpr int kMaxEmptySearches = 10;
  static constexpr std::chrono::hours kMaxWatch{24};

  // `task` is a successful edit-at-local download.
  nativeEditor(fileTransferManagerImpl& fm, const EditorPlatform& platform, const FileTransferEntity& task);

  // Opens the copy; false (logged) when that failed.
  bool Open();
  // Waits until editing has ended, then queues the upload when the copy
  // changed. True when an upload task was queued.
  bool Watch();

  const std::string& LocalFilePath() const { return LocalFilePath_; }

 private:
  struct fileState {
    bool known = false;
    int64_t size = 0;
    int64_t mtimeNs = 0;
  };
  // The process other than ours and the opener whose command line names
  // the copy, or 0.
  int64_t findProcess(const std::string& expected);
  bool held();

  fileTransferManagerImpl& fm_;
  const EditorPlatform& platform_;
  libs::Logger logger_;
  std::string LocalFilePath_;
  fileState FileInfo_;
  int64_t RemoteParentFileId_ = 0;
  std::string RemoteParentPath_;
  std::string RealName_;
  bool IsLibraryFile_ = false;
  int64_t openerPid_ = 0;
};

}  // namespace orvane::sync
