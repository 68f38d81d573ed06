#include "internal/pkg/win/change_notifier.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orvane::win {

const char* ChangeKindName(uint32_t kind) {
  switch (kind) {
    case ChangeCreate:
      return "CREATE";
    case ChangeRemove:
      return "REMOVE";
    case ChangeWrite:
      return "WRITE";
    case ChangeRename:
      return "RENAME";
    case ChangeRescan:
      return "RESCAN";
    default:
      return "UNKNOWN";
  }
}

namespace {

// How long the second half of a rename may trail the first before the
// first is taken for a move out of the tree. The kernel queues both halves
// back to back, so this is only hit when they straddle two reads.
constexpr int kPairWaitMs = 20;

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// What inotify answers when the user's cap on watches (ENOSPC) or on open
// inotify instances or files (EMFILE) is used up. ENOSPC here has nothing to
// do with disk space.
bool isWatchLimit(int err) { return err == ENOSPC || err == EMFILE; }

bool isDirAt(const std::string& path, unsigned char dtype) {
  if (dtype == DT_DIR) return true;
  if (dtype != DT_UNKNOWN) return false;
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct ChangeNotifier::Impl {
  std::string root;
  uint32_t kinds = 0;
  ChangeSink sink;
  ChangeNotifierOptions options;
  bool limitReached = false;  // before the thread starts, then only the thread
  int ifd = -1;
  int stopFd = -1;
  int rootWd = -1;
  uint32_t mask = 0;

  // Touched by the constructor before the thread starts, then only by the
  // thread.
  std::unordered_map<int, std::string> dirs;  // watch -> absolute directory
  struct PendingMove {
    uint32_t cookie;
    std::string path;
    bool isDir;
  };
  std::optional<PendingMove> pending;
  std::optional<ChangeNotice> last;  // the last notice of the current read, to fold repeats

  std::mutex stopMu;  // leaf lock; guards stopped
  bool stopped = false;
  std::thread::id threadId;
  std::jthread thread;

  ~Impl() {
    if (ifd >= 0) close(ifd);
    if (stopFd >= 0) close(stopFd);
  }

  void emit(uint32_t kind, std::string path) {
    if (kind != ChangeRescan && (kinds & kind) == 0) return;
    ChangeNotice n{kind, std::move(path)};
    if (last && *last == n) return;
    last = n;
    sink(std::move(n));
  }

  // The watch cap was met at `dir`: the tree stays partly watched. The
  // first time, the owner hears of it and one rescan covers what is not
  // watched; later directories that cannot be watched add nothing to that.
  void watchLimitReached(const std::string& dir) {
    if (limitReached) return;
    limitReached = true;
    if (options.onWatchLimit) options.onWatchLimit(dir);
    emit(ChangeRescan, root);
  }

  // Adds a watch for one directory. ENOENT and friends mean that it is gone
  // or not a directory we may enter: nothing to watch, no error. Neither is
  // the watch cap.
  Result<bool> addWatch(const std::string& dir, bool isRoot) {
    uint32_t m = mask | IN_ONLYDIR | (isRoot ? 0 : IN_DONT_FOLLOW);
    int wd = options.addWatch ? options.addWatch(ifd, dir, m) : inotify_add_watch(ifd, dir.c_str(), m);
    if (wd < 0) {
      int err = errno;
      if (isWatchLimit(err)) {
        watchLimitReached(dir);
        return false;
      }
      if (!isRoot && (err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP)) return false;
      return Fail(sysError("cannot watch " + dir, err));
    }
    dirs[wd] = dir;
    if (isRoot) rootWd = wd;
    return true;
  }

  // Watches `top` and every directory below it, each before it is listed,
  // so that nothing created meanwhile slips through. With `report`, every
  // entry found below `top` is reported as created.
  Error addTree(const std::string& top, bool isRoot, bool report) {
    std::vector<std::string> todo{top};
    bool first = true;
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      auto added = addWatch(dir, isRoot && first);
      if (!added) return added.error();
      bool wasRoot = isRoot && first;
      first = false;
      if (!*added) {
        // The root unwatched for the cap is still checked: it must be a
        // directory we can list, as it must be when it is watched.
        if (wasRoot && !isListableDir(dir)) return sysError("cannot list " + dir, errno);
        continue;
      }
      DIR* d = opendir(dir.c_str());
      if (d == nullptr) {
        if (wasRoot) return sysError("cannot list " + dir, errno);
        continue;  // vanished or unreadable meanwhile
      }
      while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = dir + "/" + std::string(name);
        if (report) emit(ChangeCreate, child);
        if (isDirAt(child, e->d_type) && !skipped(child)) todo.push_back(std::move(child));
      }
      closedir(d);
    }
    return {};
  }

  // A directory that appeared while running: watch and scan it. When it
  // cannot be watched its changes would go unseen, so ask for a rescan.
  // Under the watch cap a directory is left out without an error: the
  // rescan sent when the cap was met covers it.
  void addNewTree(const std::string& dir) {
    if (skipped(dir)) return;
    if (Error e = addTree(dir, false, true)) emit(ChangeRescan, root);
  }

