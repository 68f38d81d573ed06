// Reading the stored records of a folder quickly.
//
// A pass reads every record of the folder, so the general JSON reader (a
// whole document tree per record) is a large part of its cost. The readers
// here take the form the stores write (the fields by their exact names, in
// any order, plain numbers, texts without \u escapes, valid UTF-8) straight
// into the record. Anything else (other letter case in a name, null, a
// number with a fraction, a duplicate field, invalid UTF-8, trailing text...)
// is handed to the general reader, so the result is always the one the
// general reader gives.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/records.h"
#include "libs/core/error.h"

namespace orvane::sync {

// What DecodeJson<Metadata> gives for the text.
Result<Metadata> DecodeMetadata(std::string_view text);

// What DecodeJson<structs::ExtraData> gives for the text.
Result<structs::ExtraData> DecodeExtraData(std::string_view text);

// The two fields of a record the folder totals need, with the same outcome
// as decoding the whole record (an error where that fails).
struct MetadataKindAndSize {
  int FileType = 0;
  int64_t Size = 0;
};
Result<MetadataKindAndSize> DecodeMetadataKindAndSize(std::string_view text);

}  // namespace orvane::sync
