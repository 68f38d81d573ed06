/*
 * Checks that FakeRemoteFs answers listings, lookups, changes, uploads and downloads as its tests
 * expect, and that its fault rules, hooks and gates act on the right calls. A test starts the fake
 * from a short tree text, acts on it directly or through Other() as a second user, then compares
 * replies, the tree snapshot, the mutation log or the recorded calls. Resume state lives outside
 * the fake: upload callbacks write it into a kept object, download callbacks into a local record,
 * and the next attempt reads it back. Start must run before the fixture's input builders, because
 * they use the running fake for hashes and file records.
 */
#include "testing/fakeremote/fake_remote_fs.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/local_fs.h"
#include "sdk/transport/stream.h"
#include "testing/fakeremote/faulty_local_fs.h"
#include "testing/fakeremote/mem_file.h"

namespace orvane::fakeremote {
namespace {

namespace fs = std::filesystem;
using structs::NewPath;

// The resume state a caller keeps through the upload callbacks.
struct kept {
  // The open multipart upload; it is empty before the first create and again after
  // callbackComplete.
  sync::Upload rec;
  // One entry for each finished part of rec, in the order the parts were reported. A resumed
  // upload is handed this list, so it has to belong to the same upload as rec.
  std::vector<sync::S3etag> etags;
  // Order of the create, part and complete callbacks. resumeLast adds nothing here, so an attempt
  // that goes no further leaves the log empty.
  std::vector<std::string> log;

  // The lambdas hold this, so the kept object must stay alive and in place for as long as the
  // returned callbacks can be called. The hash is captured by value: changing the hash of an
  // UploadInput later does not change what callbackCreate records.
  sync::UploadCallbacks Callbacks(const std::string& hash) {
    sync::UploadCallbacks cb;
    cb.S3Storage.resumeLast = [this](sync::Upload& r, std::vector<sync::S3etag>& e) {
      r = rec;
      e = etags;
      return Error();
    };
    cb.S3Storage.callbackCreate = [this, hash](const std::string& id, const std::string& key, const std::string& b,
                                               const std::string& ep) {
      rec = sync::Upload{hash, id, ep, b, key};
      // Etags of an earlier upload would be offered for the new upload id if they stayed here.
      etags.clear();
      log.push_back("create");
      return Error();
    };
    cb.S3Storage.callbackBlockFinish = [this](const std::string& id, int64_t n, const std::string& etag, int64_t len) {
      etags.push_back(sync::S3etag{id, n, etag, len});
      log.push_back("part " + std::to_string(n));
      return Error();
    };
    cb.S3Storage.callbackComplete = [this](const std::string&) {
      rec = {};
      etags.clear();
      log.push_back("complete");
      return Error();
    };
    return cb;
  }
};

// Gives each test its own temporary directory, a local file system inside it and at most one fake
// at a time in remote_.
class FakeRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fakeremote-XXXXXX";
    // A fatal assertion, because the paths below would otherwise be built on a directory that was
    // not created. mkdtemp writes the final name into tmpl, which is why it is a char array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/local");
    local_ = std::make_shared<FaultyLocalFs>(dir_ + "/local", dir_ + "/trash");
  }
  void TearDown() override {
    // The fake goes first: its destructor reports rules that never fired, and it was given local_
    // through its options. The directory is removed last, once the fixture has let go of both
    // objects.
    remote_.reset();
    local_.reset();
    fs::remove_all(dir_);
  }
  // Parses the tree text and replaces any earlier fake. The returned reference points into
  // remote_, so it ends with the next Start or with TearDown.
  FakeRemoteFs& Start(const char* text, FakeRemoteOptions opt = {}) {
    auto t = ParseTree(text);
    EXPECT_TRUE(t) << t.error().Message();
    // Set after the caller's options arrive, so a localFs passed in opt is overwritten by the
    // fixture's own.
    opt.localFs = local_;
    remote_ = std::make_unique<FakeRemoteFs>(*t, opt);
    return *remote_;
  }
  // Builds an upload whose announced hash and size match the content. The content is taken as
  // literal bytes, not in the tree notation that Start parses. With readable false the memFile is
  // built as unreadable, for uploads that must succeed without reading. The kept object must
  // outlive the returned input, since its callbacks point into it.
  sync::UploadInput Input(const std::string& content, int64_t parent, const std::string& name, kept& k,
                          bool readable = true) {
    sync::UploadInput in;
    in.File = std::make_shared<memFile>(content, readable);
    in.FileSize = static_cast<int64_t>(content.size());
    in.Hash = structs::Hash{structs::HashMethodMd5, remote_->HashOf(content)};
    in.RemoteParentFileId = parent;
    in.Name = name;
    in.Callbacks = k.Callbacks(in.Hash.hash);
    return in;
  }
  std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Looks the file up now and pins the version found, so a later edit by another user does not
  // change what this input asks for. The lookup runs on Background(), which lets a test build an
  // input even when the context it downloads with is already cancelled.
  sync::DownloadInput DownloadOf(const std::string& rel, const std::string& target) {
    auto info = remote_->GetFileInfoWithRelativePath(Background(), remote_->RootId(), NewPath(rel), {});
    EXPECT_TRUE(info) << rel;
    sync::DownloadInput in;
    in.Remote = structs::NewRemotePathWithVersion(info->Path, info->FileID, info->VersionID);
    in.FileSize = info->Size;
    in.Hash = info->Hash;
    in.Local = NewPath(dir_ + "/local/" + target);
    return in;
  }

