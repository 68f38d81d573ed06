/*
 * Sorts errors from remote calls into the kinds the sync code asks about, either through an sdk
 * predicate or by looking at the service error carried inside. The same checks are also offered
 * through the RemoteErrorPredicates interface, by one shared object.
 */
#include "internal/pkg/sync/backend/remote_fs_errors.h"

#include "sdk/errors.h"

namespace orvane::sync {

namespace {
// Null both for an error that is not the sdk's and for an sdk error without a service answer, so
// callers must check before reading Code.
const sdk::ServiceError* serviceError(const Error& err) {
  const sdk::SdkError* s = sdk::AsSdkError(err);
  return s == nullptr ? nullptr : s->Service();
}
}  // namespace

bool remoteIsCanceledError(const Error& err) { return sdk::IsCanceledError(err); }
bool remoteIsExistError(const Error& err) { return sdk::IsExistError(err); }
bool remoteIsNetworkError(const Error& err) { return sdk::IsNetworkBrokenError(err); }
bool remoteIsNoPermissionError(const Error& err) { return sdk::IsNoPermissionError(err); }
bool remoteIsNoSuchFileError(const Error& err) { return sdk::IsNoSuchFileError(err); }
bool remoteIsParentNotExist(const Error& err) {
  // Either code counts; an error without a service answer is false.
  const sdk::ServiceError* se = serviceError(err);
  return se != nullptr && (se->Code == 403403 || se->Code == 404903);
}
bool remoteIsStorageInsufficientError(const Error& err) { return sdk::IsStorageInsufficientError(err); }

bool sdkErrorPredicates::IsStorageInsufficientError(const Error& err) const {
  return remoteIsStorageInsufficientError(err);
}
bool sdkErrorPredicates::IsNoPermissionError(const Error& err) const { return remoteIsNoPermissionError(err); }
bool sdkErrorPredicates::IsInvalidToken(const Error& err) const { return sdk::IsInvalidToken(err); }
std::optional<ServiceErrorInfo> sdkErrorPredicates::ServiceError(const Error& err) const {
  const sdk::ServiceError* se = serviceError(err);
  if (se == nullptr) return std::nullopt;
  return ServiceErrorInfo{se->Code, se->Message};
}

const RemoteErrorPredicates& SdkErrorPredicates() {
  // Built on the first call, thread-safe by the language's rules, and shared by later callers.
  static const sdkErrorPredicates instance;
  return instance;
}

}  // namespace orvane::sync
