#include "internal/pkg/sync/twoway/synced_removal.h"

#include <optional>

#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/discovery.h"

namespace orvane::sync {

using structs::Path;

namespace {

// One entry of a walked subtree: clean when it and everything below it may
// go; a directory that is not clean as a whole lists its children.
template <class Info>
struct walkNode {
  Path rel;
  Info info;
  bool clean = false;
  std::vector<walkNode> children;
};

// Removes the clean parts of a walked subtree; the rest is kept.
template <class Info, class RemoveFn>
Error removeClean(const walkNode<Info>& node, RemoveFn& remove, std::vector<Path>& kept) {
  if (node.clean) return remove(node);
  if (node.children.empty()) {
    kept.push_back(node.rel);
    return {};
  }
  for (const auto& child : node.children) {
    if (Error err = removeClean(child, remove, kept)) return err;
  }
  return {};
}

structs::DbFileInfo recordOf(const removalScope& scope, const Path& rel) {
  if (auto db = scope.folder.GetDb()) {
    auto got = db->GetRecordByPath(rel);
    if (got) return *got;
  }
  return {};
}

// Walks the children of a directory node: the node is clean when every
// child is, and an unusable child keeps it; a clean node forgets its
// children, as it goes whole.
template <class Info, class Usable, class Walker>
Error walkChildren(const removalScope& scope, walkNode<Info>& node, const std::vector<Info>& listed, Usable usable,
                   Walker& walker) {
  bool all = true;
  for (const auto& child : listed) {
    if (!usable(child)) {
      all = false;
      continue;
    }
    const Path childRel = node.rel.NewChild(child.Filename);
    auto sub = walker.walk(childRel, child, recordOf(scope, childRel));
    if (!sub) return sub.error();
    all = all && sub->clean;
    node.children.push_back(std::move(*sub));
  }
  node.clean = all;
  if (all) node.children.clear();
  return {};
}

// Entries no pass syncs, or that are not to be touched by one: they are
// never taken away with their directory.
bool outsideSync(const removalScope& scope, const Path& rel, const std::string& name, bool isFile, int64_t size) {
  auto& view = scope.folder;
  if (isConflictFile(name)) return true;  // a conflict copy may be the only copy of a version
  if (view.IsNoSyncPath(rel) || view.IsBlackListFile(rel)) return true;
  if (auto judge = view.IgnoreFileJudge(); judge && judge->IsIgnored(name)) return true;
  return isFile && view.IgnoreBySize(size);
}

// ---- local ----

constexpr const char* kDirLockName = ".__lock__";

// A download of the file stopped before it finished keeps its bytes beside
// it for the next attempt. Once the file itself goes, no attempt follows:
// the leftover goes with it, and so does the progress stored for it.
Error removeLeftoverDownload(const removalScope& scope, LocalFs& fs, const Path& rel) {
  const Path abs = scope.localRoot.Append(rel);
  for (const Path& leftover : downloadTempPathsOf(abs)) {
    auto there = fs.GetFileInfo(leftover);
    if (!there) {
      if (fs.IsNoSuchFileError(there.error())) continue;
      return there.error();
    }
    if (there->FileType != structs::FileTypeFile) continue;  // not ours
    if (Error err = fs.Remove(leftover)) {
      scope.logger.Errorf("删除本地文件/目录失败: %v, error: %v", leftover.String(), err.Message());
      return err;
    }
  }
  if (auto db = scope.folder.GetDb()) (void)db->DelDownload(scope.remoteRoot.Append(rel), abs);
  return {};
}

struct localWalker {
  const removalScope& scope;
  LocalFs& fs;
  const localRemovalOptions& opt;

  bool fileMatches(const structs::LocalFileInfo& info, structs::DbFileInfo record) const {
    if (opt.inodeWhenBothKnown && (record.Inode == 0 || info.Inode == 0)) record.Inode = info.Inode;
    return !localDiffersFromRecord(info, record);
  }

