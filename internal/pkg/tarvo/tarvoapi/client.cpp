/*
 * Turns typed calls into encrypted HTTP exchanges with the service and back. A JSON call takes a
 * snapshot of the shared session, builds a request, encrypts it in sign, lets the SDK pipeline
 * send it, and has decodeReply fill an envelope whose code decides success. Part uploads and file
 * downloads use the same send path without encryption, against absolute URLs obtained from earlier
 * calls. Builder::Build must finish its login or account query before the client is shared,
 * because the user id is stored without a lock. Later setters change the session and reach only
 * calls that start afterwards.
 */
#include <charconv>

#include "internal/pkg/tarvo/tarvoapi/api_impl.h"
#include "internal/pkg/tarvo/tarvoapi/crypto.h"
#include "libs/hash/random.h"
#include "libs/ostype/ostype.h"
#include "sdk/api/v3/api.h"
#include "sdk/api/v3/crypto.h"
#include "sdk/digest.h"
#include "sdk/errors.h"
#include "sdk/redact.h"

namespace orvane::tarvo::tarvoapi {

namespace {

// The reply envelope with the call's own data.
template <typename T>
struct envelope : BaseResponse {
  // Value-initialised, so a successful reply without data yields an empty record instead of an
  // error.
  T data{};
  bool hasData = false;
};

template <typename T>
void from_json(const Json& j, envelope<T>& e) {
  // Code and message are read through the base class first; the data is converted only when the
  // member is present and not null.
  from_json(j, static_cast<BaseResponse&>(e));
  const Json* d = jsonx::Find(j, "data");
  e.hasData = d != nullptr && !d->is_null();
  if (e.hasData) d->get_to(e.data);
}

// The body "{}" of calls without input.
struct emptyInput {};
[[maybe_unused]] void to_json(Json& j, const emptyInput&) { j = Json::object(); }

// The raw body of a part upload.
struct rawBody {
  std::shared_ptr<Reader> Body;
};
[[maybe_unused]] sdk::QueryParams ToQuery(const rawBody&) { return {}; }

// The copy serves for comparison only; callers go on using the original spelling. The cast to
// unsigned char is needed because tolower is undefined for negative char values.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads a reply body whole, up to the SDK's limit.
Result<std::string> readBody(const Context& ctx, Reader& body) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      // Cancellation and failure are told apart by the context: one that ended for a reason other
      // than its deadline gives a canceled error, while a passed deadline is reported as a network
      // error like a broken connection.
      if (ctx.Done() && !Is(ctx.Err(), ErrDeadlineExceeded)) return Fail(sdk::NewCanceledError(n.error()));
      return Fail(sdk::NewNetworkError("读取Http返回数据出错: " + n.error().Message(), n.error()));
    }
    // Zero bytes mark the end of the body, so an empty body gives an empty string and no error.
    if (*n == 0) return out;
    // Tested before appending, so `out` never grows past the limit; a body of exactly the limit is
    // still accepted.
    if (out.size() + *n > sdk::kMaxReplyBody) {
      return Fail(sdk::NewNetworkError("读取Http返回数据出错: the reply is too long", Error()));
    }
    out.append(buf, *n);
  }
}

// Resetting the pointer makes a second call do nothing, which lets both decodeReply and send call
// it for the same request.
void closeBody(sdk::Request& r) {
  if (r.HttpResponse && r.HttpResponse->Body) {
    r.HttpResponse->Body->Close();
    r.HttpResponse->Body.reset();
  }
}

// A status outside 200-299. The service's own refusals carry its envelope
// with a code; any other body (a gateway's page, "null", an object of other
// fields, as a 401 brings) is reported by the HTTP status and its text,
// never as a service error of code 0 with no message.
void unmarshalMeta(sdk::Request& r) {
  // The SDK's handler classifies the reply first; the code below replaces only a service error
  // whose code is 0. Refusals with a real code and errors of other kinds pass through unchanged.
  sdk::DefaultUnmarshalMetaHandle(r);
  if (!r.Error || !r.HttpResponse) return;
  const sdk::SdkError* e = sdk::AsSdkError(r.Error);
  if (e == nullptr || e->Service() == nullptr || e->Service()->Code != 0) return;
  // The URL is redacted before it enters the error text, since that text may be logged or shown.
  r.Error = sdk::NewHttpError(sdk::RedactUrl(r.HttpRequest.Url), r.HttpResponse->StatusCode,
                              r.HttpResponse->Status + ", " + sdk::BodyExcerpt(r.body));
}

}  // namespace

