// The request pipeline: every HTTP exchange of the service client.
//
// A Request is made for one call from a copy of the session, runs Send()
// once and is dropped. Send() runs a fixed chain of stateless handles:
//   build (URL, query, body) -> sign -> RequestBuilder::Build -> send ->
//   error replies -> reply decoding -> debug dump (when Debug is on).
// The first handle that fails sets Error and every later handle does
// nothing, so a call reports exactly one error, always an SdkError.
//
// Writing a call (later SDK code):
//   struct FileInfoInput { int64_t FileId = 0; };
//   ORVANE_QUERY(FileInfoInput, FileId)      // query form (GET, form bodies, stream calls)
//   ORVANE_JSON(FileInfoInput, FileId)       // JSON form (body type 1)
//   Reply<FileMetadata> out;
//   Request r = newNoSignRequest(session.Snapshot(), {ctx, "GET", "/file/info", BodyTypeJson},
//                                Param(FileInfoInput{id}), Output(out));
//   r.SignHandle = DefaultSignHandle;
//   if (Error e = r.Send()) return Fail(e);
//   if (Error e = out.Check(/*needContent=*/true)) return Fail(e);
// A stream call's record has a member `std::shared_ptr<Reader> Body`; a
// download's output record has a member `std::shared_ptr<ReadCloser> Body`
// that DownloadUnmarshal fills; an XML reply record provides
// `Error FromXml(std::string_view, T&)` found by argument-dependent lookup.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>

#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/json.h"
#include "libs/log/log.h"
#include "sdk/errors.h"
#include "sdk/query.h"
#include "sdk/session.h"
#include "sdk/transport/http_client.h"

namespace orvane::sdk {

enum BodyType : int { BodyTypeForm = 0, BodyTypeJson = 1, BodyTypeStream = 2 };

struct HttpOperation {
  Context Ctx;  // the default is the background context, which never ends
  std::string Method;
  // Below the session's Endpoint, or a complete URL when it begins with "http".
  std::string Path;
  int BodyType = BodyTypeForm;
  std::string String() const;  // {Method:.. Path:.. BodyType:..}
};

// A call's input record, seen by the pipeline.
class Parameter {
 public:
  virtual ~Parameter() = default;
  // The record's query pairs (the "Body" field never among them).
  virtual QueryParams Query() const = 0;
  // The record's JSON text (body type 1).
  virtual Result<std::string> JsonText() const = 0;
  // The record's Body stream (body type 2); null when it has none.
  virtual std::shared_ptr<Reader> Body() const { return nullptr; }
};

// A call's output record, seen by the pipeline.
class Response {
 public:
  virtual ~Response() = default;
  virtual Error DecodeJson(std::string_view body) = 0;
  virtual Error DecodeXml(std::string_view body) = 0;
  // Hands a download's reply stream to the record; false when it has no Body.
  virtual bool TakeBody(std::shared_ptr<ReadCloser> body) = 0;
};

namespace detail {
template <typename T>
class recordParameter : public Parameter {
 public:
  explicit recordParameter(T rec) : rec_(std::move(rec)) {}
  QueryParams Query() const override {
    if constexpr (requires(const T& t) { ToQuery(t); }) {
      return QueryParams(ToQuery(rec_));
    } else {
      AssertFail(std::string("marshalToQuery(parameter interface{}) ... not support type: ") + typeid(T).name());
    }
  }
  Result<std::string> JsonText() const override {
    if constexpr (requires(Json& j, const T& t) { to_json(j, t); }) {
      try {
        return EncodeJson(Json(rec_));
      } catch (const std::exception& e) {
        return Fail(e.what());
      }
    } else {
      AssertFail(std::string("json: no JSON form for ") + typeid(T).name());
    }
  }
  std::shared_ptr<Reader> Body() const override {
    if constexpr (requires(const T& t) { std::shared_ptr<Reader>(t.Body); }) {
      return rec_.Body;
    } else {
      return nullptr;
    }
  }

 private:
  T rec_;
};

template <typename T>
class recordResponse : public Response {
 public:
  explicit recordResponse(T* out) : out_(out) {}
  Error DecodeJson(std::string_view body) override {
    if constexpr (nlohmann::detail::has_from_json<Json, T>::value) {
      auto r = orvane::DecodeJson<T>(body);
      if (!r) return r.error();
      *out_ = std::move(*r);
      return {};
    } else {
      return Error(std::string("no JSON form for ") + typeid(T).name());
    }
  }
  Error DecodeXml(std::string_view body) override {
    if constexpr (requires(T& t) { FromXml(body, t); }) {
      return FromXml(body, *out_);
    } else {
      return Error(std::string("no XML form for ") + typeid(T).name());
    }
  }
  bool TakeBody(std::shared_ptr<ReadCloser> body) override {
    if constexpr (requires(T& t) { t.Body = body; }) {
      out_->Body = std::move(body);
      return true;
    } else {
      return false;
    }
  }

