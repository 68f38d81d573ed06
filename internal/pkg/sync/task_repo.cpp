/*
 * Turns the task list's records into flat JSON objects and back, and builds the error that names
 * an unreadable task. Each record writes its own keys, then merges those of its embedded struct
 * beside them; reading hands the same object to both.
 */
#include "internal/pkg/sync/task_repo.h"

namespace orvane::sync {

namespace {

// On a key both objects hold, the value from inner wins, so an outer field must not share a name
// with an embedded one.
void flattenInto(Json& outer, const Json& inner) {
  for (const auto& [k, v] : inner.items()) outer[k] = v;
}

}  // namespace

Error NewUnreadableTaskError(uint64_t taskId, const Error& cause) {
  // Only the cause's text is kept; the id travels as the payload that AsUnreadableTask finds.
  return Error::Typed("task record " + std::to_string(taskId) + " cannot be read: " + cause.Message(),
                      UnreadableTask{taskId});
}

const UnreadableTask* AsUnreadableTask(const Error& err) { return As<UnreadableTask>(err); }

TaskSummaryInfo Task::Summary() const {
  TaskSummaryInfo s;
  s.TaskId = Id;
  s.Path = Meta.Path;
  s.Name = Meta.Name;
  s.FileType = Meta.FileType;
  s.Size = Meta.Size;
  s.FileId = Meta.FileID;
  s.Instruction = Meta.Instruction;
  s.Direction = Meta.Direction;
  return s;
}

void to_json(Json& j, const Task& t) {
  j = Json::object();
  jsonx::Put(j, "Id", t.Id);
  flattenInto(j, Json(t.Meta));
}

void from_json(const Json& j, Task& t) {
  // An array or null throws here, before t is touched.
  if (!j.is_object()) throw std::runtime_error("expected an object for Task");
  jsonx::Take(j, "Id", t.Id);
  from_json(j, t.Meta);
}

void to_json(Json& j, const UploadTask& t) {
  j = Json::object();
  jsonx::Put(j, "TaskId", t.TaskId);
  jsonx::Put(j, "FromTo", t.FromTo);
  flattenInto(j, Json(t.Upload));
}

void from_json(const Json& j, UploadTask& t) {
  if (!j.is_object()) throw std::runtime_error("expected an object for UploadTask");
  jsonx::Take(j, "TaskId", t.TaskId);
  jsonx::Take(j, "FromTo", t.FromTo);
  from_json(j, t.Upload);
}

void to_json(Json& j, const DownloadTask& t) {
  j = Json::object();
  jsonx::Put(j, "TaskId", t.TaskId);
  flattenInto(j, Json(t.Download));
}

void from_json(const Json& j, DownloadTask& t) {
  if (!j.is_object()) throw std::runtime_error("expected an object for DownloadTask");
  jsonx::Take(j, "TaskId", t.TaskId);
  // Takes the whole of j, since to_json nests nothing under a "Download" key.
  from_json(j, t.Download);
}

}  // namespace orvane::sync