Error BaseResponse::Err() const {
  // Code 0 counts as a failure too, even though HTTP itself succeeded.
  if (code == 200) return {};
  return sdk::NewServiceError(code, message, message);
}

// Scans the text once from left to right instead of parsing it, so it also works on replies that
// are not valid JSON. {"token":"abc","n":1} keeps everything but the value abc, which becomes the
// redaction mark.
std::string MaskSecrets(std::string_view text) {
  static const char* const kNames[] = {"password", "sign", "token"};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    // A quoted text: a member name when a colon follows it.
    size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    // An escape moves `end` by two, so it can land past the end of the text; hence the comparison
    // with >= and not ==.
    if (end >= text.size()) {
      out.append(text.substr(i));
      break;
    }
    std::string_view word = text.substr(i + 1, end - i - 1);
    size_t colon = end + 1;
    while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t')) ++colon;
    // Tells a member name from a string value: in {"a":"b"} a colon follows "a" but not "b".
    const bool isKey = colon < text.size() && text[colon] == ':';
    // A pre-signed URL carries its signature in the query.
    std::string lower = lowerAscii(word);
    size_t query = word.find('?');
    if (!isKey && (lower.starts_with("http://") || lower.starts_with("https://")) && query != std::string_view::npos) {
      out += "\"" + std::string(word.substr(0, query)) + "?" + std::string(sdk::kRedacted) + "\"";
    } else {
      out.append(text.substr(i, end - i + 1));
    }
    // Scanning resumes right after the closing quote. For an ordinary member the colon and the
    // value are handled by the next rounds, which is how nested objects get masked as well.
    i = end + 1;
    if (!isKey) continue;
    bool secret = false;
    // The whole name is compared without regard to case, so "Sign" is masked but "signature" is
    // not.
    for (const char* n : kNames) secret = secret || lowerAscii(word) == n;
    if (!secret) continue;
    size_t v = colon + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    // Copies the colon and the blanks around it, so the layout between name and value is kept.
    out.append(text.substr(i, v - i));
    // The value up to the end of its string, or of a bare value.
    size_t vend = v;
    if (vend < text.size() && text[vend] == '"') {
      ++vend;
      while (vend < text.size() && text[vend] != '"') vend += text[vend] == '\\' ? 2 : 1;
      // Steps over the closing quote; the minimum covers a string that is cut off, where `vend`
      // may already be at or past the end.
      vend = std::min(vend + 1, text.size());
    } else {
      while (vend < text.size() && text[vend] != ',' && text[vend] != '}' && text[vend] != ']') ++vend;
    }
    // The mark is written in quotes even when the value was a bare number or null, so the output
    // keeps the shape of JSON.
    out += "\"" + std::string(sdk::kRedacted) + "\"";
    i = vend;
  }
  return out;
}

std::string NormalizeEndpoint(const std::string& endpoint) {
  std::string lower = lowerAscii(endpoint);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return endpoint;
  return "https://" + endpoint;
}

std::string LoginSign(const std::string& username, const std::string& password, const std::string& time,
                      const std::string& random) {
  // The order of the parts is fixed by the service: "u", "p", "1" and "2" are hashed as "up12".
  return sdk::Md5Hex(username + password + time + random);
}

// ---- the client ----------------------------------------------------------------

apiImpl::apiImpl(sdk::Session s, ServiceKeys keys, std::shared_ptr<libs::Clock> clock, libs::Logger logger)
    : session_(std::move(s)), keys_(std::move(keys)), clock_(std::move(clock)), logger_(std::move(logger)) {}

