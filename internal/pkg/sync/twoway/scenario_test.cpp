// Data safety of whole two-way passes: each row of the table starts from a
// synced folder (a real local directory, the real metadata store, the
// in-memory remote), changes one or both sides, runs passes until they are
// quiet and then checks both trees, the records, the trash, the remote
// mutations, the sync log, and that no content present before the passes
// was lost. Contents written locally start with "L", remotely with "R".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "internal/pkg/sync/backend/holder_test_env.h"
#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/ignore_file_judge.h"
#include "internal/pkg/sync/twoway/local_root_guard.h"
#include "internal/pkg/sync/twoway/merge_engine.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "internal/pkg/win/test_support.h"
#include "testing/fakecloud/download_routes.h"
#include "testing/fakecloud/upload_routes.h"
#include "testing/fakeremote/baseline.h"
#include "testing/fakeremote/fake_interceptor.h"
#include "testing/fakeremote/fake_remote_fs.h"
#include "testing/fakeremote/faulty_local_fs.h"
#include "testing/fakeremote/local_editor.h"

// A row names only the fields it checks.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane::sync {
namespace {

using fakeremote::FakeRemoteFs;
using fakeremote::Tree;
using structs::NewPath;
using structs::Path;
using win::testsupport::ScopedEnv;

// "a(文件冲突-2024-01-01_00_00_05).txt" -> "conflict(a.txt)", so that
// expected trees need not know the time in the name.
std::string canonicalName(const std::string& name) {
  if (!isConflictFile(name)) return name;
  std::string plain = name;
  for (const char* mark : {"(文件冲突-", "(file-conflict-"}) {
    size_t at = plain.find(mark);
    size_t end = at == std::string::npos ? at : plain.find(')', at);
    if (end != std::string::npos) plain.erase(at, end - at + 1);
  }
  return "conflict(" + plain + ")";
}

std::string canonicalPath(const std::string& path) {
  std::string canon;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    canon += (canon.empty() ? "" : "/") + canonicalName(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return canon;
}

Tree canonical(const Tree& t) {
  Tree out;
  for (const auto& [path, e] : t.entries) out.entries[canonicalPath(path)] = e;
  return out;
}

// Sorted, so that jobs running side by side compare alike.
std::string sortedLog(const std::string& log) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("; ", start);
    parts.push_back(log.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

std::string joinSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& p : v) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// One synced folder: the local directory (through the fault-injecting
// LocalFs, whose trash the test can read), the remote, the records and
// the engine.
class world {
 public:
  struct options {
    structs::ConflictResolver resolver;
    std::vector<std::string> filterByNames;
    int64_t filterBySize = 0;
    bool inodeZero = false;  // a volume that reports no inodes
    fakeremote::FakeRemoteOptions remote;
  };

  // The local side and the store, empty; `real` is the LocalFs underneath
  // (the platform's when empty).
  void StartLocal(options opt, std::shared_ptr<LocalFs> real = nullptr) {
    opt_ = std::move(opt);
    root = tmp.path() + "/local";
    std::filesystem::create_directories(root);
    localFs = std::make_shared<fakeremote::FaultyLocalFs>(root, tmp.path() + "/trash", std::move(real));
    localFs->SetInodeZero(opt_.inodeZero);
    local = std::make_unique<fakeremote::LocalEditor>(root, clock);
    auto opened = db::newMetadataDbUsingLevelDb(tmp.path() + "/meta");
    ASSERT_TRUE(opened) << opened.error().Message();
    store = *opened;
  }

  void WriteLocal(const std::string& text) {
    auto tree = fakeremote::ParseTree(text);
    ASSERT_TRUE(tree) << tree.error().Message();
    for (const auto& [path, e] : tree->entries) {
      ASSERT_FALSE(e.dir ? local->Mkdir(path) : local->Put(path, e.content)) << path;
    }
  }

  void MakeView(const structs::RemotePath& remoteRoot, std::shared_ptr<CommonDb> commonDb) {
    structs::SyncConfig cfg;
    cfg.FolderId = 7;
    cfg.LocalPath = NewPath(root);
    cfg.RemotePath = remoteRoot;
    cfg.RemotePermission = structs::RemotePermissionReadWriteDelete;
    cfg.ConflictResolver = opt_.resolver;
    cfg.FilterByNames = opt_.filterByNames;
    cfg.FilterBySize = opt_.filterBySize;
    folderHelperInput in;
    in.config = cfg;
    in.db = store;
    in.commonDb = std::move(commonDb);
    in.remoteFs = remoteFs;
    in.clock = clock;
    in.ignoreFileJudge = newIgnoreFileJudge(opt_.filterByNames);
    view = newFolderHelper(std::move(in));
  }

  // With the in-memory remote: both sides hold `base` and the records say
  // it is synced; with `remoteBase` the sides differ and nothing is
  // recorded (a first sync).
  void Start(const std::string& base, const char* remoteBase, options opt) {
    StartLocal(std::move(opt));
    if (::testing::Test::HasFatalFailure()) return;
    auto remoteTree = fakeremote::ParseTree(remoteBase ? remoteBase : base);
    ASSERT_TRUE(remoteTree) << remoteTree.error().Message();
    fakeremote::FakeRemoteOptions ro = opt_.remote;
    ro.localFs = localFs;  // downloads land through the folder's LocalFs
    remote = std::make_shared<FakeRemoteFs>(*remoteTree, ro);
    remoteFs = remote;
    editor = &remote->Other();
    remoteSnapshot = [this] { return remote->Snapshot(); };
    remoteLog = [this] { return remote->MutationLog(); };
    WriteLocal(base);
    if (::testing::Test::HasFatalFailure()) return;
    MakeView(remote->RootPath(), common);
    if (remoteBase == nullptr) {
      ASSERT_FALSE(fakeremote::SeedSyncedRecords(*remote, *localFs, root, *store));
      NoteRoot();
    }
    remote->MarkAllReported();
    remote->ClearCalls();
  }

  // A pass that synced the folder also noted which directory its root is.
  void NoteRoot() {
    auto rootList = localFs->List(NewPath(root), nullptr);
    ASSERT_TRUE(rootList);
    ASSERT_FALSE(checkLocalRootMarker(*view, *localFs, *rootList, false, libs::NewLogger("test")));
  }

  ~world() {
    if (engine) engine->WaitPass();
    engine.reset();
    view.reset();
    if (store) store->Close();
  }

  const options& opts() const { return opt_; }

  // "Another user" changing the remote side.
  fakeremote::TreeEditor& other() { return *editor; }
  std::string RemoteMutations() const { return remoteLog(); }

  // One pass with the engine as a folder builds it. Answers whether it
  // was quiet: no mutation on either side and nothing decided.
  bool Pass() {
    const std::string remoteBefore = RemoteMutations(), localBefore = localFs->MutationLog();
    mergeEngineSeams seams;
    seams.clock = clock;
    engine = newMergeEngine(view, localFs, remoteFs, account, eventSender ? eventSender : &events, interceptor, nullptr,
                            nullptr,
                            [this](const Error& e) {
                              if (!e) return;
                              std::lock_guard lk(mu);
                              errors.push_back(e.Message());
                            },
                            seams);
    engine->StartMerge({}, true);
    engine->WaitPass();
    ++passes;
    bool decided = false;
    if (auto phrase = engine->LastDiscoveryPhrase()) {
      for (const auto& item : phrase->GetSyncItems()) {
        if (item.Instruction != structs::InstructionNone) decided = true;
      }
    }
    return !decided && RemoteMutations() == remoteBefore && localFs->MutationLog() == localBefore;
  }

  // Passes until one is quiet (at most `limit`); false when none was.
  bool Settle(int limit = 4) {
    for (int i = 0; i < limit; ++i) {
      if (Pass()) return true;
    }
    return false;
  }

  Tree LocalTree() const {
    auto t = fakeremote::ReadDirTree(root);
    EXPECT_TRUE(t) << t.error().Message();
    return canonical(t ? *t : Tree());
  }
  Tree RemoteTree() const { return canonical(remoteSnapshot()); }
  Tree TrashTree() const { return canonical(localFs->TrashTree()); }

  // The records as "path id ver" lines, and the remote entries alike.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    std::function<void(const Path&)> walk = [&](const Path& dir) {
      auto list = store->GetFileList(dir);
      ASSERT_TRUE(list) << list.error().Message();
      for (const auto& r : *list) {
        out.push_back(r.Path.String() + (r.IsDir() ? "/" : "") + " id=" + std::to_string(r.FileID) +
                      " ver=" + std::to_string(r.VersionID));
        if (r.IsDir()) walk(r.Path);
      }
    };
    walk(Path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> RemoteIds() const {
    std::vector<std::string> out;
    for (const auto& [path, e] : remote->Snapshot(true).entries) {
      out.push_back(path + (e.dir ? "/" : "") + " id=" + e.attrs.at("id") + " ver=" + e.attrs.at("ver"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // "upload a; mkdir D; !download b" (a "!" for an entry that failed).
  std::string SyncLog() const {
    static const std::map<int, std::string> names = {{structs::EventTypeCreateDir, "mkdir"},
                                                     {structs::EventTypeUpload, "upload"},
                                                     {structs::EventTypeDownload, "download"},
                                                     {structs::EventTypeRename, "rename"},
                                                     {structs::EventTypeDelete, "delete"},
                                                     {structs::EventTypeUpdate, "update"},
                                                     {structs::EventTypeConflict, "conflict"}};
    std::vector<std::string> out;
    for (const auto& e : common->syncLogs()) {
      auto it = names.find(e.EventType);
      out.push_back(std::string(e.EventState ? "" : "!") + (it == names.end() ? "?" : it->second) + " " +
                    canonicalPath(e.Path));
    }
    return joinSorted(out);
  }

  // Every distinct content on either side and in the trash.
  std::set<std::string> Census() const {
    std::set<std::string> out;
    for (const Tree& t : {LocalTree(), RemoteTree(), TrashTree()}) {
      for (const auto& [path, e] : t.entries) {
        if (!e.dir) out.insert(e.content);
      }
    }
    return out;
  }

  std::vector<std::string> Dirty() const {
    auto all = store->GetAllDirtyRecords();
    std::vector<std::string> out;
    if (all) {
      for (const auto& p : *all) out.push_back(p.String());
    }
    return out;
  }

  testutil::tempDir tmp;
  std::string root;
  // The pass's waits (a download's pause before another attempt) pass at
  // once and move the time on.
  std::shared_ptr<libs::FakeClock> clock = testutil::instantFakeClock();
  std::shared_ptr<fakeremote::FaultyLocalFs> localFs;
  std::unique_ptr<fakeremote::LocalEditor> local;
  std::shared_ptr<FakeRemoteFs> remote;  // the in-memory remote; empty over HTTP
  std::shared_ptr<RemoteFs> remoteFs;
  fakeremote::TreeEditor* editor = nullptr;
  std::function<Tree()> remoteSnapshot;
  std::function<std::string()> remoteLog;  // the successful remote mutations
  std::shared_ptr<Account> account;
  std::shared_ptr<interceptor::Interceptor> interceptor;
  EventSender* eventSender = nullptr;
  std::shared_ptr<MetadataDb> store;
  std::shared_ptr<testutil::memCommonDb> common = std::make_shared<testutil::memCommonDb>();
  std::shared_ptr<folderHelperImpl> view;
  testutil::eventRecorder events;
  std::shared_ptr<mergeEngineImpl> engine;
  int passes = 0;
  std::mutex mu;
  std::vector<std::string> errors;

 private:
  options opt_;
};

// The bytes of a content in the tree text ("5*L").
std::string c(const char* text) {
  auto bytes = fakeremote::ExpandContent(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? *bytes : std::string();
}

const structs::ConflictResolver kNoResolver{};
const structs::ConflictResolver& kLocalAsCopy = structs::ConflictResolverLocalFileAsConflictFile;
const structs::ConflictResolver& kRemoteAsCopy = structs::ConflictResolverRemoteFileAsConflictFile;
const std::vector<structs::ConflictResolver> kAllResolvers{kNoResolver, kLocalAsCopy, kRemoteAsCopy};

struct row {
  std::string name;
  std::string base;                   // the synced baseline (the local side of a first sync)
  const char* remoteBase = nullptr;   // a first sync: the remote side, no records
  std::function<void(world&)> change;
  std::vector<structs::ConflictResolver> resolvers{kNoResolver};
  // Final state; nullptr leaves it to `check`. `remote` nullptr with
  // `local` set: the same tree, and the records must match it.
  const char* local = nullptr;
  const char* remote = nullptr;
  const char* trash = "";
  const char* mutations = nullptr;  // remote, sorted, over all passes
  const char* syncLog = nullptr;    // sorted, over all passes
  bool settles = true;              // passes become quiet
  std::vector<const char*> mayVanish;  // contents a sound pass replaces for good
  std::function<void(world&)> check;
  std::function<void(world::options&)> configure;
  // A row whose passes might never end fails the whole program after this
  // long instead of hanging it (0: no limit).
  std::chrono::seconds timeLimit{0};
};

std::string resolverName(const structs::ConflictResolver& r) { return r.empty() ? "\"\"" : r.String(); }

// Changes the started folder as the row says, runs passes until they are
// quiet and checks the outcome.
void checkRow(const row& r, world& w) {
  if (r.change) r.change(w);
  if (::testing::Test::HasFatalFailure()) return;
  const std::set<std::string> before = w.Census();

  const bool quiet = w.Settle();
  if (r.settles) {
    EXPECT_TRUE(quiet) << "no quiet pass after " << w.passes << " passes";
  }

  if (r.local) {
    EXPECT_TREE(w.LocalTree(), r.local);
    EXPECT_TREE(w.RemoteTree(), r.remote ? r.remote : r.local);
    if (!r.remote && w.remote) {
      EXPECT_EQ(w.Records(), w.RemoteIds()) << "records differ from the remote";
    }
  }
  if (r.trash) EXPECT_TREE(w.TrashTree(), r.trash);
  if (w.remote) {
    if (r.mutations) {
      EXPECT_EQ(sortedLog(w.RemoteMutations()), r.mutations);
    }
    if (r.syncLog) {
      EXPECT_EQ(w.SyncLog(), r.syncLog);
    }
    for (const auto& stale : w.remote->StaleCalls()) {
      ADD_FAILURE() << "stale remote call: " << fakeremote::OpName(stale.op) << " " << stale.path;
    }
    EXPECT_LE(w.remote->MaxInFlight(), 8);
  }
  const std::set<std::string> after = w.Census();
  std::set<std::string> allowed;
  for (const char* text : r.mayVanish) allowed.insert(c(text));
  for (const auto& content : before) {
    EXPECT_TRUE(after.count(content) || allowed.count(content))
        << "content lost: " << fakeremote::DescribeContent(content);
  }
  if (r.check) r.check(w);
}

void runRow(const row& r, const structs::ConflictResolver& resolver) {
  SCOPED_TRACE("row " + r.name + ", resolver " + resolverName(resolver));
  testutil::deadline limit("row " + r.name + ", resolver " + resolverName(resolver), r.timeLimit);
  world w;
  world::options opt;
  opt.resolver = resolver;
  if (r.configure) r.configure(opt);
  w.Start(r.base, r.remoteBase, opt);
  if (::testing::Test::HasFatalFailure()) return;
  checkRow(r, w);
}

// Content `c` is somewhere in `t`.
bool holds(const Tree& t, const std::string& text) {
  auto c = fakeremote::ExpandContent(text);
  for (const auto& [path, e] : t.entries) {
    if (!e.dir && c && e.content == *c) return true;
  }
  return false;
}

// Whether `path` ended in the blacklist, after how many upload attempts
// over all passes.
void expectBlacklisted(world& w, const std::string& path, bool listed, int attempts) {
  auto in = w.store->IsInBlacklist(NewPath(path));
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(*in, listed) << path;
  int uploads = 0;
  for (const auto& call : w.remote->Calls()) uploads += call.op == fakeremote::Op::Upload ? 1 : 0;
  EXPECT_EQ(uploads, attempts) << "upload attempts over " << w.passes << " passes";
}

// Both trees hold the same paths and kinds, local conflict copies aside
// (they are never uploaded); a conflict copy made on the service comes down.
void expectSameShape(world& w) {
  std::vector<std::string> l, r;
  const Tree remote = w.RemoteTree();
  for (const auto& [p, e] : w.LocalTree().entries) {
    if (p.find("conflict(") == std::string::npos || remote.Has(p)) l.push_back(p + (e.dir ? "/" : ""));
  }
  for (const auto& [p, e] : remote.entries) r.push_back(p + (e.dir ? "/" : ""));
  EXPECT_EQ(l, r);
}

// The bytes of a local file of the folder.
std::string readLocal(const world& w, const std::string& rel) {
  std::ifstream in(w.root + "/" + rel, std::ios::binary);
  EXPECT_TRUE(in) << rel;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The local modification time of `rel`, in whole seconds.
int64_t localModTime(const world& w, const std::string& rel) {
  struct stat st {};
  EXPECT_EQ(::stat((w.root + "/" + rel).c_str(), &st), 0) << rel;
  return st.st_mtime;
}

// The contents of the local conflict copies of the entry `name` (top
// level), sorted.
std::vector<std::string> localCopies(const world& w, const std::string& name) {
  auto isCopy = createConflictNameMatcher(name);
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(w.root)) {
    const std::string n = e.path().filename().string();
    if (isCopy(n)) out.push_back(readLocal(w, n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How often the remote was called for `op` over all passes.
int remoteCalls(const world& w, fakeremote::Op op) {
  int n = 0;
  for (const auto& call : w.remote->Calls()) n += call.op == op ? 1 : 0;
  return n;
}

// A protection change meets an instant upload: the service already holds
// the bytes, so it reads nothing, and the local file is turned into its
// protected form only afterwards, in a read of its own. The local file
// `path` must end as the protected form of `content`, the service must hold
// the plain content, and the records must describe both.
void expectProtectedAfterInstantUpload(world& w, const std::string& path, const char* content,
                                       const char* remoteTree) {
  auto plain = fakeremote::FakeInterceptor::Unprotect(readLocal(w, path));
  ASSERT_TRUE(plain) << path << " is not protected locally";
  EXPECT_EQ(*plain, c(content));
  EXPECT_TREE(w.RemoteTree(), remoteTree);
  EXPECT_EQ(remoteCalls(w, fakeremote::Op::UploadPart), 0) << "the upload was not instant";
  EXPECT_EQ(w.Records(), w.RemoteIds()) << "records differ from the remote";
  // Besides the converted files, the local side is the remote one.
  Tree local = w.LocalTree(), remote = w.RemoteTree();
  for (const auto& [p, e] : w.RemoteTree().entries) {
    auto plain = fakeremote::FakeInterceptor::Unprotect(readLocal(w, p));
    if (p == path || (plain && *plain == e.content)) {
      local.entries.erase(p);
      remote.entries.erase(p);
    }
  }
  EXPECT_EQ(local.Render(), remote.Render());
}

// The partner white list decides which local changes may go up; downloads
// are never held back. Every row changes the same things: an edit of the
// listed file, an edit, a new file and a delete elsewhere, and a new remote
// file.
row whiteListRow(const char* name, std::optional<structs::DravikProjectWhileList> list, const char* remote,
                 const char* mutations) {
  return {.name = name,
          .base = "d/; d/f.txt = 4*f; e = 4*e; g = 4*g; keep = 1*k",
          .change =
              [](world& w) {
                ASSERT_FALSE(w.local->Edit("d/f.txt", c("5*L")));
                ASSERT_FALSE(w.local->Edit("e", c("6*L")));
                ASSERT_FALSE(w.local->Put("n", c("3*L")));
                ASSERT_FALSE(w.local->Remove("g"));
                ASSERT_FALSE(w.other().Put("r", c("2*R")));
              },
          .local = "d/; d/f.txt = 5*L; e = 6*L; keep = 1*k; n = 3*L; r = 2*R",
          .remote = remote,
          .mutations = mutations,
          .mayVanish = {"4*f", "4*e", "4*g"},  // older versions and what the user deleted
          .configure = [list](world::options& o) { o.remote.whiteList = list; }};
}

// The body of the matching downloads of "f" ends after `at` bytes.
void cutDownloadOfF(world& w, int64_t at, fakeremote::Nth nth) {
  w.remote->Inject(fakeremote::Op::Download, fakeremote::At("f"),
                   fakeremote::Fault{fakeremote::Fault::TruncateAt, fakeremote::ErrKind::Network, at}, nth);
}

// Every attempt of the first pass is cut, and the service gets a newer
// version meanwhile (of the same size, other first bytes): the next pass
// fetches the new version whole, never the old bytes joined with it. With
// `noHash` the listings carry no hash, so nothing could tell the bytes apart
// afterwards.
row cutThenChangedRow(const char* name, bool noHash) {
  return {.name = name,
          .base = "f = 4*a; keep = 1*k",
          .change =
              [](world& w) {
                ASSERT_FALSE(w.other().Edit("f", c("\"R2-abcdefghijklm\"")));
                cutDownloadOfF(w, 5, fakeremote::Nth{1, 3});
                w.remote->Before(
                    fakeremote::Op::Download, fakeremote::At("f"),
                    [&w](const fakeremote::Call&) { ASSERT_FALSE(w.other().Edit("f", c("\"R3-abcdefghijklm\""))); },
                    fakeremote::Once(3));
              },
          .local = "f = \"R3-abcdefghijklm\"; keep = 1*k",
          .mutations = "",
          .mayVanish = {"4*a", "\"R2-abcdefghijklm\""},  // replaced on the service
          .check = [](world& w) { EXPECT_EQ(remoteCalls(w, fakeremote::Op::Download), 4); },
          .configure = [noHash](world::options& o) { o.remote.dropHashesFromListings = noHash; }};
}

// The remote mutations, sorted, with conflict names made canonical.
std::string canonicalMutations(const world& w) {
  std::string out, word;
  for (char ch : sortedLog(w.RemoteMutations()) + " ") {
    if (ch != ' ' && ch != ';') {
      word += ch;
      continue;
    }
    out += canonicalName(word) + ch;
    word.clear();
  }
  out.pop_back();
  return out;
}

// Both sides edit "f": locally to `local`, remotely to `remote`.
std::function<void(world&)> editBoth(const char* local, const char* remote) {
  return [local, remote](world& w) {
    ASSERT_FALSE(w.local->Edit("f", c(local)));
    ASSERT_FALSE(w.other().Edit("f", c(remote)));
  };
}

// The service renames `a` onto a name (or to a free one) while `a` is
// edited here; `change` adds what else happens. Whatever the resolver, the
// local edit reaches the service under the old name, the renamed file
// stays on the service, an unsynced local entry at the target is kept, and
// no pass fails.
row renamedWhileEditedRow(const char* name, void (*change)(world&), structs::ConflictResolver resolver,
                          const char* local, const char* remote, const char* mutations, const char* syncLog) {
  return {.name = name,
          .base = "a = 4*a; keep = 1*k",
          .change =
              [change](world& w) {
                ASSERT_FALSE(w.local->Edit("a", c("6*L")));
                change(w);
              },
          .resolvers = {std::move(resolver)},
          .local = local,
          .remote = remote,
          .syncLog = syncLog,
          .check =
              [mutations](world& w) {
                EXPECT_EQ(canonicalMutations(w), mutations);
                EXPECT_TRUE(w.errors.empty()) << w.errors.front();
              }};
}

void renameOntoUnsyncedFile(world& w) {
  ASSERT_FALSE(w.local->Put("b", c("5*L")));
  ASSERT_FALSE(w.other().Move("a", "b"));
}

void renameOntoUnsyncedFolder(world& w) {
  ASSERT_FALSE(w.local->Put("b/x", c("5*L")));
  ASSERT_FALSE(w.other().Move("a", "b"));
}

// A new local file whose upload fails with `kind` every time: blacklisted
// after `tries` failures, or (`tries` 0) tried again in every pass.
row failingUploadRow(const char* name, fakeremote::ErrKind kind, int tries) {
  return {.name = name,
          .base = "keep = 1*k",
          .change =
              [kind](world& w) {
                ASSERT_FALSE(w.local->Put("f", c("5*L")));
                w.remote->Inject(fakeremote::Op::Upload, fakeremote::At("f"), fakeremote::Fails(kind));
              },
          .local = "f = 5*L; keep = 1*k",
          .remote = "keep = 1*k",
          .settles = false,
          .check =
              [tries](world& w) {
                if (tries > 0) {
                  expectBlacklisted(w, "f", true, tries);
                } else {
                  expectBlacklisted(w, "f", false, w.passes);
                }
              }};
}

// A file still being written when it goes up: the pass hashed the first
// bytes, and more arrive while they are sent (`instant`: the service holds
// the first bytes already and reads nothing). The service never keeps the
// prefix as a version nobody recorded, so no conflict copy of it appears;
// the file goes up whole.
row writtenDuringUploadRow(const char* name, bool instant) {
  return {.name = name,
          .base = instant ? "f = 4*a; known = \"L-first\"; keep = 1*k" : "f = 4*a; keep = 1*k",
          .change =
              [instant](world& w) {
                ASSERT_FALSE(w.local->Edit("f", c("\"L-first\"")));
                auto more = [&w](const fakeremote::Call&) { ASSERT_FALSE(w.local->Edit("f", c("\"L-first-then-more\""))); };
                if (instant) {
                  w.remote->Before(fakeremote::Op::Upload, fakeremote::At("f"), more, fakeremote::Once());
                } else {
                  w.remote->Midway(fakeremote::Op::Upload, fakeremote::At("f"), more);
                }
              },
          .resolvers = kAllResolvers,
          .local = instant ? "f = \"L-first-then-more\"; known = \"L-first\"; keep = 1*k"
                           : "f = \"L-first-then-more\"; keep = 1*k",
          // Abandoned before the service took the prefix; or taken by hash,
          // recorded, and followed by the whole file.
          .mutations = instant ? "Upload f; Upload f" : "Upload f",
          .mayVanish = {"4*a", "\"L-first\""}};
}

// A synced folder D replaced here by the file D ("5*L"); `remote` adds
// what the other user changes meanwhile.
std::function<void(world&)> replaceFolderByFile(void (*remote)(world&)) {
  return [remote](world& w) {
    ASSERT_FALSE(w.local->Remove("D"));
    ASSERT_FALSE(w.local->Put("D", c("5*L")));
    if (remote) remote(w);
  };
}

// The file X, edited here, replaced by the folder X by the other user.
void replaceEditedFileByFolder(world& w) {
  ASSERT_FALSE(w.local->Edit("X", c("5*L")));
  ASSERT_FALSE(w.other().Remove("X"));
  ASSERT_FALSE(w.other().Put("X/in", c("3*R")));
}

// The remote modification time of `rel`.
int64_t remoteModTime(world& w, const std::string& rel) {
  auto info = w.remote->GetFileInfoWithRelativePath(Background(), w.remote->RootId(), NewPath(rel), {});
  EXPECT_TRUE(info) << rel;
  return info ? info->ModTime : 0;
}

// The contents of the remote files, sorted.
std::vector<std::string> remoteContents(const world& w) {
  std::vector<std::string> out;
  for (const auto& [path, e] : w.remote->Snapshot().entries) {
    if (!e.dir) out.push_back(e.content);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Both sides edit "f" with no resolver, so the service's version is moved
// aside there and comes down as a copy; the pass is stopped (as a killed
// process stops) when `op` is first called, on "f" or on the copy. The
// next passes still bring the copy down and send the local version up.
row stoppedAfterMoveAsideRow(const char* name, fakeremote::Op op, bool onCopy) {
  return {.name = name,
          .base = "f = 4*a; keep = 1*k",
          .change =
              [op, onCopy](world& w) {
                editBoth("5*L", "6*R")(w);
                const std::string at = onCopy ? createConflictName("f", "", remoteModTime(w, "f")) : "f";
                w.remote->Before(op, fakeremote::At(at), [&w](const fakeremote::Call&) { w.engine->Stop(); },
                                 fakeremote::Once());
              },
          .local = "f = 5*L; conflict(f) = 6*R; keep = 1*k"};
}

// Each side moves one folder into the other (`hereAIntoB`: A into B here
// and B into A on the service; else the other way round). The move the
// pass finds first is kept, the other one is undone where it was made:
// here the walk meets the service's move first in one case and the local
// one in the other, so A holds B in both. Every file of both folders is
// kept on both sides, nothing goes to either trash, and the passes end
// (before, the walk went round the two moves for ever).
row crossedMovesRow(const char* name, bool hereAIntoB, bool wholeTreeListing) {
  return {.name = name,
          .base = "A/; A/a1 = 4*a; B/; B/b1 = 4*b; B/s/; B/s/b2 = 4*c; keep = 1*k",
          .change =
              [hereAIntoB](world& w) {
                ASSERT_FALSE(hereAIntoB ? w.local->Move("A", "B/A") : w.local->Move("B", "A/B"));
                ASSERT_FALSE(hereAIntoB ? w.other().Move("B", "A/B") : w.other().Move("A", "B/A"));
              },
          .resolvers = kAllResolvers,
          .local = "A/; A/a1 = 4*a; A/B/; A/B/b1 = 4*b; A/B/s/; A/B/s/b2 = 4*c; keep = 1*k",
          .trash = "",
          .mutations = hereAIntoB ? "" : "Move B -> A/B; Move B/A -> A",
          .configure = [wholeTreeListing](world::options& o) { o.remote.hasListBatch = wholeTreeListing; },
          .timeLimit = std::chrono::seconds(60)};
}

// A name of 234 bytes: the name of its conflict copy is cut to fit.
const std::string kLongName = std::string(230, 'n') + ".txt";
const std::string kLongNameEdited = kLongName + " = 5*L; conflict(" + std::string(208, 'n') + ".txt) = 6*R";

const std::vector<row>& rows() {
  static const std::vector<row> table = {
      {.name = "1 new files on both sides",
       .base = "keep = 4*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Put("l.txt", c("5*L")));
             ASSERT_FALSE(w.other().Put("r.txt", c("5*R")));
           },
       .local = "keep = 4*k; l.txt = 5*L; r.txt = 5*R",
       .mutations = "Upload l.txt",
       .syncLog = "download r.txt; upload l.txt"},
      {.name = "2 new trees on both sides",
       .base = "keep = 4*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Put("L/sub/x", c("3*L")));
             ASSERT_FALSE(w.local->Put("L/y", c("2*L")));
             ASSERT_FALSE(w.other().Put("R/sub/x", c("3*R")));
           },
       .local = "keep = 4*k; L/; L/sub/; L/sub/x = 3*L; L/y = 2*L; R/; R/sub/; R/sub/x = 3*R",
       .mutations = "Mkdir L; Mkdir L/sub; Upload L/sub/x; Upload L/y",
       .syncLog = "download R/sub/x; mkdir L; mkdir L/sub; mkdir R; mkdir R/sub; upload L/sub/x; upload L/y"},
      // Both sides edited: the resolver picks the side that becomes the copy;
      // with none, the local version goes up and the remote one is moved
      // aside on the service first, and comes down as a copy.
      {.name = "3 edit against edit",
       .base = "f = 4*a",
       .change = editBoth("5*L", "6*R"),
       .resolvers = {kNoResolver},
       .local = "f = 5*L; conflict(f) = 6*R",
       .syncLog = "conflict conflict(f); conflict f"},
      {.name = "3 edit against edit",
       .base = "f = 4*a",
       .change = editBoth("5*L", "6*R"),
       .resolvers = {kLocalAsCopy},
       .local = "f = 6*R; conflict(f) = 5*L",
       .remote = "f = 6*R",
       .mutations = "",
       .syncLog = "conflict f"},
      {.name = "3 edit against edit",
       .base = "f = 4*a",
       .change = editBoth("5*L", "6*R"),
       // The remote version comes down as the copy; the local file keeps
       // the name and goes up in the next pass.
       .resolvers = {kRemoteAsCopy},
       .local = "f = 5*L; conflict(f) = 6*R",
       .remote = "f = 5*L",
       .mutations = "Upload f",
       .syncLog = "conflict conflict(f); upload f"},
      {.name = "3c edit against edit to the same bytes",
       .base = "f = 4*a; keep = 1*k",
       .change = editBoth("5*S", "5*S"),
       .resolvers = kAllResolvers,
       .local = "f = 5*S; keep = 1*k",
       .mutations = "",
       .syncLog = ""},
      // The user removes the copy and edits the file again before the local
      // version went up: the new edit goes up, and no copy comes back.
      {.name = "3b edit against edit, then the copy removed and the file edited again",
       .base = "f = 4*a",
       .change =
           [](world& w) {
             editBoth("5*L", "6*R")(w);
             w.Pass();
             for (const auto& e : std::filesystem::directory_iterator(w.root)) {
               const std::string name = e.path().filename().string();
               if (isConflictFile(name)) {
                 ASSERT_FALSE(w.local->Remove(name));
               }
             }
             ASSERT_FALSE(w.local->Edit("f", c("7*L")));
           },
       .resolvers = {kRemoteAsCopy},
       .local = "f = 7*L",
       .mutations = "Upload f",
       .mayVanish = {"5*L", "6*R"}},  // the user's own edit and removal
      // The service's version comes down as a copy whose name a local file
      // system can store.
      {.name = "3e edit against edit of a name near the length limit",
       .base = kLongName + " = 4*a",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit(kLongName, c("5*L")));
             ASSERT_FALSE(w.other().Edit(kLongName, c("6*R")));
           },
       .local = kLongNameEdited.c_str()},
      {.name = "4 local delete against remote edit of the same file",
       .base = "f = 4*a; g = 4*g",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Remove("f"));
             ASSERT_FALSE(w.other().Edit("f", c("5*R")));
           },
       .resolvers = kAllResolvers,
       .local = "f = 5*R; g = 4*g",
       .mutations = "",
       .syncLog = "download f"},
      // The name the copy would get is taken (a copy the user restored with
      // its old time): what stands there stays, the copy takes the next name.
      {.name = "3d edit against edit, the copy's name taken here",
       .base = "f = 4*a",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("f", c("5*L")));
             ASSERT_FALSE(w.other().Edit("f", c("6*R")));
             const std::string taken = createConflictName("f", "", localModTime(w, "f"));
             ASSERT_FALSE(w.local->Put(taken, c("3*U")));
           },
       .resolvers = {kLocalAsCopy},
       // Both copies read as conflict(f) in the census; the check counts them.
       .mayVanish = {"3*U"},
       .check =
           [](world& w) {
             EXPECT_EQ(readLocal(w, "f"), c("6*R"));
             EXPECT_EQ(localCopies(w, "f"), (std::vector<std::string>{c("5*L"), c("3*U")}));
             EXPECT_TREE(w.RemoteTree(), "f = 6*R");
           }},
      {.name = "3e edit against edit, the copy's name taken on the service",
       .base = "f = 4*a",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("f", c("5*L")));
             ASSERT_FALSE(w.other().Edit("f", c("6*R")));
             auto theirs = w.remote->GetFileInfoWithRelativePath(Background(), w.remote->RootId(), NewPath("f"), {});
             ASSERT_TRUE(theirs);
             ASSERT_FALSE(w.other().Put(createConflictName("f", "", theirs->ModTime), c("3*U")));
           },
       .mayVanish = {"3*U"},  // as above
       .check =
           [](world& w) {
             EXPECT_EQ(readLocal(w, "f"), c("5*L"));
             // The service's version came down under the next name; the
             // user's file on the service was neither replaced nor fetched.
             EXPECT_EQ(localCopies(w, "f"), (std::vector<std::string>{c("6*R")}));
             std::vector<std::string> remote;
             for (const auto& [path, e] : w.remote->Snapshot().entries) remote.push_back(path + "=" + e.content);
             std::sort(remote.begin(), remote.end());
             ASSERT_EQ(remote.size(), 3u);
             EXPECT_EQ(remote.back(), "f=" + c("5*L"));
             EXPECT_EQ(std::count_if(remote.begin(), remote.end(),
                                     [](const std::string& e) { return e.ends_with("=" + c("3*U")); }),
                       1);
           }},
      // A file that failed for good and was then renamed on the service comes
      // down under its new name; the entry of the old name goes with the
      // name, while an entry whose path still exists stays.
      {.name = "4c a blacklisted file renamed on the service",
       .base = "keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.other().Put("f", c("4*f")));
             ASSERT_FALSE(w.store->SetBlacklist(Blacklist{"f", "failed three times", 1}));
             ASSERT_FALSE(w.store->SetBlacklist(Blacklist{"keep", "failed three times", 1}));
             ASSERT_FALSE(w.other().Move("f", "g"));
           },
       .local = "g = 4*f; keep = 1*k",
       .check =
           [](world& w) {
             EXPECT_FALSE(w.store->IsInBlacklist(NewPath("f")).value());
             EXPECT_TRUE(w.store->IsInBlacklist(NewPath("keep")).value());
           }},
      // The copy of xa.txt is no copy of a.txt: it holds nothing back.
      {.name = "4b local delete beside another entry's conflict copy",
       .base = "a.txt = 4*a; xa.txt = 4*x",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Put("xa(文件冲突-2024-01-31_13_05_09).txt", c("5*C")));
             ASSERT_FALSE(w.local->Remove("a.txt"));
           },
       .resolvers = kAllResolvers,
       .local = "conflict(xa.txt) = 5*C; xa.txt = 4*x",
       .remote = "xa.txt = 4*x",
       .mutations = "Remove a.txt",
       .mayVanish = {"4*a"}},  // deleted by the user
      {.name = "5 local edit against remote delete",
       .base = "f = 4*a; g = 4*g",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("f", c("5*L")));
             ASSERT_FALSE(w.other().Remove("f"));
           },
       .resolvers = kAllResolvers,
       .local = "f = 5*L; g = 4*g",
       .mutations = "Upload f",
       .syncLog = "upload f"},
      {.name = "6 edit deep inside a folder the remote deleted",
       .base = "D/; D/x = 4*x; D/s/; D/s/deep = 4*d; D/y = 4*y; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("D/s/deep", c("6*L")));
             ASSERT_FALSE(w.other().Remove("D"));
           },
       .resolvers = kAllResolvers,
       .local = "D/; D/s/; D/s/deep = 6*L; keep = 1*k",
       .trash = "D/x = 4*x; D/y = 4*y",
       .mutations = "Mkdir D; Mkdir D/s; Upload D/s/deep"},
      {.name = "7 local delete of a folder that gained a remote file",
       .base = "D/; D/x = 4*x; D/y = 4*y; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Remove("D"));
             ASSERT_FALSE(w.other().Put("D/new", c("5*R")));
           },
       .resolvers = kAllResolvers,
       .local = "D/; D/new = 5*R; keep = 1*k",
       .mutations = "Remove D/x; Remove D/y",
       .syncLog = "delete D; download D/new; mkdir D",
       .mayVanish = {"4*x", "4*y"}},  // deleted by the user
      {.name = "8 remote delete of a folder holding ignored, oversize and excluded files",
       .base = "D/; D/x = 4*x; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Put("D/~$draft.docx", c("3*L")));   // built-in pattern
             ASSERT_FALSE(w.local->Put("D/big.bin", c("2K*L")));       // above the size filter
             ASSERT_FALSE(w.local->Put("D/notes.skip", c("4*L")));     // the user's pattern
             ASSERT_FALSE(w.local->Put("D/ex/kept", c("5*L")));        // an excluded folder
             ASSERT_FALSE(w.view->AddExcludePath({NewPath("D/ex")}));
             ASSERT_FALSE(w.other().Remove("D"));
           },
       .local = "D/; D/~$draft.docx = 3*L; D/big.bin = 2K*L; D/notes.skip = 4*L; D/ex/; D/ex/kept = 5*L; keep = 1*k",
       // The folder stays locally for what was never synced, and so comes
       // back on the service, empty.
       .remote = "D/; keep = 1*k",
       .trash = "D/x = 4*x",
       .mutations = "Mkdir D",
       .configure =
           [](world::options& o) {
             o.filterByNames = {"skip"};
             o.filterBySize = 1024;
           }},
      {.name = "9 local rename of a file and of a folder",
       .base = "a = 4*a; D/; D/x = 4*x; D/s/; D/s/y = 4*y",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Move("a", "b"));
             ASSERT_FALSE(w.local->Move("D", "E"));
           },
       .local = "b = 4*a; E/; E/x = 4*x; E/s/; E/s/y = 4*y",
       .mutations = "Move D -> E; Move a -> b",
       .syncLog = "rename D; rename E/s; rename E/s/y; rename E/x; rename a"},
      {.name = "10 remote rename onto an unsynced local file",
       .base = "a = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Put("b", c("5*L")));
             ASSERT_FALSE(w.other().Move("a", "b"));
           },
       .resolvers = kAllResolvers,
       .trash = nullptr,
       .check =
           [](world& w) {
             EXPECT_TRUE(holds(w.LocalTree(), "5*L")) << "the unsynced local file was overwritten";
             EXPECT_TRUE(holds(w.RemoteTree(), "4*a"));
             expectSameShape(w);
           }},
      // The remote rename is not followed while `a` is edited here: the edit
      // goes up under the old name, and what the service holds at the target
      // meets the unsynced local entry as two new entries do.
      renamedWhileEditedRow("10c remote rename of an edited file onto an unsynced local file", renameOntoUnsyncedFile,
                            kNoResolver, "a = 6*L; b = 5*L; conflict(b) = 4*a; keep = 1*k", nullptr,
                            "Move b -> conflict(b); Upload a; Upload b", "conflict b; conflict conflict(b); upload a"),
      renamedWhileEditedRow("10c remote rename of an edited file onto an unsynced local file", renameOntoUnsyncedFile,
                            kLocalAsCopy, "a = 6*L; b = 4*a; conflict(b) = 5*L; keep = 1*k",
                            "a = 6*L; b = 4*a; keep = 1*k", "Upload a", "conflict b; upload a"),
      renamedWhileEditedRow("10c remote rename of an edited file onto an unsynced local file", renameOntoUnsyncedFile,
                            kRemoteAsCopy, "a = 6*L; b = 5*L; conflict(b) = 4*a; keep = 1*k",
                            "a = 6*L; b = 4*a; keep = 1*k", "Upload a", "conflict conflict(b); upload a"),
      // The local folder goes up where the service's file was moved aside;
      // its entries are new there, not looked for inside the file.
      renamedWhileEditedRow("10d remote rename of an edited file onto an unsynced local folder",
                            renameOntoUnsyncedFolder, kNoResolver,
                            "a = 6*L; b/; b/x = 5*L; conflict(b) = 4*a; keep = 1*k", nullptr,
                            "Mkdir b; Move b -> conflict(b); Upload a; Upload b/x",
                            "conflict b; conflict conflict(b); upload a; upload b/x"),
      renamedWhileEditedRow("10d remote rename of an edited file onto an unsynced local folder",
                            renameOntoUnsyncedFolder, kLocalAsCopy,
                            "a = 6*L; b = 4*a; conflict(b)/; conflict(b)/x = 5*L; keep = 1*k",
                            "a = 6*L; b = 4*a; keep = 1*k", "Upload a", "conflict b; upload a"),
      renamedWhileEditedRow("10d remote rename of an edited file onto an unsynced local folder",
                            renameOntoUnsyncedFolder, kRemoteAsCopy,
                            "a = 6*L; b/; b/x = 5*L; conflict(b) = 4*a; keep = 1*k",
                            "a = 6*L; b = 4*a; keep = 1*k", "Upload a", "conflict conflict(b); upload a"),
      // Onto a free name the resolver plays no part: both files stay.
      renamedWhileEditedRow("10e remote rename of an edited file to a free name",
                            [](world& w) { ASSERT_FALSE(w.other().Move("a", "c")); }, kNoResolver,
                            "a = 6*L; c = 4*a; keep = 1*k", nullptr, "Upload a", "download c; upload a"),
      // The same with a folder: the local folder no longer follows the remote
      // one, so its entries wait for the next pass and go up into a folder
      // made anew, never into the moved one; the two folders of the target
      // name merge.
      {.name = "10f remote rename of a folder onto an unsynced local folder, a file inside edited",
       .base = "A/; A/x = 4*x; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("A/x", c("6*L")));
             ASSERT_FALSE(w.local->Put("B/y", c("5*L")));
             ASSERT_FALSE(w.other().Move("A", "B"));
           },
       .local = "A/; A/x = 6*L; B/; B/x = 4*x; B/y = 5*L; keep = 1*k",
       .mutations = "Mkdir A; Upload A/x; Upload B/y",
       .syncLog = "download B/x; mkdir A; upload A/x; upload B/y"},
      // The same when the target lies deeper: the walk has already planned
      // the edit as a new version of the moved file, and that is withdrawn.
      {.name = "10g remote rename of a folder onto an unsynced local folder deeper down, a file inside edited",
       .base = "A/; A/x = 4*x; D/; D/k = 1*d; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("A/x", c("6*L")));
             ASSERT_FALSE(w.local->Put("D/B/y", c("5*L")));
             ASSERT_FALSE(w.other().Move("A", "D/B"));
           },
       .local = "A/; A/x = 6*L; D/; D/B/; D/B/x = 4*x; D/B/y = 5*L; D/k = 1*d; keep = 1*k",
       .mutations = "Mkdir A; Upload A/x; Upload D/B/y",
       .syncLog = "download D/B/x; mkdir A; upload A/x; upload D/B/y"},
      {.name = "11 renames of one folder to different names on each side",
       .base = "A/; A/x = 4*x; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Move("A", "B"));
             ASSERT_FALSE(w.other().Move("A", "C"));
           },
       .resolvers = kAllResolvers,
       .trash = nullptr,
       .check =
           [](world& w) {
             EXPECT_EQ(w.RemoteMutations().find("Remove"), std::string::npos) << w.RemoteMutations();
             EXPECT_TRUE(holds(w.LocalTree(), "4*x"));
             EXPECT_TRUE(holds(w.RemoteTree(), "4*x"));
             expectSameShape(w);
           }},
      crossedMovesRow("11b folders moved into each other on the two sides", true, true),
      crossedMovesRow("11b folders moved into each other on the two sides, the other way round", false, true),
      crossedMovesRow("11b folders moved into each other on the two sides, listed folder by folder", true, false),
      {.name = "12 two files swap their names",
       .base = "a = 4*a; b = 4*b",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Move("a", "t"));
             ASSERT_FALSE(w.local->Move("b", "a"));
             ASSERT_FALSE(w.local->Move("t", "b"));
           },
       .local = "a = 4*b; b = 4*a",
       .trash = nullptr},
      {.name = "13 a file becomes a folder locally while the remote edits it",
       .base = "f = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Remove("f"));
             ASSERT_FALSE(w.local->Put("f/in", c("3*L")));
             ASSERT_FALSE(w.other().Edit("f", c("5*R")));
           },
       .resolvers = kAllResolvers,
       .trash = nullptr,
       .check =
           [](world& w) {
             EXPECT_TRUE(holds(w.LocalTree(), "5*R") || holds(w.RemoteTree(), "5*R")) << "the remote edit is lost";
             EXPECT_TRUE(holds(w.LocalTree(), "3*L"));
             // With the remote file as the copy, the local folder waits
             // beside it for the user.
             if (w.opts().resolver != kRemoteAsCopy) expectSameShape(w);
           }},
      // With no resolver the folder wins the name, and the edit made on the
      // service is moved aside there (never removed) and comes down.
      {.name = "13b a file becomes a folder locally while the remote edits it",
       .base = "f = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Remove("f"));
             ASSERT_FALSE(w.local->Put("f/in", c("3*L")));
             ASSERT_FALSE(w.other().Edit("f", c("5*R")));
           },
       .local = "f/; f/in = 3*L; conflict(f) = 5*R; keep = 1*k",
       .syncLog = "conflict conflict(f); conflict f; upload f/in",
       .check =
           [](world& w) {
             if (w.remote) {
               EXPECT_EQ(canonicalMutations(w), "Mkdir f; Move f -> conflict(f); Upload f/in");
             }
             EXPECT_TRUE(w.errors.empty()) << w.errors.front();
           }},
      {.name = "14 a folder with unsynced files becomes a file remotely",
       .base = "D/; D/x = 4*x; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Put("D/new", c("3*L")));
             ASSERT_FALSE(w.other().Remove("D"));
             ASSERT_FALSE(w.other().Put("D", c("5*R")));
           },
       .resolvers = kAllResolvers,
       .trash = nullptr,
       .check =
           [](world& w) {
             EXPECT_TRUE(holds(w.LocalTree(), "3*L")) << "the unsynced file is not in the folder any more:\n"
                                                       << w.LocalTree().Render() << "trash:\n"
                                                       << w.TrashTree().Render() << "remote:\n"
                                                       << w.RemoteTree().Render() << w.localFs->MutationLog();
             EXPECT_TRUE(holds(w.LocalTree(), "5*R")) << "the remote file never arrived";
             expectSameShape(w);
           }},
      {.name = "15 a new file on each side under one name",
       .base = "keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Put("X", c("5*L")));
             ASSERT_FALSE(w.other().Put("X", c("6*R")));
           },
       .resolvers = kAllResolvers,
       .trash = nullptr,
       .check =
           [](world& w) {
             EXPECT_TRUE(holds(w.LocalTree(), "5*L"));
             EXPECT_TRUE(holds(w.LocalTree(), "6*R"));
             expectSameShape(w);
           }},
      {.name = "16 first sync: a local file where the remote has a folder with content",
       .base = "X = 5*L; only-local = 2*L",
       .remoteBase = "X/; X/in = 3*R; only-remote = 2*R",
       .resolvers = kAllResolvers,
       .trash = nullptr,
       .check =
           [](world& w) {
             EXPECT_EQ(w.RemoteMutations().find("Remove"), std::string::npos) << w.RemoteMutations();
             EXPECT_TRUE(holds(w.LocalTree(), "5*L"));
             EXPECT_TRUE(w.RemoteTree().Has("X/in"));
             EXPECT_TRUE(w.LocalTree().Has("only-remote"));
             EXPECT_TRUE(w.RemoteTree().Has("only-local"));
           }},
      // The remote folder takes the name; the local file is kept under a
      // conflict name on both sides. Keeping the local file local is the
      // choice of the resolver that makes local versions the copies.
      {.name = "16b first sync: a local file where the remote has a folder with content, both kept",
       .base = "X = 5*L; only-local = 2*L",
       .remoteBase = "X/; X/in = 3*R; only-remote = 2*R",
       .resolvers = {kNoResolver, kRemoteAsCopy},
       .local = "X/; X/in = 3*R; conflict(X) = 5*L; only-local = 2*L; only-remote = 2*R",
       .syncLog = "conflict X; download X/in; download only-remote; upload conflict(X); upload only-local",
       .check =
           [](world& w) {
             if (w.remote) {
               EXPECT_EQ(canonicalMutations(w), "Upload conflict(X); Upload only-local");
             }
             EXPECT_TRUE(w.errors.empty()) << w.errors.front();
           }},
      {.name = "16b first sync: a local file where the remote has a folder with content, both kept",
       .base = "X = 5*L; only-local = 2*L",
       .remoteBase = "X/; X/in = 3*R; only-remote = 2*R",
       .resolvers = {kLocalAsCopy},
       .local = "X/; X/in = 3*R; conflict(X) = 5*L; only-local = 2*L; only-remote = 2*R",
       .remote = "X/; X/in = 3*R; only-local = 2*L; only-remote = 2*R",
       .mutations = "Upload only-local"},
      // A synced folder replaced here by a file of its name: the folder
      // goes to the service's bin only while all of it is as recorded;
      // otherwise it comes down again and the file is kept under a conflict
      // name (on the service too, unless local versions are the copies).
      {.name = "29 a synced folder replaced here by a file",
       .base = "D/; D/x = 4*x; D/s/; D/s/y = 4*y; keep = 1*k",
       .change = replaceFolderByFile(nullptr),
       .resolvers = kAllResolvers,
       .local = "D = 5*L; keep = 1*k",
       .mutations = "Remove D; Upload D",
       .syncLog = "upload D",
       .mayVanish = {"4*x", "4*y"},  // removed by the user; in the service's bin
       .check = [](world& w) { EXPECT_TRUE(w.errors.empty()) << w.errors.front(); }},
      {.name = "29b a synced folder replaced here by a file, edited inside remotely",
       .base = "D/; D/x = 4*x; D/s/; D/s/y = 4*y; keep = 1*k",
       .change = replaceFolderByFile([](world& w) { ASSERT_FALSE(w.other().Edit("D/x", c("6*R"))); }),
       .resolvers = {kNoResolver, kRemoteAsCopy},
       .local = "D/; D/x = 6*R; D/s/; D/s/y = 4*y; conflict(D) = 5*L; keep = 1*k",
       .mutations = nullptr,
       .mayVanish = {"4*x"},  // the user removed it, the other user replaced it
       .check = [](world& w) {
         if (w.remote) EXPECT_EQ(canonicalMutations(w), "Upload conflict(D)");
         EXPECT_TRUE(w.errors.empty()) << w.errors.front();
       }},
      {.name = "29b a synced folder replaced here by a file, a new file inside remotely",
       .base = "D/; D/x = 4*x; keep = 1*k",
       .change = replaceFolderByFile([](world& w) { ASSERT_FALSE(w.other().Put("D/n", c("6*R"))); }),
       .resolvers = {kLocalAsCopy},
       .local = "D/; D/n = 6*R; D/x = 4*x; conflict(D) = 5*L; keep = 1*k",
       .remote = "D/; D/n = 6*R; D/x = 4*x; keep = 1*k",
       .mutations = ""},
      // The mirror: the other user made a folder of the name of a file edited
      // here; the folder takes the name whatever the resolver.
      {.name = "29c a file edited here, replaced by a folder remotely",
       .base = "X = 4*a; keep = 1*k",
       .change = replaceEditedFileByFolder,
       .resolvers = {kNoResolver, kRemoteAsCopy},
       .local = "X/; X/in = 3*R; conflict(X) = 5*L; keep = 1*k",
       .mutations = nullptr,
       .mayVanish = {"4*a"},  // replaced by both users
       .check = [](world& w) {
         if (w.remote) EXPECT_EQ(canonicalMutations(w), "Upload conflict(X)");
         EXPECT_TRUE(w.errors.empty()) << w.errors.front();
       }},
      {.name = "29c a file edited here, replaced by a folder remotely",
       .base = "X = 4*a; keep = 1*k",
       .change = replaceEditedFileByFolder,
       .resolvers = {kLocalAsCopy},
       .local = "X/; X/in = 3*R; conflict(X) = 5*L; keep = 1*k",
       .remote = "X/; X/in = 3*R; keep = 1*k",
       .mutations = "",
       .mayVanish = {"4*a"}},
      // The name of the service's copy is taken on the service and the next
      // numbered one here: the copy takes a name free on both sides, and the
      // user's local file stays as it is.
      {.name = "30 edit against edit, the copy's names taken on the service and here",
       .base = "f = 4*a",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("f", c("5*L")));
             ASSERT_FALSE(w.other().Edit("f", c("6*R")));
             const int64_t t = remoteModTime(w, "f");
             ASSERT_FALSE(w.other().Put(createConflictName("f", "", t), c("3*U")));
             ASSERT_FALSE(w.local->Put(createConflictName("f", "", t, 2), c("3*V")));
           },
       .mayVanish = {"3*U", "3*V"},  // the copies all read as conflict(f) in the census
       .check =
           [](world& w) {
             EXPECT_EQ(readLocal(w, "f"), c("5*L"));
             EXPECT_EQ(localCopies(w, "f"), (std::vector<std::string>{c("6*R"), c("3*V")}));
             EXPECT_EQ(remoteContents(w), (std::vector<std::string>{c("5*L"), c("6*R"), c("3*U")}));
           }},
      // A file of the user appears at the copy's name while the copy comes
      // down: it stays, and the copy takes the next free name.
      {.name = "30b a local file appears at the copy's name during its download",
       .base = "f = 4*a",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("f", c("5*L")));
             ASSERT_FALSE(w.other().Edit("f", c("6*R")));
             const std::string copy = createConflictName("f", "", remoteModTime(w, "f"));
             w.remote->Midway(fakeremote::Op::Download, fakeremote::At(copy),
                              [&w, copy](const fakeremote::Call&) { ASSERT_FALSE(w.local->Put(copy, c("3*U"))); });
           },
       .mayVanish = {"3*U"},  // as above
       .check =
           [](world& w) {
             EXPECT_EQ(readLocal(w, "f"), c("5*L"));
             EXPECT_EQ(localCopies(w, "f"), (std::vector<std::string>{c("6*R"), c("3*U")}));
           }},
      // The same at the name itself, the local version being the copy: the
      // file that appeared stays (it is kept as a copy in turn), never goes
      // to the trash.
      {.name = "30c a local file appears at the name while the service's version comes down",
       .base = "f = 4*a",
       .change =
           [](world& w) {
             editBoth("5*L", "6*R")(w);
             w.remote->Midway(fakeremote::Op::Download, fakeremote::At("f"),
                              [&w](const fakeremote::Call&) { ASSERT_FALSE(w.local->Put("f", c("3*U"))); });
           },
       .resolvers = {kLocalAsCopy},
       .trash = nullptr,  // the download given up goes there
       .mayVanish = {"3*U", "5*L"},  // as above
       .check =
           [](world& w) {
             EXPECT_FALSE(holds(w.TrashTree(), "3*U")) << w.TrashTree().Render();
             EXPECT_EQ(readLocal(w, "f"), c("6*R"));
             EXPECT_EQ(localCopies(w, "f"), (std::vector<std::string>{c("5*L"), c("3*U")}));
           }},
      // Another user renames b.txt to B.txt while it is edited here: the
      // local file follows the rename and the edit goes up under the new
      // name; the service never holds both spellings.
      {.name = "31 a remote case-only rename meets a local edit",
       .base = "b.txt = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("b.txt", c("5*L")));
             ASSERT_FALSE(w.other().Move("b.txt", "B.txt"));
           },
       .resolvers = kAllResolvers,
       .local = "B.txt = 5*L; keep = 1*k",
       .mutations = "Upload B.txt",
       .mayVanish = {"4*a"}},
      {.name = "31 a remote case-only rename and edit meet a local edit",
       .base = "b.txt = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("b.txt", c("5*L")));
             ASSERT_FALSE(w.other().Move("b.txt", "B.txt"));
             ASSERT_FALSE(w.other().Edit("B.txt", c("6*R")));
           },
       .local = "B.txt = 5*L; conflict(B.txt) = 6*R; keep = 1*k",
       .mayVanish = {"4*a"}},
      stoppedAfterMoveAsideRow("32 stopped after the service's version was moved aside, before the upload",
                               fakeremote::Op::Upload, false),
      stoppedAfterMoveAsideRow("32 stopped after the service's version was moved aside, before its download",
                               fakeremote::Op::Download, true),
      // The move aside took effect but its reply was lost: the copy still
      // comes down.
      {.name = "32b the reply to moving the service's version aside lost",
       .base = "f = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             editBoth("5*L", "6*R")(w);
             w.remote->Inject(fakeremote::Op::Move, fakeremote::At("f"),
                              fakeremote::Fault{fakeremote::Fault::LostReply, fakeremote::ErrKind::Network, 0},
                              fakeremote::Once());
           },
       .local = "f = 5*L; conflict(f) = 6*R; keep = 1*k"},
      // The record says the file's time to the nanosecond: an edit in the
      // same second with the same size still shows.
      // A file edited again while its transfer runs: the later edit is
      // never overwritten, and the next passes take it up.
      {.name = "18 edit during an upload",
       .base = "f = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Edit("f", c("9*L")));
             w.remote->Midway(fakeremote::Op::Upload, fakeremote::At("f"),
                              [&w](const fakeremote::Call&) { ASSERT_FALSE(w.local->Edit("f", c("7*M"))); });
           },
       .local = "f = 7*M; keep = 1*k",
       .mayVanish = {"4*a", "9*L"}},
      writtenDuringUploadRow("18b a file still written while it goes up", false),
      writtenDuringUploadRow("18b a file still written while it goes up by hash", true),
      {.name = "18 edit during a download",
       .base = "f = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.other().Edit("f", c("9*R")));
             w.remote->Midway(fakeremote::Op::Download, fakeremote::At("f"),
                              [&w](const fakeremote::Call&) { ASSERT_FALSE(w.local->Edit("f", c("7*M"))); });
           },
       .resolvers = kAllResolvers,
       .trash = nullptr,
       .settles = false,
       .mayVanish = {"4*a"},
       .check = [](world& w) { EXPECT_TRUE(holds(w.LocalTree(), "7*M")) << "the edit made during the download is lost"; }},
      // Failures that say nothing about the network are retried in two more
      // passes and then blacklisted; a missing permission at once; network
      // failures never.
      failingUploadRow("23 an upload that keeps failing on the service", fakeremote::ErrKind::ServerError, 3),
      failingUploadRow("23 an upload without permission", fakeremote::ErrKind::NoPermission, 1),
      failingUploadRow("23 an upload that meets network failures", fakeremote::ErrKind::Network, 0),
      {.name = "19 edit in the same second with the same size",
       .base = "f = \"abcd\"",
       .change =
           [](world& w) {
             struct stat st;
             ASSERT_EQ(stat((w.root + "/f").c_str(), &st), 0);
             int fd = open((w.root + "/f").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "wxyz", 4, 0), 4);
             struct timespec times[2] = {{st.st_mtim.tv_sec, st.st_mtim.tv_nsec + 1},
                                         {st.st_mtim.tv_sec, st.st_mtim.tv_nsec + 1}};
             ASSERT_EQ(futimens(fd, times), 0);
             close(fd);
           },
       .local = "f = \"wxyz\"",
       .mutations = "Upload f",
       .mayVanish = {"\"abcd\""}},
      // Two local names that differ only in case cannot both live on the
      // service: they are left alone and neither is overwritten.
      {.name = "20 A.txt and a.txt locally, a.txt remotely",
       .base = "a.txt = 4*a",
       .change = [](world& w) { ASSERT_FALSE(w.local->Put("A.txt", c("5*L"))); },
       .local = "A.txt = 5*L; a.txt = 4*a",
       .remote = "a.txt = 4*a",
       .mutations = "",
       .settles = false},
      // A rename that changes only the letter case, of files and folders,
      // on either side: one move on the other side, then quiet.
      {.name = "20b names changed only in letter case",
       .base = "a.txt = 4*a; b.txt = 4*b; D/; D/x = 4*x; E/; E/y = 4*y; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Move("a.txt", "A.txt"));
             ASSERT_FALSE(w.local->Move("D", "d"));
             ASSERT_FALSE(w.other().Move("b.txt", "B.txt"));
             ASSERT_FALSE(w.other().Move("E", "e"));
           },
       .local = "A.txt = 4*a; B.txt = 4*b; d/; d/x = 4*x; e/; e/y = 4*y; keep = 1*k",
       .mutations = "Move D -> d; Move a.txt -> A.txt",
       .syncLog = "rename D; rename E; rename a.txt; rename b.txt; rename d/x; rename e/y"},
      {.name = "21 the local root emptied",
       .base = "a = 4*a; D/; D/x = 4*x",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Remove("a"));
             ASSERT_FALSE(w.local->Remove("D"));
           },
       .local = "",
       .remote = "a = 4*a; D/; D/x = 4*x",
       .mutations = "",
       .settles = false},
      {.name = "21 the local root replaced by another folder (a mount)",
       .base = "a = 4*a; D/; D/x = 4*x",
       .change =
           [](world& w) {
             std::filesystem::rename(w.root, w.tmp.path() + "/unmounted");
             std::filesystem::create_directories(w.root);
             ASSERT_FALSE(w.local->Put("other", c("3*L")));
           },
       .local = "other = 3*L",
       .remote = "a = 4*a; D/; D/x = 4*x",
       .mutations = "",
       .settles = false},
      {.name = "22 names that are never synced",
       .base = "keep = 1*k",
       .change =
           [](world& w) {
             for (const char* name : {"CON", "aux", "desktop.ini", "~$x.docx", "a.part1", "n.skip", "ok.txt"}) {
               ASSERT_FALSE(w.local->Put(name, c("2*L"))) << name;
             }
             ASSERT_FALSE(w.other().Put("r.skip", c("2*R")));
           },
       .local = "keep = 1*k; CON = 2*L; aux = 2*L; desktop.ini = 2*L; ~$x.docx = 2*L; a.part1 = 2*L; "
                "n.skip = 2*L; ok.txt = 2*L",
       .remote = "keep = 1*k; ok.txt = 2*L; r.skip = 2*R",
       .mutations = "Upload ok.txt",
       .configure = [](world::options& o) { o.filterByNames = {"skip", "(unclosed", ""}; }},
      // Names that are not UTF-8 (a Latin-1 name from an old archive, a
      // folder with a stray byte): the service could only keep them under
      // other bytes, so they are left here, reported and counted, and
      // nothing of them is sent.
      {.name = "22b names that are not UTF-8",
       .base = "keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Put("caf\xe9.txt", c("2*L")));
             ASSERT_FALSE(w.local->Put("d\xff" "x/in.txt", c("3*L")));
             ASSERT_FALSE(w.local->Put("ok.txt", c("4*L")));
           },
       .local = "keep = 1*k; caf\xe9.txt = 2*L; d\xff" "x/; d\xff" "x/in.txt = 3*L; ok.txt = 4*L",
       .remote = "keep = 1*k; ok.txt = 4*L",
       .mutations = "Upload ok.txt",
       .check =
           [](world& w) {
             EXPECT_EQ(w.view->GetStatistic().FailTaskCount, 2) << "the two names count as failed entries";
             std::set<std::string> shown;
             for (const auto& e : w.events.ofType(EventScanFileMessage)) {
               const std::string m = e.Detail["Message"].get<std::string>();
               if (m.find("cannot be used") != std::string::npos) shown.insert(m.substr(0, m.find(':')));
             }
             EXPECT_EQ(shown, (std::set<std::string>{"caf\xef\xbf\xbd.txt", "d\xef\xbf\xbdx"}));
           }},
      {.name = "26 a file held open exclusively while the remote updates it",
       .base = "f = 4*a; g = 4*g",
       .change =
           [](world& w) {
             w.localFs->HoldExclusive("f", true);
             ASSERT_FALSE(w.other().Edit("f", c("5*R")));
             ASSERT_FALSE(w.other().Remove("g"));
             w.localFs->HoldExclusive("g", true);
           },
       .local = "f = 4*a; g = 4*g",
       .remote = "f = 5*R",
       .mutations = "",
       .settles = false,
       .mayVanish = {"4*a"},
       .check =
           [](world& w) {
             const auto dirty = w.Dirty();
             EXPECT_NE(std::find(dirty.begin(), dirty.end(), "f"), dirty.end()) << "the skipped update left no mark";
             // Let go: the next passes bring both in.
             w.localFs->HoldExclusive("f", false);
             w.localFs->HoldExclusive("g", false);
             EXPECT_TRUE(w.Settle());
             EXPECT_TREE(w.LocalTree(), "f = 5*R");
             EXPECT_TREE(w.TrashTree(), "g = 4*g");
           }},
      {.name = "28 a remote entry without a version, and inodes of 0",
       .base = "keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.other().Put("N/nover", c("3*R")));
             w.remote->Inject(fakeremote::Op::List, fakeremote::At("N"),
                              fakeremote::Fault{fakeremote::Fault::DropField, fakeremote::ErrKind::Network, 2});
             ASSERT_FALSE(w.local->Put("l", c("2*L")));
           },
       .local = nullptr,
       .trash = "",
       .settles = false,
       .check =
           [](world& w) {
             EXPECT_FALSE(w.LocalTree().Has("N/nover")) << "an entry without a version was taken in";
             EXPECT_TRUE(w.RemoteTree().Has("l")) << "a local file on a volume without inodes was not uploaded";
             EXPECT_TRUE(w.LocalTree().Has("keep"));
           },
       .configure =
           [](world::options& o) {
             o.remote.hasListBatch = false;
             o.inodeZero = true;
           }},
      // The service protects a file (its mark changes), and the local file
      // was edited to bytes the service already holds.
      {.name = "17 a protection change where the instant upload hits",
       .base = "f = 4*a; known = 5*L; keep = 1*k",
       .change =
           [](world& w) {
             w.interceptor = std::make_shared<fakeremote::FakeInterceptor>();
             ASSERT_FALSE(w.remote->SetEncryptMark(Background(), w.remote->IdOf("f")));
             w.remote->MarkAllReported();
             w.remote->ClearCalls();
             ASSERT_FALSE(w.local->Edit("f", c("5*L")));
           },
       .mutations = "Upload f",
       .mayVanish = {"4*a"},  // the service keeps it as an older version
       .check =
           [](world& w) { expectProtectedAfterInstantUpload(w, "f", "5*L", "f = 5*L; known = 5*L; keep = 1*k"); }},
      // The whole synced folder becomes protected on the service; a new local
      // file with known bytes goes up by hash and is protected afterwards,
      // and the files already synced are protected where they are. The
      // service marks the folder only, not each file in it.
      {.name = "17b a new file in a folder that became protected, its bytes known",
       .base = "known = 5*L; keep = 1*k",
       .change =
           [](world& w) {
             w.interceptor = std::make_shared<fakeremote::FakeInterceptor>();
             ASSERT_FALSE(w.remote->SetEncryptMark(Background(), w.remote->RootId()));
             w.remote->MarkAllReported();
             w.remote->ClearCalls();
             ASSERT_FALSE(w.local->Put("n", c("5*L")));
           },
       .mutations = "Upload n",
       .check =
           [](world& w) {
             expectProtectedAfterInstantUpload(w, "n", "5*L", "known = 5*L; keep = 1*k; n = 5*L");
             for (const auto& [path, content] : {std::pair{"known", "5*L"}, std::pair{"keep", "1*k"}}) {
               auto plain = fakeremote::FakeInterceptor::Unprotect(readLocal(w, path));
               ASSERT_TRUE(plain) << path << " is not protected locally";
               EXPECT_EQ(*plain, c(content)) << path;
             }
           }},
      // Transfers cut short. Contents are texts, so that bytes joined at the
      // wrong offset or from another version would show.
      {.name = "24 a multipart upload cut after two parts resumes after them",
       .base = "keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.local->Put("r", c("\"L-abcdefghijklmnopqrstuv\"")));  // six parts of 4 bytes
             w.remote->Inject(fakeremote::Op::Upload, fakeremote::At("r"),
                              fakeremote::Fault{fakeremote::Fault::CutAfterParts, fakeremote::ErrKind::Network, 2},
                              fakeremote::Once());
           },
       .local = "keep = 1*k; r = \"L-abcdefghijklmnopqrstuv\"",
       .mutations = "Upload r",
       .check =
           [](world& w) {
             // Two parts before the cut, the other four after it.
             EXPECT_EQ(remoteCalls(w, fakeremote::Op::UploadPart), 6);
             EXPECT_EQ(remoteCalls(w, fakeremote::Op::Upload), 2);
             const Path abs = NewPath(w.root + "/r");
             auto rec = w.store->GetUpload(abs, NewPath("r"));
             ASSERT_TRUE(rec) << rec.error().Message();
             EXPECT_TRUE(rec->S3UploadId.empty()) << "the finished upload is still on record";
             auto etags = w.store->GetEtags(abs, NewPath("r"));
             ASSERT_TRUE(etags);
             EXPECT_TRUE(etags->empty());
           }},
      {.name = "24 a download cut twice continues after a pause",
       .base = "f = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.other().Edit("f", c("\"R-0123456789abcd\"")));
             cutDownloadOfF(w, 5, fakeremote::Once(1));
             cutDownloadOfF(w, 11, fakeremote::Once(2));
           },
       .local = "f = \"R-0123456789abcd\"; keep = 1*k",
       .mutations = "",
       .syncLog = "download f",
       .mayVanish = {"4*a"},
       .check =
           [](world& w) {
             EXPECT_EQ(remoteCalls(w, fakeremote::Op::Download), 3);  // all in the first pass
             EXPECT_GE(w.clock->SleepCalls(), 2);  // paused on the pass's clock before each further attempt
           }},
      cutThenChangedRow("24 a download cut on every try, then changed remotely, starts over", false),
      cutThenChangedRow("24 a download without a hash cut on every try, then changed remotely, starts over", true),
      // The pass is stopped while the body arrives: the file keeps its old
      // bytes (no part of the new ones is in it), and the next pass fetches
      // the new version.
      {.name = "24 a download stopped mid-way",
       .base = "f = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.other().Edit("f", c("\"R-0123456789abcd\"")));
             w.remote->Midway(fakeremote::Op::Download, fakeremote::At("f"),
                              [&w](const fakeremote::Call&) { w.engine->Stop(); });
             w.remote->Before(
                 fakeremote::Op::Download, fakeremote::At("f"),
                 [&w](const fakeremote::Call&) {
                   // Beside it at most the pass's own temporary file, kept
                   // for the next attempt.
                   std::vector<std::string> names;
                   for (const auto& [path, e] : w.LocalTree().entries) names.push_back(path);
                   EXPECT_EQ(readLocal(w, "f"), c("4*a")) << "the stopped download touched the file";
                   EXPECT_EQ(joinSorted(names), ".f.__download__; f; keep");
                 },
                 fakeremote::Once(2));
           },
       .local = "f = \"R-0123456789abcd\"; keep = 1*k",
       .mutations = "",
       .mayVanish = {"4*a"},
       .check = [](world& w) { EXPECT_EQ(remoteCalls(w, fakeremote::Op::Download), 2); }},
      // Stopped the same way, and the service removes the file before the
      // next pass: the file goes to the trash, and nothing of the download
      // may stay behind.
      {.name = "24b a download stopped mid-way, the file then removed remotely",
       .base = "f = 4*a; keep = 1*k",
       .change =
           [](world& w) {
             ASSERT_FALSE(w.other().Edit("f", c("\"R-0123456789abcd\"")));
             w.remote->Midway(fakeremote::Op::Download, fakeremote::At("f"), [&w](const fakeremote::Call&) {
               w.engine->Stop();
               ASSERT_FALSE(w.other().Remove("f"));
             });
           },
       .local = "keep = 1*k",
       .trash = nullptr,
       .mutations = "",
       .mayVanish = {"\"R-0123456789abcd\""},  // removed on the service
       .check =
           [](world& w) {
             // The file and the part of the download that had arrived.
             const auto trash = w.TrashTree();
             EXPECT_EQ(trash.entries.size(), 2u) << trash.Render();
             ASSERT_TRUE(trash.Has("f")) << trash.Render();
             EXPECT_EQ(trash.entries.at("f").content, c("4*a"));
             EXPECT_TRUE(trash.Has(".f.__download__")) << trash.Render();
           }},
      whiteListRow("27 no white list", std::nullopt, nullptr, "Remove g; Upload d/f.txt; Upload e; Upload n"),
      whiteListRow("27 a project without a white list", structs::DravikProjectWhileList{{}, true}, nullptr,
                   "Remove g; Upload d/f.txt; Upload e; Upload n"),
      whiteListRow("27 an empty white list", structs::DravikProjectWhileList{{}, false},
                   "d/; d/f.txt = 4*f; e = 4*e; g = 4*g; keep = 1*k; r = 2*R", ""),
      whiteListRow("27 a white list naming one file", structs::DravikProjectWhileList{{{1, "/d", "f.txt"}}, false},
                   "d/; d/f.txt = 5*L; e = 4*e; g = 4*g; keep = 1*k; r = 2*R", "Upload d/f.txt"),
  };
  return table;
}

