// How the sync code classifies errors of the primary service's client.
//
// Each test recognises an SdkError only when it is the error given, never
// one that another error wraps: a layer that wraps a service error has
// decided to hide its class.
#pragma once

#include <optional>

#include "internal/pkg/sync/errors.h"
#include "libs/core/error.h"

namespace orvane::sync {

bool remoteIsCanceledError(const Error& err);
// The name exists (403430, 607003).
bool remoteIsExistError(const Error& err);
bool remoteIsNetworkError(const Error& err);
bool remoteIsNoPermissionError(const Error& err);
bool remoteIsNoSuchFileError(const Error& err);
// The parent folder is gone (403403, 404903).
bool remoteIsParentNotExist(const Error& err);
bool remoteIsStorageInsufficientError(const Error& err);

// The stop decision's view of the service client's errors.
class sdkErrorPredicates : public RemoteErrorPredicates {
 public:
  bool IsStorageInsufficientError(const Error& err) const override;
  bool IsNoPermissionError(const Error& err) const override;
  bool IsInvalidToken(const Error& err) const override;
  std::optional<ServiceErrorInfo> ServiceError(const Error& err) const override;
};

// The process-wide instance (it holds no state).
const RemoteErrorPredicates& SdkErrorPredicates();

}  // namespace orvane::sync
