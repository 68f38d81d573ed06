// The transport of the control API: Boost.Beast over one io_context thread.
// This is the only translation unit that includes Beast.
#include <array>
#include <atomic>
#include <future>
#include <map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include "internal/pkg/api/api.h"
#include "internal/pkg/api/burst_log.h"
#include "internal/pkg/api/handler_pool.h"
#include "internal/pkg/api/peer_uid.h"
#include "internal/pkg/api/pprof.h"
#include "internal/pkg/api/routes.h"

namespace orvane::api {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

void StopChannel::Send(Error err) {
  {
    std::lock_guard lk(mu_);
    if (value_) return;
    value_ = std::move(err);
  }
  cv_.notify_all();
}

Error StopChannel::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return value_.has_value(); });
  return *value_;
}

std::optional<Error> StopChannel::TryGet() {
  std::lock_guard lk(mu_);
  return value_;
}

namespace {

constexpr std::chrono::seconds kIdleTimeout{120};
constexpr std::chrono::seconds kDrainTimeout{5};
// How long accepting rests when no descriptor is free or the connection
// cap is reached, before it looks again.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr size_t kDefaultMaxConnections = 256;
// The largest request head (request line and header fields) served.
constexpr uint32_t kHeaderLimit = 8192;
constexpr const char* kAllowMethods = "GET,POST,PUT,PATCH,DELETE,HEAD";
constexpr const char* kAllowHeaders = "Origin,Content-Length,Content-Type";
constexpr const char* kPreflightMaxAge = "43200";  // 12 hours
// Stop requests waiting for the stop thread. Each waits at most until the
// first one's limit, and the process ends soon after it.
constexpr size_t kStopQueue = 16;

// The cap on open connections: the configured one, else 256 or half the
// descriptors the process may open, whichever is lower, so that the folders
// and transfers keep descriptors of their own however many clients come.
size_t connectionCap(size_t configured) {
  if (configured != 0) return configured;
  size_t cap = kDefaultMaxConnections;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    cap = std::min<size_t>(cap, std::max<size_t>(static_cast<size_t>(r.rlim_cur) / 2, 1));
  }
  return cap;
}

