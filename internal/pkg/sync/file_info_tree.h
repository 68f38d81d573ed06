// The remote subtree below one folder, built from one whole-subtree listing
// and then read from memory, one folder at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

  // Takes a part of the listing (for instance one page of the service's
  // reply); Build then puts everything taken so far into the tree.
  void Add(const std::vector<structs::RemoteFileInfo>& records);
  // Puts every record into the tree under its parent. An entry whose parent
  // is neither in the records nor the listed folder refuses the whole tree.
  // Not safe to run while the tree is read.
  Error Build();
  Error Build(const std::vector<structs::RemoteFileInfo>& records);

  // Copies of the direct children of folder `id`, in no particular order,
  // with their remote paths. ErrRemoteNotExist when `id` is not a folder of
  // this tree. A child whose name cannot be one path component keeps no
  // path and is marked as neither file nor folder, so that nobody acts on it.
  Result<std::vector<structs::RemoteFileInfo>> List(int64_t id) const;
  // List(id) with only the children that are folders.
  Result<std::vector<structs::RemoteFileInfo>> ListFolders(int64_t id) const;

  // A whole listing is held in memory during a pass, so the tree is kept
  // lean: each record without its path (List makes it from the names) and
  // with its texts in one string, an index by id and the (parent id, child
  // id) links, both sorted. A later record of an id stands for that id.
  struct entry {
    int64_t FileID = 0;
    int64_t ParentFileID = 0;
    int64_t VersionID = 0;
    int64_t ModTime = 0;
    int64_t Size = 0;
    structs::FileType FileType = structs::FileTypeFile;
    bool IsLibraryFile = false;
    bool Encrypted = false;
    // Filename, the hash's method, the hash, KeyId, EncryptionKey and
    // CreatorNick, each after its length.
    std::string texts;
  };
  // What List(id) is made from, without making it: the folder's remote path
  // first, then each child as held here. The same errors as List.
  Error VisitChildren(int64_t id, const std::function<void(const structs::Path&)>& folder,
                      const std::function<void(const entry&)>& child) const;

 private:
  Result<structs::Path> folderPath(int64_t id) const;
  Result<std::vector<structs::RemoteFileInfo>> list(int64_t id, bool foldersOnly) const;
  static entry pack(const structs::RemoteFileInfo& r);
  static structs::RemoteFileInfo unpack(const entry& e);
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t indexOf(int64_t id) const;
  Error link(size_t record, std::optional<int64_t>& knownParent);
  void logBrokenTree(size_t record) const;

  int64_t remoteFileId_;
  structs::Path path_;
  std::deque<entry> records_;
  size_t linked_ = 0;                                   // records_ before this index are in the tree
  std::vector<std::pair<int64_t, uint32_t>> byId_;     // id -> its record in records_
  std::vector<std::pair<int64_t, int64_t>> children_;  // (parent id, child id)
  std::vector<uint32_t> childRecord_;                  // the record of each link's child
  libs::Logger logger_;
};

}  // namespace orvane::sync
