// What a back end supports and what the tenant allows it to do.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "libs/core/error.h"

namespace orvane::sync {

struct UploadPolicy {
  // Refused extensions, lower case, without a leading dot.
  std::set<std::string> BlacklistOfFileFormat;
  // Largest file that may be uploaded, in bytes; 0 means no limit.
  int64_t MaxFileSize = 0;
  // Part size of multipart uploads; 0 leaves it to the uploader.
  int64_t S3MultipartSize = 0;
};

struct BackendConfig {
  // The listing with hashes exists (and so does the second generation of
  // the multipart upload calls; the two come together).
  bool EnableListV2 = false;
  bool EnableS3UploadV2 = false;
  bool EnableBundleUpload = false;
  // Most files per bundle as the tenant sets it; 0 when it sets none.
  int32_t FileLimitOfBundleUpload = 0;
  // Sent with instant and multipart uploads as they are.
  int32_t FileOverwrite = 0;
  int32_t FileCreateIfNotExist = 0;
  // The whole-subtree listing exists.
  bool HasListBatch = false;
  bool HasDravikProjectWhiteList = false;
  UploadPolicy Upload;

  // Whether the tenant lets a file of this name and size be uploaded. The
  // texts are returned untranslated.
  Error AllowUpload(std::string_view name, int64_t size) const;
  int64_t S3MultipartSize() const { return Upload.S3MultipartSize; }
};

// The refusal texts of AllowUpload.
inline constexpr const char* kUploadRefusedFormat = "您上传的文件经检测存在安全隐患，已被禁止上传";
inline constexpr const char* kUploadRefusedSize = "您上传的文件超出最大上传限制 %v,已被禁止上传";

}  // namespace orvane::sync
