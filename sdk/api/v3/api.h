// APIv3: the client of the primary cloud service, one per login.
//
// Every component of a login shares the one client; calls run on the
// callers' threads and copy the session when they start, so the setters, a
// login or a token reset on one thread never tear a request on another (a
// request made before a token change is sent with the old token).
//
// Each call returns its decoded reply record, or the first failure: the
// pipeline's SdkError or the service error of the reply envelope. Nothing
// here retries; callers decide through the SdkError predicates.
//
// The upload and download families (instant and form uploads, multipart and
// bundle uploads, downloads) are declared with their records beside this
// interface's implementation in their own files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/error.h"
#include "sdk/api/v3/bundle_upload.h"
#include "sdk/api/v3/delegate_upload.h"
#include "sdk/api/v3/download.h"
#include "sdk/api/v3/records.h"
#include "sdk/api/v3/s3_uploader.h"
#include "sdk/api/v3/upload.h"
#include "sdk/request.h"
#include "sdk/session.h"
#include "sdk/speed_limiter.h"

namespace orvane::sdk::v3 {

class APIv3 {
 public:
  virtual ~APIv3() = default;

  virtual Result<v3::AccountInfo> AccountInfo(const Context& ctx) = 0;
  virtual Result<v3::AppInfo> AppInfo() = 0;
  // True for a password login, which can log in again after the token
  // became invalid.
  virtual bool CanReLogin() = 0;
  virtual Error Copy(const Context& ctx, const CopyInput& in) = 0;
  virtual void Debug(bool on) = 0;
  virtual ClientIdentity ExtractClientIdentity() = 0;
  virtual AccessToken ExtractToken() = 0;
  virtual Result<FileMetadata> FileInfo(const Context& ctx, int64_t fileId, bool verbose = false) = 0;
  virtual Result<FileMetadata> FileInfoByRelativePath(const Context& ctx, int64_t rootId,
                                                      const std::string& relativePath) = 0;
  virtual Result<v3::FileList> FileList(const Context& ctx, const FileListOp& op) = 0;
  // One page of the whole subtree below a folder.
  virtual Result<FileListV3> FileListBatch(const Context& ctx, const FileListBatchOp& op) = 0;
  virtual Result<v3::FileListV2> FileListV2(const Context& ctx, const FileListOpV2& op) = 0;
  virtual Result<std::vector<v3::FileObjectInfo>> FileObjectInfo(const Context& ctx,
                                                                 const std::vector<int64_t>& fileIds) = 0;
  virtual Result<v3::FileVersion> FileVersion(const Context& ctx, int64_t fileId, int64_t versionId) = 0;
  virtual Result<v3::FileVersionList> FileVersionList(const Context& ctx, const FileVersionListInput& in) = 0;
  virtual Error FileVersionRollback(const Context& ctx, int64_t fileId, int64_t versionId) = 0;
  // A signed call of any path. `out` embeds the envelope; the caller checks
  // it, this returns only the pipeline's failure.
  virtual Error GenerateApi(const HttpOperation& op, std::shared_ptr<Parameter> in, std::shared_ptr<Response> out) = 0;
  virtual Result<FileLockInfo> GetFileLockInfo(const Context& ctx, int64_t fileId) = 0;
  virtual Result<v3::GroupList> GroupList(const Context& ctx) = 0;
  virtual Result<bool> HaveFilePermission(const Context& ctx, int64_t fileId,
                                          const std::vector<FilePermission>& permissions) = 0;
  virtual Result<FileMetadata> LibraryFileInfo(const Context& ctx, int64_t fileId) = 0;
  virtual Result<FileMetadata> LibraryFileInfoByRelativePath(const Context& ctx, int64_t rootId,
                                                             const std::string& relativePath) = 0;
  virtual Result<v3::LibraryFileList> LibraryFileList(const Context& ctx, const LibraryFileListOp& op) = 0;
  virtual Result<v3::FileVersionList> LibraryFileVersion(const Context& ctx, const FileVersionListInput& in) = 0;
  virtual Result<FileMetadata> LibraryMkdir(const Context& ctx, const MkdirInput& in) = 0;
  virtual Result<FileLockResult> LockFile(const Context& ctx, const LockFileInput& in) = 0;
  // The password login; stores the new token in the session. `ctx` ends it
  // early (the holder's release does not wait for a hung service).
  virtual Error Login(const Context& ctx = Background()) = 0;
  virtual Result<FileMetadata> Mkdir(const Context& ctx, const MkdirInput& in) = 0;
  virtual Result<FileMetadata> Move(const Context& ctx, const MoveInput& in) = 0;
  virtual Result<OrgList> MyOrganizationList(const Context& ctx, const OrganizationInput& in) = 0;
  virtual Result<v3::FileList> OrganizationFileList(const Context& ctx, const OrganizationFileListOp& op) = 0;
  virtual Result<OrgList> OrganizationList(const Context& ctx, const OrganizationInput& in) = 0;
  virtual Result<std::vector<std::string>> PluginList(const Context& ctx) = 0;
  // Keeps the token alive.
  virtual Error Refresh(const Context& ctx = Background()) = 0;
  virtual Result<RemoveInfo> Remove(const Context& ctx, int64_t fileId) = 0;
  // Replaces the token; a non-empty `clientUUID` also replaces the client UUID.
  virtual void ResetToken(const AccessToken& token, const std::string& clientUUID = "") = 0;
  virtual Result<std::string> S3Prefix(const Context& ctx) = 0;
  virtual void SetLanguage(const std::string& tag) = 0;
  // Bytes per second; 0 = unlimited.
  virtual void SetSpeedLimit(uint64_t upload, uint64_t download) = 0;
  virtual void SetUserAgent(const std::string& text) = 0;
  // The service's RSA public key as PEM text. The envelope is not examined:
  // an error envelope gives an empty key.
  virtual Result<std::string> SeverKey() = 0;
  virtual Error UnlockFile(const Context& ctx, const UnlockFileInput& in) = 0;

