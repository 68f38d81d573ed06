// Construction of the primary back end's RemoteFs: the capability probe, the
// tenant's upload policy and the small pieces every operation shares.
#include <cctype>
#include <charconv>
#include <limits>

#include "internal/pkg/sleep/sleep.h"
#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "internal/pkg/sync/backend/remote_fs_calls.h"

namespace orvane::sync {

namespace {

struct emptyObject {};
void to_json(Json& j, const emptyObject&) { j = Json::object(); }

struct projectWhiteListInput {
  int64_t ProjectFolderId = 0;
};
ORVANE_QUERY(projectWhiteListInput, ProjectFolderId)

// Decodes nothing: a probe only looks at whether the call failed.
class discardResponse : public sdk::Response {
 public:
  Error DecodeJson(std::string_view) override { return {}; }
  Error DecodeXml(std::string_view) override { return {}; }
  bool TakeBody(std::shared_ptr<sdk::ReadCloser>) override { return false; }
};

enum class verdict { present, absent, unknown };

verdict judge(const Error& err) {
  if (!err) return verdict::present;
  if (const sdk::SdkError* s = sdk::AsSdkError(err)) {
    // The call exists and only refused the probe's input.
    if (const sdk::ServiceError* se = s->Service(); se != nullptr && se->Code == 403100) return verdict::present;
    if (const sdk::HttpError* he = s->Http(); he != nullptr && he->HttpCode == 404) return verdict::absent;
  }
  return verdict::unknown;
}

const char* word(bool available) { return available ? "available" : "unavailable"; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::shared_ptr<RemoteFs> NewRemoteFs(std::shared_ptr<LocalFs> localFs, std::shared_ptr<sdk::v3::APIv3> api,
                                      BackendConfig config, std::string storageType, RemoteFsOptions options) {
  auto fs = std::make_shared<remoteFsImpl>(std::move(localFs), std::move(api), std::move(config),
                                           std::move(storageType), std::move(options));
  fs->probe();
  fs->applyAppInfo();
  return fs;
}

remoteFsImpl::remoteFsImpl(std::shared_ptr<LocalFs> localFs, std::shared_ptr<sdk::v3::APIv3> api,
                           BackendConfig config, std::string storageType, RemoteFsOptions options)
    : api_(std::move(api)),
      logger_(options.logger),
      localFs_(std::move(localFs)),
      config_(std::move(config)),
      storageType_(std::move(storageType)),
      options_(std::move(options)) {
  if (!options_.sleep) {
    options_.sleep = [](const Context& ctx, std::chrono::nanoseconds d) { sleep::Sleep(ctx, d); };
  }
}

void remoteFsImpl::probe() {
  struct step {
    const char* method;
    const char* path;
    int bodyType;
    std::shared_ptr<sdk::Parameter> in;
    const char* info;
    const char* fail;
    std::function<void(bool)> apply;
  };
  sdk::v3::FileListOpV2 listV2;
  listV2.Limit = 1;
  sdk::v3::FileListBatchOp batch;
  batch.ParentFileId = -1;
  batch.Limit = 1;
  const step steps[] = {
      {"GET", "/file/list-v2", sdk::BodyTypeForm, sdk::Param(listV2), "list-v2 and s3-upload-v2 are %v",
       "fail to probe api /file/list-v2: %v",
       [this](bool v) { config_.EnableListV2 = config_.EnableS3UploadV2 = v; }},
      {"POST", "/oss/create-small-file", sdk::BodyTypeJson, sdk::Param(emptyObject{}), "bundle-upload is %v",
       "fail to probe api /oss/create-small-file: %v", [this](bool v) { config_.EnableBundleUpload = v; }},
      {"GET", "/file/happy-family", sdk::BodyTypeForm, sdk::Param(batch), "list-batch is %v",
       "fail to probe api /file/happy-family: %v", [this](bool v) { config_.HasListBatch = v; }},
      {"GET", "/partner/dravik/project-white-list", sdk::BodyTypeForm, sdk::Param(projectWhiteListInput{1}),
       "/partner/dravik/project-white-list is %v", "fail to probe api /partner/dravik/project-white-list: %v",
       [this](bool v) { config_.HasDravikProjectWhiteList = v; }},
  };
  for (const step& s : steps) {
    auto [ctx, cancel] = WithTimeout(Background(), options_.callTimeout);
    Error err = api_->GenerateApi(sdk::HttpOperation{ctx, s.method, s.path, s.bodyType}, s.in,
                                  std::make_shared<discardResponse>());
    cancel();
    switch (judge(err)) {
      case verdict::present:
      case verdict::absent: {
        bool available = judge(err) == verdict::present;
        s.apply(available);
        logger_.Infof(s.info, word(available));
        break;
      }
      case verdict::unknown:
        logger_.Errorf(s.fail, err);
        break;
    }
  }
}

void remoteFsImpl::applyAppInfo() {
  auto app = api_->AppInfo();
  if (!app) {
    logger_.Errorf("fail to query app info: %v", app.error());
    return;
  }
  const sdk::v3::ExtendOptions& ext = app->ExtendOptions;
  if (!ext.SmallFileUploadNum.empty()) {
    const std::string& raw = ext.SmallFileUploadNum;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec == std::errc::result_out_of_range) {
      v = raw.starts_with("-") ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    if (ec != std::errc() || end != raw.data() + raw.size()) {
      if (ec != std::errc::result_out_of_range) v = 0;
      logger_.Errorf("fail to parse bundle-upload limit: raw: '%v', err: %v", raw,
                     ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    } else {
      logger_.Infof("BundleUpload file limit per bundle is set to %v", v);
    }
    config_.FileLimitOfBundleUpload = static_cast<int32_t>(v);
  } else {
    logger_.Infof("BundleUpload limit is not set in server");
  }
  config_.Upload.MaxFileSize = ext.UploadFileSizeLimit.Int64();
  for (std::string entry : ext.UploadFileFormatBlacklist.Value()) {
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (entry.empty()) continue;
    config_.Upload.BlacklistOfFileFormat.insert(lower(std::move(entry)));
  }
  if (!options_.companyNameMarker.empty() && app->CompanyName.find(options_.companyNameMarker) != std::string::npos) {
    config_.Upload.S3MultipartSize = 5 * 1024 * 1024;
  }
}

structs::HashMethod remoteFsImpl::HashMethod() {
  return storageType_ == kStorageStandardOss ? structs::HashMethodMd5 : structs::HashMethodSha1;
}

Result<bool> remoteFsImpl::HaveSufficientPermission(const Context& ctx, int64_t fileId,
                                                    const std::vector<std::string>& permissions) {
  return api_->HaveFilePermission(ctx, fileId, permissions);
}

// ---- partner white list -----------------------------------------------------

namespace {
class dravikProjectWhiteListAPI : public DravikProjectWhiteListAPI {
 public:
  explicit dravikProjectWhiteListAPI(std::shared_ptr<remoteFsImpl> fs) : fs_(std::move(fs)) {}
  bool Available() override { return fs_->Config().HasDravikProjectWhiteList; }
  Result<structs::DravikProjectWhileList> GetWhileList(int64_t projectFolderId) override {
    return fs_->getWhileList(projectFolderId);
  }

 private:
  std::shared_ptr<remoteFsImpl> fs_;
};
}  // namespace

std::shared_ptr<DravikProjectWhiteListAPI> remoteFsImpl::DravikProjectWhiteListAPI() {
  return std::make_shared<dravikProjectWhiteListAPI>(shared_from_this());
}

Result<structs::DravikProjectWhileList> remoteFsImpl::getWhileList(int64_t projectFolderId) {
  return boundedCall<structs::DravikProjectWhileList>(*api_, Background(), options_.callTimeout, "GET",
                                                      "/partner/dravik/project-white-list", sdk::BodyTypeForm,
                                                      sdk::Param(projectWhiteListInput{projectFolderId}));
}

// ---- stream wrappers ----------------------------------------------------------

Result<size_t> wrapFileImpl::Read(std::span<char> buf) {
  auto n = file_->Read(buf);
  if (!n) return n;
  nowSize_ += static_cast<int64_t>(*n);
  if (callback_) callback_(totalSize_, nowSize_, static_cast<int64_t>(*n));
  return n;
}

Result<int64_t> wrapFileImpl::Seek(int64_t offset, int whence) {
  auto pos = file_->Seek(offset, whence);
  if (pos) nowSize_ = *pos;
  return pos;
}

std::shared_ptr<wrapFileImpl> ReaderWithIOCallback(std::shared_ptr<interceptor::ReadSeekCloser> file,
                                                   int64_t totalSize, IOCallback callback) {
  return std::make_shared<wrapFileImpl>(std::move(file), totalSize, std::move(callback));
}

Result<size_t> wrappedWriter::Write(std::span<const char> data) {
  auto n = writer_.Write(data);
  if (n && callback_) callback_(-1, -1, static_cast<int64_t>(*n));
  return n;
}

Translator newPlainCopyTranslator() {
  return [](Reader& src, Writer& dst) -> Error {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = src.Read(buf);
      if (!n) return n.error();
      if (*n == 0) return {};
      if (auto w = dst.Write(std::span<const char>(buf.data(), *n)); !w) return w.error();
    }
  };
}

}  // namespace orvane::sync
