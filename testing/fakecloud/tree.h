// The fake service's file tree: every entry in memory, found by id and by
// parent and name through indexes kept in step with each change, and, with a
// data directory, kept in an SQLite file there ("tree.db", one row per entry
// and one per version). Each change marks its entries; Flush writes just
// those in one transaction, so the cost of a change does not grow with the
// size of the tree.
//
// A data directory of an earlier run keeps its tree in "tree.json"; Open
// reads it once into the database and renames it to "tree.json.imported",
// which stays as it was.
//
// Not thread-safe: the service holds its lock around every call, but Write
// (which touches only the database) runs outside it, one writer at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "libs/core/error.h"
#include "testing/fakecloud/fakecloud.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace orvane::fakecloud {

struct Version {
  int64_t VersionId = 0;
  int64_t Size = 0;
  std::string Hash;
  int64_t CreateTime = 0;
  // The file of the version's bytes; a version seeded without them (empty
  // path) serves as many zero bytes as it is long.
  std::string Path;

  std::string Bytes() const;
};

struct Lock {
  std::string Type;
  const User* Owner = nullptr;
  std::string DevUuid;
};

struct Node {
  int64_t Id = 0;
  int64_t ParentId = 0;
  int64_t UserId = 0;
  std::string Name;
  int32_t Type = 0;  // 0 file, 1 folder
  int64_t CreateTime = 0;
  int64_t ModifyTime = 0;
  int64_t RowUpdatedAt = 0;
  std::vector<Version> Versions;  // oldest first; the last is current
  std::optional<Lock> EditLock;
  // Permission flags granted on this entry; nullopt grants everything.
  std::optional<std::set<std::string>> Granted;
  bool Denied = false;  // every call on it answers "no permission"
  // The per-file key the file is bound to: its content is stored encrypted
  // under it. Empty for a plain file.
  std::string KeyId;
  std::string EncryptionKey;

  int64_t VersionId() const { return Versions.empty() ? 0 : Versions.back().VersionId; }
  int64_t Size() const { return Versions.empty() ? 0 : Versions.back().Size; }
  std::string Hash() const { return Versions.empty() ? "" : Versions.back().Hash; }
};

class Tree {
 public:
  static constexpr int64_t kRootId = 0;
  static constexpr const char* kFile = "tree.db";
  static constexpr const char* kLegacyFile = "tree.json";
  static constexpr const char* kLegacyBackup = "tree.json.imported";

  Tree();
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Keeps the tree in `dir`/tree.db from now on. A database holding a tree
  // replaces what is in memory; else an old tree.json is taken over; else
  // what is in memory (the root) becomes the database's first content.
  // `loaded` sees every entry read from disk before it is indexed.
  Error Open(const std::string& dir, const std::function<void(Node&)>& loaded);

  const Node* Find(int64_t id) const;
  // The entry of that name in `parent` (the oldest, should there be more).
  const Node* Child(int64_t parent, const std::string& name) const;
  // The entries in `parent`, oldest first.
  std::vector<const Node*> Children(int64_t parent) const;
  const std::map<int64_t, Node>& All() const { return nodes_; }

  // Adds an entry or replaces the one of its id.
  void Put(const Node& n);
  // Changes an entry in place through `f`, which may also move or rename it.
  void Modify(int64_t id, const std::function<void(Node&)>& f);
  // For changes that keep the entry's parent and name.
  Node& Edit(int64_t id);
  // Removes the entry and everything below it.
  void Drop(int64_t id);

  int64_t NewId();
  int64_t NewVersionId();

  // Writes the changes since the last Flush (nothing without a database).
  Error Flush();

  // The same in two steps, so that the writing can run apart from the tree:
  // TakeChanges copies what changed since it last ran (under the lock that
  // guards the tree), Write stores that in one transaction (one writer at a
  // time, while the tree goes on changing), and Remark marks a copy that
  // could not be written again, so that it goes with the next one.
  struct Changes {
    std::vector<Node> put;
    std::vector<int64_t> drop;
    bool counters = false;
    int64_t nextId = 0, nextVersion = 0;
  };
  bool HasChanges() const { return db_ != nullptr && (!changed_.empty() || countersChanged_); }
  Changes TakeChanges();
  Error Write(const Changes& c);
  void Remark(const Changes& c);

  // Counts the changes: it moves with every Put, Modify, Edit and Drop, so a
  // reply built from the tree stays good while it stands still.
  uint64_t Generation() const { return generation_; }

 private:
  void index(const Node& n);
  void unindex(const Node& n);
  void changed(int64_t id);
  Error load();
  Error importLegacy(const std::string& text);

  std::map<int64_t, Node> nodes_;
  std::set<std::pair<int64_t, int64_t>> kids_;                // parent, id
  std::set<std::tuple<int64_t, std::string, int64_t>> names_;  // parent, name, id
  int64_t nextId_ = 1;
  int64_t nextVersion_ = 1000;
  uint64_t generation_ = 0;

  // Declared before the statements, so that they are finalized before it closes.
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<SQLite::Statement> putEntry_, dropEntry_, dropVersions_, putVersion_, putCounter_, begin_, commit_;
  std::string dir_;
  std::set<int64_t> changed_;  // ids written (or deleted, when gone) by the next Flush
  bool countersChanged_ = false;
};

}  // namespace orvane::fakecloud
