// Result codes of the protection library as errors.
#pragma once

#include <cstdint>

#include "libs/core/error.h"

namespace orvane::dlp {

// The payload of every error made from a library result code.
struct XgError {
  int32_t Code = 0;
};

// 0 is success; a code the library documents gives "errcode: <code> -
// <text>", any other "errcode: <code>". The code rides along as XgError.
Error mapError(int32_t code);

}  // namespace orvane::dlp
