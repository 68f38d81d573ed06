// Turns particular failures into texts meant for the user.
#pragma once

#include "libs/core/error.h"

namespace orvane::plugins {

// The stream error for input that ended in the middle of a value. Readers
// that hit a premature end return this sentinel (unwrapped).
extern const Error ErrUnexpectedEOF;

// An error whose text carries the service's verdict that an upload looks
// like an attack becomes the fixed upload-blocked message; any other error,
// and success, comes back unchanged.
Error Translate(const Error& err);

// ErrUnexpectedEOF itself (not an error wrapping it) becomes the catalogue
// text "下载出错: 异常文件终止符" in the current language; anything else,
// and success, comes back unchanged.
Error TranslateUnexpectedEOF(const Error& err);

}  // namespace orvane::plugins
