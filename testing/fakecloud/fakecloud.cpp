#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/util.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace orvane::fakecloud {

namespace {

// Waits until `fd` has one of `events` (or was hung up on); false when
// `timeoutMs` (-1: no limit) passes first or the wait fails.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

int toMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// One connection's byte stream, kept for all its requests: bytes of the
// next request that arrived with the last one stay in its buffer.
//
// The server writes a reply's head and its body apart. The head (the first
// write after the request was read) is held back and goes out with the first
// piece of the body in one send: each send on a connection costs a pass
// through the network stack on both ends, and a small reply in two segments
// wakes its reader twice. Whatever is held goes out before the stream reads
// or waits for the peer again (a "100 Continue" the client waits for) and
// when the request is done (a reply without a body).
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int readTimeoutMs, int writeTimeoutMs)
      : fd_(fd), readMs_(readTimeoutMs), writeMs_(writeTimeoutMs) {}

  // Waits, without a limit when `timeoutMs` is -1, for the first byte of the
  // next request, or for the peer to hang up (which the reading then sees).
  // The wait is the read itself, one call rather than a poll and a read.
  bool WaitForRequest(int timeoutMs) {
    if (!Flush()) return false;
    if (at_ < end_) return true;
    if (timeoutMs == 0) return waitFor(fd_, POLLIN, 0);
    if (timeoutMs != idleMs_) {
      // A zero time-out on the socket is no limit.
      const int ms = std::max(timeoutMs, 0);
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return waitFor(fd_, POLLIN, timeoutMs);
      idleMs_ = timeoutMs;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n > 0) {
        at_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
      }
      if (n == 0) return true;  // the reading sees the hang-up
      if (errno != EINTR) return false;
    }
  }

  // Sends what is held back; false when the peer takes it no more.
  bool Flush() {
    while (heldAt_ < held_.size()) {
      ssize_t n = sendSome(held_.data() + heldAt_, held_.size() - heldAt_, nullptr, 0);
      if (n < 0) {
        dropHeld();
        return false;
      }
      heldAt_ += static_cast<size_t>(n);
    }
    dropHeld();
    return true;
  }

  bool is_readable() const override {
    // The peer may be waiting for what is held (a "100 Continue") before it sends.
    if (heldAt_ < held_.size() && !const_cast<ConnectionStream*>(this)->Flush()) return false;
    return at_ < end_ || waitFor(fd_, POLLIN, readMs_);
  }
  bool is_writable() const override {
    if (!waitFor(fd_, POLLOUT, writeMs_)) return false;
    // A peer that has gone takes no more of the reply.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (!Flush()) return -1;
    holdNext_ = true;
    if (at_ < end_) {
      size_t n = std::min(size, end_ - at_);
      std::memcpy(ptr, buf_ + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    char* to = size >= sizeof buf_ ? ptr : buf_;
    const size_t want = size >= sizeof buf_ ? size : sizeof buf_;
    ssize_t n = recvSome(to, want);
    if (n == 0 || to == ptr) return n;
    if (n < 0) return -1;
    at_ = 0;
    end_ = static_cast<size_t>(n);
    return read(ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (holdNext_ && size <= kHoldUpTo) {
      holdNext_ = false;
      held_.assign(ptr, size);
      heldAt_ = 0;
      return static_cast<ssize_t>(size);
    }
    holdNext_ = false;
    // What is held goes first, in the same send as these bytes.
    while (heldAt_ < held_.size()) {
      const size_t left = held_.size() - heldAt_;
      ssize_t n = sendSome(held_.data() + heldAt_, left, ptr, size);
      if (n < 0) {
        dropHeld();
        return -1;
      }
      if (static_cast<size_t>(n) < left) {
        heldAt_ += static_cast<size_t>(n);
        continue;
      }
      dropHeld();
      return n - static_cast<ssize_t>(left);
    }
    return sendSome(ptr, size, nullptr, 0);
  }
  // The addresses stay those of the connection: looked up once.
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // A reply head is some hundred bytes; a larger first write is sent at once.
  static constexpr size_t kHoldUpTo = 8 * 1024;

  void dropHeld() {
    held_.clear();
    heldAt_ = 0;
  }
  // Sends what the socket takes now of [a, a+an) followed by [b, b+bn),
  // waiting (up to the write time-out) only when it takes nothing; the
  // bytes sent, or -1.
  ssize_t sendSome(const char* a, size_t an, const char* b, size_t bn) {
    iovec iov[2] = {{const_cast<char*>(a), an}, {const_cast<char*>(b), bn}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = bn > 0 ? 2 : 1;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(fd_, POLLOUT, writeMs_)) return -1;
    }
  }
  // Takes what has arrived, waiting (up to the read time-out) only when
  // nothing has; -1 on a failure or the time-out.
  ssize_t recvSome(char* p, size_t n) {
    for (;;) {
      ssize_t got = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(fd_, POLLIN, readMs_)) return -1;
    }
  }
  struct Address {
    bool known = false;
    std::string ip;
    int port = 0;
  };
  void address(bool peer, std::string& ip, int& port) const {
    Address& a = peer ? peer_ : local_;
    if (!a.known) a = lookUp(peer);
    if (!a.known) return;
    ip = a.ip;
    port = a.port;
  }
  Address lookUp(bool peer) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? ::getpeername(fd_, sa, &len) : ::getsockname(fd_, sa, &len)) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    Address out;
    if (a.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      out.port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      out.port = ntohs(in->sin6_port);
    }
    out.ip = text;
    out.known = true;
    return out;
  }

  int fd_;
  int readMs_, writeMs_;
  char buf_[16 * 1024];
  size_t at_ = 0, end_ = 0;
  int idleMs_ = 0;  // the receive time-out set on the socket by WaitForRequest (0: not set yet)
  bool holdNext_ = false;
  std::string held_;
  size_t heldAt_ = 0;
  mutable Address peer_, local_;
};

