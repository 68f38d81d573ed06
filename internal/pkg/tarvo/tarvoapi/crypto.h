// Body and header encoding of the second service: AES-128 in ECB mode with
// PKCS#7 padding, and the client-info text.
#pragma once

#include <string>
#include <string_view>

#include "libs/core/error.h"

namespace orvane::tarvo::tarvoapi {

// AES-128-ECB with PKCS#7 padding to the 16-byte block (a whole block of
// padding when the text fills whole blocks). A key of any length other than
// 16 bytes is refused.
Result<std::string> encrypt(std::string_view key, std::string_view plain);
// The reverse, padding removed. Fails on a wrong key length, a text that is
// not a whole number of blocks, or padding that does not check out (the sign
// of a wrong key).
Result<std::string> decrypt(std::string_view key, std::string_view cipher);

// The client-info text of the "remoteInfo" header, byte for byte as the
// service parses it. `deviceType` is the service's code of the operating
// system ("3" on Windows).
std::string ClientInfoJson(std::string_view deviceType, std::string_view deviceSerial);

}  // namespace orvane::tarvo::tarvoapi
