#include "internal/pkg/sync/transfer/bundle_upload_task.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "internal/pkg/sync/twoway/hash_tool.h"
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

  // The members go into trees by the remote folder they are created in:
  // the bundle's own destination, or a folder of the bundle that is found
  // on the service already (after a restart), for what it still lacks.
  struct group {
    int64_t remoteParent;
    std::unique_ptr<sdk::v3::bundleTree> tree;
  };
  std::vector<group> groups;
  groups.push_back(group{first.RemoteParentFileId,
                         std::make_unique<sdk::v3::bundleTree>(sdk::v3::newRandomMd5Hash(),
                                                               static_cast<int64_t>(first.ParentTaskId))});
  std::map<uint64_t, size_t> groupOfTask;    // a member in a tree -> its group
  std::map<uint64_t, size_t> groupBelow;     // a folder found on the service -> the group of its contents
  std::map<uint64_t, int64_t> foundFolders;  // a folder found on the service -> its remote id
  std::vector<BundleUploadItemResult> found;
  // A task that cannot be placed fails on its own instead of staying
  // "running" with no runner.
  std::vector<BundleUploadItemResult> refused;
  std::vector<FileTransferEntity> members{first};
  members.insert(members.end(), rest_.begin(), rest_.end());
  std::map<int64_t, std::vector<structs::RemoteFileInfo>> listed;  // remote folders read so far
  for (const FileTransferEntity& t : members) {
    std::optional<size_t> g;
    int64_t lookIn = -1;
    if (t.ParentTaskId == first.ParentTaskId) {
      g = 0;
      if (env_.manager != nullptr && env_.manager->wasRunningAtRestart(t.Id)) lookIn = first.RemoteParentFileId;
    } else if (auto f = foundFolders.find(t.ParentTaskId); f != foundFolders.end()) {
      // Below a folder that is there already anything of the bundle may be
      // there too.
      lookIn = f->second;
      auto [at, made] = groupBelow.emplace(t.ParentTaskId, groups.size());
      if (made) {
        groups.push_back(group{f->second, std::make_unique<sdk::v3::bundleTree>(sdk::v3::newRandomMd5Hash(),
                                                                                static_cast<int64_t>(t.ParentTaskId))});
      }
      g = at->second;
    } else if (auto p = groupOfTask.find(t.ParentTaskId); p != groupOfTask.end()) {
      g = p->second;
    }
    if (lookIn >= 0) {
      Result<std::optional<structs::RemoteFileInfo>> there = findOnService(listed, lookIn, t);
      if (!there) return fail(there.error());
      if (*there) {
        logger_.Infof("task %v stands on the service already (file-id: %v): not sent again", t.String(),
                      (*there)->FileID);
        if (t.IsDir()) foundFolders[t.Id] = (*there)->FileID;
        found.push_back(BundleUploadItemResult{{}, t, lookIn, **there});
        continue;
      }
    }
    if (g && groups[*g].tree->Add(std::make_shared<taskView>(t))) {
      groupOfTask[t.Id] = *g;
      continue;
    }
    logger_.Errorf("invalid state: failed to add task(id: %v) to bundle-upload(parent-task-id: %v)", t.Id,
                   first.ParentTaskId);
    refused.push_back(BundleUploadItemResult{Error("failed to add task to bundle-upload"), t, 0, {}});
  }

  // Parents before their children: what was found comes first, since
  // the trees' members lie below it or beside it.
  for (auto& r : found) out.Items.push_back(std::move(r));
  for (const group& gr : groups) progressTotal_ += gr.tree->Concat().TotalSize();
  Error overall;
  for (const group& gr : groups) {
    if (gr.tree->Empty()) continue;
    if (overall) {
      // An earlier part of the bundle failed: this one is not sent, and
      // the overall error speaks for its members.
      Error none;
      for (auto& r : gr.tree->Match({}, gr.remoteParent, none)) {
        out.Items.push_back(BundleUploadItemResult{{}, taskOf(r.OriginTask), r.RemoteParentFileId, {}});
      }
      continue;
    }
    sendTree(*s3, *api, *gr.tree, gr.remoteParent, overall, out);
    progressBase_ += gr.tree->Concat().TotalSize();
  }
  for (auto& r : refused) out.Items.push_back(std::move(r));
  if (overall) out.Err = plugins::Translate(overall);
  return out;
}