// The stream of the connection whose request this thread is serving.
thread_local ConnectionStream* tServing = nullptr;

// The server with a connection loop of its own. The library's loop checks an
// idle kept connection a hundred times a second; with a client that keeps a
// few connections across its pauses, as a syncing client does, that was
// nearly all the CPU an idle fake spent. Here a connection waiting for its
// next request sleeps in one poll until bytes, a hang-up (also the one Stop
// makes) or the idle time-out come.
class HttpServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    ConnectionStream strm(sock, toMs(read_timeout_sec_, read_timeout_usec_),
                          toMs(write_timeout_sec_, write_timeout_usec_));
    tServing = &strm;
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (!strm.WaitForRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000))) break;
      bool closed = false;
      ok = process_request(strm, left == 1, closed, nullptr);
      // A reply without a body is still held back.
      if (!strm.Flush()) ok = false;
      if (!ok || closed) break;
    }
    tServing = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The name a signed header is signed under. Names arrive in any case; the
// service's own "S-" headers sign under their documented spelling, any other
// under the usual canonical form (upper case after each dash).
std::string signingName(std::string_view name) {
  static constexpr std::string_view kKnown[] = {"S-Aid",      "S-Cid",  "S-Content-Md5", "S-Date",
                                                "S-Ver",      "S-Hash", "S-FileName",    "S-FileSize",
                                                "S-Pid",      "S-Overwrite"};
  for (std::string_view k : kKnown) {
    if (equalFold(k, name)) return std::string(k);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    auto u = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = ch == '-';
  }
  return out;
}

std::optional<std::time_t> parseHttpDateText(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::optional<std::time_t> parseHttpDate(const std::string& s) {
  // A client sends the same date text on all its calls of one second.
  thread_local std::string lastText;
  thread_local std::optional<std::time_t> lastTime;
  if (!lastText.empty() && s == lastText) return lastTime;
  lastText = s;
  lastTime = parseHttpDateText(s);
  return lastTime;
}

std::string envelope(int32_t code, const std::string& message, const std::string& display, Json content) {
  Json j = Json::object();
  j["Code"] = code;
  j["Message"] = message;
  j["DisplayMsg"] = display;
  j["Content"] = std::move(content);
  return EncodeJson(j);
}

}  // namespace


