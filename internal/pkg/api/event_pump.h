// The event pump: reads the process-wide event queue and broadcasts every
// event, as {"EventType", "Detail"}, to the WebSocket clients.
//
// There is one pump per queue, started by the first login that needs it and
// never stopped (it waits on the queue for as long as the process lives);
// later logins only make sure their clients are among its targets. So each
// event is broadcast once, however many times the back end was initialised.
#pragma once

#include <memory>

#include "internal/pkg/api/ws_client.h"
#include "internal/pkg/sync/event.h"

namespace orvane::api {

// Starts the pump of `reader` unless it runs already, and adds `clients` to
// its targets. A target that has gone is dropped by the pump.
void startEventPump(sync::EventReader& reader, const std::shared_ptr<clientContainer>& clients);

}  // namespace orvane::api
