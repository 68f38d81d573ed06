// The parent monitor against real processes: a `sleep` child stands in for
// the parent, and a fake clock decides when the monitor looks again.
#include "internal/pkg/heartbeat/heartbeat.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/win/test_support.h"
#include "testing/subprocess/subprocess.h"

namespace orvane::heartbeat {
namespace {

using std::chrono::seconds;

// Runs Monit on a thread of its own with a fake clock and keeps what the
// handler was told.
class Watch {
 public:
  explicit Watch(uint64_t pid) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx, pid] {
      Monit(ctx, clock_, pid, seconds(10), [this](Error e) {
        std::lock_guard lk(mu_);
        reports_.push_back(e.Message());
      });
    });
  }
  ~Watch() {
    cancel_();
    thread_.join();
  }
  // Lets the monitor take its `n`-th look (the first is at start), and
  // waits until it has finished it and sleeps again.
  void Tick(int64_t n) {
    clock_.BlockUntilSleepCalls(n - 1);
    clock_.Advance(seconds(10));
    clock_.BlockUntilSleepCalls(n);
  }
  std::vector<std::string> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }

 private:
  libs::FakeClock clock_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::vector<std::string> reports_;
  std::jthread thread_;
};

TEST(ProcessNameTest, NamesRunningProcessesOnly) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string exe(self, static_cast<size_t>(n));
  EXPECT_EQ(getProcessName(static_cast<uint64_t>(getpid())).value_or(""), exe.substr(exe.rfind('/') + 1));
  for (uint64_t pid : {uint64_t{0}, uint64_t{INT_MAX}, uint64_t{1} << 40}) {
    auto r = getProcessName(pid);
    ASSERT_FALSE(r) << pid;
    EXPECT_EQ(r.error().Message(), "not found");
  }
}

TEST(MonitTest, ParentThatStaysIsNotReported) {
  subprocess::Subprocess parent;
  ASSERT_TRUE(parent.Start({"/bin/sleep", "1000"}, subprocess::Subprocess::Environment({})));
  Watch w(static_cast<uint64_t>(parent.Pid()));
  w.Tick(2);
  w.Tick(3);
  EXPECT_TRUE(w.Reports().empty());
}

TEST(MonitTest, KilledParentCountsAsGoneWhileAZombie) {
  subprocess::Subprocess parent;
  ASSERT_TRUE(parent.Start({"/bin/sleep", "1000"}, subprocess::Subprocess::Environment({})));
  Watch w(static_cast<uint64_t>(parent.Pid()));
  w.Tick(2);
  ASSERT_TRUE(w.Reports().empty());
  // Killed and not yet reaped: the process is a zombie.
  parent.Signal(SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(parent.Pid()), &info, WEXITED | WNOWAIT), 0);
  w.Tick(3);
  EXPECT_EQ(w.Reports(), std::vector<std::string>{"not found"});
  parent.Wait();  // reaped: gone for good, and reported at every look
  w.Tick(4);
  EXPECT_EQ(w.Reports().size(), 2u);
}

TEST(MonitTest, ParentMissingAtStartIsReportedAtOnce) {
  subprocess::Subprocess gone;
  ASSERT_TRUE(gone.Start({"/bin/true"}, subprocess::Subprocess::Environment({})));
  gone.Wait();
  auto [ctx, cancel] = WithCancel(Background());
  libs::FakeClock clock;
  std::vector<std::string> reports;
  // Interval 0: one look only, and Monit returns.
  Monit(ctx, clock, static_cast<uint64_t>(gone.Pid()), seconds(0), [&](Error e) { reports.push_back(e.Message()); });
  EXPECT_EQ(reports, std::vector<std::string>{"not found"});
}

// A process id that now belongs to another program: the same process
// replacing its program shows the monitor the same thing.
TEST(MonitTest, ReusedIdIsCaughtByTheChangedName) {
  win::testsupport::TempDir dir;
  std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  subprocess::Subprocess parent;
  ASSERT_TRUE(parent.Start({"/bin/sh", "-c", "read x < \"$1\"; exec /bin/sleep 1000", "sh", fifo},
                           subprocess::Subprocess::Environment({})));
  auto before = getProcessName(static_cast<uint64_t>(parent.Pid()));
  ASSERT_TRUE(before);
  Watch w(static_cast<uint64_t>(parent.Pid()));
  w.Tick(2);
  ASSERT_TRUE(w.Reports().empty());
  {
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
  }
  // Wait until the shell has become sleep.
  for (;;) {
    auto now = getProcessName(static_cast<uint64_t>(parent.Pid()));
    ASSERT_TRUE(now);
    if (*now == "sleep") break;
    std::this_thread::yield();
  }
  w.Tick(3);
  EXPECT_EQ(w.Reports(), std::vector<std::string>{"process name changed: " + *before + " -> sleep"});
}

}  // namespace
}  // namespace orvane::heartbeat
