/*
 * Builds coded errors, turns an operation's outcome into the reply envelope and writes that
 * envelope as JSON.
 */
#include "internal/pkg/api/response.h"

#include "libs/fmtv/fmtv.h"

namespace orvane::api {

void to_json(Json& j, const BaseResponse& r) {
  j = Json::object();
  j["Code"] = r.Code;
  j["Message"] = r.Message;
  if (r.Data) j["Data"] = *r.Data;
}

Error NewError(Error err, int code) {
  std::string text = libs::Sprintf("err-code: %v, err: %v", code, err.Message());
  return Error::Typed(std::move(text), CodedError{std::move(err), code});
}

Error NewError(std::string message, int code) { return NewError(Error(std::move(message)), code); }

BaseResponse createErrResponse(const Error& err) {
  if (!err) return {kCodeOK, "OK", std::nullopt};
  // Takes the text of the cause, so the "err-code" prefix added by NewError is not repeated in
  // Message.
  if (const auto* coded = err.payload<CodedError>()) return {coded->ErrCode, coded->Err.Message(), std::nullopt};
  return {kCodeInternal, err.Message(), std::nullopt};
}

}  // namespace orvane::api