// Errors of accept that pass: the listener is fine, the process or the
// system is out of descriptors or memory for the moment.
bool outOfResources(const boost::system::error_code& ec) {
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

class API::Impl : public std::enable_shared_from_this<API::Impl> {
 public:
  Impl(API& api, executor& ex, const APIOptions& options, bool pprof)
      : api_(api),
        options_(options),
        routes_(ex, api.logger_),
        pprof_(pprof ? newProfiler(options.profileMaxSeconds) : nullptr),
        maxConnections_(connectionCap(options.maxConnections)) {}

  // Binds and serves; returns when serving ends.
  void serve(uint16_t port) {
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
    acceptor_->open(ep.protocol(), ec);
    if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      // Nothing will run the io_context: drop it now, so a shutdown posted
      // meanwhile (which holds a reference to this object) goes with it.
      {
        std::lock_guard lk(iocMu_);
        acceptPause_.reset();
        acceptor_.reset();
        ioc_.reset();
      }
      failed(Error(libs::Sprintf("listen tcp 127.0.0.1:%v: %v", port, ec.message())));
      return;
    }
    Error err = handlers_.start(options_.handlerThreads, options_.handlerQueue);
    if (!err) err = stops_.start(1, kStopQueue);
    if (err) {
      {
        std::lock_guard lk(iocMu_);
        acceptPause_.reset();
        acceptor_.reset();
        ioc_.reset();
      }
      failed(err);
      return;
    }
    port_ = acceptor_->local_endpoint().port();
    prepareCallerLookup();
    if (options_.onListening) options_.onListening(port_);
    accept();
    ioc_->run();
    // Requests still running finish; their replies go nowhere.
    if (pprof_) pprof_->Stop();
    handlers_.stop();
    stops_.stop();
    // The WebSocket clients of this server go with it. Their writes still
    // waiting in the io_context fail when it is dropped below.
    {
      std::lock_guard lk(guard_->mu);
      guard_->alive = false;
    }
    std::map<const void*, std::function<void()>> drops;
    {
      std::lock_guard lk(clientsMu_);
      drops.swap(wsDrops_);
    }
    for (auto& [_, drop] : drops) drop();
    // Dropping the io_context drops the handlers still queued in it, and
    // with them the sessions and the references they hold to this object.
    std::lock_guard lk(iocMu_);
    acceptPause_.reset();
    acceptor_.reset();
    ioc_.reset();
  }

  void shutdown() {
    // A running CPU profile would hold its request thread, and with it the
    // end of serving, for as long as it was asked to run.
    if (pprof_) pprof_->Stop();
    std::lock_guard lk(iocMu_);
    if (!ioc_) return;
    net::post(*ioc_, [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_->close(ignored);
      self->ioc_->stop();
    });
  }

  // --- the pieces the sessions use ---

  // Host and Origin checks, the same for every request.
  std::optional<http::status> refuse(const http::request<http::string_body>& req) const {
    std::string_view host = req[http::field::host];
    std::string want = ":" + std::to_string(port_);
    bool hostOk = false;
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
      if (host.size() == name.size() + want.size() && equalsNoCase(host.substr(0, name.size()), name) &&
          host.substr(name.size()) == want) {
        hostOk = true;
      }
    }
    if (!hostOk) return http::status::forbidden;
    auto origin = req.find(http::field::origin);
    if (origin != req.end() && !originAllowed(origin->value())) return http::status::forbidden;
    return std::nullopt;
  }

  bool originAllowed(std::string_view origin) const {
    for (const std::string& o : options_.allowOrigins) {
      if (o == origin) return true;
    }
    return false;
  }

  void logRequest(std::string_view method, std::string_view target, unsigned status,
                  std::chrono::steady_clock::time_point start) const {
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::string_view path = target.substr(0, target.find('?'));
    api_.logger_.Infof("%v | %3d | %12v | %v %v", "HTTP", status, took.count(), method, path);
  }

  const libs::Logger& logger() const { return api_.logger_; }

  // Runs `fn` on a request thread, or a stop request on the thread kept
  // for those; false (and `fn` left alone) when they are all busy and the
  // queue is full.
  bool run(std::function<void()>& fn, bool stop) {
    if (stop ? stops_.tryPost(fn) : handlers_.tryPost(fn)) return true;
    uint64_t held = 0;
    if (busyLog_.due(held)) {
      if (stop) {
        api_.logger_.Errorf("request refused: %v stop requests waiting%v", kStopQueue, burstLog::heldText(held));
      } else {
        api_.logger_.Errorf("request refused: %v requests running and %v waiting%v", options_.handlerThreads,
                            options_.handlerQueue, burstLog::heldText(held));
      }
    }
    return false;
  }

  void endProcessSoon() {
    auto timer = std::make_shared<net::steady_timer>(*ioc_, std::chrono::milliseconds(200));
    timer->async_wait([this, timer](beast::error_code ec) {
      if (!ec) api_.stopC_.Send({});
    });
  }

  // A place among the WebSocket clients, held by the session; nullptr when
  // all are taken. I/O thread only.
  std::shared_ptr<void> wsSlot() {
    if (wsOpen_->load() >= options_.maxWsClients) return nullptr;
    return slotOf(wsOpen_);
  }

  void wsRefused(const Error& err) {
    uint64_t held = 0;
    if (wsRefusedLog_.due(held)) {
      api_.logger_.Errorf("websocket client refused: %v%v", err.Message(), burstLog::heldText(held));
    }
  }

  // The open WebSocket sessions, each with the way to drop its client when
  // serving ends.
  void addWs(const void* session, std::function<void()> drop) {
    std::lock_guard lk(clientsMu_);
    wsDrops_[session] = std::move(drop);
  }
  void removeWs(const void* session) {
    std::lock_guard lk(clientsMu_);
    wsDrops_.erase(session);
  }

  clientContainer& wsClients() { return api_.executor_->clients(); }

  // Posting to the io_context is allowed while `alive`; serving sets it
  // false before the io_context goes, so the clients' tasks never post to
  // a dead one.
  struct IoGuard {
    std::mutex mu;
    bool alive = true;
  };
  const std::shared_ptr<IoGuard> guard_ = std::make_shared<IoGuard>();

  std::unique_ptr<net::io_context> ioc_ = std::make_unique<net::io_context>(1);
  std::optional<tcp::acceptor> acceptor_{*ioc_};
  std::optional<net::steady_timer> acceptPause_{*ioc_};
  std::mutex iocMu_;  // guards the reset of ioc_ against a late shutdown
  API& api_;
  const APIOptions options_;
  Routes routes_;
  std::unique_ptr<Profiler> pprof_;
  uint16_t port_ = 0;

 private:
  void accept();
  void pauseAccepting();
  bool admit(tcp::socket& socket);
  // A place among the open connections, held by the connection's session
  // (HTTP, then WebSocket) for as long as it lives.
  std::shared_ptr<void> connectionSlot() { return slotOf(open_); }
  static std::shared_ptr<void> slotOf(const std::shared_ptr<std::atomic<size_t>>& counter) {
    counter->fetch_add(1);
    // Points at the counter, so that a slot is never mistaken for none.
    return std::shared_ptr<void>(counter.get(), [counter](void*) { counter->fetch_sub(1); });
  }
  void failed(Error err) {
    api_.logger_.Errorf("web stopped: %v", err.Message());
    api_.stopC_.Send(err);
  }

  handlerPool handlers_;
  // The stop route has a thread of its own, so that a stop gets through
  // while every request thread waits on a silent service.
  handlerPool stops_;
  burstLog busyLog_;
  burstLog refusedLog_;
  burstLog noDescriptorsLog_;
  burstLog fullLog_;
  const size_t maxConnections_;
  const std::shared_ptr<std::atomic<size_t>> open_ = std::make_shared<std::atomic<size_t>>(0);
  const std::shared_ptr<std::atomic<size_t>> wsOpen_ = std::make_shared<std::atomic<size_t>>(0);
  burstLog wsRefusedLog_;
  std::mutex clientsMu_;
  std::map<const void*, std::function<void()>> wsDrops_;  // guarded by clientsMu_
};

