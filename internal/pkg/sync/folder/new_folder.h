// Building a running folder from its stored or newly requested
// configuration: the local root, the per-folder ini file, the two stores
// (with the one-time move of the older stores), the view, the schedule, the
// engine for the sync mode and, for two-way folders without a schedule
// text, the watcher.
#pragma once

#include <functional>
#include <memory>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/file_exchange.h"
#include "internal/pkg/sync/folder/folder_impl.h"
#include "internal/pkg/sync/holder.h"
#include "internal/pkg/sync/merge_engine.h"

namespace orvane::sync {

// What a one-way engine (modes 1 to 4) is built from.
struct oneWayEngineInput {
  std::shared_ptr<folderHelper> helper;
  std::shared_ptr<LocalFs> localFs;
  std::shared_ptr<RemoteFs> remoteFs;
  std::shared_ptr<Account> account;
  EventSender* eventSender = nullptr;
  std::shared_ptr<FileExchange> fileExchange;  // mode 3 only
  errorHandle errHandle;
  std::shared_ptr<interceptor::Interceptor> interceptor;
  bool propagateDelete = false;
};
using oneWayEngineFactory = std::function<Result<std::shared_ptr<MergeEngine>>(oneWayEngineInput in)>;
// The two-way engine for mode 0; newMergeEngine when empty.
using twoWayEngineFactory = std::function<std::shared_ptr<MergeEngine>(
    std::shared_ptr<folderHelper> helper, Holder& holder, discoveryFileCallback discovery, fileFinishCallback finish,
    errorHandle errHandle)>;

struct newFolderCallbacks {
  folderStatusChangeHandle statusHandler;
  discoveryFileCallback discoveryFile;  // two-way folders only
  fileFinishCallback fileFinish;        // two-way folders only
  std::function<void()> networkIsBroken;
  folderErrorHandler errHandler;
};

struct newFolderOptions {
  // Builds the one-way engine; without it one-way folders are refused.
  oneWayEngineFactory oneWay;
  twoWayEngineFactory twoWay;
  folderWatcherFactory newWatcher;
  std::shared_ptr<libs::Clock> clock;
};

// The ini file of the folder in its local root, for the account's UUID.
std::string folderConfigFileName(const std::string& uid);

// The checks newFolder makes before it opens anything (sync mode, the ini
// file in the root when the root exists, extra data, delete options), for a
// folder that is not built yet.
Error checkFolderConfig(Holder& holder, structs::SyncConfig syncConfig, const newFolderOptions& opt);

// Builds the folder; unless it is paused its first pass is 1 ms ahead. On
// failure every store it opened is closed again.
Result<std::shared_ptr<folderImpl>> newFolder(Holder& holder, structs::SyncConfig syncConfig, newFolderCallbacks cb,
                                              newFolderOptions opt = {});

}  // namespace orvane::sync
