// The guard against a local root that is not the folder it was (another
// volume mounted there, a folder made again under the same name) or that
// is empty while records say its entries were synced (an unmounted
// volume). Passes that could delete on the service stop before they decide
// anything (ErrLocalRootReplaced, ErrLocalRootEmptied) and hold the root:
// the folder, started by hand, accepts it once. Both engines use it.
#pragma once

#include <vector>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "libs/core/error.h"
#include "libs/log/log.h"

namespace orvane::sync {

// `rootList` is the listing of the local root. With `enforce` unset only the
// stored identity is brought up to date.
Error checkLocalRootMarker(folderHelper& folder, LocalFs& localFs,
                           const std::vector<structs::LocalFileInfo>& rootList, bool enforce,
                           const libs::Logger& logger);

}  // namespace orvane::sync