class TwoWayScenarioTest : public ::testing::TestWithParam<size_t> {};

TEST_P(TwoWayScenarioTest, DataSafety) {
  const row& r = rows()[GetParam()];
  for (const auto& resolver : r.resolvers) runRow(r, resolver);
}

std::string rowTestName(const ::testing::TestParamInfo<size_t>& info) {
  const row& r = rows()[info.param];
  std::string out = "row";
  for (char c : r.name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  if (r.resolvers.size() == 1 && !r.resolvers[0].empty()) out += "_" + r.resolvers[0].String();
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, TwoWayScenarioTest, ::testing::Range<size_t>(0, rows().size()), rowTestName);

// ---- the same rows over HTTP -------------------------------------------------
//
// The engine gets its remote file system, account, interceptor and event
// queue from a login's real holder, which speaks to the fake service over
// HTTP. "Another user" changes the service's tree directly; a removal moves
// the entry out of the synced folder, as the service's recycle bin does.

class cloudEditor final : public fakeremote::TreeEditor {
 public:
  cloudEditor(fakecloud::Service& service, fakecloud::Downloads& downloads, int64_t folderId, int64_t binId)
      : service_(service), downloads_(downloads), folderId_(folderId), binId_(binId) {}

  Error Put(const std::string& path, const std::string& content) override {
    if (find(path)) return Error("put " + path + ": exists");
    auto parent = mkdirs(fakeremote::ParentOf(path));
    if (!parent) return parent.error();
    downloads_.AddFile(*parent, fakeremote::NameOf(path), content);
    return {};
  }
  Error Edit(const std::string& path, const std::string& content) override {
    auto id = find(path);
    if (!id) return Error("edit " + path + ": no such file");
    downloads_.AddVersion(*id, content);
    return {};
  }
  Error Replace(const std::string& path, const std::string& content) override { return Edit(path, content); }
  Error Mkdir(const std::string& path) override {
    auto id = mkdirs(path);
    return id ? Error() : id.error();
  }
  Error Remove(const std::string& path) override {
    auto id = find(path);
    if (!id) return Error("remove " + path + ": no such entry");
    service_.Update(*id, [&](fakecloud::Node& n) {
      n.ParentId = binId_;
      n.Name += "." + std::to_string(n.Id);
    });
    return {};
  }
  Error Move(const std::string& from, const std::string& to) override {
    auto id = find(from);
    if (!id) return Error("move " + from + ": no such entry");
    if (find(to)) return Error("move to " + to + ": exists");
    auto parent = mkdirs(fakeremote::ParentOf(to));
    if (!parent) return parent.error();
    service_.Update(*id, [&](fakecloud::Node& n) {
      n.ParentId = *parent;
      n.Name = fakeremote::NameOf(to);
    });
    return {};
  }

  Tree Snapshot() const {
    Tree t;
    std::function<void(int64_t, const std::string&)> walk = [&](int64_t dir, const std::string& rel) {
      for (int64_t id : service_.Children(dir)) {
        auto n = service_.Get(id);
        if (!n) continue;
        const std::string p = rel.empty() ? n->Name : rel + "/" + n->Name;
        if (n->Type == 1) {
          t.PutDir(p);
          walk(id, p);
        } else {
          t.PutFile(p, n->Versions.empty() ? std::string() : n->Versions.back().Bytes());
        }
      }
    };
    walk(folderId_, "");
    return t;
  }

 private:
  std::optional<int64_t> child(int64_t dir, const std::string& name) const {
    for (int64_t id : service_.Children(dir)) {
      auto n = service_.Get(id);
      if (n && n->Name == name) return id;
    }
    return std::nullopt;
  }
  std::optional<int64_t> find(const std::string& path) const {
    int64_t cur = folderId_;
    size_t start = 0;
    while (start < path.size()) {
      size_t slash = path.find('/', start);
      auto id = child(cur, path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (!id) return std::nullopt;
      cur = *id;
      start = slash == std::string::npos ? path.size() : slash + 1;
    }
    return cur;
  }
  Result<int64_t> mkdirs(const std::string& path) {
    int64_t cur = folderId_;
    size_t start = 0;
    while (start < path.size()) {
      size_t slash = path.find('/', start);
      const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      auto id = child(cur, part);
      cur = id ? *id : service_.AddFolder(cur, part);
      start = slash == std::string::npos ? path.size() : slash + 1;
    }
    return cur;
  }

  fakecloud::Service& service_;
  fakecloud::Downloads& downloads_;
  const int64_t folderId_;
  const int64_t binId_;
};

class TwoWayCloudScenarioTest : public HolderTestBase {
 protected:
  void SetUp() override {
    HolderTestBase::SetUp();
    uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
    downloads_ = std::make_unique<fakecloud::Downloads>(*cloud_, *service_);
    auto h = NewHolder(Config(true));
    ASSERT_TRUE(h) << h.error().Message();
    holder_ = *h;
  }

  // The remote calls that changed something, by kind: "Mkdir; Upload".
  std::string mutatingCalls() const {
    static const std::map<std::string, std::string> kinds = {
        {"/file/create-folder", "Mkdir"},         {"/file/move", "Move"},
        {"/file/delete", "Remove"},               {"/upload/flash", "Upload"},
        {"/upload/file", "Upload"},               {"/oss/create-file", "Upload"},
        {"/oss/complete-multipart-upload", "Upload"}};
    std::vector<std::string> out;
    for (const auto& c : cloud_->Calls()) {
      auto it = kinds.find(c.Path);
      if (it != kinds.end() && c.Status == 200) out.push_back(it->second);
    }
    return joinSorted(out);
  }

  void runOverHttp(const row& r, const structs::ConflictResolver& resolver, int n) {
    SCOPED_TRACE("over HTTP: row " + r.name + ", resolver " + resolverName(resolver));
    const std::string name = "work" + std::to_string(n);
    const int64_t folderId = service_->AddFolder(fakecloud::Service::kRootId, name);
    const int64_t binId = service_->AddFolder(fakecloud::Service::kRootId, "bin" + std::to_string(n));
    cloudEditor editor(*service_, *downloads_, folderId, binId);
    world w;
    world::options opt;
    opt.resolver = resolver;
    if (r.configure) r.configure(opt);
    w.StartLocal(opt, holder_->LocalFs());
    if (HasFatalFailure()) return;
    w.remoteFs = holder_->RemoteFs();
    w.account = holder_->Account();
    w.interceptor = holder_->Interceptor();
    w.eventSender = &holder_->EventWriter();
    w.editor = &editor;
    w.remoteSnapshot = [&editor] { return editor.Snapshot(); };
    w.remoteLog = [this] { return mutatingCalls(); };
    w.WriteLocal(r.base);
    auto base = fakeremote::ParseTree(r.remoteBase ? r.remoteBase : r.base.c_str());
    ASSERT_TRUE(base);
    for (const auto& [path, e] : base->entries) {
      ASSERT_FALSE(e.dir ? editor.Mkdir(path) : editor.Put(path, e.content)) << path;
    }
    auto common = holder_->CommonDb();
    ASSERT_TRUE(common) << common.error().Message();
    w.MakeView(structs::RemotePath(NewPath("/" + name), folderId, 0), *common);
    if (!r.remoteBase) {
      // The baseline: a first sync of two equal trees.
      ASSERT_TRUE(w.Settle()) << "the baseline never settled";
      EXPECT_TREE(w.LocalTree(), r.base);
      EXPECT_TREE(w.RemoteTree(), r.base);
    }
    cloud_->ClearCalls();
    w.passes = 0;
    checkRow(r, w);
  }

  ScopedEnv trash_{"XDG_DATA_HOME", dir_ / "data"};
  std::unique_ptr<fakecloud::Uploads> uploads_;
  std::unique_ptr<fakecloud::Downloads> downloads_;
};

TEST_F(TwoWayCloudScenarioTest, RowsOverHttp) {
  const std::set<std::string> wanted = {"1",   "3",  "3b", "4",  "6",   "7",   "9",  "11",
                                        "13b", "16b", "20b", "21", "29", "29b", "29c", "31"};
  int n = 0;
  for (const row& r : rows()) {
    if (!wanted.count(r.name.substr(0, r.name.find(' ')))) continue;
    for (const auto& resolver : r.resolvers) runOverHttp(r, resolver, ++n);
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace orvane::sync
