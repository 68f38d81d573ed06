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

class ChangeNotifier {
 public:
  // Starts watching the directory `root` and everything below it for the
  // kinds in `kinds`. Fails when the root cannot be watched, or when the
  // system's watch limit is reached while the tree is set up.
  static Result<std::unique_ptr<ChangeNotifier>> Watch(const std::string& root, uint32_t kinds, ChangeSink sink);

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