apiImpl::call apiImpl::newNoSignRequest(const sdk::Session& s, sdk::HttpOperation op,
                                        std::shared_ptr<sdk::Parameter> in, std::shared_ptr<sdk::Response> out) {
  std::map<std::string, std::string> headers;
  headers["Accept-Language"] = s.GetAcceptLanguage();
  // Copied after the language, so an "Accept-Language" among the common headers wins over the
  // session's.
  for (const auto& [k, v] : s.HttpHeader) headers[k] = v;
  return newRequest(s, std::move(op), std::move(in), std::move(out), std::move(headers));
}

apiImpl::call apiImpl::newRequest(const sdk::Session& s, sdk::HttpOperation op, std::shared_ptr<sdk::Parameter> in,
                                  std::shared_ptr<sdk::Response> out, std::map<std::string, std::string> headers) {
  call c;
  c.id = sdk::v3::NewUUID();
  // Raw uploads and downloads bring their own header set and skip the common headers; the user
  // agent is the one common header they still get. JSON calls already carry it when it is
  // configured.
  if (!headers.contains("User-Agent")) {
    if (auto ua = s.HttpHeader.find("User-Agent"); ua != s.HttpHeader.end()) headers["User-Agent"] = ua->second;
  }
  sdk::Request& r = c.r;
  // The request keeps its own copy of the session, so a setter running at the same time cannot
  // change a call half way.
  r.Session = s;
  r.AccessToken = s.AccessToken;
  r.Client = s.HttpClient;
  r.Operation = std::move(op);
  r.Parameter = std::move(in);
  r.Response = std::move(out);
  r.Headers = std::move(headers);
  r.Debug = s.Debug;
  r.Logger = logger_;
  r.Clock = clock_;
  r.BuildRequest = sdk::DefaultRestBuildRequestHandle;
  r.SendHandle = sdk::DefaultSendHandle;
  r.UnmarshalMeta = unmarshalMeta;
  r.UnmarshalResponse = sdk::DefaultUnmarshalResponseHandle;
  return c;
}

Error apiImpl::send(call& c, bool encrypted) {
  sdk::Request& r = c.r;
  // Build and encode here, then let the shared pipeline make the HTTP
  // request, send it and read error replies; JSON replies are decoded below.
  r.BuildRequest(r);
  // Signing comes after building because it encrypts the body that the build step produced. If
  // either fails, nothing is sent.
  if (!r.Error && encrypted) sign(c);
  if (r.Error) return r.Error;
  // The request is already built and encrypted; clearing the handlers keeps Send from running
  // these steps again over the encrypted body.
  r.BuildRequest = nullptr;
  r.SignHandle = nullptr;
  // The default handler would meet Base64 text instead of JSON, so encrypted replies are left to
  // decodeReply.
  if (encrypted) r.UnmarshalResponse = nullptr;
  const bool debug = r.Debug;
  // Debug is off while the pipeline runs, and the saved flag drives this client's own output,
  // where secrets are masked. It is cleared only now because sign still reads it.
  r.Debug = false;
  r.Send();
  // Called after a failed Send as well; it then only closes the body.
  if (encrypted) decodeReply(c, debug);
  closeBody(r);
  if (debug) debugDump(c, encrypted);
  return r.Error;
}

