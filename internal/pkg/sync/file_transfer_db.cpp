#include "internal/pkg/sync/file_transfer_db.h"

#include <map>

#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

namespace {

int rank(const TaskState& s) {
  static const std::map<std::string, int, std::less<>> ranks = {
      {"compute-hash", 0}, {"running", 0}, {"waiting", 1}, {"paused", 2},
      {"fail", 3},         {"success", 3}, {"deleted", 3},
  };
  auto it = ranks.find(s.String());
  return it == ranks.end() ? 0 : it->second;
}

}  // namespace

bool TaskState::Less(const TaskState& other) const { return rank(*this) < rank(other); }

std::string FileTransferEntityRef::String() const {
  return libs::Sprintf("(TaskId: %v, Direction: %v)", TaskId, Direction.String());
}

std::string FileTransferEntity::String() const {
  if (Direction == structs::DirectionUp) {
    return libs::Sprintf("(taskId: %v, %v, %v -> (remote-parent-file-id:%v, remote-file-id: %v, %v)", Id,
                         Direction.String(), LocalPath, RemoteParentFileId, RemoteFileId, RemotePath);
  }
  return libs::Sprintf("(taskId: %v, %v, (path: %v,remote-file-id: %v, version-id: %v) -> %v", Id,
                       Direction.String(), RemotePath, RemoteFileId, VersionId, LocalPath);
}

}  // namespace orvane::sync
