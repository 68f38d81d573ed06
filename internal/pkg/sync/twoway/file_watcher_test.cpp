#include "internal/pkg/sync/twoway/file_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "internal/pkg/win/test_support.h"

namespace orvane::sync {
namespace {

using win::testsupport::TempDir;

// Paths handed to a watcher's callback. With a gate closed, the callback
// holds the watcher's thread until the gate opens.
class Calls {
 public:
  fileWatcherCallback Callback() {
    return [this](const std::string& path) {
      std::unique_lock lk(mu_);
      paths_.push_back(path);
      cv_.notify_all();
      cv_.wait(lk, [&] { return !gateClosed_; });
    };
  }
  // The bound only turns a hang into a failure.
  bool WaitFor(const std::string& path) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60),
                        [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
  }
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return paths_.size() >= n; });
  }
  void CloseGate() {
    std::lock_guard lk(mu_);
    gateClosed_ = true;
  }
  void OpenGate() {
    std::lock_guard lk(mu_);
    gateClosed_ = false;
    cv_.notify_all();
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
  bool gateClosed_ = false;
};

void touch(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

TEST(NoticeQueue, AnOverflowIsOneRescanAfterTheQueuedNotices) {
  using win::ChangeNotice;
  noticeQueue q(2, "/root");
  EXPECT_EQ(q.Push({win::ChangeCreate, "/root/a"}), noticeQueue::PushResult::Queued);
  EXPECT_EQ(q.Push({win::ChangeWrite, "/root/b"}), noticeQueue::PushResult::Queued);
  EXPECT_EQ(q.Push({win::ChangeWrite, "/root/c"}), noticeQueue::PushResult::Dropped);  // the overflow begins
  // The reader takes notices while more keep coming: the queue has room
  // again, but everything is dropped until the one rescan has gone out.
  EXPECT_EQ(q.Pop(), (ChangeNotice{win::ChangeCreate, "/root/a"}));
  EXPECT_EQ(q.Push({win::ChangeWrite, "/root/d"}), noticeQueue::PushResult::Dropped);
  EXPECT_EQ(q.Push({win::ChangeRescan, "/root"}), noticeQueue::PushResult::Queued);  // the system lost some too
  EXPECT_EQ(q.Pop(), (ChangeNotice{win::ChangeWrite, "/root/b"}));
  EXPECT_EQ(q.Push({win::ChangeWrite, "/root/e"}), noticeQueue::PushResult::Dropped);
  EXPECT_EQ(q.Pop(), (ChangeNotice{win::ChangeRescan, "/root"}));
  // Over: notices queue again, and a new overflow is a new rescan.
  EXPECT_EQ(q.Push({win::ChangeRemove, "/root/f"}), noticeQueue::PushResult::Queued);
  EXPECT_EQ(q.Push({win::ChangeRemove, "/root/g"}), noticeQueue::PushResult::Queued);
  EXPECT_EQ(q.Push({win::ChangeRemove, "/root/h"}), noticeQueue::PushResult::Dropped);
  EXPECT_EQ(q.Pop(), (ChangeNotice{win::ChangeRemove, "/root/f"}));
  EXPECT_EQ(q.Pop(), (ChangeNotice{win::ChangeRemove, "/root/g"}));
  EXPECT_EQ(q.Pop(), (ChangeNotice{win::ChangeRescan, "/root"}));
  EXPECT_EQ(q.Push({win::ChangeRemove, "/root/i"}), noticeQueue::PushResult::Queued);
  q.Close();
  EXPECT_EQ(q.Pop(), std::nullopt);  // what was queued is dropped
  EXPECT_EQ(q.Push({win::ChangeRemove, "/root/j"}), noticeQueue::PushResult::Closed);
}

class FileWatcherTest : public testing::Test {
 protected:
  TempDir dir_;
  std::string root_ = dir_.path();
};

TEST_F(FileWatcherTest, ListeningCallsBackWithAbsolutePaths) {
  Calls calls;
  auto w = newFileWatcher(root_, win::ChangeAll, calls.Callback(), "listening");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0700), 0);
  touch(root_ + "/a/f");
  touch(root_ + "/.sync-l-u.db");  // the folder's own files reach the callback too
  EXPECT_TRUE(calls.WaitFor(root_ + "/a"));
  EXPECT_TRUE(calls.WaitFor(root_ + "/a/f"));
  EXPECT_TRUE(calls.WaitFor(root_ + "/.sync-l-u.db"));
  (*w)->Stop();
  (*w)->Stop();  // a second stop does nothing
}

