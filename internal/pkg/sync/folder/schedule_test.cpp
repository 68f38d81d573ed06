#include "internal/pkg/sync/folder/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace orvane::sync {
namespace {

using namespace std::chrono_literals;
using TimePoint = libs::Clock::TimePoint;

// Local time 2024-03-<day> hh:mm in the zone the fixture sets.
TimePoint localAt(int hour, int minute, int day = 5) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Every test of this program runs in a fixed zone eight hours east of UTC,
// so that a local day differs from the UTC day and the window arithmetic
// must use local time. It is set before main, while no other thread can be
// reading the environment.
const bool kZoneSet = [] {
  setenv("TZ", "CST-8", 1);
  tzset();
  return true;
}();

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kZoneSet); }
};

TEST_F(ScheduleTest, ParsesTheThreeForms) {
  struct Case {
    std::string text;
    hourMinute start, end;
    std::chrono::nanoseconds interval;
  };
  const Case cases[] = {
      {"@scheduler 20s", {}, {}, 20s},
      {"@scheduler 30m", {}, {}, 30min},
      {"@scheduler 2h", {}, {}, 2h},
      {"@scheduler 0m", {}, {}, 0s},
      {"@scheduler 09:00-18:00 1h", {9, 0}, {18, 0}, 1h},
      {"@scheduler 22:15-06:45 90m", {22, 15}, {6, 45}, 90min},
      {"@scheduler 08:30", {8, 30}, {8, 30}, 0s},
      // Not validated: rolls over like a calendar.
      {"@scheduler 25:99", {25, 99}, {25, 99}, 0s},
      // The largest numbers that still fit.
      {"@scheduler 2147483647s", {}, {}, std::chrono::seconds(2147483647)},
      {"@scheduler 2562047h", {}, {}, std::chrono::hours(2562047)},
  };
  for (const auto& c : cases) {
    auto p = parseScheduler(c.text);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().Message();
    EXPECT_EQ(p->start, c.start) << c.text;
    EXPECT_EQ(p->end, c.end) << c.text;
    EXPECT_EQ(p->interval, c.interval) << c.text;
  }
}

