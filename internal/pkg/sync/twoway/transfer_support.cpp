/*
 * Free functions that hold no state of their own: each works on the job, stream, clock or context
 * passed in. The progress relay leads back to the job's propagator, if there is one. The two
 * comparisons only answer yes or no, and the error for a changed file is built separately.
 */
#include "internal/pkg/sync/twoway/transfer_support.h"

#include <algorithm>

#include "internal/pkg/sync/twoway/job_operations.h"
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "libs/fmtv/fmtv.h"
#include "libs/speedometer/speedometer.h"

namespace orvane::sync {

std::unique_ptr<progressbar> newTransferProgress(syncItemJobImpl& job, const structs::Direction& direction) {
  Propagator* p = job.propagator();
  std::shared_ptr<libs::Speedometer> passCounter = p ? p->SpeedCounter(direction) : nullptr;
  const structs::Path path = job.item().FilePath;
  const structs::Direction itemDirection = job.item().Direction;
  // The callbacks keep this bare pointer and the propagator's, so both objects must outlive the
  // returned progressbar; path and direction are copied.
  const SyncItemJob* owner = &job.progressOwner();
  return std::make_unique<progressbar>(
      libs::speedometer::New(passCounter, job.clock()),
      [p, owner](int64_t, int64_t, int64_t delta) {
        if (p) p->FinishSizeChange(*owner, delta);
      },
      [p, path, itemDirection](int percent, int64_t speed) {
        if (p) p->Progress(path.String(), itemDirection, percent, speed);
      },
      job.clock());
}

bool sameLocalEntry(const structs::LocalFileInfo& now, const structs::OrvaneItem& seen, bool compareSize) {
  if (now.Inode != seen.Inode || now.ModTime != seen.LocalModTime) return false;
  if (compareSize && now.Size != seen.Size) return false;
  const structs::LocalTimes& t = seen.LocalTime;
  // Zero nanoseconds on either side means unknown, and the coarser ModTime match above then
  // decides.
  if (t.ModTimeNs != 0 && now.ModTimeNs != 0 && t.ModTimeNs != now.ModTimeNs) return false;
  return true;
}

bool sameLocalStat(const structs::LocalFileInfo& a, const structs::LocalFileInfo& b) {
  // A changed file type also counts as a change.
  if (a.Inode != b.Inode || a.Size != b.Size || a.ModTime != b.ModTime || a.FileType != b.FileType) return false;
  if (a.ModTimeNs != 0 && b.ModTimeNs != 0 && a.ModTimeNs != b.ModTimeNs) return false;
  return true;
}

Error localFileChangedError(const std::string& absPath) {
  return entryChangedError(libs::Sprintf("文件已经改变: path:%v", absPath));
}

Result<int64_t> copyStream(const Context& ctx, Reader& src, Writer& dst) {
  std::string buf(256 * 1024, '\0');
  int64_t total = 0;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    // A read of zero bytes is the end of the source, so an empty source returns 0 without any
    // write.
    if (*n == 0) return total;
    if (auto w = dst.Write(std::span<const char>(buf.data(), *n)); !w) return Fail(w.error());
    total += static_cast<int64_t>(*n);
  }
}

std::chrono::milliseconds retryPause(int attempt) {
  // Attempt 2 waits 500 ms, 3 waits 1 s, 7 waits 16 s; 8 would give 32 s and is cut to 30 s. The
  // clamp keeps the shift within 0 to 6 for any larger or smaller attempt.
  const int doublings = std::clamp(attempt - 2, 0, 6);
  return std::min(std::chrono::milliseconds(500) * (1 << doublings), std::chrono::milliseconds(30000));
}

bool pauseBeforeRetry(libs::Clock& clock, const Context& ctx, int attempt) {
  if (ctx.Done()) return false;
  clock.SleepFor(ctx, retryPause(attempt));
  // Checked again because the context can end during the sleep.
  return !ctx.Done();
}

}  // namespace orvane::sync
