// The values the second service shares with every client of it.
//
// The service decrypts request bodies and the client-info header with keys
// it hands to its clients, and expects a fixed "encrypted-key" header and a
// device serial. They are the deployment's configuration, never values in
// the program: the deployment installs them in a small JSON file.
#pragma once

#include <string>

#include "libs/core/error.h"

namespace orvane::tarvo::tarvoapi {

struct ServiceKeys {
  // AES-128 key of request and reply bodies: 16 printable characters.
  std::string BodyKey;
  // AES-128 key of the "remoteInfo" header: 16 printable characters.
  std::string InfoKey;
  // Sent unchanged as the "encrypted-key" header: Base64 text of 256 bytes
  // (344 characters).
  std::string EncryptedKey;
  // Sent inside the client-info text: 32 characters.
  std::string DeviceSerial;

  // Refuses values of the wrong form or length; a client with such values
  // could not make a single call the service reads. The text names the
  // setting, never its value.
  Error Validate() const;
};

// Reads the values from a JSON file {"bodyKey", "infoKey", "encryptedKey",
// "deviceSerial"} and validates them.
Result<ServiceKeys> LoadServiceKeys(const std::string& path);
// The same from the text of such a file.
Result<ServiceKeys> ParseServiceKeys(std::string_view text);

}  // namespace orvane::tarvo::tarvoapi
