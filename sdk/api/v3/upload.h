// Uploads that create a file without the multipart route, and the records and
// call sets of the multipart route to the object storage.
//
// FileFlash asks the service to build a file from content it already holds
// under a hash; Upload sends a whole file as one multipart/form-data body
// streamed from the file. The S3 call sets (prefix "/oss" for the user's own
// tree, "/library/upload-file" for libraries) open a multipart upload, get
// the service-signed request of each part, send parts unsigned to the object
// storage, complete the upload and create the file record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/io.h"
#include "libs/core/json.h"
#include "sdk/api/v3/records.h"
#include "sdk/query.h"
#include "sdk/transport/stream.h"

namespace orvane::sdk::v3 {

// Passed to the service unchanged; the service defines their meanings.
using FileUploadOverwrite = int32_t;
using FileUploadCreateIfNotExist = int32_t;

// ---- instant and form upload ------------------------------------------------

struct FileFlashInput {
  std::string Hash;
  std::string FileName;
  int64_t ParentId = 0;
  FileUploadOverwrite Overwrite = 0;
  int32_t SMode = 0;               // left out when 0
  int64_t SetLastModifyTime = 0;   // left out when 0
  std::string Bucket;
  std::string ObjectKey;
  int64_t FileSize = 0;
  FileUploadCreateIfNotExist Nx = 0;
};
void to_json(Json& j, const FileFlashInput& in);

struct UploadInput {
  // The file's content from its first byte; exactly FileSize bytes are sent.
  std::shared_ptr<Reader> Body;
  std::string Hash;
  std::string FileName;
  int64_t ParentPathID = 0;
  int64_t FileSize = 0;
  int64_t SetLastModifyTime = 0;  // not sent by the form upload
  bool Overwrite = false;
};

// The streamed form body of one form upload: a head, exactly `length` bytes
// of the file, a tail. A file that ends before `length` bytes fails the read
// (the service would otherwise store a file that is shorter than announced),
// and bytes past `length` are never read.
class fileMultipart : public Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override;
  // The total length of the body in bytes.
  int64_t Len() const { return length_; }
  // The boundary as the Content-Type header carries it.
  const std::string& Boundary() const { return boundary_; }

 private:
  friend std::shared_ptr<fileMultipart> newFileMultipart(const Context& ctx, const std::string& fieldName,
                                                         std::shared_ptr<Reader> stream, int64_t length);
  Context ctx_;
  std::shared_ptr<Reader> raw_;
  std::string boundary_;
  std::string boundary1_;  // the head
  std::string boundary2_;  // the tail
  size_t headPos_ = 0;
  size_t tailPos_ = 0;
  int64_t fileLeft_ = 0;  // file bytes still to send
  int64_t fileSize_ = 0;
  int64_t length_ = 0;
  int stat_ = 0;  // 0 head, 1 file, 2 tail
};

std::shared_ptr<fileMultipart> newFileMultipart(const Context& ctx, const std::string& fieldName,
                                                std::shared_ptr<Reader> stream, int64_t length);

// "S-FileName": the UTF-8 name escaped as one URL path segment.
std::string PathSegmentEscape(std::string_view s);

// ---- records of the multipart route -------------------------------------------

struct S3MultipartUpload {
  std::string UploadId;
  std::string ObjectKey;
  std::string Host;  // carried along, sent by no call
  std::string Bucket;
  std::string Endpoint;
};
ORVANE_JSON(S3MultipartUpload, UploadId, ObjectKey, Host, Bucket, Endpoint)

struct S3Header {
  std::string K;
  std::string V;
};
ORVANE_JSON(S3Header, K, V)

// The URL of a service-signed request: endpoint and URI, with the scheme of
// the service's own endpoint `apiEndpoint` in front unless the text already
// names "http" or "https".
std::string SignedRequestUrl(const std::string& endpoint, const std::string& uri, std::string_view apiEndpoint);
std::map<std::string, std::string> HeaderMap(const std::vector<S3Header>& headers);

// The parameter of a call whose only content is its streamed body.
struct streamBody {
  std::shared_ptr<Reader> Body;
};
inline QueryParams ToQuery(const streamBody&) { return {}; }

// The service-signed request for one part.
struct S3UploadPartParam {
  int64_t PartNumber = 0;
  std::vector<S3Header> Headers;
  std::string Method;
  std::string Uri;
  std::string Endpoint;

  // The URL to send to; `apiEndpoint` is the service's own endpoint.
  std::string GetPath(std::string_view apiEndpoint) const { return SignedRequestUrl(Endpoint, Uri, apiEndpoint); }
  std::map<std::string, std::string> GetHeaders() const { return HeaderMap(Headers); }
  const std::string& GetMethod() const { return Method; }
};
ORVANE_JSON(S3UploadPartParam, PartNumber, Headers, Method, Uri, Endpoint)

struct S3BlockInfo {
  std::string ETag;
  int64_t PartNumber = 0;
  bool operator==(const S3BlockInfo&) const = default;
};
ORVANE_JSON(S3BlockInfo, ETag, PartNumber)