  std::string dir_;
  std::shared_ptr<FaultyLocalFs> local_;
  std::unique_ptr<FakeRemoteFs> remote_;
};

TEST_F(FakeRemoteTest, DescribesTheTreeWithIdsPathsAndVersions) {
  FakeRemoteFs& r = Start("A/a1 = \"alpha\" creator=bob; A/a2 = 2*x; B/");
  const int64_t root = r.RootId();
  auto list = r.List(Background(), root, nullptr, {});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  std::map<std::string, structs::RemoteFileInfo> byName;
  // Keyed by name so that the checks do not depend on the order in which the listing returns its
  // entries.
  for (const auto& e : *list) byName[e.Filename] = e;
  EXPECT_EQ(byName["A"].Path.String(), "/sync/A");
  EXPECT_TRUE(byName["A"].IsDir());
  EXPECT_EQ(byName["A"].ParentFileID, root);

  auto a1 = r.GetFileInfoWithRelativePath(Background(), root, NewPath("A/a1"), {});
  ASSERT_TRUE(a1) << a1.error().Message();
  EXPECT_EQ(a1->Path.String(), "/sync/A/a1");
  EXPECT_EQ(a1->Size, 5);
  EXPECT_EQ(a1->Hash.hash, r.HashOf("alpha"));
  EXPECT_EQ(a1->Hash.method, structs::HashMethodMd5);
  EXPECT_EQ(a1->ParentFileID, byName["A"].FileID);
  EXPECT_EQ(a1->CreatorNick, "bob");
  EXPECT_GT(a1->FileID, byName["A"].FileID);  // ids rise in order of creation
  auto byId = r.GetFileInfo(Background(), a1->FileID, {});
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Path, a1->Path);

  // An edit makes a new, higher version; a move keeps id and version.
  ASSERT_FALSE(r.Other().Edit("A/a1", "alpha2"));
  auto edited = r.GetFileInfo(Background(), a1->FileID, {});
  ASSERT_TRUE(edited);
  EXPECT_GT(edited->VersionID, a1->VersionID);
  // The superseded version stays readable under its own id: size 5 for "alpha", although the
  // current content "alpha2" has 6 bytes.
  auto old = r.GetFileVersionInfo(Background(), a1->FileID, a1->VersionID, {});
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->Size, 5);
  ASSERT_FALSE(r.Other().Move("A/a1", "B/moved"));
  auto moved = r.GetFileInfo(Background(), a1->FileID, {});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Path.String(), "/sync/B/moved");
  EXPECT_EQ(moved->VersionID, edited->VersionID);

  EXPECT_TREE(r.Snapshot(), "A/a2 = 2*x; B/moved = \"alpha2\"");

  // Unknown ids, paths and versions answer as the service does.
  for (auto res : {r.GetFileInfo(Background(), 999999, {}),
                   r.GetFileInfoWithRelativePath(Background(), root, NewPath("A/nope"), {}),
                   r.GetFileVersionInfo(Background(), a1->FileID, 5, {})}) {
    ASSERT_FALSE(res);
    EXPECT_TRUE(r.IsNoSuchFileError(res.error())) << res.error().Message();
  }
  auto notDir = r.List(Background(), a1->FileID, nullptr, {});
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(r.IsNoSuchFileError(notDir.error()));
}

