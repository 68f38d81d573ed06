/*
 * Carries file change notices from the system notifier to a callback through a bounded queue and
 * one listening thread. The notifier's thread calls Push, the listening thread loops on Pop, and
 * the queue's mutex is all they share. When notices are lost, a flag in the queue replaces them
 * with a single notice for the root. Shutdown runs from the source to the reader: the notifier
 * stops, the queue closes, then the thread is joined.
 */
#include "internal/pkg/sync/twoway/file_watcher.h"

#include <thread>

#include "libs/log/log.h"

namespace orvane::sync {

// Never waits for room. The result tells the notifier's side whether this notice was lost; a
// rescan notice reports Queued even if the flag was already up, so it does not trigger onDrop.
noticeQueue::PushResult noticeQueue::Push(win::ChangeNotice n) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return PushResult::Closed;
    // Takes no slot, so it is accepted even when the queue is full. Its own path is not kept; Pop
    // reports root_ instead.
    if (n.kind == win::ChangeRescan) {
      rescan_ = true;
    } else if (rescan_) {
      // An overflow is under way: the rescan still to come covers this
      // notice, so it neither queues nor asks for another rescan.
      return PushResult::Dropped;
    } else if (items_.size() >= capacity_) {
      // With capacity 2, a and b are queued and c raises the flag. Taking a frees a slot, yet d is
      // still dropped until the rescan has gone out. Only this first drop wakes the reader.
      rescan_ = true;
      cv_.notify_one();
      return PushResult::Dropped;
    } else {
      items_.push_back(std::move(n));
    }
  }
  cv_.notify_one();
  return PushResult::Queued;
}

std::optional<win::ChangeNotice> noticeQueue::Pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || rescan_ || !items_.empty(); });
  // Checked before the items, so closing wins over anything still waiting.
  if (closed_) return std::nullopt;
  if (!items_.empty()) {
    win::ChangeNotice n = std::move(items_.front());
    items_.pop_front();
    return n;
  }
  // The queue has drained: the rescan comes after every notice it may
  // have lost, and the overflow is over.
  rescan_ = false;
  return win::ChangeNotice{win::ChangeRescan, root_};
}

void noticeQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    items_.clear();
    rescan_ = false;
  }
  cv_.notify_all();
}

namespace {

class fileWatcherImpl final : public fileWatcher {
 public:
  fileWatcherImpl(std::string root, fileWatcherStatus status, fileWatcherCallback callback, size_t capacity)
      : status_(std::move(status)),
        logger_(libs::NewLogger("FileWatcher")),
        watcher_(capacity, std::move(root)),
        callback_(std::move(callback)) {}

  ~fileWatcherImpl() override { Stop(); }

  Error Start(const std::string& path, uint32_t events, fileWatcherOptions options) {
    win::ChangeNotifierOptions notifierOptions;
    notifierOptions.addWatch = std::move(options.addWatch);
    notifierOptions.skipDir = std::move(options.skipDir);
    notifierOptions.onWatchLimit = [this, path](const std::string& dir) {
      logger_.Warningf(
          "watch limit reached: the system allows no more watched directories for this user (first left out: "
          "'%v'); changes below '%v' outside the watched directories are found by the regular passes",
          dir, path);
    };
    auto notifier = win::ChangeNotifier::Watch(
        path, events,
        [this, onDrop = std::move(options.onDrop)](win::ChangeNotice n) {
          if (watcher_.Push(std::move(n)) == noticeQueue::PushResult::Dropped && onDrop) onDrop();
        },
        std::move(notifierOptions));
    // On this path notifier_ and listener_ are still empty, and Stop, called by the destructor,
    // skips both.
    if (!notifier) return notifier.error();
    notifier_ = std::move(*notifier);
    listener_ = std::jthread([this] { listen(); });
    listenerId_ = listener_.get_id();
    return {};
  }

  void Stop() override {
    // Held through the join, so a second caller returns only once the first has finished stopping.
    std::lock_guard lk(stopMu_);
    if (stopped_) return;
    // A thread cannot join itself, so this is caught before anything is shut down.
    if (std::this_thread::get_id() == listenerId_) AssertFail("fileWatcher stopped from its own callback");
    if (notifier_) notifier_->Stop();  // nothing is queued after this
    watcher_.Close();                   // the listening task ends after its current callback
    if (listener_.joinable()) listener_.join();
    stopped_ = true;
  }

 private:
  void listen() {
    const bool listening = status_ == FileWatcherListening;
    // A paused watcher still empties the queue, which keeps it from filling up and forcing
    // rescans.
    while (auto n = watcher_.Pop()) {
      logger_.V(20).Debugf("file event: %v: %v\n", win::ChangeKindName(n->kind), n->path);
      if (listening) callback_(n->path);
    }
    logger_.Infof("退出监听");
  }

  const fileWatcherStatus status_;
  libs::Logger logger_;
  noticeQueue watcher_;
  const fileWatcherCallback callback_;
  std::unique_ptr<win::ChangeNotifier> notifier_;
  std::jthread listener_;
  std::thread::id listenerId_;
  std::mutex stopMu_;  // leaf lock; only the owner calls Stop
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<fileWatcher>> newFileWatcher(const std::string& path, uint32_t events,
                                                    fileWatcherCallback callback, const fileWatcherStatus& status,
                                                    fileWatcherOptions options) {
  if (!callback) AssertFail("callback不能未空");
  // "/data/x//" becomes "/data/x", while "/" stays as it is. This is also the form in which a
  // rescan reports the root.
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto w = std::make_unique<fileWatcherImpl>(root, status, std::move(callback), options.capacity);
  if (Error e = w->Start(root, events, std::move(options))) {
    libs::NewLogger("FileWatcher").Errorf("监听目录出错: %v", e);
    return Fail(e);
  }
  return std::unique_ptr<fileWatcher>(std::move(w));
}

}  // namespace orvane::sync
