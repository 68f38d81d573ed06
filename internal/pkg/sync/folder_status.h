// The state of one sync folder, as the folder reports it and the common store
// records it.
#pragma once

#include "internal/pkg/structs/values.h"

namespace orvane::sync {

struct FolderStatusTag {};
using FolderStatus = structs::TextValue<FolderStatusTag>;
inline const FolderStatus FolderStatusCreated{"created"};
inline const FolderStatus FolderStatusListening{"listening"};
inline const FolderStatus FolderStatusScanning{"scanning"};
inline const FolderStatus FolderStatusTransferring{"transferring"};
inline const FolderStatus FolderStatusStopping{"stopping"};
inline const FolderStatus FolderStatusStopped{"stopped"};
inline const FolderStatus FolderStatusDestroying{"destroying"};
inline const FolderStatus FolderStatusDestroyed{"destroyed"};

}  // namespace orvane::sync
