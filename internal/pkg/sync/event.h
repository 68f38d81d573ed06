// The process-wide event queue: every progress and status event of the sync
// code leaves through it, and the control API's event pump reads it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libs/core/json.h"
#include "libs/queue/queue.h"

namespace orvane::sync {

// One event: its kind ("folder-status", "file-message", ...) and the detail
// record of that kind, already in its JSON form (the only form the event
// pump passes on).
struct Event {
  std::string EventType;
  Json Detail;

  // The event as indented JSON, for debug output.
  std::string String() const;
};
void to_json(Json& j, const Event& e);

class EventSender {
 public:
  virtual ~EventSender() = default;
  // Queues the event; never blocks and never fails.
  virtual void Send(Event event) = 0;
  // False while an event sent now would be dropped unread: a sender may then
  // skip building it. True unless the reader says otherwise.
  virtual bool Wanted() const { return true; }
};

class EventReader {
 public:
  virtual ~EventReader() = default;
  // The oldest queued event, waiting until there is one.
  virtual Event Read() = 0;
  // Tells the senders (through their Wanted()) whether the events read go
  // anywhere now; an empty function means always. It is called on the
  // senders' threads and must not send.
  virtual void SetAudience(std::function<bool()> audience) { (void)audience; }
};

// An unbounded first-in first-out queue of events; it is never closed.
class eventQueue final : public EventSender, public EventReader {
 public:
  eventQueue() : queue_(libs::NewQueue<Event>()) {}
  void Send(Event event) override;
  Event Read() override;
  bool Wanted() const override;
  void SetAudience(std::function<bool()> audience) override;

 private:
  std::shared_ptr<libs::Queue<Event>> queue_;
  mutable std::mutex audienceMu_;
  std::function<bool()> audience_;  // guarded by audienceMu_
};

// The one queue of the process; every holder hands out this one.
eventQueue& defaultEventQueue();

}  // namespace orvane::sync