// Runs a table of changes against one tree, in order. Later rows depend on earlier ones: the
// second "D" clashes because the first was made, and "remove again" needs the removal just before
// it. Reordering or inserting rows can change the expected kinds as well as the final snapshot and
// log.
TEST_F(FakeRemoteTest, ChangesFollowTheServiceRules) {
  FakeRemoteFs& r = Start("A/a1 = 4*a; A/sub/s = 1*s; B/; c = 1*c");
  // Ids are taken before the table runs, because the rows still need those of A and sub after A is
  // removed, when a lookup by path would no longer find them.
  const int64_t root = r.RootId(), A = r.IdOf("A"), sub = r.IdOf("A/sub"), c = r.IdOf("c");
  struct Case {
    const char* what;
    std::function<Error()> call;
    const char* kind;  // "ok", "exists", "nosuch", "parent", "other"
  };
  // The parameters are copied into the returned lambda because they end when mk returns, while the
  // call itself runs later in the loop. The fake is captured by reference.
  auto mk = [&](int64_t p, std::string n) { return [&, p, n] { auto x = r.Mkdir(Background(), p, n, {}); return x ? Error() : x.error(); }; };
  auto mv = [&](int64_t id, int64_t p, std::string n) {
    return [&, id, p, n] { auto x = r.Move(Background(), id, p, n); return x ? Error() : x.error(); };
  };
  // The path "/x" matches no entry on purpose: the id alone selects what is removed, and the log
  // below still names A.
  auto rm = [&](int64_t id) { return [&, id] { return r.Remove(Background(), structs::NewRemotePath(NewPath("/x"), id)); }; };
  const Case cases[] = {
      {"mkdir new", mk(root, "D"), "ok"},
      {"mkdir same name", mk(root, "D"), "exists"},
      {"mkdir other case", mk(root, "d"), "exists"},
      {"mkdir under a file", mk(c, "x"), "parent"},
      {"mkdir under nothing", mk(424242, "x"), "parent"},
      {"mkdir bad name", mk(root, "a/b"), "other"},
      {"move onto a sibling", mv(c, A, "a1"), "exists"},
      {"move into itself", mv(A, sub, "A"), "other"},
      {"move unknown", mv(424242, root, "z"), "nosuch"},
      {"move to nothing", mv(c, 424242, "z"), "parent"},
      {"rename", mv(c, root, "c2"), "ok"},
      {"remove folder", rm(A), "ok"},
      {"remove again", rm(A), "nosuch"},
      {"remove a child of the removed", rm(sub), "nosuch"},
      {"remove the synced folder", rm(root), "other"},
  };
  for (const Case& k : cases) {
    Error e = k.call();
    // The first matching test wins, so an error that answered to two predicates would be reported
    // as the earlier kind. "other" means an error that none of the three recognises.
    std::string got = !e                               ? "ok"
                      : r.IsExistError(e)              ? "exists"
                      : r.IsParentNotExist(e)          ? "parent"
                      : r.IsNoSuchFileError(e)         ? "nosuch"
                                                       : "other";
    EXPECT_EQ(got, k.kind) << k.what << ": " << e.Message();
  }
  EXPECT_TREE(r.Snapshot(), "B/; D/; c2 = 1*c");
  // Just the three rows that end in "ok" and change something are logged; refused calls leave no
  // entry.
  EXPECT_EQ(r.MutationLog(), "Mkdir D; Move c -> c2; Remove A");
}

