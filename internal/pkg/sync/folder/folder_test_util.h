// Doubles shared by the tests of folders.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/holder.h"
#include "internal/pkg/sync/network_checker.h"

namespace orvane::sync::foldertest {

// An account that answers with fixed values.
class fakeAccount final : public Account {
 public:
  using Path = structs::Path;
  explicit fakeAccount(std::string uid, structs::ConflictResolver resolver = {})
      : uid_(std::move(uid)), resolver_(std::move(resolver)) {}
  Path GetCommonDbPath(const std::string&) override { return {}; }
  Path GetCommonDbPathOfLevelDb(const std::string&) override { return {}; }
  Path GetConfigFilePath(const std::string&) override { return configFile; }
  structs::ConflictResolver GetConflictResolver() override { return resolver_; }
  Path GetFileTransferDbPath(const std::string&) override { return {}; }
  Path GetFileUploadDownloadDbPath(const std::string&) override { return {}; }
  Path GetFolderDbPath(const std::string&) override { return {}; }
  structs::HashMethod GetHashMethod() override { return {}; }
  std::string GetUID() override { return uid_; }
  int64_t GetUserId() override { return 1; }
  std::string GetUsername() override { return "u"; }
  Error Init() override { return {}; }
  int64_t LocalFreeStorageSize(const Path&) override { return freeSpace.load(); }
  int64_t RemoteFreeStorageSize(int64_t, bool) override { return 0; }
  sync::StorageType StorageType() override { return StorageTypeLocal; }

 // Set before the account is shared.
  Path configFile;
  std::atomic<int64_t> freeSpace{0};

 private:
  std::string uid_;
  structs::ConflictResolver resolver_;
};

// A network checker that never judges the network broken and keeps the
// callbacks registered for its return, so a test can run them.
class recordingChecker final : public NetworkChecker {
 public:
  bool AccumulateCheck(const Error&) override { return false; }
  void RegisterBrokenCallback(std::function<void()> cb) override {
    std::lock_guard lk(mu_);
    callbacks_.push_back(std::move(cb));
  }
  void NetworkBack() {
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard lk(mu_);
      cbs = callbacks_;
    }
    for (auto& cb : cbs) cb();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> callbacks_;
};

// The parts of a login's context that folders and their manager use, over
// the real local file system. Api() and RemoteFs() are absent, as with the
// second back end.
class fakeHolder final : public Holder {
 public:
  using Path = structs::Path;
  fakeHolder(std::shared_ptr<sync::CommonDb> common, const std::string& uid, Path folderDbDir = {})
      : account(std::make_shared<fakeAccount>(uid, structs::ConflictResolver("keep-both"))),
        common_(std::move(common)),
        folderDbDir_(std::move(folderDbDir)) {}
  std::shared_ptr<sync::Account> Account() override { return account; }
  std::shared_ptr<sdk::v3::APIv3> Api() override { return nullptr; }
  Result<std::shared_ptr<sync::CommonDb>> CommonDb() override {
    if (beforeCommonDb) beforeCommonDb();
    return common_;
  }
  sync::EventReader& EventReader() override { return events_; }
  sync::EventSender& EventWriter() override { return events_; }
  std::string GetConfigDir() override { return {}; }
  std::string GetDbPath() override { return {}; }
  Result<Path> GetFolderDbDir() override { return folderDbDir_; }
  std::shared_ptr<NetworkChecker> GetNetworkChecker() override { return checker; }
  Result<std::shared_ptr<TaskRepo>> GetTransferDb() override { return Fail(Error("none")); }
  std::shared_ptr<interceptor::Interceptor> Interceptor() override { return nullptr; }
  std::shared_ptr<sync::LocalFs> LocalFs() override { return localFs_; }
  std::shared_ptr<NetworkProxy> Network() override { return nullptr; }
  void Release() override { ++releases; }
  std::shared_ptr<sync::RemoteFs> RemoteFs() override { return nullptr; }
  void SetLanguage(const std::string&) override {}

  const std::shared_ptr<fakeAccount> account;
  const std::shared_ptr<recordingChecker> checker = std::make_shared<recordingChecker>();
  std::atomic<int> releases{0};
  // Runs on every CommonDb() call; set before the holder is shared.
  std::function<void()> beforeCommonDb;

 private:
  std::shared_ptr<sync::CommonDb> common_;
  Path folderDbDir_;
  std::shared_ptr<sync::LocalFs> localFs_ = newLocalFs();
  eventQueue events_;
};

}  // namespace orvane::sync::foldertest
