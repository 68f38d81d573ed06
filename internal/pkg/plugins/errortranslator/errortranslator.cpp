/*
 * Recognises the service's verdict by its text and the stream sentinel by identity, and swaps in a
 * message for the user.
 */
#include "internal/pkg/plugins/errortranslator/errortranslator.h"

#include <re2/re2.h>

#include "internal/pkg/i18n/i18n.h"

namespace orvane::plugins {

const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

Error Translate(const Error& err) {
  if (!err) return err;
  // RE2: the service's texts are outside input; matching stays linear.
  static const RE2 attack("攻击行为|黑客攻击");
  // A partial match is enough, so the verdict may sit inside a longer message.
  if (RE2::PartialMatch(err.Message(), attack)) return Error("您上传的文件经检测存在安全隐患，已被禁止上传");
  return err;
}

Error TranslateUnexpectedEOF(const Error& err) {
  if (!err) return err;
  if (err.SameAs(ErrUnexpectedEOF)) return Error(i18n::Tr("下载出错: 异常文件终止符"));
  return err;
}

}  // namespace orvane::plugins
