/*
 * Answers questions about the logged-in user from values that Init fetches once, and reports free
 * space on the local disk and on the service. Init must succeed first: the uid names the database
 * files and the storage type picks the hash method. Remote space goes through a per-anchor cache
 * under a mutex, refilled by readUsableStorage, while the fields set by Init are read without a
 * lock.
 */
#include "internal/pkg/sync/backend/account.h"

#include <limits>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/win/env.h"
#include "internal/pkg/win/platform.h"
#include "internal/pkg/win/shell.h"

namespace orvane::sync {

namespace {

constexpr auto kStorageCacheTime = std::chrono::seconds(60);
// The attempts follow each other without a pause, and each failed one costs the caller a full
// round of service calls.
constexpr int kStorageReadAttempts = 3;
constexpr int kOrganizationPage = 100;
constexpr int kGroupFolderType = 19;

}  // namespace

structs::ConflictResolver conflictResolverOf(const std::string& text) { return structs::ParseConflictResolver(text); }

accountImpl::accountImpl(std::shared_ptr<sdk::v3::APIv3> api, std::shared_ptr<libs::Clock> clock)
    : api_(std::move(api)), clock_(std::move(clock)), logger_(libs::NewLogger("Account")) {}

std::shared_ptr<accountImpl> newAccount(std::shared_ptr<sdk::v3::APIv3> api, std::shared_ptr<libs::Clock> clock) {
  return std::make_shared<accountImpl>(std::move(api), std::move(clock));
}

// The user fields are filled before the second request, so a failure there leaves them set and the
// storage type at Local. Only the returned Error tells whether Init succeeded, not a getter that
// works.
Error accountImpl::Init() {
  auto info = api_->AccountInfo(Background());
  if (!info) {
    logger_.Errorf("获取账户信息出错: %v", info.error());
    return Error::WrapWithMessage(info.error(), i18n::TrFmt("获取账户信息出错: %v", info.error()));
  }
  userId_ = info->UserId;
  uid_ = info->UUID;
  username_ = info->UserName;
  storageType_ = StorageTypeLocal;

  auto app = api_->AppInfo();
  if (!app) {
    logger_.Errorf("获取服务信息出错: %v", app.error());
    return Error::WrapWithMessage(app.error(), i18n::TrFmt("获取服务信息出错: %v", app.error()));
  }
  // The match is exact and case matters. An unknown source is an error rather than a default,
  // because the storage type decides how files are hashed.
  if (app->DataSourceName == "OSS") {
    storageType_ = StorageTypeStandardOss;
  } else if (app->DataSourceName == "LOCAL") {
    storageType_ = StorageTypeLocal;
  } else {
    logger_.Errorf("不支持的存储类型: %v", app->DataSourceName);
    return Error(i18n::TrFmt("不支持的存储类型: %v", app->DataSourceName));
  }
  resolver_ = conflictResolverOf(app->ExtendOptions.OrvaneConflictResolver);
  return {};
}

std::string accountImpl::GetUID() {
  // An empty uid would give different users the same database file names, so it is treated as a
  // missing Init.
  if (uid_.empty()) AssertFail("uid未设置");
  return uid_;
}

int64_t accountImpl::GetUserId() {
  if (userId_ == 0) AssertFail("userId未设置");
  return userId_;
}

std::string accountImpl::GetUsername() { return username_; }

sync::StorageType accountImpl::StorageType() {
  if (storageType_.empty()) AssertFail("StorageType 未设置");
  return storageType_;
}

structs::HashMethod accountImpl::GetHashMethod() {
  // Going through StorageType() keeps its check for an unset type; reading the field directly
  // would silently choose sha1.
  return StorageType() == StorageTypeStandardOss ? structs::HashMethodMd5 : structs::HashMethodSha1;
}

structs::ConflictResolver accountImpl::GetConflictResolver() {
  // Read once per call, under the environment's lock: the variable may be
  // changed while folders are running.
  std::optional<std::string> env = win::LookupEnv("ORVANE_CONFLICT_RESOLVER");
  // An unset or empty variable leaves the service's policy in force. Any other text replaces it,
  // even an unknown one, which then means no policy at all.
  if (!env || env->empty()) return resolver_;
  return conflictResolverOf(*env);
}

structs::Path accountImpl::userFile(const std::string& innerDir, const std::string& name) const {
  // The folder is asked without being made: the account creates nothing.
  auto appData = win::SHGetSpecialFolderPath(win::CSIDL_APPDATA, false);
  std::string base = appData ? *appData : std::string();
  if (!appData) logger_.Errorf("failed to get the application-data folder: %v", appData.error());
  return structs::NewPath(base + "/" + innerDir + "/" + name);
}

structs::Path accountImpl::GetCommonDbPath(const std::string& innerDir) {
  return userFile(innerDir, "backup_" + GetUID() + ".db");
}
structs::Path accountImpl::GetCommonDbPathOfLevelDb(const std::string& innerDir) {
  return userFile(innerDir, "common_" + GetUID() + ".db");
}
structs::Path accountImpl::GetConfigFilePath(const std::string& innerDir) { return userFile(innerDir, "config.ini"); }
structs::Path accountImpl::GetFileTransferDbPath(const std::string& innerDir) {
  return userFile(innerDir, "file_transfer_" + GetUID() + ".db");
}
structs::Path accountImpl::GetFileUploadDownloadDbPath(const std::string& innerDir) {
  return userFile(innerDir, "file_updown_" + GetUID() + ".db");
}
structs::Path accountImpl::GetFolderDbPath(const std::string& innerDir) {
  return userFile(innerDir, "folder_" + GetUID() + ".db");
}

int64_t accountImpl::LocalFreeStorageSize(const structs::Path& path) { return localFreeStorageSize(path, logger_); }

int64_t localFreeStorageSize(const structs::Path& path, const libs::Logger& logger) {
  // Drive letters and share roots do not exist here: the volume is the one
  // the path (or, for a folder not made yet, its nearest ancestor) is on.
  if (path.IsEmpty() || path.String().front() != '/') {
    logger.Errorf("本地路径格式错误: %v", path);
    return 0;
  }
  auto free = win::CurrentPlatform()->FreeSpace(path.String());
  if (!free) {
    logger.Errorf("获取磁盘信息出错: %v, error: %v", path, free.error());
    return 0;
  }
  // The platform's count is unsigned; a value above 2^63 - 1 would turn negative in the cast, so
  // it is capped.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(*free > kMax ? kMax : *free);
}

// A forced call or a record older than 60 seconds triggers a read, and the answer then comes from
// the map. If all attempts fail, the old record stays with its old time, so its value is still
// returned and the next call tries again.
int64_t accountImpl::RemoteFreeStorageSize(int64_t anchorFileId, bool force) {
  bool refresh = force;
  if (!refresh) {
    std::lock_guard lk(mu_);
    auto it = usableStorageMap_.find(anchorFileId);
    // An anchor without a record gets the default time point, which makes it stale as soon as the
    // clock is more than 60 seconds past that point.
    libs::Clock::TimePoint last = it == usableStorageMap_.end() ? libs::Clock::TimePoint{} : it->second.lastCheck;
    refresh = clock_->Now() - last > kStorageCacheTime;
  }
  if (refresh) {
    for (int i = 0; i < kStorageReadAttempts; ++i) {
      if (auto rec = readUsableStorage(anchorFileId)) {
        // The lock is taken only to store the result. Two callers may therefore read the same
        // anchor at once, and the later store wins.
        std::lock_guard lk(mu_);
        usableStorageMap_[anchorFileId] = *rec;
        break;
      }
    }
  }
  std::lock_guard lk(mu_);
  auto it = usableStorageMap_.find(anchorFileId);
  // With no record at all the space is unknown and reported as unlimited, so a failed quota query
  // does not look like a full disk.
  if (it == usableStorageMap_.end()) return std::numeric_limits<int64_t>::max();
  // The two values come from the service: their difference saturates
  // instead of wrapping, so a huge quota never reads as a lack of space.
  int64_t free = 0;
  // The subtraction overflows only when the signs differ, so the sign of usedStorage gives the
  // direction: the maximum minus -1 saturates upwards, and -2 minus the maximum saturates
  // downwards.
  if (__builtin_sub_overflow(it->second.maxStorage, it->second.usedStorage, &free)) {
    return it->second.usedStorage < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return free;
}

// Looks for the owner of the space in a fixed order: organisation, then group, then the user. Once
// an organisation or group is indicated but not found in its list, the result is nothing; the
// user's own quota would be the wrong figure.
std::optional<usableStorage> accountImpl::readUsableStorage(int64_t anchorFileId) {
  // Background context throughout: a folder's stop must not cut a quota read.
  auto meta = api_->FileInfo(Background(), anchorFileId, /*verbose=*/true);
  if (!meta) {
    logger_.Errorf("failed to query file info with Id '%v': %v", anchorFileId, meta.error());
    return std::nullopt;
  }
  usableStorage rec;
  rec.anchorFileId = anchorFileId;

  const int64_t orgId = meta->Verbose.InOrganization.OrganizationId;
  if (orgId > 0) {
    for (int64_t offset = 0;; offset += kOrganizationPage) {
      sdk::v3::OrganizationInput in;
      in.Offset = offset;
      in.Limit = kOrganizationPage;
      in.ParentOrgId = 0;
      auto list = api_->MyOrganizationList(Background(), in);
      if (!list) {
        logger_.Errorf("failed to query my-organization list: %v", list.error());
        return std::nullopt;
      }
      for (const auto& org : list->List) {
        if (org.OrgId == orgId) {
          rec.maxStorage = org.MaxSpace;
          rec.usedStorage = org.UsedSpace;
          // The time is taken after the replies have arrived, so the cache period does not include
          // the time spent on the calls.
          rec.lastCheck = clock_->Now();
          return rec;
        }
      }
      // With 250 organisations the offsets are 0, 100 and 200; after the third page 300 >= 250
      // ends the search. A TotalCount of 0 ends it after the first page.
      if (offset + kOrganizationPage >= list->TotalCount) return std::nullopt;
    }
  }

  for (const auto& entry : meta->PathStack) {
    if (entry.FileType != kGroupFolderType) continue;
    auto groups = api_->GroupList(Background());
    if (!groups) {
      logger_.Errorf("failed to query group list: %v", groups.error());
      return std::nullopt;
    }
    for (const auto& g : groups->List) {
      if (g.FileId == entry.Id) {
        rec.maxStorage = g.TotalSpace;
        rec.usedStorage = g.UsedSpace;
        rec.lastCheck = clock_->Now();
        return rec;
      }
    }
    return std::nullopt;  // only the first group folder on the way counts
  }

  // Reached only when the anchor has no organisation id and no group folder in its path stack.
  auto info = api_->AccountInfo(Background());
  if (!info) {
    logger_.Errorf("%v", i18n::TrFmt("获取账户信息出错: %v", info.error()));
    return std::nullopt;
  }
  rec.maxStorage = info->SpaceInfo.Max;
  rec.usedStorage = info->SpaceInfo.Used;
  rec.lastCheck = clock_->Now();
  return rec;
}

}  // namespace orvane::sync
