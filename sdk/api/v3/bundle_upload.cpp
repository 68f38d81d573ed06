/*
 * Packs many small files into one stored object and has the service create the files from ranges
 * of it. The uploader checks each task, puts the good ones into a tree that fixes their place in
 * the joined stream, sends that stream as a multipart upload, and then posts the tree with its
 * ranges in a single create call. The reply is matched back to the tasks by parent id and name.
 * Tasks must arrive with folders ahead of their contents, because both the checks and the tree
 * look back at parents already handled.
 */
#include "sdk/api/v3/bundle_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "libs/fmtv/fmtv.h"
#include "sdk/api/v3/api.h"
#include "sdk/api/v3/v3_impl.h"
#include "sdk/digest.h"

namespace orvane::sdk::v3 {

void to_json(Json& j, const BundleUploadItem& in) {
  j = Json::object();
  j["Name"] = in.Name;
  j["FileType"] = in.FileType;
  j["FileSize"] = in.FileSize;
  j["Hash"] = in.Hash;
  // A time of 0 means unset and is left out, while Sub is written even when it is empty. Children
  // pass through this same function.
  if (in.ModifyTime != 0) j["ModifyTime"] = in.ModifyTime;
  j["Sub"] = in.Sub;
}

void from_json(const Json& j, BundleUploadItem& out) {
  // Cleared first, so a name, hash or child list that is absent or has the wrong type reads as
  // empty and not as what the caller's object held before.
  out = BundleUploadItem{};
  if (const Json* v = jsonx::Find(j, "Name"); v && v->is_string()) out.Name = v->get<std::string>();
  jsonx::Take(j, "FileType", out.FileType);
  jsonx::Take(j, "FileSize", out.FileSize);
  if (const Json* v = jsonx::Find(j, "Hash"); v && v->is_string()) out.Hash = v->get<std::string>();
  jsonx::Take(j, "ModifyTime", out.ModifyTime);
  if (const Json* v = jsonx::Find(j, "Sub"); v && v->is_array()) out.Sub = v->get<std::vector<BundleUploadItem>>();
}

// Hashes a fresh UUID and not the content, so two bundles of the same files get different ids.
std::string newRandomMd5Hash() { return Md5Hex(NewUUID()); }

// ---- the tree -----------------------------------------------------------------

bundleTree::bundleTree(std::string bundleId, int64_t parentTaskId)
    : hash_(std::move(bundleId)), parentTaskId_(parentTaskId) {}

// Adds a task below a parent that must already be in the tree. An unknown parent gives false, and
// so does a known id, except at the top level, where it counts as success and changes nothing.
bool bundleTree::Add(const UploadTask& task) {
  int64_t id = task->GetId();
  bool top = task->GetParentId() == parentTaskId_;
  if (top && nodesMapTaskId_.contains(id)) return true;
  std::optional<size_t> parent;
  if (!top) {
    auto it = nodesMapTaskId_.find(task->GetParentId());
    if (it == nodesMapTaskId_.end()) return false;
    parent = it->second;
  }
  // A task id names one node: a second task with a known id would leave
  // two items claiming one result.
  if (nodesMapTaskId_.contains(id)) return false;

  bool dir = task->IsDir();
  BundleUploadItem item;
  std::string rename = task->GetRename();
  // The name chosen here is also the one Match searches for, so a renamed task is found under its
  // new name.
  item.Name = rename.empty() ? task->GetName() : rename;
  item.FileType = dir ? 1 : 0;
  item.FileSize = task->GetFileSize();
  item.ModifyTime = task->GetModTime();
  // The hash is made before the counters move: folders are numbered from 0
  // in order of addition, a file's offset is the size of the files before it.
  item.Hash = dir ? libs::Sprintf("%v_folder_%v", hash_, folderCount_)
                  : libs::Sprintf("%v_%v-%v", hash_, pos_, item.FileSize);

  // Nodes refer to each other by index, which stays valid while nodes_ grows.
  size_t index = nodes_.size();
  nodes_.push_back(bundleItemNode{task, {}, item});
  if (parent) {
    nodes_[*parent].children.push_back(index);
  } else {
    top_.push_back(index);
  }
  nodesMapTaskId_[id] = index;
  nodesMapByHash_[item.Hash] = index;
  if (dir) {
    ++folderCount_;
  } else {
    // The stream and pos_ grow by the same size, which keeps the offset written into the next
    // file's hash equal to that file's start in the joined stream.
    concatFile_.Append(task->GetLocalPath(), item.FileSize);
    pos_ += item.FileSize;
    ++fileCount_;
  }
  return true;
}

// Works on a copy: the stored items keep an empty Sub, and the nesting is rebuilt from the child
// indexes on each call.
BundleUploadItem bundleTree::buildItem(size_t node) const {
  BundleUploadItem item = nodes_[node].bundleItem;
  for (size_t child : nodes_[node].children) item.Sub.push_back(buildItem(child));
  return item;
}

std::vector<BundleUploadItem> bundleTree::Items() const {
  std::vector<BundleUploadItem> out;
  for (size_t n : top_) out.push_back(buildItem(n));
  return out;
}

// Gives null for an unknown id. The pointer leads into the tree, so it must not outlive it.
const BundleUploadItem* bundleTree::ItemOf(int64_t taskId) const {
  auto it = nodesMapTaskId_.find(taskId);
  return it == nodesMapTaskId_.end() ? nullptr : &nodes_[it->second].bundleItem;
}

std::vector<BundleUploadItemResult> bundleTree::Match(const std::vector<FileMetadata>& created,
                                                      int64_t remoteParentFileId, Error& overall) const {
  int64_t parentId = remoteParentFileId;
  if (parentId == 0 && !created.empty()) {
    // Created under the space's root by its alias 0: the reply names the
    // real id in its path stack.
    if (created.front().PathStack.empty()) {
      overall = Error("path-stack in response is invalid");
    } else {
      parentId = created.front().PathStack.front().Id;
    }
  }
  // The key joins parent id and name, as in "600-a", since a name alone may occur in several
  // folders. The values point into the reply, which has to stay alive until matching ends; of two
  // entries with the same key the later one wins.
  std::map<std::string, const FileMetadata*> index;
  for (const FileMetadata& m : created) {
    index[libs::Sprintf("%v-%v", m.Metadata.ParentFileId, m.Metadata.FileName)] = &m;
  }
  std::vector<BundleUploadItemResult> out;
  for (size_t n : top_) match(n, parentId, index, overall, out);
  return out;
}

void bundleTree::match(size_t node, int64_t parentId, const std::map<std::string, const FileMetadata*>& index,
                       const Error& overall, std::vector<BundleUploadItemResult>& out) const {
  // A node's result goes out before those of its children, and each node yields exactly one, found
  // or not.
  const bundleItemNode& n = nodes_[node];
  auto it = index.find(libs::Sprintf("%v-%v", parentId, n.bundleItem.Name));
  // Stays 0 when the node is not in the reply. The children are still visited, so they get results
  // too.
  int64_t childParent = 0;
  if (it != index.end()) {
    out.push_back(BundleUploadItemResult{{}, n.task, it->second->Metadata.ParentFileId, *it->second});
    childParent = it->second->Metadata.Id;
  } else {
    BundleUploadItemResult r;
    r.OriginTask = n.task;
    // Set only when the bundle as a whole went through; otherwise the overall error already
    // explains the gap.
    if (!overall) r.Err = Error("cannot find task response");
    out.push_back(std::move(r));
  }
  for (size_t child : n.children) match(child, childParent, index, overall, out);
}

// ---- sending ------------------------------------------------------------------


Result<S3CompleteMultipart> sendBundle(const Context& ctx, S3UploadAPI& s3, int64_t partSize, bundleTree& tree,
                                       const IOCallback& callback, const libs::Logger& logger) {
  concatFile& file = tree.Concat();
  // Opened before anything is created in storage, so an unreadable file ends the bundle without
  // leaving a started upload behind.
  if (Error e = file.Open()) {
    logger.Errorf("failed to create concat-reader: %v", e);
    return Fail(e);
  }
  auto reader = std::make_shared<concatFileReadSeeker>(file, callback);
  // Closes the files on every way out of this function, the early returns included.
  struct closer {
    concatFileReadSeeker& r;
    ~closer() { r.Close(); }
  } closeOnReturn{*reader};

  auto upload = s3.CreateMultipartUpload(tree.Hash());
  if (!upload) {
    logger.Errorf("failed to create multipart-upload: %v", upload.error());
    return Fail(upload.error());
  }
  // Zero or a negative size would break the division below, so the default takes its place.
  if (partSize <= 0) partSize = kBundlePartSize;
  int64_t total = file.TotalSize();
  // Rounds up: 15 bytes in parts of 4 give 3 + 1 = 4 parts, and 8 bytes give 2 + 0. An empty
  // stream gives 0 + 1, because one empty part is sent even then.
  int64_t count = total / partSize + (total % partSize != 0 || total == 0 ? 1 : 0);

  S3BlockInfoSlice blocks;
  for (int64_t n = 1; n <= count; ++n) {
    auto param = s3.CreateUploadPartParam(*upload, n);
    if (!param) {
      logger.Errorf("failed to create s3 part-param in bundle-upload: %v", param.error());
      return Fail(param.error());
    }
    // In the 15-byte case part 4 starts at 12 and its length is min(4, 3) = 3.
    int64_t start = (n - 1) * partSize;
    int64_t length = std::min(partSize, total - start);
    // The bodies share one reader and its single position, so the parts have to go out one after
    // another.
    auto body = std::make_shared<blockReader>(ctx, reader, length, start);
    auto block = s3.UploadBlock(*param, length > 0 ? body : nullptr, length);
    if (!block) {
      logger.Errorf("failed to upload block in bundle-upload: %v", block.error());
      return Fail(block.error());
    }
    blocks.push_back(*block);
  }

  S3CompleteMultipartUploadInput in;
  in.Bucket = upload->Bucket;
  in.ObjectKey = upload->ObjectKey;
  in.UploadId = upload->UploadId;
  in.Blocks = std::move(blocks);
  in.VerifyETag = false;
  auto done = s3.CompleteMultipartUpload(in);
  if (!done) {
    logger.Errorf("failed to complete-multipart-upload in bundle-upload: %v", done.error());
    return Fail(done.error());
  }
  return done;
}

// ---- the client's uploader ------------------------------------------------

namespace {
std::string elapsedText(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // The remainder is padded to three digits: 1005 ms becomes "1.005s".
  return libs::Sprintf("%d.%03ds", ms / 1000, ms % 1000);
}
}  // namespace

BundleUploader::BundleUploader(Context ctx, std::shared_ptr<APIv3> api, std::shared_ptr<S3UploadAPI> s3, int64_t remoteParentFileId,
                               int64_t parentTaskId, IOCallback callback)
    : logger_(libs::NewLogger("BundleUploader")),
      ctx_(std::move(ctx)),
      s3_(std::move(s3)),
      api_(api),
      remoteParentFileId_(remoteParentFileId),
      tree_(newRandomMd5Hash(), parentTaskId),
      callback_(std::move(callback)) {
  if (parentTaskId < 0) AssertFail("bundle-upload: parent task id must not be negative");
  if (!callback_) AssertFail("bundle-upload: a progress callback is required");
}

// Decides whether a task may join the bundle. The parent is looked at first, so a child of a
// rejected folder gets that reason and its own path is not touched.
Error BundleUploader::precheck(const UploadTask& task, const std::map<int64_t, bool>& failed) {
  if (failed.contains(task->GetParentId())) return Error("父目录已失败");
  std::string path = task->GetLocalPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error("文件不存在");
    return Error(libs::Sprintf("stat %v: %v", path, std::strerror(errno)));
  }
  // Set before Add runs, because the tree copies the time into its item at that moment.
  task->SetModTime(static_cast<int64_t>(st.st_mtim.tv_sec));
  bool dir = S_ISDIR(st.st_mode);
  if (dir != task->IsDir()) return Error("文件类型已经改变");
  if (dir) return {};
  // Offsets and hashes are computed from the size in the task, so a file of another length would
  // move the ranges of the files after it.
  if (static_cast<int64_t>(st.st_size) != task->GetFileSize()) return Error("文件大小已经改变");
  // A trial open: a file that cannot be read is turned down alone here, whereas the same failure
  // in concatFile::Open would end the whole bundle.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error("文件不存在");
    return Error(libs::Sprintf("open %v: %v", path, std::strerror(errno)));
  }
  ::close(fd);
  return {};
}

