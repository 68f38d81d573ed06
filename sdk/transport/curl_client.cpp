// libcurl under the HttpClient interface.
//
// Each request runs on its own easy handle inside its own multi handle, and
// the calling thread drives it: Do() until the reply headers are in, then
// every Read of the body. So no thread is started, a body that is not read
// is not downloaded (the handle is paused once a bounded buffer is full),
// and a cancellation wakes the driving thread through curl_multi_wakeup.
// The handles of ended requests are kept for the next ones, each multi
// handle with the connections its requests left open.

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sdk/transport/http_client.h"

namespace orvane::sdk {

const Error ErrTransportTimeout = Error::Sentinel("timeout");
const Error ErrBodyNotReusable = Error::Sentinel("body is not reusable");

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return {};
}

namespace {

constexpr size_t kMaxBuffered = 256 * 1024;
// Request bodies up to this size (of a known length, that can be produced
// again) are read before the request starts and sent from memory.
constexpr size_t kInlineBody = 32 * 1024;
// Idle connections one kept multi handle holds: enough for the service and
// the storage hosts its requests go to.
constexpr long kMaxConnections = 4;
constexpr long kReceiveBuffer = 512 * 1024;  // libcurl's default is 16 KiB
// Handle pairs kept for reuse; more than this many requests at a time make
// and drop their own.
constexpr size_t kKeptHandles = 32;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The DNS cache and TLS sessions shared by the requests of one client.
// libcurl asks for a lock per kind of data. Connections are not shared: the
// connection cache's lock is taken several times by every request, and
// with many requests at a time they queued on it (and slept). Each kept
// multi handle holds its own connections instead (see HandlePool).
class Share {
 public:
  Share() {
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  CURLSH* get() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Share*>(p)->locks_[static_cast<size_t>(d) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<Share*>(p)->locks_[static_cast<size_t>(d) % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST + 1;
  CURLSH* sh_;
  std::mutex locks_[kLocks];
};

// Easy and multi handles of ended requests, ready for the next ones. A new
// multi handle costs a pair of sockets (its wake-up) and a new easy handle
// a round of allocations; a kept multi handle also keeps the certificate
// store it has loaded for TLS, and the connections its requests left open.
// A request takes, where it can, the pair that last went to its origin, so
// that it finds a connection there, and of those the one its own thread
// gave back: a pair that wanders from thread to thread has its memory
// freed into another thread's allocator arena and its data cold in this
// core's cache (with eight threads calling, a tenth of the processor time
// per call went on that).
class HandlePool {
 public:
  struct Pair {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    uint64_t generation = 0;
    std::string origin;  // "scheme://host:port" of the pair's last request
    std::thread::id thread;  // that gave the pair back
  };
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (Pair& p : free_) drop(p);
  }

  // A pair with default options and no easy handle in the multi handle;
  // either may be null when libcurl cannot make one.
  Pair Take(std::string_view origin) {
    uint64_t generation = 0;
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        const std::thread::id self = std::this_thread::get_id();
        auto it = std::find_if(free_.rbegin(), free_.rend(),
                               [&](const Pair& p) { return p.thread == self && p.origin == origin; });
        if (it == free_.rend()) {
          it = std::find_if(free_.rbegin(), free_.rend(), [&](const Pair& p) { return p.origin == origin; });
        }
        size_t at = it == free_.rend() ? free_.size() - 1 : static_cast<size_t>(free_.rend() - it) - 1;
        Pair p = std::move(free_[at]);
        free_.erase(free_.begin() + static_cast<ptrdiff_t>(at));
        return p;
      }
      generation = generation_;
    }
    Pair p{curl_easy_init(), curl_multi_init(), generation, {}, {}};
    if (p.multi != nullptr) curl_multi_setopt(p.multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
    return p;
  }

  // Takes back a pair whose easy handle is out of the multi handle. A pair
  // taken before the last DropIdle goes, with its connections.
  void Give(Pair p) {
    if (p.easy != nullptr && p.multi != nullptr) {
      // Back to default options, and out of the shared cache, which may
      // be replaced and cleaned up before the pair is used again.
      curl_easy_reset(p.easy);
      curl_easy_setopt(p.easy, CURLOPT_SHARE, nullptr);
      p.thread = std::this_thread::get_id();
      std::lock_guard lk(mu_);
      if (p.generation == generation_ && free_.size() < kKeptHandles) {
        free_.push_back(std::move(p));
        return;
      }
    }
    drop(p);
  }

  // Closes the kept pairs and their idle connections; pairs in use are
  // closed when they come back.
  void DropIdle() {
    std::vector<Pair> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(free_);
      ++generation_;
    }
    for (Pair& p : idle) drop(p);
  }

