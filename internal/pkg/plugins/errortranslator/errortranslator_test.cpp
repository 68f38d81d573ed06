/*
 * Checks that the two translators replace the errors they look for and hand back other errors as
 * the same object, not just with equal text.
 */
#include "internal/pkg/plugins/errortranslator/errortranslator.h"

#include <gtest/gtest.h>

#include "internal/pkg/i18n/i18n.h"

namespace orvane::plugins {
namespace {

TEST(Translate, AttackVerdictBecomesUploadBlocked) {
  const char* kBlocked = "您上传的文件经检测存在安全隐患，已被禁止上传";
  EXPECT_EQ(Translate(Error("code 403: 疑似黑客攻击, 拒绝")).Message(), kBlocked);
  EXPECT_EQ(Translate(Error("攻击行为")).Message(), kBlocked);
  // The space breaks up the phrase, so neither alternative of the pattern matches.
  Error other("攻击 行为");
  EXPECT_TRUE(Translate(other).SameAs(other));
  EXPECT_FALSE(Translate(Error()));
}

TEST(TranslateUnexpectedEOF, OnlyTheSentinelItself) {
  EXPECT_FALSE(TranslateUnexpectedEOF(Error()));
  EXPECT_EQ(TranslateUnexpectedEOF(ErrUnexpectedEOF).Message(), "下载出错: 异常文件终止符");
  i18n::SetLang("en-US");
  EXPECT_EQ(TranslateUnexpectedEOF(ErrUnexpectedEOF).Message(), "download error: unexpected end of file");
  // The language is process-wide, so it is put back for whatever test runs next.
  i18n::SetLang("zh-CN");
  Error wrapped = Error::Wrap(ErrUnexpectedEOF, "read body");
  EXPECT_TRUE(TranslateUnexpectedEOF(wrapped).SameAs(wrapped));
  Error plain("unexpected EOF");  // same text, different error
  EXPECT_TRUE(TranslateUnexpectedEOF(plain).SameAs(plain));
}

}  // namespace
}  // namespace orvane::plugins
