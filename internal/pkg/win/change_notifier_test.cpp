#include "internal/pkg/win/change_notifier.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "internal/pkg/win/spawn.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::win {
namespace {

using testsupport::TempDir;
using testsupport::ToolProcess;

using Seen = std::set<std::pair<std::string, std::string>>;  // (kind, path below the root)

// Collects what a notifier reports. Notices of one notifier arrive in the
// order of the changes, so once a marker file's notice has come, every
// change made before it has been reported (or will never be).
class Collector {
 public:
  explicit Collector(std::string root) : root_(std::move(root)) {}

  ChangeSink Sink() {
    return [this](ChangeNotice n) {
      std::unique_lock lk(mu_);
      if (n.kind == ChangeRescan) ++rescans_;
      got_.push_back(std::move(n));
      cv_.notify_all();
      if (block_) cv_.wait(lk, [&] { return !block_; });
    };
  }

  // Waits for a notice; the bound only turns a hang into a failure.
  bool WaitFor(uint32_t kind, const std::string& rel) {
    const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      for (const auto& n : got_) {
        if (n.kind == kind && n.path == path) return true;
      }
      return false;
    });
  }

  // Makes a marker file, waits for its creation notice and returns what
  // came before it.
  Seen UpTo(const std::string& marker) {
    std::ofstream(root_ + "/" + marker).put('x');
    EXPECT_TRUE(WaitFor(ChangeCreate, marker)) << marker;
    std::lock_guard lk(mu_);
    Seen s;
    for (const auto& n : got_) {
      if (n.path == root_ + "/" + marker) break;
      if (n.path.rfind(root_ + "/marker", 0) == 0) continue;  // late notices of an earlier marker
      std::string rel = n.path.size() > root_.size() ? n.path.substr(root_.size() + 1) : "";
      s.insert({ChangeKindName(n.kind), n.path.compare(0, root_.size(), root_) == 0 ? rel : "OUTSIDE " + n.path});
    }
    got_.clear();
    return s;
  }

  // Holds the notifier's thread inside the sink until Release.
  void BlockSink() {
    std::lock_guard lk(mu_);
    block_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    block_ = false;
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  // Every rescan notice so far, also those UpTo has taken.
  int Rescans() {
    std::lock_guard lk(mu_);
    return rescans_;
  }
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return got_.size() >= n; });
  }

 private:
  std::string root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChangeNotice> got_;
  int rescans_ = 0;
  bool block_ = false;
};

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

class ChangeNotifierTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0700), 0);
  }
  std::unique_ptr<ChangeNotifier> Watch(Collector& c, uint32_t kinds = ChangeAll) {
    auto n = ChangeNotifier::Watch(root_ + "/", kinds, c.Sink());
    EXPECT_TRUE(n.has_value()) << n.error().Message();
    return n ? std::move(*n) : nullptr;
  }
  std::string R(const std::string& rel) const { return root_ + "/" + rel; }
  std::string O(const std::string& rel) const { return outside_ + "/" + rel; }

  TempDir tmp_;
  std::string root_ = tmp_ / "root";
  std::string outside_ = tmp_ / "outside";
};