void apiImpl::sign(call& c) {
  sdk::Request& r = c.r;
  // A digest of the plain body would no longer match, since the body is replaced by encrypted text
  // below.
  r.Headers.erase("S-Content-Md5");
  std::string json;
  // A request without a text body leaves `json` empty, and the empty text is then encrypted like
  // any other.
  if (const auto* text = std::get_if<std::string>(&r.ReqBuilder.Body)) json = *text;
  // The input is logged here because it is not readable after encryption; debugDump prints only a
  // placeholder for it.
  if (r.Debug && !json.empty()) {
    logger_.Infof("\n--- http debug (%v) ---\nurl: '%v', input body: %v\n--- http debug end ---\n", c.id,
                  sdk::RedactUrl(r.ReqBuilder.Path.String()), MaskSecrets(json));
  }
  auto body = encrypt(keys_.BodyKey, json);
  if (!body) {
    r.Error = sdk::NewNetworkError("请求加密出错: " + body.error().Message(), body.error());
    return;
  }
  // The client info uses its own key, separate from the body key.
  auto info = encrypt(keys_.InfoKey, ClientInfoJson(r.Session.DeviceInfo.DeviceType, keys_.DeviceSerial));
  if (!info) {
    r.Error = sdk::NewNetworkError("请求加密出错: " + info.error().Message(), info.error());
    return;
  }
  // The request is changed only after both encryptions have succeeded. The Base64 text is sent
  // bare, whereas replies bring it inside quotes.
  r.ReqBuilder.Body = sdk::Base64Std(*body);
  r.ReqBuilder.ContentType = "application/json;charset=UTF-8";
  r.Headers["remoteInfo"] = sdk::Base64Std(*info);
  r.Headers["encrypted-key"] = keys_.EncryptedKey;
  // The token goes as it is, with no scheme word in front.
  if (!r.AccessToken.SecretKey.empty()) r.Headers["Authorization"] = r.AccessToken.SecretKey;
}

// Reverses the encoding: read the body, drop the quotes, decode Base64, decrypt, parse into
// r.Response. Failures are left in r.Error, which send returns.
void apiImpl::decodeReply(call& c, bool debug) {
  sdk::Request& r = c.r;
  if (r.Error || !r.HttpResponse || !r.Response) {
    closeBody(r);
    return;
  }
  // The context is passed along so that a read broken off by cancellation is reported as such. A
  // response without a body counts as empty text.
  Result<std::string> text = r.HttpResponse->Body ? readBody(r.Operation.Ctx, *r.HttpResponse->Body)
                                                  : Result<std::string>(std::string());
  closeBody(r);
  if (!text) {
    r.Error = text.error();
    return;
  }
  // The service sends the Base64 text as a quoted JSON string.
  std::string b64 = text->size() >= 3 ? text->substr(1, text->size() - 2) : *text;
  // With the quotes gone, the text "QUJD" in quotes arrives here as QUJD. Texts shorter than three
  // characters come through unchanged.
  auto cipher = sdk::v3::Base64StdDecode(b64);
  if (!cipher) {
    r.Error = cipher.error();
    return;
  }
  // A reply that does not decrypt leaves nothing to parse; the parse error
  // below then reports the call.
  auto plain = decrypt(keys_.BodyKey, *cipher);
  std::string json = plain ? *plain : std::string();
  // Kept on the request as decrypted text, in place of the encrypted body.
  r.body = json;
  if (debug) {
    logger_.Infof("\n--- http debug (%v) ---\n: url: %v, response body: %v\n--- http debug end ---\n", c.id,
                  sdk::RedactUrl(r.ReqBuilder.Path.String()), MaskSecrets(json));
  }
  // Writes straight into the envelope that the calling jsonCall or jsonCallNoData holds.
  if (Error e = r.Response->DecodeJson(json)) {
    // The whole text is masked before the excerpt is taken, so a cut cannot separate a secret from
    // the name that marks it.
    r.Error = sdk::NewNetworkError("json反序列化出错: " + e.Message() + ", " + sdk::BodyExcerpt(MaskSecrets(json)), e);
  }
}

void apiImpl::debugDump(call& c, bool encrypted) {
  // Works on a copy, so the replacements below do not touch the request itself.
  sdk::RequestBuilder b = c.r.ReqBuilder;
  // The body is encrypted with a key every client holds, so it is as good
  // as plain text: the dump shows a placeholder. Pre-signed URLs lose their
  // query, which is their signature.
  if (encrypted) b.Body = std::string("<encrypted body withheld>");
  if (!encrypted && !b.Path.RawQuery.empty()) b.Path.RawQuery = "<query withheld>";
  logger_.Infof("\n--- http debug (%v) ---\n%v\n--- http debug end ---\n", c.id, b.ToCurl());
}

