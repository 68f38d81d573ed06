/*
 * Tests the pass state with scripted discoveries in place of real directory walks, against a fake
 * remote, a fake clock and an event recorder. Each test builds its own fixture, feeds it items,
 * renames or discoveries, and then reads back the totals, the order of items or the events sent.
 * The clock moves only when a test advances it, so the one-hour and one-second limits are checked
 * without waiting.
 */
#include "internal/pkg/sync/twoway/discovery_phrase.h"

#include <gtest/gtest.h>

#include "internal/pkg/sync/twoway/progressbar.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "testing/fakeremote/fake_remote_fs.h"

namespace orvane::sync {
namespace {

using fakeremote::FakeRemoteFs;
using structs::NewPath;
using structs::OrvaneItem;
using structs::Path;

// A discovery that records its runs and may queue children.
class recordingDiscovery final : public Discovery {
 public:
  // The log is held by reference and shared between discoveries, so it must outlive them. The body
  // runs after the name is logged, which puts a parent ahead of the children it queues.
  recordingDiscovery(std::string name, std::vector<std::string>& log, std::function<void()> body = {})
      : name_(std::move(name)), log_(log), body_(std::move(body)) {}
  void Discover() override {
    // The star shows that SetMustBeRecursive(true) arrived before the run.
    log_.push_back(name_ + (recursive_ ? "*" : ""));
    if (body_) body_();
  }
  void SetMustBeRecursive(bool on) override { recursive_ = on; }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  std::function<void()> body_;
  bool recursive_ = false;
};

// The phrase points at events and its callback captures this. A fixture must therefore stay where
// it was made, and events is declared ahead of phrase so that it is destroyed later.
struct phraseFixture {
  std::shared_ptr<FakeRemoteFs> remote;
  std::shared_ptr<libs::FakeClock> clock = std::make_shared<libs::FakeClock>();
  std::shared_ptr<folderHelperImpl> view;
  testutil::eventRecorder events;
  std::vector<std::tuple<std::string, std::string, bool>> decided;
  std::pair<Context, CancelFunc> ctx = WithCancel(Background());
  std::shared_ptr<discoveryPhraseImpl> phrase;

