// remoteFsImpl: RemoteFs over the primary service's client.
//
// Built once per login by the holder (NewRemoteFs), which probes what the
// service offers and reads the tenant's upload policy; afterwards the object
// is only read, so every folder engine and the transfer manager share it
// without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/sync/remote_fs.h"
#include "libs/core/context.h"
#include "libs/log/log.h"
#include "sdk/api/v3/api.h"
#include "sdk/transport/stream.h"

namespace orvane::sync {

class LocalFs;

// Storage types of an account.
inline constexpr const char* kStorageStandardOss = "Standard-Oss";
inline constexpr const char* kStorageLocal = "Local";
// Uploads up to this size that go up in one part keep no resume record.
inline constexpr int64_t kUnrecordedUploadSize = 64 * 1024;

struct RemoteFsOptions {
  libs::Logger logger = libs::NewLogger("RemoteFs");
  // Bounds each capability probe, each key call and each white-list call:
  // these run without the caller's cancellation, so a stalled service must
  // not hold the login or a pass for longer than this.
  std::chrono::seconds callTimeout{60};
  // The pause between attempts of a whole-subtree page; cut short by the
  // context. Tests replace it.
  std::function<void(const Context&, std::chrono::nanoseconds)> sleep;
  // A tenant whose company name contains this text gets 5 MiB parts. Empty
  // (the default) turns the rule off.
  std::string companyNameMarker;
};

class remoteFsImpl;

// Builds the back end's RemoteFs, probing the service. Never fails: a probe
// without a verdict keeps the setting that came in.
std::shared_ptr<RemoteFs> NewRemoteFs(std::shared_ptr<LocalFs> localFs, std::shared_ptr<sdk::v3::APIv3> api,
                                      BackendConfig config, std::string storageType, RemoteFsOptions options = {});

// Converters from the service's records.
structs::RemoteFileInfo createFromRawRemoteFileInfo(const sdk::v3::FileMetadata& raw);
structs::RemoteFileInfo createFromRawRemoteFileInfo(const sdk::v3::FileInfo& entry, const sdk::v3::PathStack& stack);
structs::RemoteFileInfo createFromRawRemoteFileInfoV2(const sdk::v3::FileInfoV2& entry, int64_t folderId,
                                                      const sdk::v3::PathStack& stack);
structs::RemoteFileInfo createFromLibraryRawRemoteFileInfo(const sdk::v3::LibraryFileInfo& entry, int64_t folderId,
                                                           const sdk::v3::PathStack& stack);
structs::RemoteFileInfo createFromRawRemoteFileInfoV3(const sdk::v3::FileInfoV3& entry);

// Bundle upload of small files, as the transfer manager's bundle uploader
// uses it: the service's create-small-files call, unchanged.
class BundleUploadApi {
 public:
  virtual ~BundleUploadApi() = default;
  virtual Result<std::vector<sdk::v3::FileMetadata>> BundleUpload(const Context& ctx,
                                                                  const sdk::v3::BundleUploadInput& in) = 0;
};

// A reader that reports the position after every read and follows seeks.
class wrapFileImpl : public sdk::ReadSeeker {
 public:
  wrapFileImpl(std::shared_ptr<interceptor::ReadSeekCloser> file, int64_t totalSize, IOCallback callback)
      : file_(std::move(file)), totalSize_(totalSize), callback_(std::move(callback)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  std::shared_ptr<interceptor::ReadSeekCloser> file_;
  int64_t totalSize_;
  int64_t nowSize_ = 0;
  IOCallback callback_;
};
std::shared_ptr<wrapFileImpl> ReaderWithIOCallback(std::shared_ptr<interceptor::ReadSeekCloser> file,
                                                   int64_t totalSize, IOCallback callback);

// A writer that reports (-1, -1, n) after every successful write.
class wrappedWriter : public Writer {
 public:
  wrappedWriter(Writer& writer, IOCallback callback) : writer_(writer), callback_(std::move(callback)) {}
  Result<size_t> Write(std::span<const char> data) override;

 private:
  Writer& writer_;
  IOCallback callback_;
};

// A translator that copies the stream unchanged.
Translator newPlainCopyTranslator();

// Asks the service for one byte range of one version of a file.
using RangeFetch = std::function<Result<sdk::v3::DownloadOutput>(const Context&, const sdk::v3::DownloadInput&)>;

// The local half of RemoteFs.Download, whatever service answers the range
// requests: the stored progress, the temporary file beside the target, the
// length and hash checks and the final move.
Error DownloadThroughTemp(const Context& ctx, const DownloadInput& in, LocalFs& localFs, const libs::Logger& logger,
                          const RangeFetch& fetch);

class remoteFsImpl : public RemoteFs, public std::enable_shared_from_this<remoteFsImpl> {
 public:
  remoteFsImpl(std::shared_ptr<LocalFs> localFs, std::shared_ptr<sdk::v3::APIv3> api, BackendConfig config,
               std::string storageType, RemoteFsOptions options);

