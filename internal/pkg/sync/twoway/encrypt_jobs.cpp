// The protection steps of the two-way jobs (rewriting a local file into or
// out of the plug-in's protected form, the service's encryption mark) and
// the file-info refresh.
#include <array>

#include "internal/pkg/sync/twoway/job_operations.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::Path;

// The service is asked first, by file ID with version 0, and the local disk second. If the local
// lookup fails, the item is failed but keeps the remote fields already written above it, so a
// failed item can carry a fresh FileID, ModTime and VersionID beside old local values.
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

// What differs between the two directions of rewrite(). Each log text takes exactly one argument:
// the error message for the first four, the local path for successLog.
struct rewriteKind {
  bool encrypt;
  const char* suffix;
  const char* streamLog;
  const char* tmpLog;
  const char* copyLog;
  const char* replaceLog;
  const char* successLog;
};

const rewriteKind kEncrypt{true,
                           ".__encrypt__",
                           "failed to create encrypt stream: %v",
                           "failed to create tmp encrypt file: %v",
                           "failed to create tmp save encrypt file: %v",
                           "failed to rename encrypt file: %v",
                           "成功转为加密文件: %v"};
const rewriteKind kDecrypt{false,
                           ".__decrypt__",
                           "failed to create decrypt stream: %v",
                           "failed to create tmp decrypt file: %v",
                           "failed to create tmp save encrypt file: %v",
                           "failed to rename decrypt file: %v",
                           "成功转为非加密文件: %v"};

// The file is still the one the pass saw (what the job's item says of it;
// a field the item does not know is not compared). The item's size may be
// the service's, so it is not compared here.
bool sameAsSeen(const structs::OrvaneItem& item, const structs::LocalFileInfo& now) {
  if (item.Inode != 0 && now.Inode != item.Inode) return false;
  if (item.LocalModTime != 0 && now.ModTime != item.LocalModTime) return false;
  const auto& t = item.LocalTime;
  // A zero nanosecond time on either side means it is unknown, so the comparison falls back on the
  // inode and ModTime checks above. With 0 in the item and 1500 on disk the file passes; with 1400
  // and 1500 it does not.
  return t.ModTimeNs == 0 || now.ModTimeNs == 0 || now.ModTimeNs == t.ModTimeNs;
}

// Nothing wrote to the file between two looks at it.
bool unchangedSince(const structs::LocalFileInfo& before, const structs::LocalFileInfo& now) {
  // Both sides come from GetFileInfo on the local file, so, unlike in sameAsSeen, the size can be
  // compared and a zero is not treated as unknown.
  return now.Inode == before.Inode && now.Device == before.Device && now.Size == before.Size &&
         now.ModTime == before.ModTime && now.ModTimeNs == before.ModTimeNs;
}

// Ends without error when Read returns 0 bytes. Cancellation is looked at before each chunk, so at
// most 64 KiB more are copied after it. Neither end is closed here; the caller does that.
Error copyAll(const Context& ctx, Reader& from, Writer& to) {
  std::array<char, 64 * 1024> buf;
  while (true) {
    if (ctx.Done()) return ctx.Err();
    auto n = from.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    auto w = to.Write(std::span<const char>(buf.data(), *n));
    if (!w) return w.error();
  }
}

