// TaskItem: the work item of one copy task, built from a stored task (or,
// during discovery, before it is stored).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/structs/values.h"
#include "internal/pkg/sync/records.h"
#include "internal/pkg/sync/task_repo.h"
#include "libs/clock/clock.h"

namespace orvane::sync {

// The task id of an item that stands for no stored task: its success only
// writes the metadata record.
inline constexpr uint64_t kNoStoredTaskId = ~uint64_t{0};

struct TaskItem {
  int64_t SessionId = 0;
  uint64_t TaskId = 0;
  structs::Path Path;
  std::string Name;
  int64_t Size = 0;
  structs::FileType FileType = structs::FileTypeFile;
  std::string Hash;
  bool Encrypt = false;
  structs::EncryptKeyPair EncryptKeyPair;
  bool AutoRename = false;
  structs::ExtraAttribute LocalExtraAttribute;
  structs::ExtraAttribute RemoteExtraAttribute;
  uint64_t Inode = 0;
  int64_t LocalModTime = 0;
  // The local file's times to the nanosecond, kept in its record so that a
  // later download can tell the copy it wrote from an edit made within the
  // same second. Not part of the stored task.
  structs::LocalTimes LocalTime;
  int64_t FileID = 0;
  int64_t VersionID = 0;
  int64_t RemoteModTime = 0;
  int64_t ParentFileID = 0;
  int Progress = 0;
  int64_t FinishedSize = 0;
  libs::Clock::TimePoint TaskStartTime{};
  std::chrono::nanoseconds TaskHash{};
  libs::Clock::TimePoint TaskFinishTime{};
  structs::Instruction Instruction;
  structs::Direction Direction;

  TaskSummaryInfo Summary() const;
  bool IsDir() const { return FileType == structs::FileTypeDirectory; }
  std::string String() const;
  bool IsValid() const { return TaskId != 0 || !Name.empty(); }
  std::chrono::nanoseconds TotalTime() const { return TaskFinishTime - TaskStartTime; }
};

// The stored form of an item: status "wait", no message, no automatic
// rename; the parent id is not stored.
TaskMetadata taskMetadataOf(const TaskItem& item);

// The metadata record of an item: what its success stores, and what the
// entry was when a delete was decided.
structs::DbFileInfo recordOfItem(const TaskItem& item);

}  // namespace orvane::sync