TEST_F(FakeRemoteTest, InstantUploadNeedsNoBytesAndMultipartResumes) {
  FakeRemoteFs& r = Start("known = \"already here\"; up/", FakeRemoteOptions{.multipartSize = 4});
  const int64_t up = r.IdOf("up");
  kept k;
  // The service holds this content: nothing is read.
  auto instant = r.Upload(Background(), Input("already here", up, "copy", k, false));
  ASSERT_TRUE(instant) << instant.error().Message();
  EXPECT_EQ(instant->Size, 12);
  EXPECT_TRUE(k.log.empty());

  // New content in parts of 4; the connection breaks after two parts.
  const std::string data = "0123456789abcdefgh";  // 5 parts
  // The 2 is the number of parts let through before the connection breaks. With parts of 4 bytes,
  // 8 of the 18 bytes are stored and two etags are kept.
  auto cut = r.Inject(Op::Upload, At("up/new"), Fault{Fault::CutAfterParts, ErrKind::Network, 2}, Once());
  auto first = r.Upload(Background(), Input(data, up, "new", k));
  ASSERT_FALSE(first);
  EXPECT_TRUE(r.IsNetworkError(first.error())) << first.error().Message();
  EXPECT_TRUE(r.Fired(cut));
  EXPECT_EQ(k.log, (std::vector<std::string>{"create", "part 1", "part 2"}));
  // IdOf gives 0 for a path that does not exist, so an unfinished upload is not visible in the
  // tree.
  EXPECT_EQ(r.IdOf("up/new"), 0);

  // The next attempt sends only the missing parts.
  k.log.clear();
  r.ClearCalls();
  std::vector<std::array<int64_t, 3>> progress;
  // A fresh input over the same kept object: resumeLast hands back the upload id and the two etags
  // saved by the broken attempt.
  auto in = Input(data, up, "new", k);
  in.Callbacks.CallbackIO = [&](int64_t t, int64_t d, int64_t s) { progress.push_back({t, d, s}); };
  auto second = r.Upload(Background(), in);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(k.log, (std::vector<std::string>{"part 3", "part 4", "part 5", "complete"}));
  ASSERT_FALSE(progress.empty());
  // Each report holds total, done so far and size of this step. The parts already stored are
  // reported first as one step of 8; then come 4, 4 and 2, which brings the total to 18.
  EXPECT_EQ(progress.front(), (std::array<int64_t, 3>{18, 8, 8}));
  EXPECT_EQ(progress.back(), (std::array<int64_t, 3>{18, 18, 2}));
  int parts = 0;
  for (const Call& c : r.Calls()) parts += c.op == Op::UploadPart ? 1 : 0;
  EXPECT_EQ(parts, 3);
  EXPECT_TREE(r.Snapshot(), "known = \"already here\"; up/; up/copy = \"already here\"; up/new = \"0123456789abcdefgh\"");
  EXPECT_TRUE(r.HasContent(r.HashOf(data)));
}

TEST_F(FakeRemoteTest, UploadRefusals) {
  FakeRemoteFs& r = Start("up/f = 1*f; up/D/", FakeRemoteOptions{.fileOverwrite = false, .multipartSize = 4});
  const int64_t up = r.IdOf("up");
  kept k;
  // A fatal storage answer spends the upload: its resume records are dropped.
  r.Inject(Op::UploadPart, At("up/g"), Fails(ErrKind::FatalStorage), Once(2));
  auto fatal = r.Upload(Background(), Input("0123456789", up, "g", k));
  ASSERT_FALSE(fatal);
  EXPECT_EQ(k.log, (std::vector<std::string>{"create", "part 1", "complete"}));
  EXPECT_TRUE(k.rec.S3UploadId.empty());

  // Bytes that do not match the announced hash never land.
  auto lying = Input("0123456789", up, "g", k);
  lying.Hash.hash = r.HashOf("something else");
  auto bad = r.Upload(Background(), lying);
  ASSERT_FALSE(bad);
  EXPECT_EQ(r.IdOf("up/g"), 0);

  // Without overwrite a same-name file is refused; a folder always is.
  for (const char* name : {"f", "F", "D"}) {
    auto clash = r.Upload(Background(), Input("new", up, name, k));
    ASSERT_FALSE(clash) << name;
    EXPECT_TRUE(r.IsExistError(clash.error())) << name << ": " << clash.error().Message();
  }
  // Storage full on the instant upload.
  r.Inject(Op::Upload, Below("up"), Fails(ErrKind::StorageInsufficient), Once());
  auto full = r.Upload(Background(), Input("1*f", up, "h", k));
  ASSERT_FALSE(full);
  EXPECT_TRUE(r.IsStorageInsufficientError(full.error()));
  EXPECT_TREE(r.Snapshot(), "up/; up/D/; up/f = 1*f");
}