// The data of one call, or the first error. T must be readable from JSON and
// default-constructible, because the envelope starts with an empty value.
template <typename T>
Result<T> apiImpl::jsonCall(const Context& ctx, const char* path, std::shared_ptr<sdk::Parameter> in) {
  // The request writes its result into this local, so it has to live until send returns.
  envelope<T> out;
  call c = newNoSignRequest(session_.Snapshot(), sdk::HttpOperation{ctx, "POST", path, sdk::BodyTypeJson},
                            std::move(in), sdk::Output(out));
  // Two separate checks: the first covers transport, decryption and parsing, the second a
  // well-formed reply in which the service refuses the call.
  if (Error e = send(c, true)) return Fail(e);
  if (Error e = out.Err()) return Fail(e);
  return std::move(out.data);
}

Error apiImpl::jsonCallNoData(const Context& ctx, const char* path, std::shared_ptr<sdk::Parameter> in) {
  // Without an envelope around it, any data in the reply is ignored and only code and message
  // count.
  BaseResponse out;
  call c = newNoSignRequest(session_.Snapshot(), sdk::HttpOperation{ctx, "POST", path, sdk::BodyTypeJson},
                            std::move(in), sdk::Output(out));
  if (Error e = send(c, true)) return e;
  return out.Err();
}

// ---- setters -------------------------------------------------------------------

void apiImpl::SetSpeedLimit(uint64_t upload, uint64_t download) {
  // The snapshot copies the session but shares the limiter, so the new limits also reach transfers
  // already using it, and other clients built with the same limiter.
  if (auto limiter = session_.Snapshot().SpeedLimiter) limiter->SetLimit(upload, download);
}

void apiImpl::SetLanguage(const std::string& lang) {
  // Calls already under way keep the language of their snapshot.
  session_.Update([&](sdk::Session& s) { s.Language = lang; });
  sdk::SetLanguage(lang);
}

void apiImpl::SetUserAgent(const std::string& text) {
  // Stored among the common headers, from which both JSON calls and raw transfers take it.
  session_.Update([&](sdk::Session& s) { s.HttpHeader["User-Agent"] = text; });
}

void apiImpl::Debug(bool on) {
  session_.Update([&](sdk::Session& s) { s.Debug = on; });
}

void apiImpl::setToken(const std::string& token) {
  session_.Update([&](sdk::Session& s) { s.AccessToken.SecretKey = token; });
}

void SetSpeedLimit(Api& api, uint64_t upload, uint64_t download) {
  // The cast throws std::bad_cast for an Api of another class, so these functions do not work on a
  // test double. The two Extract functions go through the virtual Session and do.
  dynamic_cast<apiImpl&>(api).SetSpeedLimit(upload, download);
}
void SetLanguage(Api& api, const std::string& lang) { dynamic_cast<apiImpl&>(api).SetLanguage(lang); }
void SetUserAgent(Api& api, const std::string& text) { dynamic_cast<apiImpl&>(api).SetUserAgent(text); }
void Debug(Api& api, bool on) { dynamic_cast<apiImpl&>(api).Debug(on); }
sdk::AccessToken ExtractToken(const Api& api) { return api.Session().AccessToken; }
sdk::ClientIdentity ExtractClientIdentity(const Api& api) { return api.Session().ClientIdentity; }
Error CancelTask(Api& api, const Context& ctx, const CancelTaskInput& in) {
  return dynamic_cast<apiImpl&>(api).CancelTask(ctx, in);
}

// ---- building ------------------------------------------------------------------

