// Downloads: one version of one file (or a byte range of it) as a stream,
// and several files at once from the storage extension.
//
// The file's bytes are never buffered here: the reply body is handed to the
// caller as it arrives, paced only by the session's download limiter. The
// caller owns DownloadOutput::Body and closes it (dropping it closes it too).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/json.h"
#include "sdk/api/v3/delegate_upload.h"
#include "sdk/api/v3/records.h"
#include "sdk/errors.h"
#include "sdk/query.h"
#include "sdk/transport/stream.h"

namespace orvane::sdk::v3 {

class v3Impl;

// A negative range bound is not given. RangeStart is where the bytes
// wanted begin (the bytes a resumed download already has); RangeEnd the last
// byte wanted, inclusive.
//
// A caller that already holds every byte of a file of size n asks for
// RangeStart n and RangeEnd n - 1: that empty range answers an empty body
// without a request. (An open end after the last byte, "bytes=n-", is a range
// storage cannot satisfy and answers with 416.)
struct DownloadInput {
  int64_t FileId = 0;
  int64_t VersionId = 0;
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;
};

struct DownloadOutput : BaseResponse {
  std::shared_ptr<ReadCloser> Body;
  // The reply's Content-Length; -1 when it gives none.
  int64_t ContentLength = -1;

  orvane::Error Error() const { return Err(); }
};

// The "Range" header value a download sends for [start, end]: nothing when
// the whole file (or everything from `start` on, unbounded) is wanted
// without one, an error for an end before the start. An empty range (end
// exactly start - 1, start above 0) gives the empty text: nothing is to be
// fetched at all.
Result<std::optional<std::string>> DownloadRange(int64_t start, int64_t end);

// ---- bundle download ------------------------------------------------------

struct BundleDownloadItem {
  std::string Filename;
  int64_t Size = 0;
  bool IsDir = false;
  std::string Bucket;
  std::string ObjectKey;
};
ORVANE_JSON(BundleDownloadItem, Filename, Size, IsDir, Bucket, ObjectKey)

struct BundleDownloadInput {
  std::vector<BundleDownloadItem> FileList;
};
ORVANE_JSON(BundleDownloadInput, FileList)

// The request for a bundle as the service signed it: the same form as the
// request of a delegated part ({Headers, Method, Uri, Endpoint} with the
// same accessors).
using BundleDownloadParam = DelegateMultipartUploadParam;

class BundleDownloadAPI {
 public:
  virtual ~BundleDownloadAPI() = default;
  // The files as one stream in the service's own format, unchecked.
  virtual Result<DownloadOutput> Download(const BundleDownloadInput& in) = 0;
  virtual Result<std::vector<FileObjectInfo>> QueryFileObjectInfo(const std::vector<int64_t>& fileIds) = 0;
};

// Bound to one context and one client.
class bundleDownloadAPI : public BundleDownloadAPI {
 public:
  bundleDownloadAPI(Context ctx, std::shared_ptr<v3Impl> c) : ctx_(std::move(ctx)), c_(std::move(c)) {}
  Result<DownloadOutput> Download(const BundleDownloadInput& in) override;
  Result<std::vector<FileObjectInfo>> QueryFileObjectInfo(const std::vector<int64_t>& fileIds) override;

  // The first step: the service's signed request for the bundle.
  Result<BundleDownloadParam> createBundleDownload(const std::vector<BundleDownloadItem>& items);

 private:
  Context ctx_;
  std::shared_ptr<v3Impl> c_;
};

}  // namespace orvane::sdk::v3
