// FakeRemoteFs: an in-memory RemoteFs for engine tests.
//
// It is meant to be stricter than the service, never kinder: unknown ids and
// paths, name clashes, moves into a folder's own subtree and cancelled
// contexts all fail with the service client's own error kinds (so the
// IsNoSuchFileError family answers as it does for the real back end), and
// it never ends the process on bad input. Everything a test needs to see is
// recorded: each call with its target and result, the calls in flight, and
// each mutation made on an entry that changed since the fake last described
// it to its caller ("stale": a delete or move decided on old information).
//
// The synced folder is a folder below the service's root; every path the
// test API takes or gives is relative to it. Ids are handed out in rising
// order; every change of an entry gives it a new, higher version id.
//
// Thread-safe. Hooks and held calls run without the fake's lock held, so a
// hook may edit the tree through Other().
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/remote_fs.h"
#include "testing/fakeremote/tree.h"
#include "testing/fakeremote/tree_editor.h"

namespace orvane::fakeremote {

enum class Op {
  List,         // List and the organisation listing
  ListBatch,    // FileListBatch
  Info,         // GetFileInfo, GetFileInfoVerbose, GetFileVersionInfo
  InfoByPath,   // GetFileInfoWithRelativePath
  Permission,   // HaveSufficientPermission
  Mkdir,
  Move,
  Remove,
  Upload,
  UploadPart,   // one part of a multipart upload (inside an Upload)
  Download,
  SetMark,      // SetEncryptMark and BindFileWithEncryptKey
  KeyCall,      // GetEncryptKeyPair, DecryptKey
  AnyMutating,  // Mkdir, Move, Remove, Upload, SetMark
  Any,
};
const char* OpName(Op op);

// Which targets a rule applies to. Empty: every target. A path is relative
// to the synced folder ("" is the folder itself); for Move both the source
// and the target path count.
struct Where {
  std::string path;
  bool subtree = false;
  std::optional<int64_t> id;
};
Where At(std::string path);
Where Below(std::string path);  // the path and everything under it
Where ById(int64_t id);

// Which of the matching calls a rule fires on, counted from 1 since the
// rule was added.
struct Nth {
  int first = 1;
  int count = INT_MAX;
};
inline Nth Once(int n = 1) { return Nth{n, 1}; }
inline Nth From(int n) { return Nth{n, INT_MAX}; }
inline Nth Always() { return Nth{1, INT_MAX}; }

// Whether a target (a path, a second path for moves, an id) is one the rule
// names, and whether the `seen`-th matching call is one it fires on.
bool Matches(const Where& w, const std::string& path, const std::string& path2, int64_t id);
inline bool InWindow(const Nth& n, int seen) { return seen >= n.first && seen - n.first < n.count; }

// The error classes of the service, as its client reports them.
enum class ErrKind {
  Network,              // connection failure (IsNetworkError)
  NoSuchFile,           // 404001
  Exists,               // 403430
  NoPermission,         // 403400
  ParentNotExist,       // 404903 (also a no-such-file)
  StorageInsufficient,  // 403906
  Locked,               // 403110
  ServerError,          // HTTP 500
  FatalStorage,         // the object store's "InvalidPart" (HTTP 400): the upload is spent
};
Error MakeError(ErrKind kind, const std::string& what);

struct Fault {
  enum Kind {
    Error,          // the call fails before it has any effect
    LostReply,      // the call takes effect, then its reply is lost (network error)
    TruncateAt,     // Download: the body ends after n bytes
    WrongLength,    // Download: the announced length is off by n
    CutAfterParts,  // Upload: the multipart upload breaks (network) after n parts
    Hang,           // the call waits until its context ends
    WrongParent,    // Move: the reply names parent n
    DropField,      // the reply lacks a field: n = 1 id, 2 version, 3 hash, 4 name;
                    // n = 5 gives each entry its folder's id (a folder listed inside itself)
  };
  Kind kind = Error;
  ErrKind err = ErrKind::Network;
  int64_t n = 0;
};
inline Fault Fails(ErrKind e) { return Fault{Fault::Error, e, 0}; }

struct Call {
  uint64_t seq = 0;
  Op op = Op::Any;
  std::string path;  // the target, relative to the synced folder ("?" when unknown)
  int64_t id = 0;
  std::string args;  // e.g. "-> B/x" for a move
  orvane::Error result;
  bool stale = false;
};

// Blocks calls until opened. Arrivals are counted, so a test can wait until
// a call is held before it acts.
class Gate {
 public:
  void Open();
  // Blocks until at least n calls have arrived at the gate.
  void WaitArrived(int n = 1) const;
  int Arrived() const;
  // Called by the fake: counts the arrival and waits until open or `ctx`
  // ends; false when the context ended first.
  bool Pass(const Context& ctx);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

struct FakeRemoteOptions {
  structs::HashMethod hashMethod = structs::HashMethodMd5;
  // Listings (List, FileListBatch, the organisation listing) carry no hash.
  bool dropHashesFromListings = false;
  bool hasListBatch = true;
  // The same-name policy of uploads: a file of the same name becomes a new
  // version when set, else the upload fails with "exists".
  bool fileOverwrite = true;
  // Names under one folder clash regardless of case.
  bool caseInsensitiveNames = true;
  int64_t multipartSize = 4;  // bytes per part; tests use tiny parts
  int64_t listPageSize = 1000;
  int64_t batchPageSize = 5000;
  std::string folderName = "sync";  // the synced folder below the service's root
  std::string creatorNick = "fake-user";
  // The partner white list; nullopt: the back end does not offer it.
  std::optional<structs::DravikProjectWhileList> whiteList = std::nullopt;
  sync::BackendConfig config = {};  // HasListBatch is set from hasListBatch
  // Where Download writes; the platform's when empty.
  std::shared_ptr<sync::LocalFs> localFs = nullptr;
};

class FakeRemoteFs final : public sync::RemoteFs {
 public:
  // Builds the synced folder from `initial`: attributes "perm" (letters
  // granted on the entry and below), "mtime" (Unix seconds), "enc=1" (the
  // encryption mark) and "creator" are honoured.
  explicit FakeRemoteFs(const Tree& initial, FakeRemoteOptions opt = {});
  ~FakeRemoteFs() override;

