// The service calls of the multipart route and the part upload to the object
// storage.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "libs/fmtv/fmtv.h"
#include "re2/re2.h"
#include "sdk/api/v3/upload.h"
#include "sdk/api/v3/v3_impl.h"
#include "sdk/digest.h"
#include "sdk/errors.h"

namespace orvane::sdk::v3 {

// Both kinds of etag failure wrap this one value, a part etag that is not hex and a final etag
// that does not match, so callers can test for it without reading the message.
const Error ErrS3EtagCheck = Error::Sentinel("etag check of a completed multipart upload failed");

// ---- records --------------------------------------------------------------------

std::string SignedRequestUrl(const std::string& endpoint, const std::string& uri, std::string_view apiEndpoint) {
  std::string url = endpoint + uri;
  std::string head = url.substr(0, 8);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.starts_with("http://") || head.starts_with("https://")) return url;
  // A storage host named without a scheme is reached the way the service
  // is: never in the clear when the service is not.
  auto api = ParseUrl(apiEndpoint);
  std::string scheme = api && (api->Scheme == "http" || api->Scheme == "https") ? api->Scheme : "https";
  return scheme + "://" + url;
}

void UseSignedHeaders(Request& r, const std::vector<S3Header>& headers) {
  // Whatever the session put on the request is dropped, so it goes out with the headers of the
  // signed list. The one exception is the User-Agent, taken from the session when the list has
  // none.
  r.Headers.clear();
  bool hasAgent = false;
  for (const S3Header& h : headers) {
    r.Headers[h.K] = h.V;
    hasAgent = hasAgent || CanonicalHeaderKey(h.K) == "User-Agent";
  }
  if (hasAgent) return;
  for (const auto& [k, v] : r.Session.HttpHeader) {
    // Names are compared in canonical form, so "user-agent" counts too, but the header is stored
    // under the session's own spelling.
    if (CanonicalHeaderKey(k) == "User-Agent") r.Headers[k] = v;
  }
}

std::map<std::string, std::string> HeaderMap(const std::vector<S3Header>& headers) {
  std::map<std::string, std::string> out;
  // When a name occurs twice, the later value wins.
  for (const S3Header& h : headers) out[h.K] = h.V;
  return out;
}

void SortBlocks(S3BlockInfoSlice& blocks) {
  // Ascending part order matters beyond the request: judgeEtag joins the part etags in slice
  // order, and another order gives another digest. The stable sort keeps parts with equal numbers
  // in the order they came.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const S3BlockInfo& a, const S3BlockInfo& b) { return a.PartNumber < b.PartNumber; });
}

void to_json(Json& j, const S3CreateFileInput& in) {
  j = Json::object();
  j["ParentId"] = in.ParentId;
  j["FileName"] = in.FileName;
  j["Bucket"] = in.Bucket;
  j["ObjectKey"] = in.ObjectKey;
  j["Hash"] = in.Hash;
  j["FileSize"] = in.FileSize;
  j["ETag"] = in.ETag;
  // Zero means no time was given, so the key is left out instead of sending 0. The other keys are
  // written even when empty.
  if (in.SetLastModifyTime != 0) j["SetLastModifyTime"] = in.SetLastModifyTime;
  j["Overwrite"] = in.Overwrite;
  j["Nx"] = in.Nx;
}

void to_json(Json& j, const FlushOrCreateMultipartUploadInput& in) {
  j = Json::object();
  j["FileName"] = in.FileName;
  j["ParentId"] = in.ParentId;
  j["Overwrite"] = in.Overwrite;
  j["Hash"] = in.Hash;
  if (in.SetLastModifyTime != 0) j["SetLastModifyTime"] = in.SetLastModifyTime;
}

void from_json(const Json& j, FlushOrCreateMultipartUpload& out) {
  // The reply is one flat object, so both base readers run over the same j and pick out their own
  // keys.
  from_json(j, static_cast<S3MultipartUpload&>(out));
  from_json(j, static_cast<FileMetadata&>(out));
  jsonx::Take(j, "IsMetadata", out.IsMetadata);
}

