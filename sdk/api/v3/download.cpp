#include "sdk/api/v3/download.h"

#include <charconv>

#include "libs/fmtv/fmtv.h"
#include "sdk/api/v3/v3_impl.h"
#include "sdk/request.h"

namespace orvane::sdk::v3 {

namespace {

// The query of a download; Policy is already escaped once (the query writer
// escapes it again on the wire).
struct downloadFileOp {
  int64_t FileId = 0;
  int64_t VersionId = 0;
  std::string Policy;
};
ORVANE_QUERY(downloadFileOp, FileId, VersionId, Policy)

int64_t contentLength(const Request& r) {
  if (!r.HttpResponse) return -1;
  std::string v = HeaderValue(r.HttpResponse->Header, "Content-Length");
  if (v.empty()) return -1;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

// The body of a download with nothing left to fetch.
class emptyBody : public ReadCloser {
 public:
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  Error Close() override { return {}; }
};

// The bundle's list as a JSON body whatever method the service prescribes:
// a GET gets no query from it (a record without a query form must never
// reach the query writer on the service's say-so).
class bundleBody : public Parameter {
 public:
  explicit bundleBody(const BundleDownloadInput& in) : in_(in) {}
  QueryParams Query() const override { return {}; }
  Result<std::string> JsonText() const override { return EncodeJson(Json(in_)); }

 private:
  BundleDownloadInput in_;
};

}  // namespace

Result<std::optional<std::string>> DownloadRange(int64_t start, int64_t end) {
  if (start < 0) return std::optional<std::string>();
  // Nothing is left to fetch. Asking storage for "bytes=<size>-" would only
  // earn a 416, so a caller that has every byte gets an empty body instead.
  if (start > 0 && end == start - 1) return std::optional<std::string>(std::string());
  // Any end before the start is refused, "bytes=10-0" included: storage
  // would answer it with the whole file, silently appended to the bytes the
  // caller already has.
  if (end >= 0 && end < start) return Fail(libs::Sprintf("wronge http range: %v-%v", start, end));
  if (end >= 0) return std::optional<std::string>(libs::Sprintf("bytes=%v-%v", start, end));
  if (start > 0) return std::optional<std::string>(libs::Sprintf("bytes=%v-", start));
  return std::optional<std::string>();
}

Result<DownloadOutput> v3Impl::download(const Context& ctx, const DownloadInput& in, bool library) {
  auto range = DownloadRange(in.RangeStart, in.RangeEnd);
  if (!range) return Fail(range.error());
  if (*range && (*range)->empty()) {
    DownloadOutput out;
    out.Body = std::make_shared<emptyBody>();
    out.ContentLength = 0;
    return out;
  }

  DownloadOutput out;
  Session s = session_.Snapshot();
  Request r = newNoSignRequest(s, HttpOperation{ctx, "GET", library ? "/library/download/file" : "/download/file"},
                               nullptr, Output(out));
  r.Parameter = Param(downloadFileOp{in.FileId, in.VersionId, DownloadPolicyParam(s, r.Clock->Now())});
  r.SignHandle = DownloadSignHandle;
  r.UnmarshalResponse = DownloadUnmarshal;
  // The service may send the download on to its storage.
  r.Redirects = RedirectPolicy::AnyHost;
  if (*range) {
    // A ranged library download carries "Range" alone: the library storage
    // takes no other header of ours.
    if (library) r.Headers.clear();
    r.Headers["Range"] = **range;
  }
  if (Error e = r.Send()) {
    logger_.Warningf("fail to download '%v' of version '%v': %v", in.FileId, in.VersionId, e);
    return Fail(e);
  }
  out.ContentLength = contentLength(r);
  if (Error e = out.Err()) {
    if (out.Body) out.Body->Close();
    return Fail(e);
  }
  return out;
}

Result<DownloadOutput> v3Impl::Download(const Context& ctx, const DownloadInput& in) {
  return download(ctx, in, false);
}

Result<DownloadOutput> v3Impl::LibraryDownload(const Context& ctx, const DownloadInput& in) {
  return download(ctx, in, true);
}

std::shared_ptr<BundleDownloadAPI> v3Impl::NewBundleDownloadAPI(const Context& ctx) {
  return std::make_shared<bundleDownloadAPI>(ctx, shared_from_this());
}

// ---- bundle download ------------------------------------------------------

Result<BundleDownloadParam> bundleDownloadAPI::createBundleDownload(const std::vector<BundleDownloadItem>& items) {
  Reply<BundleDownloadParam> out;
  Error e = c_->GenerateApi(HttpOperation{ctx_, "POST", "/oss/s3-extension-batch-download", BodyTypeJson},
                            Param(BundleDownloadInput{items}), Output(out));
  if (e) return Fail(e);
  if (out.IsOK() || out.IsEmpty()) return std::move(out.Content);
  return Fail(out.Err());
}

Result<DownloadOutput> bundleDownloadAPI::Download(const BundleDownloadInput& in) {
  auto param = createBundleDownload(in.FileList);
  if (!param) return Fail(param.error());
  // An empty signed request names nothing to fetch.
  if (param->Method.empty() || param->Uri.empty()) return Fail(NewNetworkError(kMissingResult, Error()));
  Session s = c_->Snapshot();
  auto url = replaceStorageExtensionHost(s, param->GetPath(s.Endpoint));
  if (!url) return Fail(url.error());

  DownloadOutput out;
  Request r = newNoSignRequest(s, HttpOperation{ctx_, param->GetMethod(), *url, BodyTypeJson},
                               std::make_shared<bundleBody>(in), Output(out));
  UseSignedHeaders(r, param->Headers);
  r.UnmarshalResponse = DownloadUnmarshal;
  r.Redirects = RedirectPolicy::AnyHost;
  if (Error e = r.Send()) return Fail(e);
  out.ContentLength = contentLength(r);
  return out;
}

Result<std::vector<FileObjectInfo>> bundleDownloadAPI::QueryFileObjectInfo(const std::vector<int64_t>& fileIds) {
  return c_->FileObjectInfo(ctx_, fileIds);
}

}  // namespace orvane::sdk::v3
