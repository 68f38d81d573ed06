/*
 * Keeps the entries in a map with two ordered indexes beside it and mirrors them into SQLite. The
 * mutators adjust the indexes and mark ids only; TakeChanges later looks each marked id up and
 * turns it into an entry to store or an id to delete, which Write puts into one transaction. Open
 * picks the source of the tree (database, JSON file or memory), rebuilds both indexes and flushes.
 * Mutators collect marks only while a database is open, so a tree that was never opened works in
 * memory alone.
 */
#include "testing/fakecloud/tree.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <limits>

#include "libs/core/json.h"
#include "testing/fakecloud/util.h"

namespace orvane::fakecloud {

namespace {

// The smallest id there can be: a lower_bound with it lands on the first key of a parent, or of a
// parent and name, whatever the ids are.
constexpr int64_t kLow = std::numeric_limits<int64_t>::min();

// seq is the version's place in Node::Versions, 0 being the oldest. Locks, grants, the denied
// flag, keys and version paths have no column, so a loaded entry has them at their defaults unless
// `loaded` fills them in.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS entries(
  id INTEGER PRIMARY KEY,
  parent_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  create_time INTEGER NOT NULL,
  modify_time INTEGER NOT NULL,
  row_updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS versions(
  entry_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  version_id INTEGER NOT NULL,
  size INTEGER NOT NULL,
  hash TEXT NOT NULL,
  create_time INTEGER NOT NULL,
  PRIMARY KEY(entry_id, seq)) WITHOUT ROWID;
)";

}  // namespace

// Defined here because the header only declares the SQLite classes, and unique_ptr needs the full
// type to destroy them.
Tree::Tree() = default;
Tree::~Tree() = default;