  explicit phraseFixture(PathSet changed = {}, fakeremote::FakeRemoteOptions opt = {}) {
    // Three entries, A, A/a1 and B: the count that the whole-tree listing reports in its scan
    // message.
    remote = std::make_shared<FakeRemoteFs>(*fakeremote::ParseTree("A/; A/a1 = 4*a; B/"), opt);
    folderHelperInput vin;
    vin.config.LocalPath = NewPath("/l");
    vin.config.RemotePath = remote->RootPath();
    vin.clock = clock;
    view = newFolderHelper(std::move(vin));
    discoveryPhraseInput in;
    // The other half of the pair, ctx.second, cancels the pass; a test can call it from within a
    // discovery.
    in.ctx = ctx.first;
    in.logger = libs::NewLogger("DiscoveryPhrase");
    in.changedFiles = std::move(changed);
    in.folderHelper = view;
    in.eventSender = &events;
    in.remoteFs = remote;
    in.clock = clock;
    in.discoveryFileCallback = [this](const Path& root, const Path& rel, bool dirty) {
      decided.emplace_back(root.String(), rel.String(), dirty);
    };
    phrase = newDiscoveryPhrase(std::move(in));
  }
};

// Fills only what the pass state looks at. The ids stay unset, because checking them is the job of
// finalize and not of AddSyncItem.
OrvaneItem item(const char* path, structs::Instruction ins, structs::Direction dir, int64_t size,
                structs::FileType type = structs::FileTypeFile) {
  OrvaneItem i;
  i.FilePath = NewPath(path);
  i.Instruction = ins;
  i.Direction = dir;
  i.Size = size;
  i.FileType = type;
  return i;
}

// The ages sit on either side of the hour, and the forced case is one minute old so that only the
// force can explain the fetch. The last case is both forced and old, yet fetches nothing because
// the back end lacks the call.
TEST(DiscoveryPhraseTest, WholeTreeListingIsFetchedWhenForcedOrOlderThanAnHour) {
  struct {
    const char* name;
    bool hasListBatch;
    bool forceScan;
    std::chrono::minutes age;  // since the last whole listing
    bool fetched;
  } cases[] = {
      {"forced", true, true, std::chrono::minutes(1), true},
      {"59 minutes old", true, false, std::chrono::minutes(59), false},
      {"61 minutes old", true, false, std::chrono::minutes(61), true},
      {"back end without it", false, true, std::chrono::minutes(600), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeremote::FakeRemoteOptions opt;
    opt.hasListBatch = c.hasListBatch;
    phraseFixture f({}, opt);
    // Kept so that the end of the case can tell a moved scan time from an untouched one.
    const auto last = f.clock->Now() - c.age;
    f.view->SetLastRemoteFullScan(last);
    std::vector<std::string> log;
    f.phrase->AddDiscoveryJob(std::make_shared<recordingDiscovery>("root", log));
    f.phrase->Start(c.forceScan);

    int batchCalls = 0;
    // The comparison adds 1 for a whole-tree call and 0 for the others, so directory listings do
    // not disturb the count.
    for (const auto& call : f.remote->Calls()) batchCalls += call.op == fakeremote::Op::ListBatch;
    EXPECT_EQ(batchCalls, c.fetched ? 1 : 0);
    EXPECT_EQ(f.phrase->GetRemoteFileInfoTree() != nullptr, c.fetched);
    // With the whole tree at hand every directory is visited.
    EXPECT_EQ(log, std::vector<std::string>{c.fetched ? "root*" : "root"});
    // A fetched tree moves the scan time to now, which starts the next hour. Without a fetch the
    // old time has to survive.
    EXPECT_EQ(f.view->GetLastRemoteFullScan(), c.fetched ? f.clock->Now() : last);
    if (c.fetched) {
      auto scans = f.events.ofType(EventScanFileMessage);
      ASSERT_FALSE(scans.empty());
      EXPECT_EQ(scans.back().Detail["Message"], "批量获取云端文件列表: 已读取 3");
    }
  }
}

TEST(DiscoveryPhraseTest, FailedWholeTreeListingLeavesTheWalkToTheDirectories) {
  phraseFixture f;
  // The injected error hits only the whole-tree call. The forced start below makes sure that the
  // call is attempted.
  f.remote->Inject(fakeremote::Op::ListBatch, {}, fakeremote::Fails(fakeremote::ErrKind::ServerError));
  std::vector<std::string> log;
  f.phrase->AddDiscoveryJob(std::make_shared<recordingDiscovery>("root", log));
  f.phrase->Start(true);
  // The root still runs, but without the star: a failed listing must not force a full recursion.
  EXPECT_EQ(log, std::vector<std::string>{"root"});
  EXPECT_EQ(f.phrase->GetRemoteFileInfoTree(), nullptr);
  // The time was not set before, so it must still be the default; a later pass would then try the
  // listing again.
  EXPECT_EQ(f.view->GetLastRemoteFullScan(), libs::Clock::TimePoint{});
}

TEST(DiscoveryPhraseTest, QueueRunsBreadthFirstAndStopsWhenCanceled) {
  fakeremote::FakeRemoteOptions opt;
  // Without the whole-tree call no discovery gets a star, and the log holds plain names.
  opt.hasListBatch = false;
  phraseFixture f({}, opt);
  std::vector<std::string> log;
  auto* phrase = f.phrase.get();
  f.phrase->AddDiscoveryJob(std::make_shared<recordingDiscovery>("root", log, [&] {
    phrase->AddDiscoveryJob(std::make_shared<recordingDiscovery>("a", log, [&] {
      phrase->AddDiscoveryJob(std::make_shared<recordingDiscovery>("a/x", log));
    }));
    // Canceling inside b lets b finish, its name being logged already. At that moment c and a/x
    // are still waiting, and neither may run.
    phrase->AddDiscoveryJob(std::make_shared<recordingDiscovery>("b", log, [&] { f.ctx.second(); }));
    phrase->AddDiscoveryJob(std::make_shared<recordingDiscovery>("c", log));
  }));
  f.phrase->Start(false);
  // A depth-first walk would have given root, a, a/x. Here b comes straight after a, since a/x was
  // queued behind b and c.
  EXPECT_EQ(log, (std::vector<std::string>{"root", "a", "b"}));
}

TEST(DiscoveryPhraseTest, TransferSizesFollowInstructionsAndDirections) {
  phraseFixture f;
  f.phrase->AddSyncItem(item("up/new", structs::InstructionNew, structs::DirectionUp, 10));
  f.phrase->AddSyncItem(item("up/upd", structs::InstructionUpdate, structs::DirectionUp, 20));
  f.phrase->AddSyncItem(item("down/new", structs::InstructionNew, structs::DirectionDown, 300));
  // A directory carries a size of 4096 here, which must not reach the upload total.
  f.phrase->AddSyncItem(item("dir", structs::InstructionNew, structs::DirectionUp, 4096, structs::FileTypeDirectory));
  f.phrase->AddSyncItem(item("meta", structs::InstructionUpdateMetadata, structs::DirectionUp, 5000));
  f.phrase->AddSyncItem(item("same", structs::InstructionNone, structs::DirectionNone, 7));
  f.phrase->AddSyncItem(item("moved", structs::InstructionRename, structs::DirectionDown, 8000));
  f.phrase->AddSyncItem(item("kind", structs::InstructionChangeType, structs::DirectionDown, 40));
  auto copy = item("c(file-conflict-1)", structs::InstructionConflict, structs::DirectionDown, 600);
  // A conflict item is measured by the instruction chosen for it: New transfers its 600 bytes,
  // while the metadata update given to the second copy transfers none.
  copy.ConflictInstruction = structs::InstructionNew;
  f.phrase->AddSyncItem(copy);
  copy.FilePath = NewPath("c(file-conflict-2)");
  copy.ConflictInstruction = structs::InstructionUpdateMetadata;
  f.phrase->AddSyncItem(copy);
  // The new file gives 10 and the updated one 20. The directory and the metadata update add
  // nothing.
  EXPECT_EQ(f.phrase->TotalUploadSize(), 30);
  // The sum of 300 for the new file, 40 for the changed kind and 600 for the first conflict copy.
  // The rename's 8000 bytes stay out, as the content does not travel again.
  EXPECT_EQ(f.phrase->TotalDownloadSize(), 940);

  // The overlay hook hears every item, dirty unless its instruction is "none".
  ASSERT_EQ(f.decided.size(), 10u);
  EXPECT_EQ(f.decided[0], std::make_tuple(std::string("/l"), std::string("up/new"), true));
  // Index 5 is the sixth item added, the only one with instruction None.
  EXPECT_EQ(f.decided[5], std::make_tuple(std::string("/l"), std::string("same"), false));
}

TEST(DiscoveryPhraseTest, DeletionsMoveNoBytesAndCanBeWithdrawn) {
  phraseFixture f;
  f.phrase->AddSyncItem(item("gone.bin", structs::InstructionDelete, structs::DirectionUp, 100));
  f.phrase->AddSyncItem(item("new.bin", structs::InstructionNew, structs::DirectionUp, 30));
  // The size is large on purpose, so that counting it by mistake would show in the download total.
  f.phrase->AddSyncItem(item("old.bin", structs::InstructionDelete, structs::DirectionDown, 3000000));
  EXPECT_EQ(f.phrase->TotalUploadSize(), 30);
  EXPECT_EQ(f.phrase->TotalDownloadSize(), 0);
  EXPECT_EQ(f.phrase->syncItemCount(), 1u);
  auto scans = f.events.ofType(EventScanFileMessage);
  ASSERT_EQ(scans.size(), 3u);
  // The deletion is announced, yet both the number in brackets and FileCount stay 0, because
  // deletions are not among the counted items.
  EXPECT_EQ(EncodeJson(scans[0].Detail),
            R"({"LocalRootPath":"/l","Message":"[ 0 ] gone.bin","Scan":{"TotalSize":0,"FileCount":0}})");
  // By the third message new.bin has been counted, which gives 1 file and 30 bytes. The deletion
  // of old.bin changes neither.
  EXPECT_EQ(EncodeJson(scans[2].Detail),
            R"({"LocalRootPath":"/l","Message":"[ 1 ] old.bin","Scan":{"TotalSize":30,"FileCount":1}})");

  EXPECT_EQ(f.phrase->RemoveDeletedSyncItem(NewPath("gone.bin")), 1);
  // Withdrawing a deletion takes nothing back, as it had added nothing.
  EXPECT_EQ(f.phrase->TotalUploadSize(), 30);
  // What remains is new.bin and the deletion of old.bin.
  EXPECT_EQ(f.phrase->GetSyncItems().size(), 2u);
}

// Scan messages go out only while somebody listens; the counts they carry
// are kept all the same.
TEST(DiscoveryPhraseTest, ScanMessagesOnlyForAListener) {
  for (bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "listened to" : "nobody listens");
    phraseFixture f;
    // Set before the first item, because the phrase asks again each time it is about to send.
    f.events.wanted = wanted;
    f.phrase->AddSyncItem(item("a.bin", structs::InstructionNew, structs::DirectionUp, 30));
    f.phrase->AddSyncItem(item("b.bin", structs::InstructionNew, structs::DirectionDown, 40));
    f.phrase->sendScanMsg("listing");
    // Two messages come from the added items and one from the direct call.
    EXPECT_EQ(f.events.ofType(EventScanFileMessage).size(), wanted ? 3u : 0u);
    EXPECT_EQ(f.phrase->syncItemCount(), 2u);
    EXPECT_EQ(f.phrase->TotalUploadSize(), 30);
  }
}

TEST(DiscoveryPhraseTest, RemoveDeletedSyncItemTakesThePathAndItsSubtree) {
  phraseFixture f;
  // The name ab begins with the same letter as a but is not inside it. It shows that whole path
  // parts are compared.
  for (const char* p : {"a", "a/b", "ab"}) {
    f.phrase->AddSyncItem(item(p, structs::InstructionDelete, structs::DirectionDown, 1));
  }
  f.phrase->AddSyncItem(item("a/new", structs::InstructionNew, structs::DirectionDown, 50));
  f.phrase->AddSyncItem(item("keep", structs::InstructionNew, structs::DirectionDown, 5));
  EXPECT_EQ(f.phrase->TotalDownloadSize(), 55);

  // The answer counts the deletions of a and a/b. The new item a/new goes as well but is not
  // counted.
  EXPECT_EQ(f.phrase->RemoveDeletedSyncItem(NewPath("a")), 2);
  std::vector<std::string> left;
  for (const auto& i : f.phrase->GetSyncItems()) left.push_back(i.FilePath.String());
  // keep was added after ab yet comes first, since GetSyncItems puts the deletions last.
  EXPECT_EQ(left, (std::vector<std::string>{"keep", "ab"}));
  // The items dropped with them will not be transferred either.
  EXPECT_EQ(f.phrase->TotalDownloadSize(), 5);

  // No deletion below the path: 0, but other items there still go.
  f.phrase->AddSyncItem(item("z/x", structs::InstructionNew, structs::DirectionUp, 1));
  // The earlier keep and ab are untouched by this call, so two items are left.
  EXPECT_EQ(f.phrase->RemoveDeletedSyncItem(NewPath("z")), 0);
  EXPECT_EQ(f.phrase->GetSyncItems().size(), 2u);
}

TEST(DiscoveryPhraseTest, RenameLookups) {
  phraseFixture f;
  f.phrase->AddLocalRename(NewPath("a"), NewPath("x"));
  // The nested rename makes the deepest match visible: a/b/c must follow a/b to y, while a/d falls
  // back to a and goes to x.
  f.phrase->AddLocalRename(NewPath("a/b"), NewPath("y"));
  struct {
    const char* in;
    const char* out;
    bool renamed;
  } local[] = {{"a/b/c", "y/c", true}, {"a/d", "x/d", true}, {"a", "x", true}, {"ab", "ab", false}, {"", "", false}};
  for (const auto& c : local) {
    EXPECT_EQ(f.phrase->AdjustRenameForRemote(NewPath(c.in)).String(), c.out) << c.in;
    EXPECT_EQ(f.phrase->IsLocalRenamed(NewPath(c.in)), c.renamed) << c.in;
    // The remote map is still empty here, so a rename noted locally must not show up on that side.
    EXPECT_FALSE(f.phrase->IsRemoteRenamed(NewPath(c.in))) << c.in;
  }

  f.phrase->AddRemoteRename(NewPath("p"), NewPath("q"));
  f.phrase->AddRemoteRename(NewPath("q"), NewPath("r"));
  // Follows the chain to its end: p/f, q/f, r/f. A single lookup would stop at q/f.
  EXPECT_EQ(f.phrase->AdjustRenameForLocal(NewPath("p/f")).String(), "r/f");
  // Two names swapped: the path comes back as given, without looping.
  f.phrase->AddRemoteRename(NewPath("s"), NewPath("t"));
  f.phrase->AddRemoteRename(NewPath("t"), NewPath("s"));
  // The lookups go s/f, t/f and back to s/f, which has been seen already.
  EXPECT_EQ(f.phrase->AdjustRenameForLocal(NewPath("s/f")).String(), "s/f");
  // Crossed: each folder moved into the other. The path grows at every
  // step and never repeats; it is kept as given, and the call returns.
  testutil::deadline limit("crossed renames", std::chrono::seconds(30));
  f.phrase->AddRemoteRename(NewPath("A"), NewPath("B/A"));
  f.phrase->AddRemoteRename(NewPath("B"), NewPath("A/B"));
  // Six renames are recorded by now, so the path may change six times, starting A/x, B/A/x,
  // A/B/A/x. The seventh change is refused and the given path comes back.
  EXPECT_EQ(f.phrase->AdjustRenameForLocal(NewPath("A/x")).String(), "A/x");

  // A renamed root is looked at only for the root itself.
  renameMap rootRenamed{{Path(), NewPath("moved")}};
  EXPECT_EQ(adjustRename(rootRenamed, Path()).String(), "moved");
  // The parents of a/b end at the root, which is skipped for any path but the root itself, so the
  // rename does not apply.
  EXPECT_EQ(adjustRename(rootRenamed, NewPath("a/b")).String(), "a/b");
}

TEST(DiscoveryPhraseTest, MayBeInChanged) {
  {
    phraseFixture f;
    // With no changed paths at all the root still has to be visited, while d need not be.
    EXPECT_TRUE(f.phrase->MayBeInChanged(Path()));
    EXPECT_FALSE(f.phrase->MayBeInChanged(NewPath("d")));
  }
  struct {
    const char* changed;
    // The four rows cover a change below d, d itself, a name that merely starts with d, and a d in
    // another folder.
    bool answer;  // for "d"
  } cases[] = {{"d/e/f", true}, {"d", true}, {"dx", false}, {"x/d", false}};
  for (const auto& c : cases) {
    phraseFixture f(PathSet{NewPath(c.changed)});
    EXPECT_EQ(f.phrase->MayBeInChanged(NewPath("d")), c.answer) << c.changed;
  }
  // A changed path above the directory counts too (the whole folder changed).
  phraseFixture f(PathSet{NewPath("top")});
  EXPECT_TRUE(f.phrase->MayBeInChanged(NewPath("top/d/e")));
}

TEST(DiscoveryPhraseTest, HashProgressIsThrottledToOneEventASecond) {
  phraseFixture f;
  // Counts again at each use, so the checks below see the running total and not the number sent by
  // one call.
  auto sent = [&] { return f.events.ofType(EventHashFileMessage).size(); };
  f.phrase->HashProgressOfSyncItem(NewPath("big.iso"), 3, 100);  // the first is always sent
  EXPECT_EQ(sent(), 1u);
  f.phrase->HashProgressOfSyncItem(NewPath("big.iso"), 40, 100);
  f.clock->Advance(std::chrono::milliseconds(999));
  // At 999 ms the 60 % report is still within the second, as the 40 % one was. Both are dropped,
  // not held for later.
  f.phrase->HashProgressOfSyncItem(NewPath("big.iso"), 60, 100);
  EXPECT_EQ(sent(), 1u);
  f.phrase->HashProgressOfSyncItem(NewPath("big.iso"), 100, 100);  // 0 % and 100 % always go out
  // Sent at the same clock time as the 100 % report. It also starts the second that the next
  // advance completes.
  f.phrase->HashProgressOfSyncItem(NewPath("next"), 0, 0);
  EXPECT_EQ(sent(), 3u);
  f.clock->Advance(std::chrono::seconds(1));
  // Exactly one second has passed, and that is enough: only a shorter gap is held back.
  f.phrase->HashProgressOfSyncItem(NewPath("next"), 50, 7);
  ASSERT_EQ(sent(), 4u);
  // The number in brackets counts sync items, and none were added in this test.
  EXPECT_EQ(EncodeJson(f.events.ofType(EventHashFileMessage).back().Detail),
            R"({"LocalRootPath":"/l","Message":"[ 0 ] next -- 计算文件散列值... 50%","Progress":0,)"
            R"("FolderUploadSpeed":0,"FolderDownloadSpeed":0,)"
            R"("FileDetail":{"Filename":"next","Speed":7,"SpeedType":"hash","Progress":50}})");
}

TEST(MergeDecisionLogTest, AppendSeparatesWithCommas) {
  mergeDecisionLog log;
  // head writes its text without a comma. The buffer is then no longer empty, so the first append
  // puts one in front, which gives the comma right after the colon and space.
  log.head("a/b: ").append("本地文件未改变").append("云端文件更新");
  EXPECT_EQ(log.String(), "a/b: ,本地文件未改变,云端文件更新");
  mergeDecisionLog fresh;
  // Without a head the first append finds an empty buffer and adds no comma.
  fresh.append("x").append("y");
  EXPECT_EQ(fresh.String(), "x,y");
}

}  // namespace
}  // namespace orvane::sync
