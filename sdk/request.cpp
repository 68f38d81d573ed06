/*
 * Carries one service call from its parameters to a decoded reply. newNoSignRequest fills a
 * Request with replaceable handlers, and Send runs them in order: build, sign, turn the builder
 * into an HttpRequest, send, check the status, decode, log. The handlers share the Request and
 * report through its Error field, which the later ones test before doing their work. Signing reads
 * the headers and URL that the build step left in ReqBuilder, so that order is fixed. Downloads
 * swap in their own signing and their own handling of the reply.
 */
#include "sdk/request.h"

#include <charconv>
#include <ctime>
#include <optional>

#include "sdk/digest.h"
#include "sdk/redact.h"

namespace orvane::sdk {

namespace {

// ASCII only, without the locale's character classes: every header of
// every request goes through here.
bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Reads a reply body whole, up to `limit` bytes: a reply that runs on
// beyond that is refused instead of filling the memory. A failure after the
// request's context ended is the cancellation, not a broken network.
Result<std::string> readAll(Request& r, Reader& body, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      const Context& ctx = r.Operation.Ctx;
      // An expired deadline also makes the context done, so it is excluded here along with
      // transport timeouts; both are reported as network errors rather than as a cancellation.
      if (ctx.Done() && !Is(ctx.Err(), ErrDeadlineExceeded) && !Is(n.error(), ErrTransportTimeout)) {
        return Fail(NewCanceledError(n.error()));
      }
      return Fail(NewNetworkError("读取Http返回数据出错: " + n.error().Message(), n.error()));
    }
    if (*n == 0) return out;
    // The test comes before the append, so out never grows past the limit; a reply of exactly
    // limit bytes is still accepted.
    if (out.size() + *n > limit) {
      return Fail(NewNetworkError(
          libs::Sprintf("读取Http返回数据出错: the reply is longer than %v bytes", limit), Error()));
    }
    out.append(buf, *n);
  }
}

// Resetting the body after closing it makes a second call harmless, and later handlers see that
// there is nothing left to read.
void closeBody(Request& r) {
  if (r.HttpResponse && r.HttpResponse->Body) {
    r.HttpResponse->Body->Close();
    r.HttpResponse->Body.reset();
  }
}

}  // namespace

std::string HttpOperation::String() const {
  return libs::Sprintf("{Method:%v Path:%v BodyType:%v}", Method, Path, BodyType);
}

const libs::Logger& RequestLogger() {
  static const libs::Logger logger = libs::NewLogger("request");
  return logger;
}

std::string HttpDate(libs::Clock::TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Every request carries the date, most of them twice, and many come in
  // the same second: the text of the last second asked on this thread is
  // kept.
  thread_local std::time_t lastSecs = 0;
  thread_local std::string lastText;
  // The empty-text test marks a thread that has no cached date yet; without it, second 0 would
  // match the initial lastSecs and return an empty text.
  if (!lastText.empty() && secs == lastSecs) return lastText;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_wday and tm_mon count from 0, starting at Sunday and January, which fixes the order of both
  // tables; tm_year counts from 1900.
  lastText = libs::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  lastSecs = secs;
  return lastText;
}

// Upper-cases the first letter and each letter after "-", and lower-cases the others:
// "x-REQUEST-id" becomes "X-Request-Id". A name with a character outside the token set is returned
// unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// SignHandle is not set here, so Send skips signing unless the caller adds a handler such as
// DefaultSignHandle.
Request newNoSignRequest(const Session& session, HttpOperation op, std::shared_ptr<Parameter> in,
                         std::shared_ptr<Response> out, std::shared_ptr<libs::Clock> clock) {
  Request r;
  r.Session = session;
  r.AccessToken = session.AccessToken;
  r.Client = session.HttpClient;
  r.Operation = std::move(op);
  r.Parameter = std::move(in);
  r.Response = std::move(out);
  r.BuildRequest = DefaultRestBuildRequestHandle;
  r.SendHandle = DefaultSendHandle;
  r.UnmarshalMeta = DefaultUnmarshalMetaHandle;
  r.UnmarshalResponse = DefaultUnmarshalResponseHandle;
  r.DebugHandle = DebugHandle;
  r.Debug = session.Debug;
  r.Logger = RequestLogger();
  r.Clock = clock ? std::move(clock) : libs::RealClock();

  r.Headers["S-Cid"] = session.ClientIdentity.ClientUUID;
  r.Headers["S-Aid"] = session.ClientIdentity.ClientID;
  r.Headers["S-Date"] = HttpDate(r.Clock->Now());
  r.Headers["S-Ver"] = session.GetAppVersion();
  r.Headers["Accept-Language"] = session.GetAcceptLanguage();
  // Copied last, so a session header replaces a default of the same name. Those starting with "S-"
  // also become part of the text that DefaultSignHandle signs.
  for (const auto& [k, v] : session.HttpHeader) r.Headers[k] = v;
  return r;
}