namespace {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, API::Impl& impl, std::shared_ptr<void> slot, std::shared_ptr<void> wsSlot)
      : ws_(std::move(socket)), impl_(impl), slot_(std::move(slot)), wsSlot_(std::move(wsSlot)) {}

  void start(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    // A stalled handshake or closing handshake ends after the suggested
    // server time-outs.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(impl_.options_.bodyLimit);
    ws_.text(true);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->impl_.logger().Errorf("ws upgrade fail: %v", ec.message());
        return;
      }
      self->accepted();
    });
  }

  // Both run on the I/O thread.
  void write(std::shared_ptr<const std::string> text, std::shared_ptr<std::promise<beast::error_code>> done) {
    if (closed_) {
      done->set_value(net::error::operation_aborted);
      return;
    }
    writing_ = true;
    ws_.async_write(net::buffer(*text), [self = shared_from_this(), text, done](beast::error_code ec, size_t) {
      self->writing_ = false;
      done->set_value(ec);
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (writing_) {
      // The peer does not take what it is sent: a closing handshake would
      // queue behind the stalled write.
      beast::get_lowest_layer(ws_).close();
      return;
    }
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

  net::any_io_executor executor() { return ws_.get_executor(); }

 private:
  void accepted();

  // Clients only listen; what they send is read and dropped, so that
  // control frames (ping, close) are answered and a peer that leaves is
  // noticed at once.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->impl_.removeWs(self.get());
        if (auto c = self->client_.lock()) c->Stop();
        return;
      }
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  API::Impl& impl_;
  std::shared_ptr<void> slot_;
  std::shared_ptr<void> wsSlot_;
  std::weak_ptr<wsClient> client_;
  bool writing_ = false;
  bool closed_ = false;
};

// The client's handle of its session: posts to the session's I/O thread
// and waits for the outcome there.
class WsConn final : public wsConn {
 public:
  WsConn(std::weak_ptr<WsSession> session, std::shared_ptr<API::Impl::IoGuard> guard)
      : session_(std::move(session)), guard_(std::move(guard)) {}

  Error Close() override {
    std::lock_guard lk(guard_->mu);
    std::shared_ptr<WsSession> s = session_.lock();
    if (!guard_->alive || !s) return {};
    net::post(s->executor(), [s] { s->close(); });
    return {};
  }

  Error WriteJSON(const std::string& jsonText) override {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> outcome = done->get_future();
    {
      std::lock_guard lk(guard_->mu);
      std::shared_ptr<WsSession> s = session_.lock();
      if (!guard_->alive || !s) return Error("websocket connection closed");
      auto text = std::make_shared<const std::string>(jsonText);
      net::post(s->executor(), [s, text, done] { s->write(text, done); });
    }
    beast::error_code ec;
    try {
      ec = outcome.get();
    } catch (const std::future_error&) {
      // The server stopped with the write still queued.
      return Error("websocket connection closed");
    }
    if (ec) return Error(ec.message());
    return {};
  }

 private:
  std::weak_ptr<WsSession> session_;
  std::shared_ptr<API::Impl::IoGuard> guard_;
};

void WsSession::accepted() {
  auto conn = std::make_shared<WsConn>(weak_from_this(), impl_.guard_);
  Result<std::shared_ptr<wsClient>> added = impl_.wsClients().addNewClient(conn);
  if (!added) {
    // Out of threads: the upgrade has happened, so the refusal is a close
    // that asks the client to come back later.
    impl_.wsRefused(added.error());
    closed_ = true;
    ws_.async_close(websocket::close_code::try_again_later, [self = shared_from_this()](beast::error_code) {});
    return;
  }
  std::shared_ptr<wsClient> client = *added;
  client_ = client;
  impl_.addWs(this, [weak = std::weak_ptr<wsClient>(client)] {
    if (auto c = weak.lock()) c->Stop();
  });
  read();
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, API::Impl& impl, std::shared_ptr<void> slot)
      : stream_(std::move(socket)), impl_(impl), slot_(std::move(slot)) {}

  void read() {
    parser_.emplace();
    parser_->body_limit(impl_.options_.bodyLimit);
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onRead(ec);
    });
  }

 private:
  void onRead(beast::error_code ec) {
    start_ = std::chrono::steady_clock::now();
    if (ec == http::error::body_limit) {
      auto& req = parser_->get();
      http::response<http::string_body> res{http::status::payload_too_large, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "request body too large";
      res.keep_alive(false);
      method_ = std::string(req.method_string());
      target_ = std::string(req.target());
      write(std::move(res), false);
      return;
    }
    if (ec == http::error::header_limit) {
      // The head is larger than served: say why before closing. When not
      // even the request line was read within the limit (the parser has no
      // target yet), the target is what is too long.
      const auto& req = parser_->get();
      const bool lineEnded = !req.target().empty();
      if (lineEnded) {
        method_ = std::string(req.method_string());
        target_ = std::string(req.target());
      }
      http::response<http::string_body> res{
          lineEnded ? http::status::request_header_fields_too_large : http::status::uri_too_long, 11};
      res.set(http::field::content_type, "text/plain");
      res.body() = lineEnded ? "request header fields too large" : "request target too long";
      res.keep_alive(false);
      buffer_.consume(buffer_.size());
      write(std::move(res), false);
      return;
    }
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    http::request<http::string_body> req = parser_->release();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());

    if (auto status = impl_.refuse(req)) {
      http::response<http::string_body> res{*status, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.keep_alive(false);
      write(std::move(res), false);
      return;
    }
    std::string origin(req[http::field::origin]);
    auto url = boost::urls::parse_origin_form(req.target());
    std::string path = url ? std::string(url->path()) : std::string(req.target());

    if (websocket::is_upgrade(req)) {
      if (path != "/ws") {
        reply(http::status::not_found, "404 page not found", "text/plain", req, origin, false);
        return;
      }
      std::shared_ptr<void> wsSlot = impl_.wsSlot();
      if (!wsSlot) {
        impl_.wsRefused(Error(libs::Sprintf("%v clients connected, the most served at once", impl_.options_.maxWsClients)));
        reply(http::status::service_unavailable, "too many event clients", "text/plain", req, origin, false);
        return;
      }
      impl_.logger().Infof("ws - connect");
      impl_.logRequest(method_, target_, 101, start_);
      std::make_shared<WsSession>(stream_.release_socket(), impl_, std::move(slot_), std::move(wsSlot))
          ->start(std::move(req));
      return;
    }

    if (req.method() == http::verb::options && !origin.empty()) {
      http::response<http::string_body> res{http::status::no_content, req.version()};
      res.set(http::field::access_control_allow_origin, origin);
      res.set(http::field::access_control_allow_methods, kAllowMethods);
      res.set(http::field::access_control_allow_headers, kAllowHeaders);
      res.set(http::field::access_control_max_age, kPreflightMaxAge);
      res.set(http::field::vary, "Origin");
      res.keep_alive(req.keep_alive());
      write(std::move(res), false);
      return;
    }

    RouteRequest rr;
    rr.method = std::string(req.method_string());
    rr.path = path;
    rr.body = std::move(req.body());
    if (url) {
      for (auto param : url->params()) rr.query[std::string(param.key)].push_back(std::string(param.value));
    }
    bool profiling = impl_.pprof_ && path.starts_with("/debug/");
    if (path == "/api/ping") {
      // Never blocks (it reads the folder manager's state): answered here,
      // so that it gets through however busy the request threads are.
      RouteReply r = impl_.routes_.Handle(rr);
      reply(static_cast<http::status>(r.status), r.body, r.contentType, req, origin, r.endProcessAfterReply);
      return;
    }
    const bool stop = path == "/api/stop";
    // The route body may block (initialisation, stop): it runs on a request
    // thread and hands the reply back to the I/O thread.
    http::request<http::string_body> head;
    head.version(req.version());
    head.keep_alive(req.keep_alive());
    std::function<void()> task = [self = shared_from_this(), rr = std::move(rr), req = std::move(req), origin,
                                  profiling] {
      RouteReply r = profiling ? self->impl_.pprof_->Handle(rr) : self->impl_.routes_.Handle(rr);
      net::post(self->stream_.get_executor(), [self, r = std::move(r), req, origin] {
        self->reply(static_cast<http::status>(r.status), r.body, r.contentType, req, origin, r.endProcessAfterReply);
      });
    };
    if (!impl_.run(task, stop)) reply(http::status::service_unavailable, "server busy", "text/plain", head, origin, false);
  }

  void reply(http::status status, const std::string& body, const std::string& contentType,
             const http::request<http::string_body>& req, const std::string& origin, bool endProcess) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, contentType);
    if (!origin.empty()) {
      res.set(http::field::access_control_allow_origin, origin);
      res.set(http::field::vary, "Origin");
    }
    res.body() = body;
    res.keep_alive(req.keep_alive() && !endProcess);
    write(std::move(res), endProcess);
  }

  void write(http::response<http::string_body> res, bool endProcess) {
    res.prepare_payload();
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    unsigned status = sp->result_int();
    http::async_write(stream_, *sp, [self = shared_from_this(), sp, status, endProcess](beast::error_code ec, size_t) {
      self->impl_.logRequest(self->method_, self->target_, status, self->start_);
      if (endProcess) self->impl_.endProcessSoon();
      if (ec) return;
      if (!sp->keep_alive()) {
        self->drainAndClose();
        return;
      }
      self->read();
    });
  }

  // Ends a connection after a refusal: the client may still be sending the
  // body, and closing with unread data would reset the connection before
  // the client has read the answer. So: no more writes, read and drop what
  // comes until the client closes or a short time has passed.
  void drainAndClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTimeout);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->drain();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  API::Impl& impl_;
  std::shared_ptr<void> slot_;
  std::string method_;
  std::string target_;
  std::chrono::steady_clock::time_point start_;
  std::array<char, 16384> scratch_;
};

}  // namespace

