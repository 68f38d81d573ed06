// The process-wide event queue: every progress and status event of the sync
// code leaves through it, and the control API's event pump reads it.
#pragma once

#include <memory>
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
};

class EventReader {
 public:
  virtual ~EventReader() = default;
  // The oldest queued event, waiting until there is one.
  virtual Event Read() = 0;
};

// An unbounded first-in first-out queue of events; it is never closed.
class eventQueue final : public EventSender, public EventReader {
 public:
  eventQueue() : queue_(libs::NewQueue<Event>()) {}
  void Send(Event event) override;
  Event Read() override;

 private:
  std::shared_ptr<libs::Queue<Event>> queue_;
};

// The one queue of the process; every holder hands out this one.
eventQueue& defaultEventQueue();

}  // namespace orvane::sync
