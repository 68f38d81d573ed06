// remoteFs: the RemoteFs of the second service.
//
// Paths are worked out by climbing parents up to the root (id -11), folders
// are listed page by page, renames happen in place and moves and deletions
// run as batch tasks that are polled until they end. Uploads hash the file
// into parts and finish at once when the service already holds the data;
// downloads resume from the temporary file beside the target.
//
// The only state is the table of busy keys: uploads of identical content
// and removals within one folder take one key each and run one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/tarvo/tarvoapi/api.h"
#include "libs/clock/clock.h"
#include "libs/log/log.h"

namespace orvane::sync {
class LocalFs;
}

namespace orvane::tarvo {

// The id of the root folder "/".
inline constexpr int64_t kRootId = -11;
// Callers that serve both back ends name the root of the drive by id 0, the
// primary service's root; here that is the root folder.
inline int64_t folderOrRoot(int64_t folderId) { return folderId == 0 ? kRootId : folderId; }

struct RemoteFsOptions {
  libs::Logger logger = libs::NewLogger("RemoteFs");
  // Pace of the task polls and of waits for a busy key.
  std::shared_ptr<libs::Clock> clock = libs::RealClock();
  // A batch task that has not ended after this long fails its operation.
  std::chrono::nanoseconds taskLimit = std::chrono::minutes(30);
  // The deepest folder a climb to the root goes through.
  int maxDepth = 512;
};

// Unix seconds of the service's "lastOpTime": 10 digits of seconds, 13 of
// milliseconds, or "2006-01-02 15:04:05" in China time (UTC+8); any other
// form gives the zero date (1 January of year 1).
int64_t parseLastOpTime(std::string_view text);
// Unix seconds of a commit's "createDate" ("Dec 1, 2026 3:04:05 PM", China time).
int64_t parseCommitDate(std::string_view text);
// The service record as a RemoteFileInfo without a path.
structs::RemoteFileInfo fromFileInfo(const tarvoapi::FileInfo& info);

class remoteFs final : public sync::RemoteFs {
 public:
  remoteFs(std::shared_ptr<tarvoapi::Api> api, std::shared_ptr<sync::LocalFs> localFs, std::string userId,
           RemoteFsOptions options = {});

  std::shared_ptr<sync::DravikProjectWhiteListAPI> DravikProjectWhiteListAPI() override;
  Error BindFileWithEncryptKey(const Context& ctx, int64_t fileId, const structs::EncryptKeyPair& pair) override;
  std::shared_ptr<sync::BundleUploadApi> BundlerUploadApi() override { return nullptr; }
  sync::BackendConfig Config() override { return {}; }
  Result<structs::EncryptKeyPair> DecryptKey(const Context& ctx, int64_t fileId,
                                             const structs::EncryptKeyPair& pair) override;
  Error Download(const Context& ctx, const sync::DownloadInput& in) override;
  int FileLimitOfBundlerUpload() override { return 0; }
  Result<std::shared_ptr<sync::FileInfoTree>> FileListBatch(const Context& ctx, int64_t folderId,
                                                            sync::ListProgress progress) override;
  Result<structs::EncryptKeyPair> GetEncryptKeyPair(const Context& ctx) override;
  Result<structs::RemoteFileInfo> GetFileInfo(const Context& ctx, int64_t fileId,
                                              sync::LibraryFile library = {}) override;
  Result<VerboseInfo> GetFileInfoVerbose(const Context& ctx, int64_t fileId) override;
  Result<structs::RemoteFileInfo> GetFileInfoWithRelativePath(const Context& ctx, int64_t parentId,
                                                              const structs::Path& relative,
                                                              sync::LibraryFile library = {}) override;
  Result<structs::RemoteFileInfo> GetFileVersionInfo(const Context& ctx, int64_t fileId, int64_t versionId,
                                                     sync::LibraryFile library = {}) override;
  structs::HashMethod HashMethod() override { return structs::HashMethodMd5; }
  Result<bool> HaveSufficientPermission(const Context&, int64_t, const std::vector<std::string>&) override {
    return true;
  }
  bool IsBundlerUploadEnabled() override { return false; }
  bool IsCanceledError(const Error& err) override;
  bool IsExistError(const Error& err) override;
  bool IsNetworkError(const Error& err) override;
  bool IsNoPermissionError(const Error& err) override;
  bool IsNoSuchFileError(const Error& err) override;
  bool IsParentNotExist(const Error&) override { return false; }
  bool IsStorageInsufficientError(const Error&) override { return false; }
  Result<std::vector<structs::RemoteFileInfo>> List(const Context& ctx, int64_t folderId, sync::ListProgress progress,
                                                    sync::LibraryFile library = {}) override;
  Result<structs::RemoteFileInfo> Mkdir(const Context& ctx, int64_t parentId, const std::string& name,
                                        sync::LibraryFile library = {}) override;
  Result<structs::RemoteFileInfo> Move(const Context& ctx, int64_t fileId, int64_t newParentId,
                                       const std::string& newName) override;
  Result<std::vector<structs::RemoteFileInfo>> OrganizationFileList(const Context& ctx, int64_t folderId,
                                                                    int64_t organizationId,
                                                                    sync::CancelCheck canceled = {}) override;
  std::shared_ptr<sdk::v3::S3UploadAPI> RawS3UploadAPI(const Context&) override { return nullptr; }
  Error Remove(const Context& ctx, const structs::RemotePath& path) override;
  Error SetEncryptMark(const Context& ctx, int64_t fileId) override;
  Result<structs::RemoteFileInfo> Upload(const Context& ctx, const sync::UploadInput& in) override;

 private:
  // "/" and the names from the root down to `name` below `folderId`.
  Result<structs::Path> climb(const Context& ctx, const std::string& name, int64_t folderId);
  Result<tarvoapi::FileInfo> readItem(const Context& ctx, int64_t fileId, int32_t type);
  Result<structs::RemoteFileInfo> rename(const Context& ctx, const tarvoapi::FileInfo& item, const std::string& name);
  Result<tarvoapi::TaskInfo> waitTask(const Context& ctx, const tarvoapi::TaskType& type,
                                      const tarvoapi::TaskResult& started);
  // Takes a busy key, waiting while another caller holds it; false when
  // the context ended first.
  bool lock(const Context& ctx, const std::string& key);
  void unlock(const std::string& key);
  Result<structs::RemoteFileInfo> commit(const Context& ctx, const std::string& uploadFileId, int64_t parentId);

  std::shared_ptr<tarvoapi::Api> api_;
  std::shared_ptr<sync::LocalFs> localFs_;
  const std::string userId_;
  const RemoteFsOptions options_;
  const libs::Logger& logger_;

  std::mutex mu_;  // guards busy_
  std::condition_variable released_;
  std::set<std::string> busy_;
};

}  // namespace orvane::tarvo