  std::shared_ptr<sync::DravikProjectWhiteListAPI> DravikProjectWhiteListAPI() override;
  Error BindFileWithEncryptKey(const Context& ctx, int64_t fileId, const structs::EncryptKeyPair& pair) override;
  std::shared_ptr<BundleUploadApi> BundlerUploadApi() override;
  BackendConfig Config() override { return config_; }
  Result<structs::EncryptKeyPair> DecryptKey(const Context& ctx, int64_t fileId,
                                             const structs::EncryptKeyPair& pair) override;
  Error Download(const Context& ctx, const DownloadInput& in) override;
  int FileLimitOfBundlerUpload() override { return config_.FileLimitOfBundleUpload; }
  Result<std::shared_ptr<FileInfoTree>> FileListBatch(const Context& ctx, int64_t folderId,
                                                      ListProgress progress) override;
  Result<structs::EncryptKeyPair> GetEncryptKeyPair(const Context& ctx) override;
  Result<structs::RemoteFileInfo> GetFileInfo(const Context& ctx, int64_t fileId, LibraryFile library) override;
  Result<VerboseInfo> GetFileInfoVerbose(const Context& ctx, int64_t fileId) override;
  Result<structs::RemoteFileInfo> GetFileInfoWithRelativePath(const Context& ctx, int64_t parentId,
                                                              const structs::Path& relative,
                                                              LibraryFile library) override;
  Result<structs::RemoteFileInfo> GetFileVersionInfo(const Context& ctx, int64_t fileId, int64_t versionId,
                                                     LibraryFile library) override;
  structs::HashMethod HashMethod() override;
  Result<bool> HaveSufficientPermission(const Context& ctx, int64_t fileId,
                                        const std::vector<std::string>& permissions) override;
  bool IsBundlerUploadEnabled() override { return config_.EnableBundleUpload; }
  bool IsCanceledError(const Error& err) override;
  bool IsExistError(const Error& err) override;
  bool IsNetworkError(const Error& err) override;
  bool IsNoPermissionError(const Error& err) override;
  bool IsNoSuchFileError(const Error& err) override;
  bool IsParentNotExist(const Error& err) override;
  bool IsStorageInsufficientError(const Error& err) override;
  Result<std::vector<structs::RemoteFileInfo>> List(const Context& ctx, int64_t folderId, ListProgress progress,
                                                    LibraryFile library) override;
  Result<structs::RemoteFileInfo> Mkdir(const Context& ctx, int64_t parentId, const std::string& name,
                                        LibraryFile library) override;
  Result<structs::RemoteFileInfo> Move(const Context& ctx, int64_t fileId, int64_t newParentId,
                                       const std::string& newName) override;
  Result<std::vector<structs::RemoteFileInfo>> OrganizationFileList(const Context& ctx, int64_t folderId,
                                                                    int64_t organizationId,
                                                                    CancelCheck canceled) override;
  std::shared_ptr<sdk::v3::S3UploadAPI> RawS3UploadAPI(const Context& ctx) override;
  Error Remove(const Context& ctx, const structs::RemotePath& path) override;
  Error SetEncryptMark(const Context& ctx, int64_t fileId) override;
  Result<structs::RemoteFileInfo> Upload(const Context& ctx, const UploadInput& in) override;

  // The partner white list of one project folder (the white-list API's call).
  Result<structs::DravikProjectWhileList> getWhileList(int64_t projectFolderId);

 private:
  friend std::shared_ptr<RemoteFs> NewRemoteFs(std::shared_ptr<LocalFs>, std::shared_ptr<sdk::v3::APIv3>,
                                               BackendConfig, std::string, RemoteFsOptions);
  void probe();
  void applyAppInfo();
  // One signed generic call under the bounded time-out: the pipeline's
  // failure, else the envelope's.
  template <typename T>
  Result<T> keyCall(const Context& ctx, const char* method, const char* path, int bodyType,
                    std::shared_ptr<sdk::Parameter> in);

  Result<std::vector<structs::RemoteFileInfo>> listV1(const Context& ctx, int64_t folderId,
                                                      const ListProgress& progress);
  Result<std::vector<structs::RemoteFileInfo>> listV2(const Context& ctx, int64_t folderId,
                                                      const ListProgress& progress);
  Result<std::vector<structs::RemoteFileInfo>> listLibrary(const Context& ctx, int64_t folderId);
  Result<std::vector<structs::RemoteFileInfo>> listOrganization(const Context& ctx, int64_t folderId, int64_t orgId,
                                                                const CancelCheck& canceled);
  Result<structs::RemoteFileInfo> uploadToS3Storage(const Context& ctx, const UploadInput& in,
                                                    std::shared_ptr<wrapFileImpl> reader);
  Result<structs::RemoteFileInfo> uploadToRemoteLocalStorage(const Context& ctx, const UploadInput& in,
                                                             std::shared_ptr<wrapFileImpl> reader);

  std::shared_ptr<sdk::v3::APIv3> api_;
  libs::Logger logger_;
  std::shared_ptr<LocalFs> localFs_;
  BackendConfig config_;
  std::string storageType_;
  RemoteFsOptions options_;
};

}  // namespace orvane::sync
