// The profiling routes under /debug/pprof/, registered only on request: a
// CPU profile (gperftools, for pprof), the allocator's heap report and the
// list of threads.
// They sit behind the same guards as every route. One CPU profile runs at a
// time and its length is capped. There is deliberately no route that shows
// the command line: it can hold a password.
#pragma once

#include <chrono>
#include <memory>

#include "internal/pkg/api/routes.h"

namespace orvane::api {

class Profiler {
 public:
  virtual ~Profiler() = default;
  // Serves a request whose path begins with "/debug/".
  virtual RouteReply Handle(const RouteRequest& req) = 0;
  // Ends a running CPU profile at once and refuses later ones: the server
  // is going away. Safe from any thread.
  virtual void Stop() = 0;
};

std::unique_ptr<Profiler> newProfiler(std::chrono::seconds maxSeconds);

}  // namespace orvane::api