std::string Call::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::string Call::Param(std::string_view name) const {
  for (const auto& [k, v] : Query) {
    if (k == name) return v;
  }
  return {};
}

Reply Reply::Ok(const Json& content) { return Raw(200, envelope(200000, "OK", "", content), "application/json"); }
Reply Reply::Ok(Json&& content) { return Raw(200, envelope(200000, "OK", "", std::move(content)), "application/json"); }

Reply Reply::Failure(int32_t code, std::string message, std::string display, int status) {
  return Raw(status, envelope(code, message, display, nullptr), "application/json");
}

Reply Reply::Raw(int status, std::string body, std::string contentType) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  r.ContentType = std::move(contentType);
  return r;
}

void Gate::Open() {
  std::lock_guard lk(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::IsOpen() const {
  std::lock_guard lk(mu_);
  return open_;
}

void Gate::WaitArrived(int n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return arrived_ >= n; });
}

void Gate::Pass() {
  std::unique_lock lk(mu_);
  ++arrived_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return open_; });
}

FakeCloud::FakeCloud(Config cfg) : cfg_(std::move(cfg)), server_(std::make_unique<HttpServer>()) {
  for (const User& u : cfg_.Users) users_.push_back(std::make_unique<User>(u));
  storeDir_ = cfg_.DataDir;
  if (storeDir_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fakecloud-XXXXXX").string();
    Assert(mkdtemp(tmpl.data()) != nullptr, "fakecloud: cannot make a temporary store");
    storeDir_ = tmpl;
    ownStore_ = true;
  }
  // Bodies spooled by a run that ended before their handler finished are
  // of no use any more.
  std::error_code ec;
  std::filesystem::remove_all(storeDir_ + "/spool", ec);
  std::filesystem::create_directories(storeDir_ + "/spool", ec);
  Assert(!ec, "fakecloud: cannot make " + storeDir_ + "/spool");

  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(&req, &res, nullptr); };
  auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Serve(&req, &res, &reader);
  };
  // Clients keep a connection for many requests, as the service lets them,
  // also across a pause between requests. A connection waiting for its next
  // request holds one of the server's threads, hence a pool larger than the
  // handful of connections one client keeps.
  server_->set_keep_alive_max_count(kKeepAliveRequests);
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // A large reply goes out in several writes; waiting for the client's
  // acknowledgement of one would hold the next back.
  server_->set_tcp_nodelay(true);
  server_->Get(".*", handler);
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Delete(".*", withBody);
  server_->Patch(".*", withBody);
  server_->Options(".*", handler);
}

FakeCloud::~FakeCloud() {
  Stop();
  if (ownStore_) {
    std::error_code ec;
    std::filesystem::remove_all(storeDir_, ec);
  }
}

Error FakeCloud::Start(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return Error("fakecloud: cannot listen on 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() does nothing before the accept loop runs, so a server
  // stopped right after starting would never end: wait for the loop.
  while (!server_->is_running()) std::this_thread::yield();
  return {};
}

namespace {
// A connection waiting for its next request holds a server thread, and the
// server's stop waits for every thread, until the connection's idle time-out.
// Shutting the reading side of the server's connections (the sockets of this
// process bound to `port`, with a peer) ends the waiting ones at once; a
// reply being written still goes out.
void endIdleConnections(int port) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = e.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    sockaddr_in peer{};
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) ::shutdown(fd, SHUT_RD);
  }
}
}  // namespace

void FakeCloud::Stop() {
  {
    std::lock_guard lk(mu_);
    for (auto& g : gates_) g->Open();
  }
  if (thread_.joinable()) {
    server_->stop();
    endIdleConnections(port_);
    thread_.join();
  }
}

std::string FakeCloud::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + cfg_.BasePath; }