 private:
  static void drop(Pair& p) {
    if (p.multi != nullptr) curl_multi_cleanup(p.multi);
    if (p.easy != nullptr) curl_easy_cleanup(p.easy);
  }

  std::mutex mu_;
  std::vector<Pair> free_;   // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_
};

// "scheme://host:port" of a URL as written (the part before its path), to
// match a request with the kept handles that went there before; only a
// hint, so no parsing.
std::string_view OriginPrefix(std::string_view url) {
  size_t from = url.find("://");
  from = from == std::string_view::npos ? 0 : from + 3;
  return url.substr(0, url.find_first_of("/?#", from));
}

// Lets a cancel callback wake the driving thread without outliving the
// multi handle it pokes.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

// Whether a header name (`name`) or value would break the request: a line
// break would start a header of its own, a colon inside a name would move
// the boundary between name and value. One pass over the text: every
// request checks all its headers.
bool breaksHeader(std::string_view text, bool name) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || (name && c == ':')) return true;
  }
  return false;
}

bool IsRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

class Transfer {
 public:
  Transfer(std::shared_ptr<Share> share, std::shared_ptr<HandlePool> handles, HttpRequest req)
      : share_(std::move(share)), handles_(std::move(handles)), req_(std::move(req)), body_(req_.Body) {}

  ~Transfer() {
    req_.Ctx.RemoveCallback(cancelId_);
    {
      std::lock_guard lk(waker_->mu);
      waker_->multi = nullptr;
    }
    if (multi_ && easy_ && attached_) curl_multi_remove_handle(multi_, easy_);
    // The easy handle lets go of the header list (and the share) before
    // they go.
    handles_->Give(HandlePool::Pair{easy_, multi_, generation_, std::string(OriginPrefix(req_.Url)), {}});
    if (headers_) curl_slist_free_all(headers_);
  }