  Result<walkNode<structs::LocalFileInfo>> walk(const Path& rel, const structs::LocalFileInfo& info,
                                                const structs::DbFileInfo& record) {
    if (scope.ctx.Done()) return Fail(scope.ctx.Err());
    walkNode<structs::LocalFileInfo> node;
    node.rel = rel;
    node.info = info;
    const std::string name = rel.GetFileName();
    if (info.FileType == structs::FileTypeFile && (name == kDirLockName || isOwnTemporaryFile(name))) {
      node.clean = true;  // a lock or a download of ours left by an earlier run
      return node;
    }
    if (info.FileType != structs::FileTypeFile && info.FileType != structs::FileTypeDirectory) return node;
    if (outsideSync(scope, rel, name, info.FileType == structs::FileTypeFile, info.Size)) return node;
    if (!record.IsValid() || record.FileType != info.FileType) return node;
    if (info.FileType == structs::FileTypeFile) {
      node.clean = fileMatches(info, record);
      return node;
    }
    // A directory is the synced one while it has its recorded identity; its
    // time changes with its entries and says nothing.
    if (record.Inode != 0 && info.Inode != 0 && record.Inode != info.Inode) return node;
    auto listed = fs.List(scope.localRoot.Append(rel), nullptr, [this] { return scope.ctx.Done(); });
    if (!listed) return Fail(listed.error());
    if (Error err = walkChildren(scope, node, *listed, [](const auto&) { return true; }, *this)) return Fail(err);
    return node;
  }
};

// ---- remote ----

struct remoteWalker {
  const removalScope& scope;
  RemoteFs& fs;

