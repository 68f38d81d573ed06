// MD5 of a stream, as used for instant-upload hashes and content checks.
#pragma once

#include <string>

#include "libs/core/context.h"
#include "libs/core/io.h"

namespace orvane::libs::hash {

// The MD5 digest of everything `r` delivers, read kHashReadSize bytes at a time, as
// 32 lower-case hex characters. A read failure, or `ctx` ending, gives that
// error and no digest.
Result<std::string> Md5(const Context& ctx, Reader& r);

}  // namespace orvane::libs::hash
