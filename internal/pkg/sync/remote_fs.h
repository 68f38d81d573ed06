// RemoteFs: the only road from the engines, the folders and the transfer
// manager to the cloud file tree.
//
// Each back end implements it over its own service client; callers never
// know which one they hold. BackendConfig says what the back end supports
// and what the tenant allows. Service errors come back as the back end's
// client made them; callers classify them only through the Is...Error
// predicates here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/plugins/interceptor/streams.h"
#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/backend_config.h"
#include "internal/pkg/sync/file_info_tree.h"
#include "internal/pkg/sync/records.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/io.h"

namespace orvane::sdk::v3 {
class S3UploadAPI;
}

namespace orvane::sync {

// Marks a file of the library space.
struct LibraryFile {
  bool value = false;
  bool Yes() const { return value; }
};

// The number of entries read so far; may be empty.
using ListProgress = std::function<void(int64_t)>;
// (total size, bytes done, bytes moved by this step); may be empty.
using IOCallback = std::function<void(int64_t, int64_t, int64_t)>;
// Answers whether the work is cancelled.
using CancelCheck = std::function<bool()>;
// Writes a downloaded stream into the local file (a plain copy, or a
// decrypting one).
using Translator = std::function<Error(Reader& src, Writer& dst)>;

// How an upload reaches the caller's resume state. Each may be empty.
struct S3Storage {
  // The stored multipart upload of this file and its finished parts.
  std::function<Error(Upload&, std::vector<S3etag>&)> resumeLast;
  // A new multipart upload: (upload id, object key, bucket, endpoint).
  std::function<Error(const std::string&, const std::string&, const std::string&, const std::string&)>
      callbackCreate;
  // One more finished part: (upload id, part number, etag, part length).
  std::function<Error(const std::string&, int64_t, const std::string&, int64_t)> callbackBlockFinish;
  // The stored resume state is finished with: (upload id).
  std::function<Error(const std::string&)> callbackComplete;
};

struct UploadCallbacks {
  IOCallback CallbackIO;
  sync::S3Storage S3Storage;
};

struct UploadInput {
  // Positioned at 0; owned by the caller.
  std::shared_ptr<interceptor::ReadSeekCloser> File;
  int64_t FileSize = 0;
  structs::Hash Hash;
  int64_t RemoteParentFileId = 0;
  std::string Name;
  UploadCallbacks Callbacks;
  LibraryFile IsLibraryFile;
};

struct DownloadCallbacks {
  IOCallback CallbackIO;
  // Bytes now in the temporary file; its error is not acted on.
  std::function<Error(int64_t)> CallbackBlockFinish;
  std::function<void()> CallbackComplete;
  // The stored resume record of this download.
  std::function<Error(Download&)> ResumeLast;
  // Asked once the whole file has arrived (and checked out), right before
  // it replaces the target: an error keeps the target as it is, drops the
  // temporary file and ends the download with that error. A caller uses it
  // to make sure that what it is about to replace is still what it saw.
  std::function<Error()> BeforeReplace;
  // Set: nothing that stands at Local is replaced. When the move after
  // BeforeReplace finds an entry there, this is asked for the path the
  // finished file takes instead. Unset: the file replaces Local. An error
  // keeps the temporary file and ends the download with it.
  std::function<Result<structs::Path>()> FinalTarget;
};

struct DownloadInput {
  // Only FileID and VersionID are sent.
  structs::RemotePath Remote;
  int64_t FileSize = 0;
  // The hash of the version being fetched, when the caller knows it. A
  // stored resume record is used only when it names this hash and this
  // size; without a hash every download starts from the first byte. With no
  // Translator the finished file is also checked against it.
  structs::Hash Hash;
  // The target file.
  structs::Path Local;
  // Makes the temporary file this download's own (see downloadTempPathOf);
  // empty: the target's shared temporary name.
  std::string TempOwner;
  // The download's task is new in this process, so no earlier run of it
  // can have left a partial file under an older temporary name: those names
  // are not looked up. (Each lookup of a name that is not there waits for
  // the folder's lock, behind every other download creating or moving a
  // file in the same folder.)
  bool NoEarlierTemp = false;
  // Empty: the bytes are copied unchanged.
  sync::Translator Translator;
  DownloadCallbacks Callbacks;
  LibraryFile IsLibraryFile;
};

// Bundle upload of small files; the input and result records are the
// service client's.
class BundleUploadApi;

// The partner's project white list.
class DravikProjectWhiteListAPI {
 public:
  virtual ~DravikProjectWhiteListAPI() = default;
  virtual bool Available() = 0;
  virtual Result<structs::DravikProjectWhileList> GetWhileList(int64_t projectFolderId) = 0;
};

class RemoteFs {
 public:
  virtual ~RemoteFs() = default;

