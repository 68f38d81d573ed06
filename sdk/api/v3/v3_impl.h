// The implementation of APIv3. Declared here so that each call family can
// live in its own source file.
#pragma once

#include <memory>
#include <string>

#include "libs/log/log.h"
#include "sdk/api/v3/api.h"

namespace orvane::sdk::v3 {

// Gives a request to storage the headers of the service-signed request and
// nothing of the client's own beside them but the session's User-Agent (when
// the signed headers name none): storage has no use for the installation or
// account ids, and a header it did not sign could make it refuse the request.
void UseSignedHeaders(Request& r, const std::vector<S3Header>& headers);

// A call that creates a file must hand back that file: a reply without a
// record, or with a record of no id, fails instead of passing for one.
Error RequireCreatedFile(const FileMetadata& m);

class v3Impl : public APIv3, public std::enable_shared_from_this<v3Impl> {
 public:
  explicit v3Impl(Session s);

  Result<v3::AccountInfo> AccountInfo(const Context& ctx) override;
  Result<v3::AppInfo> AppInfo() override;
  bool CanReLogin() override;
  Error Copy(const Context& ctx, const CopyInput& in) override;
  void Debug(bool on) override;
  ClientIdentity ExtractClientIdentity() override;
  AccessToken ExtractToken() override;
  Result<FileMetadata> FileInfo(const Context& ctx, int64_t fileId, bool verbose = false) override;
  Result<FileMetadata> FileInfoByRelativePath(const Context& ctx, int64_t rootId,
                                              const std::string& relativePath) override;
  Result<v3::FileList> FileList(const Context& ctx, const FileListOp& op) override;
  Result<FileListV3> FileListBatch(const Context& ctx, const FileListBatchOp& op) override;
  Result<v3::FileListV2> FileListV2(const Context& ctx, const FileListOpV2& op) override;
  Result<std::vector<v3::FileObjectInfo>> FileObjectInfo(const Context& ctx,
                                                         const std::vector<int64_t>& fileIds) override;
  Result<v3::FileVersion> FileVersion(const Context& ctx, int64_t fileId, int64_t versionId) override;
  Result<v3::FileVersionList> FileVersionList(const Context& ctx, const FileVersionListInput& in) override;
  Error FileVersionRollback(const Context& ctx, int64_t fileId, int64_t versionId) override;
  Error GenerateApi(const HttpOperation& op, std::shared_ptr<Parameter> in, std::shared_ptr<Response> out) override;
  Result<FileLockInfo> GetFileLockInfo(const Context& ctx, int64_t fileId) override;
  Result<v3::GroupList> GroupList(const Context& ctx) override;
  Result<bool> HaveFilePermission(const Context& ctx, int64_t fileId,
                                  const std::vector<FilePermission>& permissions) override;
  Result<FileMetadata> LibraryFileInfo(const Context& ctx, int64_t fileId) override;
  Result<FileMetadata> LibraryFileInfoByRelativePath(const Context& ctx, int64_t rootId,
                                                     const std::string& relativePath) override;
  Result<v3::LibraryFileList> LibraryFileList(const Context& ctx, const LibraryFileListOp& op) override;
  Result<v3::FileVersionList> LibraryFileVersion(const Context& ctx, const FileVersionListInput& in) override;
  Result<FileMetadata> LibraryMkdir(const Context& ctx, const MkdirInput& in) override;
  Result<FileLockResult> LockFile(const Context& ctx, const LockFileInput& in) override;
  Error Login(const Context& ctx = Background()) override;
  Result<FileMetadata> Mkdir(const Context& ctx, const MkdirInput& in) override;
  Result<FileMetadata> Move(const Context& ctx, const MoveInput& in) override;
  Result<OrgList> MyOrganizationList(const Context& ctx, const OrganizationInput& in) override;
  Result<v3::FileList> OrganizationFileList(const Context& ctx, const OrganizationFileListOp& op) override;
  Result<OrgList> OrganizationList(const Context& ctx, const OrganizationInput& in) override;
  Result<std::vector<std::string>> PluginList(const Context& ctx) override;
  Error Refresh(const Context& ctx = Background()) override;
  Result<RemoveInfo> Remove(const Context& ctx, int64_t fileId) override;
  void ResetToken(const AccessToken& token, const std::string& clientUUID = "") override;
  Result<std::string> S3Prefix(const Context& ctx) override;
  void SetLanguage(const std::string& tag) override;
  void SetSpeedLimit(uint64_t upload, uint64_t download) override;
  void SetUserAgent(const std::string& text) override;
  Result<std::string> SeverKey() override;
  Error UnlockFile(const Context& ctx, const UnlockFileInput& in) override;

