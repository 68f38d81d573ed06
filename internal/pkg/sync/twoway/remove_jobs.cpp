// Removals of the two-way jobs. A removal takes away only what the pass saw
// as synced (the walk in synced_removal.h): whatever below a directory
// changed, is new or is not synced at all stays where it is, and is marked
// for the next pass, which brings it to the other side. Locally everything
// goes to the trash; when the trash fails, the step fails.
#include "internal/pkg/sync/twoway/job_operations.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::Path;

namespace {

// The folder as the shared removal walk sees it.
removalScope scopeOf(syncItemJobImpl& job) {
  auto& view = *job.folderHelper();
  return removalScope{job.ctx(), view, view.GetLocalRootPath(), view.GetRemoteRootPath().path(), job.logger()};
}

}  // namespace

// What stays is marked, so that the next pass brings it to the other side.
entryRemoval removeSyncedLocalEntry(syncItemJobImpl& job, const Path& rel, const structs::DbFileInfo& expected,
                                    bool wholeOnly) {
  entryRemoval out = removeSyncedLocal(scopeOf(job), *job.localFs(), rel, expected, {.wholeOnly = wholeOnly});
  if (wholeOnly) return out;  // nothing was taken when anything is kept: the caller moves it aside
  for (const auto& kept : out.kept) job.addDirtyRecord(kept);
  return out;
}

entryRemoval removeSyncedRemoteEntry(syncItemJobImpl& job, const Path& rel, const structs::DbFileInfo& expected,
                                      bool wholeOnly) {
  entryRemoval out = removeSyncedRemote(scopeOf(job), *job.remoteFs(), rel, expected, wholeOnly);
  if (wholeOnly) return out;
  for (const auto& kept : out.kept) job.addDirtyRecord(kept);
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