  virtual std::shared_ptr<sync::DravikProjectWhiteListAPI> DravikProjectWhiteListAPI() = 0;
  // The key calls take a context and are also bounded in time by the back
  // end, so that a stalled service cannot hold a pass for good.
  virtual Error BindFileWithEncryptKey(const Context& ctx, int64_t fileId, const structs::EncryptKeyPair& pair) = 0;
  virtual std::shared_ptr<BundleUploadApi> BundlerUploadApi() = 0;
  virtual BackendConfig Config() = 0;
  virtual Result<structs::EncryptKeyPair> DecryptKey(const Context& ctx, int64_t fileId,
                                                     const structs::EncryptKeyPair& pair) = 0;
  virtual Error Download(const Context& ctx, const DownloadInput& in) = 0;
  virtual int FileLimitOfBundlerUpload() = 0;
  // The whole subtree below a folder; refused when the back end has no
  // subtree listing.
  virtual Result<std::shared_ptr<FileInfoTree>> FileListBatch(const Context& ctx, int64_t folderId,
                                                              ListProgress progress) = 0;
  virtual Result<structs::EncryptKeyPair> GetEncryptKeyPair(const Context& ctx) = 0;
  virtual Result<structs::RemoteFileInfo> GetFileInfo(const Context& ctx, int64_t fileId,
                                                      LibraryFile library = {}) = 0;
  struct VerboseInfo {
    structs::RemoteFileInfo info;
    structs::FileVerboseInfo verbose;
  };
  virtual Result<VerboseInfo> GetFileInfoVerbose(const Context& ctx, int64_t fileId) = 0;
  virtual Result<structs::RemoteFileInfo> GetFileInfoWithRelativePath(const Context& ctx, int64_t parentId,
                                                                      const structs::Path& relative,
                                                                      LibraryFile library = {}) = 0;
  virtual Result<structs::RemoteFileInfo> GetFileVersionInfo(const Context& ctx, int64_t fileId, int64_t versionId,
                                                             LibraryFile library = {}) = 0;
  virtual structs::HashMethod HashMethod() = 0;
  virtual Result<bool> HaveSufficientPermission(const Context& ctx, int64_t fileId,
                                                const std::vector<std::string>& permissions) = 0;
  virtual bool IsBundlerUploadEnabled() = 0;
  virtual bool IsCanceledError(const Error& err) = 0;
  virtual bool IsExistError(const Error& err) = 0;
  virtual bool IsNetworkError(const Error& err) = 0;
  virtual bool IsNoPermissionError(const Error& err) = 0;
  virtual bool IsNoSuchFileError(const Error& err) = 0;
  virtual bool IsParentNotExist(const Error& err) = 0;
  virtual bool IsStorageInsufficientError(const Error& err) = 0;
  virtual Result<std::vector<structs::RemoteFileInfo>> List(const Context& ctx, int64_t folderId,
                                                            ListProgress progress, LibraryFile library = {}) = 0;
  virtual Result<structs::RemoteFileInfo> Mkdir(const Context& ctx, int64_t parentId, const std::string& name,
                                                LibraryFile library = {}) = 0;
  virtual Result<structs::RemoteFileInfo> Move(const Context& ctx, int64_t fileId, int64_t newParentId,
                                               const std::string& newName) = 0;
  virtual Result<std::vector<structs::RemoteFileInfo>> OrganizationFileList(const Context& ctx, int64_t folderId,
                                                                            int64_t organizationId,
                                                                            CancelCheck canceled = {}) = 0;
  virtual std::shared_ptr<sdk::v3::S3UploadAPI> RawS3UploadAPI(const Context& ctx) = 0;
  virtual Error Remove(const Context& ctx, const structs::RemotePath& path) = 0;
  virtual Error SetEncryptMark(const Context& ctx, int64_t fileId) = 0;
  virtual Result<structs::RemoteFileInfo> Upload(const Context& ctx, const UploadInput& in) = 0;
};

}  // namespace orvane::sync
