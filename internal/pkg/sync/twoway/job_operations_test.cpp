/*
 * Drives the job operations over a small synced tree in a temporary folder and a fake remote
 * service, then compares what is left on both sides, in the trash and in the record store. Start
 * lays out the tree and its records; a test then changes one side as the user (`local`) or as
 * somebody else (`remote->Other()`). Some tests let whole passes find the work. Others build one
 * item from its record, change the entry behind its back and run a single job, which reaches the
 * gap between the pass's look and the job. Tables of cases share one test body and need Reset
 * between rounds, because each round starts from a new store, service and folder.
 */
#include "internal/pkg/sync/twoway/job_operations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/blacklist.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "internal/pkg/sync/twoway/scenario_test_util.h"
#include "testing/fakeremote/fake_interceptor.h"

namespace orvane::sync {
namespace {

using fakeremote::At;
using fakeremote::Fails;
using fakeremote::LocalOp;
using fakeremote::Op;
using structs::NewPath;
using structs::OrvaneItem;
using structs::Path;
using testutil::describeAll;

// The bytes of a content item of the tree text ("8*L").
std::string bytes(const char* item) {
  // Text that does not expand fails the test but still yields an empty string, so the caller goes
  // on without dereferencing a failed result.
  auto b = fakeremote::ExpandContent(item);
  EXPECT_TRUE(b) << item;
  return b ? *b : std::string();
}

class JobOperationsTest : public testutil::scenarioTest {
 public:
  // The item of a synced entry as the pass saw it (its record).
  OrvaneItem synced(const std::string& path) {
    // The item is a snapshot: later changes on either side do not reach it, so tests call this
    // before the change that the job is meant to notice. With no valid record the expectation
    // fails and a default record stands in; the path is set from the argument either way.
    auto record = store->GetRecordByPath(NewPath(path));
    EXPECT_TRUE(record && record->IsValid()) << path;
    OrvaneItem item = createFromDbFileInfo(record ? *record : structs::DbFileInfo{});
    item.FilePath = NewPath(path);
    return item;
  }

  // Runs one job with the real operations, as the propagator would.
  std::shared_ptr<syncItemJobImpl> run(OrvaneItem item, Context ctx = Background()) {
    // Builds the job by hand, with no pass before it, so the item holds exactly the instruction,
    // direction and versions the test gave it. The job borrows the fixture's event sink and
    // propagator by pointer, so it must not be used after the fixture is gone.
    syncItemJobInput in;
    in.ctx = std::move(ctx);
    in.folderHelper = view;
    in.localFs = localFs;
    in.remoteFs = remote;
    in.interceptor = plugin;
    in.eventSender = &events;
    in.propagator = &propagator;
    in.operations = newJobOperations();
    in.clock = clock;
    in.item = std::move(item);
    auto job = newSyncItemJob(std::move(in));
    job->Run();
    return job;
  }

  // A fresh folder for the next case of a table.
  void Reset() {
    // The order matters: a pass still running is waited for before the engine goes, and the engine
    // goes before the store is closed under it. SetUp then builds everything anew, so records, ids
    // and injected faults of the last case are gone and the next case must call Start again.
    if (engine) engine->WaitPass();
    engine.reset();
    if (store) store->Close();
    store.reset();
    remote.reset();
    std::filesystem::remove_all(tmp.path());
    std::filesystem::create_directories(tmp.path());
    SetUp();
  }

  fakeremote::Tree localTree() {
    auto t = fakeremote::ReadDirTree(root);
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a good result.
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : fakeremote::Tree{};
  }
  bool hasRecord(const std::string& path) {
    // A lookup can succeed and still hand back an invalid record, so both are checked; a lookup
    // that fails also counts as no record.
    auto r = store->GetRecordByPath(NewPath(path));
    return r && r->IsValid();
  }