// Converts the file through a plug-in stream into a temporary copy, then moves the copy over the
// original. Until that move the original is only read, so a failure at an earlier step leaves its
// content as it was. The file is checked twice, before opening and before the move, and a change
// found at either point gives up the rewrite.
void rewrite(syncItemJobImpl& job, const rewriteKind& kind) {
  auto& item = job.item();
  // Directories, items with another instruction and files already in the wanted state count as
  // done. For example, an encrypt job on a file whose Encrypted is already true compares true !=
  // true, so it succeeds without touching the disk.
  const bool applies = !item.IsDir() &&
                       item.SecondInstruction == (kind.encrypt ? structs::SecondInstructionEncrypt
                                                               : structs::SecondInstructionDecrypt) &&
                       item.LocalExtraAttribute.Encrypted != kind.encrypt;
  if (!applies) {
    item.Success = true;
    item.Err = Error();
    return;
  }
  auto& view = *job.folderHelper();
  auto& fs = *job.localFs();
  const auto& logger = job.logger();
  auto plugin = job.interceptor();
  const Path path = item.GetFinalName();
  const Path abs = view.GetLocalAbsPath(path);
  // The copy is a sibling of the file: "/r/a.txt" is written as "/r/a.txt.__encrypt__", so the
  // later move stays within one directory.
  const Path tmp = structs::NewPath(abs.String() + kind.suffix);

  view.AddTempExcludeFile(path.String());
  // Lifts the temporary exclusion on every return below. DelTempExcludeFile lets it run on for
  // another second rather than ending it at once.
  struct unexclude {
    folderHelper& view;
    std::string rel;
    ~unexclude() { view.DelTempExcludeFile(rel); }
  } guard{view, path.String()};

  if (!plugin) {
    job.fail(Error("no data-protection plug-in"));
    return;
  }
  // Used by both checks. The path is recorded as dirty before the job fails, so the refusal leaves
  // a trace beyond this job.
  auto changed = [&] {
    logger.Warningf("文件已经改变,不替换: %v", abs.String());
    job.addDirtyRecord(path);
    job.fail(entryChangedError(libs::Sprintf("文件已经改变: path:%v", abs.String())));
  };
  // Taken before the file is opened, so that a write during the copy shows up as a difference from
  // this state in the second check.
  auto seen = fs.GetFileInfo(abs);
  if (!seen) {
    logger.Errorf("failed to open file '%v': %v", abs.String(), seen.error().Message());
    failItem(job, seen.error(), seen.error());
    return;
  }
  if (!sameAsSeen(item, *seen)) {
    changed();
    return;
  }
  auto opened = fs.Open(abs);
  if (!opened) {
    logger.Errorf("failed to open file '%v': %v", abs.String(), opened.error().Message());
    failItem(job, opened.error(), opened.error());
    return;
  }
  // The open file now belongs to the stream. From here on it is closed through the stream, which
  // is why the failure of Create below closes that.
  std::unique_ptr<interceptor::ReadSeekCloser> source = std::move(*opened);
  auto stream = kind.encrypt ? plugin->EncryptStream(std::move(source)) : plugin->DecryptStream(std::move(source));
  if (!stream) {
    logger.Errorf(kind.streamLog, stream.error().Message());
    failItem(job, stream.error(), stream.error());
    return;
  }
  auto out = fs.Create(tmp);
  if (!out) {
    (void)(*stream)->Close();
    logger.Errorf(kind.tmpLog, out.error().Message());
    failItem(job, out.error(), out.error());
    return;
  }
  auto dropCopy = [&] {
    if (Error err = fs.Remove(tmp)) logger.Warningf("failed to remove '%v': %v", tmp.String(), err.Message());
  };
  Error copied = copyAll(job.ctx(), **stream, **out);
  // Both ends are closed before any result is judged, so no handle is open here when the copy is
  // removed or moved.
  Error closedIn = (*stream)->Close();
  Error closedOut = (*out)->Close();
  // A write error may surface only on close, so a failed close of the output spoils the copy too.
  // An earlier copy error takes precedence. A failed close of the input only earns a warning,
  // since its data has been read to the end by then.
  if (!copied) copied = closedOut;
  if (copied) {
    logger.Errorf(kind.copyLog, copied.Message());
    dropCopy();
    failItem(job, copied, copied);
    return;
  }
  if (closedIn) logger.Warningf("failed to close '%v': %v", abs.String(), closedIn.Message());

  // The copy replaces the file only while the file is still the one the
  // pass saw: a save in the meantime must not be lost.
  auto before = fs.GetFileInfo(abs);
  // A failed lookup counts as a change, so a file deleted during the copy is not brought back by
  // the move.
  if (!before || !unchangedSince(*seen, *before)) {
    dropCopy();
    changed();
    return;
  }
  if (Error err = fs.Move(tmp, abs)) {
    logger.Errorf(kind.replaceLog, err.Message());
    dropCopy();
    failItem(job, err, err);
    return;
  }
  // After the move the path has the inode and times of the copy. The item must take them over, or
  // sameAsSeen would later take the job's own result for a foreign change. If this lookup fails,
  // the job fails although the file has already been replaced.
  auto info = fs.GetFileInfo(abs);
  if (!info) {
    failItem(job, info.error(),
             Error(libs::Sprintf("读取文件信息出错: path:%v, error:%v", abs.String(), info.error().Message())));
    return;
  }
  item.Inode = info->Inode;
  item.LocalModTime = info->ModTime;
  item.LocalTime = structs::LocalTimes{info->ModTimeNs, info->ChangeTimeNs};
  if (!kind.encrypt) item.Size = info->Size;
  item.Success = true;
  item.Err = Error();
  logger.V(5).Debugf(kind.successLog, abs.String());
}

}  // namespace

void jobOperationsImpl::doLocalEncrypt(syncItemJobImpl& job) { rewrite(job, kEncrypt); }

void jobOperationsImpl::doLocalDecrypt(syncItemJobImpl& job) { rewrite(job, kDecrypt); }

void jobOperationsImpl::doEncryptMark(syncItemJobImpl& job) {
  auto& item = job.item();
  // Success is set up front and never withdrawn: a mark the service refuses does not fail the job.
  // After three refusals, or on cancellation, RemoteExtraAttribute.Encrypted simply stays false.
  // The attempts follow each other without a pause.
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
