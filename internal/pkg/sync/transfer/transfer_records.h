// The records of the transfer manager: user requests, the sessions that
// carry them to the scanner, and the event and listing payloads.
//
// Field names are the JSON keys the front end reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/structs/values.h"
#include "internal/pkg/sync/file_transfer_db.h"
#include "libs/core/context.h"
#include "libs/core/json.h"

namespace orvane::sync {

inline constexpr const char* EncryptSchemeETF = "ETF";

// Event types of the transfer manager.
inline constexpr const char* EventFileTransfer = "file-transfer";
inline constexpr const char* EventFileTransferScanning = "file-transfer-scanning";
inline constexpr const char* EventFileTransferStatus = "file-transfer-status";

struct TransferFileSource {
  std::string Path;  // a local path for uploads
  int64_t RemoteFileId = 0;
  int64_t VersionId = 0;
  bool IsLibraryFile = false;

  std::string String() const;
};

struct TransferFileDest {
  std::string Path;
  int64_t RemoteFileId = 0;  // the remote folder of an upload
  bool IsLibraryFile = false;

  std::string String() const;
};

struct TransferEncrypt {
  std::string Scheme;  // empty or "ETF"
  std::string Password;
};

struct FileTransferRequest {
  std::vector<TransferFileSource> Src;
  TransferFileDest Dest;
  TransferEncrypt Encrypt;
  sync::PostAction PostAction;

  // The request for log lines: sources and destination; the password is
  // never part of it.
  std::string String() const;
};

// One accepted request on its way to the scanner.
struct TransferSession {
  Context Ctx;  // a child of the manager's
  CancelFunc Cancel;
  structs::Direction Direction;
  FileTransferRequest Req;
  // A queued request is kept in the store until its scan ends (0: not
  // kept), so that a scan cut by a crash goes on at the next start from
  // source NextSource; the tasks that source made before have ids above
  // SourceFloor. Resumed: the scan goes on after a restart.
  uint64_t RecordId = 0;
  size_t NextSource = 0;
  uint64_t SourceFloor = 0;
  bool Resumed = false;

  bool IsEncryptUpload() const { return !Req.Encrypt.Password.empty(); }
};

struct FileTransferManagerStateTag {};
using FileTransferManagerState = structs::TextValue<FileTransferManagerStateTag>;
inline const FileTransferManagerState FileTransferManagerStateWorking{""};
inline const FileTransferManagerState FileTransferManagerStateStopping{"stopping"};
inline const FileTransferManagerState FileTransferManagerStateStopped{"stopped"};

struct TransferTaskLimit {
  int UploadConcurrentLimit = 0;  // 0 or less: the number of logical processors
  int DownloadConcurrentLimit = 0;
};

struct TaskDetail {
  uint64_t TaskId = 0;
  structs::Direction Direction;
  std::string LocalPath;
  std::string RemotePath;
  int64_t RemoteFileId = 0;
  int64_t RemoteVersionId = 0;
  int64_t RemoteParentFileId = 0;
  sync::TaskState TaskState;
  int64_t FileSize = 0;
  structs::FileType FileType = structs::FileTypeFile;
  std::string Msg;
  double Progress = 0;  // percent
  int64_t Speed = 0;    // bytes per second
  int64_t CreateTime = 0;
  int64_t FinishTime = 0;
};
ORVANE_JSON(TaskDetail, TaskId, Direction, LocalPath, RemotePath, RemoteFileId, RemoteVersionId, RemoteParentFileId,
            TaskState, FileSize, FileType, Msg, Progress, Speed, CreateTime, FinishTime)

// The detail of a task; `msg` replaces the task's own message unless empty.
TaskDetail newTaskDetail(const FileTransferEntity& task, const std::string& msg = {});

// Sorts by the list order of the state, then by task id.
void sortTaskDetails(std::vector<TaskDetail>& list);

struct TaskScanning {
  int64_t TaskCount = 0;
  std::string Msg;
  bool IsError = false;
};
ORVANE_JSON(TaskScanning, TaskCount, Msg, IsError)

struct TransferDetail {
  structs::Direction Direction;
  FileTransferState TransferState;
  int64_t AllFileAndFolder = 0;
  int64_t TotalSize = 0;
  int64_t FinishedSize = 0;
  int64_t RemainFiles = 0;
  int64_t RemainFolders = 0;
  int64_t StartTime = 0;
  int64_t FinishTime = 0;
  int64_t Progress = 0;
  int64_t Speed = 0;
  std::string Msg;
  std::optional<sync::TaskDetail> TaskDetail;      // left out of the JSON when absent
  std::optional<sync::TaskScanning> TaskScanning;  // left out of the JSON when absent
};
void to_json(Json& j, const TransferDetail& d);

struct ListTaskResult {
  sync::TransferDetail TransferDetail;
  std::vector<sync::TaskDetail> TaskList;
};
void to_json(Json& j, const ListTaskResult& r);

// The Unix seconds the details report as the finish time: that of a time
// never set (year 1), because no batch ever records one.
inline constexpr int64_t kUnsetTimeUnix = -62135596800;

}  // namespace orvane::sync