Result<std::shared_ptr<Api>> Builder::Build() const {
  sdk::ClientIdentity identity = clientIdentity;
  // A caller without an identity gets a random one, so it differs with each Build; one that needs
  // a stable identity must set it.
  if (identity.IsEmpty()) identity = sdk::ClientIdentity{sdk::v3::NewUUID(), "", ""};
  // The local checks come first, so a bad configuration fails before a request is made.
  if (grantType.empty()) return Fail("no crendential is set");
  if (Error e = keys.Validate()) return Fail(e);

  sdk::Session s;
  s.Endpoint = NormalizeEndpoint(endPointer);
  s.HttpClient = httpClient;
  s.Language = language;
  s.HttpHeader = commonHttpHeaders;
  s.DeviceInfo = sdk::DeviceInfo{libs::ostype::Type(), libs::ostype::Name()};
  s.GrantType = grantType;
  s.Credentials = credential;
  s.ClientIdentity = identity;
  s.AccessToken = accessToken;
  s.AppVersion = appVersion.empty() ? "999.99.99" : appVersion;
  s.Debug = debug;
  // A limiter is created even when none is given, so that a later SetSpeedLimit has something to
  // act on.
  s.SpeedLimiter = speedLimiter ? speedLimiter : sdk::NewSpeedLimiter(0, 0);

  // Held by its concrete type because setUserId and setToken are not part of Api.
  auto api = std::make_shared<apiImpl>(std::move(s), keys, clock ? clock : libs::RealClock(),
                                       logger ? *logger : libs::NewLogger("API"));
  if (grantType == sdk::GrantTypePassword) {
    // Runs under the background context, so a caller cannot cancel Build through a context of its
    // own.
    auto login = api->LoginByPassword(Background());
    if (!login) return Fail(login.error());
    // A login that hands back no token has not logged in.
    if (login->token.empty()) return Fail(sdk::NewNetworkError("登录失败: the service gave no token", Error()));
    // LoginByPassword only returns the reply; user id and token take effect here. The id is set
    // before the client is handed out because UserId reads it without a lock.
    api->setUserId(login->userId);
    api->setToken(login->token);
  } else {
    // Besides supplying the user id, this call shows at build time whether the service accepts the
    // given token.
    auto info = api->AccountInfo(Background());
    if (!info) return Fail(info.error());
    api->setUserId(info->userId.String());
  }
  return std::shared_ptr<Api>(std::move(api));
}

// ---- calls ---------------------------------------------------------------------

Result<tarvoapi::AccountInfo> apiImpl::AccountInfo(const Context& ctx) {
  auto r = jsonCall<tarvoapi::AccountInfo>(ctx, "/family/user/info/getUserInfo", sdk::Param(emptyInput{}));
  // Only network errors are logged here; a refusal by the service is just returned to the caller.
  if (!r && sdk::AsSdkError(r.error()) != nullptr && sdk::AsSdkError(r.error())->Network() != nullptr) {
    logger_.Warningf("client error: %v", r.error());
  }
  return r;
}

Result<TaskResult> apiImpl::AddTask(const Context& ctx, const TaskInput& in) {
  // Success means that the service accepted the request; how the task proceeds is asked through
  // CheckTask, which WaitTask repeats.
  return jsonCall<TaskResult>(ctx, "/family/task/status/addTask", sdk::Param(in));
}

Result<TaskInfo> apiImpl::CheckTask(const Context& ctx, const CheckTaskInput& in) {
  return jsonCall<TaskInfo>(ctx, "/family/task/status/checkBatchTask", sdk::Param(in));
}

Error apiImpl::CancelTask(const Context& ctx, const CancelTaskInput& in) {
  return jsonCallNoData(ctx, "/family/task/status/cancelBatchTask", sdk::Param(in));
}

Result<S3InitOutput> apiImpl::CreateUpload(const Context& ctx, const S3InitInput& in) {
  return jsonCall<S3InitOutput>(ctx, "/fileupload/service/initMultiUpload", sdk::Param(in));
}

Result<TaskResult> apiImpl::Delete(const Context& ctx, const DeleteInput& in) {
  return jsonCall<TaskResult>(ctx, "/family/recycle/deleteToRecycle", sdk::Param(in));
}

Result<tarvoapi::FileInfo> apiImpl::FileInfo(const Context& ctx, const FileInfoInput& in) {
  return jsonCall<tarvoapi::FileInfo>(ctx, "/family/file/getFileInfo", sdk::Param(in));
}

