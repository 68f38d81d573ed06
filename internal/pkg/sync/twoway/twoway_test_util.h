// Doubles shared by the engine tests: a common store in memory, an event
// recorder, a temporary directory and a clock for whole passes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/sync/common_db.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "libs/clock/clock.h"

namespace orvane::sync::testutil {

// Ends the test program when it is still alive `limit` after being made
// (no limit when 0): a pass that spins cannot be stopped from outside, so
// the failure has to be the program's end rather than a hang.
class deadline {
 public:
  deadline(std::string what, std::chrono::seconds limit) {
    if (limit.count() == 0) return;
    thread_ = std::jthread([what = std::move(what), limit](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, stop, limit, [] { return false; });
      if (stop.stop_requested()) return;
      std::fprintf(stderr, "%s did not finish within %lld s\n", what.c_str(), static_cast<long long>(limit.count()));
      std::abort();
    });
  }

 private:
  std::jthread thread_;
};

// Keeps only what the engine and the folder view write: folder
// configurations, exclude paths and special-folder texts. Every write can be
// made to fail.
class memCommonDb final : public CommonDb {
 public:
  Error ChangeSyncStatus(const Path&, const FolderStatus&, const std::string&) override { return {}; }
  Error ClearFolderFailLog(uint64_t folderId) override;
  Error ClearSyncLogs(structs::SyncMode) override { return {}; }
  void Close() override {}
  Error DelSyncConfig(const Path&) override { return {}; }
  Result<std::string> GetClientSpecialFolderConfig(uint64_t folderId) override;
  Result<std::vector<ExcludePath>> GetExcludePaths(const std::string&) override { return {}; }
  Result<std::vector<structs::AutoBackupLog>> GetFolderFailSyncLogs(uint64_t, int64_t, int64_t) override {
    return {};
  }
  Result<structs::SyncConfig> GetSyncConfig(const Path& localRoot) override;
  Result<std::vector<structs::SyncConfig>> GetSyncConfigs() override { return {}; }
  Result<std::vector<structs::AutoBackupLog>> GetSyncLogs(int64_t, int64_t, structs::SyncMode) override {
    return {};
  }
  Error ResetExcludePath(const Path& localRoot, const Path& remoteRoot, const std::vector<Path>& paths) override;
  Error SetClientSpecialFolderConfig(uint64_t folderId, const std::string& text) override;
  Result<uint64_t> SetSyncConfig(const structs::SyncConfig& config) override;
  // Numbers the entries from 1 and keeps them.
  void SetSyncLog(structs::AutoBackupLog& entry) override;

  void failWrites(Error err);
  int syncConfigWrites() const;
  std::vector<std::string> storedExcludes(const std::string& localRoot) const;
  std::string specialText(uint64_t folderId) const;
  std::vector<structs::AutoBackupLog> syncLogs() const;
  int failLogClears() const;

 private:
  mutable std::mutex mu_;
  Error writeError_;
  int syncConfigWrites_ = 0;
  std::map<std::string, structs::SyncConfig> configs_;
  std::map<std::string, std::vector<std::string>> excludes_;
  std::map<uint64_t, std::string> special_;
  std::vector<structs::AutoBackupLog> syncLogs_;
  int failLogClears_ = 0;
};

// Collects every event sent.
class eventRecorder final : public EventSender {
 public:
  void Send(Event event) override;
  bool Wanted() const override { return wanted.load(); }
  // What Wanted() answers: whether anybody would get the events.
  std::atomic<bool> wanted{true};
  std::vector<Event> events() const;
  std::vector<Event> ofType(const std::string& type) const;
  void clear();
  // Blocks until `done` holds for the events sent so far.
  void waitUntil(const std::function<bool(const std::vector<Event>&)>& done) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable sent_;
  std::vector<Event> events_;
};

// A fresh directory (0700), removed with its content at the end.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fake clock whose waits pass at once and move the time on: for tests
// that run whole passes or jobs and need their pauses to happen, not to be
// timed.
inline std::shared_ptr<libs::FakeClock> instantFakeClock() {
  auto clock = std::make_shared<libs::FakeClock>();
  clock->SetInstantSleeps(true);
  return clock;
}

// The parent id a stub operation gives an item that has none.
inline constexpr int64_t kStubParentId = 1000;

// Operations that touch nothing: each call is logged as "op path"; a path
// named in `failures` fails with that error, every other one succeeds and
// leaves the ids and times a record needs. A hook may run inside a call.
class stubOperations final : public jobOperations {
 public:
  void doCreateLocalDir(syncItemJobImpl& j) override { call("mkdir-local", j); }
  void doCreateRemoteDir(syncItemJobImpl& j) override { call("mkdir-remote", j); }
  void doRemoveLocalFileOrDir(syncItemJobImpl& j) override { call("remove-local", j); }
  void doRemoveRemoteFileOrDir(syncItemJobImpl& j) override { call("remove-remote", j); }
  void doRemoteMove(syncItemJobImpl& j) override { call("move-remote", j); }
  void doLocalMove(syncItemJobImpl& j) override { call("move-local", j); }
  void doConflictPrepare(syncItemJobImpl& j) override { call("conflict-prepare", j); }
  void doConflictCleanup(syncItemJobImpl& j) override { call("conflict-cleanup", j); }
  void doUploadFile(syncItemJobImpl& j) override { call("upload", j); }
  void doDownloadFile(syncItemJobImpl& j) override { call("download", j); }
  void doQueryFileInfo(syncItemJobImpl& j) override { call("query", j); }
  void doLocalEncrypt(syncItemJobImpl& j) override { call("encrypt", j); }
  void doLocalDecrypt(syncItemJobImpl& j) override { call("decrypt", j); }
  void doEncryptMark(syncItemJobImpl& j) override { call("mark", j); }

  std::map<std::string, Error> failures;
  std::function<void(const std::string& op, syncItemJobImpl&)> hook;
  // Filled into a successful item unless the item has its own.
  int64_t nextId = 5000;

  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int maxInFlight() const { return maxInFlight_.load(); }

 private:
  void call(const std::string& op, syncItemJobImpl& j) {
    const int now = ++inFlight_;
    int seen = maxInFlight_.load();
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    auto& item = j.item();
    {
      std::lock_guard lk(mu_);
      calls_.push_back(op + " " + item.FilePath.String());
      if (item.FileID <= 0) item.FileID = nextId++;
    }
    if (hook) hook(op, j);
    auto it = failures.find(item.FilePath.String());
    if (it != failures.end()) {
      item.Success = false;
      item.Err = it->second;
    } else {
      item.Success = true;
      item.Err = Error();
      if (item.ParentFileID <= 0) item.ParentFileID = kStubParentId;
      if (item.VersionID <= 0) item.VersionID = 1;
      if (item.RemoteModTime <= 0) item.RemoteModTime = 1700000000;
      if (item.Inode == 0) item.Inode = 77;
    }
    --inFlight_;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

}  // namespace orvane::sync::testutil