  bool skipped(const std::string& dir) const { return options.skipDir && options.skipDir(dir); }

  static bool isListableDir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    closedir(d);
    return true;
  }

  static bool under(const std::string& p, const std::string& dir) {
    return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
  }

  void repath(const std::string& from, const std::string& to) {
    for (auto& [wd, p] : dirs) {
      if (under(p, from)) p = to + p.substr(from.size());
    }
  }

  void dropTree(const std::string& dir) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (under(it->second, dir)) {
        inotify_rm_watch(ifd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The first half of a rename whose second half never came: the entry left
  // the tree.
  void flushPending() {
    if (!pending) return;
    PendingMove p = std::move(*pending);
    pending.reset();
    emit(ChangeRename, p.path);
    if (p.isDir) dropTree(p.path);
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      flushPending();
      emit(ChangeRescan, root);
      return;
    }
    if (pending && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending->cookie)) flushPending();
    if (ev.mask & IN_IGNORED) {
      dirs.erase(ev.wd);
      return;
    }
    auto it = dirs.find(ev.wd);
    if (it == dirs.end()) return;  // a watch dropped a moment ago
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      if (ev.wd == rootWd) emit(ChangeRemove, root);
      return;  // any other directory is reported by its parent
    }
    if (ev.len == 0) return;
    const bool isDir = (ev.mask & IN_ISDIR) != 0;
    std::string path = it->second + "/" + ev.name;
    if (ev.mask & IN_CREATE) {
      emit(ChangeCreate, path);
      if (isDir) addNewTree(path);
    } else if (ev.mask & IN_DELETE) {
      emit(ChangeRemove, path);
    } else if (ev.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
      emit(ChangeWrite, path);
    } else if (ev.mask & IN_MOVED_FROM) {
      pending = PendingMove{ev.cookie, std::move(path), isDir};
    } else if (ev.mask & IN_MOVED_TO) {
      if (pending) {  // the matching first half: a move inside the tree
        PendingMove from = std::move(*pending);
        pending.reset();
        emit(ChangeRename, from.path);
        emit(ChangeRename, path);
        if (from.isDir) repath(from.path, path);
        // A directory left unwatched under its old name is watched under a
        // name that is not skipped.
        if (from.isDir && skipped(from.path)) addNewTree(path);
      } else {  // moved in from outside
        emit(ChangeRename, path);
        if (isDir) addNewTree(path);
      }
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{ifd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      int r = poll(fds, 2, pending ? kPairWaitMs : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        emit(ChangeRescan, root);
        return;
      }
      if (fds[1].revents != 0) return;
      if (r == 0) {
        flushPending();
        continue;
      }
      ssize_t n = read(ifd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        emit(ChangeRescan, root);
        return;
      }
      last.reset();
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
};

Result<std::unique_ptr<ChangeNotifier>> ChangeNotifier::Watch(const std::string& rootIn, uint32_t kinds,
                                                              ChangeSink sink, ChangeNotifierOptions options) {
  if (!sink) AssertFail("ChangeNotifier without a sink");
  auto impl = std::make_unique<Impl>();
  impl->root = rootIn;
  while (impl->root.size() > 1 && impl->root.back() == '/') impl->root.pop_back();
  impl->kinds = kinds & ChangeAll;
  impl->sink = std::move(sink);
  impl->options = std::move(options);
  // Directory structure changes are always followed, whatever is reported.
  impl->mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
  if (kinds & ChangeWrite) impl->mask |= IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

  impl->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->stopFd < 0) return Fail(sysError("eventfd", errno));
  impl->ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->ifd < 0) {
    const int err = errno;
    if (!isWatchLimit(err)) return Fail(sysError("inotify_init1", err));
    // No inotify instance left for this user: a watch of nothing, the
    // same as meeting the cap at the root.
    if (!Impl::isListableDir(impl->root)) return Fail(sysError("cannot list " + impl->root, errno));
    impl->watchLimitReached(impl->root);
  } else if (Error e = impl->addTree(impl->root, true, false)) {
    return Fail(e);
  }

  Impl* p = impl.get();
  impl->thread = std::jthread([p] { p->run(); });
  impl->threadId = impl->thread.get_id();
  return std::unique_ptr<ChangeNotifier>(new ChangeNotifier(std::move(impl)));
}

ChangeNotifier::ChangeNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChangeNotifier::~ChangeNotifier() { Stop(); }

void ChangeNotifier::Stop() {
  std::lock_guard lk(impl_->stopMu);
  if (impl_->stopped) return;
  if (std::this_thread::get_id() == impl_->threadId) AssertFail("ChangeNotifier stopped from its own sink");
  uint64_t one = 1;
  (void)!write(impl_->stopFd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->stopped = true;
}

}  // namespace orvane::win