BundleUploadResult BundleUploader::Upload(const std::vector<UploadTask>& tasks) {
  std::vector<BundleUploadItemResult> rejected;
  std::map<int64_t, bool> seen;
  std::map<int64_t, bool> failed;
  for (const UploadTask& task : tasks) {
    int64_t id = task->GetId();
    // The first entry with an id wins. Without this a repeated nested task would be refused by Add
    // and show up as a second, failed result.
    if (seen.contains(id)) continue;
    seen[id] = true;
    Error err = precheck(task, failed);
    if (!err && !tree_.Add(task)) err = Error("添加到打包上传失败");
    if (err) {
      BundleUploadItemResult r;
      r.Err = err;
      r.OriginTask = task;
      r.RemoteParentFileId = -1;
      rejected.push_back(std::move(r));
      // Remembered so that tasks further down the list with this parent are rejected as well.
      failed[id] = true;
    }
  }

  auto start = std::chrono::steady_clock::now();
  std::vector<FileMetadata> created;
  Error overall;
  // Only negative ids are refused; 0 is a usable parent that Match later replaces with the real
  // id.
  if (remoteParentFileId_ < 0) {
    logger_.Errorf(
        "in bundle-upload, remote-parent-file-id(%v) is not set which maybe caused by inconsistent data",
        remoteParentFileId_);
    overall = Error("父目录Id未设置");
  } else if (tree_.Empty()) {
    overall = Error("本次任务均未正常添加到打包上传中");
  } else {
    auto done = sendBundle(ctx_, *s3_, kBundlePartSize, tree_, callback_, logger_);
    if (!done) {
      overall = done.error();
    } else {
      // The create call needs the bucket of the finished object, so it runs only after all parts
      // are stored and completed.
      auto list = api_->BundleUpload(ctx_, BundleUploadInput{done->Bucket, remoteParentFileId_, tree_.Items()});
      if (list) {
        created = std::move(*list);
      } else {
        overall = list.error();
      }
    }
  }
  if (logger_.V(5)) {
    logger_.V(5).Infof("bundle-upload(remote-parent-id: %v, folders: %v, files: %v): time consume: %v",
                       remoteParentFileId_, tree_.FolderCount(), tree_.FileCount(),
                       elapsedText(std::chrono::steady_clock::now() - start));
  }

  BundleUploadResult out;
  // Must come before overall is copied into the result, since Match may still set it when the
  // reply has no path stack. After a failure the reply is empty, and the call still yields a
  // result for each task in the tree.
  out.ResultDetail = tree_.Match(created, remoteParentFileId_, overall);
  out.Err = overall;
  for (auto& r : rejected) out.ResultDetail.push_back(std::move(r));
  return out;
}

// ---- client calls ---------------------------------------------------------

Result<std::vector<FileMetadata>> v3Impl::BundleUpload(const Context& ctx, const BundleUploadInput& in) {
  return signedCall<std::vector<FileMetadata>>(ctx, "POST", "/oss/create-small-file", BodyTypeJson, Param(in),
                                               "fail to bundle-upload file: %v", false);
}

std::shared_ptr<BundleUploader> v3Impl::NewBundleUploader(const Context& ctx, int64_t remoteParentFileId,
                                                          int64_t parentTaskId, IOCallback callback) {
  // shared_from_this requires that the client itself is held by a shared_ptr.
  return std::make_shared<BundleUploader>(ctx, shared_from_this(), NewS3UploadAPI(ctx), remoteParentFileId, parentTaskId,
                                          std::move(callback));
}

}  // namespace orvane::sdk::v3
