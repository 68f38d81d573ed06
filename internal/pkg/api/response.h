// The reply envelope of the control API and the coded errors of the
// executor.
#pragma once

#include <optional>
#include <string>

#include "libs/core/error.h"
#include "libs/core/json.h"

namespace orvane::api {

// Reply codes of the envelope.
inline constexpr int kCodeOK = 0;
inline constexpr int kCodeBadParam = 400;        // binding failed
inline constexpr int kCodeNotInited = 10000;     // no back end is initialised
inline constexpr int kCodeAlreadyInited = 10001; // clearing records while a login runs
inline constexpr int kCodeBadInput = 10002;      // bad input or failed login
inline constexpr int kCodeInternal = 10100;      // every other failure

// The envelope of every reply under /api/. Data is left out of the JSON
// text when it holds nothing (an explicit JSON null is still written).
struct BaseResponse {
  int Code = 0;
  std::string Message;
  std::optional<Json> Data;
};
void to_json(Json& j, const BaseResponse& r);

// The payload of a coded executor error; the error's text is
// "err-code: <code>, err: <cause text>".
struct CodedError {
  Error Err;
  int ErrCode = 0;
};

// A coded error wrapping `err`.
Error NewError(Error err, int code);
// A coded error with a fresh cause of text `message`.
Error NewError(std::string message, int code);

// The envelope of an operation's outcome: {0, "OK"}; a coded error's code
// with its cause's text; any other error as 10100 with its text.
BaseResponse createErrResponse(const Error& err);

}  // namespace orvane::api
