// The directory discovery of a two-way pass: one object per directory,
// queued in the pass state and run one after another (breadth first).
#pragma once

#include <functional>
#include <memory>

#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/values.h"
#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "internal/pkg/sync/twoway/hash_tool.h"
#include "libs/core/context.h"
#include "libs/log/log.h"

namespace orvane::sync {

class DiscoveryPhrase;

// How one side of a directory is listed.
struct DiscoveryModeTag {};
using discoveryMode = structs::TextValue<DiscoveryModeTag>;
// The side is listed.
inline const discoveryMode DiscoveryModeNormal{"normal"};
// The side's directory does not exist: nothing is listed.
inline const discoveryMode DiscoveryModeParentNotExist{"parent_not_exist"};
// Remote only: the directory is known unchanged; its entries count as
// present and unchanged without a listing.
inline const discoveryMode DiscoveryModeParentNotChanged{"parent_not_changed"};

class Discovery {
 public:
  virtual ~Discovery() = default;
  // Walks this one directory: lists the sides, decides every entry and
  // queues the subdirectories that need walking. Never fails: problems are
  // reported or left as dirty marks.
  virtual void Discover() = 0;
  // Walk every subdirectory and list both sides of it.
  virtual void SetMustBeRecursive(bool on) = 0;
};

// Everything a directory discovery is made from. The pass state and the
// folder view outlive every discovery of the pass.
struct discoveryInput {
  Context ctx;
  DiscoveryPhrase* discoveryPhrase = nullptr;
  structs::PathTuple path;
  discoveryMode localMode = DiscoveryModeNormal;
  discoveryMode remoteMode = DiscoveryModeNormal;
  bool mustBeRecursive = false;
  std::shared_ptr<sync::folderHelper> folderHelper;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<RemoteFs> remoteFs;
  std::shared_ptr<interceptor::Interceptor> interceptor;
  std::shared_ptr<Account> account;
  EventSender* eventSender = nullptr;
  sync::errorHandle errorHandle;
  libs::Logger logger;
  std::shared_ptr<HashTool> hashTool;
};

using newRootDiscoveryFunc = std::function<std::shared_ptr<Discovery>(discoveryInput)>;

}  // namespace orvane::sync