TEST_F(FileWatcherTest, PausedNeverCallsBack) {
  Calls paused, listening;
  auto p = newFileWatcher(root_, win::ChangeAll, paused.Callback(), "paused");
  auto l = newFileWatcher(root_, win::ChangeAll, listening.Callback(), "listening");
  ASSERT_TRUE(p.has_value() && l.has_value());
  touch(root_ + "/f");
  ASSERT_EQ(unlink((root_ + "/f").c_str()), 0);
  touch(root_ + "/marker");
  ASSERT_TRUE(listening.WaitFor(root_ + "/marker"));
  (*p)->Stop();
  EXPECT_TRUE(paused.Paths().empty());
}

// A callback that takes long must not stall the notifier: once 1,024
// notices wait, further ones are dropped and a single rescan of the root
// reaches the callback instead.
TEST_F(FileWatcherTest, FullQueueDropsNoticesAndAsksForRescan) {
  Calls calls;
  std::mutex mu;
  std::condition_variable cv;
  int drops = 0;
  fileWatcherOptions opts;
  opts.onDrop = [&] {
    std::lock_guard lk(mu);
    ++drops;
    cv.notify_all();
  };
  auto w = newFileWatcher(root_, win::ChangeCreate, calls.Callback(), "listening", opts);
  ASSERT_TRUE(w.has_value());
  calls.CloseGate();
  touch(root_ + "/first");
  ASSERT_TRUE(calls.WaitCount(1));  // the listening thread is held in the callback
  for (int i = 0; i < 1100; ++i) touch(root_ + "/f" + std::to_string(i));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return drops >= 1100 - 1024; }));
  }
  calls.OpenGate();
  ASSERT_TRUE(calls.WaitFor(root_));
  auto paths = calls.Paths();
  (*w)->Stop();
  // The queued notices, then one rescan; nothing else.
  paths = calls.Paths();
  EXPECT_EQ(paths.size(), 1u + 1024u + 1u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), root_), 1);
  EXPECT_EQ(paths.back(), root_);
}

// Stop returns only after the running callback has finished, and no
// callback starts afterwards.
TEST_F(FileWatcherTest, StopWaitsForTheRunningCallback) {
  Calls calls;
  auto w = newFileWatcher(root_, win::ChangeAll, calls.Callback(), "listening");
  ASSERT_TRUE(w.has_value());
  calls.CloseGate();
  touch(root_ + "/a");
  touch(root_ + "/b");
  ASSERT_TRUE(calls.WaitCount(1));
  std::atomic<bool> stopped = false;
  std::jthread stopper([&] {
    (*w)->Stop();
    stopped = true;
  });
  EXPECT_FALSE(stopped);  // the callback is still held
  calls.OpenGate();
  stopper.join();
  EXPECT_TRUE(stopped);
  const size_t n = calls.Paths().size();
  touch(root_ + "/c");
  w->reset();
  EXPECT_EQ(calls.Paths().size(), n);
}

TEST_F(FileWatcherTest, WatchThatCannotStart) {
  Calls calls;
  auto w = newFileWatcher(root_ + "/missing", win::ChangeAll, calls.Callback(), "listening");
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Message().find(root_ + "/missing"), std::string::npos);
}

}  // namespace
}  // namespace orvane::sync
