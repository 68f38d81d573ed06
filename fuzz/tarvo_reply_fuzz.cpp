// Replies of the second service: a quoted Base64 text that decrypts to a JSON
// envelope whose "data" is read into the reply records. The first byte picks
// the record; the rest is either the reply as sent (odd) or the plain JSON
// (even), so that the fuzzer reaches the records without forging ciphertext.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/tarvo/tarvoapi/api_impl.h"
#include "internal/pkg/tarvo/tarvoapi/crypto.h"
#include "internal/pkg/tarvo/tarvoapi/records.h"
#include "libs/core/json.h"
#include "sdk/api/v3/crypto.h"

using namespace orvane;
using namespace orvane::tarvo::tarvoapi;

namespace {

constexpr std::string_view kBodyKey = "0123456789abcdef";  // any 16 bytes: the fuzzer's own

template <typename T>
void readData(const Json& envelope) {
  if (!envelope.is_object()) return;
  (void)FromJson<BaseResponse>(envelope);
  if (const Json* d = jsonx::Find(envelope, "data")) (void)FromJson<T>(*d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    const std::string b64 = text.size() >= 3 ? text.substr(1, text.size() - 2) : text;
    auto cipher = sdk::v3::Base64StdDecode(b64);
    if (!cipher) return 0;
    auto plain = decrypt(kBodyKey, *cipher);
    if (!plain) return 0;
    text = *plain;
  }
  (void)MaskSecrets(text);
  auto j = ParseJson(text);
  if (!j) return 0;
  switch ((data[0] >> 1) % 8) {
    case 0: readData<ListResult>(*j); break;
    case 1: readData<FileInfo>(*j); break;
    case 2: readData<TaskInfo>(*j); break;
    case 3: readData<TaskResult>(*j); break;
    case 4: readData<S3InitOutput>(*j); break;
    case 5: readData<std::vector<S3UploadUrlParam>>(*j); break;
    case 6: readData<std::vector<RootFileInfo>>(*j); break;
    default: readData<DownloadUrl>(*j); break;
  }
  return 0;
}