  int64_t RootId() const { return folderId_; }
  structs::RemotePath RootPath() const;

  // "Another user": edits the tree directly, without log, faults or hooks.
  TreeEditor& Other();
  // The synced folder as a tree; with ids the attributes id, ver and
  // parent are set.
  Tree Snapshot(bool withIds = false) const;
  // The id of the entry at a relative path, 0 when there is none.
  int64_t IdOf(const std::string& path) const;
  // Takes the current version of every entry as known to the caller (for a
  // baseline built from Snapshot).
  void MarkAllReported();
  // Sets the permission letters of an entry (inherited below it).
  void SetPermission(const std::string& path, std::string letters);

  using RuleId = int;
  RuleId Inject(Op op, Where where, Fault fault, Nth nth = Always());
  // Runs `fn` inside a matching call, before its effect.
  RuleId Before(Op op, Where where, std::function<void(const Call&)> fn, Nth nth = Always());
  // Runs `fn` in the middle of a matching transfer: for Download after half
  // the body was read, for Upload after the first part (or half the data).
  RuleId Midway(Op op, Where where, std::function<void(const Call&)> fn, Nth nth = Once());
  // Matching calls wait at the returned gate (before their effect).
  std::shared_ptr<Gate> HoldAt(Op op, Where where, Nth nth = Always());
  bool Fired(RuleId id) const;
  // Descriptions of the rules that never fired.
  std::vector<std::string> Unfired() const;
  // Drops every rule, hook and gate (opening held gates) without complaint.
  void ClearFaults();
  // Whether the destructor reports unfired rules as test failures (on).
  void ExpectRulesFire(bool on) { checkUnfired_ = on; }

  std::vector<Call> Calls() const;
  void ClearCalls();
  // The successful mutating calls: "Mkdir A; Upload A/x; Move A/x -> B/x".
  std::string MutationLog() const;
  // Mutations on entries changed since they were last described.
  std::vector<Call> StaleCalls() const;
  int MaxInFlight() const { return maxInFlight_.load(); }
  int InFlight() const { return inFlight_.load(); }
  // Whether a content of this hash is stored (an instant upload succeeds).
  bool HasContent(const std::string& hash) const;
  std::string HashOf(const std::string& bytes) const;

  // ---- RemoteFs ----
  std::shared_ptr<sync::DravikProjectWhiteListAPI> DravikProjectWhiteListAPI() override;
  orvane::Error BindFileWithEncryptKey(const Context& ctx, int64_t fileId, const structs::EncryptKeyPair& pair) override;
  std::shared_ptr<sync::BundleUploadApi> BundlerUploadApi() override { return nullptr; }
  sync::BackendConfig Config() override;
  Result<structs::EncryptKeyPair> DecryptKey(const Context& ctx, int64_t fileId,
                                             const structs::EncryptKeyPair& pair) override;
  orvane::Error Download(const Context& ctx, const sync::DownloadInput& in) override;
  int FileLimitOfBundlerUpload() override { return 0; }
  Result<std::shared_ptr<sync::FileInfoTree>> FileListBatch(const Context& ctx, int64_t folderId,
                                                            sync::ListProgress progress) override;
  Result<structs::EncryptKeyPair> GetEncryptKeyPair(const Context& ctx) override;
  Result<structs::RemoteFileInfo> GetFileInfo(const Context& ctx, int64_t fileId, sync::LibraryFile library) override;
  Result<VerboseInfo> GetFileInfoVerbose(const Context& ctx, int64_t fileId) override;
  Result<structs::RemoteFileInfo> GetFileInfoWithRelativePath(const Context& ctx, int64_t parentId,
                                                              const structs::Path& relative,
                                                              sync::LibraryFile library) override;
  Result<structs::RemoteFileInfo> GetFileVersionInfo(const Context& ctx, int64_t fileId, int64_t versionId,
                                                     sync::LibraryFile library) override;
  structs::HashMethod HashMethod() override { return opt_.hashMethod; }
  Result<bool> HaveSufficientPermission(const Context& ctx, int64_t fileId,
                                        const std::vector<std::string>& permissions) override;
  bool IsBundlerUploadEnabled() override { return false; }
  bool IsCanceledError(const orvane::Error& err) override;
  bool IsExistError(const orvane::Error& err) override;
  bool IsNetworkError(const orvane::Error& err) override;
  bool IsNoPermissionError(const orvane::Error& err) override;
  bool IsNoSuchFileError(const orvane::Error& err) override;
  bool IsParentNotExist(const orvane::Error& err) override;
  bool IsStorageInsufficientError(const orvane::Error& err) override;
  Result<std::vector<structs::RemoteFileInfo>> List(const Context& ctx, int64_t folderId,
                                                    sync::ListProgress progress, sync::LibraryFile library) override;
  Result<structs::RemoteFileInfo> Mkdir(const Context& ctx, int64_t parentId, const std::string& name,
                                        sync::LibraryFile library) override;
  Result<structs::RemoteFileInfo> Move(const Context& ctx, int64_t fileId, int64_t newParentId,
                                       const std::string& newName) override;
  Result<std::vector<structs::RemoteFileInfo>> OrganizationFileList(const Context& ctx, int64_t folderId,
                                                                    int64_t organizationId,
                                                                    sync::CancelCheck canceled) override;
  std::shared_ptr<sdk::v3::S3UploadAPI> RawS3UploadAPI(const Context&) override { return nullptr; }
  orvane::Error Remove(const Context& ctx, const structs::RemotePath& path) override;
  orvane::Error SetEncryptMark(const Context& ctx, int64_t fileId) override;
  Result<structs::RemoteFileInfo> Upload(const Context& ctx, const sync::UploadInput& in) override;