  // ---- uploads (upload.h, s3_uploader.h, delegate_upload.h) ----
  // The instant upload by hash: no data is sent.
  virtual Result<FileMetadata> FileFlash(const Context& ctx, const FileFlashInput& in) = 0;
  // The form upload: the whole file in one request.
  virtual Result<FileMetadata> Upload(const Context& ctx, const UploadInput& in) = 0;
  virtual S3UploaderBuilder NewS3UploaderBuilder(const Context& ctx, bool isLibrary) = 0;
  virtual std::shared_ptr<S3UploadAPI> NewS3UploadAPI(const Context& ctx) = 0;
  virtual std::shared_ptr<S3UploadAPIV2> NewS3UploadAPIV2(const Context& ctx) = 0;
  virtual std::shared_ptr<S3LibraryUploadAPI> NewS3LibraryUploadAPI(const Context& ctx) = 0;
  virtual std::shared_ptr<DelegateMultipartUploadAPI> NewDelegateMultipartUploadAPI(const Context& ctx) = 0;

  // ---- downloads and bundles (download.h, bundle_upload.h) ----
  // One version of a file, or a byte range of it, as a stream signed in the
  // query; the library form serves libraries.
  virtual Result<DownloadOutput> Download(const Context& ctx, const DownloadInput& in) = 0;
  virtual Result<DownloadOutput> LibraryDownload(const Context& ctx, const DownloadInput& in) = 0;
  virtual std::shared_ptr<BundleDownloadAPI> NewBundleDownloadAPI(const Context& ctx) = 0;
  // The create-small-files call of a bundle whose object is complete.
  virtual Result<std::vector<FileMetadata>> BundleUpload(const Context& ctx, const BundleUploadInput& in) = 0;
  // `parentTaskId` must not be negative; `callback` is required.
  virtual std::shared_ptr<BundleUploader> NewBundleUploader(const Context& ctx, int64_t remoteParentFileId,
                                                            int64_t parentTaskId, IOCallback callback) = 0;
};

// Builds a client. The client id and secret registered for this application
// are configuration: the caller hands them in with WithDefaultClientIdentity
// and they fill an identity that lacks any of its three parts.
class Builder {
 public:
  Builder& WithEndPointer(std::string endpoint);
  Builder& WithHttpClient(std::shared_ptr<sdk::HttpClient> client);
  Builder& WithClientIdentity(ClientIdentity identity);
  Builder& WithDefaultClientIdentity(std::string clientId, std::string clientSecret);
  Builder& WithAppVersion(std::string version);
  Builder& WithCredential(std::string username, std::string password);
  Builder& WithAccessToken(AccessToken token);
  Builder& WithUserAgent(std::string text);
  Builder& WithHttpHeader(std::string name, std::string value);
  Builder& WithSpeedLimiter(std::shared_ptr<sdk::SpeedLimiter> limiter);
  Builder& EnableDebug();

  // The client; with grant "password" it has logged in.
  Result<std::shared_ptr<APIv3>> Build() const;

 private:
  std::string endPointer_;
  std::shared_ptr<sdk::HttpClient> httpClient_;
  std::map<std::string, std::string> commonHttpHeaders_;
  std::string language_;
  GrantType grantType_;
  Credentials credential_;
  ClientIdentity clientIdentity_;
  std::string defaultClientId_;
  std::string defaultClientSecret_;
  AccessToken accessToken_;
  std::shared_ptr<sdk::SpeedLimiter> speedLimiter_;
  std::string appVersion_;
  bool debug_ = false;
};

inline Builder NewBuilder() { return Builder(); }

// A new random version-4 UUID in its 36-character form.
std::string NewUUID();

}  // namespace orvane::sdk::v3