void API::Impl::accept() {
  if (open_->load() >= maxConnections_) {
    // New connections wait in the listen queue until one closes.
    uint64_t held = 0;
    if (fullLog_.due(held)) {
      api_.logger_.Warningf("%v connections open, the most served at once: new connections wait%v", maxConnections_,
                            burstLog::heldText(held));
    }
    pauseAccepting();
    return;
  }
  acceptor_->async_accept(net::make_strand(*ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      if (self->admit(socket)) {
        std::make_shared<HttpSession>(std::move(socket), *self, self->connectionSlot())->read();
      }
    } else if (outOfResources(ec)) {
      // Retrying at once would find the same shortage again and again: rest
      // a moment, so that the open connections can end.
      uint64_t held = 0;
      if (self->noDescriptorsLog_.due(held)) {
        self->api_.logger_.Errorf("accept: %v; new connections wait%v", ec.message(), burstLog::heldText(held));
      }
      self->pauseAccepting();
      return;
    } else {
      self->failed(Error(ec.message()));
      self->ioc_->stop();
      return;
    }
    self->accept();
  });
}

void API::Impl::pauseAccepting() {
  acceptPause_->expires_after(kAcceptPause);
  acceptPause_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->accept();
  });
}

// The Host and Origin checks keep web pages out, but any local program of
// any user can connect to 127.0.0.1, and the API reads and writes files
// with this user's rights. So a connection is served only when the socket
// at its other end belongs to the user this process runs as; any other is
// closed before a byte of it is read.
bool API::Impl::admit(tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  tcp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec || !peer.address().is_v4() || !local.address().is_v4()) {
    // Gone already (or not a connection this listener can have).
    socket.close(ec);
    return false;
  }
  const auto& p = *reinterpret_cast<const sockaddr_in*>(peer.data());
  const auto& l = *reinterpret_cast<const sockaddr_in*>(local.data());
  const uid_t own = geteuid();
  Result<uid_t> uid = loopbackPeerUid(p, l);
  if (uid && *uid == own) return true;
  uint64_t held = 0;
  if (refusedLog_.due(held)) {
    const std::string from = peer.address().to_string() + ":" + std::to_string(peer.port());
    if (uid) {
      api_.logger_.Warningf("refused a connection from %v: it belongs to user %v, this process serves user %v only%v",
                            from, *uid, own, burstLog::heldText(held));
    } else {
      api_.logger_.Warningf("refused a connection from %v: cannot tell which user it belongs to: %v%v", from,
                            uid.error().Message(), burstLog::heldText(held));
    }
  }
  socket.close(ec);
  return false;
}

