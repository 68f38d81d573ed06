// The WebSocket clients of the event push: one sender per connection and
// the table of connected clients that the event pump broadcasts to.
//
// Each client has two tasks. The send loop takes the queued messages in
// order and hands each to the writer once the writer is free (the send
// token); the writer writes them and, every heartbeat interval, a heartbeat.
// So one write at most is in flight per connection and broadcasting only
// appends to each client's queue. A client is dropped when a message has
// waited longer than the token wait for the previous write to end, when a
// write fails, when its queue grows past its cap, or when the peer goes.
//
// Time comes from the clock of the options, so tests drive the heartbeat
// and the token wait by hand.
//
// Locks: a client's mu_ guards its queue, its token and its wake-ups; the
// table's mu_ guards the table. A client never calls out (connection,
// table) while holding its own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/async/thread_group.h"
#include "libs/clock/clock.h"
#include "libs/core/error.h"
#include "libs/core/json.h"
#include "libs/log/log.h"

namespace orvane::api {

// What a client needs of its connection.
class wsConn {
 public:
  virtual ~wsConn() = default;
  // Closes the connection; a write in progress ends with an error. Must not
  // block for long.
  virtual Error Close() = 0;
  // Sends one text message holding JSON text; blocks until it is written or
  // has failed.
  virtual Error WriteJSON(const std::string& jsonText) = 0;
};

struct wsOptions {
  // The heartbeat ticks and the send-token wait; the real clock when empty.
  std::shared_ptr<libs::Clock> clock;
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(5);
  std::chrono::nanoseconds tokenWait = std::chrono::seconds(1);
  // The most bytes of messages one client may have waiting; a client past
  // it cannot keep up and is dropped.
  size_t maxQueuedBytes = 16 << 20;
};

// The heartbeat text of a moment: the local date and time with up to nine
// fractional digits (trailing zeros dropped), the zone offset and
// abbreviation, and "m=" with the seconds of the process's monotonic clock.
std::string heartbeatTime(std::chrono::system_clock::time_point wall, std::chrono::nanoseconds monotonic);

class clientContainer;

class wsClient : public std::enable_shared_from_this<wsClient> {
 public:
  using Message = std::shared_ptr<const std::string>;

  wsClient(std::shared_ptr<wsConn> conn, clientContainer& clients, const wsOptions& options);

  // Queues one message; never waits for the connection.
  void SendMsg(Message msg);
  // Drops the client: once, from whichever task gets here first. Messages
  // still queued are not sent.
  void Stop();
  bool Stopped();

  // The client's text form in log lines.
  const std::string& name() const { return name_; }

 private:
  friend class clientContainer;
  void sendLoop();
  void sendWorker();
  // Waits for the send token at most the token wait; false when it did not
  // come (or the client stopped).
  bool takeToken();
  void returnToken();
  Error writeHeartbeat();

  const std::shared_ptr<wsConn> conn_;
  clientContainer& clients_;
  const wsOptions options_;
  const std::string name_;

  std::mutex mu_;
  std::condition_variable cv_;  // a message was queued, or the client stopped
  std::deque<Message> msgQueue_;
  size_t queuedBytes_ = 0;
  uint64_t msgId_ = 0;
  bool token_ = false;               // the writer is free
  std::optional<Message> msgChan_;   // handed to the writer
  CancelFunc wakeTokenWait_;         // the send loop waits for the token
  CancelFunc wakeWorker_;            // the writer waits for a message or a tick
  bool stopped_ = false;

  std::mutex stopLock_;  // makes Stop run once
  libs::Logger defaultLogger_;
};

// The connected clients. Safe for the pump, the upgrade handler and the
// clients' own Stop at once.
class clientContainer {
 public:
  explicit clientContainer(wsOptions options = {});
  // Stops every client and waits for their tasks.
  ~clientContainer();
  clientContainer(const clientContainer&) = delete;
  clientContainer& operator=(const clientContainer&) = delete;

  // Makes a client of the connection, puts it into the table and starts it.
  // Fails (and leaves nothing behind) when its tasks cannot be started.
  Result<std::shared_ptr<wsClient>> addNewClient(std::shared_ptr<wsConn> conn);
  // Queues the message on every client in the table.
  void writeMsg(const Json& msg);
  size_t size();
  // Blocks until the table holds `n` clients, at most `max`; true when it
  // does.
  bool waitForSize(size_t n, std::chrono::milliseconds max);
  void stopAll();

 private:
  friend class wsClient;
  void removeClient(wsClient* c);

  const wsOptions options_;
  std::mutex mu_;
  std::condition_variable changed_;  // a client came or went
  std::map<wsClient*, std::shared_ptr<wsClient>> clients_;
  libs::ThreadGroup tasks_;  // the clients' send loops and writers
};

}  // namespace orvane::api
