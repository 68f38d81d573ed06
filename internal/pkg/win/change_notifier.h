// Recursive change notification for a directory tree (inotify).
//
// Every directory of the tree gets a watch. A directory that appears later
// (created, or moved in from outside) is watched at once and then scanned,
// and everything found in it is reported as created, so files written into
// it before its watch existed are not missed. A directory moved within the
// tree keeps its watches under the new path; one moved out of the tree
// loses them. Symbolic links are never followed below the root.
//
// Notices go to a sink on the notifier's own thread. When notices are lost
// (the kernel queue overflowed, or a new directory could not be watched)
// the sink gets one ChangeRescan notice for the root: anything below it may
// have changed.
//
// The system caps the number of watches per user. Reaching the cap is not
// an error of the watch: the directories watched so far stay watched, the
// rest is left to whoever rescans, and the sink gets one ChangeRescan.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libs/core/error.h"

namespace orvane::win {

// Kinds of change, as bits so that a watch can ask for several.
enum ChangeKind : uint32_t {
  ChangeCreate = 1,
  ChangeRemove = 2,
  ChangeWrite = 4,   // content or attributes (modification time included)
  ChangeRename = 8,  // both the old and the new path are reported
  ChangeAll = ChangeCreate | ChangeRemove | ChangeWrite | ChangeRename,
  ChangeRescan = 16,  // notices were lost; always delivered
};

// "CREATE", "REMOVE", "WRITE", "RENAME", "RESCAN".
const char* ChangeKindName(uint32_t kind);

struct ChangeNotice {
  uint32_t kind = 0;  // one ChangeKind
  std::string path;   // absolute
  bool operator==(const ChangeNotice&) const = default;
};

// Runs on the notifier's thread. It must not block, and must not stop the
// notifier that calls it.
using ChangeSink = std::function<void(ChangeNotice)>;

struct ChangeNotifierOptions {
  // Told once per notifier, with the first directory left unwatched, when
  // the system's cap on watches (or on inotify instances) is reached. It
  // runs on whichever thread meets the cap, before the rescan is sent.
  std::function<void(const std::string& dir)> onWatchLimit;
  // Stands in for inotify_add_watch (tests): the same contract, -1 with
  // errno set on failure.
  std::function<int(int fd, const std::string& dir, uint32_t mask)> addWatch;
  // Directories below the root that are not watched, nor anything below
  // them: the owner's own stores, whose every write would otherwise wake
  // the notifier for a change the owner drops. Their own entries (created,
  // removed, moved) are still reported by their parent. Asked on the
  // notifier's thread with the absolute path.
  std::function<bool(const std::string& dir)> skipDir;
};

class ChangeNotifier {
 public:
  // Starts watching the directory `root` and everything below it for the
  // kinds in `kinds`. Fails when the root cannot be watched (missing, not a
  // directory, not readable); the system's watch cap is no failure (above).
  static Result<std::unique_ptr<ChangeNotifier>> Watch(const std::string& root, uint32_t kinds, ChangeSink sink,
                                                       ChangeNotifierOptions options = {});

  ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Ends the watch and joins the notifier's thread: no notice reaches the
  // sink after it returns. Calling it again does nothing.
  void Stop();

  struct Impl;

 private:
  explicit ChangeNotifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::win