API::API(std::shared_ptr<executor> ex, APIOptions options)
    : executor_(std::move(ex)), options_(std::move(options)), logger_(libs::NewLogger("API")) {}

API::~API() { Shutdown(); }

void API::EnableWebsocket(uint64_t port) {
  enableWebsocket_ = true;
  localPort_ = port;
}

void API::EnablePprof() { pprof_ = true; }

void API::Run() {
  if (!enableWebsocket_) return;
  uint16_t port = localPort_ == 0 ? kDefaultPort : static_cast<uint16_t>(localPort_);
  if (localPort_ > 65535) {
    logger_.Errorf("web stopped: %v", libs::Sprintf("invalid port %v", localPort_));
    stopC_.Send(Error(libs::Sprintf("invalid port %v", localPort_)));
    return;
  }
  if (options_.anyPort) port = 0;
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard lk(implMu_);
    if (shutdown_) return;
    impl = std::make_shared<Impl>(*this, *executor_, options_, pprof_);
    impl_ = impl;
  }
  impl->serve(port);
  std::lock_guard lk(implMu_);
  impl_.reset();
}

void API::Shutdown() {
  std::lock_guard lk(implMu_);
  shutdown_ = true;
  if (impl_) impl_->shutdown();
}

void API::Stop(std::chrono::steady_clock::duration limit) {
  executor::finalStop stop = executor_->beginFinalStop();
  stop.done.wait_until(stop.began + limit);
  stopC_.Send({});
}

}  // namespace orvane::api