// An error up to and including the builder step returns before anything is sent or logged. After
// SendHandle the remaining handlers are called even when Error is set, so each must check it
// itself; this is also how a failed send still reaches the debug log.
orvane::Error Request::Send() {
  if (BuildRequest) BuildRequest(*this);
  if (!Error && SignHandle) SignHandle(*this);
  if (!Error) {
    auto built = ReqBuilder.Build();
    if (built) {
      HttpRequest = std::move(*built);
      HttpRequest.Redirects = Redirects;
    } else {
      Error = built.error();
    }
  }
  if (Error) return Error;
  if (SendHandle) SendHandle(*this);
  if (UnmarshalMeta) UnmarshalMeta(*this);
  if (UnmarshalResponse) UnmarshalResponse(*this);
  if (Debug && DebugHandle) DebugHandle(*this);
  return Error;
}

void DefaultRestBuildRequestHandle(Request& r) {
  if (r.Error) return;
  RequestBuilder& b = r.ReqBuilder;
  const HttpOperation& op = r.Operation;
  b.Ctx = op.Ctx;
  b.Method = op.Method;
  b.Body = RequestBuilder::NoBody{};
  // The builder keeps a pointer, not a copy, which is how headers added later by the signing step
  // reach Build. The Request must therefore stay where it is until Build and ToCurl have run.
  b.Headers = &r.Headers;

  std::string text = op.Path.size() > 3 && op.Path.starts_with("http") ? op.Path : r.Session.Endpoint + op.Path;
  auto url = ParseUrl(text);
  if (!url) {
    r.Error = NewNetworkError("url错误: " + url.error().Message(), url.error());
    return;
  }
  // With evenEmpty, a URL that already has the query "a=1" becomes "a=1&" when the parameters are
  // empty; without it the query stays "a=1". ParseQuery skips the empty part.
  auto appendQuery = [&](const std::string& q, bool evenEmpty) {
    if (!url->RawQuery.empty()) {
      if (evenEmpty || !q.empty()) url->RawQuery += "&" + q;
    } else {
      url->RawQuery = q;
    }
  };
  if (r.Parameter) {
    if (op.Method == "GET") {
      appendQuery(r.Parameter->Query().Encode(), true);
    } else {
      switch (op.BodyType) {
        case BodyTypeForm:
          b.Body = r.Parameter->Query().Encode();
          b.ContentType = "application/x-www-form-urlencoded";
          break;
        case BodyTypeJson: {
          auto json = r.Parameter->JsonText();
          if (!json) {
            r.Error = NewNetworkError("json序列化错误: " + json.error().Message(), json.error());
            return;
          }
          // The digest is taken before the text is moved into the body. It has to be set in this
          // step because its "S-" name makes it part of the signed text.
          r.Headers["S-Content-Md5"] = Md5Hex(*json);
          b.Body = std::move(*json);
          b.ContentType = "application/json";
          break;
        }
        case BodyTypeStream: {
          appendQuery(r.Parameter->Query().Encode(), false);
          std::shared_ptr<Reader> stream = r.Parameter->Body();
          // The limiter's reader replaces the original as the body, so whether Build can rewind it
          // for a re-send depends on the reader returned here.
          if (stream && r.Session.SpeedLimiter) stream = r.Session.SpeedLimiter->WrapUploadReader(op.Ctx, stream);
          if (stream) {
            b.Body = std::move(stream);
          } else {
            // GetBody gives no reader for either this state or NoBody, but ToCurl prints an empty
            // -d for this one and nothing for NoBody.
            b.Body = std::monostate{};
          }
          b.ContentType = "application/octet-stream";
          break;
        }
        default:
          AssertFail("Unsupported operation: " + op.String());
      }
    }
  }
  // Set only on success; the signing handlers and Build read the URL from here.
  b.Path = std::move(*url);
}