void to_json(Json& j, const FlushOrCreateMultipartUpload& in) {
  to_json(j, static_cast<const S3MultipartUpload&>(in));
  Json meta;
  to_json(meta, static_cast<const FileMetadata&>(in));
  // The file's fields are merged into the object the upload part has just written. If both had a
  // key of the same name, the file's value would replace the upload's.
  for (auto& [k, v] : meta.items()) j[k] = v;
  j["IsMetadata"] = in.IsMetadata;
}

// ---- the ETag check ----------------------------------------------------------------

namespace {

std::string stripQuotes(std::string s) {
  // Removes quotes everywhere in the text, not just the outer pair.
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  return s;
}

// Turns pairs of hex digits of either case into bytes: "4a" gives 4 * 16 + 10 = 74. An odd length
// or any other character gives nullopt; an empty text gives an empty string, not a failure.
std::optional<std::string> hexDecode(const std::string& s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (char c : {s[i], s[i + 1]}) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A part ETag without "-" must be a hex digest. Checked before the
// completion is sent, so that an unusable part never completes an object.
Error checkPartEtags(const S3BlockInfoSlice& blocks) {
  for (const S3BlockInfo& b : blocks) {
    // An etag with a dash is not a plain digest, so it is not held to the hex rule; judgeEtag
    // later joins it as text.
    if (b.ETag.find('-') != std::string::npos) continue;
    if (!hexDecode(stripQuotes(b.ETag))) {
      return Error::WrapWithMessage(ErrS3EtagCheck,
                                    libs::Sprintf("when complete multipart upload, find bad etag: %v", b.ETag));
    }
  }
  return {};
}

}  // namespace

namespace {

// A set err rejects the upload. With no err, unchecked tells an etag of unknown form from one that
// matched. An empty final etag also yields the default verdict, so it is accepted without the
// flag.
struct etagVerdict {
  Error err;
  bool unchecked = false;  // passed without matching any known form
};

// Compares the storage's final etag with values worked out from the parts. The blocks must already
// be in part order, and the outer quotes of the final etag are ignored.
etagVerdict judgeEtag(const std::string& finalEtag, const S3BlockInfoSlice& blocks) {
  std::string final = finalEtag;
  while (!final.empty() && final.front() == '"') final.erase(0, 1);
  while (!final.empty() && final.back() == '"') final.pop_back();
  if (final.empty()) return {};
  // The loop below dereferences hexDecode without a test, which is valid only because a part that
  // does not decode has returned here.
  if (Error e = checkPartEtags(blocks)) return {e};

  // digests collects the decoded bytes of the part etags, and texts collects the etags exactly as
  // stored.
  std::string digests, texts;
  for (const S3BlockInfo& b : blocks) {
    if (b.ETag.find('-') != std::string::npos) {
      digests += b.ETag;
    } else {
      digests += *hexDecode(stripQuotes(b.ETag));
    }
    texts += b.ETag;
  }
  std::string n = std::to_string(blocks.size());
  // For three parts with MD5 etags this hashes 3 * 16 = 48 bytes and appends "-3".
  std::string fromDigests = Md5Hex(digests) + "-" + n;
  std::string fromTexts = Md5Hex(texts);
  std::string got = lower(final);
  // Three forms count as a match: the MD5 of the joined bytes with the part count, the MD5 of the
  // joined texts with the count, and a dash followed by the MD5 of the texts. The final etag was
  // lowered first, so upper-case hex matches as well.
  if (got == fromDigests || got == fromTexts + "-" + n || got == "-" + fromTexts) return {};

  // An ETag in the multipart form with the right part count is the storage
  // saying which parts it joined: a different digest means the object is not
  // the parts that were sent. Any other form (a storage that computes its
  // ETag in its own way) cannot be checked and is let through.
  static const re2::RE2 kMultipart("([0-9a-f]{32})-([0-9]+)");
  std::string count;
  // The null pointer skips the first group and only the count is captured. With three parts, 32
  // hex digits and "-3" that matched nothing above is an error; the same digits with "-2" fall
  // through and are accepted as unchecked.
  if (re2::RE2::FullMatch(got, kMultipart, static_cast<void*>(nullptr), &count) && count == n) {
    return {Error::WrapWithMessage(ErrS3EtagCheck,
                                   libs::Sprintf("when complete multipart upload, etag mismatch: storage %v, parts %v",
                                                 got, fromDigests))};
  }
  return {Error(), true};
}

}  // namespace

// Gives just the error of the verdict, so an etag that could not be checked looks the same as a
// match here. CompleteMultipartUpload calls judgeEtag itself because it logs that case.
Error verifyEtag(const std::string& finalEtag, const S3BlockInfoSlice& blocks) {
  return judgeEtag(finalEtag, blocks).err;
}

// ---- calls -----------------------------------------------------------------------

namespace {

// A JSON body built by hand (key order and a value that is JSON text).
struct jsonBody {
  Json j;
};
// Writes the prepared object unchanged, which lets a body built by hand go through Param like the
// typed inputs.
inline void to_json(Json& out, const jsonBody& b) { out = b.j; }

// Envelope rule of the route: 200000 or an empty envelope is no error.
template <typename T>
Result<Reply<T>> signedReply(v3Impl& api, const Context& ctx, const std::string& path, int bodyType,
                             std::shared_ptr<Parameter> in) {
  // The request writes into this local through Output(out), so it has to live until Send returns.
  // Only an error from Send fails here; callers still have to judge the envelope themselves.
  Reply<T> out;
  Request r =
      newNoSignRequest(api.Snapshot(), HttpOperation{ctx, "POST", path, bodyType}, std::move(in), Output(out));
  // The request is built without a signature handler and gets one here, so these posts are signed.
  // UploadBlock leaves it unset, as its headers arrive already signed.
  r.SignHandle = DefaultSignHandle;
  if (Error e = r.Send()) return Fail(e);
  return out;
}

// The calls build on each other: CreateMultipartUpload yields the bucket, key and upload id,
// CreateUploadPartParam turns them into a signed request for one part, UploadBlock sends that part
// and returns its etag, CompleteMultipartUpload joins the parts, and CreateFile records the object
// as a file. No upload state is kept here, so the caller carries it from call to call.
class s3UploadAPIImpl : public S3UploadAPI {
 public:
  s3UploadAPIImpl(Context ctx, std::shared_ptr<v3Impl> api, std::string prefix)
      : ctx_(std::move(ctx)), api_(std::move(api)), apiPrefix_(std::move(prefix)) {}

