/*
 * Holds the stateless helpers around a folder's reported state: a reduction of its status to a
 * number, conversion of its info snapshot to and from JSON, and ordering of a folder list. They
 * take no locks and work only on the values passed in.
 */
#include "internal/pkg/sync/folder/folder.h"

#include <algorithm>

namespace orvane::sync {

// Statuses outside the three tested all fall through to 2, so a newly created folder gives 2 when
// asked through Status(), even though its stored status may already be "listening", which gives 1.
int ToBackupState(const FolderStatus& status) {
  if (status == FolderStatusScanning || status == FolderStatusListening || status == FolderStatusTransferring) {
    return 1;
  }
  return 2;
}

void to_json(Json& j, const FolderInfo& v) {
  j = Json::object();
  j["SyncMode"] = v.SyncMode;
  j["FolderId"] = v.FolderId;
  j["LocalRootPath"] = v.LocalRootPath;
  j["RemoteRootPath"] = v.RemoteRootPath;
  j["RemoteRootPathID"] = v.RemoteRootPathID;
  j["FolderStatus"] = v.FolderStatus;
  j["FolderMsg"] = v.FolderMsg;
  if (v.ExcludePaths) {
    j["ExcludePaths"] = *v.ExcludePaths;
  } else {
    j["ExcludePaths"] = nullptr;
  }
  j["ExtraData"] = v.ExtraData;
  j["AutoBackup"] = v.AutoBackup;
  j["CreateTime"] = v.CreateTime;
  j["FolderSummaryInfo"] = v.FolderSummaryInfo;
}

void from_json(const Json& j, FolderInfo& v) {
  // Rejects arrays, strings and null before any field of v is touched.
  if (!j.is_object()) throw std::runtime_error("expected an object for FolderInfo");
  jsonx::Take(j, "SyncMode", v.SyncMode);
  jsonx::Take(j, "FolderId", v.FolderId);
  jsonx::Take(j, "LocalRootPath", v.LocalRootPath);
  jsonx::Take(j, "RemoteRootPath", v.RemoteRootPath);
  jsonx::Take(j, "RemoteRootPathID", v.RemoteRootPathID);
  jsonx::Take(j, "FolderStatus", v.FolderStatus);
  jsonx::Take(j, "FolderMsg", v.FolderMsg);
  // A missing or null key leaves v.ExcludePaths as it was, so a fresh FolderInfo keeps it unset.
  // An empty array sets an empty list, which to_json writes back as [] and not null.
  if (const Json* f = jsonx::Find(j, "ExcludePaths"); f != nullptr && !f->is_null()) {
    v.ExcludePaths = f->get<std::vector<std::string>>();
  }
  jsonx::Take(j, "ExtraData", v.ExtraData);
  jsonx::Take(j, "AutoBackup", v.AutoBackup);
  jsonx::Take(j, "CreateTime", v.CreateTime);
  jsonx::Take(j, "FolderSummaryInfo", v.FolderSummaryInfo);
}

void sortFolderArray(folderArray& folders) {
  // The comparison must stay strict: with <=, two folders of equal CreateTime would each sort
  // before the other, which std::sort does not allow.
  std::sort(folders.begin(), folders.end(),
            [](const FolderInfo& a, const FolderInfo& b) { return a.CreateTime < b.CreateTime; });
}

}  // namespace orvane::sync
