// Rewriting a local file between its plain and its protected form without
// losing a save the user makes meanwhile.
#pragma once

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "libs/core/error.h"

namespace orvane::sync {

class syncItemJobImpl;

struct localConversion {
  enum outcome { replaced, fileChanged, failed };
  outcome result = failed;
  structs::LocalFileInfo after;  // the file's new look, when replaced
  Error err;                     // why, when failed
};

// Rewrites the local file `rel` of `job` in its protected form (`protect`)
// or in its plain form, through the job's data-protection plug-in. The
// converted form goes into a hidden temporary file of our own beside it,
// must hold the whole plain content the plug-in reports for the file, and
// moves over the file only while the file still matches `before` (inode,
// size, time to the nanosecond). A file changed meanwhile is kept and its
// path marked dirty (fileChanged). The temporary file never stays behind,
// and never goes to the trash. The path is left out of the folder's change
// notices while this runs.
localConversion convertLocalFile(syncItemJobImpl& job, const structs::Path& rel, bool protect,
                                 const structs::LocalFileInfo& before);

}  // namespace orvane::sync
