// Removals of the two-way jobs. A removal takes away only what the pass saw
// as synced: a directory is walked first, and whatever below it changed,
// is new or is not synced at all stays where it is (and is marked for the
// next pass, which brings it to the other side). The directory goes only
// when nothing is kept in it. Locally everything goes to the trash; when
// the trash fails, the step fails.
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "internal/pkg/sync/twoway/job_operations.h"
#include "libs/fmtv/fmtv.h"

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

structs::DbFileInfo recordOf(syncItemJobImpl& job, const Path& rel) {
  if (auto db = job.folderHelper()->GetDb()) {
    auto got = db->GetRecordByPath(rel);
    if (got) return *got;
  }
  return {};
}

// Entries no pass syncs, or that are not to be touched by one: they are
// never taken away with their directory.
bool outsideSync(syncItemJobImpl& job, const Path& rel, const std::string& name, bool isFile, int64_t size) {
  auto& view = *job.folderHelper();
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
Error removeLeftoverDownload(syncItemJobImpl& job, LocalFs& fs, const Path& rel) {
  auto& view = *job.folderHelper();
  const Path abs = view.GetLocalAbsPath(rel);
  const Path leftover = structs::NewPath(abs.String() + std::string(kDownloadTempSuffix));
  auto there = fs.GetFileInfo(leftover);
  if (!there) return fs.IsNoSuchFileError(there.error()) ? Error() : there.error();
  if (there->FileType != structs::FileTypeFile) return {};  // not ours
  if (Error err = fs.Remove(leftover)) {
    job.logger().Errorf("删除本地文件/目录失败: %v, error: %v", leftover.String(), err.Message());
    return err;
  }
  if (auto db = view.GetDb()) {
    (void)db->DelDownload(view.GetRemoteAbsPath(structs::RemotePath(rel, 0, 0)).path(), abs);
  }
  return {};
}

struct localWalker {
  syncItemJobImpl& job;
  LocalFs& fs;

  Result<walkNode<structs::LocalFileInfo>> walk(const Path& rel, const structs::LocalFileInfo& info,
                                                const structs::DbFileInfo& record) {
    if (job.ctx().Done()) return Fail(job.ctx().Err());
    walkNode<structs::LocalFileInfo> node;
    node.rel = rel;
    node.info = info;
    const std::string name = rel.GetFileName();
    if (info.FileType == structs::FileTypeFile && (name == kDirLockName || isOwnTemporaryFile(name))) {
      node.clean = true;  // a lock or a download of ours left by an earlier run
      return node;
    }
    if (info.FileType != structs::FileTypeFile && info.FileType != structs::FileTypeDirectory) return node;
    if (outsideSync(job, rel, name, info.FileType == structs::FileTypeFile, info.Size)) return node;
    if (!record.IsValid() || record.FileType != info.FileType) return node;
    if (info.FileType == structs::FileTypeFile) {
      node.clean = !localDiffersFromRecord(info, record);
      return node;
    }
    // A directory is the synced one while it has its recorded identity; its
    // time changes with its entries and says nothing.
    if (record.Inode != 0 && info.Inode != 0 && record.Inode != info.Inode) return node;
    const Path abs = job.folderHelper()->GetLocalAbsPath(rel);
    auto listed = fs.List(abs, nullptr, [this] { return job.ctx().Done(); });
    if (!listed) return Fail(listed.error());
    bool all = true;
    for (const auto& child : *listed) {
      const Path childRel = rel.NewChild(child.Filename);
      auto sub = walk(childRel, child, recordOf(job, childRel));
      if (!sub) return Fail(sub.error());
      all = all && sub->clean;
      node.children.push_back(std::move(*sub));
    }
    node.clean = all;
    if (!all) return node;
    node.children.clear();
    return node;
  }
};

// ---- remote ----

struct remoteWalker {
  syncItemJobImpl& job;
  RemoteFs& fs;

  Result<walkNode<structs::RemoteFileInfo>> walk(const Path& rel, const structs::RemoteFileInfo& info,
                                                 const structs::DbFileInfo& record) {
    if (job.ctx().Done()) return Fail(job.ctx().Err());
    walkNode<structs::RemoteFileInfo> node;
    node.rel = rel;
    node.info = info;
    if (outsideSync(job, rel, info.Filename, !info.IsDir(), info.Size)) return node;
    if (!record.IsValid() || record.FileID != info.FileID || record.FileType != info.FileType) return node;
    if (!info.IsDir()) {
      node.clean = record.VersionID == info.VersionID;
      return node;
    }
    auto listed = fs.List(job.ctx(), info.FileID, nullptr);
    if (!listed) return Fail(listed.error());
    bool all = true;
    for (const auto& child : *listed) {
      if (structs::ValidateEntryName(child.Filename)) {
        // A name no local entry can carry is nothing this folder synced.
        all = false;
        continue;
      }
      const Path childRel = rel.NewChild(child.Filename);
      auto sub = walk(childRel, child, recordOf(job, childRel));
      if (!sub) return Fail(sub.error());
      all = all && sub->clean;
      node.children.push_back(std::move(*sub));
    }
    node.clean = all;
    if (!all) return node;
    node.children.clear();
    return node;
  }
};

}  // namespace