 private:
  T* out_;
};
}  // namespace detail

// The record as a call parameter (copied; a Body stream is shared).
template <typename T>
std::shared_ptr<Parameter> Param(T record) {
  return std::make_shared<detail::recordParameter<T>>(std::move(record));
}
// `out` receives the decoded reply; it must outlive Send().
template <typename T>
std::shared_ptr<Response> Output(T& out) {
  return std::make_shared<detail::recordResponse<T>>(&out);
}

class Request;
using Handle = void (*)(Request&);

class RequestBuilder {
 public:
  struct NoBody {};  // the request carries no body and says nothing about one
  // Nothing (an empty body), the no-body marker, a text or bytes, a stream.
  using BodyValue = std::variant<std::monostate, NoBody, std::string, std::shared_ptr<Reader>>;

  Context Ctx;
  Url Path;
  std::string Method;
  std::map<std::string, std::string>* Headers = nullptr;  // the request's table
  std::string ContentType;
  BodyValue Body;

  Result<HttpRequest> Build() const;
  std::shared_ptr<Reader> GetBody() const;
  // A command line that replays the request, secrets redacted and every
  // argument quoted for a POSIX shell.
  std::string ToCurl() const;
};

class Request {
 public:
  sdk::Session Session;
  sdk::AccessToken AccessToken;
  std::shared_ptr<sdk::HttpClient> Client;
  HttpOperation Operation;

  Handle BuildRequest = nullptr;
  Handle SignHandle = nullptr;
  Handle SendHandle = nullptr;
  Handle UnmarshalMeta = nullptr;
  Handle UnmarshalResponse = nullptr;
  Handle DebugHandle = nullptr;

  std::map<std::string, std::string> Headers;
  std::shared_ptr<sdk::Parameter> Parameter;
  std::shared_ptr<sdk::Response> Response;
  sdk::HttpRequest HttpRequest;
  std::optional<sdk::HttpResponse> HttpResponse;
  RequestBuilder ReqBuilder;
  bool Debug = false;
  // Signed calls and uploads stay on their server; downloads set AnyHost.
  RedirectPolicy Redirects = RedirectPolicy::SameOrigin;
  std::string body;  // the reply body as the decoding handles read it
  orvane::Error Error;

  // Where the handles log ("request" by default).
  libs::Logger Logger;
  // The time of "S-Date" and of the download policy.
  std::shared_ptr<libs::Clock> Clock;

  orvane::Error Send();
};

// The most a JSON or XML reply may hold, and the most an error reply may
// hold; a longer reply fails with a NetworkError instead of being read on.
inline constexpr size_t kMaxReplyBody = size_t{64} << 20;
inline constexpr size_t kMaxErrorBody = size_t{64} << 10;

// The process-wide request logger (prefix "request").
const libs::Logger& RequestLogger();

// A request with the common headers and the default handles but no
// signature; a signed call then sets SignHandle.
Request newNoSignRequest(const Session& session, HttpOperation op, std::shared_ptr<Parameter> in,
                         std::shared_ptr<Response> out, std::shared_ptr<libs::Clock> clock = libs::RealClock());

// The HTTP date of RFC 7231 in GMT ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(libs::Clock::TimePoint t);

// Whether the URL lies on the service itself (the scheme, host and port of
// the session's endpoint). Only such a URL is signed.
bool IsEndpointUrl(const Session& session, const Url& url);

// The handles.
void DefaultRestBuildRequestHandle(Request& r);
void DefaultSignHandle(Request& r);
void DownloadSignHandle(Request& r);
void DefaultSendHandle(Request& r);
void DefaultUnmarshalMetaHandle(Request& r);
void DefaultUnmarshalResponseHandle(Request& r);
void DefaultXmlUnmarshalResponseHandle(Request& r);
void DownloadUnmarshal(Request& r);
void DebugHandle(Request& r);

// The signing path: the URL's decoded path less as many leading characters
// as the endpoint's path has, then "?" and the query as sent when
// `withQuery` and there is one.
std::string SigningPath(const Session& session, const Url& url, bool withQuery);

struct downloadPolicy {
  std::string AK;
  int Aat = -1;
  std::string Aid;
  std::string Cid;
  int Ep = 3600;
  std::string Date;
};
ORVANE_JSON(downloadPolicy, AK, Aat, Aid, Cid, Ep, Date)

// The value of the "Policy" parameter of a download: the policy's JSON in
// standard Base64, escaped as a query component (the query writer escapes it
// once more on the wire).
std::string DownloadPolicyParam(const Session& session, libs::Clock::TimePoint now);

// Moves a URL onto the API host under "/nimbora-storage-extension".
Result<std::string> replaceStorageExtensionHost(const Session& session, std::string_view url);

// The canonical form of a header name: the first letter and each letter
// after a "-" upper-case, every other letter lower-case
// ("s-content-md5" -> "S-Content-Md5"). A name holding a character that
// no header name may hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace orvane::sdk