TEST_F(ChangeNotifierTest, NestedChangesRenamesInAndOut) {
  ASSERT_EQ(mkdir(R("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(R("a/b").c_str(), 0700), 0);
  writeFile(O("g"), "g");
  ASSERT_EQ(symlink(outside_.c_str(), R("link").c_str()), 0);
  Collector c(root_);
  auto n = Watch(c);

  writeFile(R("a/b/f1"), "1");                             // nested create and write
  ASSERT_EQ(rename(R("a/b/f1").c_str(), R("a/f2").c_str()), 0);  // rename inside
  ASSERT_EQ(rename(R("a/f2").c_str(), O("f2").c_str()), 0);      // rename out
  ASSERT_EQ(rename(O("g").c_str(), R("a/g").c_str()), 0);        // rename in
  ASSERT_EQ(unlink(R("a/g").c_str()), 0);                        // delete
  ASSERT_EQ(rename(R("a/b").c_str(), R("a/c").c_str()), 0);      // a watched directory renamed
  ASSERT_TRUE(c.WaitFor(ChangeRename, "a/c"));
  ASSERT_EQ(mkdir(R("a/c/h").c_str(), 0700), 0);                 // reported under its new path
  ASSERT_EQ(rename(R("a/c").c_str(), O("c").c_str()), 0);        // a watched directory moved out
  writeFile(O("c/z"), "z");                                      // no longer ours
  writeFile(O("through-link"), "l");                             // symbolic links are not followed
  EXPECT_EQ(c.UpTo("marker"), (Seen{{"CREATE", "a/b/f1"},
                                    {"WRITE", "a/b/f1"},
                                    {"RENAME", "a/b/f1"},
                                    {"RENAME", "a/f2"},
                                    {"RENAME", "a/g"},
                                    {"REMOVE", "a/g"},
                                    {"RENAME", "a/b"},
                                    {"RENAME", "a/c"},
                                    {"CREATE", "a/c/h"}}));
  // Attributes and the modification time count as writes.
  ASSERT_EQ(utimensat(AT_FDCWD, R("a").c_str(), nullptr, 0), 0);
  ASSERT_EQ(rmdir(R("a").c_str()), 0);
  EXPECT_EQ(c.UpTo("marker2"), (Seen{{"WRITE", "a"}, {"REMOVE", "a"}}));
}

// A directory that arrives with content (moved in, or filled the moment it
// is made) is scanned once its watch is in place: nothing in it is missed,
// and later changes inside it are reported.
TEST_F(ChangeNotifierTest, NewDirectoryFilledAtOnce) {
  ASSERT_EQ(mkdir(O("d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(O("d/e").c_str(), 0700), 0);
  writeFile(O("d/e/f.txt"), "f");
  writeFile(O("d/g.txt"), "g");
  Collector c(root_);
  auto n = Watch(c);

  ASSERT_EQ(rename(O("d").c_str(), R("d").c_str()), 0);
  ASSERT_EQ(mkdir(R("n").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(R("n/m").c_str(), 0700), 0);
  writeFile(R("n/m/x"), "x");
  Seen seen = c.UpTo("marker");
  const Seen required{{"RENAME", "d"},     {"CREATE", "d/e"}, {"CREATE", "d/e/f.txt"}, {"CREATE", "d/g.txt"},
                      {"CREATE", "n"},     {"CREATE", "n/m"}, {"CREATE", "n/m/x"}};
  Seen rest;
  for (const auto& s : seen) {
    if (!required.count(s)) rest.insert(s);
  }
  for (const auto& r : required) EXPECT_TRUE(seen.count(r)) << r.first << " " << r.second;
  // A write to x is seen only when it came after the watch of n/m.
  rest.erase({"WRITE", "n/m/x"});
  EXPECT_TRUE(rest.empty()) << rest.begin()->first << " " << rest.begin()->second;

  writeFile(R("d/e/f.txt"), "changed");
  writeFile(R("n/m/x"), "changed");
  EXPECT_EQ(c.UpTo("marker2"), (Seen{{"WRITE", "d/e/f.txt"}, {"WRITE", "n/m/x"}}));
}

// Directories the owner names are not watched: their own entries are
// reported, what happens inside them is not, whether they were there at the
// start or came later; a directory of the same name deeper down is watched.
TEST_F(ChangeNotifierTest, SkippedDirectoriesAreNotWatched) {
  ASSERT_EQ(mkdir(R("store").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(R("store/inner").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(R("a").c_str(), 0700), 0);
  Collector c(root_);
  ChangeNotifierOptions options;
  std::vector<std::string> asked;
  options.skipDir = [&](const std::string& dir) {
    asked.push_back(dir);
    return dir == R("store") || dir == R("later");
  };
  auto n = ChangeNotifier::Watch(root_, ChangeAll, c.Sink(), std::move(options));
  ASSERT_TRUE(n.has_value()) << n.error().Message();

  writeFile(R("store/log"), "1");
  writeFile(R("store/inner/log"), "1");
  ASSERT_EQ(mkdir(R("later").c_str(), 0700), 0);
  writeFile(R("later/log"), "1");
  ASSERT_EQ(mkdir(R("a/store").c_str(), 0700), 0);
  writeFile(R("a/store/f"), "1");
  Seen seen = c.UpTo("marker");
  for (const auto& s : seen) {
    EXPECT_TRUE(s.second.rfind("store", 0) != 0 && s.second.rfind("later/", 0) != 0) << s.first << " " << s.second;
  }
  EXPECT_TRUE(seen.count({"CREATE", "later"}));
  EXPECT_TRUE(seen.count({"CREATE", "a/store/f"}));
  // Moved to a name that is not skipped, it is watched from then on (the
  // notifier takes it up before it reports the next change, the marker).
  writeFile(R("store/log"), "2");
  ASSERT_EQ(rename(R("store").c_str(), R("store2").c_str()), 0);
  Seen moved = c.UpTo("marker2");
  EXPECT_TRUE(moved.count({"RENAME", "store"}) && moved.count({"RENAME", "store2"}));
  EXPECT_FALSE(moved.count({"WRITE", "store/log"}));
  writeFile(R("store2/new"), "3");
  EXPECT_TRUE(c.UpTo("marker3").count({"CREATE", "store2/new"}));
  n->reset();  // the notifier's thread, which asks, has ended
  EXPECT_NE(std::find(asked.begin(), asked.end(), R("store")), asked.end());
}

TEST_F(ChangeNotifierTest, OnlyTheKindsAskedFor) {
  Collector c(root_);
  auto n = Watch(c, ChangeRemove);
  writeFile(R("f"), "1");
  ASSERT_EQ(rename(R("f").c_str(), R("g").c_str()), 0);
  ASSERT_EQ(unlink(R("g").c_str()), 0);
  writeFile(R("marker"), "m");
  ASSERT_EQ(unlink(R("marker").c_str()), 0);
  ASSERT_TRUE(c.WaitFor(ChangeRemove, "marker"));
  EXPECT_EQ(c.Count(), 2u);  // REMOVE g, REMOVE marker
  // The root itself going away is reported too.
  ASSERT_EQ(rmdir(root_.c_str()), 0);
  EXPECT_TRUE(c.WaitFor(ChangeRemove, ""));
}

TEST_F(ChangeNotifierTest, RootThatCannotBeWatched) {
  auto missing = ChangeNotifier::Watch(R("missing"), ChangeAll, [](ChangeNotice) {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find(R("missing")), std::string::npos) << missing.error().Message();
  writeFile(R("file"), "f");
  EXPECT_FALSE(ChangeNotifier::Watch(R("file"), ChangeAll, [](ChangeNotice) {}).has_value());
}

// The user's cap on watches met while the tree is set up (inotify answers
// ENOSPC, or EMFILE) is no failure: what got a watch stays watched, the
// owner hears of it once, one rescan covers the rest, and directories made
// later that cannot be watched add nothing more.
TEST_F(ChangeNotifierTest, WatchCapKeepsThePartialWatch) {
  for (int err : {ENOSPC, EMFILE}) {
    for (int cap : {0, 2}) {
      SCOPED_TRACE(testing::Message() << "errno " << err << ", cap " << cap);
      TempDir tmp;
      const std::string root = tmp / "root";
      for (const char* d : {"", "/a", "/a/b", "/c"}) ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
      std::mutex mu;
      std::vector<std::string> limits;
      int added = 0;
      ChangeNotifierOptions opt;
      opt.onWatchLimit = [&](const std::string& dir) {
        std::lock_guard lk(mu);
        limits.push_back(dir);
      };
      opt.addWatch = [&](int fd, const std::string& dir, uint32_t mask) {
        std::lock_guard lk(mu);
        if (added >= cap) {
          errno = err;
          return -1;
        }
        ++added;
        return inotify_add_watch(fd, dir.c_str(), mask);
      };
      Collector c(root);
      auto n = ChangeNotifier::Watch(root, ChangeAll, c.Sink(), opt);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      ASSERT_TRUE(c.WaitFor(ChangeRescan, ""));
      {
        std::lock_guard lk(mu);
        EXPECT_EQ(limits.size(), 1u);
      }
      if (cap == 0) continue;  // nothing is watched; the rescan is all there is
      ASSERT_EQ(mkdir((root + "/new").c_str(), 0700), 0);  // cannot be watched either
      writeFile(root + "/new/f", "f");
      Seen seen = c.UpTo("marker");
      EXPECT_EQ(seen.count({"CREATE", "new"}), 1u);
      EXPECT_EQ(c.Rescans(), 1);
      std::lock_guard lk(mu);
      EXPECT_EQ(limits.size(), 1u);
    }
  }
  // The cap does not hide a root that is not there.
  ChangeNotifierOptions capped;
  capped.addWatch = [](int, const std::string&, uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  auto missing = ChangeNotifier::Watch(R("missing"), ChangeAll, [](ChangeNotice) {}, capped);
  EXPECT_FALSE(missing.has_value());
}

// When the system's queue overflows while the notifier is busy, the lost
// notices become one rescan notice for the root.
TEST_F(ChangeNotifierTest, SystemQueueOverflowAsksForRescan) {
  long maxQueued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
  if (maxQueued <= 0 || maxQueued > 100000) GTEST_SKIP() << "max_queued_events is " << maxQueued;
  Collector c(root_);
  auto n = Watch(c, ChangeCreate);
  c.BlockSink();
  writeFile(R("first"), "");
  ASSERT_TRUE(c.WaitCount(1));  // the notifier's thread is now held in the sink
  for (long i = 0; i <= maxQueued + 10; ++i) {
    int fd = open(R("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  c.Release();
  EXPECT_TRUE(c.WaitFor(ChangeRescan, ""));
  EXPECT_LT(c.Count(), static_cast<size_t>(maxQueued + 10));
}

// inotifywait, the standard tool, watching the same tree sees the same
// changes, once its kinds are folded into ours.
TEST_F(ChangeNotifierTest, AgreesWithInotifywait) {
  if (!FindOnPath("inotifywait")) GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
  ASSERT_EQ(mkdir(R("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(R("a/b").c_str(), 0700), 0);
  writeFile(R("a/old"), "o");
  writeFile(O("in"), "i");
  ToolProcess tool({"inotifywait", "-m", "-r", "--format", "%e|%w%f", "-e",
                    "create,delete,modify,attrib,close_write,moved_from,moved_to", root_});
  ASSERT_TRUE(tool.Started());
  for (;;) {
    auto line = tool.ErrLine();
    ASSERT_TRUE(line.has_value()) << "inotifywait ended early";
    if (line->find("Watches established") != std::string::npos) break;
  }
  Collector c(root_);
  auto n = Watch(c);

  writeFile(R("a/b/new"), "n");
  writeFile(R("a/old"), "changed");
  ASSERT_EQ(utimensat(AT_FDCWD, R("a/old").c_str(), nullptr, 0), 0);
  ASSERT_EQ(rename(R("a/b/new").c_str(), R("a/moved").c_str()), 0);
  ASSERT_EQ(rename(R("a/old").c_str(), O("old").c_str()), 0);
  ASSERT_EQ(rename(O("in").c_str(), R("a/b/in").c_str()), 0);
  ASSERT_EQ(unlink(R("a/moved").c_str()), 0);
  ASSERT_EQ(mkdir(R("a/empty").c_str(), 0700), 0);
  ASSERT_EQ(rmdir(R("a/empty").c_str()), 0);
  const Seen ours = c.UpTo("marker");

  Seen theirs;
  for (;;) {
    auto line = tool.OutLine();
    ASSERT_TRUE(line.has_value()) << "inotifywait ended early";
    size_t bar = line->find('|');
    ASSERT_NE(bar, std::string::npos) << *line;
    std::string events = line->substr(0, bar), path = line->substr(bar + 1);
    ASSERT_EQ(path.compare(0, root_.size() + 1, root_ + "/"), 0) << *line;
    std::string rel = path.substr(root_.size() + 1);
    if (rel == "marker") break;
    std::string kind;
    if (events.rfind("CREATE", 0) == 0) kind = "CREATE";
    if (events.rfind("DELETE", 0) == 0) kind = "REMOVE";
    if (events.rfind("MODIFY", 0) == 0 || events.rfind("ATTRIB", 0) == 0 || events.rfind("CLOSE_WRITE", 0) == 0) {
      kind = "WRITE";
    }
    if (events.rfind("MOVED_", 0) == 0) kind = "RENAME";
    ASSERT_FALSE(kind.empty()) << *line;
    theirs.insert({kind, rel});
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), 10u);
}

}  // namespace
}  // namespace orvane::win