void FakeCloud::Route(const std::string& method, const std::string& path, Handler h, Auth auth, BodyMode body) {
  std::lock_guard lk(mu_);
  routes_[{method, cfg_.BasePath + path}] =
      std::make_shared<const Route_>(Route_{std::move(h), auth, cfg_.BasePath.size(), body, nullptr});
}

void FakeCloud::TapBodies(const std::string& method, const std::string& path, TapMaker tap) {
  std::lock_guard lk(mu_);
  auto it = routes_.find({method, cfg_.BasePath + path});
  Assert(it != routes_.end() && it->second->body == BodyMode::Spool, "fakecloud: a tap needs a spooling route");
  auto r = std::make_shared<Route_>(*it->second);
  r->tap = std::move(tap);
  it->second = std::move(r);
}

void FakeCloud::HostRoute(const std::string& method, const std::string& path, Handler h, Auth auth,
                          BodyMode body) {
  std::lock_guard lk(mu_);
  routes_[{method, path}] = std::make_shared<const Route_>(Route_{std::move(h), auth, 0, body, nullptr});
}

void FakeCloud::InjectFault(const std::string& path, Fault fault, int nth) {
  std::lock_guard lk(mu_);
  if (fault.Hold) gates_.push_back(fault.Hold);
  if (fault.StallGate) gates_.push_back(fault.StallGate);
  faults_[path].push_back(FaultRule{std::move(fault), nth});
  anyFaults_ = true;
}

void FakeCloud::ClearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
  anyFaults_ = false;
}

std::vector<LoggedCall> FakeCloud::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void FakeCloud::ClearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

const User& FakeCloud::AddUser(User u) {
  std::lock_guard lk(mu_);
  users_.push_back(std::make_unique<User>(std::move(u)));
  return *users_.back();
}

std::optional<User> FakeCloud::FindUser(const std::string& username, const std::string& password) const {
  std::lock_guard lk(mu_);
  for (const auto& u : users_) {
    if (u->Username == username && u->Password == password) return *u;
  }
  return std::nullopt;
}

std::optional<Fault> FakeCloud::TakeFault(const std::string& path) {
  if (!anyFaults_) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = faults_.find(path);
  if (it == faults_.end()) return std::nullopt;
  for (FaultRule& r : it->second) {
    ++r.seen;
    if (r.nth == 0 || r.seen == r.nth) return r.fault;
  }
  return std::nullopt;
}

