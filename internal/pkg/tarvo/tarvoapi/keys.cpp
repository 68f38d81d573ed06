/*
 * Turns the JSON settings text into a ServiceKeys value that has passed its checks, or into an
 * error. LoadServiceKeys reads the file and hands its text to ParseServiceKeys, which copies the
 * four strings and ends with Validate, so neither returns a half-filled set. Error texts name the
 * setting or the path and leave the values out.
 */
#include "internal/pkg/tarvo/tarvoapi/keys.h"

#include <fstream>
#include <sstream>

#include "libs/core/json.h"
#include "sdk/api/v3/crypto.h"

namespace orvane::tarvo::tarvoapi {

namespace {

bool printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

Error ServiceKeys::Validate() const {
  if (BodyKey.size() != 16 || !printable(BodyKey)) return Error("the body key must be 16 printable characters");
  if (InfoKey.size() != 16 || !printable(InfoKey)) {
    return Error("the client-info key must be 16 printable characters");
  }
  // Both sizes are needed: 257 or 258 bytes also encode to 344 characters.
  auto raw = sdk::v3::Base64StdDecode(EncryptedKey);
  if (EncryptedKey.size() != 344 || !raw || raw->size() != 256) {
    return Error("the encrypted-key value must be the Base64 text of 256 bytes");
  }
  if (DeviceSerial.size() != 32 || !printable(DeviceSerial)) {
    return Error("the device serial must be 32 printable characters");
  }
  return {};
}

Result<ServiceKeys> ParseServiceKeys(std::string_view text) {
  auto j = ParseJson(text);
  // The parser's message could quote the text, and the text holds keys.
  if (!j || !j->is_object()) return Fail("the second service's settings are not a JSON object");
  ServiceKeys k;
  // A member that is missing or not a string leaves its field empty, and Validate then refuses it
  // by length.
  auto take = [&](const char* name, std::string& out) {
    const Json* v = jsonx::Find(*j, name);
    if (v != nullptr && v->is_string()) out = v->get<std::string>();
  };
  take("bodyKey", k.BodyKey);
  take("infoKey", k.InfoKey);
  take("encryptedKey", k.EncryptedKey);
  take("deviceSerial", k.DeviceSerial);
  if (Error e = k.Validate()) return Fail(e);
  return k;
}

Result<ServiceKeys> LoadServiceKeys(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read the second service's settings '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  auto keys = ParseServiceKeys(text.str());
  if (!keys) return Fail(Error::Wrap(keys.error(), path));
  return keys;
}

}  // namespace orvane::tarvo::tarvoapi
