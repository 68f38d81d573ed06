// The errors by which engines, folders and transfers decide to stop, and the
// decision itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/error.h"

namespace orvane::sync {

// Stop the folder and try it again later. The error's text is the cause's.
struct ErrRetryableStop {
  Error err;
};
// Stop the folder for good. The error's text is the cause's.
struct ErrNoRetryableStop {
  Error err;
};

// The errors carrying the two wrappers. `Is` does not look through them: the
// cause is kept in the payload (As<ErrRetryableStop>(e)->err).
Error NewRetryableStop(Error cause);
Error NewNoRetryableStop(Error cause);

// Fixed values, compared by identity.
extern const Error ErrRemoteRootDeleted;             // "云端目录已删除"
extern const Error ErrRemoteRootMoved;               // "云端目录已移动"
extern const Error ErrLocalRootDeleted;              // "本地目录已删除"
extern const Error ErrInsufficientRemotePermission;  // "云端目录权限不足"
extern const Error ErrCanceled;                      // "取消同步"
extern const Error ErrRemoteNotExist;                // "云端目录不存在"

// A service's answer behind an error: its code and its message.
struct ServiceErrorInfo {
  int64_t code = 0;
  std::string message;
};

// What the stop decision needs to know about errors of the service client.
// The client of each back end implements it (its SDK error predicates), so
// this layer stays below the SDK.
class RemoteErrorPredicates {
 public:
  virtual ~RemoteErrorPredicates() = default;
  virtual bool IsStorageInsufficientError(const Error& err) const = 0;
  virtual bool IsNoPermissionError(const Error& err) const = 0;
  virtual bool IsInvalidToken(const Error& err) const = 0;
  // The service error that caused `err`, when the service answered with one.
  virtual std::optional<ServiceErrorInfo> ServiceError(const Error& err) const = 0;
};

struct MustStopDecision {
  std::string message;  // for the user, already translated
  bool mustStop = false;
  bool retryable = false;
};

// Whether a folder must stop because of `err`, whether it may be retried,
// and what to tell the user.
MustStopDecision isMustStopSync(const Error& err, const RemoteErrorPredicates& remote);

// A full local disk: the Windows text, and the Linux one for this build.
bool isLocalNoEnoughDiskError(const Error& err);

// The folder lacks permission on the service (code 4032031 or a white-list
// refusal). For a stored error text (a blacklist note):
bool isLackingFolderPermissionError(std::string_view text);
// For an error of the service client: only its service error counts.
bool isLackingFolderPermissionError(const Error& err, const RemoteErrorPredicates& remote);

}  // namespace orvane::sync