Result<tarvoapi::FileInfo> apiImpl::FolderInfo(const Context& ctx, const FolderInfoInput& in) {
  return jsonCall<tarvoapi::FileInfo>(ctx, "/family/file/getFolderInfo", sdk::Param(in));
}

Result<std::vector<RootFileInfo>> apiImpl::GetRootDir(const Context& ctx) {
  // There is no input, so the encrypted body is "{}" rather than empty.
  return jsonCall<std::vector<RootFileInfo>>(ctx, "/family/user/cloudStorage/getByUserId", sdk::Param(emptyInput{}));
}

Result<std::vector<S3UploadUrlParam>> apiImpl::GetUploadUrl(const Context& ctx, const S3GetUploadUrlInput& in) {
  return jsonCall<std::vector<S3UploadUrlParam>>(ctx, "/fileupload/service/getMultiUploadUrls", sdk::Param(in));
}

Result<ListResult> apiImpl::List(const Context& ctx, const ListInput& in) {
  return jsonCall<ListResult>(ctx, "/family/file/listFiles", sdk::Param(in));
}

Result<LoginInfo> apiImpl::LoginByPassword(const Context& ctx) {
  sdk::Session s = session_.Snapshot();
  loginByPasswordInput in;
  // The mask keeps 31 bits, so the number lies between 0 and 2147483647 and fits a signed 32-bit
  // integer.
  in.random = std::to_string(libs::hash::RandomUint64() & 0x7fffffff);
  // Milliseconds since the epoch, as text: a clock at second 1704067200 gives "1704067200000".
  in.time = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count());
  in.account = s.Credentials.Username;
  in.password = s.Credentials.Password;
  // The user name is sent in both fields; only `account` goes into the sign.
  in.phone = s.Credentials.Username;
  // Computed last, from the very strings that are sent, so the hashed time and random text match
  // the transmitted ones.
  in.sign = LoginSign(in.account, in.password, in.time, in.random);
  return jsonCall<LoginInfo>(ctx, "/auth/through/login/pwd", sdk::Param(in));
}

Result<tarvoapi::FileInfo> apiImpl::Mkdir(const Context& ctx, const MkdirInput& in) {
  return jsonCall<tarvoapi::FileInfo>(ctx, "/family/file/createFolderNotCheck", sdk::Param(in));
}

Result<S3MultipartCommitOutput> apiImpl::MultipartCommit(const Context& ctx, const S3MultipartCommitInput& in) {
  return jsonCall<S3MultipartCommitOutput>(ctx, "/fileupload/service/commitMultiUploadFile", sdk::Param(in));
}

Result<tarvoapi::FileInfo> apiImpl::RenameFile(const Context& ctx, const RenameFileInput& in) {
  return jsonCall<tarvoapi::FileInfo>(ctx, "/family/file/renameFile", sdk::Param(in));
}

Result<tarvoapi::FileInfo> apiImpl::RenameFolder(const Context& ctx, const RenameFolderInput& in) {
  return jsonCall<tarvoapi::FileInfo>(ctx, "/family/file/renameFolder", sdk::Param(in));
}

Error apiImpl::UploadBlock(const Context& ctx, const S3UploadUrlParam& param, std::shared_ptr<Reader> body,
                           int64_t length) {
  // The part goes to the storage URL the service signed, never to the
  // service itself with the part's credentials.
  std::string lower = lowerAscii(param.httpURL);
  // A relative URL would be taken as a path below the service endpoint, so it is refused before
  // anything is sent.
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return sdk::NewNetworkError("url错误: the part URL is not absolute", Error());
  }
  std::map<std::string, std::string> headers;
  // This is the part's own authorization. The client's token is added only in sign, which raw
  // uploads skip.
  headers["Authorization"] = param.authorization;
  headers["Content-Length"] = std::to_string(length);
  headers["Content-Md5"] = param.partMD5;
  headers["Date"] = param.date;
  headers["Content-Type"] = param.contentType;
  headers["x-amz-limit"] = "rate=" + param.limitrate;
  std::string method = param.httpMethod.empty() ? "PUT" : param.httpMethod;
  // No response object is given: success is judged by the HTTP status, and the part's reply is not
  // parsed.
  call c = newRequest(session_.Snapshot(), sdk::HttpOperation{ctx, method, param.httpURL, sdk::BodyTypeStream},
                      sdk::Param(rawBody{std::move(body)}), nullptr, std::move(headers));
  return send(c, false);
}

