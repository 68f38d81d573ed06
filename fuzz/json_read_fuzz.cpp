// Replies of the service read straight from their text must come out as the
// tree reads them: the same record, or the same error text. Any difference
// stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/core/json.h"
#include "sdk/api/v3/records.h"
#include "sdk/api/v3/upload.h"
#include "sdk/errors.h"

using namespace orvane;

namespace {

template <typename T>
std::string shown(const Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  return ToJsonText(*r) + (r->HasContent ? " +content" : " -content");
}

template <typename T>
void same(std::string_view text) {
  const std::string straight = shown(DecodeJson<T>(text));
  const std::string tree = shown(jsonx::DecodeByTree<T>(text));
  if (straight != tree) {
    std::fprintf(stderr, "straight: %s\ntree:     %s\n", straight.c_str(), tree.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: same<sdk::Reply<sdk::v3::FileMetadata>>(text); break;
    case 1: same<sdk::Reply<sdk::v3::FileListV3>>(text); break;
    case 2: same<sdk::Reply<sdk::v3::S3UploadPartParam>>(text); break;
    case 3: same<sdk::Reply<sdk::v3::FlushOrCreateMultipartUpload>>(text); break;
    case 4: same<sdk::Reply<sdk::v3::AppInfo>>(text); break;
    default: same<sdk::Reply<int64_t>>(text); break;
  }
  return 0;
}
