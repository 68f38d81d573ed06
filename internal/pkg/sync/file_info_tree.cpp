#include "internal/pkg/sync/file_info_tree.h"

#include <algorithm>
#include <optional>

#include "internal/pkg/sync/errors.h"

namespace orvane::sync {

namespace {

void putText(std::string& out, std::string_view text) {
  size_t n = text.size();
  do {
    const auto low = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
    out.push_back(static_cast<char>(n != 0 ? low | 0x80 : low));
  } while (n != 0);
  out.append(text);
}

std::string takeText(std::string_view& in) {
  size_t n = 0;
  for (int shift = 0; !in.empty(); shift += 7) {
    const auto c = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    n |= static_cast<size_t>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) break;
  }
  std::string out(in.substr(0, n));
  in.remove_prefix(out.size());
  return out;
}

}  // namespace

FileInfoTree::FileInfoTree(int64_t remoteFileId, libs::Logger logger)
    : remoteFileId_(remoteFileId), logger_(std::move(logger)) {}

FileInfoTree::entry FileInfoTree::pack(const structs::RemoteFileInfo& r) {
  entry e;
  e.FileID = r.FileID;
  e.ParentFileID = r.ParentFileID;
  e.VersionID = r.VersionID;
  e.ModTime = r.ModTime;
  e.Size = r.Size;
  e.FileType = r.FileType;
  e.IsLibraryFile = r.IsLibraryFile;
  e.Encrypted = r.ExtraAttribute.Encrypted;
  const std::string* texts[] = {&r.Filename, &r.Hash.method.String(), &r.Hash.hash,
                                &r.KeyId,    &r.EncryptionKey,         &r.CreatorNick};
  // Sized exactly up front: one allocation per entry, none left over.
  size_t size = 0;
  for (const std::string* text : texts) {
    for (size_t n = text->size(); n >= 0x80; n >>= 7) ++size;
    size += 1 + text->size();
  }
  e.texts.reserve(size);
  for (const std::string* text : texts) putText(e.texts, *text);
  return e;
}

structs::RemoteFileInfo FileInfoTree::unpack(const entry& e) {
  structs::RemoteFileInfo r;
  r.FileID = e.FileID;
  r.ParentFileID = e.ParentFileID;
  r.VersionID = e.VersionID;
  r.ModTime = e.ModTime;
  r.Size = e.Size;
  r.FileType = e.FileType;
  r.IsLibraryFile = e.IsLibraryFile;
  r.ExtraAttribute.Encrypted = e.Encrypted;
  std::string_view in = e.texts;
  r.Filename = takeText(in);
  r.Hash.method = structs::HashMethod(takeText(in));
  r.Hash.hash = takeText(in);
  r.KeyId = takeText(in);
  r.EncryptionKey = takeText(in);
  r.CreatorNick = takeText(in);
  return r;
}

void FileInfoTree::Add(const std::vector<structs::RemoteFileInfo>& records) {
  for (const auto& r : records) {
    byId_.emplace_back(r.FileID, static_cast<uint32_t>(records_.size()));
    records_.push_back(pack(r));
  }
}

Error FileInfoTree::Build(const std::vector<structs::RemoteFileInfo>& records) {
  Add(records);
  return Build();
}

Error FileInfoTree::Build() {
  // The index by id; for an id given more than once the last record counts.
  // (A listing often comes in id order already.)
  auto byIdOrder = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(byId_.begin(), byId_.end(), byIdOrder)) std::stable_sort(byId_.begin(), byId_.end(), byIdOrder);
  size_t kept = 0;
  for (size_t i = 0; i < byId_.size(); ++i) {
    if (kept > 0 && byId_[kept - 1].first == byId_[i].first) {
      byId_[kept - 1].second = std::max(byId_[kept - 1].second, byId_[i].second);
    } else {
      byId_[kept++] = byId_[i];
    }
  }
  byId_.resize(kept);
  byId_.shrink_to_fit();

  const size_t given = records_.size();
  std::optional<int64_t> knownParent;  // a parent found in the tree already (a listing gives siblings together)
  for (size_t i = linked_; i < given; ++i) {
    if (Error e = link(i, knownParent)) return e;
  }
  linked_ = records_.size();
  if (!std::is_sorted(children_.begin(), children_.end())) std::sort(children_.begin(), children_.end());
  children_.erase(std::unique(children_.begin(), children_.end()), children_.end());
  // A record taken after an earlier Build may have replaced the one an
  // earlier link was made for: such links go. Each kept link notes the
  // record its child stands in.
  childRecord_.clear();
  size_t keptLinks = 0;
  for (const auto& l : children_) {
    const uint32_t at = indexOf(l.second);
    if (at == kNone || records_[at].ParentFileID != l.first) continue;
    children_[keptLinks++] = l;
    childRecord_.push_back(at);
  }
  children_.resize(keptLinks);
  children_.shrink_to_fit();
  childRecord_.shrink_to_fit();
  return {};
}

uint32_t FileInfoTree::indexOf(int64_t id) const {
  auto it = std::lower_bound(byId_.begin(), byId_.end(), id, [](const auto& e, int64_t v) { return e.first < v; });
  return it != byId_.end() && it->first == id ? it->second : kNone;
}

