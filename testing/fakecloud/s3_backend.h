// A client of a real S3 implementation (moto in the tests) for the fake
// service's multipart calls: the fake opens and completes multipart uploads
// there and hands the SDK pre-signed part URLs, so the parts travel from the
// client straight to the object store, as they do in production.
//
// Every request is signed with AWS Signature Version 4 in its query form
// (pre-signed), written here from the published algorithm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/core/error.h"

namespace orvane::fakecloud {

struct S3Backend {
  std::string Host;  // "127.0.0.1"
  int Port = 0;
  std::string Region = "us-east-1";
  std::string AccessKey = "testing";
  std::string SecretKey = "testing";
  std::string Bucket = "orvane-test";
};

class S3Client {
 public:
  explicit S3Client(S3Backend b) : b_(std::move(b)) {}
  const S3Backend& backend() const { return b_; }
  // "http://host:port"
  std::string Endpoint() const;

  // A pre-signed URL path with query ("/bucket/key?...") for `method`.
  std::string Presign(const std::string& method, const std::string& key,
                      std::vector<std::pair<std::string, std::string>> query, int expires = 900) const;

  Error CreateBucket() const;
  Result<std::string> CreateMultipartUpload(const std::string& key) const;  // the upload id
  // Parts as {part number, ETag}; the object's ETag.
  Result<std::string> CompleteMultipartUpload(const std::string& key, const std::string& uploadId,
                                              const std::vector<std::pair<int64_t, std::string>>& parts) const;
  Result<std::string> GetObject(const std::string& key) const;

 private:
  S3Backend b_;
};

// SigV4 pieces, exposed for a known-answer test.
std::string sha256Hex(const std::string& data);
std::string hmacSha256(const std::string& key, const std::string& data);
// RFC 3986 escaping of SigV4: unreserved bytes kept, "/" kept when `path`.
std::string awsEscape(const std::string& s, bool path);

}  // namespace orvane::fakecloud
