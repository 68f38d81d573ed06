// The protection steps of the two-way jobs (rewriting a local file into or
// out of the plug-in's protected form, the service's encryption mark) and
// the file-info refresh.
#include "internal/pkg/sync/twoway/job_operations.h"
#include "internal/pkg/sync/twoway/local_conversion.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::Path;

void jobOperationsImpl::doQueryFileInfo(syncItemJobImpl& job) {
  auto& item = job.item();
  const Path path = item.GetFinalName();
  const auto remote = job.folderHelper()->GetRemoteAbsPath(structs::RemotePath(path, item.FileID, 0));
  auto info = job.remoteFs()->GetFileInfo(job.ctx(), remote.FileID);
  if (!info) {
    job.logger().Errorf("获取云端文件信息出错: path:%v, error:%v", remote.path().String(), info.error().Message());
    failItem(job, info.error(), info.error());
    return;
  }
  item.FileID = info->FileID;
  item.RemoteModTime = info->ModTime;
  item.VersionID = info->VersionID;
  item.ParentFileID = info->ParentFileID;
  const Path abs = job.folderHelper()->GetLocalAbsPath(path);
  auto local = job.localFs()->GetFileInfo(abs);
  if (!local) {
    job.logger().Errorf("获取本地文件信息出错: path:%v, error:%v", abs.String(), local.error().Message());
    failItem(job, local.error(), local.error());
    return;
  }
  item.Inode = local->Inode;
  item.LocalModTime = local->ModTime;
  item.LocalTime = structs::LocalTimes{local->ModTimeNs, local->ChangeTimeNs};
  item.Success = true;
  item.Err = Error();
}

namespace {

// The file is still the one the pass saw (what the job's item says of it;
// a field the item does not know is not compared). The item's size may be
// the service's, so it is not compared here.
bool sameAsSeen(const structs::OrvaneItem& item, const structs::LocalFileInfo& now) {
  if (item.Inode != 0 && now.Inode != item.Inode) return false;
  if (item.LocalModTime != 0 && now.ModTime != item.LocalModTime) return false;
  const auto& t = item.LocalTime;
  return t.ModTimeNs == 0 || now.ModTimeNs == 0 || now.ModTimeNs == t.ModTimeNs;
}

void rewrite(syncItemJobImpl& job, bool encrypt) {
  auto& item = job.item();
  const bool applies = !item.IsDir() &&
                       item.SecondInstruction == (encrypt ? structs::SecondInstructionEncrypt
                                                          : structs::SecondInstructionDecrypt) &&
                       item.LocalExtraAttribute.Encrypted != encrypt;
  if (!applies) {
    item.Success = true;
    item.Err = Error();
    return;
  }
  const auto& logger = job.logger();
  const Path path = item.GetFinalName();
  const Path abs = job.folderHelper()->GetLocalAbsPath(path);
  auto seen = job.localFs()->GetFileInfo(abs);
  if (!seen) {
    logger.Errorf("failed to open file '%v': %v", abs.String(), seen.error().Message());
    failItem(job, seen.error(), seen.error());
    return;
  }
  if (!sameAsSeen(item, *seen)) {
    logger.Warningf("文件已经改变,不替换: %v", abs.String());
    job.addDirtyRecord(path);
    job.fail(entryChangedError(libs::Sprintf("文件已经改变: path:%v", abs.String())));
    return;
  }
  const localConversion done = convertLocalFile(job, path, encrypt, *seen);
  if (done.result == localConversion::fileChanged) {
    job.fail(entryChangedError(libs::Sprintf("文件已经改变: path:%v", abs.String())));
    return;
  }
  if (done.result == localConversion::failed) {
    failItem(job, done.err, done.err);
    return;
  }
  item.Inode = done.after.Inode;
  item.LocalModTime = done.after.ModTime;
  item.LocalTime = structs::LocalTimes{done.after.ModTimeNs, done.after.ChangeTimeNs};
  if (!encrypt) item.Size = done.after.Size;
  item.Success = true;
  item.Err = Error();
  logger.V(5).Debugf(encrypt ? "成功转为加密文件: %v" : "成功转为非加密文件: %v", abs.String());
}

}  // namespace

void jobOperationsImpl::doLocalEncrypt(syncItemJobImpl& job) { rewrite(job, true); }

void jobOperationsImpl::doLocalDecrypt(syncItemJobImpl& job) { rewrite(job, false); }

void jobOperationsImpl::doEncryptMark(syncItemJobImpl& job) {
  auto& item = job.item();
  item.Success = true;
  item.Err = Error();
  if (!item.LocalExtraAttribute.Encrypted || item.RemoteExtraAttribute.Encrypted || !item.CallServerEncryptApi) {
    return;
  }
  // The mark is recorded only once the service took it; otherwise the next
  // pass asks again.
  for (int attempt = 0; attempt < 3 && !job.ctx().Done(); ++attempt) {
    Error err = job.remoteFs()->SetEncryptMark(job.ctx(), item.FileID);
    if (!err) {
      item.RemoteExtraAttribute.Encrypted = true;
      return;
    }
    job.logger().Errorf("failed to set encrypt mark: %v", err.Message());
  }
}

}  // namespace orvane::sync