namespace {
// The session's endpoint, parsed; null when it does not parse. Every signed
// request asks twice, and a client has one endpoint: the last one parsed
// on this thread is kept. The pointer is good until the next call on this
// thread.
const Url* endpointUrl(const Session& session) {
  thread_local std::string text;
  thread_local std::optional<Url> parsed;
  thread_local bool valid = false;
  // A failed parse is cached too, as an empty parsed. The valid flag is needed because an empty
  // endpoint would otherwise equal the initial text and count as already parsed.
  if (!valid || text != session.Endpoint) {
    auto ep = ParseUrl(session.Endpoint);
    parsed = ep ? std::optional<Url>(std::move(*ep)) : std::nullopt;
    text = session.Endpoint;
    valid = true;
  }
  return parsed ? &*parsed : nullptr;
}
}  // namespace

// The path is the decoded one, while the query goes in as written. With the endpoint path "/api"
// the prefix is 4, so "/api/a%20b?x=1" gives "/a b?x=1".
std::string SigningPath(const Session& session, const Url& url, bool withQuery) {
  size_t prefix = 0;
  if (const Url* ep = endpointUrl(session)) prefix = ep->Path.size();
  // A URL outside the endpoint's path keeps its whole path instead of
  // losing an arbitrary prefix.
  std::string path = url.Path.size() >= prefix ? url.Path.substr(prefix) : url.Path;
  if (withQuery && !url.RawQuery.empty()) path += "?" + url.RawQuery;
  return path;
}

bool IsEndpointUrl(const Session& session, const Url& url) {
  const Url* ep = endpointUrl(session);
  return ep != nullptr && SameOrigin(*ep, url);
}

// The text is the method, the values of the "S-" headers in the order the map yields them, and the
// path with its query, joined by "$". Header names are not part of it. Any change to an "S-"
// header, the method or the URL after this step makes the signature stale.
void DefaultSignHandle(Request& r) {
  if (r.Error) return;
  // The signature opens the account: it goes to the service and nowhere
  // else, whatever absolute URL a call was handed.
  if (!IsEndpointUrl(r.Session, r.ReqBuilder.Path)) return;
  std::string text = r.ReqBuilder.Method;
  for (const auto& [k, v] : r.Headers) {
    if (k.starts_with("S-")) text += "$" + v;
  }
  text += "$" + SigningPath(r.Session, r.ReqBuilder.Path, true);
  std::string sig = HmacSha1Hex(r.AccessToken.SecretKey + r.Session.ClientIdentity.ClientSecret, text);
  if (r.Debug && r.Logger.V(5)) r.Logger.V(5).Debugf("SignHandle: sign-text: %v", RedactUrl(text));
  r.Headers["Authorization"] = r.AccessToken.AccessKey + ":" + sig;
}