  std::shared_ptr<fakeremote::FakeInterceptor> plugin = std::make_shared<fakeremote::FakeInterceptor>();
  nullPropagator propagator;
};

// ---- removals ----

TEST_F(JobOperationsTest, RemoteFolderDeletedKeepsEverythingThatIsNotSyncedAndUnchanged) {
  Start("A/; A/a1 = 4*a; A/deep/; A/deep/d = 4*d; A/deep/e = 4*e; B/; B/b = 4*b");
  const std::string copy = createConflictName("d", "someone", 1700000000);
  // These calls return an Error, which is true when something went wrong, so ASSERT_FALSE means
  // the step worked.
  ASSERT_FALSE(remote->Other().Remove("A"));
  // Changes deep down leave A's own time alone: A is planned as a delete.
  ASSERT_FALSE(local->Edit("A/deep/e", bytes("5*L")));
  ASSERT_FALSE(local->Put("A/deep/new", bytes("8*L")));
  ASSERT_FALSE(local->Put("A/deep/~$open.docx", bytes("3*i")));  // ignored
  ASSERT_FALSE(local->Put("A/deep/" + copy, bytes("6*c")));      // a conflict copy

  Pass(newJobOperations());
  // Only a1 and d still match their records and go. The edited e, the unsynced new and the
  // conflict copy stay; they hold A/deep in place, and A/deep holds A.
  EXPECT_TREE(localTree(), "A/; A/deep/; A/deep/e = 5*L; A/deep/new = 8*L; A/deep/~$open.docx = 3*i; A/deep/" +
                               copy + " = 6*c; B/; B/b = 4*b");
  EXPECT_TREE(localFs->TrashTree(), "A/a1 = 4*a; A/deep/d = 4*d");
  // The log leaves out what Other() did: A was removed through it above, yet the log is empty
  // because the job itself sent no change to the service.
  EXPECT_EQ(remote->MutationLog(), "");
  EXPECT_FALSE(hasRecord("A/a1"));

  // What stayed goes up in the next pass.
  EXPECT_EQ(Pass(), (std::vector<std::string>{"A: new/up", "A/deep: new/up", "A/deep/e: new/up",
                                              "A/deep/new: new/up", "B: none/none"}));
}

TEST_F(JobOperationsTest, LocalFolderDeletedKeepsRemoteEntriesOthersAddedOrChanged) {
  Start("A/; A/a1 = 4*a; A/a2 = 4*b; A/sub/; A/sub/s = 2*s; keep = 1*k");
  ASSERT_FALSE(local->Remove("A"));
  ASSERT_FALSE(remote->Other().Put("A/theirs", bytes("8*R")));
  ASSERT_FALSE(remote->Other().Edit("A/a2", "RRRRR"));

  Pass(newJobOperations());
  EXPECT_TREE(remote->Snapshot(), "A/; A/a2 = \"RRRRR\"; A/theirs = 8*R; keep = 1*k");
  // A/sub goes in one call, since all below it is still synced; A itself is never removed, because
  // a2 was edited and theirs has no record. Its matching child a1 is therefore removed on its own.
  EXPECT_EQ(remote->MutationLog(), "Remove A/a1; Remove A/sub");
  EXPECT_TRUE(remote->StaleCalls().empty());
  EXPECT_EQ(Pass(), (std::vector<std::string>{"A: new/down", "A/a2: new/down", "A/theirs: new/down"}));
}

TEST_F(JobOperationsTest, WholeSyncedFolderGoesInOneStep) {
  // A covers the local direction and L the remote one: A is gone from the service and must go to
  // the trash, L is gone from the disk and must go from the service.
  Start("A/; A/a1 = 4*a; A/sub/; A/sub/s = 2*s; L/; L/l = 1*l; keep = 1*k");
  ASSERT_FALSE(remote->Other().Remove("A"));
  ASSERT_FALSE(local->Remove("L"));
  // What a stopped download of ours left behind does not hold the folder.
  ASSERT_FALSE(local->Put("A/sub/s.__download__", bytes("1*p")));
  Pass(newJobOperations());
  // One call for the folder, with none for L/l before it.
  EXPECT_EQ(remote->MutationLog(), "Remove L");
  EXPECT_TREE(localFs->TrashTree(), "A/; A/a1 = 4*a; A/sub/; A/sub/s = 2*s; A/sub/s.__download__ = 1*p");
  EXPECT_TREE(localTree(), "keep = 1*k");
  EXPECT_TREE(remote->Snapshot(), "keep = 1*k");
  EXPECT_FALSE(hasRecord("A/sub/s"));
  EXPECT_FALSE(hasRecord("L"));
  EXPECT_TRUE(Pass().empty());
}

TEST_F(JobOperationsTest, RemoteDeleteRechecksTheEntryFirst) {
  struct {
    const char* name;
    std::function<void()> change;
    bool removed;
    const char* remoteAfter;
  } cases[] = {
      {"unchanged", [] {}, true, "B/"},
      {"edited by another user", [&] { ASSERT_FALSE(remote->Other().Edit("f", "RRRRR")); }, false,
       "B/; f = \"RRRRR\""},
      {"moved by another user", [&] { ASSERT_FALSE(remote->Other().Move("f", "B/f")); }, false, "B/; B/f = 4*f"},
      {"already gone", [&] { ASSERT_FALSE(remote->Other().Remove("f")); }, true, "B/"},
  };
  // A failed ASSERT inside a `change` lambda leaves only that lambda; the loop carries on and runs
  // the job anyway.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start("B/; f = 4*f");
    ASSERT_FALSE(local->Remove("f"));
    // Taken before c.change(), so the item carries the parent and version from the time of the
    // sync. Swapping the two would hide the change from the check.
    OrvaneItem item = synced("f");
    item.Instruction = structs::InstructionDelete;
    item.Direction = structs::DirectionUp;
    c.change();
    auto job = run(item);
    EXPECT_EQ(job->SelfSuccess(), c.removed) << job->GetTask().Err.Message();
    EXPECT_TREE(remote->Snapshot(), c.remoteAfter);
    if (!c.removed) {
      // The same error stands for a changed entry on either side, so it is expected here although
      // it was the remote file that changed.
      EXPECT_TRUE(Is(job->GetTask().Err, ErrLocalFileChanged));
      auto dirty = store->GetAllDirtyRecords();
      ASSERT_TRUE(dirty);
      EXPECT_EQ(dirty->size(), 1u);
      EXPECT_TRUE(hasRecord("f")) << "the record stays for the next pass";
    }
    Reset();
  }
}

TEST_F(JobOperationsTest, LocalRemovalNeverDeletesForGood) {
  Start("A/; A/a1 = 4*a; A/a2 = 4*b; f = 1*f");
  ASSERT_FALSE(remote->Other().Remove("A"));
  ASSERT_FALSE(remote->Other().Remove("f"));
  // The faults hit the step that takes an entry to the trash, one for a plain file and one for a
  // folder. A fallback that deleted the entry for good would show as a gap in the local tree
  // below.
  localFs->Inject(LocalOp::Remove, At("f"), EACCES);
  localFs->Inject(LocalOp::Remove, At("A"), EIO);
  Pass(newJobOperations());
  // The trash refused: the entries stay where they are, and their records
  // with them, so that nothing looks synced that is not.
  EXPECT_TREE(localTree(), "A/; A/a1 = 4*a; A/a2 = 4*b; f = 1*f");
  EXPECT_TRUE(localFs->TrashTree().entries.empty());
  EXPECT_TRUE(hasRecord("f"));
  EXPECT_TRUE(hasRecord("A"));
  EXPECT_TRUE(hasRecord("A/a2"));
  // Counts log entries without a success state: one for f and one for A.
  int failed = 0;
  for (const auto& log : common->syncLogs()) failed += log.EventState ? 0 : 1;
  EXPECT_EQ(failed, 2);
}

TEST_F(JobOperationsTest, LocalFileChangedAfterThePassIsNotRemoved) {
  Start("f = 4*f");
  OrvaneItem item = synced("f");
  item.Instruction = structs::InstructionDelete;
  item.Direction = structs::DirectionDown;
  // Four bytes replace four bytes, so the size alone does not give the edit away.
  ASSERT_FALSE(local->Edit("f", bytes("4*L")));
  auto job = run(item);
  EXPECT_FALSE(job->SelfSuccess());
  EXPECT_TRUE(Is(job->GetTask().Err, ErrLocalFileChanged));
  EXPECT_TREE(localTree(), "f = 4*L");
  EXPECT_TRUE(localFs->TrashTree().entries.empty());
}

// ---- directories and type changes ----

TEST_F(JobOperationsTest, NewFoldersOnEitherSideAreMadeAndRecorded) {
  Start("B/; B/b = 1*b");
  ASSERT_FALSE(remote->Other().Mkdir("N"));
  ASSERT_FALSE(local->Mkdir("M"));
  Pass(newJobOperations());
  EXPECT_TREE(localTree(), "B/; B/b = 1*b; M/; N/");
  EXPECT_TREE(remote->Snapshot(), "B/; B/b = 1*b; M/; N/");
  // Only M is in the log: N came from the other user and needed nothing but a local folder.
  EXPECT_EQ(remote->MutationLog(), "Mkdir M");
  EXPECT_TRUE(hasRecord("M"));
  EXPECT_TRUE(hasRecord("N"));
  // The directory lock leaves the folders' times changed once: the next
  // pass only refreshes their records, and the one after is quiet.
  Pass(newJobOperations());
  // The log runs on from pass to pass, so the same single entry shows that the second pass sent no
  // further change.
  EXPECT_EQ(remote->MutationLog(), "Mkdir M");
  EXPECT_EQ(Pass(), (std::vector<std::string>{"B: none/none", "M: none/none", "N: none/none"}));
  EXPECT_FALSE(std::filesystem::exists(root + "/M/.__lock__"));
}

TEST_F(JobOperationsTest, FileBecomingAFolderReplacesOnlyTheSyncedFile) {
  struct {
    const char* name;
    const char* leftover;  // what a stopped download left beside the file
    bool editedMeanwhile;
    const char* localAfter;
    const char* trashAfter;
  } cases[] = {
      {"unchanged", nullptr, false, "f/", "f = 4*f"},
      {"edited meanwhile", nullptr, true, "f = 4*L", ""},
      {"a stopped download beside it", "2*d", false, "f/", "f = 4*f; f.__download__ = 2*d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start("f = 4*f");
    OrvaneItem item = synced("f");
    // The record says file and the item now says directory, as when the remote file was replaced
    // by a folder. The edit further down comes after this snapshot, so the file on disk no longer
    // matches its record and has to stay, with nothing in the trash.
    item.Instruction = structs::InstructionChangeType;
    item.Direction = structs::DirectionDown;
    item.FileType = structs::FileTypeDirectory;
    if (c.leftover) {
      ASSERT_FALSE(local->Put("f.__download__", bytes(c.leftover)));
    }
    if (c.editedMeanwhile) {
      ASSERT_FALSE(local->Edit("f", bytes("4*L")));
    }
    auto job = run(item);
    EXPECT_EQ(job->SelfSuccess(), !c.editedMeanwhile) << job->GetTask().Err.Message();
    EXPECT_TREE(localTree(), c.localAfter);
    EXPECT_TREE(localFs->TrashTree(), c.trashAfter);
    Reset();
  }
}

// A remote file makes way for a local folder only as the pass saw it; a
// version the pass asked to keep arrives as a local conflict copy first.
TEST_F(JobOperationsTest, RemoteFileMakesWayForAFolderOnlyWhenUnchangedOrKept) {
  struct Case {
    const char* name;
    bool editBeforePass;  // the pass saw an edited version and asks for a copy of it
    bool editAfterPass;
    bool success;
    const char* remoteAfter;
    const char* copy;  // the content of the local conflict copy
  };
  const std::vector<Case> cases = {
      {"unchanged", false, false, true, "f/", nullptr},
      {"edited meanwhile", false, true, false, "f = \"SSSSSS\"", nullptr},
      {"edited, kept as a copy", true, false, true, "f/", "RRRRR"},
      {"edited again after the pass saw it", true, true, false, "f = \"SSSSSS\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start("f = 4*f");
    ASSERT_FALSE(local->Remove("f"));
    ASSERT_FALSE(local->Mkdir("f"));
    // The VersionID here is the one last synced. It stays that way unless editBeforePass moves it
    // on, so in the \"edited meanwhile\" case the service holds a version the item does not know.
    OrvaneItem item = synced("f");
    item.Instruction = structs::InstructionChangeType;
    item.Direction = structs::DirectionUp;
    item.FileType = structs::FileTypeDirectory;
    std::string copyName;
    if (c.editBeforePass) {
      ASSERT_FALSE(remote->Other().Edit("f", "RRRRR"));
      auto seen = remote->GetFileInfo(Background(), item.FileID, {});
      ASSERT_TRUE(seen);
      remote->MarkAllReported();
      // Plays the part of a pass that saw the edit: the item names the edited version and asks for
      // a new conflict copy of it. The expected copy name is built from that version's own
      // modification time, as keepRemoteVersionAsCopy does.
      item.Instruction = structs::InstructionNew;
      item.DeleteExist = true;
      item.ConflictInstruction = structs::InstructionNew;
      item.VersionID = seen->VersionID;
      copyName = createConflictName("f", "", seen->ModTime);
    }
    // After this edit the service's version differs from item.VersionID, whatever was set above.
    // keepRemoteVersionAsCopy then fetches nothing and the guarded removal refuses, so SSSSSS
    // stays and no local copy appears.
    if (c.editAfterPass) {
      ASSERT_FALSE(remote->Other().Edit("f", "SSSSSS"));
    }
    auto job = run(item);
    EXPECT_EQ(job->SelfSuccess(), c.success) << job->GetTask().Err.Message();
    EXPECT_TREE(remote->Snapshot(), c.remoteAfter);
    EXPECT_TREE(localTree(), c.copy ? "f/; " + copyName + " = \"" + c.copy + "\"" : std::string("f/"));
    EXPECT_TRUE(remote->StaleCalls().empty());
    Reset();
  }
}

// A remote folder that became a file takes the local folder's place: the
// local folder goes to the trash when all of it is synced, and is otherwise
// moved aside whole under a conflict name, never emptied into the trash.
TEST_F(JobOperationsTest, FolderMakesWayForARemoteFileOnlyWhenAllOfItIsSynced) {
  struct Case {
    const char* name;
    std::function<void(JobOperationsTest&)> change;
    bool movedAside;
  };
  const std::vector<Case> cases = {
      {"all synced", [](JobOperationsTest&) {}, false},
      {"an unsynced file inside", [](JobOperationsTest& t) { ASSERT_FALSE(t.local->Put("x/s/new", bytes("3*L"))); },
       true},
      {"a synced file edited", [](JobOperationsTest& t) { ASSERT_FALSE(t.local->Edit("x/a", bytes("5*L"))); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start("x/; x/a = 4*a; x/s/; keep = 1*k");
    ASSERT_FALSE(remote->Other().Remove("x"));
    ASSERT_FALSE(remote->Other().Put("x", bytes("6*R")));
    c.change(*this);
    // Both reads must come after the change and before the job: the tree is what should turn up
    // again in the trash or aside, and the folder's modification time goes into the name it is
    // moved to.
    auto before = localTree();
    auto dir = localFs->GetFileInfo(NewPath(root + "/x"));
    ASSERT_TRUE(dir);
    OrvaneItem item = synced("x");
    auto now = remote->GetFileInfo(Background(), remote->IdOf("x"), {});
    ASSERT_TRUE(now);
    fillOrvaneItemWithRemoteFileInfo(item, *now);
    item.Instruction = structs::InstructionChangeType;
    item.Direction = structs::DirectionDown;
    auto job = run(item);
    ASSERT_TRUE(job->SelfSuccess()) << job->GetTask().Err.Message();
    fakeremote::Tree want = *fakeremote::ParseTree("x = 6*R; keep = 1*k");
    fakeremote::Tree trash;
    const std::string aside = createConflictName("x", "", dir->ModTime);
    // Builds the expected trees from the earlier one. When moved aside, the leading x is swapped
    // for the conflict name, so x/s/new becomes that name plus /s/new; otherwise the paths go to
    // the trash as they are. The prefix test works only while no other entry of the start tree
    // begins with x.
    for (const auto& [path, e] : before.entries) {
      if (!path.starts_with("x")) continue;
      (c.movedAside ? want : trash).entries[c.movedAside ? aside + path.substr(1) : path] = e;
    }
    EXPECT_TREE(localTree(), want.Render());
    EXPECT_TREE(localFs->TrashTree(), trash.Render());
    EXPECT_TRUE(hasRecord("x"));
    EXPECT_FALSE(hasRecord("x/a"));
    Reset();
  }
}

// ---- moves ----

TEST_F(JobOperationsTest, RenamesOnBothSidesAreSingleMoves) {
  Start("A/; A/f = 4*a; A/sub/; A/sub/s = 1*s; g = 4*g");
  ASSERT_FALSE(local->Move("A", "B"));
  ASSERT_FALSE(remote->Other().Move("g", "h"));
  Pass(newJobOperations());
  // One call moves the folder with its children; a removal and fresh uploads would show up as more
  // entries.
  EXPECT_EQ(remote->MutationLog(), "Move A -> B");
  EXPECT_TREE(localTree(), "B/; B/f = 4*a; B/sub/; B/sub/s = 1*s; h = 4*g");
  EXPECT_TREE(remote->Snapshot(), "B/; B/f = 4*a; B/sub/; B/sub/s = 1*s; h = 4*g");
  EXPECT_EQ(localFs->MutationLog(), "Move g -> h");
  EXPECT_EQ(Pass(), (std::vector<std::string>{"B: none/none", "B/sub: none/none"}));
}

TEST_F(JobOperationsTest, LocalMoveNeverReplacesItsTarget) {
  Start("a = 4*a");
  // b has no record, so overwriting it would lose its only copy.
  ASSERT_FALSE(local->Put("b", bytes("8*U")));  // unsynced
  OrvaneItem item = synced("a");
  item.Instruction = structs::InstructionRename;
  item.Direction = structs::DirectionDown;
  item.RenameTarget = NewPath("b");
  auto job = run(item);
  EXPECT_FALSE(job->SelfSuccess());
  EXPECT_TRUE(Is(job->GetTask().Err, ErrLocalFileChanged));
  EXPECT_TREE(localTree(), "a = 4*a; b = 8*U");
  auto dirty = store->GetAllDirtyRecords();
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->size(), 2u);
}

TEST_F(JobOperationsTest, RemoteMoveFailsWhenTheServiceDisagrees) {
  struct {
    const char* name;
    std::function<void()> arrange;
    const char* remoteAfter;
  } cases[] = {
      {"reply names another parent",
       [&] { remote->Inject(Op::Move, At("a"), fakeremote::Fault{fakeremote::Fault::WrongParent, {}, 4242}); },
       "B/; B/b = 4*a"},
      {"moved meanwhile by another user", [&] { ASSERT_FALSE(remote->Other().Move("a", "B/x")); }, "B/; B/x = 4*a"},
      {"service refuses", [&] { remote->Inject(Op::Move, At("a"), Fails(fakeremote::ErrKind::Exists)); },
       "B/; a = 4*a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start("B/; a = 4*a");
    OrvaneItem item = synced("a");
    item.Instruction = structs::InstructionRename;
    item.Direction = structs::DirectionUp;
    item.RenameTarget = NewPath("B/b");
    // For a move, the item's parent is the folder it goes to. In the first case the service does
    // move the file, but its reply names parent 4242 instead of B's id, and that mismatch alone
    // must fail the job.
    item.ParentFileID = remote->IdOf("B");
    c.arrange();
    auto job = run(item);
    EXPECT_FALSE(job->SelfSuccess());
    EXPECT_TREE(remote->Snapshot(), c.remoteAfter);
    // The record stays at the old name even when the service did carry out the move, so no record
    // claims a result the job could not confirm.
    EXPECT_TRUE(hasRecord("a"));
    EXPECT_FALSE(hasRecord("B/b"));
    Reset();
  }
}

// A failure at any one step of a pass of removals and moves leaves
// nothing lost, and later passes converge.
TEST_F(JobOperationsTest, FaultSweepOverRemovalsAndMovesConverges) {
  const char* start = "A/; A/a = 1*a; A/s/; A/s/x = 1*x; B/; B/b = 1*b; C/; C/c = 1*c; r = 1*r; k = 1*k";
  const char* converged = "D/; D/c = 1*c; k = 1*k; q = 1*r";
  for (bool remoteSide : {true, false}) {
    // Round i makes the i-th changing call of the pass fail. With four such calls, rounds 1 to 4
    // each break one and round 5 breaks none, which ends the loop. There is no other limit.
    for (int i = 1;; ++i) {
      SCOPED_TRACE(std::string(remoteSide ? "remote" : "local") + " call " + std::to_string(i));
      Start(start);
      // Four changes that do not touch each other, one for each kind of work: a local removal (A),
      // a remote removal (B), a remote move (C to D) and a local move (r to q).
      ASSERT_FALSE(remote->Other().Remove("A"));
      ASSERT_FALSE(local->Remove("B"));
      ASSERT_FALSE(local->Move("C", "D"));
      ASSERT_FALSE(remote->Other().Move("r", "q"));
      int rule = 0;
      bool fired = false;
      if (remoteSide) {
        remote->ExpectRulesFire(false);
        rule = remote->Inject(Op::AnyMutating, {}, Fails(fakeremote::ErrKind::Network), fakeremote::Once(i));
      } else {
        localFs->ExpectRulesFire(false);
        rule = localFs->Inject(LocalOp::AnyMutating, {}, EIO, fakeremote::Once(i));
      }
      Pass(newJobOperations());
      // Read before the faults are cleared and before Reset replaces both sides; after that the
      // rule can no longer be asked about.
      fired = remoteSide ? remote->Fired(rule) : localFs->Fired(rule);
      remote->ClearFaults();
      localFs->ClearFaults();
      // These passes run without faults and give the failed step its chance to be made good.
      for (int n = 0; n < 3; ++n) Pass(newJobOperations());
      EXPECT_TREE(localTree(), converged);
      EXPECT_TREE(remote->Snapshot(), converged);
      // What went away locally is in the trash; nothing else left.
      EXPECT_TREE(localFs->TrashTree(), "A/; A/a = 1*a; A/s/; A/s/x = 1*x");
      EXPECT_TRUE(remote->StaleCalls().empty());
      EXPECT_EQ(Pass(), (std::vector<std::string>{"D: none/none"}));
      Reset();
      // Comes after the checks, so the round without a fault is verified as well.
      if (!fired) break;
    }
  }
}

// ---- conflicts ----

TEST_F(JobOperationsTest, ConflictStepsKeepEveryCopy) {
  Start("d/; d/f = 4*f");
  // Must come before the job is built, which takes `view` as it is at that moment.
  makeView(structs::ConflictResolverLocalFileAsConflictFile);
  const std::string older = createConflictName("f", "x", 1600000000);
  const std::string fresh = createConflictName("f", "x", 1700000000);
  ASSERT_FALSE(local->Put("d/" + older, bytes("3*o")));
  // Gives the older copy a record, so that the cleanup has one to drop while the file stays.
  structs::DbFileInfo olderRecord;
  olderRecord.Path = NewPath("d/" + older);
  olderRecord.FileID = 7;
  ASSERT_FALSE(store->SetRecord(olderRecord));

  OrvaneItem item = synced("d/f");
  item.Instruction = structs::InstructionConflict;
  item.ConflictInstruction = structs::InstructionUpdate;
  item.Direction = structs::DirectionDown;
  item.ConflictFile = fresh;
  item.DeleteExistConflictFiles = {older};
  // The job is built but never run: the test calls prepare and cleanup itself, in that order, to
  // look at the item between the two.
  auto ops = newJobOperations();
  syncItemJobInput in;
  in.ctx = Background();
  in.folderHelper = view;
  in.localFs = localFs;
  in.remoteFs = remote;
  in.propagator = &propagator;
  in.item = item;
  auto job = newSyncItemJob(in);

  // A file already at the planned name is never replaced: the local file
  // goes aside under the next free name, which the item keeps.
  ASSERT_FALSE(local->Put("d/" + fresh, bytes("2*z")));
  ops->doConflictPrepare(*job);
  EXPECT_TRUE(job->item().Success) << job->item().Err.Message();
  // Read only after the prepare step, which writes the name it really used back into the item.
  const std::string numbered = job->item().ConflictFile;
  EXPECT_NE(numbered, fresh);
  EXPECT_TRUE(createConflictNameMatcher("f")(numbered)) << numbered;
  ops->doConflictCleanup(*job);
  EXPECT_TRUE(job->item().Success);
  // The older copy stays on disk; only its pairing record goes.
  EXPECT_TREE(localTree(), "d/; d/" + older + " = 3*o; d/" + fresh + " = 2*z; d/" + numbered + " = 4*f");
  EXPECT_FALSE(hasRecord("d/" + older));
  EXPECT_TRUE(localFs->TrashTree().entries.empty());
}

// ---- protection ----

TEST_F(JobOperationsTest, ProtectingRewriteReplacesOnlyAnUnchangedFile) {
  for (bool editedDuringCopy : {false, true}) {
    SCOPED_TRACE(editedDuringCopy ? "edited during the copy" : "unchanged");
    Start("f = 8*p");
    OrvaneItem item = synced("f");
    item.Instruction = structs::InstructionUpdateMetadata;
    item.Direction = structs::DirectionUp;
    item.SecondInstruction = structs::SecondInstructionEncrypt;
    if (editedDuringCopy) {
      // The edit lands once the conversion has opened the file to read it.
      localFs->Before(LocalOp::Open, At("f"), [&](const std::string&) {
        ASSERT_FALSE(local->Edit("f", bytes("9*E")));
      });
    }
    auto job = run(item);
    auto tree = localTree();
    ASSERT_TRUE(tree.Has("f"));
    if (editedDuringCopy) {
      EXPECT_FALSE(job->SelfSuccess());
      EXPECT_TRUE(Is(job->GetTask().Err, ErrLocalFileChanged));
      EXPECT_TREE(tree, "f = 9*E");
    } else {
      EXPECT_TRUE(job->SelfSuccess()) << job->GetTask().Err.Message();
      // The bytes on disk are the protected form, so they are turned back before the comparison
      // with the eight original ones.
      auto plain = fakeremote::FakeInterceptor::Unprotect(tree.Find("f")->content);
      ASSERT_TRUE(plain) << plain.error().Message();
      EXPECT_EQ(*plain, std::string(8, 'p'));
      EXPECT_EQ(tree.entries.size(), 1u) << "no temporary copy is left";
      auto record = store->GetRecordByPath(NewPath("f"));
      ASSERT_TRUE(record);
      // Asks the disk directly: the rewrite puts another file at the name, and a record with the
      // old inode would no longer match it.
      struct stat st;
      ASSERT_EQ(stat((root + "/f").c_str(), &st), 0);
      EXPECT_EQ(record->Inode, st.st_ino) << "the record follows the rewritten file";
    }
    Reset();
  }
}

TEST_F(JobOperationsTest, EncryptionMarkIsRecordedOnlyWhenTheServiceTookIt) {
  // The first `failures` calls are refused. With 2 the third call gets through and the mark is
  // recorded; with 3 it is not, so the job makes three attempts at most. The job succeeds either
  // way, and only the record tells the difference.
  for (int failures : {0, 2, 3}) {
    SCOPED_TRACE(failures);
    Start("f = 4*f");
    OrvaneItem item = synced("f");
    item.Instruction = structs::InstructionUpdateMetadata;
    item.Direction = structs::DirectionUp;
    item.LocalExtraAttribute.Encrypted = true;
    item.RemoteExtraAttribute.Encrypted = false;
    item.CallServerEncryptApi = true;
    if (failures > 0) {
      remote->Inject(Op::SetMark, At("f"), Fails(fakeremote::ErrKind::ServerError), fakeremote::Nth{1, failures});
    }
    auto job = run(item);
    EXPECT_TRUE(job->SelfSuccess());
    auto record = store->GetRecordByPath(NewPath("f"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->ExtraData.PluginDLP.Encrypted, failures < 3);
    Reset();
  }
}

// ---- cancellation ----

TEST_F(JobOperationsTest, CancellationIsNeverReportedAsAFailedStep) {
  Start("A/; A/a = 1*a; B/; c = 1*c");
  struct {
    const char* name;
    OrvaneItem item;
  } cases[3];
  cases[0] = {"remote delete", synced("c")};
  cases[0].item.Instruction = structs::InstructionDelete;
  cases[0].item.Direction = structs::DirectionUp;
  cases[1] = {"remote move", synced("A")};
  cases[1].item.Instruction = structs::InstructionRename;
  cases[1].item.Direction = structs::DirectionUp;
  cases[1].item.RenameTarget = NewPath("B/A");
  // N was never synced and has no record to start from, so its fields are filled in by hand, the
  // parent being the remote root.
  cases[2] = {"remote folder", OrvaneItem{}};
  cases[2].item.FilePath = NewPath("N");
  cases[2].item.FileType = structs::FileTypeDirectory;
  cases[2].item.Instruction = structs::InstructionNew;
  cases[2].item.Direction = structs::DirectionUp;
  cases[2].item.ParentFileID = remote->RootId();
  ASSERT_FALSE(local->Mkdir("N"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    auto job = run(c.item, ctx);
    EXPECT_FALSE(job->SelfSuccess());
    // SameAs asks for the context's own error and not one wrapped in a message, which is what
    // failItem puts into a canceled item.
    EXPECT_TRUE(job->GetTask().Err.SameAs(ctx.Err())) << job->GetTask().Err.Message();
  }
  EXPECT_TRUE(common->syncLogs().empty());
  EXPECT_EQ(remote->MutationLog(), "");
  auto record = store->GetJob(NewPath("c"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->TryCount, 0) << "a cancellation is no failure of the path";
}

}  // namespace
}  // namespace orvane::sync
