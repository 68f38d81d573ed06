#include "libs/core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvane {

const Error ErrContextCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // `done` for readers that take no lock: set with it, never cleared.
  std::atomic<bool> doneFlag{false};
  Error err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::optional<Clock::time_point> deadline;
  // Our registration with the parent, removed when we end first so that a
  // long-lived parent does not collect callbacks of finished children.
  std::shared_ptr<State> parent;
  uint64_t parentReg = 0;

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<State> p;
    uint64_t reg = 0;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      doneFlag.store(true, std::memory_order_release);
      cbs.swap(callbacks);
      p = std::move(parent);
      reg = parentReg;
    }
    cv.notify_all();
    if (p && reg) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(reg);
    }
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// One thread for every deadline of the process. It owns nothing but weak
// references, so a context that is dropped before its deadline just expires.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(when, std::move(s));
    }
    cv_.notify_one();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : thread_([this] { Run(); }) {}
  void Run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (!s) continue;
      lk.unlock();
      s->Cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::jthread thread_;  // last member: started after the rest is built, joined first
};

}  // namespace

Context::Context() = default;

// Asked for every entry of a large listing, from several threads at once:
// no lock.
bool Context::Done() const { return state_ && state_->doneFlag.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends: waiting on it is a programming error.
    AssertFail("Wait on the background context");
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lk(state_->mu);
  state_->callbacks.erase(id);
}

Context Background() { return Context(); }

namespace {
std::shared_ptr<Context::State> NewChildState(const std::shared_ptr<Context::State>& parent,
                                              const Context& parentCtx) {
  auto s = std::make_shared<Context::State>();
  if (parent) {
    std::lock_guard lk(parent->mu);
    s->deadline = parent->deadline;
  }
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weakParent = parent;
  // Only weak references here: the parent keeps this callback, and a strong
  // one would keep both alive until the parent is cancelled.
  uint64_t reg = parentCtx.OnCancel([weak, weakParent] {
    auto c = weak.lock();
    if (!c) return;
    Error why = ErrContextCanceled;
    if (auto p = weakParent.lock()) {
      std::lock_guard lk(p->mu);
      why = p->err;
    }
    c->Cancel(why);
  });
  if (reg) {
    std::lock_guard lk(s->mu);
    if (!s->done) {
      s->parent = parent;
      s->parentReg = reg;
    }
  }
  return s;
}
}  // namespace

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto s = NewChildState(parent.state_, parent);
  std::weak_ptr<Context::State> weak = s;
  return {Context(s), [weak](Error why) {
            if (auto c = weak.lock()) c->Cancel(why ? why : ErrContextCanceled);
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancel)] { cancel(ErrContextCanceled); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = NewChildState(parent.state_, parent);
  {
    std::lock_guard lk(s->mu);
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  }
  std::weak_ptr<Context::State> weak = s;
  if (Context::Clock::now() >= deadline) {
    s->Cancel(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, weak);
  }
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrContextCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace orvane
