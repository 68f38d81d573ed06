// The remote subtree below one folder, built from one whole-subtree listing
// and then read from memory, one folder at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "libs/core/error.h"
#include "libs/log/log.h"

namespace orvane::sync {

class FileInfoTree {
 public:
  // `remoteFileId` is the listed folder.
  explicit FileInfoTree(int64_t remoteFileId, libs::Logger logger = libs::NewLogger("RemoteFs"));

  int64_t RemoteFileId() const { return remoteFileId_; }
  // The listed folder's remote path.
  const structs::Path& GetPath() const { return path_; }
  void SetPath(structs::Path p) { path_ = std::move(p); }

  // Puts every record into the tree under its parent. An entry whose parent
  // is neither in the records nor the listed folder refuses the whole tree.
  // Not safe to run while the tree is read.
  Error Build(const std::vector<structs::RemoteFileInfo>& records);

  // Copies of the direct children of folder `id`, in no particular order,
  // with their remote paths. ErrRemoteNotExist when `id` is not a folder of
  // this tree. A child whose name cannot be one path component keeps no
  // path and is marked as neither file nor folder, so that nobody acts on it.
  Result<std::vector<structs::RemoteFileInfo>> List(int64_t id) const;

 private:
  struct node {
    structs::RemoteFileInfo FileInfo;
    // Owned by flatList_; parent links may form a loop in a bad reply.
    std::map<int64_t, node*> Children;
  };
  Error add(const structs::RemoteFileInfo& record);

  int64_t remoteFileId_;
  structs::Path path_;
  std::map<int64_t, std::unique_ptr<node>> flatList_;
  libs::Logger logger_;
};

}  // namespace orvane::sync
