/*
 * Turns the transfer records into the forms other code consumes: text for log lines, task details
 * built from stored entities, a sorted task list, and JSON payloads. A stored FileTransferEntity
 * becomes a TaskDetail, which travels either alone inside a TransferDetail or in the list of a
 * ListTaskResult. Nothing here keeps state between calls.
 */
#include "internal/pkg/sync/transfer/transfer_records.h"

#include <algorithm>

#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

std::string TransferFileSource::String() const {
  return libs::Sprintf("path: %v, remote-file-id: %v", Path, RemoteFileId);
}

std::string TransferFileDest::String() const {
  return libs::Sprintf("path: %v, remote-file-id: %v", Path, RemoteFileId);
}

std::string FileTransferRequest::String() const {
  std::string src = "[";
  for (size_t i = 0; i < Src.size(); ++i) {
    if (i > 0) src += " ";
    src += "{" + Src[i].String() + "}";
  }
  src += "]";
  return libs::Sprintf("src: %v, dest: {%v}, encrypt-scheme: %q, post-action: %q", src, Dest.String(),
                       Encrypt.Scheme, PostAction.String());
}

// Progress and Speed are not set and stay 0; a caller that has live figures must fill them in
// afterwards.
TaskDetail newTaskDetail(const FileTransferEntity& task, const std::string& msg) {
  TaskDetail d;
  d.TaskId = task.Id;
  d.Direction = task.Direction;
  d.LocalPath = task.LocalPath;
  d.RemotePath = task.RemotePath;
  d.RemoteFileId = task.RemoteFileId;
  d.RemoteVersionId = task.VersionId;
  d.RemoteParentFileId = task.RemoteParentFileId;
  d.TaskState = task.State;
  d.FileSize = task.FileSize;
  d.FileType = task.FileType;
  d.Msg = msg.empty() ? task.Msg : msg;
  d.CreateTime = task.CreateTime;
  d.FinishTime = task.FinishTime;
  return d;
}

void sortTaskDetails(std::vector<TaskDetail>& list) {
  // Less is asked in both directions because neither being true means equal rank, and only then
  // does the id decide. Two waiting tasks 7 and 3 therefore come out as 3, 7.
  std::stable_sort(list.begin(), list.end(), [](const TaskDetail& a, const TaskDetail& b) {
    if (a.TaskState.Less(b.TaskState)) return true;
    if (b.TaskState.Less(a.TaskState)) return false;
    return a.TaskId < b.TaskId;
  });
}

void to_json(Json& j, const TransferDetail& d) {
  // Replaces whatever `j` held, so no key of an earlier value survives. A test compares the
  // resulting key order, so keep the assignments in sequence.
  j = Json::object();
  j["Direction"] = d.Direction;
  j["TransferState"] = d.TransferState;
  j["AllFileAndFolder"] = d.AllFileAndFolder;
  j["TotalSize"] = d.TotalSize;
  j["FinishedSize"] = d.FinishedSize;
  j["RemainFiles"] = d.RemainFiles;
  j["RemainFolders"] = d.RemainFolders;
  j["StartTime"] = d.StartTime;
  j["FinishTime"] = d.FinishTime;
  j["Progress"] = d.Progress;
  j["Speed"] = d.Speed;
  j["Msg"] = d.Msg;
  // An absent part gets no key at all, not a null, so readers must test for the key.
  if (d.TaskDetail) j["TaskDetail"] = *d.TaskDetail;
  if (d.TaskScanning) j["TaskScanning"] = *d.TaskScanning;
}

void to_json(Json& j, const ListTaskResult& r) {
  j = Json::object();
  j["TransferDetail"] = r.TransferDetail;
  j["TaskList"] = r.TaskList;
}

}  // namespace orvane::sync