Error FileInfoTree::link(size_t record, std::optional<int64_t>& knownParent) {
  const int64_t id = records_[record].FileID;
  const int64_t parent = records_[record].ParentFileID;
  // Only the record that stands for its id is placed: with one parent per id
  // and the listed folder never a child, no folder can become its own
  // descendant, and every walk down the tree ends.
  if (indexOf(id) != record) return {};
  if (id == remoteFileId_ || id == parent) {
    logger_.Errorf("unexpect data: file: file-id: %v, parent-file-id: %v, name: %v: an entry cannot be %v",
                   id, parent, unpack(records_[record]).Filename,
                   id == parent ? "its own parent" : "the listed folder");
    return {};
  }
  if (knownParent != parent && indexOf(parent) == kNone) {
    if (parent != remoteFileId_) {
      logBrokenTree(record);
      return Error("parent node is not found");
    }
    // The listed folder itself, when no record stands for it.
    entry root;
    root.FileID = remoteFileId_;
    root.FileType = structs::FileTypeDirectory;
    root.texts = pack(structs::RemoteFileInfo{}).texts;
    records_.push_back(std::move(root));
    const auto at = std::lower_bound(byId_.begin(), byId_.end(), remoteFileId_,
                                     [](const auto& e, int64_t v) { return e.first < v; });
    byId_.insert(at, {remoteFileId_, static_cast<uint32_t>(records_.size() - 1)});
  }
  knownParent = parent;
  children_.emplace_back(parent, id);
  return {};
}

void FileInfoTree::logBrokenTree(size_t record) const {
  const int64_t id = records_[record].FileID, parent = records_[record].ParentFileID;
  const std::string name = unpack(records_[record]).Filename;
  logger_.Errorf("unexpect data: file: file-id: %v, parent-file-id: %v, name: %v, parent node(file-id: %v) is not found",
                 id, parent, name, parent);
  Json flat = Json::object();
  for (const auto& [nodeId, index] : byId_) flat[std::to_string(nodeId)] = unpack(records_[index]);
  logger_.Errorf("file-tree: remote-file-id: %v, flat-list: %v", remoteFileId_, EncodeJson(flat, 2));
}

// The folder's remote path, from the listed folder's down. The walk is
// bounded by the number of nodes, so a service reply whose parents form a
// loop ends with an error instead of spinning. An empty path (and no error)
// for the listed folder when no record stands for it.
Result<structs::Path> FileInfoTree::folderPath(int64_t id) const {
  const uint32_t self = indexOf(id);
  if (self == kNone) {
    if (id == remoteFileId_) return path_;
    return Fail(ErrRemoteNotExist);
  }
  if (records_[self].FileType != structs::FileTypeDirectory) return Fail(ErrRemoteNotExist);
  std::vector<std::string> names;
  int64_t cur = id;
  for (size_t steps = 0; cur != remoteFileId_; ++steps) {
    const uint32_t n = indexOf(cur);
    if (n == kNone || steps > byId_.size()) return Fail("parent node missing");
    std::string_view texts = records_[n].texts;
    names.push_back(takeText(texts));
    cur = records_[n].ParentFileID;
  }
  structs::Path folder = path_;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    auto next = folder.SafeChild(*name);
    if (!next) return Fail(Error::Wrap(next.error(), "remote folder name"));
    folder = *next;
  }
  return folder;
}

Error FileInfoTree::VisitChildren(int64_t id, const std::function<void(const structs::Path&)>& folder,
                                  const std::function<void(const entry&)>& child) const {
  auto path = folderPath(id);
  if (!path) return path.error();
  folder(*path);
  if (indexOf(id) == kNone) return {};  // the listed folder without a record: no children
  const auto begin = std::lower_bound(children_.begin(), children_.end(), std::pair<int64_t, int64_t>(id, INT64_MIN));
  for (auto link = begin; link != children_.end() && link->first == id; ++link) {
    child(records_[childRecord_[static_cast<size_t>(link - children_.begin())]]);
  }
  return {};
}

Result<std::vector<structs::RemoteFileInfo>> FileInfoTree::List(int64_t id) const { return list(id, false); }

Result<std::vector<structs::RemoteFileInfo>> FileInfoTree::ListFolders(int64_t id) const { return list(id, true); }

Result<std::vector<structs::RemoteFileInfo>> FileInfoTree::list(int64_t id, bool foldersOnly) const {
  if (indexOf(id) == kNone && id == remoteFileId_) return std::vector<structs::RemoteFileInfo>{};
  auto folder = folderPath(id);
  if (!folder) return Fail(folder.error());

  const auto begin = std::lower_bound(children_.begin(), children_.end(), std::pair<int64_t, int64_t>(id, INT64_MIN));
  auto end = begin;
  while (end != children_.end() && end->first == id) ++end;
  std::vector<structs::RemoteFileInfo> out;
  out.reserve(static_cast<size_t>(end - begin));
  const structs::Path::Children children(*folder);
  for (auto link = begin; link != end; ++link) {
    const entry& e = records_[childRecord_[static_cast<size_t>(link - children_.begin())]];
    if (foldersOnly && e.FileType != structs::FileTypeDirectory) continue;
    structs::RemoteFileInfo info = unpack(e);
    if (auto p = children.SafeChild(info.Filename)) {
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