// Returns the reason the request fails the checks of `auth`, or "".
std::string FakeCloud::Verify(Auth auth, Call& call, const std::string& rawPath) {
  if (auth == Auth::None) return "";
  auto findUser = [&](const std::string& ak) -> const User* {
    std::lock_guard lk(mu_);
    for (const auto& u : users_) {
      if (u->AccessKey == ak && !ak.empty()) return u.get();
    }
    return nullptr;
  };
  auto dateOk = [&](const std::string& date) {
    auto t = parseHttpDate(date);
    if (!t) return false;
    auto diff = std::chrono::seconds(std::abs(std::time(nullptr) - *t));
    return diff <= cfg_.MaxClockSkew;
  };

  if (auth == Auth::QuerySigned) {
    std::string sig = call.Param("Signature");
    if (sig.empty()) return "no Signature parameter";
    std::map<std::string, std::string> firsts;
    for (const auto& [k, v] : call.Query) {
      if (k != "Signature") firsts.emplace(k, v);
    }
    std::string policyText = call.Param("Policy");
    auto policyB64 = unescape(policyText, true);
    auto policyJson = policyB64 ? base64Decode(*policyB64) : std::nullopt;
    auto policy = policyJson ? ParseJson(*policyJson) : Result<Json>(tl::unexpect, Error("bad Policy"));
    if (!policy || !policy->is_object()) return "bad Policy";
    const User* u = findUser(policy->value("AK", ""));
    if (u == nullptr) return "unknown access key in Policy";
    if (policy->value("Aid", "") != cfg_.ClientID) return "wrong Aid in Policy";
    if (policy->value("Aat", 0) != -1 || policy->value("Ep", 0) != 3600) return "wrong Aat or Ep in Policy";
    if (!dateOk(policy->value("Date", ""))) return "Policy date out of range";
    std::string text = call.Path;
    std::string joined;
    bool first = true;
    for (const auto& [k, v] : firsts) {
      if (!first) joined += "$";
      joined += v;
      first = false;
    }
    text += "$" + joined;
    if (hmacSha1Hex(u->SecretKey + cfg_.ClientSecret, text) != sig) return "query signature mismatch";
    call.Caller = u;
    return "";
  }

  for (const char* h : {"S-Cid", "S-Aid", "S-Date", "S-Ver"}) {
    if (call.Header(h).empty()) return std::string("missing header ") + h;
  }
  if (call.Header("S-Aid") != cfg_.ClientID) return "unknown client id";
  if (!dateOk(call.Header("S-Date"))) return "S-Date out of range";
  if (call.Header("Idempotency-Key") != "yes") return "missing Idempotency-Key";
  if (call.Header("Content-Type").starts_with("application/json") && call.Header("S-Content-Md5") != md5Hex(call.Body)) {
    return "S-Content-Md5 does not match the body";
  }
  if (auth == Auth::Unsigned) return "";

  std::string authz = call.Header("Authorization");
  size_t colon = authz.rfind(':');
  if (colon == std::string::npos) return "no Authorization";
  const User* u = findUser(authz.substr(0, colon));
  if (u == nullptr) return "unknown access key";
  std::map<std::string, std::string> sheaders;
  for (const auto& [k, v] : call.Headers) {
    if (k.size() < 2 || !equalFold(k.substr(0, 2), "S-")) continue;
    // The server decodes percent escapes in header values; the client
    // signed the name of a form upload in its escaped form.
    std::string name = signingName(k);
    sheaders.emplace(name, name == "S-FileName" ? pathEscape(v) : v);
  }
  std::string text = call.Method;
  for (const auto& [k, v] : sheaders) text += "$" + v;
  text += "$" + call.Path;
  if (!call.RawQuery.empty()) text += "?" + call.RawQuery;
  (void)rawPath;
  if (hmacSha1Hex(u->SecretKey + cfg_.ClientSecret, text) != authz.substr(colon + 1)) return "signature mismatch";
  call.Caller = u;
  return "";
}

namespace {

// Removes the spooled files of one request when it is done.
struct Spooled {
  std::vector<std::string> paths;
  ~Spooled() {
    for (const std::string& p : paths) ::unlink(p.c_str());
  }
};

// Opens a new spool file for appending; -1 on failure.
int openSpool(const std::string& dir, Spooled& spooled) {
  std::string path;
  int fd = newTempFd(dir, path);
  if (fd >= 0) spooled.paths.push_back(path);
  return fd;
}

// The reply body of the spans, read whole (only for faults, which tests
// inject on small bodies).
std::string materialise(const Reply& r) {
  std::string out = r.Body;
  for (const FileSpan& s : r.Spans) out += readFile(s.Path, s.Offset, s.Length).value_or("");
  return out;
}

}  // namespace