  // The client's options are read here only: the transfer (and its body)
  // may outlive the client.
  Error Setup(const CurlOptions& opts) {
    HandlePool::Pair pair = handles_->Take(OriginPrefix(req_.Url));
    easy_ = pair.easy;
    multi_ = pair.multi;
    generation_ = pair.generation;
    if (!easy_ || !multi_) return Error("curl: cannot create a handle");
    errbuf_[0] = 0;
    auto set = [&](CURLoption o, auto v) { curl_easy_setopt(easy_, o, v); };
    set(CURLOPT_URL, req_.Url.c_str());
    set(CURLOPT_SHARE, share_->get());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by the client, one request per hop, so that
    // each hop is checked against the request's policy.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts.CaFile.empty()) set(CURLOPT_CAINFO, opts.CaFile.c_str());
    ProxyRoute route;
    if (!opts.Proxy.empty()) {
      route.Proxy = opts.Proxy;
    } else if (opts.ProxyFor) {
      route = opts.ProxyFor(req_.Url);
    } else {
      route = ProxySettings::FromEnvironment().RouteFor(req_.Url);
    }
    // An empty proxy means "direct" to libcurl, and an empty no-proxy list
    // "no exceptions": with both set it reads no proxy variable. The route
    // already applied the no-proxy rules.
    set(CURLOPT_PROXY, route.Proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    if (!route.Direct() && !route.Username.empty()) {
      set(CURLOPT_PROXYUSERNAME, route.Username.c_str());
      set(CURLOPT_PROXYPASSWORD, route.Password.c_str());
    }
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, opts.ConnectTimeout.count())));
    // Stall detection: below one byte per second for the whole window, in
    // either direction, counts as no progress.
    long stallSecs = static_cast<long>((opts.StallTimeout.count() + 999) / 1000);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, std::max(1L, stallSecs));
    set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    set(CURLOPT_WRITEDATA, this);
    // A larger receive buffer than libcurl's 16 KiB: a big download then
    // reaches the body callback in fewer, larger pieces, which cost fewer
    // calls and wake-ups per byte (measured on a 1 GiB download). The
    // buffer belongs to the handle, and handles are kept for reuse.
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);

    bool hasContentType = false;
    // One line buffer for all the header lines (libcurl copies each).
    std::string line;
    for (const auto& [k, v] : req_.Headers) {
      if (k.empty() || breaksHeader(k, true) || breaksHeader(v, false)) return Error("invalid header: " + k);
      if (strcasecmp(k.c_str(), "Content-Length") == 0 || strcasecmp(k.c_str(), "Transfer-Encoding") == 0) continue;
      if (strcasecmp(k.c_str(), "Content-Type") == 0) hasContentType = true;
      line.assign(k);
      if (v.empty()) {
        line += ';';
      } else {
        line.append(": ").append(v);
      }
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // No "Expect: 100-continue" round trip before bodies.
    headers_ = curl_slist_append(headers_, "Expect:");

    const std::string& m = req_.Method;
    if (m == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if ((m == "GET" || m.empty()) && !body_) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      // Every other method goes out with a body and a length, 0 included.
      set(CURLOPT_POST, 1L);
      curl_off_t len = body_ ? static_cast<curl_off_t>(req_.ContentLength) : 0;
      if (!body_ || (req_.GetBody && len >= 0 && len <= static_cast<curl_off_t>(kInlineBody))) {
        // A small body is read here and handed over whole: it then leaves
        // in the same packet as the headers instead of in a send (and a
        // wake-up of the peer) of its own, and a re-send takes it from
        // memory.
        if (Error e = ReadInline(static_cast<size_t>(len))) return e;
        set(CURLOPT_POSTFIELDS, inline_.data());
      } else {
        set(CURLOPT_READFUNCTION, &Transfer::OnRead);
        set(CURLOPT_READDATA, this);
        set(CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
        set(CURLOPT_SEEKDATA, this);
      }
      set(CURLOPT_POSTFIELDSIZE_LARGE, len);
      if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
      // Otherwise libcurl would label the body a form.
      if (!hasContentType) headers_ = curl_slist_append(headers_, "Content-Type:");
    }
    set(CURLOPT_HTTPHEADER, headers_);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Error("curl: cannot start the transfer");
    attached_ = true;
    {
      std::lock_guard lk(waker_->mu);
      waker_->multi = multi_;
    }
    cancelId_ = req_.Ctx.OnCancel([w = waker_] {
      std::lock_guard lk(w->mu);
      if (w->multi) curl_multi_wakeup(w->multi);
    });
    return {};
  }

  // Moves the transfer on once: perform, then wait for the socket (or a
  // wake-up) when nothing finished.
  void Drive() {
    if (done_) return;
    if (req_.Ctx.Done()) {
      Finish(CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) Finish(msg->data.result);
    }
    if (done_) return;
    if (paused_) return;  // nothing to wait for until the body is read
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  bool HeadersDone() const { return headersDone_ || done_; }
  bool GotHeaders() const { return headersDone_; }
  bool Done() const { return done_; }

  // The outcome of a finished transfer as an error (success when it went
  // through).
  Error Outcome() const {
    if (rc_ == CURLE_OK) return {};
    if (!bodyErr_.ok()) return bodyErr_;
    if (req_.Ctx.Done()) {
      Error cause = req_.Ctx.Err();
      if (Is(cause, ErrDeadlineExceeded)) return Error::WrapWithMessage(ErrTransportTimeout, cause.Message());
      return Error::Wrap(cause, "request aborted");
    }
    std::string text = curl_easy_strerror(rc_);
    if (errbuf_[0] != 0) text += std::string(": ") + errbuf_;
    if (rc_ == CURLE_OPERATION_TIMEDOUT) return Error::WrapWithMessage(ErrTransportTimeout, text);
    if (osErrno_ != 0) {
      // Keep the text as it was; the error number travels as the cause.
      const char* call = rc_ == CURLE_COULDNT_CONNECT ? "connect" : (rc_ == CURLE_SEND_ERROR ? "send" : "recv");
      Error sys = Error::Typed(std::string(call) + ": " + std::strerror(osErrno_), SyscallError{call, osErrno_});
      return Error::WrapWithMessage(sys, text);
    }
    return Error(text);
  }

  int StatusCode() const { return status_; }
  // Where a redirect reply points, as an absolute URL; empty otherwise.
  std::string RedirectUrl() const {
    if (!IsRedirect(status_)) return {};
    char* url = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &url) != CURLE_OK || url == nullptr) return {};
    return url;
  }
  const std::string& StatusText() const { return statusText_; }
  const HeaderList& Headers() const { return header_; }
  HttpRequest& Request() { return req_; }

  // Pulls body bytes; 0 at the end.
  Result<size_t> ReadBody(std::span<char> buf) {
    if (closed_) return Fail("read on a closed body");
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (pos_ < buffered_.size()) {
        size_t n = std::min(buf.size(), buffered_.size() - pos_);
        std::memcpy(buf.data(), buffered_.data() + pos_, n);
        pos_ += n;
        if (pos_ == buffered_.size()) {
          buffered_.clear();
          pos_ = 0;
        }
        return n;
      }
      if (done_) {
        Error e = Outcome();
        if (e) return Fail(e);
        return size_t{0};
      }
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      Drive();
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (attached_) {
      curl_multi_remove_handle(multi_, easy_);
      attached_ = false;
    }
  }

 private:
  static Error ShortBody(int64_t got, int64_t len) {
    return Error("the request body ended after " + std::to_string(got) + " of " + std::to_string(len) + " bytes");
  }

  // The body's first `len` bytes into inline_; a body that ends sooner is
  // refused (the request would announce more than it sends).
  Error ReadInline(size_t len) {
    inline_.resize(len);
    for (size_t got = 0; got < len;) {
      auto n = body_->Read(std::span<char>(inline_.data() + got, len - got));
      if (!n) return n.error();
      if (*n == 0) return ShortBody(static_cast<int64_t>(got), static_cast<int64_t>(len));
      got += *n;
    }
    return {};
  }

  void Finish(CURLcode rc) {
    done_ = true;
    rc_ = rc;
    if (rc != CURLE_OK) {
      long err = 0;
      if (curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &err) == CURLE_OK) osErrno_ = static_cast<int>(err);
    }
    if (attached_) {
      curl_multi_remove_handle(multi_, easy_);
      attached_ = false;
    }
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t total = size * n;
    std::string_view line(p, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->header_.clear();
      t->status_ = 0;
      t->statusText_.clear();
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        t->statusText_ = std::string(rest);
        t->status_ = std::atoi(std::string(rest.substr(0, 3)).c_str());
        if (rest.size() <= 4) t->statusText_ = std::string(rest.substr(0, 3));
      }
    } else if (line.empty()) {
      // An interim reply (1xx) is followed by the real one.
      if (t->status_ / 100 != 1) t->headersDone_ = true;
    } else {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        t->header_.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      }
    }
    return total;
  }

  static size_t OnWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    t->headersDone_ = true;
    if (t->buffered_.size() - t->pos_ >= kMaxBuffered) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pos_ > 0) {
      t->buffered_.erase(0, t->pos_);
      t->pos_ = 0;
    }
    t->buffered_.append(p, size * n);
    return size * n;
  }

  static size_t OnRead(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (!t->body_) return 0;
    auto r = t->body_->Read(std::span<char>(p, size * n));
    if (!r) {
      t->bodyErr_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    if (*r == 0 && t->req_.ContentLength >= 0 && t->sent_ < t->req_.ContentLength) {
      // The peer would wait for the rest until the stall limit.
      t->bodyErr_ = ShortBody(t->sent_, t->req_.ContentLength);
      return CURL_READFUNC_ABORT;
    }
    t->sent_ += static_cast<int64_t>(*r);
    return *r;
  }

  static int OnSeek(void* ud, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(ud);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (!t->body_) return CURL_SEEKFUNC_OK;
    if (!t->req_.GetBody) {
      t->bodyErr_ = ErrBodyNotReusable;
      return CURL_SEEKFUNC_FAIL;
    }
    auto b = t->req_.GetBody();
    if (!b) {
      t->bodyErr_ = b.error();
      return CURL_SEEKFUNC_FAIL;
    }
    t->body_ = *b;
    t->sent_ = 0;
    return CURL_SEEKFUNC_OK;
  }

  std::shared_ptr<Share> share_;
  std::shared_ptr<HandlePool> handles_;
  HttpRequest req_;
  std::shared_ptr<Reader> body_;
  std::string inline_;  // a small body, sent from here
  int64_t sent_ = 0;    // bytes of a streamed body handed to libcurl
  Error bodyErr_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  uint64_t generation_ = 0;  // of the handle pair
  curl_slist* headers_ = nullptr;
  bool attached_ = false;
  char errbuf_[CURL_ERROR_SIZE];
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  uint64_t cancelId_ = 0;

  int status_ = 0;
  std::string statusText_;
  HeaderList header_;
  bool headersDone_ = false;
  std::string buffered_;
  size_t pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  bool closed_ = false;
  CURLcode rc_ = CURLE_OK;
  int osErrno_ = 0;  // the system's error number of a failed transfer, 0 when none
};

