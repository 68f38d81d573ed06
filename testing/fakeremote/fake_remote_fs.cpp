/*
 * Simulates a remote file service in memory, so sync code can run against it while a test injects
 * faults, hooks and pauses. Entries sit in one map by id with a parent-to-children index beside
 * it, and file bytes are kept by hash. A service call resolves its target, passes enter(), where
 * the rules act, does its work under mu_, and is logged by leave() when its scope ends. describe()
 * notes which state of an entry the client was told, and changing calls compare against that to
 * mark themselves stale. mu_ guards the tree and the log, rulesMu_ guards the rules, and hooks run
 * with neither held, so they may edit the tree through Other().
 */
#include "testing/fakeremote/fake_remote_fs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/sync/backend/remote_fs_errors.h"
#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "internal/pkg/sync/errors.h"
#include "sdk/api/v3/s3_uploader.h"
#include "sdk/digest.h"
#include "libs/fmtv/fmtv.h"
#include "sdk/errors.h"

namespace orvane::fakeremote {

using structs::RemoteFileInfo;

namespace {

// The walks from an entry up through its parents end at this id. The sync folder sits directly
// below it.
constexpr int64_t kServiceRootId = 1;
constexpr int32_t kBadRequest = 400000;

// Decides what AnyMutating rules match and what MutationLog prints. UploadPart is left out, so an
// upload in three parts counts as one change.
bool mutating(Op op) {
  return op == Op::Mkdir || op == Op::Move || op == Op::Remove || op == Op::Upload || op == Op::SetMark;
}

// tolower is undefined for negative values, and bytes of a UTF-8 name can be negative as plain
// char, hence the cast to unsigned char first.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

orvane::Error badRequest(const std::string& what) {
  return sdk::NewServiceError(kBadRequest, "bad request: " + what, "参数错误");
}

// An empty left side stands for the sync folder itself, so its children come out as "a" and not
// "/a". Rule paths rely on that form.
std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

}  // namespace

// These names are part of the text that MutationLog and Rule::Describe produce, so changing one
// changes what tests compare or print.
const char* OpName(Op op) {
  switch (op) {
    case Op::List: return "List";
    case Op::ListBatch: return "ListBatch";
    case Op::Info: return "Info";
    case Op::InfoByPath: return "InfoByPath";
    case Op::Permission: return "Permission";
    case Op::Mkdir: return "Mkdir";
    case Op::Move: return "Move";
    case Op::Remove: return "Remove";
    case Op::Upload: return "Upload";
    case Op::UploadPart: return "UploadPart";
    case Op::Download: return "Download";
    case Op::SetMark: return "SetMark";
    case Op::KeyCall: return "KeyCall";
    case Op::AnyMutating: return "AnyMutating";
    case Op::Any: return "Any";
  }
  return "?";
}

// Matches exactly this path. An empty path sets no condition at all in Matches, so At("") applies
// to calls on any path.
Where At(std::string path) { return Where{std::move(path), false, std::nullopt}; }
// Matches the path itself and what lies under it. Below("") covers the sync folder and its
// contents, but not targets whose path could not be resolved.
Where Below(std::string path) { return Where{std::move(path), true, std::nullopt}; }
// With an empty path and no subtree, the id alone decides the match.
Where ById(int64_t id) { return Where{"", false, id}; }

// The shape of the error matters as well as its text: most kinds are service errors told apart by
// code, while ServerError and FatalStorage are HTTP errors. Upload treats those two differently,
// since status 400 makes it discard the multipart upload and 500 leaves it there to be resumed.
orvane::Error MakeError(ErrKind kind, const std::string& what) {
  switch (kind) {
    case ErrKind::Network:
      return sdk::NewNetworkError(what + ": connection reset by peer", orvane::Error("connection reset by peer"));
    case ErrKind::NoSuchFile: return sdk::NewServiceError(404001, what + ": file not found", "文件不存在");
    case ErrKind::Exists: return sdk::NewServiceError(403430, what + ": file exists", "文件已存在");
    case ErrKind::NoPermission: return sdk::NewServiceError(403400, what + ": no permission", "没有权限");
    case ErrKind::ParentNotExist: return sdk::NewServiceError(404903, what + ": parent not found", "父目录不存在");
    case ErrKind::StorageInsufficient: return sdk::NewServiceError(403906, what + ": storage full", "空间不足");
    case ErrKind::Locked: return sdk::NewServiceError(403110, what + ": file locked", "文件已锁定");
    case ErrKind::ServerError: return sdk::NewHttpError("fake://" + what, 500, "internal server error");
    case ErrKind::FatalStorage: return sdk::NewHttpError("fake://" + what, 400, "InvalidPart: part is not valid");
  }
  return orvane::Error("unknown fault");
}

// ---- gate ---------------------------------------------------------------------

void Gate::Open() {
  // The flag changes under the lock, so a waiter cannot test it, miss the change and then sleep
  // through the notification. Once open, later Pass calls go straight through.
  std::lock_guard lk(mu_);
  open_ = true;
  cv_.notify_all();
}
// Counts arrivals since the gate was made, not calls still waiting, so it also returns when the n
// calls have already gone on. There is no timeout: if fewer than n calls come, it blocks.
void Gate::WaitArrived(int n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return arrived_ >= n; });
}
int Gate::Arrived() const {
  std::lock_guard lk(mu_);
  return arrived_;
}
// Parks a call until Open() or cancellation. Returns true if the gate is open, even when the
// context was cancelled as well, and false if cancellation alone ended the wait.
bool Gate::Pass(const Context& ctx) {
  // Registered before mu_ is taken and removed after it is released, because the callback locks
  // mu_ itself; holding the lock around either step could leave the two waiting for each other.
  uint64_t cb = ctx.OnCancel([this] {
    // ctx.Done() is not guarded by mu_. Taking the lock here means the waiter either has yet to
    // test its condition or is already asleep, so the wake-up is not lost between the two.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  ++arrived_;
  // WaitArrived and Pass share one condition variable with different conditions, so all waiters
  // must be woken; a single notification could go to the wrong one.
  cv_.notify_all();
  cv_.wait(lk, [&] { return open_ || ctx.Done(); });
  bool ok = open_;
  lk.unlock();
  ctx.RemoveCallback(cb);
  return ok;
}

// ---- internals ----------------------------------------------------------------

struct FakeRemoteFs::Entry {
  int64_t id = 0;
  // Stays 0 for the service root, which has no parent.
  int64_t parent = 0;
  std::string name;
  bool dir = false;
  // Changes with content only. A move or an encryption mark raises stamp and leaves this alone, so
  // a version id the client holds is still current after a move.
  int64_t version = 0;
  int64_t stamp = 0;  // bumped on every change, moves included
  int64_t modTime = 0;
  // Key into contents_, in lower-case hex. Stays empty for folders.
  std::string hash;
  int64_t size = 0;
  bool encrypted = false;
  std::string creator;
  // Unset means inherited: permissionOf takes the nearest ancestor that has a value.
  std::optional<std::string> perm;
  std::string keyId;
  std::string encryptionKey;  // the bound key's cipher text
  // The bytes are not held here. They stay in contents_ under the hash, which is how Download can
  // serve an old version.
  struct Version {
    int64_t version;
    std::string hash;
    int64_t size;
  };
  std::vector<Version> history;  // every version, the current one last
};

// One struct serves four kinds of rule: fault is used by FaultRule, fn by HookRule and MidwayRule,
// gate by HoldRule. Rules are shared pointers, so a call that picked one up keeps it alive even if
// ClearFaults drops the list meanwhile.
struct FakeRemoteFs::Rule {
  // The order has to match the types table in Describe, which is indexed by this value.
  enum Type { FaultRule, HookRule, MidwayRule, HoldRule };
  int id = 0;
  Type type = FaultRule;
  Op op = Op::Any;
  Where where;
  Fault fault;
  std::function<void(const Call&)> fn;
  std::shared_ptr<Gate> gate;
  Nth nth;
  // Counts calls that match op and where, including those outside the nth window. fired counts the
  // calls the rule acted on. Both are changed under rulesMu_.
  int seen = 0;
  int fired = 0;

  // Names the rule in the message about rules that did not fire. A fault on Upload at a/b.txt with
  // first 2 and count 1 reads "fault on Upload at 'a/b.txt' (call 2)"; with another count the end
  // becomes "(call 2 on)".
  std::string Describe() const {
    static const char* types[] = {"fault", "hook", "midway hook", "hold"};
    std::string d = std::string(types[type]) + " on " + OpName(op);
    if (where.id) d += " id " + std::to_string(*where.id);
    if (!where.path.empty() || where.subtree) d += (where.subtree ? " below '" : " at '") + where.path + "'";
    return d + " (call " + std::to_string(nth.first) + (nth.count == 1 ? "" : " on") + ")";
  }
};

// What one call carries from enter() to leave(): the log record, the target that rules are matched
// against, and the midway rules picked in enter() that run later, during the transfer.
struct FakeRemoteFs::Ongoing {
  Call call;
  CallTarget target;
  // Set to false for upload parts, which run inside an Upload that is already counted; otherwise
  // one upload would show up as two calls in flight.
  bool counted = true;  // in the in-flight count
  std::vector<std::shared_ptr<Rule>> midway;
};

// Changes the tree as some other user would. It bypasses enter() and leave(), so no rule applies
// and nothing is logged, and it leaves the new stamps unreported, so a later client call on a
// changed entry is marked stale. The public methods take mu_ themselves, while mkdirs expects it
// held.
class FakeRemoteFs::Editor final : public TreeEditor {
 public:
  explicit Editor(FakeRemoteFs& fs) : fs_(fs) {}

  orvane::Error Put(const std::string& path, const std::string& content) override {
    std::lock_guard lk(fs_.mu_);
    if (fs_.byRelPath(path) != nullptr) return orvane::Error("put " + path + ": exists");
    // Missing parents are created first and stay in place even if the write after them is refused.
    auto parent = mkdirs(ParentOf(path));
    if (!parent) return parent.error();
    return fs_.putContent(*parent, NameOf(path), content, nullptr);
  }
  orvane::Error Edit(const std::string& path, const std::string& content) override {
    std::lock_guard lk(fs_.mu_);
    Entry* e = fs_.byRelPath(path);
    if (e == nullptr || e->dir) return orvane::Error("edit " + path + ": no such file");
    // Writing under the same parent and name makes putContent add a version to the existing entry,
    // so the id and the history are kept.
    return fs_.putContent(e->parent, e->name, content, nullptr);
  }
  // A replaced file keeps its id here and gains a version, exactly as with Edit.
  orvane::Error Replace(const std::string& path, const std::string& content) override { return Edit(path, content); }
  orvane::Error Mkdir(const std::string& path) override {
    std::lock_guard lk(fs_.mu_);
    auto id = mkdirs(path);
    return id ? orvane::Error() : id.error();
  }
  orvane::Error Remove(const std::string& path) override {
    std::lock_guard lk(fs_.mu_);
    Entry* e = fs_.byRelPath(path);
    // An empty path resolves to the sync folder. Removing it would leave folderId_ pointing at
    // nothing, and RootPath dereferences that entry without a check.
    if (e == nullptr || e->id == fs_.folderId_) return orvane::Error("remove " + path + ": no such entry");
    fs_.removeSubtree(e->id);
    return {};
  }
  orvane::Error Move(const std::string& from, const std::string& to) override {
    std::lock_guard lk(fs_.mu_);
    Entry* e = fs_.byRelPath(from);
    if (e == nullptr || e->id == fs_.folderId_) return orvane::Error("move " + from + ": no such entry");
    if (fs_.byRelPath(to) != nullptr) return orvane::Error("move to " + to + ": exists");
    // Moving "a" to "a/b/c" would create "a/b" inside "a" and then hang "a" below its own child, a
    // loop cut off from the root. The slash in the prefix keeps "ab" a valid target for "a". This
    // has to come before mkdirs, so a refused move creates no folders.
    if (to == from || to.starts_with(from + "/")) return orvane::Error("move " + from + " into itself");
    // The pointer e survives the inserts made here, because the map holds entries through
    // unique_ptr and the objects themselves do not move.
    auto parent = mkdirs(ParentOf(to));
    if (!parent) return parent.error();
    fs_.reparent(*e, *parent);
    e->name = NameOf(to);
    // Only the stamp rises: the entry differs from what the client was told, but its content
    // version is the same.
    e->stamp = fs_.bumpVersion();
    return {};
  }

  // Under fs_.mu_: the folder at `path`, made with its parents as needed.
  Result<int64_t> mkdirs(const std::string& path) {
    int64_t cur = fs_.folderId_;
    if (path.empty()) return cur;
    size_t start = 0;
    // The bound includes path.size(), so "a/" yields an empty last part that goes to ValidateName,
    // where byRelPath would skip it. For "a/b" the parts are "a" from 0 and "b" from 2, and the
    // loop ends at the break.
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (Entry* c = fs_.childNamed(cur, part, false); c != nullptr) {
        if (!c->dir) return Fail("mkdir " + path + ": '" + part + "' is a file");
        cur = c->id;
      } else {
        // ValidateName returns something truthy for a bad name. Folders made for earlier parts of
        // the path remain.
        if (structs::ValidateName(part)) return Fail("mkdir " + path + ": bad name");
        auto e = std::make_unique<Entry>();
        e->id = fs_.nextId_++;
        e->parent = cur;
        e->name = part;
        e->dir = true;
        e->version = e->stamp = fs_.bumpVersion();
        e->modTime = 1700000000;
        e->creator = "other-user";
        // The id is read before the move, since e is null once insert has taken ownership.
        cur = e->id;
        fs_.insert(std::move(e));
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return cur;
  }

 private:
  FakeRemoteFs& fs_;
};

// The editor gets a reference to an object still under construction and just stores it. Its first
// use is further down, when the sync folder exists and can be walked from.
FakeRemoteFs::FakeRemoteFs(const Tree& initial, FakeRemoteOptions opt)
    : opt_(std::move(opt)), other_(std::make_unique<Editor>(*this)) {
  localFs_ = opt_.localFs ? opt_.localFs : sync::newLocalFs();
  auto root = std::make_unique<Entry>();
  root->id = kServiceRootId;
  root->dir = true;
  root->version = root->stamp = bumpVersion();
  entries_[kServiceRootId] = std::move(root);
  auto folder = std::make_unique<Entry>();
  // The sync folder hangs directly below the service root, so its absolute path is a slash and
  // folderName.
  folder->id = folderId_ = nextId_++;
  folder->parent = kServiceRootId;
  folder->name = opt_.folderName;
  folder->dir = true;
  folder->version = folder->stamp = bumpVersion();
  folder->creator = opt_.creatorNick;
  insert(std::move(folder));

  // mkdirs and putContent require mu_ to be held by their caller.
  std::lock_guard lk(mu_);
  // The initial tree is built by the same code as later edits, so its names pass the same
  // validation. A folder listed after one of its children already exists by then, and mkdirs just
  // returns its id.
  for (const auto& [path, te] : initial.entries) {
    int64_t id = 0;
    orvane::Error err;
    if (te.dir) {
      auto made = other_->mkdirs(path);
      if (made) id = *made;
      else err = made.error();
    } else {
      size_t s = path.rfind('/');
      auto parent = other_->mkdirs(s == std::string::npos ? "" : path.substr(0, s));
      if (!parent) err = parent.error();
      else err = putContent(*parent, s == std::string::npos ? path : path.substr(s + 1), te.content, &id);
    }
    if (err) {
      // A fixture the service could not hold (two names differing in case).
      ADD_FAILURE() << "fake remote: initial entry '" << path << "' refused: " << err.Message();
      continue;
    }
    Entry& e = *entries_.at(id);
    // Both mkdirs and putContent set "other-user" as creator, which is replaced here for listed
    // entries. Parents that were created only because a child needed them keep "other-user".
    e.creator = opt_.creatorNick;
    // Keys other than these four are ignored, including the id, ver and parent that Snapshot can
    // write. "enc" is true only for the value "1", and an mtime that is not a number becomes 0.
    for (const auto& [k, v] : te.attrs) {
      if (k == "perm") e.perm = v;
      if (k == "enc") e.encrypted = v == "1";
      if (k == "creator") e.creator = v;
      if (k == "mtime") e.modTime = std::atoll(v.c_str());
    }
  }
  // The client is taken to know the initial state, so its first change to an initial entry is not
  // marked stale.
  for (const auto& [id, e] : entries_) reported_[id] = e->stamp;
}

TreeEditor& FakeRemoteFs::Other() { return *other_; }

// Fails the test for rules that did not act, which shows up a fault aimed at the wrong path or
// operation. Rules removed by ClearFaults are no longer in the list and are not reported.
FakeRemoteFs::~FakeRemoteFs() {
  if (!checkUnfired_) return;
  for (const std::string& r : Unfired()) ADD_FAILURE() << "fake remote rule never fired: " << r;
}

// The pointer stays valid until the entry is erased, whatever else is inserted. Callers hold mu_
// for as long as they use it.
FakeRemoteFs::Entry* FakeRemoteFs::find(int64_t id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.get();
}
const FakeRemoteFs::Entry* FakeRemoteFs::find(int64_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.get();
}

FakeRemoteFs::Entry* FakeRemoteFs::childNamed(int64_t parent, const std::string& name, bool anyCase) {
  auto kids = kids_.find(parent);
  if (kids == kids_.end()) return nullptr;
  // The result of find is used without a null check, which relies on kids_ and entries_ naming the
  // same ids. insert, reparent and removeSubtree keep the two in step, so changes to the tree
  // should go through them.
  for (int64_t id : kids->second) {
    Entry* e = find(id);
    if (e->name == name || (anyCase && lower(e->name) == lower(name))) return e;
  }
  return nullptr;
}

// Returns the live set, not a copy. A caller that adds or removes children while iterating must
// copy it first, as removeSubtree does.
const std::set<int64_t>& FakeRemoteFs::childrenOf(int64_t parent) const {
  static const std::set<int64_t> none;
  auto kids = kids_.find(parent);
  return kids == kids_.end() ? none : kids->second;
}

FakeRemoteFs::Entry& FakeRemoteFs::insert(std::unique_ptr<Entry> e) {
  Entry& made = *e;
  // The service root is left out of the index, so it is nobody's child and is not listed.
  if (made.id != kServiceRootId) kids_[made.parent].insert(made.id);
  entries_[made.id] = std::move(e);
  return made;
}

// Keeps the index and e.parent in step; the old parent must be read before it is overwritten. Name
// and stamp are left to the caller.
void FakeRemoteFs::reparent(Entry& e, int64_t parent) {
  auto kids = kids_.find(e.parent);
  if (kids != kids_.end()) kids->second.erase(e.id);
  e.parent = parent;
  kids_[parent].insert(e.id);
}

// Path as seen from the sync folder, which is itself "". Names are collected upwards and then
// reversed: b.txt in folder a gives {b.txt, a} and then "a/b.txt". The result "?" marks an entry
// outside the sync folder.
std::string FakeRemoteFs::relPath(const Entry& e) const {
  std::vector<std::string> parts;
  const Entry* cur = &e;
  while (cur != nullptr && cur->id != folderId_) {
    // Reaching the service root means the walk did not pass the sync folder, so the entry lies
    // beside or above it.
    if (cur->id == kServiceRootId) return "?";
    parts.push_back(cur->name);
    cur = find(cur->parent);
  }
  if (cur == nullptr) return "?";
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out = join(out, *it);
  return out;
}

// Path from the service root, with a leading slash and with the sync folder's name in it. The
// service root itself is "/".
std::string FakeRemoteFs::absPath(const Entry& e) const {
  std::vector<std::string> parts;
  for (const Entry* cur = &e; cur != nullptr && cur->id != kServiceRootId; cur = find(cur->parent)) {
    parts.push_back(cur->name);
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += "/" + *it;
  return out.empty() ? "/" : out;
}

// Empty parts are skipped, so "" is the sync folder and "a//b" is the same as "a/b". Names must
// match in case. A file in the middle of the path has no children, so the walk ends in nullptr.
FakeRemoteFs::Entry* FakeRemoteFs::byRelPath(const std::string& rel) {
  Entry* cur = find(folderId_);
  size_t start = 0;
  while (cur != nullptr && start < rel.size()) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? rel.size() : slash + 1;
    if (!part.empty()) cur = childNamed(cur->id, part, false);
  }
  return cur;
}

// Builds the reply for one entry and, as a side effect, records its current stamp as known to the
// client. Using it for anything that is not a reply would hide later stale calls. The batch
// listing passes withPath as false and so avoids a walk to the root for each entry.
RemoteFileInfo FakeRemoteFs::describe(const Entry& e, bool listing, bool withPath) {
  RemoteFileInfo r;
  if (withPath) r.Path = structs::NewPath(absPath(e));
  r.FileType = e.dir ? structs::FileTypeDirectory : structs::FileTypeFile;
  r.Filename = e.name;
  r.FileID = e.id;
  r.VersionID = e.version;
  r.ModTime = e.modTime;
  r.Size = e.dir ? 0 : e.size;
  // With dropHashesFromListings on, listings omit the hash while single lookups still carry it, so
  // a client has to ask again to learn it.
  if (!e.dir && !(listing && opt_.dropHashesFromListings)) r.Hash = structs::Hash{opt_.hashMethod, e.hash};
  r.ParentFileID = e.parent;
  r.ExtraAttribute.Encrypted = e.encrypted;
  r.KeyId = e.keyId;
  r.EncryptionKey = e.encryptionKey;
  r.CreatorNick = e.creator;
  reported_[e.id] = e.stamp;
  return r;
}

// An entry with no record was not shown to the client at all, and that counts as changed too.
bool FakeRemoteFs::changedSinceReported(const Entry& e) const {
  auto it = reported_.find(e.id);
  return it == reported_.end() || it->second != e.stamp;
}

// The recursion is needed because adding a file does not touch the stamp of its folder. If the
// client saw folder a at stamp 5 and someone then adds a/x, a is still at 5, but a/x has no
// record, so the subtree counts as changed.
bool FakeRemoteFs::subtreeChangedSinceReported(const Entry& e) const {
  if (changedSinceReported(e)) return true;
  for (int64_t id : childrenOf(e.id)) {
    if (subtreeChangedSinceReported(*find(id))) return true;
  }
  return false;
}

void FakeRemoteFs::removeSubtree(int64_t id) {
  // A copy, because each recursive call erases its id from the live set being walked.
  const std::set<int64_t> kids = childrenOf(id);
  for (int64_t k : kids) removeSubtree(k);
  kids_.erase(id);
  if (const Entry* e = find(id)) {
    // Must come before the entry is erased, as the parent id is read from it. The bytes stay in
    // contents_, so deleted content can still satisfy an instant upload.
    auto siblings = kids_.find(e->parent);
    if (siblings != kids_.end()) siblings->second.erase(id);
  }
  entries_.erase(id);
  reported_.erase(id);
}

// The nearest value on the way up wins outright; letters are not merged. The methods look for L to
// list, W to create or place something in a folder, M to move and D to delete.
std::string FakeRemoteFs::permissionOf(const Entry& e) const {
  for (const Entry* cur = &e; cur != nullptr; cur = cur->id == kServiceRootId ? nullptr : find(cur->parent)) {
    if (cur->perm) return *cur->perm;
  }
  return "LRWMD";
}

// Lower-case hex, by SHA-1 or MD5 according to the options. contents_ is keyed in this form, so a
// hash from a client must be lowered before it is looked up.
std::string FakeRemoteFs::HashOf(const std::string& bytes) const {
  const EVP_MD* md = opt_.hashMethod == structs::HashMethodSha1 ? EVP_sha1() : EVP_md5();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return sdk::HexLower(std::string(reinterpret_cast<char*>(out), len));
}

// The one place where file content enters the tree, used by the constructor, the editor and
// Upload. It creates the file or adds a version to an existing one, and refuses a name that a
// folder holds. The caller holds mu_ and does its own permission checks.
orvane::Error FakeRemoteFs::putContent(int64_t parent, const std::string& name, const std::string& bytes,
                                       int64_t* idOut) {
  std::string hash = HashOf(bytes);
  // Equal content is stored once and shared between files and versions.
  contents_[hash] = bytes;
  // With case-insensitive names a write to "A.txt" would land in an existing "a.txt" and keep the
  // old spelling. Upload refuses that case before it gets here.
  Entry* e = childNamed(parent, name, opt_.caseInsensitiveNames);
  if (e != nullptr && e->dir) return MakeError(ErrKind::Exists, name);
  if (e == nullptr) {
    if (structs::ValidateName(name)) return badRequest("name '" + name + "'");
    auto made = std::make_unique<Entry>();
    made->id = nextId_++;
    made->parent = parent;
    made->name = name;
    made->creator = "other-user";
    e = &insert(std::move(made));
  }
  e->version = e->stamp = bumpVersion();
  e->hash = hash;
  e->size = static_cast<int64_t>(bytes.size());
  // Derived from the version and not from a clock, so later writes have later times and runs
  // repeat exactly. Version 7 gives 1700000007.
  e->modTime = 1700000000 + e->version;
  e->history.push_back(Entry::Version{e->version, hash, e->size});
  if (idOut != nullptr) *idOut = e->id;
  return {};
}

// ---- test API -------------------------------------------------------------------

structs::RemotePath FakeRemoteFs::RootPath() const {
  std::lock_guard lk(mu_);
  const Entry* f = find(folderId_);
  return structs::NewRemotePathWithVersion(structs::NewPath(absPath(*f)), f->id, f->version);
}

Tree FakeRemoteFs::Snapshot(bool withIds) const {
  std::lock_guard lk(mu_);
  Tree t;
  for (const auto& [id, e] : entries_) {
    if (id == folderId_ || id == kServiceRootId) continue;
    std::string rel = relPath(*e);
    // An entry made directly under the service root has no path inside the sync folder and is left
    // out.
    if (rel == "?") continue;
    std::map<std::string, std::string> attrs;
    // Ids and versions depend on the order of operations, so they are added only on request;
    // without them, the same names and content give the same tree however they came about.
    if (withIds) {
      attrs["id"] = std::to_string(e->id);
      attrs["ver"] = std::to_string(e->version);
      attrs["parent"] = std::to_string(e->parent);
    }
    if (e->perm) attrs["perm"] = *e->perm;
    if (e->encrypted) attrs["enc"] = "1";
    if (e->dir) {
      t.PutDir(rel, std::move(attrs));
    } else {
      auto c = contents_.find(e->hash);
      t.PutFile(rel, c == contents_.end() ? "<missing content>" : c->second, std::move(attrs));
    }
  }
  return t;
}

int64_t FakeRemoteFs::IdOf(const std::string& path) const {
  std::lock_guard lk(mu_);
  // byRelPath exists only as a non-const method but changes nothing, so the cast does not alter
  // the tree. An unknown path gives 0.
  Entry* e = const_cast<FakeRemoteFs*>(this)->byRelPath(path);
  return e == nullptr ? 0 : e->id;
}

// Brings the client's view up to date by decree: edits other users made before this no longer make
// a client call stale.
void FakeRemoteFs::MarkAllReported() {
  std::lock_guard lk(mu_);
  for (const auto& [id, e] : entries_) reported_[id] = e->stamp;
}

// Does not raise the stamp, so a change of permission does not make later calls stale. Entries
// below without a value of their own inherit it, and an unknown path is ignored.
void FakeRemoteFs::SetPermission(const std::string& path, std::string letters) {
  std::lock_guard lk(mu_);
  if (Entry* e = byRelPath(path)) e->perm = std::move(letters);
}

// Still true after the last file with this content is deleted. The hash must be in lower-case hex.
bool FakeRemoteFs::HasContent(const std::string& hash) const {
  std::lock_guard lk(mu_);
  return contents_.count(hash) != 0;
}

FakeRemoteFs::RuleId FakeRemoteFs::addRule(int type, Op op, Where where, Nth nth, Fault fault,
                                           std::function<void(const Call&)> fn, std::shared_ptr<Gate> gate) {
  auto r = std::make_shared<Rule>();
  r->type = static_cast<Rule::Type>(type);
  r->op = op;
  r->where = std::move(where);
  r->fault = fault;
  r->fn = std::move(fn);
  r->gate = std::move(gate);
  r->nth = nth;
  std::lock_guard lk(rulesMu_);
  r->id = nextRule_++;
  // The order of this list is the order of evaluation in enter(), so of two faults matching the
  // same call the one added first wins.
  rules_.push_back(r);
  return r->id;
}

// The fault is picked in enter(), but its effect depends on the kind: some stop the call before it
// does anything, others alter or lose the reply afterwards.
FakeRemoteFs::RuleId FakeRemoteFs::Inject(Op op, Where where, Fault fault, Nth nth) {
  return addRule(Rule::FaultRule, op, std::move(where), nth, fault, nullptr, nullptr);
}

// The function runs before the call touches the tree and with no lock held, so it can change the
// tree through Other() and create a race on purpose.
FakeRemoteFs::RuleId FakeRemoteFs::Before(Op op, Where where, std::function<void(const Call&)> fn, Nth nth) {
  return addRule(Rule::HookRule, op, std::move(where), nth, {}, std::move(fn), nullptr);
}

// Acts only for transfers: during the reading of a download's body, or between the parts of a
// multipart upload. On other operations the rule is matched but does not run, and it is reported
// as unfired.
FakeRemoteFs::RuleId FakeRemoteFs::Midway(Op op, Where where, std::function<void(const Call&)> fn, Nth nth) {
  return addRule(Rule::MidwayRule, op, std::move(where), nth, {}, std::move(fn), nullptr);
}

// The usual sequence is WaitArrived on the returned gate, then a check or an edit while the call
// is parked, then Open. The rule shares ownership, so the gate outlives the test's own pointer.
std::shared_ptr<Gate> FakeRemoteFs::HoldAt(Op op, Where where, Nth nth) {
  auto gate = std::make_shared<Gate>();
  addRule(Rule::HoldRule, op, std::move(where), nth, {}, nullptr, gate);
  return gate;
}

bool FakeRemoteFs::Fired(RuleId id) const {
  std::lock_guard lk(rulesMu_);
  for (const auto& r : rules_) {
    if (r->id == id) return r->fired > 0;
  }
  return false;
}

std::vector<std::string> FakeRemoteFs::Unfired() const {
  std::lock_guard lk(rulesMu_);
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    if (r->fired == 0) out.push_back(r->Describe());
  }
  return out;
}

void FakeRemoteFs::ClearFaults() {
  std::vector<std::shared_ptr<Rule>> old;
  {
    std::lock_guard lk(rulesMu_);
    old.swap(rules_);
  }
  // Gates are opened after the rules are gone and outside rulesMu_, so parked calls are released
  // and new ones no longer meet the gate.
  for (const auto& r : old) {
    if (r->gate) r->gate->Open();
  }
}

std::vector<Call> FakeRemoteFs::Calls() const {
  std::lock_guard lk(mu_);
  std::vector<Call> out = calls_;
  // Calls are logged when they end, while seq is given when they start. An Upload with seq 1 and
  // parts 2 and 3 is logged last and comes first here.
  std::sort(out.begin(), out.end(), [](const Call& a, const Call& b) { return a.seq < b.seq; });
  return out;
}

void FakeRemoteFs::ClearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

// Only changes that succeeded, in the order they started, for example "Mkdir a; Move a/b.txt ->
// c/b.txt". A change whose reply was lost counts as failed and is missing, although it took
// effect.
std::string FakeRemoteFs::MutationLog() const {
  std::string out;
  for (const Call& c : Calls()) {
    if (!mutating(c.op) || c.result) continue;
    if (!out.empty()) out += "; ";
    out += std::string(OpName(c.op)) + " " + c.path + (c.args.empty() ? "" : " " + c.args);
  }
  return out;
}

// Calls that changed or removed something whose latest state the client had not been told.
std::vector<Call> FakeRemoteFs::StaleCalls() const {
  std::vector<Call> out;
  for (const Call& c : Calls()) {
    if (c.stale) out.push_back(c);
  }
  return out;
}

// ---- call plumbing ----------------------------------------------------------------

FakeRemoteFs::CallTarget FakeRemoteFs::targetOf(int64_t id) const {
  // Taken when the call starts, so the logged path is the one before a move or delete. An unknown
  // id gives "?" as its path. Needs mu_ held.
  const Entry* e = find(id);
  return CallTarget{e == nullptr ? "?" : relPath(*e), "", id};
}

namespace {
bool opMatches(Op rule, Op call) {
  // Any does not cover UploadPart; a rule for parts has to name it. Otherwise the parts of a first
  // upload would use up the call count of a rule meant for the second.
  if (rule == call || rule == Op::Any) return call != Op::UploadPart || rule == Op::UploadPart;
  return rule == Op::AnyMutating && mutating(call);
}
bool pathMatches(const Where& w, const std::string& p) {
  // The slash in the prefix test makes "a" cover "a/x" but not "ab". An empty subtree path takes
  // in everything except "?".
  if (!w.subtree) return p == w.path;
  return w.path.empty() ? p != "?" : (p == w.path || p.starts_with(w.path + "/"));
}
}  // namespace

// An id and a path must both match when both are given. The second path is the destination of a
// Move, so a rule fires for either end of it.
bool Matches(const Where& w, const std::string& p1, const std::string& p2, int64_t id) {
  if (w.id && *w.id != id) return false;
  if (w.path.empty() && !w.subtree) return true;
  return pathMatches(w, p1) || (!p2.empty() && pathMatches(w, p2));
}

// Runs the rules for one call, in this sequence: hooks, then gates, then a hang. The chosen fault
// is returned, since only the body of the call knows when it should strike. Must be called without
// mu_ held, because it takes the lock itself and the hooks may too.
std::optional<Fault> FakeRemoteFs::enter(const Context& ctx, Ongoing& call) {
  if (call.counted) {
    int now = ++inFlight_;
    int prev = maxInFlight_.load();
    // On failure the exchange reloads prev, so the loop ends either when this count is stored or
    // when another call has recorded one at least as high.
    while (now > prev && !maxInFlight_.compare_exchange_weak(prev, now)) {
    }
  }
  {
    std::lock_guard lk(mu_);
    call.call.seq = ++seq_;
  }
  call.call.path = call.target.path;
  call.call.id = call.target.id;
  std::optional<Fault> fault;
  std::vector<std::shared_ptr<Rule>> hooks, holds;
  {
    std::lock_guard lk(rulesMu_);
    for (const auto& r : rules_) {
      if (!opMatches(r->op, call.call.op)) continue;
      if (!Matches(r->where, call.target.path, call.target.path2, call.target.id)) continue;
      // The count goes up for each matching call, inside the window or not, because the window is
      // expressed in matching calls.
      if (!InWindow(r->nth, ++r->seen)) continue;
      switch (r->type) {
        case Rule::FaultRule:
          // The continue also skips the count below, so a rule passed over here is not reported as
          // fired.
          if (fault) continue;  // one fault per call; a later rule waits for its turn
          fault = r->fault;
          break;
        case Rule::HookRule: hooks.push_back(r); break;
        case Rule::HoldRule: holds.push_back(r); break;
        case Rule::MidwayRule: call.midway.push_back(r); continue;  // counted when it runs
      }
      ++r->fired;
    }
  }
  // rulesMu_ is released by now, so a hook may add or clear rules. The shared pointers in the
  // local lists keep the picked rules alive.
  for (const auto& h : hooks) h->fn(call.call);
  for (const auto& h : holds) {
    // False means the context was cancelled, and there is no point in waiting at further gates.
    if (!h->gate->Pass(ctx)) break;
  }
  // Blocks until cancellation. The macro then sees ctx.Done() and returns the cancellation error,
  // so the body does not run.
  if (fault && fault->kind == Fault::Hang) ctx.Wait();
  return fault;
}

void FakeRemoteFs::runMidway(Ongoing& call) {
  std::vector<std::shared_ptr<Rule>> run;
  // Swapping empties the list, so each midway rule runs once per call although Upload comes here
  // after several parts.
  run.swap(call.midway);
  for (const auto& r : run) {
    {
      // Held for the counter only; the function itself must run unlocked.
      std::lock_guard lk(rulesMu_);
      ++r->fired;
    }
    r->fn(call.call);
  }
}

void FakeRemoteFs::leave(Ongoing& call, const orvane::Error& result, bool stale) {
  if (call.counted) --inFlight_;
  call.call.result = result;
  call.call.stale = stale;
  std::lock_guard lk(mu_);
  calls_.push_back(call.call);
}

// A scope that logs the call when it ends, whatever way it ends.
namespace {
template <typename F>
struct onExit {
  F f;
  ~onExit() { f(); }
};
// Lets onExit be built from a lambda without spelling out the type.
template <typename F>
onExit(F) -> onExit<F>;
}  // namespace

// Opens a service call. It needs ctx in scope and a function or lambda returning a Result. Target
// lookup uses a short lock of its own, because enter() takes mu_ again and hooks may edit the
// tree. done_ is declared before the lock_guard in the body and so is destroyed after it, which
// lets leave() take mu_. An error must pass through fail_, or the log shows the call as
// successful. stale_ is read only at the end, so the body can set it at any point.
#define FAKE_CALL_C(OP, TARGET, CANCELED)                          \
  Ongoing call_;                                                   \
  call_.call.op = (OP);                                            \
  {                                                                \
    std::lock_guard lk_(mu_);                                      \
    call_.target = (TARGET);                                       \
  }                                                                \
  orvane::Error result_;                                           \
  bool stale_ = false;                                             \
  onExit done_{[&] { leave(call_, result_, stale_); }};            \
  std::optional<Fault> fault_ = enter(ctx, call_);                 \
  auto fail_ = [&](orvane::Error e) {                              \
    result_ = e;                                                   \
    return e;                                                      \
  };                                                               \
  if (ctx.Done()) return Fail(fail_(CANCELED));
// The usual form. Download and Upload use the longer one to return sync::ErrCanceled instead.
#define FAKE_CALL(OP, TARGET) FAKE_CALL_C(OP, TARGET, sdk::NewCanceledError(ctx.Err()))

namespace {
// The error of an injected fault that stops the call before its effect.
std::optional<orvane::Error> early(const std::optional<Fault>& f, const std::string& what) {
  // Other kinds of fault yield nothing here and are applied later in the call.
  if (f && f->kind == Fault::Error) return MakeError(f->err, what);
  return std::nullopt;
}
// Damages the reply only, leaving the stored entry intact. Most values of n blank out a field; 5
// gives a plausible but wrong id, that of the parent.
void dropField(const std::optional<Fault>& f, RemoteFileInfo& r) {
  if (!f || f->kind != Fault::DropField) return;
  if (f->n == 1) r.FileID = 0;
  if (f->n == 2) r.VersionID = 0;
  if (f->n == 3) r.Hash = structs::Hash{};
  if (f->n == 4) r.Filename.clear();
  if (f->n == 5) r.FileID = r.ParentFileID;
}
// Tested after the work is done. The caller gets a network error although the change took effect,
// so a retry meets its own result.
bool lostReply(const std::optional<Fault>& f) { return f && f->kind == Fault::LostReply; }
}  // namespace

// ---- read side ---------------------------------------------------------------------

sync::BackendConfig FakeRemoteFs::Config() {
  sync::BackendConfig c = opt_.config;
  // These three follow the fake's own options and override whatever opt_.config says, so the
  // announced abilities match what the calls do.
  c.HasListBatch = opt_.hasListBatch;
  c.HasDravikProjectWhiteList = opt_.whiteList.has_value();
  c.FileOverwrite = opt_.fileOverwrite ? 1 : 0;
  return c;
}

// The plain form of the pattern the other calls build on: macro, early fault, lock, lookup,
// describe, then faults on the reply.
Result<RemoteFileInfo> FakeRemoteFs::GetFileInfo(const Context& ctx, int64_t fileId, sync::LibraryFile) {
  FAKE_CALL(Op::Info, targetOf(fileId));
  if (auto e = early(fault_, "info")) return Fail(fail_(*e));
  std::lock_guard lk(mu_);
  const Entry* e = find(fileId);
  if (e == nullptr) return Fail(fail_(MakeError(ErrKind::NoSuchFile, "info " + std::to_string(fileId))));
  RemoteFileInfo r = describe(*e, false);
  dropField(fault_, r);
  if (lostReply(fault_)) return Fail(fail_(MakeError(ErrKind::Network, "info")));
  return r;
}

Result<sync::RemoteFs::VerboseInfo> FakeRemoteFs::GetFileInfoVerbose(const Context& ctx, int64_t fileId) {
  // Logged as an Info call, and rules for Info apply to it. The verbose part is left at its
  // defaults.
  auto info = GetFileInfo(ctx, fileId, {});
  if (!info) return Fail(info.error());
  return VerboseInfo{*info, structs::FileVerboseInfo{}};
}

Result<RemoteFileInfo> FakeRemoteFs::GetFileVersionInfo(const Context& ctx, int64_t fileId, int64_t versionId,
                                                        sync::LibraryFile) {
  FAKE_CALL(Op::Info, targetOf(fileId));
  // Set after enter(), so the log shows it but Before hooks do not see it.
  call_.call.args = "version " + std::to_string(versionId);
  if (auto e = early(fault_, "version info")) return Fail(fail_(*e));
  std::lock_guard lk(mu_);
  const Entry* e = find(fileId);
  if (e == nullptr) return Fail(fail_(MakeError(ErrKind::NoSuchFile, "version " + std::to_string(fileId))));
  RemoteFileInfo r = describe(*e, false);
  // A folder has no history, so the version asked for is ignored. For a file, the version, size
  // and hash come from the history, while the name, parent and modification time are those of
  // today.
  if (!e->dir && versionId != e->version) {
    auto v = std::find_if(e->history.begin(), e->history.end(),
                          [&](const Entry::Version& h) { return h.version == versionId; });
    if (v == e->history.end()) {
      return Fail(fail_(MakeError(ErrKind::NoSuchFile, "version " + std::to_string(versionId))));
    }
    r.VersionID = v->version;
    r.Size = v->size;
    r.Hash = structs::Hash{opt_.hashMethod, v->hash};
  }
  dropField(fault_, r);
  return r;
}

Result<RemoteFileInfo> FakeRemoteFs::GetFileInfoWithRelativePath(const Context& ctx, int64_t parentId,
                                                                 const structs::Path& relative, sync::LibraryFile) {
  CallTarget t;
  {
    std::lock_guard lk(mu_);
    t = targetOf(parentId);
  }
  // Built by hand because the entry may not exist, and a rule should still match the path asked
  // for. Parent "a" and "b/c.txt" give "a/b/c.txt"; the id in the call stays that of the parent.
  t.path = t.path == "?" ? "?" : join(t.path, relative.String());
  FAKE_CALL(Op::InfoByPath, t);
  if (auto e = early(fault_, "info by path")) return Fail(fail_(*e));
  std::lock_guard lk(mu_);
  Entry* cur = find(parentId);
  for (const std::string& part : relative.Components()) {
    if (cur == nullptr) break;
    if (part.empty() || part == "/") continue;
    // A file in the middle of the path ends the walk, which is answered as a missing file.
    cur = cur->dir ? childNamed(cur->id, part, false) : nullptr;
  }
  if (cur == nullptr) return Fail(fail_(MakeError(ErrKind::NoSuchFile, "info " + relative.String())));
  RemoteFileInfo r = describe(*cur, false);
  dropField(fault_, r);
  return r;
}

Result<bool> FakeRemoteFs::HaveSufficientPermission(const Context& ctx, int64_t fileId,
                                                    const std::vector<std::string>& permissions) {
  FAKE_CALL(Op::Permission, targetOf(fileId));
  if (auto e = early(fault_, "permission")) return Fail(fail_(*e));
  std::lock_guard lk(mu_);
  const Entry* e = find(fileId);
  if (e == nullptr) return Fail(fail_(MakeError(ErrKind::NoSuchFile, "permission")));
  std::string granted = permissionOf(*e);
  for (const std::string& p : permissions) {
    // All requested strings must be found, so an empty list is granted. An empty string is refused
    // explicitly, because find would locate it anywhere.
    if (p.empty() || granted.find(p) == std::string::npos) return false;
  }
  return true;
}

Result<std::vector<RemoteFileInfo>> FakeRemoteFs::List(const Context& ctx, int64_t folderId,
                                                       sync::ListProgress progress, sync::LibraryFile) {
  // Both listing calls share one implementation and are logged as List; they differ in having a
  // progress callback or a cancel check.
  return listing(ctx, folderId, progress, nullptr);
}

Result<std::vector<RemoteFileInfo>> FakeRemoteFs::OrganizationFileList(const Context& ctx, int64_t folderId,
                                                                       int64_t, sync::CancelCheck canceled) {
  return listing(ctx, folderId, nullptr, canceled);
}

Result<std::vector<RemoteFileInfo>> FakeRemoteFs::listing(const Context& ctx, int64_t folderId,
                                                          const sync::ListProgress& progress,
                                                          const sync::CancelCheck& canceled) {
  FAKE_CALL(Op::List, targetOf(folderId));
  if (auto e = early(fault_, "list")) return Fail(fail_(*e));
  std::vector<RemoteFileInfo> all;
  {
    std::lock_guard lk(mu_);
    const Entry* dir = find(folderId);
    if (dir == nullptr || !dir->dir) return Fail(fail_(MakeError(ErrKind::NoSuchFile, "list")));
    if (permissionOf(*dir).find('L') == std::string::npos) {
      return Fail(fail_(MakeError(ErrKind::NoPermission, "list")));
    }
    // The result is collected under one lock and is consistent. The paging after it runs unlocked,
    // so a progress callback can call into the fake.
    for (int64_t id : childrenOf(folderId)) all.push_back(describe(*find(id), true));
  }
  for (RemoteFileInfo& r : all) dropField(fault_, r);
  // Page by page, as the service hands them out.
  const size_t page = static_cast<size_t>(std::max<int64_t>(1, opt_.listPageSize));
  size_t read = 0;
  // Runs at least once, so an empty folder still checks for cancellation and reports progress 0.
  // With 250 entries and pages of 100 the reports are 100, 200 and 250.
  do {
    if (canceled && canceled()) return Fail(fail_(sync::ErrCanceled));
    if (ctx.Done()) return Fail(fail_(sdk::NewCanceledError(ctx.Err())));
    read = std::min(all.size(), read + page);
    if (progress) progress(static_cast<int64_t>(read));
  } while (read < all.size());
  if (lostReply(fault_)) return Fail(fail_(MakeError(ErrKind::Network, "list")));
  return all;
}

Result<std::shared_ptr<sync::FileInfoTree>> FakeRemoteFs::FileListBatch(const Context& ctx, int64_t folderId,
                                                                        sync::ListProgress progress) {
  FAKE_CALL(Op::ListBatch, targetOf(folderId));
  if (!opt_.hasListBatch) return Fail(fail_(orvane::Error("list-batch is unavailable")));
  if (auto e = early(fault_, "list batch")) return Fail(fail_(*e));
  auto tree = std::make_shared<sync::FileInfoTree>(folderId);
  int64_t total = 0;
  std::string rootPath;
  {
    std::lock_guard lk(mu_);
    const Entry* dir = find(folderId);
    if (dir == nullptr || !dir->dir) return Fail(fail_(MakeError(ErrKind::NoSuchFile, "list batch")));
    rootPath = absPath(*dir);
    // Handed to the tree in small parts, as a client takes a reply page by
    // page, so the whole listing is never held twice.
    constexpr size_t kPart = 256;
    std::vector<RemoteFileInfo> part;
    part.reserve(kPart);
    // Passes on what has gathered and empties the buffer, keeping its capacity. 600 entries go
    // over as 256, 256 and 88.
    auto handOver = [&] {
      for (RemoteFileInfo& r : part) dropField(fault_, r);
      tree->Add(part);
      total += static_cast<int64_t>(part.size());
      part.clear();
    };
    // A queue makes the walk breadth-first, so a folder is handed over before its contents.
    std::deque<int64_t> todo{folderId};
    while (!todo.empty()) {
      int64_t cur = todo.front();
      todo.pop_front();
      for (int64_t id : childrenOf(cur)) {
        const Entry& e = *find(id);
        part.push_back(describe(e, true, false));
        if (part.size() == kPart) handOver();
        if (e.dir) todo.push_back(id);
      }
    }
    // Hands over the remainder, which may be empty.
    handOver();
  }
  int64_t read = 0;
  // Progress is replayed after the data is gathered and the lock released. A total of 2500 with
  // pages of 1000 reports 1000, 2000 and 2500, and an empty folder reports nothing. batchPageSize
  // has to be above zero for the loop to advance.
  for (int64_t i = 0; i < total; i += opt_.batchPageSize) {
    if (ctx.Done()) return Fail(fail_(sdk::NewCanceledError(ctx.Err())));
    read += std::min<int64_t>(opt_.batchPageSize, total - i);
    if (progress) progress(read);
  }
  // The entries were described without a path, so the tree is given the path of its folder before
  // it is built.
  tree->SetPath(structs::NewPath(rootPath));
  if (orvane::Error e = tree->Build()) return Fail(fail_(e));
  return tree;
}

// ---- changing side -------------------------------------------------------------------

Result<RemoteFileInfo> FakeRemoteFs::Mkdir(const Context& ctx, int64_t parentId, const std::string& name,
                                           sync::LibraryFile) {
  CallTarget t;
  {
    std::lock_guard lk(mu_);
    t = targetOf(parentId);
  }
  // Rules match the path of the folder to be made, while the id is that of the parent until the
  // new one is known.
  t.path = t.path == "?" ? "?" : join(t.path, name);
  FAKE_CALL(Op::Mkdir, t);
  if (auto e = early(fault_, "mkdir")) return Fail(fail_(*e));
  std::lock_guard lk(mu_);
  // The order of the checks decides which error is returned when several apply: name, parent,
  // permission, then clash.
  if (structs::ValidateName(name)) return Fail(fail_(badRequest("FileName")));
  Entry* p = find(parentId);
  if (p == nullptr || !p->dir) return Fail(fail_(MakeError(ErrKind::ParentNotExist, "mkdir " + name)));
  if (permissionOf(*p).find('W') == std::string::npos) return Fail(fail_(MakeError(ErrKind::NoPermission, "mkdir")));
  if (childNamed(parentId, name, opt_.caseInsensitiveNames) != nullptr) {
    return Fail(fail_(MakeError(ErrKind::Exists, "mkdir " + name)));
  }
  auto e = std::make_unique<Entry>();
  e->id = nextId_++;
  e->parent = parentId;
  e->name = name;
  e->dir = true;
  e->version = e->stamp = bumpVersion();
  e->modTime = 1700000000 + e->version;
  e->creator = opt_.creatorNick;
  Entry& made = insert(std::move(e));
  // From here on the log entry carries the id of the new folder.
  call_.call.id = made.id;
  RemoteFileInfo r = describe(made, false);
  dropField(fault_, r);
  // The folder exists by now, so repeating the call after this error is answered with Exists.
  if (lostReply(fault_)) return Fail(fail_(MakeError(ErrKind::Network, "mkdir")));
  return r;
}

Result<RemoteFileInfo> FakeRemoteFs::Move(const Context& ctx, int64_t fileId, int64_t newParentId,
                                          const std::string& newName) {
  CallTarget t;
  {
    std::lock_guard lk(mu_);
    t = targetOf(fileId);
    std::string dst = targetOf(newParentId).path;
    // The destination goes in as second path, so rules aimed at either end match. An unknown
    // target folder leaves it as "?".
    t.path2 = dst == "?" ? "?" : join(dst, newName);
  }
  FAKE_CALL(Op::Move, t);
  call_.call.args = "-> " + t.path2;
  if (auto e = early(fault_, "move")) return Fail(fail_(*e));
  std::lock_guard lk(mu_);
  Entry* e = find(fileId);
  Entry* p = find(newParentId);
  if (e == nullptr || fileId == folderId_ || fileId == kServiceRootId) {
    return Fail(fail_(MakeError(ErrKind::NoSuchFile, "move " + std::to_string(fileId))));
  }
  if (p == nullptr || !p->dir) return Fail(fail_(MakeError(ErrKind::ParentNotExist, "move target")));
  if (structs::ValidateName(newName)) return Fail(fail_(badRequest("Rename")));
  // Needs M on the entry being moved and W on the folder that receives it.
  if (permissionOf(*e).find('M') == std::string::npos || permissionOf(*p).find('W') == std::string::npos) {
    return Fail(fail_(MakeError(ErrKind::NoPermission, "move")));
  }
  // Walks from the target folder up to the root. Meeting the moved entry on the way means the
  // target lies inside it, and the move would close a loop.
  for (const Entry* a = p; a != nullptr; a = a->id == kServiceRootId ? nullptr : find(a->parent)) {
    if (a->id == fileId) return Fail(fail_(badRequest("cannot move a folder into itself")));
  }
  // Finding the entry itself is no clash. With case-insensitive names, that is what allows
  // renaming "a.txt" to "A.txt".
  if (Entry* clash = childNamed(newParentId, newName, opt_.caseInsensitiveNames); clash != nullptr && clash != e) {
    return Fail(fail_(MakeError(ErrKind::Exists, "move to " + newName)));
  }
  // Must be read before the stamp is raised and before describe() records the new one; afterwards
  // it would always be false.
  stale_ = changedSinceReported(*e);
  reparent(*e, newParentId);
  e->name = newName;
  e->stamp = bumpVersion();
  RemoteFileInfo r = describe(*e, false);
  // Only the reply names the wrong parent; the entry is where it was asked to go.
  if (fault_ && fault_->kind == Fault::WrongParent) r.ParentFileID = fault_->n;
  dropField(fault_, r);
  if (lostReply(fault_)) return Fail(fail_(MakeError(ErrKind::Network, "move")));
  return r;
}

orvane::Error FakeRemoteFs::Remove(const Context& ctx, const structs::RemotePath& path) {
  // A lambda, because the macro returns a Result while this method returns a plain error. The call
  // is logged as the lambda ends.
  auto run = [&]() -> Result<bool> {
    FAKE_CALL(Op::Remove, targetOf(path.FileID));
    if (auto e = early(fault_, "remove")) return Fail(fail_(*e));
    std::lock_guard lk(mu_);
    Entry* e = find(path.FileID);
    // The service root is answered as missing, while the sync folder below is answered as not
    // permitted.
    if (e == nullptr || path.FileID == kServiceRootId) {
      return Fail(fail_(MakeError(ErrKind::NoSuchFile, "remove " + std::to_string(path.FileID))));
    }
    if (path.FileID == folderId_ || permissionOf(*e).find('D') == std::string::npos) {
      return Fail(fail_(MakeError(ErrKind::NoPermission, "remove")));
    }
    // A delete decided on an older view of the entry, or of anything below
    // it, would take changes with it that nobody has seen.
    stale_ = subtreeChangedSinceReported(*e) || (path.VersionID != 0 && path.VersionID != e->version);
    // Being stale does not stop the delete, it only marks the log entry. The flag is worked out
    // first because the stamps are gone after this.
    removeSubtree(path.FileID);
    if (lostReply(fault_)) return Fail(fail_(MakeError(ErrKind::Network, "remove")));
    return true;
  };
  auto r = run();
  return r ? orvane::Error() : r.error();
}

orvane::Error FakeRemoteFs::SetEncryptMark(const Context& ctx, int64_t fileId) {
  auto run = [&]() -> Result<bool> {
    FAKE_CALL(Op::SetMark, targetOf(fileId));
    if (auto e = early(fault_, "mark")) return Fail(fail_(*e));
    std::lock_guard lk(mu_);
    Entry* e = find(fileId);
    if (e == nullptr) return Fail(fail_(MakeError(ErrKind::NoSuchFile, "mark")));
    stale_ = changedSinceReported(*e);
    e->encrypted = true;
    // The version stays as it is, since the content has not changed.
    e->stamp = bumpVersion();
    reported_[e->id] = e->stamp;  // the caller knows what it changed
    if (lostReply(fault_)) return Fail(fail_(MakeError(ErrKind::Network, "mark")));
    return true;
  };
  auto r = run();
  return r ? orvane::Error() : r.error();
}

orvane::Error FakeRemoteFs::BindFileWithEncryptKey(const Context& ctx, int64_t fileId,
                                                   const structs::EncryptKeyPair& pair) {
  auto run = [&]() -> Result<bool> {
    FAKE_CALL(Op::SetMark, targetOf(fileId));
    // Shares Op::SetMark with SetEncryptMark, so this text is what tells the two apart in the log.
    call_.call.args = "key " + pair.KeyId;
    if (auto e = early(fault_, "bind key")) return Fail(fail_(*e));
    std::lock_guard lk(mu_);
    Entry* e = find(fileId);
    if (e == nullptr) return Fail(fail_(MakeError(ErrKind::NoSuchFile, "bind key")));
    if (pair.KeyId.empty() || pair.CipherText.empty()) return Fail(fail_(badRequest("key pair")));
    // Neither version nor stamp is raised, so binding a key does not make later calls stale.
    e->keyId = pair.KeyId;
    e->encryptionKey = pair.CipherText;
    return true;
  };
  auto r = run();
  return r ? orvane::Error() : r.error();
}

Result<structs::EncryptKeyPair> FakeRemoteFs::GetEncryptKeyPair(const Context& ctx) {
  // The extra parentheses keep the commas of the braces from splitting the macro's arguments.
  FAKE_CALL(Op::KeyCall, (CallTarget{"", "", 0}));
  if (auto e = early(fault_, "key pair")) return Fail(fail_(*e));
  std::lock_guard lk(mu_);
  // Used as a source of fresh numbers and belongs to no entry. It makes each pair different and
  // yet the same from run to run.
  int64_t n = bumpVersion();
  std::string plain = sdk::Md5Hex("key-" + std::to_string(n));  // 32 bytes: key and IV
  // The cipher text is the plain key with a prefix, which DecryptKey strips again, so a pair can
  // be decrypted without being stored.
  return structs::EncryptKeyPair{"k-" + std::to_string(n), plain, "cipher-" + plain};
}

Result<structs::EncryptKeyPair> FakeRemoteFs::DecryptKey(const Context& ctx, int64_t fileId,
                                                         const structs::EncryptKeyPair& pair) {
  FAKE_CALL(Op::KeyCall, targetOf(fileId));
  if (auto e = early(fault_, "decrypt key")) return Fail(fail_(*e));
  if (!pair.CipherText.starts_with("cipher-")) return Fail(fail_(badRequest("CipherText")));
  // 7 is the length of "cipher-". The pair alone decides the answer, and the file id serves only
  // for the log and the rules.
  return structs::EncryptKeyPair{pair.KeyId, pair.CipherText.substr(7), pair.CipherText};
}

namespace {
// Holds its own copy of the list. Without one, Available is false and asking anyway gives a 404.
class whiteListApi : public sync::DravikProjectWhiteListAPI {
 public:
  explicit whiteListApi(std::optional<structs::DravikProjectWhileList> list) : list_(std::move(list)) {}
  bool Available() override { return list_.has_value(); }
  Result<structs::DravikProjectWhileList> GetWhileList(int64_t) override {
    if (!list_) return Fail(sdk::NewHttpError("fake:///partner/dravik/project-white-list", 404, "not found"));
    return *list_;
  }

 private:
  std::optional<structs::DravikProjectWhileList> list_;
};
}  // namespace

std::shared_ptr<sync::DravikProjectWhiteListAPI> FakeRemoteFs::DravikProjectWhiteListAPI() {
  return std::make_shared<whiteListApi>(opt_.whiteList);
}

// These classifiers forward to the sync package's own functions, so errors from MakeError are
// judged by their real codes and not by a table kept here.
bool FakeRemoteFs::IsCanceledError(const orvane::Error& err) { return sync::remoteIsCanceledError(err); }
bool FakeRemoteFs::IsExistError(const orvane::Error& err) { return sync::remoteIsExistError(err); }
bool FakeRemoteFs::IsNetworkError(const orvane::Error& err) { return sync::remoteIsNetworkError(err); }
bool FakeRemoteFs::IsNoPermissionError(const orvane::Error& err) { return sync::remoteIsNoPermissionError(err); }
bool FakeRemoteFs::IsNoSuchFileError(const orvane::Error& err) { return sync::remoteIsNoSuchFileError(err); }
bool FakeRemoteFs::IsParentNotExist(const orvane::Error& err) { return sync::remoteIsParentNotExist(err); }
bool FakeRemoteFs::IsStorageInsufficientError(const orvane::Error& err) {
  return sync::remoteIsStorageInsufficientError(err);
}

// ---- transfers -------------------------------------------------------------------------

namespace {

// The reply body of a ranged download: the bytes, an early end when cut,
// the caller's cancellation, and the midway hook.
class bodyReader : public sdk::ReadCloser {
 public:
  bodyReader(std::string bytes, Context ctx, std::function<void()> midway)
      : bytes_(std::move(bytes)), ctx_(std::move(ctx)), midway_(std::move(midway)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail("read on a closed body");
    if (ctx_.Done()) return Fail(sdk::NewCanceledError(ctx_.Err()));
    // The hook runs at the start of the first Read past the midpoint. An empty body has its
    // midpoint at 0, so there it runs on the first Read.
    if (midway_ && pos_ >= bytes_.size() / 2) {
      // Taken out of the member before the call, so it runs once.
      auto f = std::move(midway_);
      midway_ = nullptr;
      f();
    }
    // Half the body at most per read before the midpoint, so the hook runs
    // with the transfer really under way.
    size_t limit = pos_ < bytes_.size() / 2 ? bytes_.size() / 2 - pos_ : bytes_.size() - pos_;
    // For 10 bytes and a buffer of 8, the first read gives 5, the hook runs, the second gives 5,
    // and the third gives 0 for the end.
    size_t n = std::min(buf.size(), limit);
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  orvane::Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  Context ctx_;
  std::function<void()> midway_;
  bool closed_ = false;
};

}  // namespace

// Supplies just the remote half, a fetch function answering range requests. Temp files and local
// writing are done by sync::DownloadThroughTemp, so tests exercise that code too.
orvane::Error FakeRemoteFs::Download(const Context& ctx, const sync::DownloadInput& in) {
  auto run = [&]() -> Result<bool> {
    FAKE_CALL_C(Op::Download, targetOf(in.Remote.FileID), sync::ErrCanceled);
    if (auto e = early(fault_, "download")) return Fail(fail_(*e));
    bool fetched = false;
    sync::RangeFetch fetch = [&](const Context& c, const sdk::v3::DownloadInput& req) -> Result<sdk::v3::DownloadOutput> {
      // One download is allowed one request; a client that asks again gets an error.
      if (fetched) return Fail(badRequest("a second range request in one download"));
      fetched = true;
      if (c.Done()) return Fail(sdk::NewCanceledError(c.Err()));
      std::string bytes;
      {
        std::lock_guard lk(mu_);
        const Entry* e = find(req.FileId);
        if (e == nullptr || e->dir) return Fail(MakeError(ErrKind::NoSuchFile, "download"));
        std::string hash = e->hash;
        // Version 0 means the current one; another version is looked up in the history.
        if (req.VersionId != 0 && req.VersionId != e->version) {
          auto v = std::find_if(e->history.begin(), e->history.end(),
                                [&](const Entry::Version& h) { return h.version == req.VersionId; });
          if (v == e->history.end()) return Fail(MakeError(ErrKind::NoSuchFile, "download version"));
          hash = v->hash;
        }
        // A copy made under the lock, so an edit during the transfer, from a midway hook for
        // instance, does not change the bytes being sent. at() relies on content staying in
        // contents_ once stored.
        bytes = contents_.at(hash);
      }
      int64_t size = static_cast<int64_t>(bytes.size());
      // The range includes its end, and a negative end means up to the last byte. For 10 bytes,
      // start 4 and end -1 give end 9 and 6 bytes.
      int64_t end = req.RangeEnd < 0 ? size - 1 : req.RangeEnd;
      // The last test allows end to be start - 1, an empty range. That is what lets an empty file
      // through: size 0, start 0, end -1.
      if (req.RangeStart < 0 || (size > 0 && req.RangeStart >= size) || end >= size || end < req.RangeStart - 1) {
        return Fail(sdk::NewHttpError("fake://download", 416, "range not satisfiable"));
      }
      std::string slice = bytes.substr(static_cast<size_t>(req.RangeStart),
                                       static_cast<size_t>(std::max<int64_t>(0, end - req.RangeStart + 1)));
      sdk::v3::DownloadOutput out;
      out.ContentLength = static_cast<int64_t>(slice.size());
      if (fault_ && fault_->kind == Fault::TruncateAt) {
        // ContentLength was set from the full slice, so the shortfall can be noticed. n is an
        // offset in the file, not in the range: start 4 and n 6 leave 2 bytes.
        slice.resize(static_cast<size_t>(std::clamp<int64_t>(fault_->n - req.RangeStart, 0,
                                                              static_cast<int64_t>(slice.size()))));
      }
      if (fault_ && fault_->kind == Fault::WrongLength) out.ContentLength += fault_->n;
      std::function<void()> midway;
      // Refers to call_, which lives until run returns, so the body has to be read within
      // DownloadThroughTemp.
      if (!call_.midway.empty()) midway = [this, &call = call_] { runMidway(call); };
      out.Body = std::make_shared<bodyReader>(std::move(slice), c, std::move(midway));
      return out;
    };
    static const libs::Logger logger = libs::NewLogger("FakeRemoteFs");
    orvane::Error err = sync::DownloadThroughTemp(ctx, in, *localFs_, logger, fetch);
    if (err) return Fail(fail_(err));
    return true;
  };
  auto r = run();
  return r ? orvane::Error() : r.error();
}

// Stores a file in one of two ways: at once if the service already holds content with the claimed
// hash, otherwise in parts that can be resumed. Both finish in land(), so naming rules,
// permissions and the stale check are the same for both.
Result<RemoteFileInfo> FakeRemoteFs::Upload(const Context& ctx, const sync::UploadInput& in) {
  CallTarget t;
  {
    std::lock_guard lk(mu_);
    t = targetOf(in.RemoteParentFileId);
  }
  t.path = t.path == "?" ? "?" : join(t.path, in.Name);
  Ongoing* self = nullptr;
  // The whole call is one log entry; the parts are entries of their own.
  auto run = [&]() -> Result<RemoteFileInfo> {
    FAKE_CALL_C(Op::Upload, t, sync::ErrCanceled);
    self = &call_;
    if (orvane::Error e = Config().AllowUpload(in.Name, in.FileSize)) return Fail(fail_(e));
    if (auto e = early(fault_, "upload")) return Fail(fail_(*e));
    if (!in.File) return Fail(fail_(badRequest("no file")));

    // Lands `bytes` (of hash `hash`) under the parent: the same-name policy,
    // permissions and the stale check.
    auto land = [&](const std::string& bytes) -> Result<RemoteFileInfo> {
      // land() takes the lock itself and must be called without it.
      std::lock_guard lk(mu_);
      Entry* p = find(in.RemoteParentFileId);
      if (p == nullptr || !p->dir) return Fail(MakeError(ErrKind::ParentNotExist, "upload " + in.Name));
      if (structs::ValidateName(in.Name)) return Fail(badRequest("FileName"));
      if (permissionOf(*p).find('W') == std::string::npos) return Fail(MakeError(ErrKind::NoPermission, "upload"));
      Entry* old = childNamed(in.RemoteParentFileId, in.Name, opt_.caseInsensitiveNames);
      // An existing entry is given a new version only if it is a file, overwriting is on and the
      // name is identical; a name differing in case is refused as existing.
      if (old != nullptr && (old->dir || !opt_.fileOverwrite || old->name != in.Name)) {
        return Fail(MakeError(ErrKind::Exists, "upload " + in.Name));
      }
      // Before putContent, which raises the stamp. A new file has no earlier state to be stale
      // against.
      if (old != nullptr) stale_ = changedSinceReported(*old);
      int64_t id = 0;
      if (orvane::Error e = putContent(in.RemoteParentFileId, in.Name, bytes, &id)) return Fail(e);
      Entry& e = *find(id);
      e.creator = opt_.creatorNick;
      call_.call.id = id;
      RemoteFileInfo r = describe(e, false);
      dropField(fault_, r);
      return r;
    };

    const sync::IOCallback& io = in.Callbacks.CallbackIO;
    // Lowered to match the keys of contents_. An empty hash claims nothing, which skips both the
    // instant upload and the digest check at the end.
    const std::string claimed = lower(in.Hash.String());
    // 1. The instant upload: the service has these bytes already.
    if (!in.IsLibraryFile.Yes() && !claimed.empty()) {
      std::optional<std::string> known;
      {
        std::lock_guard lk(mu_);
        auto it = contents_.find(claimed);
        if (it != contents_.end()) known = it->second;
      }
      if (known) {
        // A known hash with a different size means the request contradicts itself.
        if (static_cast<int64_t>(known->size()) != in.FileSize) return Fail(fail_(badRequest("FileSize")));
        auto r = land(*known);
        if (!r) return Fail(fail_(r.error()));
        // Nothing was transferred, but progress is reported as complete so that totals add up.
        if (io) io(in.FileSize, in.FileSize, in.FileSize);
        if (lostReply(fault_)) return Fail(fail_(MakeError(ErrKind::Network, "upload")));
        return r;
      }
    }

    // 2. The multipart upload, resumable through the caller's callbacks.
    const sync::S3Storage& store = in.Callbacks.S3Storage;
    const int64_t partSize = std::max<int64_t>(1, opt_.multipartSize);
    const int64_t parts = sdk::v3::S3PartCount(in.FileSize, partSize);
    auto partLen = [&](int64_t i) { return sdk::v3::S3PartLength(i, in.FileSize, partSize); };
    std::string uploadId;
    std::map<int64_t, std::string> have;  // part -> etag
    if (store.resumeLast) {
      sync::Upload rec;
      std::vector<sync::S3etag> etags;
      if (orvane::Error e = store.resumeLast(rec, etags)) {
        return Fail(fail_(orvane::Error(i18n::TrFmt("获取断点上传数据出错: %v", e))));
      }
      // An old record is used only if it names this content and size and the service still knows
      // the upload. A recorded size of 0 counts as not given.
      bool usable = !rec.ObjectKey.empty() && !rec.S3UploadId.empty() && lower(rec.Hash) == claimed &&
                    (rec.FileSize == 0 || rec.FileSize == in.FileSize);
      std::lock_guard lk(mu_);
      auto known = uploads_.find(rec.S3UploadId);
      usable = usable && known != uploads_.end() && known->second.fileSize == in.FileSize;
      for (const sync::S3etag& p : etags) {
        // Also protects the next line: known may be the end iterator when usable is false.
        if (!usable) break;
        auto stored = known->second.parts.find(p.MultipartIndex);
        // Each recorded part must exist on the service with the same index, length and etag. A
        // single mismatch discards the whole record and the upload starts over.
        usable = p.MultipartIndex >= 1 && p.MultipartIndex <= parts && p.BlockLen == partLen(p.MultipartIndex) &&
                 stored != known->second.parts.end() && stored->second.first == p.Etag;
        if (usable) have[p.MultipartIndex] = p.Etag;
      }
      if (usable) {
        uploadId = rec.S3UploadId;
      } else {
        have.clear();
      }
    }
    if (uploadId.empty()) {
      std::string objectKey;
      {
        std::lock_guard lk(mu_);
        int64_t n = bumpVersion();
        uploadId = "upload-" + std::to_string(n);
        objectKey = "object-" + std::to_string(n);
        // Creates the record with its size, against which a later resume is checked.
        uploads_[uploadId].fileSize = in.FileSize;
      }
      if (store.callbackCreate) {
        if (orvane::Error e = store.callbackCreate(uploadId, objectKey, "fake-bucket", "fake://storage")) {
          return Fail(fail_(e));
        }
      }
    }
    int64_t done = 0;
    for (const auto& [i, etag] : have) done += partLen(i);
    // The arguments are total, done so far and newly done. Parts taken over from an earlier call
    // appear here in one step.
    if (io) io(in.FileSize, done, done);

    // Gives up an upload that cannot be continued. On HTTP 400 or 403 the service forgets it and
    // the caller is told the id is finished; other errors, such as a network failure or a 500,
    // leave the parts in place to be resumed.
    auto spend = [&](const orvane::Error& e) {
      const sdk::SdkError* s = sdk::AsSdkError(e);
      const sdk::HttpError* h = s == nullptr ? nullptr : s->Http();
      if (h != nullptr && (h->HttpCode == 400 || h->HttpCode == 403)) {
        {
          std::lock_guard lk(mu_);
          uploads_.erase(uploadId);
        }
        // The result is dropped because the error that led here is the one to return.
        if (store.callbackComplete) (void)store.callbackComplete(uploadId);
      }
      return e;
    };

    // Leaves out resumed parts, so CutAfterParts measures this call's own work. With n = 2 and
    // part 1 resumed, parts 2 and 3 are sent and the call fails at part 4.
    int sentThisCall = 0;
    // No part is longer than the file: a small file must not cost a whole
    // part's worth of zeroed memory.
    std::string part(static_cast<size_t>(std::min(partSize, std::max<int64_t>(in.FileSize, 0))), '\0');
    for (int64_t i = 1; i <= parts; ++i) {
      if (have.count(i) != 0) continue;
      if (ctx.Done()) return Fail(fail_(sync::ErrCanceled));
      if (fault_ && fault_->kind == Fault::CutAfterParts && sentThisCall >= fault_->n) {
        return Fail(fail_(MakeError(ErrKind::Network, "upload part " + std::to_string(i))));
      }
      // Each part is a call of its own for rules and log, with the path of the upload. It does not
      // use the macro, so leave() has to be called by hand below, for failures too.
      Ongoing partCall;
      partCall.call.op = Op::UploadPart;
      partCall.call.args = "part " + std::to_string(i);
      partCall.target = t;
      partCall.counted = false;
      std::optional<Fault> pf = enter(ctx, partCall);
      orvane::Error partErr;
      if (ctx.Done()) partErr = sync::ErrCanceled;
      else if (pf && pf->kind == Fault::Error) partErr = MakeError(pf->err, "upload part " + std::to_string(i));
      if (!partErr) {
        // Read exactly this part's bytes at its offset.
        int64_t len = partLen(i);
        // Part i starts at (i - 1) * partSize, so with parts of 4 bytes part 3 starts at 8. The
        // seek is needed because resumed parts are skipped without being read.
        auto pos = in.File->Seek((i - 1) * partSize, interceptor::SeekStart);
        if (!pos) partErr = pos.error();
        size_t got = 0;
        // Read may return less than asked, so it is repeated until the part is full. A read of 0
        // before that means the file has shrunk since its size was announced.
        while (!partErr && got < static_cast<size_t>(len)) {
          auto n = in.File->Read(std::span<char>(part.data() + got, static_cast<size_t>(len) - got));
          if (!n) partErr = n.error();
          else if (*n == 0) partErr = orvane::Error("the file is shorter than its announced size");
          else got += *n;
        }
        if (!partErr) {
          std::string bytes(part.data(), static_cast<size_t>(len));
          std::string etag = sdk::Md5Hex(bytes);
          {
            std::lock_guard lk(mu_);
            // Stored before the caller is told, so a part the caller records is one the service
            // holds.
            uploads_[uploadId].parts[i] = {etag, bytes};
          }
          done += len;
          ++sentThisCall;
          if (io) io(in.FileSize, done, len);
          // An error from the caller fails the part and ends the upload, though the service keeps
          // the bytes.
          if (store.callbackBlockFinish) partErr = store.callbackBlockFinish(uploadId, i, etag, len);
        }
      }
      leave(partCall, partErr, false);
      if (partErr) return Fail(fail_(spend(partErr)));
      // Runs after part 1, or as soon as half the file is there, for instance when part 1 was
      // resumed. Whichever comes first empties the list.
      if (i == 1 || 2 * done >= in.FileSize) runMidway(*self);
    }
    // Completion: the parts must make up the announced file.
    std::string whole;
    {
      std::lock_guard lk(mu_);
      auto& up = uploads_[uploadId];
      // Joins the parts in index order, including those sent by earlier calls. A missing part adds
      // nothing and is caught by the size check.
      for (int64_t i = 1; i <= parts; ++i) whole += up.parts[i].second;
      // Removed before the checks, so an upload that fails from here on cannot be resumed.
      uploads_.erase(uploadId);
    }
    if (static_cast<int64_t>(whole.size()) != in.FileSize) {
      return Fail(fail_(orvane::Error(i18n::TrFmt(
          "文件大小不一致: %v", libs::Sprintf("local: %v, remote: %v", in.FileSize, whole.size())))));
    }
    // Reported as status 400, which makes spend() tell the caller that this upload id is finished.
    if (!claimed.empty() && HashOf(whole) != claimed) {
      return Fail(fail_(spend(sdk::NewHttpError("fake://complete", 400, "InvalidDigest: content does not match"))));
    }
    auto r = land(whole);
    if (!r) return Fail(fail_(r.error()));
    // Only after the file has landed; a failure in land() returns before the caller hears of
    // completion.
    if (store.callbackComplete) {
      if (orvane::Error e = store.callbackComplete(uploadId)) return Fail(fail_(e));
    }
    if (lostReply(fault_)) return Fail(fail_(MakeError(ErrKind::Network, "upload")));
    return r;
  };
  return run();
}

}  // namespace orvane::fakeremote