  Result<walkNode<structs::RemoteFileInfo>> walk(const Path& rel, const structs::RemoteFileInfo& info,
                                                 const structs::DbFileInfo& record) {
    if (scope.ctx.Done()) return Fail(scope.ctx.Err());
    walkNode<structs::RemoteFileInfo> node;
    node.rel = rel;
    node.info = info;
    if (outsideSync(scope, rel, info.Filename, !info.IsDir(), info.Size)) return node;
    if (!record.IsValid() || record.FileID != info.FileID || record.FileType != info.FileType) return node;
    if (!info.IsDir()) {
      node.clean = record.VersionID == info.VersionID;
      return node;
    }
    auto listed = fs.List(scope.ctx, info.FileID, nullptr);
    if (!listed) return Fail(listed.error());
    // A name no local entry can carry is nothing this folder synced.
    auto usable = [](const structs::RemoteFileInfo& child) { return !structs::ValidateEntryName(child.Filename); };
    if (Error err = walkChildren(scope, node, *listed, usable, *this)) return Fail(err);
    return node;
  }
};

}  // namespace

entryRemoval removeSyncedLocal(const removalScope& scope, LocalFs& fs, const Path& rel,
                               const structs::DbFileInfo& expected, localRemovalOptions opt) {
  entryRemoval out;
  const Path abs = scope.localRoot.Append(rel);
  auto info = fs.GetFileInfo(abs);
  if (!info) {
    if (fs.IsNoSuchFileError(info.error())) {
      out.gone = out.absent = true;
    } else {
      out.err = info.error();
    }
    return out;
  }
  structs::DbFileInfo record = expected;
  record.Path = rel;
  auto tree = localWalker{scope, fs, opt}.walk(rel, *info, record);
  if (!tree) {
    out.err = tree.error();
    return out;
  }
  if (opt.wholeOnly && !tree->clean) {
    out.kept.push_back(rel);
    return out;
  }
  auto remove = [&](const walkNode<structs::LocalFileInfo>& node) -> Error {
    const Path at = scope.localRoot.Append(node.rel);
    if (Error err = fs.Remove(at)) {
      scope.logger.Errorf("删除本地文件/目录失败: %v, error: %v", at.String(), err.Message());
      return err;
    }
    scope.logger.V(5).Debugf("成功删除本地文件/目录: %v", at.String());
    if (node.info.FileType == structs::FileTypeFile) return removeLeftoverDownload(scope, fs, node.rel);
    return {};
  };
  out.err = removeClean(*tree, remove, out.kept);
  for (const auto& kept : out.kept) scope.logger.Infof("本地文件已改变或未同步,保留: %v", kept.String());
  out.gone = !out.err && tree->clean;
  return out;
}

namespace {

// Reads the remote entry `expected` again and walks it against the
// records; nothing when it is gone, failed (out.err) or no longer where
// and as the pass saw it (out.kept).
std::optional<walkNode<structs::RemoteFileInfo>> walkSyncedRemote(const removalScope& scope, RemoteFs& fs,
                                                                  const Path& rel,
                                                                  const structs::DbFileInfo& expected,
                                                                  entryRemoval& out) {
  auto now = fs.GetFileInfo(scope.ctx, expected.FileID);
  if (!now) {
    if (fs.IsNoSuchFileError(now.error())) {
      out.gone = out.absent = true;
    } else {
      out.err = now.error();
    }
    return std::nullopt;
  }
  // The id alone says nothing of where the entry is now or what it holds:
  // it must still be where, under whom and (a file) as the pass saw it.
  const Path seenAt = scope.remoteRoot.Append(rel);
  const bool samePlace = now->Path.EqualIgnoreCase(seenAt) &&
                         (expected.ParentFileID <= 0 || now->ParentFileID == expected.ParentFileID);
  const bool sameVersion = now->IsDir() || now->VersionID == expected.VersionID;
  if (!samePlace || !sameVersion) {
    scope.logger.Warningf("云端文件已改变,不删除: %v (file-id: %v, path: %v, version: %v -> %v)", rel.String(),
                          expected.FileID, now->Path.String(), expected.VersionID, now->VersionID);
    out.kept.push_back(rel);
    return std::nullopt;
  }
  structs::DbFileInfo record = expected;
  record.Path = rel;
  record.FileType = now->FileType;
  record.VersionID = now->VersionID;
  auto tree = remoteWalker{scope, fs}.walk(rel, *now, record);
  if (!tree) {
    out.err = tree.error();
    return std::nullopt;
  }
  return std::move(*tree);
}

}  // namespace

Result<bool> remoteSyncedAsRecorded(const removalScope& scope, RemoteFs& fs, const Path& rel,
                                    const structs::DbFileInfo& expected) {
  entryRemoval out;
  auto tree = walkSyncedRemote(scope, fs, rel, expected, out);
  if (out.err) return Fail(out.err);
  return out.absent || (tree && tree->clean);
}

entryRemoval removeSyncedRemote(const removalScope& scope, RemoteFs& fs, const Path& rel,
                                const structs::DbFileInfo& expected, bool wholeOnly) {
  entryRemoval out;
  auto tree = walkSyncedRemote(scope, fs, rel, expected, out);
  if (!tree) return out;
  if (wholeOnly && !tree->clean) {
    scope.logger.Infof("云端目录有已改变或未同步的内容, 保留: %v", rel.String());
    out.kept.push_back(rel);
    return out;
  }
  auto remove = [&](const walkNode<structs::RemoteFileInfo>& node) -> Error {
    const structs::RemotePath target(scope.remoteRoot.Append(node.rel), node.info.FileID, 0);
    Error err = fs.Remove(scope.ctx, target);
    if (err && !fs.IsNoSuchFileError(err)) {
      scope.logger.Errorf("删除云端文件失败: path:%v, error:%v", target.path().String(), err.Message());
      return err;
    }
    scope.logger.Infof("成功删除云端%v: %v", node.info.IsDir() ? "目录" : "文件", target.path().String());
    return {};
  };
  out.err = removeClean(*tree, remove, out.kept);
  for (const auto& kept : out.kept) scope.logger.Infof("云端文件已改变或未同步,保留: %v", kept.String());
  out.gone = !out.err && tree->clean;
  return out;
}

}  // namespace orvane::sync
