/*
 * Checks when an error must stop a folder, and how a full disk and a missing folder permission are
 * recognised, without a real service client. A helper puts a code and a message into an error's
 * payload and a fake set of predicates reads them back, so the decision sees a service answer
 * through the same interface as in production. The table runs the decision in English, while the
 * other tests cover the wrappers' payload and the text, code and error-number forms of the two
 * conditions.
 */
#include "internal/pkg/sync/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/win/sys.h"

namespace orvane::sync {
namespace {

// A service error as the test's stand-in for the SDK: the payload carries
// the code and message, and the predicates follow the SDK's code lists.
struct fakeServiceError {
  int64_t code;
  std::string message;
};
// The error's text gets the code appended while the payload keeps the bare message:
// serviceError(403001, "denied") reads "denied (403001)". A wanted text with the code in it
// therefore proves that the decision used the error's text, not the service's message.
Error serviceError(int64_t code, std::string message) {
  return Error::Typed(message + " (" + std::to_string(code) + ")", fakeServiceError{code, message});
}

class fakePredicates : public RemoteErrorPredicates {
 public:
  bool IsStorageInsufficientError(const Error& err) const override {
    auto se = ServiceError(err);
    // Both ends of the range count, so 403905 and 403908 match as well as the table's 403906.
    return se && ((se->code >= 403905 && se->code <= 403908) || se->code == 607003);
  }
  bool IsNoPermissionError(const Error& err) const override {
    auto se = ServiceError(err);
    return se && se->code == 403001;
  }
  bool IsInvalidToken(const Error& err) const override {
    auto se = ServiceError(err);
    return se && (se->code == 403102 || se->code == 403002 || se->code == 403011);
  }
  std::optional<ServiceErrorInfo> ServiceError(const Error& err) const override {
    // An error without this payload gives no service error, which makes all three predicates above
    // answer false.
    if (const auto* p = As<fakeServiceError>(err)) return ServiceErrorInfo{p->code, p->message};
    return std::nullopt;
  }
};

TEST(MustStopTest, Table) {
  // The wanted texts of the translated rows are English, so the language is set first. The fixed
  // values still come back in Chinese, because the decision returns their own text untranslated.
  i18n::SetLang("en-US");
  fakePredicates remote;
  Error cause("boom");
  struct Case {
    const char* name;
    Error err;
    MustStopDecision want;
  } cases[] = {
      {"no error", Error(), {"", false, false}},
      {"remote root deleted", ErrRemoteRootDeleted, {"云端目录已删除", true, false}},
      {"remote root moved", ErrRemoteRootMoved, {"云端目录已移动", true, false}},
      {"local root deleted", ErrLocalRootDeleted, {"本地目录已删除", true, false}},
      {"remote permission", ErrInsufficientRemotePermission, {"云端目录权限不足", true, false}},
      {"canceled has no row", ErrCanceled, {"", false, false}},
      {"remote missing has no row", ErrRemoteNotExist, {"", false, false}},
      {"wrapped fixed value", Error::Wrap(ErrRemoteRootDeleted, "outer"), {"", false, false}},
      {"retryable", NewRetryableStop(cause), {"boom", true, true}},
      {"not retryable", NewNoRetryableStop(cause), {"boom", true, false}},
      {"wrapped retryable", Error::Wrap(NewRetryableStop(cause), "outer"), {"", false, false}},
      {"disk full", Error("write x: There is not enough space on the disk."), {"insufficient local storage", true, true}},
      {"disk full here", Error("write x: No space left on device"), {"insufficient local storage", true, true}},
      {"cloud full", serviceError(403906, "full"), {"insufficient storage in cloud", true, true}},
      {"cloud full 607003", serviceError(607003, "full"), {"insufficient storage in cloud", true, true}},
      {"no permission", serviceError(403001, "denied"), {"permission denied: denied (403001)", true, false}},
      {"invalid token", serviceError(403011, "bad"), {"invalid auth token: bad (403011)", true, false}},
      {"catalogue key", serviceError(4031014, "x"), {"x (4031014)", true, false}},
      {"other service error", serviceError(500000, "x"), {"", false, false}},
      {"other error", Error("x"), {"", false, false}},
  };
  for (const Case& c : cases) {
    // The checks below do not abort on failure, so one bad row hides no later one and the language
    // is still set back after the loop.
    MustStopDecision got = isMustStopSync(c.err, remote);
    EXPECT_EQ(got.message, c.want.message) << c.name;
    EXPECT_EQ(got.mustStop, c.want.mustStop) << c.name;
    EXPECT_EQ(got.retryable, c.want.retryable) << c.name;
  }
  i18n::SetLang("zh-CN");
}

TEST(MustStopTest, WrappersKeepTheirCause) {
  // ErrCanceled alone stops nothing, as the table shows; here it is only a cause whose text and
  // identity must survive the move into the payload.
  Error err = NewRetryableStop(ErrCanceled);
  EXPECT_EQ(err.Message(), "取消同步");
  // Must hold before going on, since the next line dereferences the result.
  ASSERT_NE(As<ErrRetryableStop>(err), nullptr);
  EXPECT_TRUE(As<ErrRetryableStop>(err)->err.SameAs(ErrCanceled));
  EXPECT_EQ(As<ErrNoRetryableStop>(err), nullptr);
}

TEST(PredicatesTest, LackingPermissionAndDiskFull) {
  fakePredicates remote;
  EXPECT_TRUE(isLackingFolderPermissionError("upload failed: 4032031"));
  EXPECT_TRUE(isLackingFolderPermissionError("x whitelist filtering y"));
  // The text form looks for the code after a colon and a space, so the bare number does not match.
  EXPECT_FALSE(isLackingFolderPermissionError("code 4032031"));
  EXPECT_TRUE(isLackingFolderPermissionError(serviceError(4032031, "nope"), remote));
  EXPECT_TRUE(isLackingFolderPermissionError(serviceError(1, "whitelist filtering: a"), remote));
  // For a service error the phrase must begin the message; in a stored text it may stand anywhere.
  EXPECT_FALSE(isLackingFolderPermissionError(serviceError(1, "by whitelist filtering"), remote));
  EXPECT_FALSE(isLackingFolderPermissionError(serviceError(2, "other"), remote));
  EXPECT_FALSE(isLackingFolderPermissionError(Error("whitelist filtering"), remote)) << "not a service error";
  EXPECT_FALSE(isLackingFolderPermissionError(Error(), remote));

  EXPECT_TRUE(isLocalNoEnoughDiskError(Error("There is not enough space on the disk.")));
  EXPECT_FALSE(isLocalNoEnoughDiskError(Error("disk error")));
  EXPECT_FALSE(isLocalNoEnoughDiskError(Error()));
  // Linux: both a full volume and a used-up quota, by text or by the error
  // number the platform layer keeps, also behind a wrap.
  EXPECT_TRUE(isLocalNoEnoughDiskError(Error("write a: No space left on device")));
  EXPECT_TRUE(isLocalNoEnoughDiskError(Error("write a: Disk quota exceeded")));
  // Neither text speaks of a full disk, so only the walk along the causes can find EDQUOT, one
  // step below the wrap.
  EXPECT_TRUE(isLocalNoEnoughDiskError(Error::Wrap(Error::Typed("write a", win::SystemError{EDQUOT}), "download")));
  EXPECT_TRUE(isLocalNoEnoughDiskError(Error::Typed("write a", win::SystemError{ENOSPC})));
  EXPECT_FALSE(isLocalNoEnoughDiskError(Error::Typed("write a", win::SystemError{EIO})));
  EXPECT_TRUE(isMustStopSync(Error::Typed("write a", win::SystemError{EDQUOT}), remote).mustStop);
}

}  // namespace
}  // namespace orvane::sync
