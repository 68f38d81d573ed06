// Upload of one file: the tenant's policy, the instant upload by hash, then
// a resumable multipart upload to object storage ("Standard-Oss") or a form
// upload to the service's own storage ("Local").
#include <array>
#include <string_view>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/sync/backend/remote_fs_errors.h"
#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "internal/pkg/sync/errors.h"

namespace orvane::sync {

namespace {

// Object-storage answers after which a multipart upload cannot be used again.
constexpr std::array<std::string_view, 16> kSpentUploadCodes = {
    "AccessDenied",       "CredentialsNotSupported", "EntityTooSmall", "EntityTooLarge",
    "ExpiredToken",       "IncompleteBody",          "IllegalVersioningConfigurationException",
    "InvalidBucketName",  "InvalidBucketState",      "InvalidDigest",  "InvalidEncryptionAlgorithmError",
    "InvalidPart",        "InvalidRequest",          "InvalidToken",   "NoSuchBucket",
    "SignatureDoesNotMatch",
};

bool spentUpload(const Error& err) {
  if (!err) return false;
  if (remoteIsCanceledError(err) || remoteIsNetworkError(err)) return false;
  // A completed upload whose ETag did not check out is spent too: resuming
  // it would fail the same way on every later attempt.
  if (Is(err, sdk::v3::ErrS3EtagCheck)) return true;
  for (std::string_view code : kSpentUploadCodes) {
    if (err.Message().find(code) != std::string::npos) return true;
  }
  if (const sdk::SdkError* s = sdk::AsSdkError(err)) {
    if (const sdk::HttpError* h = s->Http(); h != nullptr && (h->HttpCode == 400 || h->HttpCode == 403)) return true;
  }
  return false;
}

// The service or its object storage no longer knows the multipart upload: it
// was joined already (a crash came between the join and our record of it), or
// the service forgot it. Every retry with the same upload id fails the same
// way, so only a fresh upload can succeed.
bool forgottenUpload(const Error& err) {
  if (!err || remoteIsCanceledError(err)) return false;
  for (std::string_view code : {"NoSuchUpload", "InvalidPart"}) {
    if (err.Message().find(code) != std::string::npos) return true;
  }
  const sdk::SdkError* s = As<sdk::SdkError>(err);
  if (s == nullptr) return false;
  if (const sdk::ServiceError* svc = s->Service()) {
    return svc->Code == 404010 || svc->Message.find("NoSuchUpload") != std::string::npos ||
           svc->Message.find("InvalidPart") != std::string::npos;
  }
  // Object storage answers a part of an unknown upload with 404.
  if (const sdk::HttpError* h = s->Http()) return h->HttpCode == 404;
  return false;
}

class bundlerUploadApi : public BundleUploadApi {
 public:
  explicit bundlerUploadApi(std::shared_ptr<sdk::v3::APIv3> api) : api_(std::move(api)) {}
  Result<std::vector<sdk::v3::FileMetadata>> BundleUpload(const Context& ctx,
                                                          const sdk::v3::BundleUploadInput& in) override {
    return api_->BundleUpload(ctx, in);
  }

