/*
 * Talks to an S3-style store over plain HTTP, signing each request in its query string with AWS
 * Signature Version 4. Presign turns a method, key and query into a signed path, and the bucket,
 * upload and object calls each send that path through a short-lived client of their own. Replies
 * are read by plain text search for single XML elements, and failures come back as errors carrying
 * the start of the reply.
 */
#include "testing/fakecloud/s3_backend.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "testing/fakecloud/util.h"

namespace orvane::fakecloud {

namespace {

// Finds the first element with exactly this opening tag, without attributes. A missing element and
// an empty one both give "", so callers can't tell them apart.
std::string elementText(const std::string& xml, const std::string& name) {
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return {};
  size_t start = open + name.size() + 2;
  size_t close = xml.find("</" + name + ">", start);
  if (close == std::string::npos) return {};
  std::string text = xml.substr(start, close - start);
  // The ETag comes quoted, as an entity or as the character.
  for (const char* q : {"&quot;", "&#34;"}) {
    // The replacement holds neither entity, so the loop ends. The quotes stay: &quot;ab&quot;
    // becomes "ab" with its quote characters.
    for (size_t p; (p = text.find(q)) != std::string::npos;) text.replace(p, std::string(q).size(), "\"");
  }
  return text;
}

// Without a response there is no status or body to read, so the transport error is reported
// instead.
Error httpFailure(const char* what, const httplib::Result& r) {
  if (!r) return Error(std::string(what) + ": " + httplib::to_string(r.error()));
  return Error(std::string(what) + ": HTTP " + std::to_string(r->status) + ": " + r->body.substr(0, 300));
}

}  // namespace

// Returns the raw digest bytes, not hex, since Presign feeds them back in as the next key.
std::string hmacSha256(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string awsEscape(const std::string& s, bool path) { return percentEscape(s, path ? "-_.~/" : "-_.~"); }

std::string S3Client::Endpoint() const { return "http://" + b_.Host + ":" + std::to_string(b_.Port); }

std::string S3Client::Presign(const std::string& method, const std::string& key,
                              std::vector<std::pair<std::string, std::string>> query, int expires) const {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char amzDate[32], date[16];
  std::strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::string scope = std::string(date) + "/" + b_.Region + "/s3/aws4_request";
  std::string host = b_.Host + ":" + std::to_string(b_.Port);

  query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  query.emplace_back("X-Amz-Credential", b_.AccessKey + "/" + scope);
  query.emplace_back("X-Amz-Date", amzDate);
  query.emplace_back("X-Amz-Expires", std::to_string(expires));
  query.emplace_back("X-Amz-SignedHeaders", "host");
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : query) enc.emplace_back(awsEscape(k, false), awsEscape(v, false));
  // Signature Version 4 orders parameters by their escaped form, so escaping comes before sorting.
  std::sort(enc.begin(), enc.end());
  std::string canonicalQuery;
  for (const auto& [k, v] : enc) canonicalQuery += (canonicalQuery.empty() ? "" : "&") + k + "=" + v;

  std::string uri = "/" + awsEscape(b_.Bucket, false) + (key.empty() ? "" : "/" + awsEscape(key, true));
  // The host is the one signed header, so a request must go to this host and port. The body is
  // left out of the signature, which lets a URL be signed before its content is known.
  std::string canonical =
      method + "\n" + uri + "\n" + canonicalQuery + "\nhost:" + host + "\n\nhost\nUNSIGNED-PAYLOAD";
  std::string toSign = std::string("AWS4-HMAC-SHA256\n") + amzDate + "\n" + scope + "\n" + sha256Hex(canonical);
  // Each step's output keys the next, tying the signing key to one day, region and service.
  std::string k = hmacSha256("AWS4" + b_.SecretKey, date);
  k = hmacSha256(k, b_.Region);
  k = hmacSha256(k, "s3");
  k = hmacSha256(k, "aws4_request");
  std::string sig = hmacSha256(k, toSign);
  return uri + "?" + canonicalQuery + "&X-Amz-Signature=" +
         hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

Error S3Client::CreateBucket() const {
  httplib::Client cli(b_.Host, b_.Port);
  // The path is escaped already; escaping again would turn %2F into %252F and break the signature.
  cli.set_url_encode(false);
  auto r = cli.Put(Presign("PUT", "", {}), "", "application/octet-stream");
  // 409 counts as success, so a bucket that already exists is no failure.
  if (!r || (r->status != 200 && r->status != 409)) return httpFailure("create bucket", r);
  return {};
}

Result<std::string> S3Client::CreateMultipartUpload(const std::string& key) const {
  httplib::Client cli(b_.Host, b_.Port);
  cli.set_url_encode(false);
  auto r = cli.Post(Presign("POST", key, {{"uploads", ""}}), "", "application/octet-stream");
  if (!r || r->status != 200) return Fail(httpFailure("create multipart upload", r));
  std::string id = elementText(r->body, "UploadId");
  if (id.empty()) return Fail("create multipart upload: no UploadId in " + r->body.substr(0, 300));
  return id;
}

Result<std::string> S3Client::CompleteMultipartUpload(
    const std::string& key, const std::string& uploadId,
    const std::vector<std::pair<int64_t, std::string>>& parts) const {
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& [n, etag] : parts) {
    // Quotes are added here, so the ETags in `parts` must come without them.
    xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"" + etag + "\"</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  httplib::Client cli(b_.Host, b_.Port);
  cli.set_url_encode(false);
  auto r = cli.Post(Presign("POST", key, {{"uploadId", uploadId}}), xml, "application/xml");
  // S3 can send status 200 and still report a failure in the body, so the body is searched too.
  if (!r || r->status != 200 || r->body.find("<Error>") != std::string::npos) {
    return Fail(httpFailure("complete multipart upload", r));
  }
  return elementText(r->body, "ETag");
}

Result<std::string> S3Client::GetObject(const std::string& key) const {
  httplib::Client cli(b_.Host, b_.Port);
  cli.set_url_encode(false);
  auto r = cli.Get(Presign("GET", key, {}));
  if (!r || r->status != 200) return Fail(httpFailure("get object", r));
  return r->body;
}

}  // namespace orvane::fakecloud