// Signs the URL itself instead of a header, so the result works as a plain link. The map sorts
// names by byte: "b=2&a=1&a=9" signs the path followed by "$1$2", using the first value of each
// name, and is sent as "Signature=...&a=1&a=9&b=2".
void DownloadSignHandle(Request& r) {
  if (r.Error) return;
  if (!IsEndpointUrl(r.Session, r.ReqBuilder.Path)) return;
  Url& url = r.ReqBuilder.Path;
  auto pairs = ParseQuery(url.RawQuery);
  if (!pairs) {
    r.Error = NewNetworkError("url错误: " + pairs.error().Message(), pairs.error());
    return;
  }
  std::map<std::string, std::vector<std::string>> values;
  for (auto& [k, v] : *pairs) values[k].push_back(v);
  std::string text = SigningPath(r.Session, url, false);
  std::string joined;
  bool first = true;
  for (const auto& [k, vs] : values) {
    if (!first) joined += "$";
    joined += vs.front();
    first = false;
  }
  text += "$" + joined;
  std::string sig = HmacSha1Hex(r.AccessToken.SecretKey + r.Session.ClientIdentity.ClientSecret, text);
  // Added after the text is complete, so the new signature is not part of what it signs.
  values["Signature"] = {sig};
  std::string query;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!query.empty()) query += "&";
      query += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  url.RawQuery = std::move(query);
}

// A text body gets a new reader on each call, but a stream body is the same shared reader, whose
// position moves as it is read.
std::shared_ptr<Reader> RequestBuilder::GetBody() const {
  if (const auto* s = std::get_if<std::string>(&Body)) return std::make_shared<BytesReader>(*s);
  if (const auto* p = std::get_if<std::shared_ptr<Reader>>(&Body)) return *p;
  return nullptr;
}

Result<HttpRequest> RequestBuilder::Build() const {
  HttpRequest req;
  req.Ctx = Ctx;
  req.Method = Method;
  bool fixed = false;
  int64_t length = 0;
  if (Headers) {
    if (auto it = Headers->find("Content-Length"); it != Headers->end()) {
      auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), length);
      // The whole header value must be a number: "12x" stops before its end and is refused, as is
      // an empty value.
      if (ec != std::errc() || p != it->second.data() + it->second.size() || it->second.empty()) {
        Error cause = NewNetworkError(libs::Sprintf("Content-Length 设置错误: %v", it->second), Error());
        return Fail(NewNetworkError("创建HttpRequest失败: " + cause.Message(), cause));
      }
      fixed = true;
    }
  }
  std::shared_ptr<Reader> body = GetBody();
  // An explicit length of 0 drops the body altogether, even when a stream was supplied.
  if (fixed && length == 0) body = nullptr;
  req.Url = Path.String();
  req.Body = body;
  if (!body) {
    req.ContentLength = 0;
  } else if (fixed && length > 0) {
    req.ContentLength = length;
  } else if (const auto* s = std::get_if<std::string>(&Body)) {
    req.ContentLength = static_cast<int64_t>(s->size());
  } else {
    // -1 marks a stream of unknown length, one that came without a usable Content-Length header.
    req.ContentLength = -1;
  }

  req.Headers.reserve((Headers ? Headers->size() : 0) + 2);
  // Names are compared in canonical form, so "content-type" in Headers replaces the Content-Type
  // set from ContentType. Later calls win, which is why the order of the puts below matters.
  auto put = [&](const std::string& name, const std::string& value) {
    std::string key = CanonicalHeaderKey(name);
    for (auto& [k, v] : req.Headers) {
      if (k == key) {
        v = value;
        return;
      }
    }
    req.Headers.emplace_back(std::move(key), value);
  };
  if (!ContentType.empty()) put("Content-Type", ContentType);
  if (Headers) {
    for (const auto& [k, v] : *Headers) put(k, v);
  }
  put("Idempotency-Key", "yes");

  // Producing the body again for a re-send.
  if (body) {
    // A text is copied into the function and can be replayed freely. A seekable stream is rewound
    // and reused, so the earlier attempt must have finished with it; capturing body keeps the
    // object behind the raw seeker pointer alive. Other streams fail with ErrBodyNotReusable.
    if (const auto* s = std::get_if<std::string>(&Body)) {
      req.GetBody = [text = *s]() -> Result<std::shared_ptr<Reader>> { return std::make_shared<BytesReader>(text); };
    } else if (auto* seeker = dynamic_cast<Seeker*>(body.get())) {
      req.GetBody = [body, seeker]() -> Result<std::shared_ptr<Reader>> {
        auto pos = seeker->Seek(0, SEEK_SET);
        if (!pos) return Fail(pos.error());
        return body;
      };
    } else {
      req.GetBody = []() -> Result<std::shared_ptr<Reader>> { return Fail(ErrBodyNotReusable); };
    }
  }
  return req;
}

