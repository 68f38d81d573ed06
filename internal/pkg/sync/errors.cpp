#include "internal/pkg/sync/errors.h"

#include <cerrno>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/win/sys.h"

namespace orvane::sync {

const Error ErrRemoteRootDeleted = Error::Sentinel("云端目录已删除");
const Error ErrRemoteRootMoved = Error::Sentinel("云端目录已移动");
const Error ErrLocalRootDeleted = Error::Sentinel("本地目录已删除");
const Error ErrInsufficientRemotePermission = Error::Sentinel("云端目录权限不足");
const Error ErrCanceled = Error::Sentinel("取消同步");
const Error ErrRemoteNotExist = Error::Sentinel("云端目录不存在");

namespace {

constexpr int64_t kCodeLackingFolderPermission = 4032031;
constexpr int64_t kCodeTranslatedByCatalogue = 4031014;

// What the system says when a disk is full: Windows' text, and the texts of
// ENOSPC and EDQUOT (the user's quota on the volume is used up), which is
// what the same condition reads as on Linux.
constexpr std::string_view kDiskFullWindows = "not enough space on the disk";
constexpr std::string_view kDiskFullLinux = "No space left on device";
constexpr std::string_view kQuotaFullLinux = "Disk quota exceeded";

bool isDiskFull(const Error& err) {
  // The error number, where the platform layer kept it, decides on its own.
  for (Error e = err; e; e = e.Cause()) {
    if (const auto* sys = e.payload<win::SystemError>(); sys && (sys->Errno == ENOSPC || sys->Errno == EDQUOT)) {
      return true;
    }
  }
  const std::string& text = err.Message();
  return text.find(kDiskFullWindows) != std::string::npos || text.find(kDiskFullLinux) != std::string::npos ||
         text.find(kQuotaFullLinux) != std::string::npos;
}

}  // namespace

Error NewRetryableStop(Error cause) {
  std::string text = cause.Message();
  return Error::Typed(std::move(text), ErrRetryableStop{std::move(cause)});
}

Error NewNoRetryableStop(Error cause) {
  std::string text = cause.Message();
  return Error::Typed(std::move(text), ErrNoRetryableStop{std::move(cause)});
}

MustStopDecision isMustStopSync(const Error& err, const RemoteErrorPredicates& remote) {
  if (!err) return {};
  // The fixed values and the wrappers count only as the error itself, not
  // when some other error wraps them.
  if (err.SameAs(ErrRemoteRootDeleted) || err.SameAs(ErrRemoteRootMoved) || err.SameAs(ErrLocalRootDeleted) ||
      err.SameAs(ErrInsufficientRemotePermission)) {
    return {err.Message(), true, false};
  }
  if (const auto* p = err.payload<ErrRetryableStop>()) return {p->err.Message(), true, true};
  if (const auto* p = err.payload<ErrNoRetryableStop>()) return {p->err.Message(), true, false};
  if (isDiskFull(err)) return {i18n::Tr("本地存储不足"), true, true};
  if (remote.IsStorageInsufficientError(err)) return {i18n::Tr("云端存储不足"), true, true};
  if (remote.IsNoPermissionError(err)) return {i18n::TrFmt("权限不足: %v", err.Message()), true, false};
  if (remote.IsInvalidToken(err)) return {i18n::TrFmt("认证token无效: %v", err.Message()), true, false};
  if (auto se = remote.ServiceError(err); se && se->code == kCodeTranslatedByCatalogue) {
    return {i18n::Tr(err.Message()), true, false};
  }
  return {};
}

bool isLocalNoEnoughDiskError(const Error& err) { return err && isDiskFull(err); }

bool isLackingFolderPermissionError(std::string_view text) {
  return text.find(": 4032031") != std::string_view::npos ||
         text.find("whitelist filtering") != std::string_view::npos;
}

bool isLackingFolderPermissionError(const Error& err, const RemoteErrorPredicates& remote) {
  if (!err) return false;
  auto se = remote.ServiceError(err);
  if (!se) return false;
  return se->code == kCodeLackingFolderPermission || se->message.starts_with("whitelist filtering");
}

}  // namespace orvane::sync
