#include "internal/pkg/api/event_pump.h"

#include <map>
#include <mutex>
#include <vector>

#include "libs/async/thread_group.h"

namespace orvane::api {

namespace {

struct pump {
  std::mutex mu;  // guards targets
  std::vector<std::weak_ptr<clientContainer>> targets;

  std::vector<std::shared_ptr<clientContainer>> live() {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<clientContainer>> out;
    std::erase_if(targets, [&](const std::weak_ptr<clientContainer>& w) {
      auto c = w.lock();
      if (!c) return true;
      out.push_back(std::move(c));
      return false;
    });
    return out;
  }

  // Whether any target has a client connected.
  bool heard() {
    std::lock_guard lk(mu);
    for (const auto& w : targets) {
      if (auto c = w.lock(); c && c->size() > 0) return true;
    }
    return false;
  }
};

struct registry {
  std::mutex mu;  // guards pumps; taken before a pump's own lock
  std::map<sync::EventReader*, pump*> pumps;
};

// Lives as long as the process, like the pumps that use it.
registry& pumps() {
  static registry* r = new registry();
  return *r;
}

void run(sync::EventReader& reader, pump& p) {
  for (;;) {
    sync::Event e = reader.Read();
    // With no client connected the event goes nowhere: it is not encoded.
    if (!p.heard()) continue;
    Json msg = Json::object();
    msg["EventType"] = std::move(e.EventType);
    msg["Detail"] = std::move(e.Detail);
    for (const auto& clients : p.live()) clients->writeMsg(msg);
  }
}

}  // namespace

void startEventPump(sync::EventReader& reader, const std::shared_ptr<clientContainer>& clients) {
  registry& r = pumps();
  std::lock_guard lk(r.mu);
  pump*& p = r.pumps[&reader];
  const bool start = p == nullptr;
  if (start) p = new pump();
  {
    std::lock_guard plk(p->mu);
    bool known = false;
    for (const auto& w : p->targets) known = known || w.lock() == clients;
    if (!known) p->targets.push_back(clients);
  }
  if (start) {
    // Senders skip building events while no client would get them.
    pump* target = p;
    reader.SetAudience([target] { return target->heard(); });
    // The pump waits on the queue until the process ends: it belongs to the
    // threads that are not joined at exit.
    libs::BackgroundThreads().Go([&reader, target] { run(reader, *target); });
  }
}

}  // namespace orvane::api