TEST_F(ScheduleTest, RefusesBadAndOutOfRangeTexts) {
  const char* bad[] = {
      "", "@scheduler", "@scheduler 20", "@scheduler 20x", "@scheduler 9:00", "@scheduler 09:00-18:00",
      "@scheduler 20s ", " @scheduler 20s", "@scheduler -5s", "@Scheduler 20s", "@scheduler 09:00-18:00 h",
      // The number does not fit 32 bits, or the product does not fit 64.
      "@scheduler 2147483648s", "@scheduler 99999999999999999999999999s", "@scheduler 2562048h",
      "@scheduler 153722868m", "@scheduler 09:00-18:00 4294967296s",
  };
  for (const char* text : bad) {
    auto p = parseScheduler(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_TRUE(Is(p.error(), ErrBadSchedulerFormat)) << text;
    EXPECT_EQ(p.error().Message(), "bad format of scheduler");
    auto t = newScheduleTimer(text, structs::SyncModeDual);
    EXPECT_FALSE(t.has_value()) << text;
  }
}

TEST_F(ScheduleTest, ZeroIntervalDefaultsBySyncMode) {
  auto clock = std::make_shared<libs::FakeClock>();
  struct Case {
    const char* text;
    structs::SyncMode mode;
    std::chrono::nanoseconds interval;
  };
  const Case cases[] = {
      {"@scheduler 0s", structs::SyncModeDual, 30s},   {"@scheduler 0m", structs::SyncModeUp, 30min},
      {"@scheduler 0h", structs::SyncModeDown, 30min}, {"@scheduler 08:30", structs::SyncModeDual, 30s},
      {"@scheduler 08:30", 3, 30min},                  {"@scheduler 45s", structs::SyncModeUp, 45s},
  };
  for (const auto& c : cases) {
    auto t = newScheduleTimer(c.text, c.mode, clock);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ((*t)->Interval(), c.interval) << c.text << " mode " << c.mode;
    EXPECT_EQ((*t)->ExpireTime(), TimePoint{});
  }
}

TEST_F(ScheduleTest, NextTimeByWindow) {
  auto clock = std::make_shared<libs::FakeClock>();
  struct Case {
    const char* text;
    int hour, minute;
    std::chrono::nanoseconds next;
    bool suitable;
  };
  const Case cases[] = {
      {"@scheduler 20s", 3, 0, 20s, true},
      {"@scheduler 09:00-18:00 1h", 8, 0, 1h, false},
      {"@scheduler 09:00-18:00 1h", 9, 0, 1h, false},  // the start itself is not inside
      {"@scheduler 09:00-18:00 1h", 10, 30, 1h, true},
      {"@scheduler 09:00-18:00 1h", 17, 0, 1h, true},  // ends exactly at the end
      {"@scheduler 09:00-18:00 1h", 17, 30, 15h + 30min, true},
      {"@scheduler 09:00-18:00 1h", 19, 0, 14h, false},
      // A window across midnight is not special: it fires at its start once a day.
      {"@scheduler 22:00-06:00 1h", 21, 0, 1h, false},
      {"@scheduler 22:00-06:00 1h", 3, 0, 19h, false},
      {"@scheduler 22:00-06:00 1h", 23, 0, 23h, false},
      // Time of day: daily at that time.
      {"@scheduler 08:30", 8, 0, 30min, false},
      {"@scheduler 08:30", 8, 30, 24h, false},
      {"@scheduler 08:30", 9, 0, 23h + 30min, false},
      // Hour 25 is 01:00 of the next day.
      {"@scheduler 25:00", 0, 30, 24h + 30min, false},
  };
  for (const auto& c : cases) {
    auto t = newScheduleTimer(c.text, structs::SyncModeDual, clock);
    ASSERT_TRUE(t.has_value()) << c.text;
    clock->Set(localAt(c.hour, c.minute));
    EXPECT_EQ((*t)->next(), c.next) << c.text << " at " << c.hour << ":" << c.minute;
    EXPECT_EQ((*t)->isNowSuitable(), c.suitable) << c.text << " at " << c.hour << ":" << c.minute;
  }
}

// Records the functions the timer ran, in order.
class Runs {
 public:
  std::function<void()> Fn(std::string name) {
    return [this, name] {
      std::lock_guard lk(mu_);
      names_.push_back(name);
      cv_.notify_all();
    };
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return names_.size() >= n; });
    return names_;
  }
  std::vector<std::string> Now() {
    std::lock_guard lk(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

class TimerTest : public ScheduleTest {
 protected:
  void SetUp() override {
    ScheduleTest::SetUp();
    clock = std::make_shared<libs::FakeClock>(localAt(12, 0));
  }
  std::unique_ptr<scheduleTimerImpl> Make(const char* text) {
    auto t = newScheduleTimer(text, structs::SyncModeDual, clock);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  // Waits until the timer's thread sleeps towards a deadline for the
  // `n`-th time since the clock was made.
  void Sleeping(int64_t n) { clock->BlockUntilSleepCalls(n); }

  std::shared_ptr<libs::FakeClock> clock;
  Runs runs;
};

TEST_F(TimerTest, KeepsOnlyTheEarliestDeadline) {
  auto t = Make("@scheduler 20s");
  t->Schedule(runs.Fn("2s"), 2s);
  t->Schedule(runs.Fn("1ms"), 1ms);    // earlier: replaces
  t->Schedule(runs.Fn("late"), 3s);    // later: dropped
  t->Schedule(runs.Fn("same"), 1ms);   // same deadline: dropped
  EXPECT_EQ(t->ExpireTime(), clock->Now() + 1ms);
  Sleeping(1);
  clock->Advance(1ms);
  EXPECT_EQ(runs.WaitFor(1), std::vector<std::string>{"1ms"});
  // Past the dropped deadlines: had one been kept it would be due now and
  // run before the next request.
  clock->Advance(5s);
  t->Schedule(runs.Fn("after"), 1s);  // the old deadline has passed: kept
  Sleeping(2);
  clock->Advance(1s);
  EXPECT_EQ(runs.WaitFor(2), (std::vector<std::string>{"1ms", "after"}));
}

TEST_F(TimerTest, NoDelayUsesTheScheduleAndExplicitDelaysIgnoreTheWindow) {
  auto t = Make("@scheduler 09:00-18:00 1h");
  clock->Set(localAt(19, 0));
  t->Schedule(runs.Fn("next"));  // tomorrow 09:00
  EXPECT_EQ(t->ExpireTime(), localAt(9, 0) + 24h);
  t->Schedule(runs.Fn("explicit"), 2s);  // outside the window, still 2 s
  EXPECT_EQ(t->ExpireTime(), localAt(19, 0) + 2s);
  Sleeping(1);
  clock->Advance(2s);
  EXPECT_EQ(runs.WaitFor(1), std::vector<std::string>{"explicit"});

  // A negative delay: 1 s inside the window, the next time outside it.
  clock->Set(localAt(10, 0, 6));
  t->Schedule(runs.Fn("soon"), -1ms);
  EXPECT_EQ(t->ExpireTime(), localAt(10, 0, 6) + 1s);
  clock->Advance(1s);
  EXPECT_EQ(runs.WaitFor(2), (std::vector<std::string>{"explicit", "soon"}));
  clock->Set(localAt(20, 0, 6));
  t->Schedule(runs.Fn("outside"), -1ms);
  EXPECT_EQ(t->ExpireTime(), localAt(9, 0, 7));
}

TEST_F(TimerTest, AZeroDelayNeverRunsOnTheCaller) {
  auto t = Make("@scheduler 20s");
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  t->Schedule(
      [&] {
        std::lock_guard lk(mu);
        ranOn = std::this_thread::get_id();
        ran = true;
        cv.notify_all();
      },
      0s);
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return ran; });
  EXPECT_NE(ranOn, caller);
}

TEST_F(TimerTest, ARequestFromInsideTheRunIsKept) {
  // The folder's pass start asks for another pass from the timer's thread
  // at the very moment the deadline is reached.
  auto t = Make("@scheduler 20s");
  t->Schedule(
      [&] {
        runs.Fn("first")();
        t->Schedule(runs.Fn("again"), 2s);
      },
      1ms);
  Sleeping(1);
  clock->Advance(1ms);
  runs.WaitFor(1);
  Sleeping(2);
  clock->Advance(2s);
  EXPECT_EQ(runs.WaitFor(2), (std::vector<std::string>{"first", "again"}));
}

TEST_F(TimerTest, CancelStopsPendingAndLaterRequests) {
  auto t = Make("@scheduler 20s");
  t->Schedule(runs.Fn("pending"), 1s);
  Sleeping(1);
  t->Cancel();
  EXPECT_EQ(t->ExpireTime(), TimePoint{});
  t->Schedule(runs.Fn("later"), 2s);  // armed, but does nothing when due
  Sleeping(2);
  clock->Advance(5s);
  // The thread has dealt with "later" once it sleeps for the next request.
  t->Schedule(runs.Fn("last"), 1s);
  Sleeping(3);
  clock->Advance(1s);
  t->Schedule(runs.Fn("probe"), 1s);
  Sleeping(4);
  EXPECT_TRUE(runs.Now().empty());

  // Reset lifts the cancel mark for what comes next.
  t->Reset();
  t->Schedule(runs.Fn("after reset"), 1s);
  clock->Advance(1s);
  EXPECT_EQ(runs.WaitFor(1), std::vector<std::string>{"after reset"});
}

TEST_F(TimerTest, AHugeIntervalNeitherOverflowsNorFires) {
  auto t = Make("@scheduler 2562047h");
  t->Schedule(runs.Fn("far"));
  EXPECT_GT(t->ExpireTime(), clock->Now() + 200 * 365 * 24h);
  Sleeping(1);
  clock->Advance(48h);  // the thread wakes and sleeps on towards the deadline
  Sleeping(2);
  EXPECT_TRUE(runs.Now().empty());
}

}  // namespace
}  // namespace orvane::sync