entryRemoval removeSyncedLocalEntry(syncItemJobImpl& job, const Path& rel, const structs::DbFileInfo& expected,
                                    bool wholeOnly) {
  entryRemoval out;
  auto& fs = *job.localFs();
  auto& view = *job.folderHelper();
  const Path abs = view.GetLocalAbsPath(rel);
  auto info = fs.GetFileInfo(abs);
  if (!info) {
    if (fs.IsNoSuchFileError(info.error())) {
      out.gone = true;
    } else {
      out.err = info.error();
    }
    return out;
  }
  structs::DbFileInfo record = expected;
  record.Path = rel;
  auto tree = localWalker{job, fs}.walk(rel, *info, record);
  if (!tree) {
    out.err = tree.error();
    return out;
  }
  if (wholeOnly && !tree->clean) {
    out.kept.push_back(rel);
    return out;
  }
  auto remove = [&](const walkNode<structs::LocalFileInfo>& node) -> Error {
    const Path at = view.GetLocalAbsPath(node.rel);
    if (Error err = fs.Remove(at)) {
      job.logger().Errorf("删除本地文件/目录失败: %v, error: %v", at.String(), err.Message());
      return err;
    }
    job.logger().V(5).Debugf("成功删除本地文件/目录: %v", at.String());
    if (node.info.FileType == structs::FileTypeFile) return removeLeftoverDownload(job, fs, node.rel);
    return {};
  };
  out.err = removeClean(*tree, remove, out.kept);
  for (const auto& kept : out.kept) {
    job.logger().Infof("本地文件已改变或未同步,保留: %v", kept.String());
    job.addDirtyRecord(kept);
  }
  out.gone = !out.err && tree->clean;
  return out;
}

entryRemoval removeSyncedRemoteEntry(syncItemJobImpl& job, const Path& rel, const structs::DbFileInfo& expected) {
  entryRemoval out;
  auto& fs = *job.remoteFs();
  auto& view = *job.folderHelper();
  auto now = fs.GetFileInfo(job.ctx(), expected.FileID);
  if (!now) {
    if (fs.IsNoSuchFileError(now.error())) {
      out.gone = true;
    } else {
      out.err = now.error();
    }
    return out;
  }
  // The id alone says nothing of where the entry is now or what it holds:
  // it must still be where, under whom and (a file) as the pass saw it.
  const Path seenAt = view.GetRemoteAbsPath(structs::RemotePath(rel, expected.FileID, 0)).path();
  const bool samePlace = now->Path.EqualIgnoreCase(seenAt) &&
                         (expected.ParentFileID <= 0 || now->ParentFileID == expected.ParentFileID);
  const bool sameVersion = now->IsDir() || now->VersionID == expected.VersionID;
  if (!samePlace || !sameVersion) {
    job.logger().Warningf("云端文件已改变,不删除: %v (file-id: %v, path: %v, version: %v -> %v)", rel.String(),
                          expected.FileID, now->Path.String(), expected.VersionID, now->VersionID);
    out.kept.push_back(rel);
    job.addDirtyRecord(rel);
    return out;
  }
  structs::DbFileInfo record = expected;
  record.Path = rel;
  record.FileType = now->FileType;
  record.VersionID = now->VersionID;
  auto tree = remoteWalker{job, fs}.walk(rel, *now, record);
  if (!tree) {
    out.err = tree.error();
    return out;
  }
  auto remove = [&](const walkNode<structs::RemoteFileInfo>& node) -> Error {
    const auto target = view.GetRemoteAbsPath(structs::RemotePath(node.rel, node.info.FileID, 0));
    Error err = fs.Remove(job.ctx(), target);
    if (err && !fs.IsNoSuchFileError(err)) {
      job.logger().Errorf("删除云端文件失败: path:%v, error:%v", target.path().String(), err.Message());
      return err;
    }
    job.logger().Infof("成功删除云端%v: %v", node.info.IsDir() ? "目录" : "文件", target.path().String());
    return {};
  };
  out.err = removeClean(*tree, remove, out.kept);
  for (const auto& kept : out.kept) {
    job.logger().Infof("云端文件已改变或未同步,保留: %v", kept.String());
    job.addDirtyRecord(kept);
  }
  out.gone = !out.err && tree->clean;
  return out;
}

