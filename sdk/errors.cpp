/*
 * Turns failures into typed errors and sorts them by code. The New functions put a kind into an
 * SdkError, and MakeSdkError renders its text in the language current at that moment and stores
 * both in an Error, so a later SetLanguage leaves existing messages as they are. The free checkers
 * read the SdkError back from that Error and ask its predicate, which goes by the kind and its
 * code, not by the text. The language is the one piece of mutable shared state here, and a mutex
 * guards it.
 */
#include "sdk/errors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "libs/fmtv/fmtv.h"

namespace orvane::sdk {

namespace {

std::mutex& langMu() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference, so the lock must be held for as long as it is used; Language() returns a
// copy for that reason.
std::string& langValue() {  // guarded by langMu()
  static std::string lang;
  return lang;
}

struct Sentence {
  std::string_view key, zh, en;
};
// A key must match, byte for byte, the literal that a Text() method passes to tr(); otherwise tr()
// falls back to the key without any sign of it.
constexpr std::array<Sentence, 3> kSentences{{
    {"网络错误", "网络错误", "network error"},
    {"Http错误", "Http错误", "Http error"},
    {"服务错误", "服务错误", "service error"},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a plain char holding a
  // UTF-8 byte can be, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// False for every kind but ServiceError, so an HTTP status is not taken for a service code.
bool serviceCodeIn(const SdkError& e, std::initializer_list<int32_t> codes) {
  const ServiceError* s = e.Service();
  return s != nullptr && std::find(codes.begin(), codes.end(), s->Code) != codes.end();
}

}  // namespace

// A tag is split at its first underscore, or at its first hyphen when it has no underscore:
// "zh_cn" becomes "zh-CN". Such a tag is stored even when there are no sentences for it. A tag
// without a separator is searched for a known fragment instead.
void SetLanguage(std::string_view tag) {
  std::string t = lower(tag);
  size_t sep = t.find('_');
  if (sep == std::string::npos) sep = t.find('-');
  std::string next;
  if (sep == std::string::npos) {
    if (t.find("zh") != std::string::npos || t.find("cn") != std::string::npos) {
      next = "zh-CN";
    } else if (t.find("en") != std::string::npos) {
      next = "en-US";
    } else {
      // An empty or unrecognised bare tag, such as "de", keeps the current language.
      return;
    }
  } else {
    next = t.substr(0, sep) + "-" + upper(t.substr(sep + 1));
  }
  std::lock_guard lk(langMu());
  langValue() = std::move(next);
}

std::string Language() {
  std::lock_guard lk(langMu());
  return langValue();
}

std::string tr(std::string_view key) {
  std::string lang = Language();
  if (lang.empty()) lang = "zh-CN";
  for (const auto& s : kSentences) {
    if (s.key != key) continue;
    // Any other language gives an empty view, which falls back to the key, so "fr-FR" reads
    // Chinese.
    std::string_view v = lang == "zh-CN" ? s.zh : lang == "en-US" ? s.en : std::string_view();
    return std::string(v.empty() ? key : v);
  }
  return std::string(key);
}

std::string NetworkError::Text() const { return libs::Sprintf("%v: %v", tr("网络错误"), Message); }
std::string HttpError::Text() const {
  return libs::Sprintf("%v: http-status: %v, url: %v - %v", tr("Http错误"), HttpCode, Url, Message);
}
std::string ServiceError::Text() const { return libs::Sprintf("%v: %v - %v", tr("服务错误"), Code, DisplayMessage); }
std::string CanceledError::Text() const { return libs::Sprintf("canceled: %v", Err); }

std::string SdkError::Text() const {
  return std::visit(
      [](const auto& k) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(k)>, Error>) {
          return k.ok() ? std::string("<nil>") : k.Message();
        } else {
          return k.Text();
        }
      },
      Err);
}

bool SdkError::IsAppVersionBanError() const { return serviceCodeIn(*this, {4031014}); }
bool SdkError::IsCanceledError() const {
  if (std::holds_alternative<CanceledError>(Err)) return true;
  // A plain Error counts when it is the context's cancellation. A cancellation kept as the cause
  // of a NetworkError does not.
  const Error* plain = std::get_if<Error>(&Err);
  return plain != nullptr && Is(*plain, ErrContextCanceled);
}
// 607003 also counts as insufficient storage, so a caller that tests for both must choose which to
// test first.
bool SdkError::IsExistError() const { return serviceCodeIn(*this, {403430, 607003}); }
bool SdkError::IsFeatureDisabled() const { return serviceCodeIn(*this, {405002}); }
bool SdkError::IsFileLockedError() const { return serviceCodeIn(*this, {403110}); }
bool SdkError::IsFileNotFoundInStorageError() const { return serviceCodeIn(*this, {403510}); }
bool SdkError::IsInvalidToken() const { return serviceCodeIn(*this, {403102, 403002, 403011}); }
std::pair<Error, bool> SdkError::IsNetworkBrokenError() const {
  if (const NetworkError* n = Network()) return {n->Err, true};
  return {Error(), false};
}
bool SdkError::IsNoPermissionError() const {
  return serviceCodeIn(*this, {403400, 403401, 403407, 403411, 403415, 403421, 403428, 403431, 403901, 607001});
}
bool SdkError::IsNoSuchFileError() const {
  if (const HttpError* h = Http()) return h->HttpCode == 404;
  if (const ServiceError* s = Service()) {
    // Compares the leading decimal digits: 404 and 404013 match, -404 starts with a minus sign and
    // 40 is too short.
    std::string code = std::to_string(s->Code);
    return code.size() >= 3 && code.starts_with("404");
  }
  return false;
}
bool SdkError::IsOK() const {
  if (const ServiceError* s = Service()) return s->Code == 0;
  if (const HttpError* h = Http()) return h->HttpCode == 200;
  return false;
}
// Looks at the HTTP status alone; a service code such as 500000 is not a server error here.
bool SdkError::IsServerError() const {
  const HttpError* h = Http();
  return h != nullptr && h->HttpCode >= 500;
}
bool SdkError::IsStorageInsufficientError() const {
  const ServiceError* s = Service();
  return s != nullptr && ((s->Code >= 403905 && s->Code <= 403908) || s->Code == 607003);
}

Error MakeSdkError(SdkError::Kind kind) {
  SdkError e(std::move(kind));
  // The text has to be taken before e is moved into the payload.
  std::string text = e.Text();
  return Error::Typed(std::move(text), std::move(e));
}

Error NewNetworkError(std::string message, Error cause) {
  return MakeSdkError(NetworkError{std::move(message), std::move(cause)});
}
Error NewHttpError(std::string url, int32_t httpCode, std::string message) {
  return MakeSdkError(HttpError{std::move(url), httpCode, std::move(message)});
}
Error NewServiceError(int32_t code, std::string message, std::string displayMessage) {
  return MakeSdkError(ServiceError{code, std::move(message), std::move(displayMessage)});
}
Error NewCanceledError(Error cause) { return MakeSdkError(CanceledError{std::move(cause)}); }

const SdkError* AsSdkError(const Error& err) { return err.payload<SdkError>(); }

namespace {
template <typename F>
bool check(const Error& err, F f) {
  const SdkError* e = AsSdkError(err);
  return e != nullptr && f(*e);
}
}  // namespace

bool IsNetworkBrokenError(const Error& err) {
  return check(err, [](const SdkError& e) { return e.IsNetworkBrokenError().second; });
}
bool IsNoSuchFileError(const Error& err) { return check(err, [](const SdkError& e) { return e.IsNoSuchFileError(); }); }
bool IsExistError(const Error& err) { return check(err, [](const SdkError& e) { return e.IsExistError(); }); }
bool IsCanceledError(const Error& err) { return check(err, [](const SdkError& e) { return e.IsCanceledError(); }); }
bool IsStorageInsufficientError(const Error& err) {
  return check(err, [](const SdkError& e) { return e.IsStorageInsufficientError(); });
}
bool IsNoPermissionError(const Error& err) {
  return check(err, [](const SdkError& e) { return e.IsNoPermissionError(); });
}
bool IsInvalidToken(const Error& err) { return check(err, [](const SdkError& e) { return e.IsInvalidToken(); }); }
bool IsAppVersionBanError(const Error& err) {
  return check(err, [](const SdkError& e) { return e.IsAppVersionBanError(); });
}

Error BaseResponse::Err() const {
  // Code 0 passes only while both texts are empty; with a text it becomes a ServiceError whose
  // code is 0.
  if (IsOK() || IsEmpty()) return {};
  return NewServiceError(Code, Message, DisplayMsg);
}

bool IsServiceRefusal(const Error& err) {
  // As also finds an SdkError under a wrap, which AsSdkError does not, so context added by a layer
  // above does not hide a refusal.
  const SdkError* s = As<SdkError>(err);
  return s != nullptr && (s->Service() != nullptr || s->Http() != nullptr);
}

std::string ErrorDetail(const Error& err) {
  const SdkError* s = As<SdkError>(err);
  const ServiceError* svc = s ? s->Service() : nullptr;
  // Without a service message, or with one the text already shows, the text is returned unchanged,
  // so the log does not say the same thing twice.
  if (svc == nullptr || svc->Message.empty() || err.Message().find(svc->Message) != std::string::npos) {
    return err.Message();
  }
  return libs::Sprintf("%v (%v %v)", err.Message(), svc->Code, svc->Message);
}

}  // namespace orvane::sdk