class responseBody : public ReadCloser {
 public:
  explicit responseBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<char> buf) override { return t_->ReadBody(buf); }
  Error Close() override {
    t_->Close();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

class curlClient : public HttpClient {
 public:
  explicit curlClient(CurlOptions opts) : opts_(std::move(opts)), handles_(std::make_shared<HandlePool>()) {
    GlobalInit();
    share_ = std::make_shared<Share>();
  }

  Result<HttpResponse> Do(HttpRequest req) override {
    std::shared_ptr<Share> share;
    {
      std::lock_guard lk(mu_);
      share = share_;
    }
    for (int hops = 0;; ++hops) {
      // The request moves into its transfer; only a redirect, which sends
      // it again, takes a copy back.
      auto t = std::make_unique<Transfer>(share, handles_, std::move(req));
      if (Error e = t->Setup(opts_)) return Fail(e);
      while (!t->HeadersDone()) t->Drive();
      // A failure after the reply headers belongs to the body: the caller
      // learns it when reading, as it would had the body come slower.
      if (t->Done() && !t->GotHeaders()) {
        if (Error e = t->Outcome()) return Fail(e);
      }
      if (t->StatusCode() == 0) return Fail("no reply status");
      std::string location = t->RedirectUrl();
      if (location.empty() || !MayFollow(t->Request(), location)) return replyOf(std::move(t));
      if (hops >= opts_.MaxRedirects) {
        return Fail("stopped after " + std::to_string(opts_.MaxRedirects) + " redirects");
      }
      // A copy: the transfer still needs its request while it ends.
      req = t->Request();
      t.reset();  // the redirect's own body is of no use
      if (Error e = Redirect(req, location)) return Fail(e);
    }
  }

  // The idle connections live in the kept handles: they are closed now,
  // and those of requests in flight when their requests end. A fresh
  // share forgets the DNS results and TLS sessions too.
  void CloseIdleConnections() override {
    auto fresh = std::make_shared<Share>();
    {
      std::lock_guard lk(mu_);
      share_.swap(fresh);
    }
    handles_->DropIdle();
  }

 private:
  // Whether the request's policy lets it go on to `location`.
  static bool MayFollow(const HttpRequest& req, const std::string& location) {
    auto from = OriginOf(req.Url);
    auto to = OriginOf(location);
    if (!from || !to) return false;
    if (to->scheme != "http" && to->scheme != "https") return false;
    switch (req.Redirects) {
      case RedirectPolicy::SameOrigin:
        return *from == *to;
      case RedirectPolicy::AnyHost:
        return !(from->scheme == "https" && to->scheme == "http");
    }
    return false;
  }

  // Points the request at `location`, with its body produced afresh.
  static Error Redirect(HttpRequest& req, const std::string& location) {
    if (req.Body) {
      if (!req.GetBody) return ErrBodyNotReusable;
      auto body = req.GetBody();
      if (!body) return body.error();
      req.Body = *body;
    }
    if (OriginOf(req.Url) != OriginOf(location)) {
      // Credentials of one server are no business of another.
      std::erase_if(req.Headers, [](const auto& h) {
        return strcasecmp(h.first.c_str(), "Authorization") == 0 || strcasecmp(h.first.c_str(), "Cookie") == 0;
      });
    }
    req.Url = location;
    return {};
  }

  struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
  };
  // Scheme, host and port (the scheme's default when none is written), as
  // libcurl itself reads the URL.
  static std::optional<Origin> OriginOf(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<Origin> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      Origin o;
      bool ok = true;
      auto part = [&](CURLUPart what, std::string& dst, unsigned flags) {
        char* v = nullptr;
        if (curl_url_get(u, what, &v, flags) != CURLUE_OK || v == nullptr) {
          ok = false;
          return;
        }
        dst = v;
        curl_free(v);
      };
      part(CURLUPART_SCHEME, o.scheme, 0);
      part(CURLUPART_HOST, o.host, 0);
      part(CURLUPART_PORT, o.port, CURLU_DEFAULT_PORT);
      for (char& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ok) out = std::move(o);
    }
    curl_url_cleanup(u);
    return out;
  }

  static Result<HttpResponse> replyOf(std::unique_ptr<Transfer> t) {
    HttpResponse resp;
    resp.StatusCode = t->StatusCode();
    resp.Status = t->StatusText();
    resp.Header = t->Headers();
    resp.Body = std::make_shared<responseBody>(std::move(t));
    return resp;
  }

 private:
  CurlOptions opts_;
  const std::shared_ptr<HandlePool> handles_;
  std::mutex mu_;
  std::shared_ptr<Share> share_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlClient(CurlOptions opts) { return std::make_shared<curlClient>(std::move(opts)); }

std::shared_ptr<HttpClient> DefaultHttpClient() {
  static const std::shared_ptr<HttpClient> client = NewCurlClient();
  return client;
}

}  // namespace orvane::sdk