TEST_F(FakeRemoteTest, DownloadCutsResumeAndReadTheRightVersion) {
  const std::string data(4000, 'q');
  FakeRemoteFs& r = Start("f = 4000*q; g = 8*g");
  const std::string target = dir_ + "/local/f";
  const std::string temp = sync::downloadTempPathOf(NewPath(target)).String();
  sync::Download stored;
  auto in = DownloadOf("f", "f");
  // The callbacks capture in and stored by reference, and in holds the callbacks itself, so it has
  // to stay in this scope while downloads run. n is the running total of bytes finished, not the
  // size of one block: it stands at 1500 after the cut.
  in.Callbacks.CallbackBlockFinish = [&](int64_t n) {
    stored = sync::Download{in.Hash.hash, in.FileSize, n};
    return Error();
  };
  in.Callbacks.ResumeLast = [&](sync::Download& d) {
    d = stored;
    return Error();
  };
  // The body ends early at byte 1500: the partial bytes stay in the
  // temporary file, the target is not touched.
  r.Inject(Op::Download, At("f"), Fault{Fault::TruncateAt, ErrKind::Network, 1500}, Once());
  Error cut = r.Download(Background(), in);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut.SameAs(plugins::ErrUnexpectedEOF)) << cut.Message();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(fs::file_size(temp), 1500u);
  EXPECT_EQ(stored.FinishSize, 1500);

  // The next attempt asks only for the rest, and the file is whole.
  ASSERT_FALSE(r.Download(Background(), in));
  EXPECT_EQ(Read(target), data);
  EXPECT_FALSE(fs::exists(temp));

  // A wrong announced length fails and leaves nothing behind.
  auto g = DownloadOf("g", "g");
  r.Inject(Op::Download, At("g"), Fault{Fault::WrongLength, ErrKind::Network, 3}, Once());
  ASSERT_TRUE(r.Download(Background(), g));
  EXPECT_FALSE(fs::exists(sync::downloadTempPathOf(NewPath(dir_ + "/local/g")).String()));
  EXPECT_FALSE(fs::exists(dir_ + "/local/g"));

  // Another user edits the file while it downloads: the version asked for
  // arrives, whole.
  r.Midway(Op::Download, At("g"), [&](const Call&) { ASSERT_FALSE(r.Other().Edit("g", "changed!")); });
  ASSERT_FALSE(r.Download(Background(), g));
  EXPECT_EQ(Read(dir_ + "/local/g"), "gggggggg");
  // The file's current record has moved on meanwhile.
  auto now = r.GetFileInfo(Background(), g.Remote.FileID, {});
  ASSERT_TRUE(now);
  // "changed!" is 8 bytes long, just like the old content, so the size cannot tell the two
  // versions apart and the version id has to.
  EXPECT_EQ(now->Size, 8);
  EXPECT_NE(now->VersionID, g.Remote.VersionID);

  // A removed file answers no-such-file.
  ASSERT_FALSE(r.Other().Remove("g"));
  Error gone = r.Download(Background(), g);
  EXPECT_TRUE(r.IsNoSuchFileError(gone)) << gone.Message();
}

