// API: the local control API of orvane, HTTP and the WebSocket "/ws" on one
// port of 127.0.0.1.
//
// A connection is served only when the client's socket belongs to the user
// this process runs as; any other is closed unread (other local users must
// not act with this user's rights).
// Every request passes the same guards before it reaches a route, the
// WebSocket upgrade and the cross-origin preflight included:
//   - Host must name this server: "127.0.0.1:<port>" or "localhost:<port>"
//     (else 403), so that a web page cannot reach it through a host name
//     that resolves to 127.0.0.1;
//   - an Origin header, when present, must be in the allow-list (else 403);
//   - a body larger than the cap is refused with 413.
// Route bodies run on a fixed set of request threads, never on the I/O
// thread, so a long initialisation or stop does not hold up other
// requests; when all are busy and their queue is full, requests are
// refused with 503. Two routes never wait for them: /api/ping is answered
// on the I/O thread (it does not block) and /api/stop has a thread of its
// own. The routes that take the executor's initialisation lock (init,
// logout) answer "busy" at once while an initialisation or stop holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/api/executor.h"
#include "libs/core/error.h"
#include "libs/log/log.h"

namespace orvane::api {

inline constexpr uint16_t kDefaultPort = 63998;

// How long the end of the process waits for the stop of the executor (the
// folders and transfers, and with them their stores) before it ends the
// process anyway: a stop can wait behind a thread blocked on a silent
// service.
inline constexpr std::chrono::seconds kStopLimit{3};

// Ends the process: the empty error for a normal end (exit 0), an error for
// an end with code 1. The first value sent is kept; later ones are ignored.
class StopChannel {
 public:
  void Send(Error err);
  // Waits for the first value.
  Error Wait();
  // The value, when one has been sent.
  std::optional<Error> TryGet();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> value_;
};

struct APIOptions {
  // Origins allowed to call the API from a browser context. The default is
  // the origin of the desktop front end's pages.
  std::vector<std::string> allowOrigins = {"file://"};
  // The largest request body served.
  size_t bodyLimit = 1 << 20;
  // The most connections open at once; further ones wait in the listen
  // queue. 0: 256, or half the descriptors the process may open when that
  // is lower.
  size_t maxConnections = 0;
  // The most WebSocket clients at once (each costs two threads); further
  // upgrades are refused with 503.
  size_t maxWsClients = 32;
  // The threads that run requests, and how many requests may wait for
  // one; a request past both is refused with 503.
  size_t handlerThreads = 8;
  size_t handlerQueue = 64;
  // Profiling: the longest CPU profile one request may ask for.
  std::chrono::seconds profileMaxSeconds{60};
  // Tests: listen on a free port instead of the configured one.
  bool anyPort = false;
  // Called on the serving thread once the listener is up, with its port.
  std::function<void(uint16_t)> onListening;
};

class API {
 public:
  explicit API(std::shared_ptr<executor> ex, APIOptions options = {});
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // The server runs only once enabled; port 0 means 63998.
  void EnableWebsocket(uint64_t port);
  // Registers the profiling routes under /debug/.
  void EnablePprof();

  // Serves until Shutdown (or a listener failure, which is logged as
  // "web stopped: %v" and sent on StopC). Returns at once unless enabled.
  void Run();
  // Ends serving; Run returns once the open requests have ended.
  void Shutdown();

  // Stops the executor under its initialisation lock, then sends the normal
  // end on StopC: once the stop has finished, or `limit` after it began,
  // whichever comes first.
  void Stop(std::chrono::steady_clock::duration limit = kStopLimit);

  // The command line's initialisation of the primary back end; a client
  // UUID is made when none is given. The error's text is the translated
  // "初始化出错: %v".
  Error Init(const std::string& endpoint, const std::string& username, const std::string& password,
             const std::string& accessKey, const std::string& secretKey, const std::string& clientUUID);
  // The command line's two-way folder; a folder already stored is no error.
  // The error's text is the translated "添加同步目录失败: %v".
  Error AddFolder(const std::string& localPath, const std::string& remotePath, int64_t remotePathID,
                  bool autoCreatePath);

  StopChannel& StopC() { return stopC_; }
  executor& Executor() { return *executor_; }

  class Impl;

 private:
  std::shared_ptr<executor> executor_;
  APIOptions options_;
  bool enableWebsocket_ = false;
  uint64_t localPort_ = 0;
  bool pprof_ = false;
  libs::Logger logger_;
  StopChannel stopC_;
  std::mutex implMu_;  // guards impl_ (Shutdown may come from any thread)
  std::shared_ptr<Impl> impl_;
  bool shutdown_ = false;  // guarded by implMu_
};

}  // namespace orvane::api
