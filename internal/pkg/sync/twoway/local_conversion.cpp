/*
 * Converts by writing a full converted copy next to the file and then moving it over the original,
 * so the user's file is never written in place. The plug-in's stream feeds the copy, then two
 * checks decide its fate: the original must still look as it did in `before`, and the copy must
 * report the expected plain size and protection state. The failures and the changed-file case
 * handled before the move drop the copy and leave the original as it was.
 */
#include "internal/pkg/sync/twoway/local_conversion.h"

#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "internal/pkg/sync/twoway/io.h"
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "internal/pkg/sync/twoway/transfer_support.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

localConversion convertLocalFile(syncItemJobImpl& job, const structs::Path& rel, bool protect,
                                 const structs::LocalFileInfo& before) {
  auto& view = *job.folderHelper();
  auto& fs = *job.localFs();
  const auto& logger = job.logger();
  const structs::Path abs = view.GetLocalAbsPath(rel);
  localConversion out;

  view.AddTempExcludeFile(rel.String());
  // The destructor lifts the exclusion on every return path. It keeps its own string, so it does
  // not depend on how long a temporary from rel.String() lives.
  struct unexclude {
    folderHelper& view;
    std::string rel;
    ~unexclude() { view.DelTempExcludeFile(rel); }
  } guard{view, rel.String()};

  // A null `log` sets the result without writing a log line. The return hands out a copy of `out`.
  auto failed = [&](const char* log, const Error& err) {
    if (log) logger.Errorf(log, err.Message());
    out.result = localConversion::failed;
    out.err = err;
    return out;
  };
  const auto& plugin = job.interceptor();
  if (!plugin) return failed(nullptr, Error("no data-protection plug-in"));
  // Asked before conversion, because this plain size is what the finished copy is measured against
  // further down.
  auto expected = plugin->ProcessLocalFile(before);
  if (!expected) return failed("failed to read the file's plain size: %v", expected.error());

  auto opened = fs.Open(abs);
  if (!opened) return failed("failed to open file: %v", opened.error());
  std::unique_ptr<interceptor::ReadSeekCloser> source = std::move(*opened);
  auto stream = protect ? plugin->EncryptStream(std::move(source)) : plugin->DecryptStream(std::move(source));
  if (!stream) {
    return failed(protect ? "failed to create encrypt stream: %v" : "failed to create decrypt stream: %v",
                  stream.error());
  }
  auto copy = createOwnTempFile(fs, abs.Parent(), abs.GetFileName(), protect ? ".__encrypt__" : ".__decrypt__");
  if (!copy) {
    (void)(*stream)->Close();
    return failed(protect ? "failed to create tmp encrypt file: %v" : "failed to create tmp decrypt file: %v",
                  copy.error());
  }
  auto dropCopy = [&] {
    (void)copy->file->Close();
    if (Error err = removeOwnTempFile(*copy)) logger.Warningf("failed to remove '%v': %v", copy->path.String(), err);
  };
  cancelableReader src(job.ctx(), **stream);
  auto copied = copyStream(job.ctx(), src, *copy->file);
  Error closedIn = (*stream)->Close();
  Error closedOut = copy->file->Close();
  // A copy error wins over a close error. The output's close error still counts as failure, since
  // buffered data may only fail to reach the disk at close; the source's close error is merely
  // logged, its bytes having been read already.
  Error err = !copied ? copied.error() : closedOut;
  if (err) {
    dropCopy();
    return failed("failed to create tmp save encrypt file: %v", err);
  }
  if (closedIn) logger.Warningf("failed to close '%v': %v", abs.String(), closedIn.Message());

  // The copy replaces the file only while the file is still the one seen
  // before: a save in the meantime must not be lost (and would not match
  // the copy either).
  auto now = fs.GetFileInfo(abs);
  if (!now || !sameLocalStat(before, *now) || now->Device != before.Device) {
    logger.Warningf("文件已经改变,不替换: %v", abs.String());
    dropCopy();
    job.addDirtyRecord(rel);
    out.result = localConversion::fileChanged;
    return out;
  }
  // The copy must hold the whole content, as the plug-in sees it.
  auto copyInfo = fs.GetFileInfo(copy->path);
  if (!copyInfo) {
    dropCopy();
    return failed("failed to check the converted copy: %v", copyInfo.error());
  }
  // If the plug-in cannot read the copy, the raw size is compared and the protection check is
  // skipped. With 1000 expected, a copy seen as 900 is dropped.
  auto seenCopy = plugin->ProcessLocalFile(*copyInfo);
  const int64_t plainSize = seenCopy ? seenCopy->Size : copyInfo->Size;
  if (plainSize != expected->Size || (seenCopy && seenCopy->ExtraAttribute.Encrypted != protect)) {
    dropCopy();
    return failed("the converted copy is incomplete: %v",
                  Error(libs::Sprintf("转换后的文件大小不一致: %v, 期望 %v", plainSize, expected->Size)));
  }

  if (Error moved = fs.Move(copy->path, abs)) {
    dropCopy();
    return failed(protect ? "failed to rename encrypt file: %v" : "failed to rename decrypt file: %v", moved);
  }
  auto after = fs.GetFileInfo(abs);
  // The move has already happened here, so this `failed` comes with a file that is in its new
  // form.
  if (!after) {
    return failed(nullptr, Error(libs::Sprintf("读取文件信息出错: path:%v, error:%v", abs.String(),
                                               after.error().Message())));
  }
  out.result = localConversion::replaced;
  out.after = *after;
  return out;
}

}  // namespace orvane::sync