void FakeCloud::Serve(const void* reqp, void* resp, const void* readerp) {
  const auto& req = *static_cast<const httplib::Request*>(reqp);
  auto& res = *static_cast<httplib::Response*>(resp);
  const auto* reader = static_cast<const httplib::ContentReader*>(readerp);
  // The server would cut every reply to a "Range" header on its own, and
  // writes a Content-Range past the end of the content when the range runs
  // over it. The handlers that serve ranges answer them themselves, so the
  // parsed ranges are dropped here (the request object is the server's own,
  // handed over read-only).
  const_cast<httplib::Request&>(req).ranges.clear();

  Call call;
  call.Method = req.method;
  std::string target = req.target.empty() ? req.path : req.target;
  size_t q = target.find('?');
  std::string rawPath = target.substr(0, q);
  call.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  std::string fullPath = unescape(rawPath, false).value_or(rawPath);
  call.Path = fullPath;
  for (const auto& [k, v] : req.headers) call.Headers.emplace_back(k, v);

  std::shared_ptr<const Route_> route;
  {
    std::lock_guard lk(mu_);
    if (auto it = routes_.find({call.Method, fullPath}); it != routes_.end()) route = it->second;
  }

  // The body: in memory, or spooled to disk piece by piece for the routes
  // that take file contents.
  Spooled spooled;
  bool bodyOk = true;
  // A request without a body (no length, not chunked) has nothing to read.
  if (reader != nullptr && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) reader = nullptr;
  if (reader == nullptr) {
    call.Body = req.body;
    for (const auto& [name, f] : req.files) call.Files.push_back(FormFile{f.name, f.filename, f.content_type, f.content, "", ""});
  } else if (route && route->body == BodyMode::Spool) {
    const std::string dir = storeDir_ + "/spool";
    int fd = -1;
    // The MD5 of each spooled body is taken as it arrives, so a handler that
    // needs it does not read the file again.
    std::optional<StreamDigest> md5;
    std::string* md5Hex = nullptr;
    auto finishMd5 = [&] {
      if (md5Hex != nullptr) *md5Hex = md5->Hex();
    };
    auto receive = [&](const char* data, size_t n) {
      if (fd < 0 || !writeAll(fd, data, n)) return false;
      md5->Update(data, n);
      if (call.Tap) call.Tap->Bytes(data, n);
      return true;
    };
    if (req.is_multipart_form_data()) {
      bodyOk = (*reader)(
          [&](const httplib::MultipartFormData& f) {
            if (fd >= 0) ::close(fd);
            finishMd5();
            fd = openSpool(dir, spooled);
            if (fd < 0) return false;
            call.Files.push_back(FormFile{f.name, f.filename, f.content_type, "", spooled.paths.back(), ""});
            md5.emplace("md5");
            md5Hex = &call.Files.back().Md5;
            return true;
          },
          receive);
    } else {
      fd = openSpool(dir, spooled);
      if (fd >= 0) {
        call.BodyPath = spooled.paths.back();
        md5.emplace("md5");
        md5Hex = &call.BodyMd5;
        if (route->tap) {
          if (auto q = parseQuery(call.RawQuery)) {
            call.Query = std::move(*q);
            call.Tap = route->tap(call);
          }
        }
      }
      bodyOk = (*reader)(receive);
      if (call.Tap) call.Tap->End(bodyOk);
    }
    if (fd >= 0) ::close(fd);
    if (bodyOk) finishMd5();
  } else if (req.is_multipart_form_data()) {
    bodyOk = (*reader)(
        [&](const httplib::MultipartFormData& f) {
          call.Files.push_back(FormFile{f.name, f.filename, f.content_type, "", "", ""});
          return true;
        },
        [&](const char* data, size_t n) {
          if (call.Files.empty()) return false;
          call.Files.back().Content.append(data, n);
          return true;
        });
  } else {
    bodyOk = (*reader)([&](const char* data, size_t n) {
      call.Body.append(data, n);
      return true;
    });
  }

  // The request as the call log keeps it; without a log, nothing of it is copied.
  LoggedCall logged;
  if (cfg_.Record) logged = LoggedCall{call.Method, call.Path, call.RawQuery, call.Headers, call.Body, 0, false, ""};
  auto record = [&] {
    if (!cfg_.Record) return;
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(logged));
  };
  auto finish = [&](Reply r) {
    res.status = r.Status;
    for (const auto& [k, v] : r.Headers) res.set_header(k, v);
    logged.Status = r.Status;
    record();
    if (r.Spans.empty()) {
      res.set_content(r.Body, r.ContentType);
      return;
    }
    // Stream the spans from disk; the files are opened now, so a file that
    // is replaced meanwhile still sends the bytes the reply was made from.
    struct Source {
      std::string head;
      std::vector<std::pair<int, FileSpan>> spans;
      ~Source() {
        for (auto& [fd, s] : spans) {
          if (fd >= 0) ::close(fd);
        }
      }
    };
    auto src = std::make_shared<Source>();
    src->head = std::move(r.Body);
    size_t total = src->head.size();
    for (const FileSpan& s : r.Spans) {
      src->spans.emplace_back(::open(s.Path.c_str(), O_RDONLY | O_CLOEXEC), s);
      total += static_cast<size_t>(s.Length);
    }
    res.set_content_provider(total, r.ContentType, [src](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset < src->head.size()) return sink.write(src->head.data() + offset, src->head.size() - offset);
      size_t at = src->head.size();
      for (auto& [fd, s] : src->spans) {
        size_t len = static_cast<size_t>(s.Length);
        if (offset >= at + len) {
          at += len;
          continue;
        }
        if (fd < 0) return false;
        char buf[1 << 16];
        size_t want = std::min(sizeof buf, at + len - offset);
        ssize_t n = ::pread(fd, buf, want, s.Offset + static_cast<off_t>(offset - at));
        if (n <= 0) return false;  // the file is shorter than it was said to be
        return sink.write(buf, static_cast<size_t>(n));
      }
      return false;
    });
  };

  if (!bodyOk) {
    logged.Problem = "cannot read the body";
    finish(Reply::Raw(400, "cannot read the body"));
    return;
  }
  auto parsed = parseQuery(call.RawQuery);
  if (!parsed) {
    logged.Problem = "malformed query";
    finish(Reply::Raw(400, "malformed query"));
    return;
  }
  call.Query = std::move(*parsed);

  if (!route) {
    logged.Problem = "no route";
    finish(Reply::Raw(404, "404 page not found"));
    return;
  }
  call.Path = fullPath.substr(route->strip);
  if (cfg_.Record) logged.Path = call.Path;
  if (std::string problem = Verify(route->auth, call, rawPath); !problem.empty()) {
    logged.Problem = problem;
    bool header = problem.starts_with("missing") || problem.starts_with("unknown client");
    finish(header ? Reply::Failure(400000, problem, problem, 400) : Reply::Failure(403102, problem, problem, 403));
    return;
  }
  logged.Verified = true;
  Reply reply = route->handler(call);

  std::optional<Fault> fault = TakeFault(call.Path);
  if (!fault) {
    finish(std::move(reply));
    return;
  }
  if (!reply.Spans.empty()) {
    reply.Body = materialise(reply);
    reply.Spans.clear();
  }
  if (fault->Delay.count() > 0) std::this_thread::sleep_for(fault->Delay);
  if (fault->Hold) fault->Hold->Pass();
  if (fault->Status != 0) reply.Status = fault->Status;
  if (fault->Body == Fault::BodyKind::NonJson) {
    reply.Body = "<html><body>upstream failure</body></html>";
    reply.ContentType = "text/html";
  } else if (fault->Body == Fault::BodyKind::Empty) {
    reply.Body.clear();
  }
  if (fault->CutAfter < 0) {
    finish(std::move(reply));
    return;
  }
  // Announce the whole body, send part of it, then stall or hang up.
  res.status = reply.Status;
  auto body = std::make_shared<std::string>(reply.Body);
  int64_t cut = std::min<int64_t>(fault->CutAfter, static_cast<int64_t>(body->size()));
  auto stall = fault->StallGate;
  res.set_content_provider(body->size(), reply.ContentType,
                           [body, cut, stall](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset < static_cast<size_t>(cut)) {
                               sink.write(body->data() + offset, static_cast<size_t>(cut) - offset);
                               return true;
                             }
                             if (stall) {
                               // The client is to see what was sent (at least
                               // the head) while the body stalls.
                               if (tServing != nullptr) tServing->Flush();
                               stall->Pass();
                             }
                             return false;
                           });
  logged.Status = reply.Status;
  record();
}

}  // namespace orvane::fakecloud
