// Bundle upload: many small files, and the folders that hold them, sent as
// one object.
//
// The files' bytes are joined end to end into one stream (bundle_stream.h),
// uploaded as one multipart object, and one create-small-files call then
// makes the whole tree of folders and files. Each file names its byte range
// in the object through its item's Hash ("<bundle id>_<offset>-<size>"),
// each folder its number ("<bundle id>_folder_<n>").
//
// bundleTree (the tree, the joined stream's layout and the matching of the
// created entries back to the tasks) and sendBundle (the parts) are the
// pieces every bundle uploader shares; BundleUploader is the client's own
// complete uploader on top of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/json.h"
#include "libs/log/log.h"
#include "sdk/api/v3/bundle_stream.h"
#include "sdk/api/v3/records.h"
#include "sdk/api/v3/s3_uploader.h"
#include "sdk/api/v3/upload.h"

namespace orvane::sdk::v3 {

class APIv3;

// One node of the tree to create.
struct BundleUploadItem {
  std::string Name;
  int32_t FileType = 0;  // 0 file, 1 folder
  int64_t FileSize = 0;
  std::string Hash;
  int64_t ModifyTime = 0;  // Unix seconds; left out when 0
  std::vector<BundleUploadItem> Sub;
};
void to_json(Json& j, const BundleUploadItem& in);
void from_json(const Json& j, BundleUploadItem& out);

// The body of the create-small-files call.
struct BundleUploadInput {
  std::string Bucket;
  int64_t ParentId = 0;  // the receiving folder
  std::vector<BundleUploadItem> FileList;
};
ORVANE_JSON(BundleUploadInput, Bucket, ParentId, FileList)

// The caller's view of one task.
class UploadTaskEntity {
 public:
  virtual ~UploadTaskEntity() = default;
  virtual int64_t GetFileSize() = 0;
  virtual int64_t GetId() = 0;
  virtual std::string GetLocalPath() = 0;
  virtual int64_t GetModTime() = 0;
  virtual std::string GetName() = 0;
  // The id of the parent task.
  virtual int64_t GetParentId() = 0;
  // A name to use instead of GetName(), or empty.
  virtual std::string GetRename() = 0;
  virtual bool IsDir() = 0;
  virtual bool IsFile() = 0;
  virtual void SetModTime(int64_t t) = 0;
};
using UploadTask = std::shared_ptr<UploadTaskEntity>;

struct BundleUploadItemResult {
  Error Err;
  UploadTask OriginTask;
  int64_t RemoteParentFileId = 0;
  FileMetadata RemoteFileInfo;
};

struct BundleUploadResult {
  Error Err;  // the bundle's own error
  std::vector<BundleUploadItemResult> ResultDetail;
};

// The part size of a bundle when the caller names none: 100 MiB.
inline constexpr int64_t kBundlePartSize = 104857600;

// A new bundle id: the MD5 (32 lower-case hex digits) of a random version-4
// UUID's text.
std::string newRandomMd5Hash();

// The tree of one bundle and the layout of its joined stream.
class bundleTree {
 public:
  bundleTree(std::string bundleId, int64_t parentTaskId);

  // Puts a task into the tree. A task whose parent id is the bundle's
  // parent task id is top-level (a second one with the same id changes
  // nothing and counts as added); any other needs its parent in the tree
  // already, else it is not added (false).
  bool Add(const UploadTask& task);

  const std::string& Hash() const { return hash_; }
  int64_t FolderCount() const { return folderCount_; }
  int64_t FileCount() const { return fileCount_; }
  bool Empty() const { return folderCount_ == 0 && fileCount_ == 0; }
  concatFile& Concat() { return concatFile_; }
  // The top-level items with their Sub trees, in order of addition.
  std::vector<BundleUploadItem> Items() const;
  // The node made for a task id, or null.
  const BundleUploadItem* ItemOf(int64_t taskId) const;

  // Matches the created entries back to the tasks, depth first, each folder
  // before its contents. A remote parent of 0 is replaced by the first
  // created entry's path-stack root; when that stack is empty `overall`
  // becomes "path-stack in response is invalid". A task without an entry
  // gets "cannot find task response" unless `overall` already holds an
  // error; its children are then looked up under parent id 0.
  std::vector<BundleUploadItemResult> Match(const std::vector<FileMetadata>& created, int64_t remoteParentFileId,
                                            Error& overall) const;

 private:
  struct bundleItemNode {
    UploadTask task;
    std::vector<size_t> children;  // indices into nodes_
    BundleUploadItem bundleItem;   // without Sub; Items() builds the trees
  };
  BundleUploadItem buildItem(size_t node) const;
  void match(size_t node, int64_t parentId, const std::map<std::string, const FileMetadata*>& index,
             const Error& overall, std::vector<BundleUploadItemResult>& out) const;

  std::string hash_;
  int64_t pos_ = 0;
  int64_t folderCount_ = 0;
  int64_t fileCount_ = 0;
  int64_t parentTaskId_ = 0;
  std::vector<bundleItemNode> nodes_;  // every node, in order of addition
  std::map<int64_t, size_t> nodesMapTaskId_;
  std::map<std::string, size_t> nodesMapByHash_;
  std::vector<size_t> top_;  // the top-level nodes in order of addition
  concatFile concatFile_;
};

// Sends a bundle's joined stream as one multipart object of `partSize`
// parts (kBundlePartSize when 0 or less; a bundle of folders only is one
// empty part), one part after the other, and completes it without an ETag
// check. The stream is read straight through: each part continues where the
// previous one stopped. Every file is open while this runs and closed when
// it returns. Nothing is retried.
Result<S3CompleteMultipart> sendBundle(const Context& ctx, S3UploadAPI& s3, int64_t partSize, bundleTree& tree,
                                       const IOCallback& callback, const libs::Logger& logger);

// The client's complete bundle uploader: one bundle per uploader.
class BundleUploader {
 public:
  // `callback` is required.
  BundleUploader(Context ctx, std::shared_ptr<APIv3> api, std::shared_ptr<S3UploadAPI> s3, int64_t remoteParentFileId,
                 int64_t parentTaskId, IOCallback callback);

  // Adds the tasks, sends the bundle once and answers one result for each
  // distinct task id: those of the bundle depth first, then those of tasks
  // that could not be added.
  BundleUploadResult Upload(const std::vector<UploadTask>& tasks);

  const std::string& Hash() const { return tree_.Hash(); }

 private:
  Error precheck(const UploadTask& task, const std::map<int64_t, bool>& failed);

  libs::Logger logger_;
  Context ctx_;
  std::shared_ptr<S3UploadAPI> s3_;
  std::shared_ptr<APIv3> api_;
  int64_t remoteParentFileId_;
  bundleTree tree_;
  IOCallback callback_;
};

}  // namespace orvane::sdk::v3