  Result<S3MultipartUpload> CreateMultipartUpload(const std::string& hash) override {
    QueryParams q;
    q.AddText("Hash", hash);
    auto out = signedReply<S3MultipartUpload>(*api_, ctx_, apiPrefix_ + "/create-multipart-upload", BodyTypeForm,
                                              Param(q));
    if (!out) return Fail(out.error());
    // Without an upload id every part would go nowhere.
    if (Error e = out->Check(true)) return Fail(e);
    return out->Content;
  }

  Result<S3UploadPartParam> CreateUploadPartParam(const S3MultipartUpload& up, int64_t partNumber) override {
    QueryParams q;
    q.AddText("Bucket", up.Bucket).AddText("ObjectKey", up.ObjectKey).AddText("UploadId", up.UploadId);
    q.Add("UploadNum", partNumber);
    auto out =
        signedReply<S3UploadPartParam>(*api_, ctx_, apiPrefix_ + "/upload-part-param", BodyTypeForm, Param(q));
    if (!out) return Fail(out.error());
    if (Error e = out->Check(true)) return Fail(e);
    // The number asked for replaces whatever the reply says, so the block that UploadBlock returns
    // carries the caller's numbering.
    out->Content.PartNumber = partNumber;
    return out->Content;
  }

  Result<S3BlockInfo> UploadBlock(const S3UploadPartParam& p, std::shared_ptr<Reader> body, int64_t length) override {
    // One snapshot serves both the path and the request, so a session change in between cannot mix
    // two endpoints.
    Session s = api_->Snapshot();
    Request r = newNoSignRequest(s, HttpOperation{ctx_, p.GetMethod(), p.GetPath(s.Endpoint), BodyTypeStream},
                                 body ? Param(streamBody{body}) : nullptr, nullptr);
    UseSignedHeaders(r, p.Headers);
    for (auto it = r.Headers.begin(); it != r.Headers.end();) {
      // Drops the header in any spelling. Otherwise a "content-length" from the signed list would
      // stay next to the one set below. erase returns the next position, which keeps the loop
      // valid.
      it = strcasecmp(it->first.c_str(), "Content-Length") == 0 ? r.Headers.erase(it) : std::next(it);
    }
    // Without a body the length is 0, whatever the caller passed.
    r.Headers["Content-Length"] = std::to_string(body ? length : 0);
    if (Error e = r.Send()) return Fail(e);
    std::string etag;
    for (const auto& [k, v] : r.HttpResponse->Header) {
      if (lower(k) == "etag") {
        etag = stripQuotes(v);
        break;
      }
    }
    // Completion needs an etag for each part, so a part without one counts as failed even though
    // the request went through. A value made only of quotes ends up here too.
    if (etag.empty()) return Fail("no etag found after uploading a block");
    return S3BlockInfo{etag, p.PartNumber};
  }

