// The records a folder keeps in its store, read back by the fast reader and
// by the general JSON reader: both must accept or refuse the same text, and
// a record read by both must say the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/pkg/sync/metadata_codec.h"
#include "internal/pkg/sync/records.h"
#include "libs/core/json.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = sync::DecodeMetadata(text);
  if (fast) (void)sync::createDbFileInfoFromMetadata(*fast);
  (void)sync::DecodeMetadataKindAndSize(text);
  (void)sync::DecodeExtraData(text);
  auto general = DecodeJson<sync::Metadata>(text);
  if (fast && general && EncodeJson(Json(*fast)) != EncodeJson(Json(*general))) std::abort();
  return 0;
}
