#include "internal/pkg/sync/transfer/bundle_upload_task.h"

#include <chrono>
#include <utility>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "sdk/api/v3/bundle_upload.h"

namespace orvane::sync {

namespace {

// A queued task as the bundle tree sees it.
class taskView final : public sdk::v3::UploadTaskEntity {
 public:
  explicit taskView(FileTransferEntity task) : task_(std::move(task)) {}
  int64_t GetFileSize() override { return task_.FileSize; }
  int64_t GetId() override { return static_cast<int64_t>(task_.Id); }
  std::string GetLocalPath() override { return task_.LocalPath; }
  // The bundle sends no modification time.
  int64_t GetModTime() override { return 0; }
  std::string GetName() override { return structs::NewPath(task_.LocalPath).GetFileName(); }
  int64_t GetParentId() override { return static_cast<int64_t>(task_.ParentTaskId); }
  std::string GetRename() override { return {}; }
  bool IsDir() override { return !task_.IsFile(); }
  bool IsFile() override { return task_.IsFile(); }
  void SetModTime(int64_t) override {}
  const FileTransferEntity& Task() const { return task_; }

 private:
  FileTransferEntity task_;
};

const FileTransferEntity& taskOf(const sdk::v3::UploadTask& t) { return static_cast<const taskView&>(*t).Task(); }

std::string elapsedText(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration<double>(d).count()) + "s";
}

}  // namespace

BundleUploadTask::BundleUploadTask(const TransferRunnerEnv& env, const FileTransferEntity& first,
                                   std::vector<FileTransferEntity> rest)
    : transferTaskBase(env.parent, first, env.living, env.clock),
      env_(env),
      logger_(libs::NewLogger("BundleUploadTask")),
      rest_(std::move(rest)) {
  setTaken(rest_);
}

void BundleUploadTask::Run() {
  BundleUploadResult result = upload();
  reportBundle(result);
}

BundleUploadResult BundleUploadTask::upload() {
  const FileTransferEntity first = TaskEntity();
  BundleUploadResult out;
  auto fail = [&](Error err) {
    out.Err = std::move(err);
    RangeTaskEntity([&](const FileTransferEntity& t) { out.Items.push_back(BundleUploadItemResult{{}, t, 0, {}}); });
    return out;
  };
  if (Error reason = ErrUserSet()) return fail(reason);
  if (first.RemoteParentFileId < 0) {
    // The dispatcher never bundles under an unknown destination; should it
    // happen, the tasks fail rather than land in the wrong folder.
    logger_.Errorf("in bundle-upload, remote-parent-file-id(%v) is not set", first.RemoteParentFileId);
    return fail(Error("remote-parent-file-id is not set"));
  }
  std::shared_ptr<sdk::v3::S3UploadAPI> s3 = env_.remoteFs ? env_.remoteFs->RawS3UploadAPI(ctx()) : nullptr;
  std::shared_ptr<BundleUploadApi> api = env_.remoteFs ? env_.remoteFs->BundlerUploadApi() : nullptr;
  if (!s3 || !api) {
    logger_.Errorf("bundle-upload is not available on this back end");
    return fail(Error("bundle-upload is not available"));
  }

  sdk::v3::bundleTree tree(sdk::v3::newRandomMd5Hash(), static_cast<int64_t>(first.ParentTaskId));
  tree.Add(std::make_shared<taskView>(first));
  // A task whose parent is not in the bundle cannot be placed; it fails on
  // its own instead of staying "running" with no runner.
  std::vector<BundleUploadItemResult> refused;
  for (const FileTransferEntity& t : rest_) {
    if (tree.Add(std::make_shared<taskView>(t))) continue;
    logger_.Errorf("invalid state: failed to add task(id: %v) to bundle-upload(parent-task-id: %v)", t.Id,
                   first.ParentTaskId);
    refused.push_back(BundleUploadItemResult{Error("failed to add task to bundle-upload"), t, 0, {}});
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<sdk::v3::FileMetadata> created;
  Error overall;
  auto sent = sdk::v3::sendBundle(
      ctx(), *s3, env_.remoteFs->Config().S3MultipartSize(), tree,
      [this](int64_t total, int64_t done, int64_t delta) { onProgress(total, done, delta); }, logger_);
  if (!sent) {
    overall = sent.error();
  } else {
    auto list = api->BundleUpload(ctx(), sdk::v3::BundleUploadInput{sent->Bucket, first.RemoteParentFileId, tree.Items()});
    if (list) {
      created = std::move(*list);
    } else {
      overall = list.error();
    }
  }
  logger_.Infof("bundle-upload(remote-parent-id: %v, folders: %v, files: %v): time consume: %v",
                first.RemoteParentFileId, tree.FolderCount(), tree.FileCount(),
                elapsedText(std::chrono::steady_clock::now() - start));
  if (overall) logger_.Errorf("bundle-upload fail: %v", overall);

  for (sdk::v3::BundleUploadItemResult& r : tree.Match(created, first.RemoteParentFileId, overall)) {
    BundleUploadItemResult item{r.Err, taskOf(r.OriginTask), r.RemoteParentFileId, {}};
    if (!r.Err && !overall) item.RemoteFileInfo = createFromRawRemoteFileInfo(r.RemoteFileInfo);
    out.Items.push_back(std::move(item));
  }
  for (auto& r : refused) out.Items.push_back(std::move(r));
  if (overall) out.Err = plugins::Translate(overall);
  return out;
}

void BundleUploadTask::onProgress(int64_t total, int64_t done, int64_t delta) {
  if (!progressStep(total, done, delta, true)) return;
  std::string msg = i18n::Tr("打包上传");
  if (msg.empty()) msg = TaskEntity().Msg;
  sendProgress(*env_.events, msg, 0);
}

}  // namespace orvane::sync