  // Uploads (upload.cpp, s3_upload.cpp, s3_uploader.cpp, delegate_upload.cpp).
  Result<FileMetadata> FileFlash(const Context& ctx, const FileFlashInput& in) override;
  Result<FileMetadata> Upload(const Context& ctx, const UploadInput& in) override;
  S3UploaderBuilder NewS3UploaderBuilder(const Context& ctx, bool isLibrary) override;
  std::shared_ptr<S3UploadAPI> NewS3UploadAPI(const Context& ctx) override;
  std::shared_ptr<S3UploadAPIV2> NewS3UploadAPIV2(const Context& ctx) override;
  std::shared_ptr<S3LibraryUploadAPI> NewS3LibraryUploadAPI(const Context& ctx) override;
  std::shared_ptr<DelegateMultipartUploadAPI> NewDelegateMultipartUploadAPI(const Context& ctx) override;
  const libs::Logger& logger() const { return logger_; }

  // Downloads and bundles (download.cpp, bundle_upload.cpp).
  Result<DownloadOutput> Download(const Context& ctx, const DownloadInput& in) override;
  Result<DownloadOutput> LibraryDownload(const Context& ctx, const DownloadInput& in) override;
  std::shared_ptr<BundleDownloadAPI> NewBundleDownloadAPI(const Context& ctx) override;
  Result<std::vector<FileMetadata>> BundleUpload(const Context& ctx, const BundleUploadInput& in) override;
  std::shared_ptr<BundleUploader> NewBundleUploader(const Context& ctx, int64_t remoteParentFileId,
                                                    int64_t parentTaskId, IOCallback callback) override;

  // A copy of the live session, as a new request takes it.
  Session Snapshot() const { return session_.Snapshot(); }

 protected:
  // Makes a signed request whose reply is {envelope, Content: T}, sends it
  // and checks the envelope. `warn` (may be null) is the warning logged when
  // the request itself fails. With `needContent` a successful envelope
  // without Content fails too: a zero record would pass for a real entry.
  template <typename T>
  Result<T> signedCall(const Context& ctx, const char* method, const char* path, int bodyType,
                       std::shared_ptr<Parameter> in, const char* warn, bool needContent);
  // The same for calls whose reply carries nothing but the envelope.
  Error signedCallNoContent(const Context& ctx, const char* method, const char* path, int bodyType,
                            std::shared_ptr<Parameter> in, const char* warn);
  // The service's public key, read under `ctx` (a login's context).
  Result<std::string> serverKey(const Context& ctx);
  // Download and LibraryDownload.
  Result<DownloadOutput> download(const Context& ctx, const DownloadInput& in, bool library);

  libs::Logger logger_;
  SharedSession session_;
};

template <typename T>
Result<T> v3Impl::signedCall(const Context& ctx, const char* method, const char* path, int bodyType,
                             std::shared_ptr<Parameter> in, const char* warn, bool needContent) {
  Reply<T> out;
  Request r = newNoSignRequest(session_.Snapshot(), HttpOperation{ctx, method, path, bodyType}, std::move(in),
                               Output(out));
  r.SignHandle = DefaultSignHandle;
  if (Error e = r.Send()) {
    if (warn != nullptr) logger_.Warningf(warn, e);
    return Fail(e);
  }
  if (Error e = out.Check(needContent)) return Fail(e);
  return std::move(out.Content);
}

}  // namespace orvane::sdk::v3
