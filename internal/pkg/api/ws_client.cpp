/*
 * Pushes messages to WebSocket connections through a pair of tasks per client. A broadcast is
 * encoded once, queued on each client by SendMsg, taken by sendLoop, and passed through the
 * one-message slot msgChan_ to sendWorker, which writes it. The token moves the other way:
 * sendLoop takes it before filling the slot and sendWorker returns it after the write. Stop can be
 * called from any of these paths; it sets stopped_, wakes whoever is waiting, closes the
 * connection and removes the client from the table.
 */
#include "internal/pkg/api/ws_client.h"

#include <ctime>
#include <system_error>

#include "libs/fmtv/fmtv.h"

namespace orvane::api {

namespace {

// The start of the process's monotonic clock: when the program loaded.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

std::string heartbeatTime(std::chrono::system_clock::time_point wall, std::chrono::nanoseconds monotonic) {
  using namespace std::chrono;
  const auto since = wall.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  // The cast to seconds truncates toward zero, so a moment before the epoch leaves a negative
  // remainder. For -0.25 s it gives 0 s and -250000000 ns, which becomes -1 s and 750000000 ns,
  // the form that localtime_r and the fraction below need.
  if (nanos.count() < 0) {
    secs -= seconds(1);
    nanos += seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos.count() != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones are cut: 500 ms gives
    // "500000000" and then ".5", while 5 ms gives ".005".
    std::string frac = libs::Sprintf("%09d", nanos.count());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
  // The sign is printed apart from the digits because the whole part may be zero: -500000000 ns
  // has whole 0 and must still read "m=-0.500000000".
  const int64_t mono = monotonic.count();
  const int64_t whole = mono / 1000000000;
  const int64_t part = (mono < 0 ? -mono : mono) % 1000000000;
  out += libs::Sprintf(" m=%s%d.%09d", mono < 0 ? "-" : "+", whole < 0 ? -whole : whole, part);
  return out;
}

// --- wsClient ---

wsClient::wsClient(std::shared_ptr<wsConn> conn, clientContainer& clients, const wsOptions& options)
    : conn_(std::move(conn)), clients_(clients), options_(options), name_(), defaultLogger_() {}

void wsClient::SendMsg(Message msg) {
  bool overflow = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    // A message that brings the total exactly to the cap is still accepted. The message being
    // written and the one sendLoop already holds are not counted, as their bytes were subtracted
    // when they left the queue.
    if (queuedBytes_ + msg->size() > options_.maxQueuedBytes) {
      overflow = true;
    } else {
      ++msgId_;
      queuedBytes_ += msg->size();
      msgQueue_.push_back(std::move(msg));
    }
  }
  // Stop locks mu_ itself, and the mutex is not recursive, so the overflow is only noted under the
  // lock and acted on here.
  if (overflow) {
    defaultLogger_.Errorf("websocket client %v cannot keep up: more than %v bytes wait to be sent", name_,
                          options_.maxQueuedBytes);
    Stop();
    return;
  }
  cv_.notify_one();
}

bool wsClient::Stopped() {
  std::lock_guard lk(mu_);
  return stopped_;
}

void wsClient::Stop() {
  // Held until the end, so a second caller returns only after the first has closed the connection
  // and removed the client.
  std::lock_guard once(stopLock_);
  CancelFunc wakeToken;
  CancelFunc wakeWorker;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    msgQueue_.clear();
    queuedBytes_ = 0;
    msgChan_.reset();
    // The wake-ups are taken out under the lock but called after it, so that no outside code runs
    // while mu_ is held.
    wakeToken = std::move(wakeTokenWait_);
    wakeWorker = std::move(wakeWorker_);
  }
  cv_.notify_all();
  if (wakeToken) wakeToken();
  if (wakeWorker) wakeWorker();
  (void)conn_->Close();
  clients_.removeClient(this);
}

bool wsClient::takeToken() {
  auto [ctx, cancel] = WithCancel(Background());
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    if (token_) {
      token_ = false;
      return true;
    }
    // Registered under the same lock that found no token, so a returnToken from now on finds it
    // and cancels the wait, even if the sleep has not begun yet.
    wakeTokenWait_ = cancel;
  }
  const libs::Clock::TimePoint deadline = options_.clock->Now() + options_.tokenWait;
  options_.clock->SleepUntil(ctx, deadline);
  std::lock_guard lk(mu_);
  wakeTokenWait_ = nullptr;
  // The token itself decides, not how the sleep ended, so one that arrives right at the deadline
  // still counts.
  if (stopped_ || !token_) return false;
  token_ = false;
  return true;
}

void wsClient::returnToken() {
  CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    token_ = true;
    wake = std::move(wakeTokenWait_);
  }
  if (wake) wake();
}

void wsClient::sendLoop() {
  for (;;) {
    Message msg;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopped_ || !msgQueue_.empty(); });
      if (stopped_) return;
      msg = std::move(msgQueue_.front());
      msgQueue_.pop_front();
      queuedBytes_ -= msg->size();
    }
    if (!takeToken()) {
      // The previous write has not ended within the wait: the peer does not
      // take what it is sent.
      Stop();
      return;
    }
    CancelFunc wake;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      // The slot is free here: holding the token means the writer has finished with the previous
      // message.
      msgChan_ = std::move(msg);
      wake = std::move(wakeWorker_);
    }
    if (wake) wake();
  }
}

