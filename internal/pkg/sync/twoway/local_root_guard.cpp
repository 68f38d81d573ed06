/*
 * Identifies the local root by a "device:inode" string and compares it with the one kept in the
 * folder's database. An enforcing call first refuses a changed identity, then an empty root that
 * still has records, and holds the folder in both cases. The new identity is stored only after
 * these checks pass or are skipped.
 */
#include "internal/pkg/sync/twoway/local_root_guard.h"

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

Error checkLocalRootMarker(folderHelper& folder, LocalFs& localFs, const std::vector<structs::LocalFileInfo>& rootList,
                           bool enforce, const libs::Logger& logger) {
  auto db = folder.GetDb();
  if (!db) return {};
  const structs::Path root = folder.GetLocalRootPath();
  auto info = localFs.GetFileInfo(root);
  if (!info) return ErrLocalRootDeleted;
  const std::string marker = libs::Sprintf("%v:%v", info->Device, info->Inode);
  auto stored = db->GetRootMarker();
  if (!stored) return stored.error();
  // The order matters: without `enforce` the acceptance is not taken, so it stays for the next
  // enforcing pass.
  if (enforce && !folder.TakeAcceptLocalRoot()) {
    if (!stored->empty() && *stored != marker) {
      logger.Errorf("local root '%v' is another folder now (%v, was %v): nothing is synced until it is confirmed",
                    root.String(), marker, *stored);
      folder.HoldLocalRoot();
      return ErrLocalRootReplaced;
    }
    auto judge = folder.IgnoreFileJudge();
    const IgnoreFileJudge& ignore = judge ? *judge : DefaultIgnoreFileJudge();
    // Ignored names do not count: a root holding nothing else is as empty as a bare one.
    bool empty = true;
    for (const auto& e : rootList) {
      if (!ignore.IsIgnored(e.Filename)) {
        empty = false;
        break;
      }
    }
    if (empty) {
      auto records = db->GetFileList(structs::Path());
      if (!records) return records.error();
      if (!records->empty()) {
        logger.Errorf("local root '%v' is empty while %v entries are synced: nothing is synced until it is confirmed",
                      root.String(), records->size());
        folder.HoldLocalRoot();
        return ErrLocalRootEmptied;
      }
    }
  }
  // Also covers the first run, when nothing is stored yet.
  if (*stored != marker) {
    if (Error e = db->SetRootMarker(marker)) return e;
  }
  return {};
}

}  // namespace orvane::sync