 private:
  std::shared_ptr<sdk::v3::APIv3> api_;
};

}  // namespace

std::shared_ptr<BundleUploadApi> remoteFsImpl::BundlerUploadApi() { return std::make_shared<bundlerUploadApi>(api_); }

std::shared_ptr<sdk::v3::S3UploadAPI> remoteFsImpl::RawS3UploadAPI(const Context& ctx) {
  return api_->NewS3UploadAPI(ctx);
}

Result<structs::RemoteFileInfo> remoteFsImpl::Upload(const Context& ctx, const UploadInput& in) {
  if (Error e = config_.AllowUpload(in.Name, in.FileSize)) return Fail(e);
  const IOCallback& io = in.Callbacks.CallbackIO;

  if (!in.IsLibraryFile.Yes()) {
    sdk::v3::FileFlashInput flash;
    flash.Hash = in.Hash.String();
    flash.FileName = in.Name;
    flash.ParentId = in.RemoteParentFileId;
    flash.Overwrite = config_.FileOverwrite;
    flash.FileSize = in.FileSize;
    flash.Nx = config_.FileCreateIfNotExist;
    auto done = api_->FileFlash(ctx, flash);
    if (done) {
      if (io) io(in.FileSize, in.FileSize, in.FileSize);
      return createFromRawRemoteFileInfo(*done);
    }
    // Without room on the service a real upload fails the same way, only
    // after sending the data.
    if (remoteIsStorageInsufficientError(done.error())) return Fail(done.error());
  }

  auto reader = ReaderWithIOCallback(in.File, in.FileSize, io);
  Result<structs::RemoteFileInfo> out = Fail("no upload");
  if (storageType_ == kStorageStandardOss) {
    out = uploadToS3Storage(ctx, in, reader);
  } else if (storageType_ == kStorageLocal) {
    out = uploadToRemoteLocalStorage(ctx, in, reader);
  } else {
    AssertFail("storageType未设置");
  }
  if (!out) {
    if (remoteIsCanceledError(out.error())) return Fail(ErrCanceled);
    return Fail(plugins::Translate(out.error()));
  }
  if (in.IsLibraryFile.Yes()) out->IsLibraryFile = true;
  return out;
}

Result<structs::RemoteFileInfo> remoteFsImpl::uploadToRemoteLocalStorage(const Context& ctx, const UploadInput& in,
                                                                         std::shared_ptr<wrapFileImpl> reader) {
  sdk::v3::UploadInput up;
  up.Body = std::move(reader);
  up.Hash = in.Hash.String();
  up.FileName = in.Name;
  up.ParentPathID = in.RemoteParentFileId;
  up.FileSize = in.FileSize;
  up.Overwrite = true;
  auto raw = api_->Upload(ctx, up);
  if (!raw) return Fail(raw.error());
  return createFromRawRemoteFileInfo(*raw);
}

Result<structs::RemoteFileInfo> remoteFsImpl::uploadToS3Storage(const Context& ctx, const UploadInput& in,
                                                                std::shared_ptr<wrapFileImpl> reader) {
  const std::string hash = in.Hash.String();
  const int64_t partSize = sdk::v3::S3PartSize(config_.S3MultipartSize(), in.FileSize);
  // A small file that goes up in one part keeps no resume record: taking it
  // up again after a failure costs one small send, less than the store
  // writes of its records would cost on every file. A record that an
  // earlier attempt left is still read, and dropped when this one ends.
  const bool keepsRecords =
      in.FileSize > kUnrecordedUploadSize || sdk::v3::S3PartCount(in.FileSize, partSize) > 1;
  bool recordFound = false;
  S3Storage store = in.Callbacks.S3Storage;
  if (!keepsRecords) {
    store.callbackCreate = nullptr;
    store.callbackBlockFinish = nullptr;
    if (store.callbackComplete) {
      store.callbackComplete = [&recordFound, done = std::move(store.callbackComplete)](const std::string& id) {
        return recordFound ? done(id) : Error();
      };
    }
  }

  sdk::v3::S3MultipartUpload state;
  std::map<int64_t, sdk::v3::S3BlockInfo> parts;
  int64_t resumed = 0;
  if (store.resumeLast) {
    sync::Upload rec;
    std::vector<S3etag> etags;
    if (Error e = store.resumeLast(rec, etags)) {
      // A stored state that cannot be read is dropped: a fresh upload needs
      // none, and one kept would fail this file at every attempt.
      logger_.Warningf("the stored multipart upload of '%v' cannot be read, starting over: %v", in.Name, e);
      recordFound = true;
      if (!store.callbackComplete) return Fail(i18n::TrFmt("获取断点上传数据出错: %v", e));
      if (Error d = store.callbackComplete("")) return Fail(i18n::TrFmt("获取断点上传数据出错: %v", e));
      rec = sync::Upload{};
      etags.clear();
      recordFound = false;
    }
    recordFound = recordFound || !rec.S3UploadId.empty() || !etags.empty();
    // Parts are worth resuming only for the same content cut the same way:
    // the stored parts must have the lengths this upload would give them.
    bool usable = !rec.ObjectKey.empty() && !rec.S3UploadId.empty() && rec.Hash == hash &&
                  (rec.FileSize == 0 || rec.FileSize == in.FileSize);
    for (const S3etag& p : etags) {
      if (!usable) break;
      usable = p.MultipartIndex >= 1 && p.MultipartIndex <= sdk::v3::S3PartCount(in.FileSize, partSize) &&
               p.BlockLen == sdk::v3::S3PartLength(p.MultipartIndex, in.FileSize, partSize);
    }
    if (usable) {
      state = sdk::v3::S3MultipartUpload{rec.S3UploadId, rec.ObjectKey, "", rec.S3Bucket, rec.Endpoint};
      for (const S3etag& p : etags) {
        parts[p.MultipartIndex] = sdk::v3::S3BlockInfo{p.Etag, p.MultipartIndex};
        resumed += p.BlockLen;
      }
    } else if (!rec.S3UploadId.empty()) {
      logger_.Warningf("the stored multipart upload of '%v' does not fit this file; starting over", in.Name);
    }
  }

  Error failure;
  struct cleanup {
    const std::function<void()> run;
    ~cleanup() { run(); }
  } onReturn{[&] {
    if (spentUpload(failure) && store.callbackComplete) (void)store.callbackComplete(state.UploadId);
  }};

  Result<sdk::v3::FileMetadata> raw = Fail("no upload");
  // A second round runs only when the service has forgotten the upload of
  // the first one; it starts a new multipart upload from the first byte.
  for (int round = 0; round < 2; ++round) {
    if (in.Callbacks.CallbackIO) in.Callbacks.CallbackIO(in.FileSize, resumed, resumed);
    sdk::v3::S3UploaderBuilder builder = api_->NewS3UploaderBuilder(ctx, in.IsLibraryFile.Yes());
    builder.SetFileInfo(reader, in.Name, in.FileSize, hash, in.RemoteParentFileId, 0)
        .SetS3MultipartUpload(state)
        .SetOverwrite(config_.FileOverwrite)
        .SetNx(config_.FileCreateIfNotExist)
        .SetUploadedBlocks(parts)
        .SetResumeIdentity(sdk::v3::S3UploadIdentity{partSize, in.FileSize, hash})
        .SetS3MultipartSize(config_.S3MultipartSize());
    std::string current = state.UploadId;
    if (store.callbackCreate) {
      builder.SetCallbackCreate([&store, &current](const std::string& id, const std::string& key,
                                                   const std::string& bucket, const std::string& endpoint) {
        current = id;
        return store.callbackCreate(id, key, bucket, endpoint);
      });
    } else {
      builder.SetCallbackCreate([&current](const std::string& id, const std::string&, const std::string&,
                                           const std::string&) {
        current = id;
        return Error();
      });
    }
    if (store.callbackBlockFinish) builder.SetCallbackBlockFinish(store.callbackBlockFinish);
    if (store.callbackComplete) builder.SetCallbackComplete(store.callbackComplete);

    auto uploader = builder.Create();
    if (!uploader) {
      failure = uploader.error();
      return Fail(i18n::TrFmt("创建s3上传失败: %v", failure));
    }
    raw = (*uploader)->Upload();
    if (raw) break;
    failure = raw.error();
    // An upload taken up from an earlier attempt that the service refuses
    // is one it may have forgotten in a restart (it then answers with a
    // plain "bad request"): every further attempt would meet the same
    // answer, so it is given up for one fresh upload.
    if (round > 0 || (!forgottenUpload(failure) && !(*uploader)->ResumeRefused())) return Fail(failure);
    logger_.Warningf("the service refused the multipart upload %v of '%v' (%v); starting a fresh upload", current,
                     in.Name, sdk::ErrorDetail(failure));
    if (store.callbackComplete) (void)store.callbackComplete(current);
    state = sdk::v3::S3MultipartUpload{};
    parts.clear();
    resumed = 0;
    failure = Error();
  }
  if (raw->Metadata.FileSize != in.FileSize) {
    return Fail(i18n::TrFmt("文件大小不一致: %v",
                            libs::Sprintf("local: %v, remote: %v", in.FileSize, raw->Metadata.FileSize)));
  }
  return createFromRawRemoteFileInfo(*raw);
}

}  // namespace orvane::sync
