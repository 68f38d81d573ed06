/*
 * Parses a schedule text into a daily window and an interval, and runs functions when that
 * schedule says so. At most one request waits in pending_; one that is due but not yet run when
 * another replaces it moves to due_. A single thread owned by the timer runs them without holding
 * mu_, so a function may schedule the next run itself. Cancel holds runs back until Reset.
 */
#include "internal/pkg/sync/folder/schedule.h"

#include <re2/re2.h>

#include <ctime>
#include <limits>
#include <string>

namespace orvane::sync {

const Error ErrBadSchedulerFormat = Error::Sentinel("bad format of scheduler");

namespace {

using std::chrono::nanoseconds;
using Clock = libs::Clock;

constexpr std::string_view kPrefix = "@scheduler ";
// A far deadline is slept towards in steps of at most a day, so that no
// wait has to handle a duration near the limits of its clock.
constexpr auto kLongestSleep = std::chrono::hours(24);

// Two decimal digits (the expressions have checked that they are digits).
int twoDigits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// The interval part "<digits><unit>". Its number must fit a signed 32-bit
// integer and the product with the unit a signed 64-bit nanosecond count;
// anything else is a bad format.
Result<nanoseconds> parseInterval(std::string_view s) {
  if (s.size() < 2) return Fail(ErrBadSchedulerFormat);
  int64_t unit = 0;
  switch (s.back()) {
    case 'h': unit = 3600LL * 1000 * 1000 * 1000; break;
    case 'm': unit = 60LL * 1000 * 1000 * 1000; break;
    case 's': unit = 1000LL * 1000 * 1000; break;
    default: return Fail(ErrBadSchedulerFormat);
  }
  int64_t n = 0;
  for (char c : s.substr(0, s.size() - 1)) {
    if (c < '0' || c > '9') return Fail(ErrBadSchedulerFormat);
    n = n * 10 + (c - '0');
    // Tested after each digit, so the 64-bit arithmetic cannot overflow, however long the text is.
    if (n > std::numeric_limits<int32_t>::max()) return Fail(ErrBadSchedulerFormat);
  }
  // Hours are the tightest case: 2562047h still fits in 64-bit nanoseconds, 2562048h is refused.
  if (n > std::numeric_limits<int64_t>::max() / unit) return Fail(ErrBadSchedulerFormat);
  return nanoseconds(n * unit);
}

Clock::TimePoint addSaturated(Clock::TimePoint t, Clock::Duration d) {
  if (d > Clock::Duration::zero() && t > Clock::TimePoint::max() - d) return Clock::TimePoint::max();
  return t + d;
}

}  // namespace

Result<parsedScheduler> parseScheduler(std::string_view text) {
  static const re2::RE2 window("^@scheduler [0-9]{2}:[0-9]{2}-[0-9]{2}:[0-9]{2} [0-9]+[hms]$");
  static const re2::RE2 intervalOnly("^@scheduler [0-9]+[hms]$");
  static const re2::RE2 timeOfDay("^@scheduler [0-9]{2}:[0-9]{2}$");
  const re2::StringPiece in(text.data(), text.size());
  parsedScheduler p;
  if (re2::RE2::FullMatch(in, window)) {
    // For "@scheduler 08:30-18:00 15m" s is "08:30-18:00 15m": the hours and minutes start at 0,
    // 3, 6 and 9, the interval at 12.
    std::string_view s = text.substr(kPrefix.size());
    p.start = {twoDigits(s, 0), twoDigits(s, 3)};
    p.end = {twoDigits(s, 6), twoDigits(s, 9)};
    auto iv = parseInterval(s.substr(12));
    if (!iv) return Fail(iv.error());
    p.interval = *iv;
    return p;
  }
  if (re2::RE2::FullMatch(in, intervalOnly)) {
    auto iv = parseInterval(text.substr(kPrefix.size()));
    if (!iv) return Fail(iv.error());
    p.interval = *iv;
    return p;
  }
  if (re2::RE2::FullMatch(in, timeOfDay)) {
    std::string_view s = text.substr(kPrefix.size());
    // Equal ends leave no room for a second run on the same day, so nextAt goes from one day's
    // time to the next. The interval is left for newScheduleTimer to fill in.
    p.start = p.end = {twoDigits(s, 0), twoDigits(s, 3)};
    return p;
  }
  return Fail(ErrBadSchedulerFormat);
}

Result<std::unique_ptr<scheduleTimerImpl>> newScheduleTimer(std::string_view text, structs::SyncMode syncMode,
                                                            std::shared_ptr<libs::Clock> clock) {
  auto p = parseScheduler(text);
  if (!p) return Fail(p.error());
  // Zero means the text gave no interval, or gave one such as 0m; without a replacement the timer
  // would be due again at once.
  if (p->interval == nanoseconds::zero()) {
    p->interval = syncMode == structs::SyncModeDual ? nanoseconds(std::chrono::seconds(30))
                                                    : nanoseconds(std::chrono::minutes(30));
  }
  return std::make_unique<scheduleTimerImpl>(*p, std::move(clock));
}

scheduleTimerImpl::scheduleTimerImpl(parsedScheduler schedule, std::shared_ptr<libs::Clock> clock)
    : start_(schedule.start), end_(schedule.end), interval_(schedule.interval), clock_(std::move(clock)) {
  thread_ = std::jthread([this] { loop(); });
}

scheduleTimerImpl::~scheduleTimerImpl() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The thread may be in the clock's sleep or in cv_.wait, so both are woken; join then waits
    // for a function that is still running.
    if (wakeSleeper_) wakeSleeper_();
  }
  cv_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    AssertFail("schedule timer destroyed by its own armed function");
  }
  thread_.join();
}

