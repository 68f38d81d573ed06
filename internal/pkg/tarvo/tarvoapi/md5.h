// Cutting a file into upload parts and hashing it the way the second
// service checks it.
#pragma once

#include <cstdint>

#include "internal/pkg/tarvo/tarvoapi/records.h"
#include "libs/core/context.h"
#include "libs/core/io.h"

namespace orvane::tarvo::tarvoapi {

// The data changed while it was hashed: the reader gave more or fewer bytes
// than the size the caller announced.
extern const Error ErrFileChanged;  // "file changed"

// The part size for a file of `fileSize` bytes: 10 MiB below 1000 parts of
// 10 MiB, 20 MiB below 1000 parts of 20 MiB, 50 MiB below 100,000 MiB, and
// beyond that 10 MiB more for every whole 20,000 MiB.
int64_t PartSizeFor(int64_t fileSize);

// Reads `r` once from where it stands and hashes `fileSize` bytes of it:
// the whole file, and each part. Fails with the reader's error, the
// context's error when it ends, or ErrFileChanged when the reader does not
// give exactly `fileSize` bytes.
Result<FileMd5> ComputeMd5(const Context& ctx, Reader& r, int64_t fileSize);

}  // namespace orvane::tarvo::tarvoapi