// ---- the delete jobs ----

namespace {

// A directory of which something was kept: the item succeeds (what could
// go went, and the records below it go with the item's), says what stayed,
// and the path stays marked so that the next pass brings what stayed to the
// other side.
void keptSome(syncItemJobImpl& job, const std::string& message) {
  auto& item = job.item();
  item.Success = true;
  item.Err = Error(message);
  job.clearDeleteDirty();
  job.addDirtyRecord(item.FilePath);
}

}  // namespace

void jobOperationsImpl::doRemoveLocalFileOrDir(syncItemJobImpl& job) {
  auto& item = job.item();
  auto& fs = *job.localFs();
  const auto& logger = job.logger();
  const Path abs = job.folderHelper()->GetLocalAbsPath(item.FilePath);
  auto info = fs.GetFileInfo(abs);
  if (!info) {
    if (fs.IsNoSuchFileError(info.error())) {
      logger.Infof("删除本地文件/目录前,目标对象已经不存在");
      item.Success = true;
      item.Err = Error();
      return;
    }
    logger.Errorf("删除本地文件/目录前,获取文件信息出错: %v", info.error().Message());
    failItem(job, info.error(),
             Error(libs::Sprintf("删除本地文件/目录前,获取文件信息出错: path:%v, error:%v", abs.String(),
                                 info.error().Message())));
    return;
  }
  if (info->IsDir() != item.IsDir()) {
    logger.Warningf("删除本地文件/目录前, 文件类型已改变: %v", abs.String());
    job.fail(entryChangedError(
        libs::Sprintf("删除本地文件/目录前, 文件类型已改变: path:%v, error:%v", abs.String(), "<nil>")));
    return;
  }
  entryRemoval removal = removeSyncedLocalEntry(job, item.FilePath, syncItemJobImpl::createDbFileInfo(item));
  if (removal.err) {
    failItem(job, removal.err,
             Error(libs::Sprintf("删除本地文件/目录失败: path:%v, error:%v", abs.String(), removal.err.Message())));
    return;
  }
  if (removal.gone) {
    item.Success = true;
    item.Err = Error();
    logger.V(5).Debugf("成功删除本地文件/目录: %v", abs.String());
    return;
  }
  const bool topKept = removal.kept.size() == 1 && removal.kept.front().Equal(item.FilePath);
  if (topKept) {
    // The entry itself is not the one the pass saw: nothing was removed.
    job.fail(entryChangedError(libs::Sprintf("本地文件已改变,不删除: %v", abs.String())));
    return;
  }
  keptSome(job, libs::Sprintf("目录中有已改变或未同步的内容,已保留: %v", abs.String()));
}

void jobOperationsImpl::doRemoveRemoteFileOrDir(syncItemJobImpl& job) {
  auto& item = job.item();
  const char* what = item.IsDir() ? "目录" : "文件";
  const auto target = job.folderHelper()->GetRemoteAbsPath(structs::RemotePath(item.FilePath, item.FileID, 0));
  entryRemoval removal = removeSyncedRemoteEntry(job, item.FilePath, syncItemJobImpl::createDbFileInfo(item));
  if (removal.err) {
    job.logger().Errorf("删除云端%v失败: path:%v, error:%v", what, target.path().String(), removal.err.Message());
    failItem(job, removal.err, Error(libs::Sprintf("删除云端%v失败: %v", what, removal.err.Message())));
    return;
  }
  if (removal.gone) {
    item.Success = true;
    item.Err = Error();
    job.logger().Infof("成功删除云端%v: %v", what, target.path().String());
    return;
  }
  const bool topKept = removal.kept.size() == 1 && removal.kept.front().Equal(item.FilePath);
  if (topKept) {
    job.fail(entryChangedError(libs::Sprintf("云端%v已改变,不删除: %v", what, target.path().String())));
    return;
  }
  keptSome(job, libs::Sprintf("云端目录中有已改变或未同步的内容,已保留: %v", target.path().String()));
}

}  // namespace orvane::sync
