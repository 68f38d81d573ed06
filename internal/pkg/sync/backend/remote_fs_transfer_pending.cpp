// Placeholder until the service client's transfer calls are in.
#include "internal/pkg/sync/backend/remote_fs_impl.h"

namespace orvane::sync {

// Both API getters return null, so a caller must test the pointer before using it.
std::shared_ptr<BundleUploadApi> remoteFsImpl::BundlerUploadApi() { return nullptr; }
std::shared_ptr<sdk::v3::S3UploadAPI> remoteFsImpl::RawS3UploadAPI(const Context&) { return nullptr; }
// The input is left unnamed and untouched: no callback runs and no file is read.
Result<structs::RemoteFileInfo> remoteFsImpl::Upload(const Context&, const UploadInput&) {
  return Fail("upload is not supported by this build");
}
Error remoteFsImpl::Download(const Context&, const DownloadInput&) {
  return Error("download is not supported by this build");
}

}  // namespace orvane::sync