Clock::TimePoint scheduleTimerImpl::todayAt(TimePoint now, hourMinute hm) const {
  const std::time_t t = Clock::TimePoint::clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = hm.Hour;
  tm.tm_min = hm.Minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // whatever applies at that time of that day
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

bool scheduleTimerImpl::suitableAt(TimePoint now) const {
  if (start_.IsEmpty() && end_.IsEmpty()) return true;
  // Both ends are excluded: with 08:00-18:00, exactly 18:00 is not suitable.
  return now > todayAt(now, start_) && now < todayAt(now, end_);
}

Clock::Duration scheduleTimerImpl::nextAt(TimePoint now) const {
  if (start_.IsEmpty() && end_.IsEmpty()) return interval_;
  const TimePoint start = todayAt(now, start_);
  const TimePoint end = todayAt(now, end_);
  if (now < start) return start - now;
  // With 08:00-18:00 30m, at 17:20 the next run at 17:50 is inside and the answer is 30 minutes.
  // At 17:45 it would be 18:15, so the answer is the 14 h 15 min to 08:00 tomorrow.
  if (now <= end && addSaturated(now, interval_) <= end) return interval_;
  return start + std::chrono::hours(24) - now;
}

Clock::Duration scheduleTimerImpl::next() const { return nextAt(clock_->Now()); }

bool scheduleTimerImpl::isNowSuitable() const { return suitableAt(clock_->Now()); }

Clock::TimePoint scheduleTimerImpl::ExpireTime() const {
  std::lock_guard lk(mu_);
  return expireTime_;
}

void scheduleTimerImpl::Schedule(std::function<void()> fn, std::optional<Duration> delay) {
  const TimePoint now = clock_->Now();
  Duration d;
  if (delay) {
    d = *delay;
    // A negative delay asks for an early run: one second from now inside the window, otherwise
    // whatever nextAt gives.
    if (d < Duration::zero()) d = suitableAt(now) ? Duration(std::chrono::seconds(1)) : nextAt(now);
  } else {
    d = nextAt(now);
  }
  const TimePoint deadline = addSaturated(now, d);
  {
    std::lock_guard lk(mu_);
    // A deadline that has been reached no longer holds anything back, so
    // the request that follows a run is always kept.
    const bool passed = expireTime_ == TimePoint{} || now >= expireTime_;
    // The earliest deadline wins. While a run is due in 5 minutes, a request for 10 minutes is
    // dropped with its function; one for 1 minute takes its place.
    if (!passed && deadline >= expireTime_) return;
    expireTime_ = deadline;
    if (pending_) {
      // A request that fell due but has not run yet is not lost.
      if (pending_->deadline <= now) due_.push_back(std::move(*pending_));
      pending_.reset();
    }
    pending_ = request{std::move(fn), deadline, nextId_++};
    if (wakeSleeper_) wakeSleeper_();
  }
  cv_.notify_all();
}

void scheduleTimerImpl::Cancel() {
  std::lock_guard lk(mu_);
  // The flag also reaches a request that the thread has taken out but not checked yet. A function
  // that is running is neither interrupted nor waited for.
  cancel_.store(true);
  pending_.reset();
  due_.clear();
  expireTime_ = TimePoint{};
  if (wakeSleeper_) wakeSleeper_();
}

void scheduleTimerImpl::Reset() {
  std::lock_guard lk(mu_);
  expireTime_ = TimePoint{};
  cancel_.store(false);
}

void scheduleTimerImpl::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || pending_ || !due_.empty(); });
    if (stopping_) return;
    if (!due_.empty()) {
      request r = std::move(due_.front());
      due_.pop_front();
      lk.unlock();
      if (!cancel_.load()) r.fn();
      r.fn = nullptr;  // whatever it holds is released outside the lock
      lk.lock();
      continue;
    }
    const uint64_t id = pending_->id;
    const TimePoint deadline = pending_->deadline;
    auto [ctx, wake] = WithCancel(Background());
    // Set while mu_ is still held, so a Schedule, Cancel or destructor that gets the lock
    // afterwards can end this sleep.
    wakeSleeper_ = wake;
    lk.unlock();
    const TimePoint now = clock_->Now();
    const TimePoint until = deadline - now > kLongestSleep ? now + kLongestSleep : deadline;
    clock_->SleepUntil(ctx, until);
    lk.lock();
    wakeSleeper_ = nullptr;
    if (stopping_) return;
    // The sleep also ends early when the request was cancelled or replaced, which the id shows;
    // then the loop looks afresh at what is pending.
    if (!pending_ || pending_->id != id || clock_->Now() < deadline) continue;
    request r = std::move(*pending_);
    pending_.reset();
    lk.unlock();
    if (!cancel_.load()) r.fn();
    r.fn = nullptr;
    lk.lock();
  }
}

}  // namespace orvane::sync
