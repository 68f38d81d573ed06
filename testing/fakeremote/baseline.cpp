/*
 * Walks the remote tree from its root, looks up each entry's local twin and writes one record per
 * pair, each folder's record before those of its children. The first error ends the walk and
 * leaves the records written so far in the store.
 */
#include "testing/fakeremote/baseline.h"

#include <vector>

namespace orvane::fakeremote {

namespace {

orvane::Error seedFolder(FakeRemoteFs& remote, sync::LocalFs& local, const structs::Path& root, int64_t folderId,
                         const structs::Path& rel, sync::MetadataDb& db) {
  auto listed = remote.List(Background(), folderId, nullptr, {});
  if (!listed) return listed.error();
  for (const auto& r : *listed) {
    const structs::Path p = rel.NewChild(r.Filename);
    auto l = local.GetFileInfo(root.Append(p));
    if (!l) return orvane::Error("baseline: no local twin of '" + p.String() + "': " + l.error().Message());
    structs::DbFileInfo d;
    d.FileType = r.FileType;
    d.Path = p;
    d.Filename = r.Filename;
    // Size, inode and times come from the local file, while the hash is the remote's, so no local
    // content is read here.
    d.Size = l->Size;
    d.Hash = r.Hash;
    d.Inode = l->Inode;
    d.LocalModTime = l->ModTime;
    d.ExtraData.LocalTime = structs::LocalTimes{l->ModTimeNs, l->ChangeTimeNs};
    d.FileID = r.FileID;
    d.VersionID = r.VersionID;
    d.RemoteModTime = r.ModTime;
    d.ParentFileID = r.ParentFileID;
    if (orvane::Error e = db.SetRecord(d)) return e;
    if (r.IsDir()) {
      if (orvane::Error e = seedFolder(remote, local, root, r.FileID, p, db)) return e;
    }
  }
  return {};
}

}  // namespace

orvane::Error SeedSyncedRecords(FakeRemoteFs& remote, sync::LocalFs& local, const std::string& localRoot,
                                sync::MetadataDb& db) {
  if (orvane::Error e = seedFolder(remote, local, structs::NewPath(localRoot), remote.RootId(), structs::Path(), db)) {
    return e;
  }
  remote.MarkAllReported();
  // The walk itself listed each folder; clearing the log leaves a test with only the calls it
  // causes.
  remote.ClearCalls();
  return {};
}

}  // namespace orvane::fakeremote
