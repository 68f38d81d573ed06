// A recursive watch of a folder's local tree that hands every change to a
// callback.
//
// The notifier's thread only queues notices; a listening thread of the
// watcher takes them one at a time and calls the callback, so a slow
// callback never stalls the notifier. The queue holds 1,024 notices; when
// it is full an overflow begins: notices are dropped until the queue has
// drained, and then one "rescan" notice reaches the callback as the watched
// root path itself (the whole tree may have changed). The same happens when
// the system lost notices. One overflow, however long, is one rescan.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/win/change_notifier.h"
#include "libs/core/error.h"

namespace orvane::sync {

// "listening": the callback is called; "paused" (or anything else): every
// notice is dropped. Fixed for the life of a watcher.
using fileWatcherStatus = std::string;
inline constexpr std::string_view FileWatcherListening = "listening";
inline constexpr std::string_view FileWatcherPaused = "paused";

// Receives the absolute path of every change, on the watcher's thread.
using fileWatcherCallback = std::function<void(const std::string& path)>;

class fileWatcher {
 public:
  virtual ~fileWatcher() = default;
  // Ends the watch and joins the listening thread; it returns once the
  // callback that may be running has finished, and no callback starts
  // afterwards. Calling it again does nothing. It waits for the callback,
  // so it must never be called from the callback nor while holding a lock
  // that the callback takes.
  virtual void Stop() = 0;
};

// The notices between the notifier and the listening thread: bounded, and
// never blocking the side that adds.
class noticeQueue {
 public:
  enum class PushResult { Queued, Dropped, Closed };

  noticeQueue(size_t capacity, std::string root) : capacity_(capacity), root_(std::move(root)) {}

  // A rescan notice only raises the rescan flag. A notice that finds the
  // queue full is dropped and raises the flag too; while the flag is up
  // every notice is dropped, since the rescan covers it.
  PushResult Push(win::ChangeNotice n);
  // The next notice, waiting while there is none; nullopt once closed. A
  // raised rescan flag comes once the queued notices are taken, as one
  // notice for the root, and lowers the flag.
  std::optional<win::ChangeNotice> Pop();
  // Wakes the reader and drops whatever is queued.
  void Close();

 private:
  const size_t capacity_;
  const std::string root_;
  std::mutex mu_;  // leaf lock
  std::condition_variable cv_;
  std::deque<win::ChangeNotice> items_;  // guarded by mu_
  bool rescan_ = false;                  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
};

struct fileWatcherOptions {
  size_t capacity = 1024;
  // Called on the notifier's thread whenever a notice is dropped because
  // the queue is full (for tests).
  std::function<void()> onDrop;
  // Stands in for the system's add-watch call (tests); see
  // win::ChangeNotifierOptions.
  std::function<int(int fd, const std::string& dir, uint32_t mask)> addWatch;
  // Directories left unwatched; see win::ChangeNotifierOptions.
  std::function<bool(const std::string& dir)> skipDir;
};

// Starts a recursive watch of the directory tree at `path` for the kinds in
// `events` (win::ChangeKind bits). An empty callback is a programming error.
// When the watch cannot be set up the error is logged ("监听目录出错: %v")
// and returned, and no thread is started. Meeting the system's cap on
// watches is no such error: the watch goes on over the directories it got,
// says so once in the log, and hands the callback one rescan (the root).
Result<std::unique_ptr<fileWatcher>> newFileWatcher(const std::string& path, uint32_t events,
                                                    fileWatcherCallback callback, const fileWatcherStatus& status,
                                                    fileWatcherOptions options = {});

}  // namespace orvane::sync