  Result<S3CompleteMultipart> CompleteMultipartUpload(S3CompleteMultipartUploadInput& in) override {
    // Reorders the caller's own list, before it is encoded into Parts and before the etag is
    // worked out from it.
    SortBlocks(in.Blocks);
    // The built-in check runs only when verification is on and the caller brought no function of
    // their own. With VerifyETag off, neither is used.
    bool builtin = in.VerifyETag && !in.UserProvideEtagVerifyFunc;
    if (builtin) {
      if (Error e = checkPartEtags(in.Blocks)) return Fail(e);
    }
    QueryParams q;
    q.AddText("Bucket", in.Bucket).AddText("ObjectKey", in.ObjectKey).AddText("UploadId", in.UploadId);
    // The list travels as JSON text inside a single form field.
    q.AddText("Parts", EncodeJson(Json(in.Blocks)));
    auto out = signedReply<S3CompleteMultipart>(*api_, ctx_, apiPrefix_ + "/complete-multipart-upload",
                                                BodyTypeForm, Param(q));
    if (!out) return Fail(out.error());
    // An empty reply has completed nothing: passing it on would drop the
    // upload's resume state and create a file from an empty bucket and key.
    if (Error e = out->Check(true)) return Fail(e);
    if (out->Content.Bucket.empty() || out->Content.ObjectKey.empty()) {
      return Fail(NewNetworkError(kMissingResult, Error()));
    }
    Error check;
    // By now the service has already answered the completion, so a failure from here on rejects
    // the result but does not undo it.
    if (in.UserProvideEtagVerifyFunc && in.VerifyETag) {
      check = in.UserProvideEtagVerifyFunc(out->Content.ETag, in.Blocks);
    } else if (builtin) {
      etagVerdict v = judgeEtag(out->Content.ETag, in.Blocks);
      if (v.unchecked) {
        api_->logger().Warningf("complete multipart upload: etag %v of %v parts cannot be checked, accepted",
                                out->Content.ETag, in.Blocks.size());
      }
      check = v.err;
    }
    if (check) return Fail(check);
    return out->Content;
  }

  Result<FileMetadata> CreateFile(const S3CreateFileInput& in) override {
    auto out = signedReply<FileMetadata>(*api_, ctx_, apiPrefix_ + "/create-file", BodyTypeJson, Param(in));
    if (!out) return Fail(out.error());
    if (Error e = out->Check(true)) return Fail(e);
    // A successful envelope alone is not enough: the record must also pass as a created file
    // before it is returned.
    if (Error e = RequireCreatedFile(out->Content)) return Fail(e);
    return out->Content;
  }

 private:
  // The V2 class sends requests of its own with the context, API handle and prefix held here.
  friend class s3UploadAPIV2Impl;
  Context ctx_;
  std::shared_ptr<v3Impl> api_;
  std::string apiPrefix_;
};

// One class serves two interfaces, and each override answers for both where they share a method.
// The first three calls are passed on to impl_; the flush call and the V2 CreateFile go to paths
// of their own under the same prefix.
class s3UploadAPIV2Impl : public S3UploadAPIV2, public S3LibraryUploadAPI {
 public:
  explicit s3UploadAPIV2Impl(s3UploadAPIImpl impl) : impl_(std::move(impl)) {}