const Node* Tree::Find(int64_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const Node* Tree::Child(int64_t parent, const std::string& name) const {
  auto it = names_.lower_bound({parent, name, kLow});
  // With (0, "a", 5) and (0, "a", 9) indexed, the search for "a" in 0 stops at 5. Without a match
  // it stops at the next greater key or at the end, hence the comparisons.
  if (it == names_.end() || std::get<0>(*it) != parent || std::get<1>(*it) != name) return nullptr;
  return Find(std::get<2>(*it));
}

std::vector<const Node*> Tree::Children(int64_t parent) const {
  std::vector<const Node*> out;
  for (auto it = kids_.lower_bound({parent, kLow}); it != kids_.end() && it->first == parent; ++it) {
    out.push_back(&nodes_.at(it->second));
  }
  return out;
}

// The root is nobody's child, whatever its parent id says.
void Tree::index(const Node& n) {
  // The root has id 0 and, by default, parent 0: indexed, it would be listed among its own
  // children, and Drop on it would never end.
  if (n.Id == kRootId) return;
  kids_.emplace(n.ParentId, n.Id);
  names_.emplace(n.ParentId, n.Name, n.Id);
}

void Tree::unindex(const Node& n) {
  // Must run while the entry still has the parent and name it was indexed under; afterwards the
  // old keys could not be found.
  kids_.erase({n.ParentId, n.Id});
  names_.erase({n.ParentId, n.Name, n.Id});
}

void Tree::changed(int64_t id) {
  ++generation_;
  if (db_) changed_.insert(id);
}

void Tree::Put(const Node& n) {
  if (auto it = nodes_.find(n.Id); it != nodes_.end()) {
    unindex(it->second);
    it->second = n;
  } else {
    nodes_.emplace(n.Id, n);
  }
  index(n);
  changed(n.Id);
}

void Tree::Modify(int64_t id, const std::function<void(Node&)>& f) {
  Node& n = nodes_.at(id);
  unindex(n);
  f(n);
  n.Id = id;  // the id is the map's key
  index(n);
  changed(id);
}

Node& Tree::Edit(int64_t id) {
  Node& n = nodes_.at(id);
  // Marking before the caller has written is enough: the mark is only the id, and TakeChanges
  // reads the values later.
  changed(id);
  return n;
}

void Tree::Drop(int64_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  // Children hands back a vector of its own, so the recursion may erase from kids_; `it` stays
  // valid, as erasing other map entries does not touch it.
  for (const Node* k : Children(id)) Drop(k->Id);
  unindex(it->second);
  nodes_.erase(it);
  changed(id);
}

int64_t Tree::NewId() {
  // Has the counter stored with the next flush; otherwise a reopened tree would hand out the same
  // ids again.
  countersChanged_ = db_ != nullptr;
  return nextId_++;
}

int64_t Tree::NewVersionId() {
  countersChanged_ = db_ != nullptr;
  return nextVersion_++;
}

// ---- the database -------------------------------------------------------------

Error Tree::Open(const std::string& dir, const std::function<void(Node&)>& loaded) {
  dir_ = dir;
  try {
    db_ = std::make_unique<SQLite::Database>(dir + "/" + kFile, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A crash of the program loses nothing committed; only a crash of the
    // machine may take the last changes.
    db_->exec("PRAGMA journal_mode=WAL");
    db_->exec("PRAGMA synchronous=NORMAL");
    db_->exec(kSchema);
    SQLite::Statement has(*db_, "SELECT count(*) FROM counters");
    has.executeStep();
    // The first write of a new or imported tree holds the counters in the same transaction as the
    // entries, so rows here mean that it was committed. A run cut off before that leaves the table
    // empty, and the import starts over.
    if (has.getColumn(0).getInt64() > 0) {
      if (Error e = load()) return e;
    } else if (auto text = readFile(dir + "/" + kLegacyFile)) {
      if (Error e = importLegacy(*text)) return e;
    } else {
      // A new database takes what is in memory: the root.
      for (const auto& [id, n] : nodes_) changed_.insert(id);
      countersChanged_ = true;
    }
  } catch (const std::exception& e) {
    db_.reset();
    return Error(std::string("fakecloud: ") + dir + "/" + kFile + ": " + e.what());
  }
  kids_.clear();
  names_.clear();
  for (auto& [id, n] : nodes_) {
    // Runs before index, so a parent or name changed here is indexed as changed. It marks nothing:
    // after a plain load these changes are not written back.
    loaded(n);
    index(n);
  }
  ++generation_;  // the tree read from disk replaced the one in memory
  if (Error e = Flush()) return e;
  // The rename follows the commit, so the JSON file keeps its name until its rows are stored. If
  // the run ends in between, the next Open loads the database and only renames.
  if (fileSize(dir + "/" + kLegacyFile) >= 0 &&
      std::rename((dir + "/" + kLegacyFile).c_str(), (dir + "/" + kLegacyBackup).c_str()) != 0) {
    return Error("fakecloud: cannot rename " + dir + "/" + kLegacyFile);
  }
  return {};
}

Error Tree::load() {
  SQLite::Statement counters(*db_, "SELECT name, value FROM counters");
  while (counters.executeStep()) {
    std::string name = counters.getColumn(0).getString();
    int64_t value = counters.getColumn(1).getInt64();
    if (name == "next_id") nextId_ = value;
    if (name == "next_version") nextVersion_ = value;
  }
  nodes_.clear();
  SQLite::Statement entries(*db_,
                            "SELECT id, parent_id, user_id, name, type, create_time, modify_time, row_updated_at "
                            "FROM entries");
  while (entries.executeStep()) {
    Node n;
    n.Id = entries.getColumn(0).getInt64();
    n.ParentId = entries.getColumn(1).getInt64();
    n.UserId = entries.getColumn(2).getInt64();
    n.Name = entries.getColumn(3).getString();
    n.Type = entries.getColumn(4).getInt();
    n.CreateTime = entries.getColumn(5).getInt64();
    n.ModifyTime = entries.getColumn(6).getInt64();
    n.RowUpdatedAt = entries.getColumn(7).getInt64();
    nodes_[n.Id] = std::move(n);
  }
  SQLite::Statement versions(*db_,
                             "SELECT entry_id, version_id, size, hash, create_time FROM versions "
                             "ORDER BY entry_id, seq");
  while (versions.executeStep()) {
    auto it = nodes_.find(versions.getColumn(0).getInt64());
    if (it == nodes_.end()) return Error("fakecloud: a version of no entry in " + dir_ + "/" + kFile);
    it->second.Versions.push_back(Version{versions.getColumn(1).getInt64(), versions.getColumn(2).getInt64(),
                                          versions.getColumn(3).getString(), versions.getColumn(4).getInt64(), ""});
  }
  if (nodes_.find(kRootId) == nodes_.end()) return Error("fakecloud: no root in " + dir_ + "/" + kFile);
  return {};
}

Error Tree::importLegacy(const std::string& text) {
  auto tree = ParseJson(text);
  if (!tree || !tree->is_object() || !(*tree)["Nodes"].is_array()) {
    return Error("fakecloud: " + dir_ + "/" + kLegacyFile + " is damaged");
  }
  // Filled apart from nodes_, which is replaced only once every entry could be read and the root
  // was found.
  std::map<int64_t, Node> nodes;
  try {
    for (const Json& j : (*tree)["Nodes"]) {
      Node n;
      n.Id = j.value("Id", int64_t{0});
      n.ParentId = j.value("ParentId", int64_t{0});
      n.UserId = j.value("UserId", int64_t{1});
      n.Name = j.value("Name", "");
      n.Type = j.value("Type", 0);
      n.CreateTime = j.value("CreateTime", int64_t{0});
      n.ModifyTime = j.value("ModifyTime", int64_t{0});
      n.RowUpdatedAt = j.value("RowUpdatedAt", int64_t{0});
      for (const Json& v : j.value("Versions", Json::array())) {
        n.Versions.push_back(Version{v.value("VersionId", int64_t{0}), v.value("Size", int64_t{0}),
                                     v.value("Hash", ""), v.value("CreateTime", int64_t{0}), ""});
      }
      nodes[n.Id] = std::move(n);
    }
    nextId_ = tree->value("NextId", int64_t{1});
    nextVersion_ = tree->value("NextVersion", int64_t{1000});
  } catch (const std::exception& e) {
    return Error("fakecloud: " + dir_ + "/" + kLegacyFile + " is damaged: " + e.what());
  }
  if (nodes.find(kRootId) == nodes.end()) return Error("fakecloud: no root in " + dir_ + "/" + kLegacyFile);
  nodes_ = std::move(nodes);
  for (const auto& [id, n] : nodes_) changed_.insert(id);
  countersChanged_ = true;
  return {};
}

Error Tree::Flush() {
  if (!HasChanges()) return {};
  Changes c = TakeChanges();
  Error e = Write(c);
  if (e) Remark(c);
  return e;
}

Tree::Changes Tree::TakeChanges() {
  Changes c;
  for (int64_t id : changed_) {
    // What is in the map now decides, not what happened before: an id added and dropped between
    // two flushes becomes a delete that finds no row.
    if (auto it = nodes_.find(id); it != nodes_.end()) {
      c.put.push_back(it->second);
    } else {
      c.drop.push_back(id);
    }
  }
  c.counters = countersChanged_;
  c.nextId = nextId_;
  c.nextVersion = nextVersion_;
  changed_.clear();
  countersChanged_ = false;
  return c;
}

void Tree::Remark(const Changes& c) {
  // Only ids are marked, so the next copy takes the values of that time; an entry of c.put that
  // was dropped meanwhile goes out as a delete.
  for (const Node& n : c.put) changed_.insert(n.Id);
  changed_.insert(c.drop.begin(), c.drop.end());
  countersChanged_ = countersChanged_ || c.counters;
}

Error Tree::Write(const Changes& c) {
  if (!db_) return {};
  if (c.put.empty() && c.drop.empty() && !c.counters) return {};
  try {
    if (!putEntry_) {
      // Prepared once, the transaction's own two included: parsing a
      // statement costs more than running it.
      putEntry_ = std::make_unique<SQLite::Statement>(
          *db_,
          "INSERT OR REPLACE INTO entries(id, parent_id, user_id, name, type, create_time, modify_time, "
          "row_updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
      dropEntry_ = std::make_unique<SQLite::Statement>(*db_, "DELETE FROM entries WHERE id = ?");
      dropVersions_ = std::make_unique<SQLite::Statement>(*db_, "DELETE FROM versions WHERE entry_id = ?");
      putVersion_ = std::make_unique<SQLite::Statement>(
          *db_, "INSERT INTO versions(entry_id, seq, version_id, size, hash, create_time) VALUES(?, ?, ?, ?, ?, ?)");
      putCounter_ = std::make_unique<SQLite::Statement>(*db_,
                                                        "INSERT OR REPLACE INTO counters(name, value) VALUES(?, ?)");
      begin_ = std::make_unique<SQLite::Statement>(*db_, "BEGIN");
      commit_ = std::make_unique<SQLite::Statement>(*db_, "COMMIT");
    }
    auto run = [](SQLite::Statement& s, auto&&... values) {
      // Resetting gives back the error of the statement's last run (one that
      // failed, say on a locked database); that run is over, so it is not this
      // one's error.
      s.tryReset();
      s.clearBindings();
      int i = 0;
      (s.bind(++i, values), ...);
      s.exec();
    };
    run(*begin_);
    try {
      for (int64_t id : c.drop) {
        run(*dropVersions_, id);
        run(*dropEntry_, id);
      }
      for (const Node& n : c.put) {
        // The versions are written anew each time: a list that became shorter leaves no old rows,
        // and the plain INSERT would otherwise hit the (entry_id, seq) key.
        run(*dropVersions_, n.Id);
        run(*putEntry_, n.Id, n.ParentId, n.UserId, n.Name, n.Type, n.CreateTime, n.ModifyTime, n.RowUpdatedAt);
        for (size_t i = 0; i < n.Versions.size(); ++i) {
          const Version& v = n.Versions[i];
          run(*putVersion_, n.Id, static_cast<int64_t>(i), v.VersionId, v.Size, v.Hash, v.CreateTime);
        }
      }
      if (c.counters) {
        run(*putCounter_, "next_id", c.nextId);
        run(*putCounter_, "next_version", c.nextVersion);
      }
      run(*commit_);
    } catch (...) {
      // A failure of the rollback itself is swallowed, so that the rethrow passes on the error
      // that stopped the write.
      try {
        db_->exec("ROLLBACK");
      } catch (const std::exception&) {
      }
      throw;
    }
  } catch (const std::exception& e) {
    return Error(std::string("fakecloud: cannot write ") + dir_ + "/" + kFile + ": " + e.what());
  }
  return {};
}

}  // namespace orvane::fakecloud
