// Folders a walk found settled, remembered for the next walk.
//
// A folder is settled when every name in it stands on both sides and in the
// records, under one spelling and as one kind of entry, and every file of it
// stands as recorded on both sides, so that its decision ended with nothing
// to do. Those decisions depend on nothing but the two listings, the
// records and the folder's place in the walk. A later walk that finds both
// listings and the place exactly as they were, and the folder's records not
// written since, would end every file's decision the same way: it leaves the
// files alone without reading their records, and decides the subfolders as
// always, from their records kept here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/file_info_tree.h"
#include "internal/pkg/sync/metadata_db.h"

namespace orvane::sync {

// What a folder's decisions depend on besides its listings and records.
struct folderWalkContext {
  std::string localAbs;
  std::string local;
  std::string origin;
  std::string target;
  std::string remote;
  int64_t remoteId = 0;
  bool inCryptoContext = false;
  bool parentIsConflictDir = false;
  std::vector<int64_t> remoteAncestors;
  bool operator==(const folderWalkContext&) const = default;
};

// A digest of a folder's two listings, whatever their order. Each entry is
// hashed over every field it carries (but a local entry's path, which is
// the folder's, part of the context, and its name), in two lanes of 64
// bits, by steps that each map distinct states to distinct states: two
// entries that differ in one number, or in the bytes of a text of the same
// length, never hash alike, and the sums over the entries then differ too.
// Any other change goes unseen only by chance (about one in 2^128). The keys
// are drawn at random once per process.
struct listingDigest {
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t localCount = 0;
  uint64_t remoteCount = 0;
  bool operator==(const listingDigest&) const = default;
};
listingDigest digestListings(const std::vector<structs::LocalFileInfo>& local,
                             const std::vector<structs::RemoteFileInfo>& remote);
// The same for a remote side listed from a whole-tree listing, made from the
// tree's records of folder `folderId` without listing them: a different
// digest than the one above, for the same listings.
Result<listingDigest> digestListings(const std::vector<structs::LocalFileInfo>& local, const FileInfoTree& tree,
                                     int64_t folderId);

class settledFolders {
 public:
  struct folder {
    folderWalkContext context;
    listingDigest listings;
    RecordsVersion records;  // taken before the records were read
    std::vector<structs::DbFileInfo> folderRecords;  // the records of its subfolders
  };

  // Keyed by the folder's path in the records. Find, Keep and Seen mark the
  // folder as walked in the current walk.
  std::shared_ptr<const folder> Find(const std::string& origin);
  void Keep(const std::string& origin, std::shared_ptr<const folder> f);
  void Forget(const std::string& origin);
  void Seen(const std::string& origin);
  // A walk of the whole folder begins; one that ran to its end forgets the
  // folders it did not walk (they are gone, or no longer walked).
  void BeginWalk();
  void EndWalk();
  size_t Size() const;
  // About the heap held for the folders kept (for reports).
  size_t Bytes() const;
  // How many walks of a folder took it as settled, so far.
  void NoteTaken() { taken_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> taken_{0};
  struct kept {
    std::shared_ptr<const folder> f;
    uint64_t walked = 0;  // the last walk that walked the folder
  };
  mutable std::mutex mu_;
  uint64_t walk_ = 0;  // guarded by mu_
  std::unordered_map<std::string, kept> of_;  // guarded by mu_
};

}  // namespace orvane::sync