Result<DownloadOutput> apiImpl::Download(const Context& ctx, const DownloadInput& in) {
  std::map<std::string, std::string> headers;
  if (in.RangeStart >= 0) {
    // Checked before the URL is requested, so a reversed range costs no call.
    if (in.RangeEnd > 0 && in.RangeEnd < in.RangeStart) {
      return Fail(libs::Sprintf("wronge http range: %v-%v", in.RangeStart, in.RangeEnd));
    }
    // Both ends are inclusive: 0 and 99 ask for 100 bytes. A negative end means up to the end of
    // the file, so 1000000 and -1 give "bytes=1000000-", and 0 and -1 send no header at all.
    if (in.RangeEnd >= 0) {
      headers["Range"] = libs::Sprintf("bytes=%v-%v", in.RangeStart, in.RangeEnd);
    } else if (in.RangeStart > 0) {
      headers["Range"] = libs::Sprintf("bytes=%v-", in.RangeStart);
    }
  }
  auto url = jsonCall<DownloadUrl>(ctx, "/family/file/getFileDownloadUrl", sdk::Param(in));
  if (!url) return Fail(url.error());
  std::string lower = lowerAscii(url->downloadUrl);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return Fail(sdk::NewNetworkError("url错误: the download URL is not absolute", Error()));
  }
  DownloadOutput out;
  // Uses newRequest directly, so the storage host gets the range and the user agent but not the
  // other common headers.
  call c = newRequest(session_.Snapshot(), sdk::HttpOperation{ctx, "GET", url->downloadUrl, sdk::BodyTypeForm},
                      sdk::Param(in), sdk::Output(out), std::move(headers));
  // Replaces the default handler set by newRequest; send leaves it in place because the call is
  // not encrypted.
  c.r.UnmarshalResponse = sdk::DownloadUnmarshal;
  // Storage may send the download on to another host.
  c.r.Redirects = sdk::RedirectPolicy::AnyHost;
  if (Error e = send(c, false)) {
    // A failure can come after the body was attached, and the caller gets only the error, so the
    // body is closed here.
    if (out.Body) out.Body->Close();
    return Fail(e);
  }
  // -1 stands for an unknown length.
  out.ContentLength = -1;
  if (c.r.HttpResponse) {
    std::string len = sdk::HeaderValue(c.r.HttpResponse->Header, "Content-Length");
    int64_t n = 0;
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    // The whole header must be one non-negative number: "3145745" is taken, while an empty text,
    // "12a" or "-5" leaves the length unknown.
    if (!len.empty() && ec == std::errc() && p == len.data() + len.size() && n >= 0) out.ContentLength = n;
  }
  return out;
}

// ---- tasks ---------------------------------------------------------------------

Result<TaskInfo> WaitTask(const Context& ctx, Api& api, const CheckTaskInput& in, libs::Clock& clock,
                          std::chrono::nanoseconds interval, std::chrono::nanoseconds limit) {
  const auto start = clock.Now();
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto info = api.CheckTask(ctx, in);
    if (!info) return Fail(info.error());
    if (info->IsEnd()) return info;
    // Tested after the query, so the task is asked at least once even with a limit of zero, and
    // one that ends right at the limit still counts. With the defaults and queries that take no
    // time, the 1801st unfinished answer gives the error.
    if (clock.Now() - start >= limit) {
      return Fail(libs::Sprintf("task %v (%v) has not ended in time, last status %v", in.taskId, in.taskType,
                                info->taskStatus));
    }
    // False means the context ended during the wait, so its error is returned without another
    // query.
    if (!clock.SleepFor(ctx, interval)) return Fail(ctx.Err());
  }
}

}  // namespace orvane::tarvo::tarvoapi
