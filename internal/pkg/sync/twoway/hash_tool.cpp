/*
 * Reads a file's bytes piece by piece into an MD5 or SHA-1 digest, reporting progress on the way
 * and giving up on cancellation or a read error. The byte count is held against the size the
 * caller expects, both during the loop and after it, and a digest is returned only when they
 * agree. All working state is local to the call.
 */
#include "internal/pkg/sync/twoway/hash_tool.h"

#include <chrono>
#include <optional>
#include <vector>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/errors.h"
#include "libs/bytestool/readable.h"
#include "libs/hash/digest.h"

namespace orvane::sync {

// One value for both mismatches, too many bytes and too few, so a caller can treat them alike.
const Error ErrFileChanged = Error::Sentinel("file changed");

namespace {
// Progress is told once per this many bytes (and for the rest at the end).
constexpr int64_t kProgressStep = 512 * 1024;
}  // namespace

Result<structs::Hash> hashToolImpl::ComputeHash(const Context& ctx, const structs::HashMethod& method,
                                                const HashTarget& target, const IOCallback& ioCallback,
                                                const std::function<bool()>& isCanceled) {
  // Stays empty for any method other than the two below, which is how an unsupported one is caught
  // before the reader is touched.
  std::optional<libs::hash::DigestKind> kind;
  if (method == structs::HashMethodMd5) kind = libs::hash::DigestKind::Md5;
  if (method == structs::HashMethodSha1) kind = libs::hash::DigestKind::Sha1;
  if (!kind) {
    logger_.Errorf("不支持的Hash方法: %v", method.String());
    return Fail(Error(i18n::TrFmt("不支持的Hash方法: %v", method.String())));
  }
  if (target.Reader == nullptr) AssertFail("ComputeHash without a reader");

  const auto start = std::chrono::steady_clock::now();
  libs::hash::Digest digest(*kind);
  std::vector<char> buf(libs::hash::kHashReadSize);
  int64_t total = 0;
  int64_t untold = 0;  // bytes read since the last progress call
  // Delta is what was read since the last call, so on success the deltas add up to the file size.
  // The last call after the loop does nothing when no bytes are pending, and an empty file gets no
  // call at all.
  auto tell = [&] {
    if (ioCallback && target.FileSize > 0 && untold > 0) ioCallback(target.FileSize, total, untold);
    untold = 0;
  };
  for (;;) {
    // Checked before every read, the first included, so a cancelled call stops after at most one
    // more piece.
    if (ctx.Done() || (isCanceled && isCanceled())) return Fail(ErrCanceled);
    auto n = target.Reader->Read(buf);
    if (!n) {
      logger_.Errorf("计算文件hash时,读取文件出错: path:%v, error:%v", target.Path, n.error());
      return Fail(n.error());
    }
    if (*n == 0) break;
    digest.Update(std::span<const char>(buf.data(), *n));
    total += static_cast<int64_t>(*n);
    // Stops at the first excess byte count instead of following a file that keeps growing. With an
    // expected size of 0, any byte read fails here.
    if (total > target.FileSize) {
      logger_.Errorf("计算文件hash值时,文件信息已改变: path:%v", target.Path);
      return Fail(ErrFileChanged);
    }
    untold += static_cast<int64_t>(*n);
    // With pieces of 200 KiB, for example, the third brings the pending count to 600 KiB and
    // causes one call with that delta.
    if (untold >= kProgressStep) tell();
  }
  tell();
  // A file that ended early was cut while it was read (or was listed with a
  // size it no longer has): its digest describes neither version.
  if (total != target.FileSize) {
    logger_.Errorf("计算文件hash值时,文件信息已改变: path:%v, read: %v, expect: %v", target.Path, total,
                   target.FileSize);
    return Fail(ErrFileChanged);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logger_.Infof("compute file hash: file: %v, size: %v (%v), time: %vms", target.Path,
                libs::ToReadable(target.FileSize), target.FileSize, took.count());
  return structs::ParseHash(digest.HexFinal());
}

std::shared_ptr<HashTool> newHashTool() { return std::make_shared<hashToolImpl>(libs::NewLogger("HashTool")); }

}  // namespace orvane::sync
