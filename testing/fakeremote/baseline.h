// The records of a synced folder, written straight into its store: the
// state a first sync leaves behind, without running one.
#pragma once

#include <string>

#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/metadata_db.h"
#include "testing/fakeremote/fake_remote_fs.h"

namespace orvane::fakeremote {

// Pairs every entry of the remote folder with the local entry at the same
// path below `localRoot` and stores one record per pair, carrying the
// remote ids, versions and hash and the local identity and times. Every
// remote entry must have its local twin; the remote then counts as fully
// reported to its caller.
orvane::Error SeedSyncedRecords(FakeRemoteFs& remote, sync::LocalFs& local, const std::string& localRoot,
                                sync::MetadataDb& db);

}  // namespace orvane::fakeremote
