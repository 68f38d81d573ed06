#include "internal/pkg/sync/event.h"

#include "libs/core/error.h"
#include "libs/log/log.h"

namespace orvane::sync {

void to_json(Json& j, const Event& e) {
  j = Json::object();
  j["EventType"] = e.EventType;
  j["Detail"] = e.Detail;
}

std::string Event::String() const { return libs::NiceOutputString(*this); }

void eventQueue::Send(Event event) {
  // The queue is never closed, so the send cannot be refused.
  queue_->Send(std::move(event));
}

bool eventQueue::Wanted() const {
  std::lock_guard lk(audienceMu_);
  return !audience_ || audience_();
}

void eventQueue::SetAudience(std::function<bool()> audience) {
  std::lock_guard lk(audienceMu_);
  audience_ = std::move(audience);
}

Event eventQueue::Read() {
  std::optional<Event> e = queue_->Read();
  Assert(e.has_value(), "the event queue was closed");
  return std::move(*e);
}

eventQueue& defaultEventQueue() {
  static eventQueue* q = new eventQueue();  // lives until the process ends
  return *q;
}

}  // namespace orvane::sync