void BundleUploadTask::sendTree(sdk::v3::S3UploadAPI& s3, BundleUploadApi& api, sdk::v3::bundleTree& tree,
                                int64_t remoteParent, Error& overall, BundleUploadResult& out) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<sdk::v3::FileMetadata> created;
  auto sent = sdk::v3::sendBundle(
      ctx(), s3, env_.remoteFs->Config().S3MultipartSize(), tree,
      [this](int64_t, int64_t done, int64_t delta) { onProgress(progressTotal_, progressBase_ + done, delta); },
      logger_);
  if (!sent) {
    overall = sent.error();
  } else {
    auto list = api.BundleUpload(ctx(), sdk::v3::BundleUploadInput{sent->Bucket, remoteParent, tree.Items()});
    if (list) {
      created = std::move(*list);
    } else {
      overall = list.error();
    }
  }
  logger_.Infof("bundle-upload(remote-parent-id: %v, folders: %v, files: %v): time consume: %v", remoteParent,
                tree.FolderCount(), tree.FileCount(), elapsedText(std::chrono::steady_clock::now() - start));
  if (overall) logger_.Errorf("bundle-upload fail: %v", overall);
  for (sdk::v3::BundleUploadItemResult& r : tree.Match(created, remoteParent, overall)) {
    BundleUploadItemResult item{r.Err, taskOf(r.OriginTask), r.RemoteParentFileId, {}};
    if (!r.Err && !overall) item.RemoteFileInfo = createFromRawRemoteFileInfo(r.RemoteFileInfo);
    out.Items.push_back(std::move(item));
  }
}

Result<std::optional<structs::RemoteFileInfo>> BundleUploadTask::findOnService(
    std::map<int64_t, std::vector<structs::RemoteFileInfo>>& listed, int64_t folder, const FileTransferEntity& t) {
  auto it = listed.find(folder);
  if (it == listed.end()) {
    Result<std::vector<structs::RemoteFileInfo>> got = env_.remoteFs->List(ctx(), folder, nullptr, LibraryFile{false});
    if (!got) {
      logger_.Errorf("fail to list remote folder %v to look for the members of a bundle sent before: %v", folder,
                     got.error());
      return Fail(got.error());
    }
    it = listed.emplace(folder, std::move(*got)).first;
  }
  const std::string name = structs::NewPath(t.LocalPath).GetFileName();
  auto entry = std::find_if(it->second.begin(), it->second.end(),
                            [&](const structs::RemoteFileInfo& r) { return r.Filename == name; });
  if (entry == it->second.end()) return std::optional<structs::RemoteFileInfo>();
  if (t.IsDir()) {
    if (entry->IsDir()) return std::optional<structs::RemoteFileInfo>(*entry);
    return std::optional<structs::RemoteFileInfo>();
  }
  // A file counts as sent only when it is this very content; anything else
  // of that name is not ours to take for it.
  if (entry->FileType != structs::FileTypeFile || entry->Size != t.FileSize || entry->Hash.hash.empty()) {
    return std::optional<structs::RemoteFileInfo>();
  }
  Result<std::unique_ptr<interceptor::File>> opened = env_.localFs->Open(structs::NewPath(t.LocalPath));
  if (!opened) return std::optional<structs::RemoteFileInfo>();  // the send reports it
  Result<structs::Hash> hash =
      newHashTool()->ComputeHash(ctx(), entry->Hash.method,
                                 HashTarget{structs::NewPath(t.LocalPath), opened->get(), t.FileSize}, nullptr, nullptr);
  (void)(*opened)->Close();
  if (!hash) {
    if (ctx().Done()) return Fail(ctx().Err());
    return std::optional<structs::RemoteFileInfo>();
  }
  if (!hash->Equal(entry->Hash)) return std::optional<structs::RemoteFileInfo>();
  return std::optional<structs::RemoteFileInfo>(*entry);
}

void BundleUploadTask::onProgress(int64_t total, int64_t done, int64_t delta) {
  if (!progressStep(total, done, delta, true)) return;
  std::string msg = i18n::Tr("打包上传");
  if (msg.empty()) msg = TaskEntity().Msg;
  sendProgress(*env_.events, msg, 0);
}

}  // namespace orvane::sync
