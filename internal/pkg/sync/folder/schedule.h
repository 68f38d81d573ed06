// The schedule timer of a folder.
//
// A folder hands its timer the function that starts its next pass, with an
// optional delay. The timer keeps at most one pending request, always the
// one that comes first, and runs its function on the timer's own thread when
// it is due. A request without a delay is placed by the folder's schedule: a
// fixed interval, optionally limited to a daily time window.
//
// Schedule texts:
//   "@scheduler 09:00-18:00 1h"  every hour within the window
//   "@scheduler 20s"             every 20 seconds (units h, m, s)
//   "@scheduler 08:30"           once a day at 08:30
// The times of a window are read as local time; hours and minutes beyond
// their range roll over the way a calendar does (25:00 is 01:00 of the next
// day). A window whose end is not after its start fires once a day, at its
// start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/pkg/structs/values.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/core/error.h"

namespace orvane::sync {

// "bad format of scheduler": a schedule text that does not parse, or whose
// interval does not fit a 64-bit count of nanoseconds.
extern const Error ErrBadSchedulerFormat;

// A time of day; empty when both are 0.
struct hourMinute {
  int Hour = 0;
  int Minute = 0;
  bool IsEmpty() const { return Hour == 0 && Minute == 0; }
  bool operator==(const hourMinute&) const = default;
};

struct parsedScheduler {
  hourMinute start;
  hourMinute end;
  std::chrono::nanoseconds interval{0};
};

Result<parsedScheduler> parseScheduler(std::string_view text);

class Scheduler {
 public:
  using Duration = libs::Clock::Duration;
  virtual ~Scheduler() = default;

  // Stops the pending request for good: neither it nor any later one runs.
  virtual void Cancel() = 0;
  // Clears the deadline and the cancelled mark; a pending request stays.
  virtual void Reset() = 0;
  // Asks for `fn` to run after `delay`, or at the schedule's next time when
  // no delay is given. A negative delay means "soon when the window allows":
  // 1 s inside the window, else the schedule's next time. The request is
  // kept only when it comes before the pending one (or nothing is pending);
  // `fn` never runs on the caller's thread.
  virtual void Schedule(std::function<void()> fn, std::optional<Duration> delay = std::nullopt) = 0;
};

class scheduleTimerImpl final : public Scheduler {
 public:
  using TimePoint = libs::Clock::TimePoint;

  scheduleTimerImpl(parsedScheduler schedule, std::shared_ptr<libs::Clock> clock);
  // Ends the timer's thread. Must not run on that thread (from inside an
  // armed function).
  ~scheduleTimerImpl() override;
  scheduleTimerImpl(const scheduleTimerImpl&) = delete;
  scheduleTimerImpl& operator=(const scheduleTimerImpl&) = delete;

  void Cancel() override;
  void Reset() override;
  void Schedule(std::function<void()> fn, std::optional<Duration> delay = std::nullopt) override;

  // The delay from now until the schedule's next time.
  Duration next() const;
  // True without a window; else only strictly inside today's window.
  bool isNowSuitable() const;
  // The deadline of the last request that was kept; the zero time after
  // Cancel or Reset and before the first request.
  TimePoint ExpireTime() const;
  Duration Interval() const { return interval_; }
  hourMinute Start() const { return start_; }
  hourMinute End() const { return end_; }

 private:
  struct request {
    std::function<void()> fn;
    TimePoint deadline;
    uint64_t id = 0;
  };
  void loop();
  // Today's (local) date at the time of day, second 0.
  TimePoint todayAt(TimePoint now, hourMinute hm) const;
  Duration nextAt(TimePoint now) const;
  bool suitableAt(TimePoint now) const;

  const hourMinute start_;
  const hourMinute end_;
  const Duration interval_;
  const std::shared_ptr<libs::Clock> clock_;

  mutable std::mutex mu_;  // leaf lock apart from the clock's own
  std::condition_variable cv_;
  TimePoint expireTime_{};          // guarded by mu_
  std::optional<request> pending_;  // guarded by mu_
  std::deque<request> due_;         // guarded by mu_: replaced after they fell due, still to run
  CancelFunc wakeSleeper_;          // guarded by mu_: ends the thread's current wait
  uint64_t nextId_ = 1;             // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  std::atomic<bool> cancel_{false};
  std::jthread thread_;
};

// A timer for the schedule text. An interval of 0 becomes 30 s for two-way
// folders (mode 0) and 30 min for every other mode.
Result<std::unique_ptr<scheduleTimerImpl>> newScheduleTimer(std::string_view text, structs::SyncMode syncMode,
                                                            std::shared_ptr<libs::Clock> clock = libs::RealClock());

}  // namespace orvane::sync
