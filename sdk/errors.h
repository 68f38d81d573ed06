// The one error type of the service client.
//
// Every call of the client fails with an SdkError carried inside an
// orvane::Error (as its typed payload). The SdkError wraps one of four kinds:
// a network failure, an HTTP failure whose body was not a service error, an
// error the service reported in its reply envelope, or a cancellation.
// Callers decide retry, stop and re-login only through the predicates below.
//
// The checker functions (IsNoSuchFileError(err) and friends) recognise an
// SdkError only when it is the error they are given, never one that another
// error wraps: a layer that wraps an SdkError has decided to hide its class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "libs/core/error.h"
#include "libs/core/context.h"
#include "libs/core/json.h"

namespace orvane::sdk {

// The language of the error sentences, process-wide. Empty reads as "zh-CN".
void SetLanguage(std::string_view tag);
std::string Language();
// The sentence for `key` in the current language; the key itself (the
// Chinese text) when there is none.
std::string tr(std::string_view key);

struct NetworkError {
  std::string Message;
  Error Err;
  std::string Text() const;
  bool IsOk() const { return false; }
};

struct HttpError {
  std::string Url;
  int32_t HttpCode = 0;
  std::string Message;
  std::string Text() const;
  bool IsOk() const { return HttpCode == 200; }
};

struct ServiceError {
  int32_t Code = 0;
  std::string Message;
  std::string DisplayMessage;
  std::string Text() const;
  bool IsOk() const { return Code == 0; }
};

struct CanceledError {
  Error Err;
  std::string Text() const;
};

class SdkError {
 public:
  // The wrapped failure. A plain Error stands for code that wraps the
  // standard cancellation (ErrContextCanceled) directly.
  using Kind = std::variant<NetworkError, HttpError, ServiceError, CanceledError, Error>;

  explicit SdkError(Kind k) : Err(std::move(k)) {}

  Kind Err;

  std::string Text() const;

  bool IsAppVersionBanError() const;
  bool IsCanceledError() const;
  bool IsExistError() const;
  bool IsFeatureDisabled() const;
  bool IsFileLockedError() const;
  bool IsFileNotFoundInStorageError() const;
  bool IsInvalidToken() const;
  // The cause of a network failure, or nothing.
  std::pair<Error, bool> IsNetworkBrokenError() const;
  bool IsNoPermissionError() const;
  bool IsNoSuchFileError() const;
  bool IsOK() const;
  bool IsServerError() const;
  bool IsStorageInsufficientError() const;

  const ServiceError* Service() const { return std::get_if<ServiceError>(&Err); }
  const HttpError* Http() const { return std::get_if<HttpError>(&Err); }
  const NetworkError* Network() const { return std::get_if<NetworkError>(&Err); }
};

// Wraps a kind into an Error whose message is the kind's text.
Error MakeSdkError(SdkError::Kind kind);

Error NewNetworkError(std::string message, Error cause);
Error NewHttpError(std::string url, int32_t httpCode, std::string message);
Error NewServiceError(int32_t code, std::string message, std::string displayMessage);
Error NewCanceledError(Error cause);

// The SdkError that `err` itself is (not one it wraps); null otherwise.
const SdkError* AsSdkError(const Error& err);

// Checker functions: true only when `err` is an SdkError and its predicate of
// the same name holds.
bool IsNetworkBrokenError(const Error& err);
bool IsNoSuchFileError(const Error& err);
bool IsExistError(const Error& err);
bool IsCanceledError(const Error& err);
bool IsStorageInsufficientError(const Error& err);
bool IsNoPermissionError(const Error& err);
bool IsInvalidToken(const Error& err);
bool IsAppVersionBanError(const Error& err);

// Whether `err`, or an error it wraps, is the service's (or its object
// storage's) answer to a request: a refusal, not a request that failed on
// the way or was canceled.
bool IsServiceRefusal(const Error& err);
// The text of `err` with what the service said beside its display text,
// for the log: a refusal often comes with an empty display message.
std::string ErrorDetail(const Error& err);

// The reply envelope that heads every JSON reply of the service.
struct BaseResponse {
  int32_t Code = 0;
  std::string Message;
  std::string DisplayMsg;

  bool IsOK() const { return Code == 200000; }
  bool IsEmpty() const { return Code == 0 && Message.empty() && DisplayMsg.empty(); }
  // No error for a successful or an empty envelope; otherwise a service
  // error from the envelope.
  Error Err() const;
};
ORVANE_JSON(BaseResponse, Code, Message, DisplayMsg)

// Raised when a call needs the reply's Content and the reply has none.
inline constexpr const char* kMissingResult = "服务返回的结果为空";

// An envelope together with the call's payload.
//
// An empty envelope ({} or code 0 with empty texts) passes Err(), which is
// right for calls whose reply carries nothing. A call whose result matters
// (a login token, a created id) checks with Check(true) instead, which also
// fails when "Content" is missing or null: treating such a reply as success
// would hand the caller a zero token or id.
template <typename T>
struct Reply : BaseResponse {
  T Content{};
  bool HasContent = false;

  Error Check(bool needContent) const {
    if (Error e = Err()) return e;
    if (needContent && !HasContent) return NewNetworkError(kMissingResult, Error());
    return {};
  }
};

template <typename T>
void from_json(const Json& j, Reply<T>& r) {
  from_json(j, static_cast<BaseResponse&>(r));
  const Json* c = jsonx::Find(j, "Content");
  r.HasContent = c != nullptr && !c->is_null();
  if (r.HasContent) c->get_to(r.Content);
}

// The same keys as from_json above, so that a reply can be read straight
// from its text.
template <typename T>
constexpr auto orvaneJsonFields(jsonx::Tag<Reply<T>>) {
  return std::tuple_cat(orvaneJsonFields(jsonx::Tag<BaseResponse>{}),
                        std::tuple{jsonx::Field("Content", &Reply<T>::Content, &Reply<T>::HasContent)});
}

template <typename T>
void to_json(Json& j, const Reply<T>& r) {
  to_json(j, static_cast<const BaseResponse&>(r));
  j["Content"] = r.Content;
}

}  // namespace orvane::sdk
