// Removing a local file after its upload (folders that keep no local copy
// of what they backed up).
//
// One rule serves discovery and the upload task: the file is removed only
// while its size and modification time are still those that were uploaded
// and the service still holds the uploaded file with that size or that
// hash. Its record goes first, so that a later pass never takes the
// program's own removal for a deletion by the user (which, where deletions
// are propagated, would delete the uploaded copy too).
#pragma once

#include <cstdint>
#include <string>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/metadata_db.h"
#include "internal/pkg/sync/remote_fs.h"
#include "libs/core/context.h"
#include "libs/core/error.h"

namespace orvane::sync {

struct uploadedFile {
  structs::Path absLocalPath;
  structs::Path relativePath;  // the record's path
  int64_t size = 0;
  int64_t localModTime = 0;
  int64_t fileId = 0;  // the uploaded file on the service
  std::string hash;    // its hash text; may be empty
};

// Removes the file (to the recycle bin) when the rule above holds; the
// error says why it stayed. `journal` may be null when no record exists
// yet.
Error removeUploadedFile(const Context& ctx, LocalFs& localFs, RemoteFs& remoteFs, MetadataDb* journal,
                         const uploadedFile& file);

}  // namespace orvane::sync