TEST_F(FakeRemoteTest, RulesFireByOperationPathAndCount) {
  FakeRemoteFs& r = Start("A/a1 = 1*a; A/a2 = 1*a; B/b1 = 1*b");
  // One rule below is meant never to fire. Without this switch the fake's destructor would report
  // it as a test failure.
  r.ExpectRulesFire(false);
  const int64_t root = r.RootId();
  // Calls are counted over all entries that match the rule, not per file: a1 is the first call and
  // passes, a2 is the second and fails, a1 again is the third and passes.
  auto second = r.Inject(Op::Info, Below("A"), Fails(ErrKind::ServerError), Once(2));
  auto byId = r.Inject(Op::Info, ById(r.IdOf("B/b1")), Fails(ErrKind::NoPermission), Always());
  auto never = r.Inject(Op::Info, At("A/typo"), Fails(ErrKind::Network));
  auto info = [&](const char* p) { return r.GetFileInfo(Background(), r.IdOf(p), {}); };
  EXPECT_TRUE(info("A/a1"));
  auto failed = info("A/a2");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(r.IsNetworkError(failed.error()));
  EXPECT_TRUE(info("A/a1"));  // only the second call
  for (int i = 0; i < 2; ++i) {
    auto b = info("B/b1");
    ASSERT_FALSE(b);
    EXPECT_TRUE(r.IsNoPermissionError(b.error()));
  }
  EXPECT_TRUE(r.Fired(second));
  EXPECT_TRUE(r.Fired(byId));
  EXPECT_FALSE(r.Fired(never));
  // The rule that never fired is named, so a typo in a path cannot pass.
  EXPECT_EQ(r.Unfired(), (std::vector<std::string>{"fault on Info at 'A/typo' (call 1 on)"}));

  // A lost reply: the change is made, the caller hears of a network failure.
  r.ClearFaults();
  // An empty Where matches any path. Creating C is the first mutating call and passes; creating D
  // is the second and loses its reply.
  r.Inject(Op::AnyMutating, Where{}, Fault{Fault::LostReply}, Once(2));
  ASSERT_TRUE(r.Mkdir(Background(), root, "C", {}));
  auto lost = r.Mkdir(Background(), root, "D", {});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(r.IsNetworkError(lost.error()));
  EXPECT_NE(r.IdOf("D"), 0);
  // The retry a caller would make after a network failure: it meets the folder that the lost call
  // did create, so it is refused as existing.
  auto again = r.Mkdir(Background(), root, "D", {});
  EXPECT_TRUE(!again && r.IsExistError(again.error()));

  // A reply with a wrong parent, and one without its id.
  r.ClearFaults();
  // The fault alters the reply alone: the move is made to root, but the returned parent id reads
  // 777.
  r.Inject(Op::Move, At("C"), Fault{Fault::WrongParent, ErrKind::Network, 777}, Once());
  auto moved = r.Move(Background(), r.IdOf("C"), root, "C2");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ParentFileID, 777);
  r.Inject(Op::List, Where{}, Fault{Fault::DropField, ErrKind::Network, 1}, Once());
  auto list = r.List(Background(), root, nullptr, {});
  ASSERT_TRUE(list);
  for (const auto& e : *list) EXPECT_EQ(e.FileID, 0);
  r.ClearFaults();
}

TEST_F(FakeRemoteTest, UnfiredRulesFailTheTestAtTearDown) {
  // The destructor's complaint is itself a test failure; catch it here.
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Declared after the reporter and so destroyed before it, which means the destructor's
    // complaint is still intercepted. In the opposite order it would fail this test instead of
    // landing in results.
    FakeRemoteFs r(Tree{});
    r.Inject(Op::Remove, At("never/there"), Fails(ErrKind::Network));
  }
  // Fatal, because the next line reads entry 0.
  ASSERT_EQ(results.size(), 1);
  EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("never/there"), std::string::npos);
}

TEST_F(FakeRemoteTest, CancelledCallsFailAsCancelledAndHeldCallsWait) {
  FakeRemoteFs& r = Start("A/a1 = 4*a");
  const int64_t root = r.RootId(), a1 = r.IdOf("A/a1");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  kept k;
  // The calls run while this list is built, all with a context that is already cancelled; the loop
  // below just inspects their errors.
  const std::vector<std::pair<const char*, Error>> results = {
      {"List", r.List(ctx, root, nullptr, {}).error()},
      {"ListBatch", r.FileListBatch(ctx, root, nullptr).error()},
      {"Info", r.GetFileInfo(ctx, a1, {}).error()},
      {"InfoByPath", r.GetFileInfoWithRelativePath(ctx, root, NewPath("A"), {}).error()},
      {"Permission", r.HaveSufficientPermission(ctx, root, {"L"}).error()},
      {"Mkdir", r.Mkdir(ctx, root, "x", {}).error()},
      {"Move", r.Move(ctx, a1, root, "y").error()},
      {"Remove", r.Remove(ctx, structs::NewRemotePath(NewPath("/"), a1))},
      {"SetMark", r.SetEncryptMark(ctx, a1)},
  };
  for (const auto& [what, e] : results) EXPECT_TRUE(r.IsCanceledError(e)) << what << ": " << e.Message();
  // Upload and Download report cancellation as sync::ErrCanceled, so they are compared with that
  // error instead of going through IsCanceledError.
  EXPECT_TRUE(Is(r.Upload(ctx, Input("new", root, "n", k)).error(), sync::ErrCanceled));
  EXPECT_TRUE(Is(r.Download(ctx, DownloadOf("A/a1", "a1")), sync::ErrCanceled));
  EXPECT_TREE(r.Snapshot(), "A/a1 = 4*a");
  EXPECT_EQ(r.MutationLog(), "");

  // Held calls: both wait at the gate, are counted in flight, and go on
  // when it opens; a held call whose context ends stops at once.
  auto gate = r.HoldAt(Op::Mkdir, Where{});
  std::jthread t1([&] { EXPECT_TRUE(r.Mkdir(Background(), root, "B", {})); });
  std::jthread t2([&] { EXPECT_TRUE(r.Mkdir(Background(), root, "C", {})); });
  // Without this wait the count below would race with the start of the two threads.
  gate->WaitArrived(2);
  EXPECT_EQ(r.InFlight(), 2);
  gate->Open();
  t1.join();
  t2.join();
  // The peak is kept after both calls have returned, so it can be read once the threads are
  // joined.
  EXPECT_EQ(r.MaxInFlight(), 2);
  r.ClearFaults();

  auto stuck = r.HoldAt(Op::Remove, Where{});
  auto [live, stop] = WithCancel(Background());
  Error held;
  // held is written by this thread and read after the join, which is what keeps the access free of
  // a data race. The gate is never opened here, so cancelling is what lets the call return and the
  // join finish.
  std::jthread t3([&, c = live] { held = r.Remove(c, structs::NewRemotePath(NewPath("/"), a1)); });
  stuck->WaitArrived(1);
  stop();
  t3.join();
  EXPECT_TRUE(r.IsCanceledError(held)) << held.Message();
  EXPECT_NE(r.IdOf("A/a1"), 0);
}

