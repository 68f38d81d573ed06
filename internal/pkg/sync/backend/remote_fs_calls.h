// The signed generic calls of the back end that the service client has no
// call of its own for.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/fmtv/fmtv.h"
#include "sdk/api/v3/api.h"
#include "sdk/errors.h"

namespace orvane::sync {

// One signed call under the caller's context, bounded by `timeout`: the
// pipeline's failure, else the envelope's (success for code 200000 or an
// empty envelope), else the decoded Content. Running out of time while the
// caller's context is still live is reported as a network failure, so that
// it reads as "try again" rather than as the caller's own cancellation.
template <typename T>
Result<T> boundedCall(sdk::v3::APIv3& api, const Context& ctx, std::chrono::seconds timeout, const char* method,
                      const char* path, int bodyType, std::shared_ptr<sdk::Parameter> in) {
  auto [bounded, cancel] = WithTimeout(ctx, timeout);
  sdk::Reply<T> out;
  Error err = api.GenerateApi(sdk::HttpOperation{bounded, method, path, bodyType}, std::move(in), sdk::Output(out));
  cancel();
  if (err) {
    if (!ctx.Done() && sdk::IsCanceledError(err)) {
      return Fail(sdk::NewNetworkError(libs::Sprintf("%v: no answer within %v s", path, timeout.count()), err));
    }
    return Fail(err);
  }
  if (Error e = out.Err()) return Fail(e);
  return std::move(out.Content);
}

}  // namespace orvane::sync
