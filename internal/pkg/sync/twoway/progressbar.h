// Progress and scan events of the engines, and the progress bar of one
// transfer.
//
// Three events tell the front end what a folder is doing: "scan-file-message"
// while it is compared, "hash-file-message" while a file is hashed during the
// comparison and "file-message" while files are transferred and as each job
// ends. Their payloads are written field by field in the order declared
// here, nothing left out when empty or zero.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/structs/values.h"
#include "internal/pkg/sync/event.h"
#include "libs/clock/clock.h"
#include "libs/core/json.h"
#include "libs/speedometer/speedometer.h"

namespace orvane::sync {

inline constexpr const char* EventScanFileMessage = "scan-file-message";
inline constexpr const char* EventHashFileMessage = "hash-file-message";
inline constexpr const char* EventFileMessage = "file-message";

struct SpeedTypeTag {};
using SpeedType = structs::TextValue<SpeedTypeTag>;
inline const SpeedType SpeedTypeUpload{"upload"};
inline const SpeedType SpeedTypeDownload{"download"};
inline const SpeedType SpeedTypeHash{"hash"};

struct OrvaneSummaryMessage {
  // Bytes the items collected so far will transfer (plannedTransferBytes):
  // deletions and metadata changes move none, so it never goes negative.
  int64_t TotalSize = 0;
  // Items collected so far, deletions not counted.
  int64_t FileCount = 0;
};
ORVANE_JSON(OrvaneSummaryMessage, TotalSize, FileCount)

struct OrvaneScanMessage {
  std::string LocalRootPath;
  std::string Message;
  OrvaneSummaryMessage Scan;
};
ORVANE_JSON(OrvaneScanMessage, LocalRootPath, Message, Scan)

struct OrvaneDetailMessage {
  std::string Filename;  // folder-relative
  int64_t Speed = 0;
  sync::SpeedType SpeedType;  // empty in a job-end message
  int Progress = 0;
};
ORVANE_JSON(OrvaneDetailMessage, Filename, Speed, SpeedType, Progress)

struct OrvaneMessage {
  std::string LocalRootPath;
  std::string Message;
  int Progress = 0;  // the folder's overall transfer progress in percent
  int64_t FolderUploadSpeed = 0;
  int64_t FolderDownloadSpeed = 0;
  OrvaneDetailMessage FileDetail;
};
ORVANE_JSON(OrvaneMessage, LocalRootPath, Message, Progress, FolderUploadSpeed, FolderDownloadSpeed, FileDetail)

Event NewScanEvent(const OrvaneScanMessage& msg);
Event NewHashEvent(const OrvaneMessage& msg);
Event NewFileEvent(const OrvaneMessage& msg);

// The "hash-file-message" of one file hashed during discovery.
OrvaneMessage hashProgressMessage(const structs::Path& localRoot, int64_t collected, const structs::Path& path,
                                  int progress, int64_t speed);

// What a "file-message" needs to know of the propagation it reports on.
struct transferCounters {
  int64_t finishedJobs = 0;
  int64_t totalJobs = 0;
  int overallProgress = 0;  // percent
  int64_t folderUploadSpeed = 0;
  int64_t folderDownloadSpeed = 0;
};

// The "file-message" of a transfer under way.
OrvaneMessage transferProgressMessage(const structs::Path& localRoot, const transferCounters& counters,
                                      const structs::Path& filename, const structs::Direction& direction,
                                      int progress, int64_t speed);
// The "file-message" of a job that ended; `finalName` is the item's
// rename target when it has one, else its path.
OrvaneMessage jobFinishMessage(const structs::Path& localRoot, const transferCounters& counters,
                               const structs::Path& filePath, const structs::Path& finalName, bool success);

// Percent: done * 100 / total in integer arithmetic, 0 when the total is 0
// or below.
int percentOf(int64_t done, int64_t total);

// The bytes an item of a pass will transfer: a file going up or down, or a
// conflict copy coming down. Deletions, renames, metadata changes and
// directories move none.
int64_t plannedTransferBytes(const structs::OrvaneItem& item);

// The overall progress of one pass. Every job is planned with the bytes it
// will transfer; a conflict copy the job decides to fetch is added when it
// plans it. A job's transfers count up to its plan, and a job that ended
// counts whole however it went: a retried transfer is not counted twice, a
// file the service already held (nothing sent) still completes, and a pass
// whose jobs all ended shows 100. A pass with no bytes to move shows the
// share of its jobs that ended. The percent stays within 0-100 and never
// goes back, also when a plan grows. Safe for concurrent use.
class passProgress {
 public:
  using jobKey = const void*;
  // Adds a job (once) and `bytes` to its plan.
  void plan(jobKey job, int64_t bytes);
  // Bytes a transfer of the job moved since its last report.
  void moved(jobKey job, int64_t delta);
  // The job ended; later reports of it change nothing.
  void settle(jobKey job);
  int percent();

 private:
  struct jobShare {
    int64_t planned = 0;
    int64_t moved = 0;
    bool settled = false;
    int64_t counted() const { return settled ? planned : std::clamp<int64_t>(moved, 0, planned); }
  };

  std::mutex mu_;
  std::unordered_map<jobKey, jobShare> jobs_;  // guarded by mu_
  int64_t totalBytes_ = 0;                     // guarded by mu_
  int64_t doneBytes_ = 0;                      // guarded by mu_; sum of counted()
  int64_t settledJobs_ = 0;                    // guarded by mu_
  int shown_ = 0;                              // guarded by mu_
};

// (total size, bytes done, bytes moved by this step).
using IOCallback = std::function<void(int64_t, int64_t, int64_t)>;
// (percent, bytes per second).
using ProgressCallback = std::function<void(int, int64_t)>;

// Turns the byte counts of one transfer into at most one progress report a
// second. Counts that do not grow (a transfer that starts over) are neither
// relayed nor reported until they pass the highest count seen; the first
// growth and the completion of the transfer are always reported. Used by
// the one thread that moves the transfer's bytes.
class progressbar {
 public:
  progressbar(std::shared_ptr<libs::Speedometer> speedCounter, IOCallback relay, ProgressCallback callback,
              std::shared_ptr<libs::Clock> clock = libs::RealClock());

  void Update(int64_t totalSize, int64_t nowSize, int64_t change);

 private:
  std::shared_ptr<libs::Speedometer> speedCounter_;
  libs::Clock::TimePoint lastSeen_{};
  int64_t lastSeenSize_ = 0;
  IOCallback relay_;
  ProgressCallback callback_;
  std::shared_ptr<libs::Clock> clock_;
};

}  // namespace orvane::sync