Error wsClient::writeHeartbeat() {
  const auto mono = std::chrono::steady_clock::now() - kProcessStart;
  Json beat = Json::object();
  beat["heartbeat"] = heartbeatTime(options_.clock->Now(), mono);
  return conn_->WriteJSON(EncodeJson(beat));
}

void wsClient::sendWorker() {
  libs::Clock::TimePoint nextTick = options_.clock->Now() + options_.heartbeat;
  for (;;) {
    std::optional<Message> msg;
    auto [ctx, cancel] = WithCancel(Background());
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      // A waiting message goes before a due heartbeat. If there is none, the wake-up is registered
      // under the same lock, so a message handed over right afterwards cuts the sleep short.
      if (msgChan_) {
        msg = std::move(msgChan_);
        msgChan_.reset();
      } else {
        wakeWorker_ = cancel;
      }
    }
    if (msg) {
      if (Error err = conn_->WriteJSON(**msg)) {
        defaultLogger_.Errorf("写websocket消息失败: %v", err);
        Stop();
      }
      // Returned after a failed write as well; the next pass then sees stopped_ and ends the task.
      returnToken();
      continue;
    }
    const bool ticked = options_.clock->SleepUntil(ctx, nextTick);
    {
      std::lock_guard lk(mu_);
      wakeWorker_ = nullptr;
      if (stopped_) return;
    }
    // Woken early, so nextTick stays as it is and messages do not put off the heartbeat's
    // schedule.
    if (!ticked) continue;
    // A failed heartbeat is left alone: the next message's write or its
    // wait for the token drops the client.
    (void)writeHeartbeat();
    nextTick += options_.heartbeat;
    const auto now = options_.clock->Now();
    // Missed ticks are skipped rather than sent in a burst. With a 5 s interval, a heartbeat due
    // at 5 s whose write ends at 12 s would next be due at 10 s, so it moves to 17 s.
    if (nextTick <= now) nextTick = now + options_.heartbeat;
  }
}

// --- clientContainer ---

clientContainer::clientContainer(wsOptions options) : options_([&] {
  if (!options.clock) options.clock = libs::RealClock();
  return options;
}()) {}

clientContainer::~clientContainer() {
  // The tasks end only once their clients are stopped, and they use this table through a
  // reference, so they must be stopped and then joined before the members go.
  stopAll();
  tasks_.JoinAll();
}

Result<std::shared_ptr<wsClient>> clientContainer::addNewClient(std::shared_ptr<wsConn> conn) {
  auto c = std::make_shared<wsClient>(std::move(conn), *this, options_);
  {
    // Entered before the tasks start: a client that stopped at once would otherwise find no entry
    // to remove and then be added for good.
    std::lock_guard lk(mu_);
    clients_[c.get()] = c;
  }
  changed_.notify_all();
  c->token_ = true;  // not shared yet: its tasks start below
  // The process may be out of threads; that refuses this client, it does
  // not end the process.
  try {
    tasks_.Go([c] { c->sendLoop(); });
    tasks_.Go([c] { c->sendWorker(); });
  } catch (const std::system_error& e) {
    c->Stop();  // ends the task that did start, and takes it out of the table
    return Fail(libs::Sprintf("cannot start the client's tasks: %v", e.what()));
  }
  return c;
}

void clientContainer::writeMsg(const Json& msg) {
  // The targets are copied so that mu_ is free during SendMsg, which may stop a client and so come
  // back to removeClient for the same lock. The copies also keep each client alive meanwhile.
  std::vector<std::shared_ptr<wsClient>> targets;
  {
    std::lock_guard lk(mu_);
    targets.reserve(clients_.size());
    for (auto& [_, c] : clients_) targets.push_back(c);
  }
  if (targets.empty()) return;
  auto text = std::make_shared<const std::string>(EncodeJson(msg));
  for (auto& c : targets) {
    // One client's trouble must not keep the message from the others, nor
    // end the pump.
    try {
      c->SendMsg(text);
    } catch (const std::exception& e) {
      libs::Logger().Errorf("websocket broadcast to %v failed: %v", c->name(), e.what());
    }
  }
}

size_t clientContainer::size() {
  std::lock_guard lk(mu_);
  return clients_.size();
}

bool clientContainer::waitForSize(size_t n, std::chrono::milliseconds max) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, max, [&] { return clients_.size() == n; });
}

void clientContainer::stopAll() {
  std::vector<std::shared_ptr<wsClient>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, c] : clients_) all.push_back(c);
  }
  for (auto& c : all) c->Stop();
}

void clientContainer::removeClient(wsClient* c) {
  libs::Logger().Warningf("移除客户端连接: %v", c->name());
  std::shared_ptr<wsClient> gone;  // let go after the lock
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(c);
    if (it == clients_.end()) return;
    gone = std::move(it->second);
    clients_.erase(it);
  }
  changed_.notify_all();
}

}  // namespace orvane::api