// Parts ordered by PartNumber, ascending.
using S3BlockInfoSlice = std::vector<S3BlockInfo>;
void SortBlocks(S3BlockInfoSlice& blocks);

struct S3CompleteMultipartUploadInput {
  std::string Bucket;
  std::string ObjectKey;
  std::string UploadId;
  S3BlockInfoSlice Blocks;  // sorted in place by the call
  bool VerifyETag = false;
  // Replaces the built-in check when set: (final ETag, sorted blocks).
  std::function<Error(const std::string&, const S3BlockInfoSlice&)> UserProvideEtagVerifyFunc;
};

struct S3CompleteMultipart {
  std::string ObjectKey;
  std::string Bucket;
  std::string ETag;
};
ORVANE_JSON(S3CompleteMultipart, ObjectKey, Bucket, ETag)

struct S3CreateFileInput {
  int64_t ParentId = 0;
  std::string FileName;
  std::string Bucket;
  std::string ObjectKey;
  std::string Hash;
  int64_t FileSize = 0;
  std::string ETag;
  int64_t SetLastModifyTime = 0;  // left out when 0
  FileUploadOverwrite Overwrite = 0;
  FileUploadCreateIfNotExist Nx = 0;
};
void to_json(Json& j, const S3CreateFileInput& in);

struct S3CreateFileInputV2 {
  std::string FileName;
  int64_t ParentId = 0;
  int64_t SetLastModifyTime = 0;
  int32_t Overwrite = 0;
  std::string Hash;
  int64_t FileSize = 0;
  std::string Bucket;
  std::string ObjectKey;
  std::string UploadId;
  S3BlockInfoSlice Parts;  // sorted in place by the call
};

struct FlushOrCreateMultipartUploadInput {
  std::string FileName;
  int64_t ParentId = 0;
  int32_t Overwrite = 0;
  std::string Hash;
  int64_t SetLastModifyTime = 0;  // left out when 0
};
void to_json(Json& j, const FlushOrCreateMultipartUploadInput& in);

// One flat JSON object on the wire: the multipart upload's keys beside the
// file record's.
struct FlushOrCreateMultipartUpload : S3MultipartUpload, FileMetadata {
  bool IsMetadata = false;  // the file was created at once
};
void from_json(const Json& j, FlushOrCreateMultipartUpload& out);
void to_json(Json& j, const FlushOrCreateMultipartUpload& in);

// The final ETag did not pass the check after the service completed the
// upload: the stored object is not the parts that were sent, or a part's ETag
// is unusable. The multipart upload is spent either way.
extern const Error ErrS3EtagCheck;

// The built-in check of a completed upload's ETag against its parts.
Error verifyEtag(const std::string& finalEtag, const S3BlockInfoSlice& blocks);

// ---- call sets ----------------------------------------------------------------

class S3UploadAPI {
 public:
  virtual ~S3UploadAPI() = default;
  virtual Result<S3CompleteMultipart> CompleteMultipartUpload(S3CompleteMultipartUploadInput& in) = 0;
  virtual Result<FileMetadata> CreateFile(const S3CreateFileInput& in) = 0;
  virtual Result<S3MultipartUpload> CreateMultipartUpload(const std::string& hash) = 0;
  // The reply's PartNumber is replaced by `partNumber`.
  virtual Result<S3UploadPartParam> CreateUploadPartParam(const S3MultipartUpload& upload, int64_t partNumber) = 0;
  // Sends `length` bytes of `body` (null for an empty part) unsigned.
  virtual Result<S3BlockInfo> UploadBlock(const S3UploadPartParam& param, std::shared_ptr<Reader> body,
                                          int64_t length) = 0;
};

class S3UploadAPIV2 {
 public:
  virtual ~S3UploadAPIV2() = default;
  virtual Result<FileMetadata> CreateFile(S3CreateFileInputV2& in) = 0;
  virtual Result<S3MultipartUpload> CreateMultipartUpload(const std::string& hash) = 0;
  virtual Result<S3UploadPartParam> CreateUploadPartParam(const S3MultipartUpload& upload, int64_t partNumber) = 0;
  virtual Result<S3BlockInfo> UploadBlock(const S3UploadPartParam& param, std::shared_ptr<Reader> body,
                                          int64_t length) = 0;
};

class S3LibraryUploadAPI {
 public:
  virtual ~S3LibraryUploadAPI() = default;
  virtual Result<FileMetadata> CreateFile(S3CreateFileInputV2& in) = 0;
  virtual Result<S3UploadPartParam> CreateUploadPartParam(const S3MultipartUpload& upload, int64_t partNumber) = 0;
  // Code 200000: the file exists now (IsMetadata). Code 404904: the
  // multipart upload to send the parts to.
  virtual Result<v3::FlushOrCreateMultipartUpload> FlushOrCreateMultipartUpload(
      const FlushOrCreateMultipartUploadInput& in) = 0;
  virtual Result<S3BlockInfo> UploadBlock(const S3UploadPartParam& param, std::shared_ptr<Reader> body,
                                          int64_t length) = 0;
};

}  // namespace orvane::sdk::v3
