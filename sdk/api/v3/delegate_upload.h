// The delegated multipart upload: the service signs a request that hands a
// multipart upload over to its storage extension, and the client sends it
// there. The extension answers in XML.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/error.h"
#include "libs/core/json.h"
#include "sdk/api/v3/upload.h"

namespace orvane::sdk::v3 {

struct DelegateMultipartUploadInput {
  std::string SourceObjectKey;
  int64_t PartSize = 0;
  std::string NewHash;
  int64_t FileSize = 0;
  std::string Bucket;
  std::string ObjectKey;
  std::string UploadId;
  std::vector<S3BlockInfo> Parts;
  std::vector<int64_t> DelegateParts;
};
ORVANE_JSON(DelegateMultipartUploadInput, SourceObjectKey, PartSize, NewHash, FileSize, Bucket, ObjectKey, UploadId,
            Parts, DelegateParts)

struct DelegateMultipartUploadParam {
  std::vector<S3Header> Headers;
  std::string Method;
  std::string Uri;
  std::string Endpoint;

  // The URL to send to; `apiEndpoint` is the service's own endpoint.
  std::string GetPath(std::string_view apiEndpoint) const { return SignedRequestUrl(Endpoint, Uri, apiEndpoint); }
  std::map<std::string, std::string> GetHeaders() const { return HeaderMap(Headers); }
  const std::string& GetMethod() const { return Method; }
};
ORVANE_JSON(DelegateMultipartUploadParam, Headers, Method, Uri, Endpoint)

struct DelegateUploadError {
  std::string Code;
  std::string Message;
  std::string BucketName;
  std::string Resource;
  std::string RequestId;
  std::string HostId;
  // An error whose whole text is this record as XML.
  Error ToError() const;
};
ORVANE_JSON(DelegateUploadError, Code, Message, BucketName, Resource, RequestId, HostId)

struct DelegateUploadResult {
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;
  int64_t Size = 0;
};

// The extension's reply: the error's and the result's fields side by side.
struct DelegateUploadResponse : DelegateUploadError, DelegateUploadResult {};
// Matches elements by field name anywhere below the root, whose own name is
// not checked.
Error FromXml(std::string_view xml, DelegateUploadResponse& out);

class DelegateMultipartUploadAPI {
 public:
  virtual ~DelegateMultipartUploadAPI() = default;
  virtual Result<DelegateUploadResult> DelegateMultipartUpload(const DelegateMultipartUploadInput& in) = 0;
};

// XML text escaping: &, <, >, quotes and the control characters tab, LF, CR.
std::string XmlEscape(std::string_view s);

}  // namespace orvane::sdk::v3
