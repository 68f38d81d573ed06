// Doubles shared by the engine tests: a common store in memory, an event
// recorder and a temporary directory.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/sync/common_db.h"
#include "internal/pkg/sync/event.h"

namespace orvane::sync::testutil {

// Keeps only what the engine and the folder view write: folder
// configurations, exclude paths and special-folder texts. Every write can be
// made to fail.
class memCommonDb final : public CommonDb {
 public:
  Error ChangeSyncStatus(const Path&, const FolderStatus&, const std::string&) override { return {}; }
  Error ClearFolderFailLog(uint64_t) override { return {}; }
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
  void SetSyncLog(structs::AutoBackupLog&) override {}

  void failWrites(Error err);
  int syncConfigWrites() const;
  std::vector<std::string> storedExcludes(const std::string& localRoot) const;
  std::string specialText(uint64_t folderId) const;

 private:
  mutable std::mutex mu_;
  Error writeError_;
  int syncConfigWrites_ = 0;
  std::map<std::string, structs::SyncConfig> configs_;
  std::map<std::string, std::vector<std::string>> excludes_;
  std::map<uint64_t, std::string> special_;
};

// Collects every event sent.
class eventRecorder final : public EventSender {
 public:
  void Send(Event event) override;
  std::vector<Event> events() const;
  std::vector<Event> ofType(const std::string& type) const;

 private:
  mutable std::mutex mu_;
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

}  // namespace orvane::sync::testutil