std::string RequestBuilder::ToCurl() const {
  std::string out = "curl -X " + ShellQuote(Method) + " " + ShellQuote(RedactUrl(Path.String()));
  if (!ContentType.empty()) out += " -H " + ShellQuote("Content-Type: " + ContentType);
  if (Headers) {
    for (const auto& [k, v] : *Headers) out += " -H " + ShellQuote(k + ": " + RedactHeader(k, v));
  }
  // A stream is shown as a placeholder and not read, since reading it here would use up the
  // caller's data.
  if (std::holds_alternative<std::shared_ptr<Reader>>(Body)) {
    out += " -d '@__filepath_placeholder__'";
  } else if (const auto* s = std::get_if<std::string>(&Body)) {
    out += " -d " + ShellQuote(BodyExcerpt(*s));
  } else if (std::holds_alternative<std::monostate>(Body)) {
    out += " -d ''";
  }
  return out;
}

void DefaultSendHandle(Request& r) {
  if (r.Error) return;
  std::shared_ptr<HttpClient> client = r.Client ? r.Client : DefaultHttpClient();
  auto resp = client->Do(r.HttpRequest);
  if (resp) {
    r.HttpResponse = std::move(*resp);
    return;
  }
  const Error& err = resp.error();
  const Context& ctx = r.Operation.Ctx;
  // The deadline is tested before plain cancellation because both leave the context done; only a
  // context that ended for another reason yields a canceled error.
  bool deadline = ctx.Done() && Is(ctx.Err(), ErrDeadlineExceeded);
  if (Is(err, ErrTransportTimeout) || deadline) {
    r.Error = NewNetworkError("请求超时: " + err.Message(), err);
  } else if (ctx.Done()) {
    r.Error = NewCanceledError(err);
  } else {
    r.Error = NewNetworkError("请求出错: " + err.Message(), err);
  }
}

void DefaultUnmarshalMetaHandle(Request& r) {
  if (r.Error || !r.HttpResponse) return;
  sdk::HttpResponse& resp = *r.HttpResponse;
  // A 2xx reply keeps its body unread for the decoding handler. For other statuses the body is
  // read and closed here, and the error set below stops the decoder from touching it.
  if (resp.StatusCode / 100 == 2) return;
  Result<std::string> text =
      resp.Body ? readAll(r, *resp.Body, kMaxErrorBody) : Result<std::string>(std::string());
  closeBody(r);
  if (!text) {
    r.Error = text.error();
    return;
  }
  r.body = *text;
  auto json = ParseJson(*text);
  // A literal null body counts as a service error with code 0 and no message. An object that fits
  // BaseResponse supplies code and messages; other bodies become an HTTP error with a masked URL
  // and excerpt.
  if (json && json->is_null()) {
    r.Error = NewServiceError(0, "", "");
    return;
  }
  if (json && json->is_object()) {
    auto env = FromJson<BaseResponse>(*json);
    if (env) {
      r.Error = NewServiceError(env->Code, env->Message, env->DisplayMsg);
      return;
    }
  }
  r.Error = NewHttpError(RedactUrl(r.HttpRequest.Url), resp.StatusCode, resp.Status + ", " + BodyExcerpt(*text));
}

namespace {
void decodeReply(Request& r, bool xml) {
  if (r.Error || !r.HttpResponse) {
    closeBody(r);
    return;
  }
  // A call that expects no result closes the body without reading it.
  if (!r.Response) {
    closeBody(r);
    return;
  }
  sdk::HttpResponse& resp = *r.HttpResponse;
  Result<std::string> text =
      resp.Body ? readAll(r, *resp.Body, kMaxReplyBody) : Result<std::string>(std::string());
  closeBody(r);
  if (!text) {
    r.Error = text.error();
    return;
  }
  // Kept before decoding, so DebugHandle can show the reply even when the decoder fails.
  r.body = *text;
  Error err = xml ? r.Response->DecodeXml(*text) : r.Response->DecodeJson(*text);
  if (!err) return;
  const char* what = xml ? "xml" : "json";
  r.Logger.Errorf(xml ? "xml反序列化出错: err: %v, xml: %v" : "json反序列化出错: err: %v, json: %v", err,
                  BodyExcerpt(*text));
  r.Error = NewNetworkError(std::string(what) + "反序列化出错: " + BodyExcerpt(*text), err);
}
}  // namespace