  Result<S3MultipartUpload> CreateMultipartUpload(const std::string& hash) override {
    return impl_.CreateMultipartUpload(hash);
  }
  Result<S3UploadPartParam> CreateUploadPartParam(const S3MultipartUpload& up, int64_t partNumber) override {
    return impl_.CreateUploadPartParam(up, partNumber);
  }
  Result<S3BlockInfo> UploadBlock(const S3UploadPartParam& p, std::shared_ptr<Reader> body, int64_t length) override {
    return impl_.UploadBlock(p, std::move(body), length);
  }

  Result<v3::FlushOrCreateMultipartUpload> FlushOrCreateMultipartUpload(
      const FlushOrCreateMultipartUploadInput& in) override {
    auto out = signedReply<v3::FlushOrCreateMultipartUpload>(
        *impl_.api_, impl_.ctx_, impl_.apiPrefix_ + "/flush-create-multipart-upload", BodyTypeJson, Param(in));
    if (!out) return Fail(out.error());
    if (out->Code == 200000) {
      if (Error e = out->Check(true)) return Fail(e);
      // Set here rather than taken from the reply, so with code 200000 the caller can rely on the
      // flag to know that the content is a file.
      out->Content.IsMetadata = true;
      return out->Content;
    }
    // This code is a result, not a failure, so it has to be tested before Err(). The content is
    // returned as decoded, without a Check and with IsMetadata as the reply left it.
    if (out->Code == 404904) return out->Content;
    if (Error e = out->Err()) return Fail(e);
    // An empty envelope names neither a file nor an upload to send to.
    return Fail(NewNetworkError(kMissingResult, Error()));
  }

  Result<FileMetadata> CreateFile(S3CreateFileInputV2& in) override {
    // Sorts the caller's parts in place so that they are sent in ascending order.
    SortBlocks(in.Parts);
    Json j = Json::object();
    j["FileName"] = in.FileName;
    j["ParentId"] = in.ParentId;
    j["Overwrite"] = in.Overwrite;
    j["Hash"] = in.Hash;
    j["FileSize"] = in.FileSize;
    j["Bucket"] = in.Bucket;
    j["ObjectKey"] = in.ObjectKey;
    j["UploadId"] = in.UploadId;
    // Parts is a string that holds JSON, not a nested array, so it is encoded once here and again
    // with the whole body.
    j["Parts"] = EncodeJson(Json(in.Parts));
    j["SelectMetadata"] = 1;
    if (in.SetLastModifyTime != 0) j["SetLastModifyTime"] = in.SetLastModifyTime;
    auto out = signedReply<FileMetadataV2>(*impl_.api_, impl_.ctx_, impl_.apiPrefix_ + "/create-file-v2",
                                           BodyTypeJson, Param(jsonBody{std::move(j)}));
    if (!out) return Fail(out.error());
    // A reply without the record would pass an empty file for the new one.
    if (Error e = out->Check(true)) return Fail(e);
    // The short record becomes a full one with an empty hash and a parent of -1, so callers who
    // need these must take them from their own input.
    FileMetadata created = out->Content.To();
    if (Error e = RequireCreatedFile(created)) return Fail(e);
    return created;
  }

 private:
  s3UploadAPIImpl impl_;
};

}  // namespace

std::shared_ptr<S3UploadAPI> v3Impl::NewS3UploadAPI(const Context& ctx) {
  // shared_from_this needs the v3Impl to be owned by a shared_ptr already. The returned object
  // then keeps it alive, even after the caller has let go of it.
  return std::make_shared<s3UploadAPIImpl>(ctx, shared_from_this(), "/oss");
}

std::shared_ptr<S3UploadAPIV2> v3Impl::NewS3UploadAPIV2(const Context& ctx) {
  return std::make_shared<s3UploadAPIV2Impl>(s3UploadAPIImpl(ctx, shared_from_this(), "/oss"));
}

std::shared_ptr<S3LibraryUploadAPI> v3Impl::NewS3LibraryUploadAPI(const Context& ctx) {
  // Same class as the V2 route, with only the prefix changed: CreateFile posts to
  // "/library/upload-file/create-file-v2" instead of "/oss/create-file-v2".
  return std::make_shared<s3UploadAPIV2Impl>(s3UploadAPIImpl(ctx, shared_from_this(), "/library/upload-file"));
}

}  // namespace orvane::sdk::v3
