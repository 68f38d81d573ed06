// The propagation of a two-way pass: carries out the decided items as a
// job tree, at most eight jobs at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/merge_engine.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "libs/core/context.h"

namespace orvane::sync {

class Propagator {
 public:
  virtual ~Propagator() = default;
  // Runs every job; returns when all have ended or the pass was canceled.
  virtual void Run() = 0;
  // Jobs of this pass that did not succeed.
  virtual int64_t GetFailTaskNum() = 0;
};

// Everything the propagation of one pass is made from. The engine outlives
// the propagation.
struct propagatorInput {
  Context ctx;
  MergeEngine* engine = nullptr;
  std::shared_ptr<sync::folderHelper> folderHelper;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<RemoteFs> remoteFs;
  EventSender* eventSender = nullptr;
  std::vector<structs::OrvaneItem> items;
  std::shared_ptr<interceptor::Interceptor> interceptor;
  sync::fileFinishCallback fileFinishCallback;
  sync::errorHandle errorHandle;
};

using newPropagatorFunc = std::function<std::shared_ptr<Propagator>(propagatorInput)>;

}  // namespace orvane::sync