// A change counts as stale when another user altered the entry, or something inside it, after the
// caller last saw it. The start tree counts as seen, and a listing through the fake refreshes the
// view.
TEST_F(FakeRemoteTest, MutationsOnChangedEntriesAreMarkedStale) {
  FakeRemoteFs& r = Start("A/a1 = 1*a; B/b1 = 1*b; C/c1 = 1*c; d = 1*d");
  const int64_t root = r.RootId();
  // Known since the baseline: not stale.
  ASSERT_FALSE(r.Remove(Background(), structs::NewRemotePath(NewPath("/"), r.IdOf("d"))));
  // Another user adds inside B; removing B on the old view is stale.
  ASSERT_FALSE(r.Other().Put("B/new", "8*R"));
  ASSERT_FALSE(r.Remove(Background(), structs::NewRemotePath(NewPath("/"), r.IdOf("B"))));
  // Another user renames a1; moving it by id on the old view is stale,
  // unless it was listed again in between.
  ASSERT_FALSE(r.Other().Move("A/a1", "A/renamed"));
  // Looking the id up with IdOf does not count as seeing the entry: the move that follows is still
  // marked stale.
  const int64_t a1 = r.IdOf("A/renamed");
  ASSERT_TRUE(r.Move(Background(), a1, root, "x"));
  ASSERT_FALSE(r.Other().Edit("C/c1", "2*c"));
  // Listing C shows the caller the edited c1, so the move on the next line is not stale. Without
  // it "Move C/c1" would join the expected list.
  ASSERT_TRUE(r.List(Background(), r.IdOf("C"), nullptr, {}));
  ASSERT_TRUE(r.Move(Background(), r.IdOf("C/c1"), root, "y"));

  std::vector<std::string> stale;
  for (const Call& c : r.StaleCalls()) stale.push_back(std::string(OpName(c.op)) + " " + c.path);
  EXPECT_EQ(stale, (std::vector<std::string>{"Remove B", "Move A/renamed"}));
  // Changes made through Other() do not appear: the log holds the caller's own mutations, stale or
  // not.
  EXPECT_EQ(r.MutationLog(), "Remove d; Remove B; Move A/renamed -> x; Move C/c1 -> y");
}

