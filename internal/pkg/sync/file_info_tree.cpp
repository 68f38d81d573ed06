#include "internal/pkg/sync/file_info_tree.h"

#include "internal/pkg/sync/errors.h"

namespace orvane::sync {

FileInfoTree::FileInfoTree(int64_t remoteFileId, libs::Logger logger)
    : remoteFileId_(remoteFileId), logger_(std::move(logger)) {}

Error FileInfoTree::Build(const std::vector<structs::RemoteFileInfo>& records) {
  for (const auto& r : records) {
    // A later record of the same id wins; the node itself stays, so no
    // parent is left pointing at a freed one.
    std::unique_ptr<node>& n = flatList_[r.FileID];
    if (!n) n = std::make_unique<node>();
    n->FileInfo = r;
  }
  for (const auto& r : records) {
    if (Error e = add(r)) return e;
  }
  return {};
}

Error FileInfoTree::add(const structs::RemoteFileInfo& record) {
  auto self = flatList_.find(record.FileID);
  if (self == flatList_.end()) return Error("node is not found");
  auto parent = flatList_.find(record.ParentFileID);
  if (parent == flatList_.end()) {
    if (record.ParentFileID != remoteFileId_) {
      logger_.Errorf("unexpect data: file: file-id: %v, parent-file-id: %v, name: %v, parent node(file-id: %v) is not found",
                     record.FileID, record.ParentFileID, record.Filename, record.ParentFileID);
      Json flat = Json::object();
      for (const auto& [id, n] : flatList_) flat[std::to_string(id)] = n->FileInfo;
      logger_.Errorf("file-tree: remote-file-id: %v, flat-list: %v", remoteFileId_, EncodeJson(flat, 2));
      return Error("parent node is not found");
    }
    auto root = std::make_unique<node>();
    root->FileInfo.FileID = remoteFileId_;
    root->FileInfo.FileType = structs::FileTypeDirectory;
    parent = flatList_.emplace(remoteFileId_, std::move(root)).first;
  }
  parent->second->Children[record.FileID] = self->second.get();
  return {};
}

Result<std::vector<structs::RemoteFileInfo>> FileInfoTree::List(int64_t id) const {
  auto it = flatList_.find(id);
  if (it == flatList_.end()) {
    if (id == remoteFileId_) return std::vector<structs::RemoteFileInfo>{};
    return Fail(ErrRemoteNotExist);
  }
  if (it->second->FileInfo.FileType != structs::FileTypeDirectory) return Fail(ErrRemoteNotExist);

  // The folder's names from the listed folder down. The walk is bounded by
  // the number of nodes, so a service reply whose parents form a loop ends
  // with an error instead of spinning.
  std::vector<std::string> names;
  int64_t cur = id;
  for (size_t steps = 0; cur != remoteFileId_; ++steps) {
    auto n = flatList_.find(cur);
    if (n == flatList_.end() || steps > flatList_.size()) return Fail("parent node missing");
    names.push_back(n->second->FileInfo.Filename);
    cur = n->second->FileInfo.ParentFileID;
  }
  structs::Path folder = path_;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    auto next = folder.SafeChild(*name);
    if (!next) return Fail(Error::Wrap(next.error(), "remote folder name"));
    folder = *next;
  }

  std::vector<structs::RemoteFileInfo> out;
  out.reserve(it->second->Children.size());
  for (const auto& [cid, child] : it->second->Children) {
    structs::RemoteFileInfo info = child->FileInfo;
    if (auto p = folder.SafeChild(info.Filename)) {
      info.Path = *p;
    } else {
      logger_.Warningf("skip remote entry with unusable name: file-id: %v, name: %q, err: %v", info.FileID,
                       info.Filename, p.error());
      info.Path = structs::Path();
      info.FileType = structs::FileTypeSkip;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace orvane::sync
