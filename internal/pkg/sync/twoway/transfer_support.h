// What the upload and the download of a two-way job share: the progress
// relay of one transfer, the look at whether a local file is still the one
// the pass saw, and the pause between attempts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/io.h"

namespace orvane::sync {

class syncItemJobImpl;

// The progress of one transfer of `job`: byte deltas go to the pass's
// total, percent and speed to the pass's "file-message"; the speed also
// feeds the pass's counter of the direction.
std::unique_ptr<progressbar> newTransferProgress(syncItemJobImpl& job, const structs::Direction& direction);

// Whether the local entry `now` is still the one the pass saw in `seen`:
// the same inode and modification time (to the nanosecond where both sides
// know it) and, with `compareSize`, the same size.
bool sameLocalEntry(const structs::LocalFileInfo& now, const structs::OrvaneItem& seen, bool compareSize);

// Whether two looks at one local entry found it unchanged: inode, size and
// modification time (to the nanosecond where both know it).
bool sameLocalStat(const structs::LocalFileInfo& a, const structs::LocalFileInfo& b);

// The error of a job whose local file changed under it: "文件已经改变:
// path:<abs>", recognised as ErrLocalFileChanged.
Error localFileChangedError(const std::string& absPath);

// Copies `src` into `dst` until the end of `src`; stops with the context's
// error once `ctx` is canceled. Returns the bytes copied.
Result<int64_t> copyStream(const Context& ctx, Reader& src, Writer& dst);

// The pause before attempt `attempt` (counted from 2) of a transfer:
// doubling from half a second, at most 30 s.
std::chrono::milliseconds retryPause(int attempt);

// Waits the pause on `clock`; false when the context ended first.
bool pauseBeforeRetry(libs::Clock& clock, const Context& ctx, int attempt);

}  // namespace orvane::sync
