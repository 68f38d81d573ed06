#include "internal/pkg/sync/twoway/settled_folders.h"

#include <cstring>
#include <random>
#include <string_view>

namespace orvane::sync {

namespace {

struct keys {
  uint64_t a;
  uint64_t b;
};

const keys& processKeys() {
  static const keys k = [] {
    std::random_device rd;
    auto draw = [&rd] { return (static_cast<uint64_t>(rd()) << 32) ^ rd(); };
    return keys{draw(), draw()};
  }();
  return k;
}

// One lane of an entry's hash. Each step, for a fixed word, is a bijection
// of the state (an xor, a multiplication by an odd number, an xor with the
// state shifted right): entries whose words differ in one place end in
// different states.
class lane {
 public:
  lane(uint64_t key, uint64_t mul) : h_(key), mul_(mul) {}
  void add(uint64_t w) {
    h_ = (h_ ^ w) * mul_;
    h_ ^= h_ >> 29;
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_;
  uint64_t mul_;
};

class entryHash {
 public:
  entryHash() : a_(processKeys().a, 0x9E3779B97F4A7C15ull), b_(processKeys().b, 0xD6E8FEB86659FD93ull) {}
  void add(uint64_t w) {
    a_.add(w);
    b_.add(w);
  }
  void add(int64_t w) { add(static_cast<uint64_t>(w)); }
  void add(bool w) { add(static_cast<uint64_t>(w ? 1 : 0)); }
  // Its length, then its bytes eight at a time (the last word padded with
  // zeros).
  void add(std::string_view s) {
    add(static_cast<uint64_t>(s.size()));
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      add(w);
    }
    if (i < s.size()) {
      uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      add(w);
    }
  }
  uint64_t a() const { return a_.value(); }
  uint64_t b() const { return b_.value(); }

 private:
  lane a_;
  lane b_;
};

// Entries add up, so their order does not matter.
void addEntry(listingDigest& d, const entryHash& h) {
  d.a += h.a();
  d.b += h.b();
}

void addLocal(listingDigest& d, const std::vector<structs::LocalFileInfo>& local) {
  d.localCount = local.size();
  for (const auto& l : local) {
    // (Its path is the listed folder's, in the walk's context, and its name.)
    entryHash h;
    h.add(uint64_t{1});
    h.add(static_cast<int64_t>(l.FileType));
    h.add(std::string_view(l.Filename));
    h.add(l.Inode);
    h.add(l.ModTime);
    h.add(l.Size);
    h.add(l.IsHidden);
    h.add(l.ExtraAttribute.Encrypted);
    h.add(l.ModTimeNs);
    h.add(l.ChangeTimeNs);
    h.add(l.Device);
    addEntry(d, h);
  }
}

}  // namespace

listingDigest digestListings(const std::vector<structs::LocalFileInfo>& local,
                             const std::vector<structs::RemoteFileInfo>& remote) {
  listingDigest d;
  addLocal(d, local);
  d.remoteCount = remote.size();
  for (const auto& r : remote) {
    entryHash h;
    h.add(uint64_t{2});
    h.add(std::string_view(r.Path.String()));
    h.add(static_cast<int64_t>(r.FileType));
    h.add(std::string_view(r.Filename));
    h.add(r.FileID);
    h.add(r.VersionID);
    h.add(r.ModTime);
    h.add(r.Size);
    h.add(std::string_view(r.Hash.method.String()));
    h.add(std::string_view(r.Hash.hash));
    h.add(r.ParentFileID);
    h.add(r.IsLibraryFile);
    h.add(r.ExtraAttribute.Encrypted);
    h.add(std::string_view(r.KeyId));
    h.add(std::string_view(r.EncryptionKey));
    h.add(std::string_view(r.CreatorNick));
    h.add(r.KeyFieldsUnknown);
    addEntry(d, h);
  }
  return d;
}

// The tree's own records stand for the listing List makes of them: the
// folder's path once, then each child record with its texts as held.
Result<listingDigest> digestListings(const std::vector<structs::LocalFileInfo>& local, const FileInfoTree& tree,
                                     int64_t folderId) {
  listingDigest d;
  addLocal(d, local);
  Error err = tree.VisitChildren(
      folderId,
      [&](const structs::Path& folder) {
        entryHash h;
        h.add(uint64_t{3});
        h.add(std::string_view(folder.String()));
        addEntry(d, h);
      },
      [&](const FileInfoTree::entry& e) {
        entryHash h;
        h.add(uint64_t{4});
        h.add(e.FileID);
        h.add(e.ParentFileID);
        h.add(e.VersionID);
        h.add(e.ModTime);
        h.add(e.Size);
        h.add(static_cast<int64_t>(e.FileType));
        h.add(e.IsLibraryFile);
        h.add(e.Encrypted);
        h.add(std::string_view(e.texts));
        addEntry(d, h);
        ++d.remoteCount;
      });
  if (err) return Fail(err);
  return d;
}

std::shared_ptr<const settledFolders::folder> settledFolders::Find(const std::string& origin) {
  std::lock_guard lk(mu_);
  auto it = of_.find(origin);
  if (it == of_.end()) return nullptr;
  it->second.walked = walk_;
  return it->second.f;
}

void settledFolders::Keep(const std::string& origin, std::shared_ptr<const folder> f) {
  std::lock_guard lk(mu_);
  of_.insert_or_assign(origin, kept{std::move(f), walk_});
}

void settledFolders::Forget(const std::string& origin) {
  std::lock_guard lk(mu_);
  of_.erase(origin);
}

void settledFolders::Seen(const std::string& origin) {
  std::lock_guard lk(mu_);
  auto it = of_.find(origin);
  if (it != of_.end()) it->second.walked = walk_;
}

void settledFolders::BeginWalk() {
  std::lock_guard lk(mu_);
  ++walk_;
}

void settledFolders::EndWalk() {
  std::lock_guard lk(mu_);
  std::erase_if(of_, [this](const auto& e) { return e.second.walked != walk_; });
}

size_t settledFolders::Bytes() const {
  auto text = [](const std::string& t) { return t.capacity() > 15 ? t.capacity() + 1 : 0; };
  std::lock_guard lk(mu_);
  size_t n = of_.bucket_count() * sizeof(void*);
  for (const auto& [origin, k] : of_) {
    const auto& f = k.f;
    n += 56 + text(origin) + sizeof(folder) + 16;  // the map's node and the shared folder
    const folderWalkContext& c = f->context;
    for (const std::string* t : {&c.localAbs, &c.local, &c.origin, &c.target, &c.remote}) n += text(*t);
    n += c.remoteAncestors.capacity() * sizeof(int64_t);
    n += f->folderRecords.capacity() * sizeof(structs::DbFileInfo);
    for (const auto& r : f->folderRecords) {
      n += text(r.Path.String()) + text(r.Filename) + text(r.Hash.hash) + text(r.Hash.method.String()) + text(r.Conflict);
    }
  }
  return n;
}

size_t settledFolders::Size() const {
  std::lock_guard lk(mu_);
  return of_.size();
}

}  // namespace orvane::sync