  struct Entry;
  class Editor;
  struct Rule;
  struct Ongoing;

 private:
  // Under mu_.
  Entry* find(int64_t id);
  const Entry* find(int64_t id) const;
  Entry* childNamed(int64_t parent, const std::string& name, bool anyCase);
  // The ids in a folder, lowest first (the order listings hand them out).
  const std::set<int64_t>& childrenOf(int64_t parent) const;
  // Adds an entry under its parent; moves one to another parent.
  Entry& insert(std::unique_ptr<Entry> e);
  void reparent(Entry& e, int64_t parent);
  std::string relPath(const Entry& e) const;  // "?" when not below the folder
  std::string absPath(const Entry& e) const;
  Entry* byRelPath(const std::string& rel);
  // `withPath` false leaves the path out (the whole-tree listing: the
  // client makes paths from the names).
  structs::RemoteFileInfo describe(const Entry& e, bool listing, bool withPath = true);
  bool changedSinceReported(const Entry& e) const;
  bool subtreeChangedSinceReported(const Entry& e) const;
  void removeSubtree(int64_t id);
  int64_t bumpVersion() { return ++lastVersion_; }
  std::string permissionOf(const Entry& e) const;
  orvane::Error putContent(int64_t parent, const std::string& name, const std::string& bytes, int64_t* idOut);

  // The start of every call: cancellation, the log entry, rules, hooks and
  // gates. Returns the fault to apply, if any.
  std::optional<Fault> enter(const Context& ctx, Ongoing& call);
  void leave(Ongoing& call, const orvane::Error& result, bool stale);
  void runMidway(Ongoing& call);

  struct CallTarget {
    std::string path;
    std::string path2;
    int64_t id = 0;
  };
  CallTarget targetOf(int64_t id) const;
  RuleId addRule(int type, Op op, Where where, Nth nth, Fault fault, std::function<void(const Call&)> fn,
                 std::shared_ptr<Gate> gate);
  Result<std::vector<structs::RemoteFileInfo>> listing(const Context& ctx, int64_t folderId,
                                                       const sync::ListProgress& progress,
                                                       const sync::CancelCheck& canceled);

  // A multipart upload the service has opened: its size and its parts
  // (etag, bytes) by number.
  struct pendingUpload {
    int64_t fileSize = 0;
    std::map<int64_t, std::pair<std::string, std::string>> parts;
  };

  FakeRemoteOptions opt_;
  std::unique_ptr<Editor> other_;
  std::shared_ptr<sync::LocalFs> localFs_;

  mutable std::mutex mu_;  // guards the tree, the content store and the log
  std::unordered_map<int64_t, std::unique_ptr<Entry>> entries_;
  std::map<int64_t, std::set<int64_t>> kids_;    // parent id -> child ids (the service root not included)
  std::map<std::string, std::string> contents_;  // by hash
  std::unordered_map<int64_t, int64_t> reported_;  // id -> change stamp last described
  std::map<std::string, pendingUpload> uploads_;  // by upload id
  int64_t nextId_ = 100;
  int64_t lastVersion_ = 1000;
  int64_t folderId_ = 0;
  std::vector<Call> calls_;
  uint64_t seq_ = 0;

  mutable std::mutex rulesMu_;  // guards rules_; taken without mu_ held
  std::vector<std::shared_ptr<Rule>> rules_;
  int nextRule_ = 1;
  bool checkUnfired_ = true;

  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

}  // namespace orvane::fakeremote