void DefaultUnmarshalResponseHandle(Request& r) { decodeReply(r, false); }
void DefaultXmlUnmarshalResponseHandle(Request& r) { decodeReply(r, true); }

namespace {
// A download body that cannot be closed, seen as one that can.
class closeIfCloser : public ReadCloser {
 public:
  explicit closeIfCloser(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  Error Close() override { return CloseIfCloser(r_.get()); }

 private:
  std::shared_ptr<Reader> r_;
};
}  // namespace

// Hands the open body to the caller instead of reading it. Taking it out of HttpResponse first
// leaves a single owner; if the response object does not accept the stream, it is closed here, as
// nobody else would do so.
void DownloadUnmarshal(Request& r) {
  if (r.Error || !r.HttpResponse) return;
  std::shared_ptr<Reader> body = r.HttpResponse->Body;
  r.HttpResponse->Body.reset();
  if (!body) {
    // Nothing to hand over is a failed download, never an empty file.
    r.Error = NewNetworkError("读取Http返回数据出错: the reply has no body", Error());
    return;
  }
  if (r.Session.SpeedLimiter) body = r.Session.SpeedLimiter->WrapDownloadReader(r.Operation.Ctx, body);
  // A body that can already be closed is passed on as it is; the wrapper is only for plain
  // readers.
  auto stream = std::dynamic_pointer_cast<ReadCloser>(body);
  if (!stream) stream = std::make_shared<closeIfCloser>(std::move(body));
  if (!r.Response || !r.Response->TakeBody(stream)) {
    stream->Close();
    r.Error = NewNetworkError("读取Http返回数据出错: the call has no place for the reply body", Error());
  }
}

void DebugHandle(Request& r) {
  r.Logger.Infof("--- http debug ---\n%v\nresponse: %v\nerror: %v\n--- http debug end ---\n", r.ReqBuilder.ToCurl(),
                 BodyExcerpt(r.body), r.Error);
}

// The policy is JSON, then Base64, then query-escaped, so a trailing "==" appears as "%3D%3D". The
// result is ready to place in a URL and must not be escaped again.
std::string DownloadPolicyParam(const Session& session, libs::Clock::TimePoint now) {
  downloadPolicy p;
  p.AK = session.AccessToken.AccessKey;
  p.Aid = session.ClientIdentity.ClientID;
  p.Cid = session.ClientIdentity.ClientUUID;
  p.Date = HttpDate(now);
  return QueryEscape(Base64Std(EncodeJson(Json(p))));
}

Result<std::string> replaceStorageExtensionHost(const Session& session, std::string_view url) {
  auto ep = ParseUrl(session.Endpoint);
  if (!ep) return Fail(ep.error());
  // Only the scheme and host of the endpoint are used; its own path is dropped in favour of the
  // fixed one.
  std::string base = ep->Scheme + "://" + ep->Host + "/nimbora-storage-extension";
  std::string kept;
  if (url.starts_with("http://") || url.starts_with("https://")) {
    auto u = ParseUrl(url);
    if (!u) return Fail(u.error());
    size_t at = url.find(u->Host);
    if (u->Host.empty() || at == std::string_view::npos) {
      return Fail(libs::Sprintf("invalid url: cannot find host '%v' in '%v'", u->Host, RedactUrl(url)));
    }
    kept = std::string(url.substr(at + u->Host.size()));
  } else {
    // A text without a scheme is taken as a path: "a/b" becomes "/a/b" and an empty text becomes
    // "/".
    kept = std::string(url);
    if (!kept.starts_with("/")) kept = "/" + kept;
  }
  return base + kept;
}

}  // namespace orvane::sdk