TEST_F(FakeRemoteTest, HooksRunInsideTheCall) {
  FakeRemoteFs& r = Start("up/");
  const int64_t up = r.IdOf("up");
  // Another user puts the same name just before the upload lands.
  std::vector<std::string> seen;
  // The hook calls back into the same fake while the upload is still in progress, so hooks must be
  // able to use Other() without blocking. An ASSERT inside it leaves the hook, not the test.
  r.Before(Op::Upload, At("up/f"), [&](const Call& c) {
    seen.push_back(c.path);
    ASSERT_FALSE(r.Other().Put("up/f", "\"theirs\""));
  }, Once());
  kept k;
  auto res = r.Upload(Background(), Input("mine", up, "f", k));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(seen, std::vector<std::string>{"up/f"});
  // Overwrite is on: the upload made a new version of their file, and the
  // log says it was decided without seeing it.
  EXPECT_TREE(r.Snapshot(), "up/; up/f = \"mine\"");
  ASSERT_EQ(r.StaleCalls().size(), 1u);
  EXPECT_EQ(r.StaleCalls()[0].op, Op::Upload);
}

// Covers paging, the options that switch features off, and permission letters. Page sizes of 5
// make the progress values easy to derive: they are running totals, so 12 entries give 5, 10, 12.
TEST_F(FakeRemoteTest, ListingsBatchesPermissionsAndSwitches) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "D/f" + std::to_string(i) + " = 1*x; ";
  FakeRemoteFs& r = Start((text + "P/ perm=LR; P/p = 1*p").c_str(),
                          FakeRemoteOptions{.dropHashesFromListings = true, .listPageSize = 5, .batchPageSize = 5});
  const int64_t root = r.RootId();
  std::vector<int64_t> progress;
  auto list = r.List(Background(), r.IdOf("D"), [&](int64_t n) { progress.push_back(n); }, {});
  ASSERT_TRUE(list);
  EXPECT_EQ(progress, (std::vector<int64_t>{5, 10, 12}));
  for (const auto& e : *list) EXPECT_TRUE(e.Hash.hash.empty());
  auto info = r.GetFileInfo(Background(), (*list)[0].FileID, {});
  EXPECT_FALSE(info->Hash.hash.empty());  // only listings drop hashes

  progress.clear();
  auto tree = r.FileListBatch(Background(), root, [&](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(progress, (std::vector<int64_t>{5, 10, 15}));  // 15 entries: D, P, 12 files, p
  auto d = (*tree)->List(r.IdOf("D"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 12u);
  EXPECT_EQ((*tree)->GetPath().String(), "/sync");

  int calls = 0;
  // The callback is polled for cancellation: it answers false the first time and true the second,
  // so the listing stops part way.
  auto org = r.OrganizationFileList(Background(), r.IdOf("D"), 7, [&] { return ++calls > 1; });
  ASSERT_FALSE(org);
  EXPECT_TRUE(Is(org.error(), sync::ErrCanceled));

  // Permission letters, inherited below the entry that sets them.
  EXPECT_TRUE(*r.HaveSufficientPermission(Background(), root, {"L", "R", "W", "M", "D"}));
  // All letters asked for must be held: p inherits L and R from P, and the missing W makes the
  // whole answer false.
  EXPECT_FALSE(*r.HaveSufficientPermission(Background(), r.IdOf("P/p"), {"L", "R", "W"}));
  EXPECT_TRUE(*r.HaveSufficientPermission(Background(), r.IdOf("P/p"), {"L", "R"}));
  auto denied = r.Mkdir(Background(), r.IdOf("P"), "x", {});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(r.IsNoPermissionError(denied.error()));
  Error noDelete = r.Remove(Background(), structs::NewRemotePath(NewPath("/"), r.IdOf("P/p")));
  EXPECT_TRUE(r.IsNoPermissionError(noDelete));

  FakeRemoteFs plain(Tree{}, FakeRemoteOptions{.hasListBatch = false});
  EXPECT_FALSE(plain.Config().HasListBatch);
  // With hasListBatch off the call itself fails, in line with the capability flag that Config()
  // reports.
  EXPECT_FALSE(plain.FileListBatch(Background(), plain.RootId(), nullptr));
  EXPECT_FALSE(plain.DravikProjectWhiteListAPI()->Available());
  structs::DravikProjectWhileList wl;
  wl.List.push_back({1, "/p", "f"});
  FakeRemoteFs withList(Tree{}, FakeRemoteOptions{.whiteList = wl});
  auto api = withList.DravikProjectWhiteListAPI();
  ASSERT_TRUE(api->Available());
  EXPECT_EQ(api->GetWhileList(5)->List.size(), 1u);
}

}  // namespace
}  // namespace orvane::fakeremote
