// The route table of the control API: binds each route's input and calls
// one operation of the executor. Transport, guards and cross-origin
// handling are the server's; this part knows nothing of sockets.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/pkg/api/executor.h"
#include "internal/pkg/api/response.h"
#include "internal/pkg/api/inputs.h"
#include "libs/log/log.h"

namespace orvane::api {

struct RouteRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  Query query;
  std::string body;
};

struct RouteReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  // The process is to end (normally) shortly after this reply has left.
  bool endProcessAfterReply = false;
};

class Routes {
 public:
  // `stopTimeout`: how long POST /api/stop waits for the executor before
  // answering anyway.
  Routes(executor& ex, libs::Logger logger, std::chrono::milliseconds stopTimeout = std::chrono::seconds(2));

  // Whether a route is registered for the path (with any method).
  bool Has(const std::string& path) const;
  // Runs the route; blocks for as long as the operation does. Nothing
  // matches: 404. A failure that escapes the operation: 500 with an empty
  // body.
  RouteReply Handle(const RouteRequest& req);

 private:
  using Handler = std::function<RouteReply(const RouteRequest&)>;
  void add(const char* method, const char* path, Handler h);
  template <typename In>
  void body(const char* method, const char* path, const char* logText, std::function<Result<Json>(const In&)> op,
            bool withData);
  template <typename In>
  void query(const char* method, const char* path, const char* logText, std::function<Result<Json>(const In&)> op,
             bool withData);
  RouteReply bindFailure(const char* logText, const Error& err);
  RouteReply stop();

  executor& ex_;
  libs::Logger logger_;
  std::chrono::milliseconds stopTimeout_;
  std::map<std::string, std::map<std::string, Handler>> table_;  // path -> method -> handler
};

// The envelope as the JSON text of a reply.
std::string envelopeText(const BaseResponse& r);

}  // namespace orvane::api
