// The upload endpoints of the fake service.
//
// Every road puts its bytes into the service's content store, and every
// content hash must be the account's hash method's digest of those bytes.
//
// - "/upload/flash": the instant upload, answered from the content store
//   (contents arrive there through the other uploads or AddContent).
// - "/upload/file": the form upload, read by the server's own multipart
//   parser, checked against the announced size and hash.
// - the multipart route under "/oss" and "/library/upload-file": open an
//   upload, sign a part, complete, create the file (also in one step from the
//   parts, and flush-or-create from known content).
// - "/s3/part": the object storage's part target. It keeps each body on disk and
//   answers its ETag as the quoted MD5, or with none, or with text that is no
//   digest, as a test asks. Parts that come in order are joined into the
//   object while the upload goes on (PartAssembler), so completing it costs
//   about what a single upload of the bytes costs.
// - "/oss/s3-extension-delegate-multipart-upload" and the storage extension
//   behind it, which answers in XML: it takes the delegated parts from the
//   source object (part n is the n-th slice of PartSize bytes), completes the
//   target upload with them and the parts the client sent, and checks the
//   result against FileSize and NewHash.
//
// With UseS3Backend the multipart calls run against a real S3
// implementation instead, and the part requests the client gets are
// pre-signed URLs of that store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/json.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/part_assembler.h"
#include "testing/fakecloud/s3_backend.h"
#include "testing/fakecloud/service.h"

namespace orvane::fakecloud {

// The flush-or-create answer "no such content: send the parts".
inline constexpr int32_t kCodeFlushMiss = 404904;

enum class PartEtag { QuotedMd5, BareMd5, None, BadText };

class Uploads {
 public:
  static constexpr const char* kPartPath = "/s3/part";
  static constexpr const char* kDelegatePath = "/nimbora-storage-extension/delegate/run";

  Uploads(FakeCloud& cloud, Service& service);

  // Content the service holds under `hash`.
  void AddContent(const std::string& hash, std::string bytes) { service_.AddContent(hash, std::move(bytes)); }
  bool HasContent(const std::string& hash) const { return service_.Content(hash) != nullptr; }
  // Every instant upload fails with this service code (0: normal answers).
  void SetFlashFailure(int32_t code);
  void SetPartEtag(PartEtag mode);
  // The completion answers this ETag instead of the one it computes.
  void SetFinalEtag(std::optional<std::string> etag);
  // The storage extension answers with this XML reply and status instead of
  // doing the work.
  void SetDelegateReply(int status, std::string xml);
  Error UseS3Backend(S3Backend backend);
  // Part requests name this endpoint instead of the fake's own (a dead
  // address makes every part fail in the network).
  void SetPartEndpoint(std::string endpoint);

  // Bodies of the parts received for an upload, by part number, in arrival
  // order (a part sent twice appears twice).
  std::vector<std::pair<int64_t, std::string>> PartBodies(const std::string& uploadId) const;
  // Forgets every multipart upload that is not completed, as a restarted
  // service does: from now on their part requests and their completion are
  // bad requests (400000 "ObjectKey", "UploadId and ObjectKey"), and their
  // parts "NoSuchUpload".
  void ForgetOpenUploads();
  // The uploads opened so far, oldest first.
  std::vector<std::string> UploadIds() const;
  // A completed object (from the S3 backend when one is used).
  Result<std::string> Object(const std::string& key) const;
  std::vector<Json> DelegateBodies() const;

 private:
  // A part body on disk with its MD5.
  struct PartFile {
    std::string Path;
    std::string Md5;
  };
  struct Upload {
    std::string Key;
    std::string Hash;
    std::string S3UploadId;  // the backend's id
    std::map<int64_t, PartFile> Parts;
    bool Completed = false;
  };

  Reply flash(const Call& c);
  Reply form(const Call& c);
  Reply createUpload(const Call& c);
  Reply partParam(const Call& c);
  Reply part(const Call& c);
  // The tap of a part's body that joins it into its object as it arrives,
  // or none.
  std::shared_ptr<BodyTap> tapPart(const Call& c);
  Reply complete(const Call& c);
  Reply createFile(const Call& c);
  Reply createFileV2(const Call& c);
  Reply flushOrCreate(const Call& c);
  Reply delegateSign(const Call& c);
  Reply delegateRun(const Call& c);

  Result<Json> openUpload(const std::string& hash);  // the S3MultipartUpload record
  // Joins the listed parts of an upload, checking each ETag, and stores the
  // object; its file. `hash` gets the object's hash by the account's method
  // when joining found it, else "".
  Result<std::string> join(const std::string& uploadId, const Json& parts, std::string* etag, std::string* hash);
  // Stores the content of a created file after checking `hash` and `size`
  // against the bytes of the file at `path` (its hash is `known`, or read
  // when that is ""); the failure reply, or nothing.
  std::optional<Reply> keep(const std::string& hash, int64_t size, const std::string& path,
                            const std::string& known = "");
  // Keeps a part body (a spooled file, moved) as a new part file; `md5` is
  // its MD5 when already known.
  Result<PartFile> storePart(const std::string& spooled, const std::string& md5);

  FakeCloud& cloud_;
  Service& service_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Upload> uploads_;         // by upload id
  std::vector<std::string> uploadOrder_;
  std::vector<std::tuple<std::string, int64_t, std::string>> partLog_;  // upload id, part, file
  int64_t nextPart_ = 1;
  int64_t nextUpload_ = 1;
  std::string runTag_;  // in every upload id and object key of this run
  int32_t flashFailure_ = 0;
  PartEtag partEtag_ = PartEtag::QuotedMd5;
  std::optional<std::string> finalEtag_;
  int delegateStatus_ = 200;
  std::string delegateXml_;
  std::vector<Json> delegateBodies_;
  std::unique_ptr<S3Client> s3_;
  std::string partEndpoint_;
  // Joins parts as they arrive; its own lock is taken after mu_. Last, so
  // that its thread ends before the rest goes.
  PartAssembler assembler_;
};

}  // namespace orvane::fakecloud
