/*
 * Checks the error texts, the predicates, the checkers and the reply envelope against fixed
 * examples. The errors come from the New functions, which render their text in the process-wide
 * language at that moment, so the fixture puts the language back after each test. The predicate
 * table compares the answers of all predicates at once for each error, which also catches one that
 * turns true where it should not. The later tests cover wrapped errors and replies whose result is
 * missing.
 */
#include "sdk/errors.h"

#include <gtest/gtest.h>

namespace orvane::sdk {
namespace {

class ErrorsTest : public testing::Test {
 protected:
  // The language outlives a test, so without this a test that ends in another language would
  // change the texts the next one sees.
  void TearDown() override { SetLanguage("zh-CN"); }
};

// Each case first sets a known start language that differs from the expected result, or equals it
// where the tag must change nothing. So "de" from "en-US" shows that the old value stays, and
// "english" from "zh-CN" shows a real switch. "zh-Hans-CN" is split at its first hyphen only, and
// all that follows is upper-cased.
TEST_F(ErrorsTest, SetLanguageNormalisesOrLeavesAlone) {
  struct Case {
    std::string start, tag, want;
  };
  for (const Case& c : std::vector<Case>{{"en-US", "", "en-US"},
                                         {"en-US", "de", "en-US"},
                                         {"en-US", "zh", "zh-CN"},
                                         {"en-US", "CN", "zh-CN"},
                                         {"zh-CN", "english", "en-US"},
                                         {"zh-CN", "fr-fr", "fr-FR"},
                                         {"zh-CN", "zh_cn", "zh-CN"},
                                         {"zh-CN", "EN-us", "en-US"},
                                         {"zh-CN", "zh-Hans-CN", "zh-HANS-CN"}}) {
    SetLanguage(c.start);
    SetLanguage(c.tag);
    EXPECT_EQ(Language(), c.want) << "tag " << c.tag;
  }
}

// An error keeps the text it was made with, so a new error is built after each language change
// instead of reading the first one again.
TEST_F(ErrorsTest, TextsFollowTheLanguage) {
  Error e = NewServiceError(403400, "internal detail", "没有权限");
  EXPECT_EQ(e.Message(), "服务错误: 403400 - 没有权限");  // Message stays out of the text
  SetLanguage("en-US");
  EXPECT_EQ(NewServiceError(403400, "m", "d").Message(), "service error: 403400 - d");
  EXPECT_EQ(NewNetworkError("请求出错: x", Error()).Message(), "network error: 请求出错: x");
  // The URL and the status both stand in the text, ahead of the message.
  EXPECT_EQ(NewHttpError("http://h/p", 502, "502 Bad Gateway, oops").Message(),
            "Http error: http-status: 502, url: http://h/p - 502 Bad Gateway, oops");
  SetLanguage("fr-FR");  // no French sentences: the Chinese ones
  EXPECT_EQ(NewNetworkError("x", Error()).Message(), "网络错误: x");
  // The "canceled" prefix has no translation and reads the same in every language.
  EXPECT_EQ(NewCanceledError(ErrContextCanceled).Message(), "canceled: context canceled");
}

// Positions in the vector that Evaluate returns. The two orders must agree, and kPredCount must
// stay last because it gives the size of the expected vector; a new predicate needs an entry in
// both places.
enum Pred {
  kAppBan,
  kCanceled,
  kExist,
  kFeatureDisabled,
  kLocked,
  kNotInStorage,
  kInvalidToken,
  kNetwork,
  kNoPermission,
  kNoSuchFile,
  kOK,
  kServer,
  kStorage,
  kPredCount
};

// A braced list is evaluated and stored from left to right, so the first answer lands at kAppBan
// and the last at kStorage.
std::vector<bool> Evaluate(const SdkError& e) {
  return {e.IsAppVersionBanError(), e.IsCanceledError(),     e.IsExistError(),
          e.IsFeatureDisabled(),    e.IsFileLockedError(),   e.IsFileNotFoundInStorageError(),
          e.IsInvalidToken(),       e.IsNetworkBrokenError().second, e.IsNoPermissionError(),
          e.IsNoSuchFileError(),    e.IsOK(),                e.IsServerError(),
          e.IsStorageInsufficientError()};
}

TEST_F(ErrorsTest, PredicateTable) {
  struct Case {
    const char* name;
    Error err;
    // The predicates that must hold; the ones left out must be false. An empty list means that
    // none may hold, and 607003 lists two because it is both an exist and a storage error.
    std::vector<Pred> want;
  };
  std::vector<Case> cases{
      {"app ban", NewServiceError(4031014, "", ""), {kAppBan}},
      {"canceled kind", NewCanceledError(ErrContextCanceled), {kCanceled}},
      {"plain cancellation", MakeSdkError(ErrContextCanceled), {kCanceled}},
      {"exist", NewServiceError(403430, "", ""), {kExist}},
      {"exist and full", NewServiceError(607003, "", ""), {kExist, kStorage}},
      {"feature", NewServiceError(405002, "", ""), {kFeatureDisabled}},
      {"locked", NewServiceError(403110, "", ""), {kLocked}},
      {"not in storage", NewServiceError(403510, "", ""), {kNotInStorage}},
      {"token 403102", NewServiceError(403102, "", ""), {kInvalidToken}},
      {"token 403002", NewServiceError(403002, "", ""), {kInvalidToken}},
      {"token 403011", NewServiceError(403011, "", ""), {kInvalidToken}},
      {"timeout", NewNetworkError("请求超时: x", Error("timeout")), {kNetwork}},
      {"permission", NewServiceError(403901, "", ""), {kNoPermission}},
      {"permission 607001", NewServiceError(607001, "", ""), {kNoPermission}},
      {"http 404", NewHttpError("u", 404, ""), {kNoSuchFile}},
      {"service 404", NewServiceError(404, "", ""), {kNoSuchFile}},
      {"service 404013", NewServiceError(404013, "", ""), {kNoSuchFile}},
      {"service -404", NewServiceError(-404, "", ""), {}},
      {"service 40", NewServiceError(40, "", ""), {}},
      {"service 0", NewServiceError(0, "", ""), {kOK}},
      {"http 200", NewHttpError("u", 200, ""), {kOK}},
      {"http 500", NewHttpError("u", 500, ""), {kServer}},
      {"http 503", NewHttpError("u", 503, ""), {kServer}},
      {"storage low end", NewServiceError(403905, "", ""), {kStorage}},
      {"storage high end", NewServiceError(403908, "", ""), {kStorage}},
      {"storage past end", NewServiceError(403909, "", ""), {}},
      {"service 500000", NewServiceError(500000, "", ""), {}},  // never a server error
  };
  for (const Case& c : cases) {
    const SdkError* e = AsSdkError(c.err);
    // Stops the test here, since the pointer is dereferenced below.
    ASSERT_NE(e, nullptr) << c.name;
    // For "exist and full" this starts as 13 false entries, of which kExist and kStorage are then
    // set.
    std::vector<bool> want(kPredCount, false);
    for (Pred p : c.want) want[p] = true;
    EXPECT_EQ(Evaluate(*e), want) << c.name;
  }
}

TEST_F(ErrorsTest, CheckersTakeOnlyTheSdkErrorItself) {
  Error missing = NewHttpError("u", 404, "");
  EXPECT_TRUE(IsNoSuchFileError(missing));
  // The same 404 under a wrap is no longer recognised: the checkers look at the outermost error
  // only.
  EXPECT_FALSE(IsNoSuchFileError(Error::Wrap(missing, "listing")));
  // A success carries no SdkError, so a checker answers false for it.
  EXPECT_FALSE(IsNoSuchFileError(Error()));
  EXPECT_FALSE(IsCanceledError(ErrContextCanceled));  // not an SdkError
  // The cause is an ordinary error, so it is the CanceledError kind alone that decides.
  EXPECT_TRUE(IsCanceledError(NewCanceledError(Error("x"))));
  EXPECT_TRUE(IsNetworkBrokenError(NewNetworkError("x", Error())));
  EXPECT_FALSE(IsNetworkBrokenError(NewCanceledError(Error("x"))));
  EXPECT_TRUE(IsStorageInsufficientError(NewServiceError(607003, "", "")));
  EXPECT_TRUE(IsExistError(NewServiceError(607003, "", "")));
  EXPECT_TRUE(IsNoPermissionError(NewServiceError(403400, "", "")));
  EXPECT_TRUE(IsInvalidToken(NewServiceError(403002, "", "")));
  EXPECT_TRUE(IsAppVersionBanError(NewServiceError(4031014, "", "")));
}

// A refusal is the service's answer, also under a wrap; its log text keeps
// what the service said when the display text leaves it out.
TEST_F(ErrorsTest, RefusalsAndTheirDetail) {
  struct Case {
    const char* name;
    Error err;
    bool refusal;
    // A part of the text that ErrorDetail must return, not the whole of it.
    const char* detailHas;
  };
  // The display text is empty, so the error's own message holds the code but not what the service
  // said; ErrorDetail has to add that.
  const Error bare = NewServiceError(400000, "UploadId and ObjectKey", "");
  const Case cases[] = {
      {"service, no display text", bare, true, "UploadId and ObjectKey"},
      {"service under a wrap", Error::Wrap(bare, "合并分块失败"), true, "合并分块失败: "},
      {"service, message shown already", NewServiceError(400000, "ObjectKey", "ObjectKey"), true, "ObjectKey"},
      {"http", NewHttpError("http://h/p", 503, "busy"), true, "503"},
      {"network", NewNetworkError("connection reset", Error()), false, "connection reset"},
      {"canceled", NewCanceledError(ErrContextCanceled), false, "canceled"},
      {"plain", Error("disk full"), false, "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsServiceRefusal(c.err), c.refusal);
    EXPECT_NE(ErrorDetail(c.err).find(c.detailHas), std::string::npos) << ErrorDetail(c.err);
  }
  // Under a wrap the code and the service's message are still appended in brackets.
  EXPECT_NE(ErrorDetail(Error::Wrap(bare, "合并分块失败")).find("400000 UploadId and ObjectKey"), std::string::npos);
  // Here the display text already shows the message, so no bracketed part may follow.
  EXPECT_EQ(ErrorDetail(NewServiceError(400000, "ObjectKey", "ObjectKey")).find("(400000"), std::string::npos);
}

TEST_F(ErrorsTest, EnvelopeChecks) {
  EXPECT_FALSE(BaseResponse{}.Err());
  EXPECT_FALSE((BaseResponse{200000, "whatever", "x"}.Err()));
  // Code 0 is not enough to count as an empty envelope: one non-empty text makes it an error,
  // which keeps the code 0.
  Error e = BaseResponse{0, "not empty", ""}.Err();
  ASSERT_TRUE(e);
  EXPECT_EQ(AsSdkError(e)->Service()->Code, 0);

  auto decode = [](const char* text) { return DecodeJson<Reply<int64_t>>(text).value(); };
  // An empty envelope passes for calls that need nothing back ...
  EXPECT_FALSE(decode("{}").Check(false));
  // ... but not for a call whose result matters.
  Error missing = decode("{}").Check(true);
  // A missing result is reported as a network failure, not as a service error, because the
  // envelope itself reported nothing wrong.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsNetworkBrokenError(missing));
  // A null Content counts as missing even under a successful code.
  EXPECT_TRUE(decode(R"({"Code":200000,"Content":null})").Check(true));
  // Lower-case keys are read like the capitalised ones, and the Content found this way satisfies
  // Check(true).
  Reply<int64_t> ok = decode(R"({"code":200000,"message":"OK","content":42})");
  EXPECT_FALSE(ok.Check(true));
  EXPECT_EQ(ok.Content, 42);
  // The envelope's own error wins over a missing result.
  EXPECT_TRUE(IsExistError(decode(R"({"Code":403430,"DisplayMsg":"exists"})").Check(true)));
}

}  // namespace
}  // namespace orvane::sdk
