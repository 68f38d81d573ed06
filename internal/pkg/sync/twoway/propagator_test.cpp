/*
 * Runs the two-way sync propagator and its single-item jobs against a scratch directory, an
 * in-memory remote, a real LevelDB metadata store and stub operations that log each call as
 * "operation path". A test builds items, optionally scripts failures or a hook on the stub
 * operations, then either runs a whole pass or makes one job with a hand-set parent. Afterwards it
 * compares the calls, the events and what the store holds: records, dirty marks, retry records,
 * blacklist. The stub operations and the context are read when a pass or job is made, so they must
 * be set up before that.
 */
#include "internal/pkg/sync/twoway/propagator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/twoway/blacklist.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "internal/pkg/sync/twoway/transfer_support.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "testing/fakeremote/fake_remote_fs.h"

namespace orvane::sync {
namespace {

using fakeremote::FakeRemoteFs;
using structs::NewPath;
using structs::OrvaneItem;
using lines = std::vector<std::string>;

namespace ins {
const auto& none = structs::InstructionNone;
const auto& add = structs::InstructionNew;
const auto& update = structs::InstructionUpdate;
const auto& meta = structs::InstructionUpdateMetadata;
const auto& del = structs::InstructionDelete;
const auto& rename = structs::InstructionRename;
const auto& changeType = structs::InstructionChangeType;
const auto& conflict = structs::InstructionConflict;
}  // namespace ins
const auto& up = structs::DirectionUp;
const auto& down = structs::DirectionDown;

// One id serves as the remote root in the folder configuration, as the id of the root job and as
// the parent of the seeded records, so entries at the top level agree on their parent whichever
// way they were made.
constexpr int64_t kRootId = testutil::kStubParentId;
using testutil::stubOperations;

// Stands in for the merge engine: it keeps the paths that jobs announce as self-made changes and
// counts the requests for another pass. The remaining calls do nothing or give a fixed answer.
// Jobs run on several threads, hence the mutex around the list and the atomic counter; a test that
// reads the list takes the same mutex.
class recordingEngine final : public MergeEngine {
 public:
  void AddSelfTouchedFile(const structs::Path& p) override {
    std::lock_guard lk(mu);
    touched.push_back(p.String());
  }
  bool IsBusy() override { return true; }
  bool IsSelfTouchedFile(const structs::Path&) override { return false; }
  void MarkNeedRescan() override { rescans++; }
  bool NeedRescan() override { return rescans > 0; }
  void RegisterStatusChangeHandle(statusChangeHandle) override {}
  void StartMerge(PathSet, bool) override {}
  void Stop() override {}
  std::mutex mu;
  lines touched;
  std::atomic<int> rescans{0};
};

// OriginPath starts equal to FilePath, as for an entry that has not moved; a test about entries
// below a renamed directory sets it apart. FileID and ParentFileID are left unset, so a new entry
// needs a parent job with an id, or an explicit ParentFileID.
OrvaneItem item(const std::string& path, const structs::Instruction& instruction, const structs::Direction& direction,
                structs::FileType type = structs::FileTypeFile) {
  OrvaneItem i;
  i.FilePath = NewPath(path);
  i.OriginPath = i.FilePath;
  i.Instruction = instruction;
  i.Direction = direction;
  i.FileType = type;
  i.Size = 10;
  return i;
}
OrvaneItem dir(const std::string& path, const structs::Instruction& instruction, const structs::Direction& direction) {
  return item(path, instruction, direction, structs::FileTypeDirectory);
}

class PropagatorTest : public ::testing::Test {
 public:
  // The order matters: the store is opened before makeView, because the view takes its store
  // pointer at that moment. A store that fails to open ends the set-up there, leaving the pointer
  // null.
  void SetUp() override {
    remote = std::make_shared<FakeRemoteFs>(*fakeremote::ParseTree(""));
    root = tmp.path() + "/root";
    std::filesystem::create_directories(root);
    auto opened = db::newMetadataDbUsingLevelDb(tmp.path() + "/meta");
    ASSERT_TRUE(opened) << opened.error().Message();
    store = *opened;
    makeView({});
  }
  // The store may be null here when opening it failed in SetUp.
  void TearDown() override {
    if (store) store->Close();
  }

  // Builds a new folder view over the same store, remote and common database, so a test can switch
  // the conflict resolver without losing records. Jobs take the view when they are made; call this
  // before making them.
  void makeView(structs::ConflictResolver resolver) {
    structs::SyncConfig cfg;
    cfg.FolderId = 7;
    cfg.LocalPath = NewPath(root);
    cfg.RemotePath = structs::RemotePath(NewPath("/cloud/top"), kRootId, 0);
    cfg.ConflictResolver = resolver;
    folderHelperInput in;
    in.config = cfg;
    in.db = store;
    in.commonDb = common;
    in.remoteFs = remote;
    view = newFolderHelper(std::move(in));
  }

  // Both callbacks run on the threads of the jobs, so they append under the fixture's mutex. The
  // first path handed to the finish callback is ignored and the relative one kept; the root job
  // therefore shows up as an empty string.
  propagatorInput input(std::vector<OrvaneItem> items) {
    propagatorInput in;
    in.ctx = ctx;
    in.engine = &engine;
    in.folderHelper = view;
    in.remoteFs = remote;
    in.eventSender = &events;
    in.items = std::move(items);
    in.fileFinishCallback = [this](const structs::Path&, const structs::Path& rel) {
      std::lock_guard lk(mu);
      finished.push_back(rel.String());
    };
    // The handler is called for successes too, with an empty error. The length of the list thus
    // counts reports, not failures.
    in.errorHandle = [this](const Error& e) {
      std::lock_guard lk(mu);
      errors.push_back(e);
    };
    return in;
  }

  // Tests look at calls and events straight after this returns, so they rely on Run coming back
  // only when the jobs have ended. The propagator is returned for its failure counters.
  std::shared_ptr<Propagator> run(std::vector<OrvaneItem> items) {
    auto p = newPropagator(input(std::move(items)), ops);
    p->Run();
    return p;
  }

  // One job on its own, as the propagator makes it.
  std::shared_ptr<syncItemJobImpl> job(OrvaneItem i, std::shared_ptr<jobOperations> operations = nullptr) {
    syncItemJobInput in;
    in.ctx = ctx;
    in.mergeEngine = &engine;
    in.folderHelper = view;
    in.remoteFs = remote;
    in.eventSender = &events;
    // A job made here has no finish callback and an error handler that drops its argument, so the
    // fixture's lists of finished paths and errors stay empty for it. Its outcome is read from the
    // job itself or from the store.
    in.propagator = &nullProp;
    in.operations = operations ? std::move(operations) : ops;
    in.errorHandle = [](const Error&) {};
    in.item = std::move(i);
    return newSyncItemJob(std::move(in));
  }

  // Gives a lone job the parent it would have in a pass, which lends its id to a new entry that
  // has no ParentFileID. SetParent takes a bare pointer, so the caller has to hold the returned
  // pointer for as long as the child runs.
  std::shared_ptr<syncItemJobImpl> rootJob() {
    auto r = dir("", ins::none, structs::DirectionNone);
    r.FileID = kRootId;
    return job(r);
  }

  lines dirty() {
    lines out;
    auto all = store->GetAllDirtyRecords();
    for (const auto& p : *all) out.push_back(p.String());
    return out;
  }
  // Gives each field that the record check looks at (id, version, remote time, inode) a usable
  // value. The parent id is the root's even for a nested path such as "d/f"; the helper that lists
  // records finds nesting by path, not by this id.
  structs::DbFileInfo record(int64_t id, const std::string& path, structs::FileType type = structs::FileTypeFile) {
    structs::DbFileInfo r;
    r.FileType = type;
    r.Path = NewPath(path);
    r.FileID = id;
    r.ParentFileID = kRootId;
    r.VersionID = 1;
    r.RemoteModTime = 1600000000;
    r.Inode = 9;
    return r;
  }
  // An assertion in a helper returns from the helper alone: a record that can't be stored marks
  // the test as failed, but the calling test goes on.
  void seed(std::initializer_list<structs::DbFileInfo> records) {
    for (const auto& r : records) ASSERT_FALSE(store->SetRecord(r));
  }
  // Every record as "path#id", in path order.
  lines records(const std::string& dirPath = "") {
    lines out;
    auto list = store->GetFileList(NewPath(dirPath));
    for (const auto& r : *list) {
      // A record that belongs to a conflict gets its partner's name appended: id 22 at "k" with
      // the copy "k (copy)" becomes "k#22 ~k (copy)".
      out.push_back(r.Path.String() + "#" + std::to_string(r.FileID) + (r.Conflict.empty() ? "" : " ~" + r.Conflict));
      // The walk goes down only through records stored as directories. A nested record shows up
      // only if its directory has a record as well, which is why cases with "d/f" also seed "d".
      if (r.IsDir()) {
        auto below = records(r.Path.String());
        out.insert(out.end(), below.begin(), below.end());
      }
    }
    return out;
  }

  // Declared first and so destroyed last: the store and the view, whose files lie under this
  // directory, are gone before it is.
  testutil::tempDir tmp;
  std::string root;
  std::shared_ptr<FakeRemoteFs> remote;
  std::shared_ptr<MetadataDb> store;
  // Lives as long as the test, so sync logs and clearings of the failure log add up over all
  // passes in it. Tests with several passes compare against a count taken earlier or against the
  // sum.
  std::shared_ptr<testutil::memCommonDb> common = std::make_shared<testutil::memCommonDb>();
  std::shared_ptr<folderHelperImpl> view;
  testutil::eventRecorder events;
  recordingEngine engine;
  nullPropagator nullProp;
  // Table-driven tests put a fresh object here for each case, so that the logged calls start empty
  // and no failure or hook carries over.
  std::shared_ptr<stubOperations> ops = std::make_shared<stubOperations>();
  Context ctx = Background();
  // Guards the two lists below, which the callbacks fill from job threads.
  std::mutex mu;
  lines finished;
  std::vector<Error> errors;
};

// The position of the first call on `path`, or -1.
int positionOf(const lines& calls, const std::string& path) {
  for (size_t i = 0; i < calls.size(); ++i) {
    // The path is what follows the first space: "mkdir-remote a/c" gives "a/c", and a path that
    // itself contains spaces stays whole. Without a space, find returns npos, npos + 1 wraps to 0
    // and the whole text is compared.
    if (calls[i].substr(calls[i].find(' ') + 1) == path) return static_cast<int>(i);
  }
  return -1;
}

// With nobody listening no per-file event is built or sent; what the jobs
// store (the sync log) is kept all the same.
TEST_F(PropagatorTest, NoFileEventsWhileNobodyListens) {
  for (bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "listened to" : "nobody listens");
    events.clear();
    events.wanted = wanted;
    // The common database outlives the loop's passes, so growth is measured from here rather than
    // from zero.
    const size_t logs = common->syncLogs().size();
    ops = std::make_shared<stubOperations>();
    run({dir("a", ins::add, up), item("a/b", ins::add, up), item("c", ins::add, up)});
    size_t perFile = 0;
    // Both kinds of per-file event are counted together: the file message and the sync-log notice.
    // Other events may still be sent when nobody listens.
    for (const Event& e : events.events()) {
      if (e.EventType == EventFileMessage || e.EventType == EventSyncLog) ++perFile;
    }
    EXPECT_EQ(perFile > 0, wanted);
    EXPECT_EQ(finished.size() > 0, true);
    EXPECT_GT(common->syncLogs().size(), logs);
  }
}

// Siblings run in parallel, so their order differs from run to run. Each case therefore compares
// the sorted set of calls, then only those pairs whose order is fixed, and finally the tail made
// up of the deferred jobs, which run one after another in a set order.
TEST_F(PropagatorTest, JobTreeRunsParentsFirstAndDefersRemovals) {
  struct testCase {
    std::string name;
    std::vector<OrvaneItem> items;
    std::map<std::string, Error> failures;
    lines ran;                                         // every call, sorted
    std::vector<std::pair<std::string, std::string>> order;  // (before, after)
    lines last;                                        // the final calls, in this order
    int64_t failed;
    // Jobs that ended and sent a message. This is smaller than the total when a failed directory
    // keeps its subtree from running: "a" fails, "a/b", "a/c" and "a/c/d" never start, so only "a"
    // and "a-b" report and the last message begins "[ 2/5 ]".
    size_t fileMessages;
    // Entries that count as work, which can be fewer than the items passed in. A directory without
    // a change is not counted, nor is "d/x", which goes away with the removal of its directory
    // "d": six items there make a total of five.
    int total;
  };
  const Error boom("boom");
  auto noneDir = dir("n", ins::none, structs::DirectionNone);
  // The child below is new and has no parent id of its own, so this unchanged directory has to
  // supply one.
  noneDir.FileID = 70;
  // The items are deliberately out of order, and "a-b" is among them because '-' sorts before '/':
  // in plain text order it falls between "a" and "a/b". Building the tree must not take entries
  // that follow a directory's name for its children, nor stop at the first one that isn't.
  std::vector<testCase> cases = {
      {"nested tree; a/b under a, a-b under the root",
       {item("a-b", ins::add, up), item("a/c/d", ins::add, up), dir("a", ins::add, up), item("a/b", ins::add, up),
        dir("a/c", ins::add, up)},
       {},
       // A directory whose entries ran is looked at again when it closes.
       {"mkdir-remote a", "mkdir-remote a/c", "query a", "query a/c", "upload a-b", "upload a/b", "upload a/c/d"},
       {{"a", "a/b"}, {"a", "a/c"}, {"a/c", "a/c/d"}},
       {},
       0,
       5,
       5},
      {"a failed directory runs none of its subtree",
       {dir("a", ins::add, up), item("a/b", ins::add, up), dir("a/c", ins::add, up), item("a/c/d", ins::add, up),
        item("a-b", ins::add, up)},
       {{"a", boom}},
       {"mkdir-remote a", "upload a-b"},
       {},
       {},
       1,
       2,
       5},
      {"removals of directories and type changes of files wait, in path order",
       {dir("d", ins::del, down), item("d/x", ins::del, down), item("f", ins::changeType, down),
        dir("e", ins::changeType, down), item("e/y", ins::add, down), item("g", ins::add, up)},
       {},
       {"download e/y", "download f", "mkdir-local e", "query e", "remove-local d", "upload g"},
       {{"e", "e/y"}},
       {"remove-local d", "download f"},
       0,
       5,
       5},
      {"entries without a change still carry their children",
       {noneDir, item("n/z", ins::add, up)},
       {},
       {"query n", "upload n/z"},
       {},
       {},
       0,
       1,
       1},
      {"nothing to do", {}, {}, {}, {}, {}, 0, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops = std::make_shared<stubOperations>();
    ops->failures = c.failures;
    // Events are not cleared between cases; this position separates the messages of this pass from
    // the earlier ones.
    const size_t before = events.events().size();
    auto p = run(c.items);
    const auto all = events.events();
    std::vector<Event> messages;
    for (size_t k = before; k < all.size(); ++k) {
      if (all[k].EventType == EventFileMessage) messages.push_back(all[k]);
    }
    lines calls;  // the jobs' own operations, without the closing look
    for (const auto& call : ops->calls()) {
      if (call.rfind("query ", 0) != 0) calls.push_back(call);
    }
    lines sorted = ops->calls();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.ran);
    // Positions are looked up in the list without the queries, so the first hit for a directory is
    // the operation that creates it and not the later look at it.
    for (const auto& [before, after] : c.order) {
      EXPECT_LT(positionOf(calls, before), positionOf(calls, after)) << before << " before " << after;
    }
    // Stops before the iterator arithmetic below would step in front of the beginning of the list.
    ASSERT_GE(calls.size(), c.last.size());
    EXPECT_EQ(lines(calls.end() - c.last.size(), calls.end()), c.last);
    EXPECT_EQ(p->GetFailTaskNum(), c.failed);
    ASSERT_EQ(messages.size(), c.fileMessages);
    if (!messages.empty()) {
      // The last job to end reports how many ended.
      const std::string counts = "[ " + std::to_string(c.fileMessages) + "/" + std::to_string(c.total) + " ]";
      // Searching backwards from position 0 can match only at the very start, so this tests for a
      // prefix; the rest of the message names whichever job happened to end last.
      EXPECT_EQ(messages.back().Detail["Message"].get<std::string>().rfind(counts, 0), 0u)
          << messages.back().Detail.dump();
    }
  }
  // One clearing for each of the five passes, including the one that had nothing to do.
  EXPECT_EQ(common->failLogClears(), 5);
}

TEST_F(PropagatorTest, JobEndMessageHasItsFieldsInOrder) {
  // The message text is the default language's, whatever an earlier test set.
  i18n::SetLang("zh-CN");
  run({item("up.txt", ins::add, up)});
  auto messages = events.ofType(EventFileMessage);
  ASSERT_EQ(messages.size(), 1u);
  // The dumped text is compared, not single fields, so the order of the keys is checked along with
  // their values. The root path goes into the expected text as it is, which requires a temporary
  // path without characters that JSON would escape. The root job is left out of "[ 1/1 ]".
  EXPECT_EQ(messages[0].Detail.dump(),
            R"({"LocalRootPath":")" + root +
                R"(","Message":"[ 1/1 ] 成功 -- up.txt","Progress":100,"FolderUploadSpeed":0,"FolderDownloadSpeed":0,)"
                R"("FileDetail":{"Filename":"up.txt","Speed":0,"SpeedType":"","Progress":100}})");
}

TEST_F(PropagatorTest, ProgressAndSpeedCounters) {
  // The checks of the counters compare identity: one counter is shared by all transfers in a
  // direction, and a direction that is none or empty falls to the download counter.
  auto p = newPropagator(input({item("a", ins::add, down), item("b", ins::add, up)}), ops);
  EXPECT_EQ(p->SpeedCounter(up), p->SpeedCounter(up));
  EXPECT_NE(p->SpeedCounter(up), p->SpeedCounter(down));
  EXPECT_EQ(p->SpeedCounter(structs::DirectionNone), p->SpeedCounter(down));
  EXPECT_EQ(p->SpeedCounter(structs::Direction{}), p->SpeedCounter(down));
  p->Run();
  p->Progress("a", down, 50, 2048);
  auto messages = events.ofType(EventFileMessage);
  // Two messages come from the ends of the jobs and the third from the direct progress report made
  // after the pass.
  ASSERT_EQ(messages.size(), 3u);
  // Both jobs ended: the pass is complete, whatever bytes were reported.
  EXPECT_EQ(messages[2].Detail["Progress"], 100);
  EXPECT_EQ(messages[2].Detail["Message"].get<std::string>().rfind("[ 2/2 ] a -- ", 0), 0u);
  EXPECT_EQ(messages[2].Detail["FileDetail"]["SpeedType"], "download");
}

// The overall percent of the "file-message" events of a pass whose jobs
// take turns in the order given; each transfer reports its item's bytes in
// two halves. A report is made before the bytes it announces are counted.
TEST_F(PropagatorTest, OverallProgressCountsWhatThePassTransfers) {
  auto sized = [](OrvaneItem i, int64_t size, int64_t id = 0) {
    i.Size = size;
    i.FileID = id;
    return i;
  };
  // The local edit goes up (5 bytes), the service's version is fetched as
  // a copy (800 kB), decided when the job runs.
  auto conflict = sized(item("c", ins::update, up), 5, 40);
  conflict.ConflictInstruction = ins::rename;
  conflict.ConflictFile = "c(文件冲突-2024-01-31_13_05_09)";
  struct testCase {
    std::string name;
    std::vector<OrvaneItem> items;
    lines turns;
    // One value for each file message. First case: 10 + 20 + 5 = 35 bytes are planned. The upload
    // reports 0, then 5/35 = 14, and ends at 10/35 = 28; the download reports 28 and 57 and ends
    // at 30/35 = 85. Planning the copy lifts the total to 800035, where the quotient would fall to
    // 0, so 85 is held over the four reports of the conflict until it ends at 100. The deletion
    // repeats 100.
    std::vector<int> overall;
  };
  // Without any bytes the percent follows the jobs: one of two deletions is 50. In the
  // failed-folder case 20 bytes are planned, and the 10 of "f/big" count as settled once "f"
  // fails, hence 50; the upload of "u" then reports 50 and 15/20 = 75 and ends at 100.
  const std::vector<testCase> cases = {
      // The copy joins the total when it is planned: the percent holds until
      // the bytes catch up. The deletion moves none.
      {"upload, download, conflict and deletion",
       {sized(item("u", ins::add, up), 10), sized(item("d", ins::add, down), 20), conflict,
        sized(item("x", ins::del, down), 3000000, 41)},
       {"u", "d", "c", "x"},
       {0, 14, 28, 28, 57, 85, 85, 85, 85, 85, 100, 100}},
      {"deletions only",
       {sized(item("a", ins::del, down), 100, 1), sized(item("b", ins::del, up), 100, 2)},
       {"a", "b"},
       {50, 100}},
      {"a failed folder's entries never run",
       {dir("f", ins::add, up), sized(item("f/big", ins::add, up), 10), sized(item("u", ins::add, up), 10)},
       {"f", "u"},
       {50, 50, 75, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    ops = std::make_shared<stubOperations>();
    // Set for all cases, but only the last one has an item with this path.
    ops->failures["f"] = Error("refused");
    ops->hook = [&](const std::string& op, syncItemJobImpl& j) {
      const std::string path = j.item().FilePath.String();
      const auto turn = static_cast<size_t>(std::find(c.turns.begin(), c.turns.end(), path) - c.turns.begin());
      // Holds the job back until exactly as many jobs have ended as stand before it in the list of
      // turns, which makes the sequence of percents repeatable. Each waiting job occupies a
      // worker; four items at most stay below the limit of eight, so the one whose turn it is can
      // always run.
      events.waitUntil([&](const std::vector<Event>& all) {
        size_t ended = 0;
        for (const auto& e : all) {
          // A message for the end of a job has an empty SpeedType, while a report from a running
          // transfer names its direction. Only the former advance the turn.
          ended += e.EventType == EventFileMessage && e.Detail["FileDetail"]["SpeedType"] == "";
        }
        return ended == turn;
      });
      auto transfer = [&](const structs::Direction& d, int64_t size) {
        auto bar = newTransferProgress(j, d);
        bar->Update(size, size / 2, size / 2);
        // The last argument is the step since the previous report, and the steps must add up to
        // the size. With the odd size 5 the halves are 2 and 3.
        bar->Update(size, size, size - size / 2);
      };
      // The extra bytes have to join the total before the job's first transfer report; the job's
      // own 5 bytes were counted when the pass was set up.
      if (path == "c") j.propagator()->PlanTransfer(j.progressOwner(), 800000);
      if (op == "upload") transfer(up, j.item().Size);
      if (op == "download") transfer(down, j.item().Size);
      if (path == "c") transfer(down, 800000);
    };
    run(c.items);
    std::vector<int> overall;
    for (const auto& m : events.ofType(EventFileMessage)) overall.push_back(m.Detail["Progress"].get<int>());
    EXPECT_EQ(overall, c.overall);
  }
}

// Two of three jobs fail, but only the missing permission puts its path on the blacklist at the
// first attempt. The ordinary error would need three attempts, so it adds to the first counter and
// not to the second.
TEST_F(PropagatorTest, FailedJobsThatEndedOnTheBlacklistAreCounted) {
  ops->failures["refused"] = fakeremote::MakeError(fakeremote::ErrKind::NoPermission, "upload");
  ops->failures["failed"] = Error("disk says no");
  auto p = run({item("refused", ins::add, up), item("failed", ins::add, up), item("fine", ins::add, up)});
  EXPECT_EQ(p->GetFailTaskNum(), 2);
  EXPECT_EQ(p->GetBlacklistedFailNum(), 1);
}

TEST_F(PropagatorTest, AtMostEightJobsAtOnce) {
  std::vector<OrvaneItem> items;
  // Starting the numbers at 100 keeps the names equally long, so their text order matches their
  // numeric order.
  for (int i = 0; i < 40; ++i) items.push_back(item("f" + std::to_string(100 + i), ins::add, up));
  // The first eight calls wait for one another: eight must run together.
  std::latch together(8);
  std::atomic<int> n{0};
  ops->hook = [&](const std::string&, syncItemJobImpl&) {
    // A latch may be counted down only as often as it was set up for, so calls after the eighth
    // pass by. With fewer than eight workers the first calls would wait forever; the peak checked
    // below shows that there are not more.
    if (n.fetch_add(1) < 8) together.arrive_and_wait();
  };
  run(items);
  EXPECT_EQ(ops->calls().size(), 40u);
  EXPECT_EQ(ops->maxInFlight(), 8);
}

TEST_F(PropagatorTest, CancelStartsNothingNewAndFinalizesWhatStarted) {
  auto [c, cancel] = WithCancel(Background());
  // The context is copied into the propagator's input, so it has to be replaced before the pass is
  // made.
  ctx = c;
  ops->hook = [cancel = cancel](const std::string&, syncItemJobImpl& j) {
    // Cancels from inside the operation of "a", while that job is running. Its child and the
    // deferred removal of "z" have not started by then and are left out.
    if (j.item().FilePath.String() == "a") cancel();
  };
  run({dir("a", ins::add, up), item("a/b", ins::add, up), dir("z", ins::del, down)});
  EXPECT_EQ(ops->calls(), lines{"mkdir-remote a"});
  // The root and "a" both started and both were finalized.
  std::lock_guard lk(mu);
  // Sorting makes the comparison independent of the order of finalizing; the root's empty path
  // comes first.
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (lines{"", "a"}));
}

// "D" is to be removed locally while "E/x", with the same id 50, still has to be downloaded. The
// removal is dropped from this pass and its dirty mark kept, so a later pass can take it up. "f"
// is put off as well, but the id 60 belongs to it alone and it runs.
TEST_F(PropagatorTest, DeferredRemovalOfAnIdADownloadNeedsWaits) {
  auto d = dir("D", ins::del, down);
  d.FileID = 50;
  auto moved = item("E/x", ins::add, down);
  moved.FileID = 50;
  auto changed = item("f", ins::changeType, down);  // a download of its own id
  changed.FileID = 60;
  auto p = run({d, moved, changed});
  lines calls = ops->calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (lines{"download E/x", "download f"}));
  EXPECT_EQ(dirty(), lines{"D"});
  auto messages = events.ofType(EventFileMessage);
  // The removal left out is taken off the total too: three items, yet the count ends at two of
  // two.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.back().Detail["Message"].get<std::string>().substr(0, 7), "[ 2/2 ]");
}

TEST_F(PropagatorTest, NewEntryWithoutParentIdFails) {
  auto parent = job(dir("p", ins::none, structs::DirectionNone));  // no id
  auto child = job(item("p/c", ins::add, up));
  // Only the link between the two jobs is needed. The parent is not run, since the child reads the
  // id straight from the parent's item.
  parent->AppendSubJob(child);
  child->Run();
  EXPECT_FALSE(child->SelfSuccess());
  EXPECT_NE(child->GetTask().Err.Message().find("ParentPathID"), std::string::npos);
  // The missing id is noticed before any operation starts, yet the entry is marked dirty like any
  // other failure.
  EXPECT_TRUE(ops->calls().empty());
  EXPECT_EQ(dirty(), lines{"p/c"});
  // With the parent's id it is taken over.
  auto withId = dir("q", ins::none, structs::DirectionNone);
  withId.FileID = 321;
  auto parent2 = job(withId);
  auto child2 = job(item("q/c", ins::add, up));
  parent2->AppendSubJob(child2);
  child2->Run();
  EXPECT_TRUE(child2->SelfSuccess());
  EXPECT_EQ(child2->GetTask().ParentFileID, 321);
}

TEST_F(PropagatorTest, RootJobLeavesNoTrace) {
  run({item("only", ins::add, up)});
  std::lock_guard lk(mu);
  EXPECT_EQ(errors.size(), 1u) << "one report per job, none for the root";
  EXPECT_FALSE(errors[0]);
  EXPECT_EQ(common->syncLogs().size(), 1u);
  EXPECT_FALSE(store->GetJob(NewPath(""))->IsValid());
  // The item came without an id, so 5000 is the number the stub operation filled in. The root adds
  // no record of its own.
  EXPECT_EQ(records(), lines{"only#5000"});
}

TEST_F(PropagatorTest, DirectoryDirtyMarkOutlivesItsEntriesUnlessAllWentWell) {
  struct testCase {
    std::string name;
    bool childFails;
    bool remoteChanges;  // while the entries ran
    lines dirtyAfter;
  };
  std::vector<testCase> cases = {
      {"every entry went well", false, false, {}},
      {"an entry failed", true, false, {"d", "d/c"}},
      {"the directory changed on the service meanwhile", false, true, {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops = std::make_shared<stubOperations>();
    if (c.childFails) ops->failures["d/c"] = Error("no");
    ops->hook = [&](const std::string& op, syncItemJobImpl& j) {
      // A directory update going up queries once when it runs and once more when it closes. Moving
      // the time on at each query makes the closing look find a later time than the earlier one,
      // as if somebody had changed the directory meanwhile.
      if (op == "query" && c.remoteChanges) j.item().RemoteModTime += 10;
    };
    // Removes what the previous case left behind, since all cases share one store.
    for (const auto& p : dirty()) ASSERT_FALSE(store->DelProcessingDirtyRecord(NewPath(p)));
    // The pass took up the marks it found.
    for (const auto* p : {"d", "d/c"}) {
      ASSERT_FALSE(store->SetDirtyRecord(NewPath(p)));
      // Puts the marks into the state they have while a pass works on them. The test is about
      // whether such a mark is removed or kept at the end, and a mark that was merely set would
      // not show that.
      ASSERT_FALSE(store->MarkDirtyRecordProcessing(NewPath(p)));
    }
    auto d = dir("d", ins::update, up);
    d.FileID = 80;
    d.RemoteModTime = 1650000000;
    run({d, item("d/c", ins::add, up)});
    EXPECT_EQ(dirty(), c.dirtyAfter);
  }
}

TEST_F(PropagatorTest, SecondRunStoresAgainAndSecondFinalizeDoesNothing) {
  auto parent = rootJob();
  auto j = job(item("f", ins::add, up));
  j->SetParent(parent.get());
  j->Run();
  // The item has already succeeded, so its operation is not repeated: one upload is logged for two
  // runs. The log entry is likewise written once, and the explicit Finalize adds nothing to it.
  j->Run();
  j->Finalize();
  EXPECT_EQ(ops->calls(), lines{"upload f"});
  EXPECT_EQ(common->syncLogs().size(), 1u);
  EXPECT_EQ(j->status(), SyncItemJobStatusFinished);
}

TEST_F(PropagatorTest, DispatchByInstructionDirectionAndType) {
  // A value that is neither the file nor the directory type, used to reach the error for
  // unsupported types in each branch.
  const structs::FileType other = 2;
  struct testCase {
    OrvaneItem item;
    lines calls;
    std::string error;  // empty: succeeded
  };
  // Takes the item by value and returns the changed copy, so the helpers can be nested inside one
  // row of the table.
  auto with = [](OrvaneItem i, std::function<void(OrvaneItem&)> f) {
    f(i);
    return i;
  };
  auto second = [&](OrvaneItem i, structs::SecondInstruction s2) {
    return with(std::move(i), [&](OrvaneItem& x) { x.SecondInstruction = s2; });
  };
  auto conflictOf = [&](OrvaneItem i, structs::Instruction c) {
    return with(std::move(i), [&](OrvaneItem& x) {
      x.ConflictInstruction = c;
      x.ConflictFile = "x (copy)";
    });
  };
  auto renamed = [&](OrvaneItem i, std::string target) {
    return with(std::move(i), [&](OrvaneItem& x) { x.RenameTarget = NewPath(target); });
  };
  const structs::Direction sideways{"sideways"};
  // An unchanged entry succeeds whatever its direction and type, without a call. A rename that
  // worked goes on to its second instruction, so encryption follows the move. A conflict puts
  // preparation and cleanup around the transfer; with an unsupported type it fails after the
  // preparation and no cleanup follows. When the conflict instruction is a metadata update, only
  // the mark is set.
  std::vector<testCase> cases = {
      {item("x", ins::none, sideways, other), {}, ""},
      {item("x", ins::add, up), {"upload x"}, ""},
      {dir("x", ins::add, up), {"mkdir-remote x"}, ""},
      {item("x", ins::add, down), {"download x"}, ""},
      {dir("x", ins::add, down), {"mkdir-local x"}, ""},
      {item("x", ins::add, up, other), {}, "新增上传文件,未支持的文件类型: 2"},
      {item("x", ins::add, sideways), {}, "新增上传文件,未支持的操作方向: sideways"},
      {item("x", ins::update, up), {"upload x"}, ""},
      // A directory brought up to date is looked at again when it closes.
      {dir("x", ins::update, up), {"query x", "query x"}, ""},
      {item("x", ins::update, down), {"download x"}, ""},
      {with(dir("x", ins::update, down),
            [](OrvaneItem& x) {
              // A directory update coming down starts with no operation that could fill in these
              // fields, and the record can't be stored without them, so the item brings them
              // along. The single query is the look at closing.
              x.FileID = 4;
              x.ParentFileID = kRootId;
              x.RemoteModTime = 1650000000;
              x.Inode = 8;
            }),
       {"query x"},
       ""},
      {item("x", ins::update, down, other), {}, "更新文件,未支持的文件类型: 2"},
      {item("x", ins::update, sideways), {}, "更新文件,未支持的操作: sideways"},
      {renamed(item("x", ins::rename, up), "y"), {"move-remote x"}, ""},
      {second(renamed(dir("x", ins::rename, down), "y"), structs::SecondInstructionEncrypt),
       {"move-local x", "encrypt x"}, ""},
      {renamed(item("x", ins::rename, up, other), "y"), {}, "云端重命名文件,未支持的文件类型: 2"},
      {renamed(item("x", ins::rename, down, other), "y"), {}, "本地重命名文件,未支持的文件类型: 2"},
      {renamed(item("x", ins::rename, sideways), "y"), {}, "本地重命名文件,未支持的操作方向: sideways"},
      {item("x", ins::del, up), {"remove-remote x"}, ""},
      {dir("x", ins::del, down), {"remove-local x"}, ""},
      {item("x", ins::del, up, other), {}, "删除云端文件,未支持的文件类型: 2"},
      {item("x", ins::del, down, other), {}, "删除本地文件,未支持的文件类型: 2"},
      {item("x", ins::del, sideways), {}, "删除文件,未支持的操作方向: sideways"},
      {item("x", ins::changeType, up), {"upload x"}, ""},
      {dir("x", ins::changeType, up), {"mkdir-remote x"}, ""},
      {item("x", ins::changeType, down), {"download x"}, ""},
      {dir("x", ins::changeType, down), {"mkdir-local x"}, ""},
      {item("x", ins::changeType, up, other), {}, "改变云端文件类型,未支持的文件类型: 2"},
      {item("x", ins::changeType, down, other), {}, "改变本地文件类型,未支持的文件类型: 2"},
      {item("x", ins::changeType, sideways), {}, "改变文件类型,未支持的操作方向: sideways"},
      {second(item("x", ins::meta, up), structs::SecondInstructionEncrypt), {"encrypt x"}, ""},
      {second(item("x", ins::meta, up), structs::SecondInstructionDecrypt), {"decrypt x"}, ""},
      {item("x", ins::meta, up), {"mark x"}, ""},
      {conflictOf(item("x", ins::conflict, down), ins::add),
       {"conflict-prepare x", "download x", "conflict-cleanup x"}, ""},
      {conflictOf(dir("x", ins::conflict, down), ins::update),
       {"conflict-prepare x", "mkdir-local x", "conflict-cleanup x"}, ""},
      {conflictOf(item("x", ins::conflict, down, other), ins::add), {"conflict-prepare x"},
       "新增冲突文件,未支持的文件类型: 2"},
      {conflictOf(item("x", ins::conflict, up), ins::meta), {"mark x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.Instruction.String() + "/" + c.item.Direction.String() + "/" +
                 std::to_string(c.item.FileType) + " " + c.item.SecondInstruction.String() + " " +
                 c.item.ConflictInstruction.String());
    ops = std::make_shared<stubOperations>();
    auto parent = rootJob();
    auto j = job(c.item);
    j->SetParent(parent.get());
    j->Run();
    EXPECT_EQ(ops->calls(), c.calls);
    EXPECT_EQ(j->GetTask().Err ? j->GetTask().Err.Message() : "", c.error);
    EXPECT_EQ(j->SelfSuccess(), c.error.empty());
  }
  // A failed conflict preparation stops before the download; a failed
  // move is not followed by encryption.
  ops = std::make_shared<stubOperations>();
  // Failures are keyed by path and not by operation, so this one hits whichever call on "x" comes
  // first: the preparation in one job and the move in the other.
  ops->failures["x"] = Error("busy");
  for (const auto& i : {conflictOf(item("x", ins::conflict, down), ins::add),
                        second(renamed(item("x", ins::rename, up), "y"), structs::SecondInstructionEncrypt)}) {
    auto parent = rootJob();
    auto j = job(i);
    j->SetParent(parent.get());
    j->Run();
  }
  EXPECT_EQ(ops->calls(), (lines{"conflict-prepare x", "move-remote x"}));
  // A rename coming down marks both paths as the engine's own first.
  std::lock_guard lk(engine.mu);
  // The list covers all jobs of this test. The rename going up, the rename of an unsupported type
  // and the other instructions have therefore added nothing.
  EXPECT_EQ(engine.touched, (lines{"x", "y"}));
}

// ---- records ----

TEST_F(PropagatorTest, StoredRecordByInstruction) {
  struct testCase {
    std::string name;
    OrvaneItem item;
    std::vector<structs::DbFileInfo> before;
    lines after;
    lines dirtyAfter;
    int rescans;
    structs::ConflictResolver resolver = {};
  };
  auto withConflict = [](OrvaneItem i, std::string copy) {
    // The name is a bare one, taken to lie beside the entry: "f (copy)" on "d/f" means the record
    // at "d/f (copy)".
    i.ConflictFile = std::move(copy);
    return i;
  };
  auto renamed = [](OrvaneItem i, std::string target) {
    i.RenameTarget = NewPath(target);
    return i;
  };
  auto withOrigin = [](OrvaneItem i, std::string origin) {
    i.OriginPath = NewPath(origin);
    return i;
  };
  auto withId = [](OrvaneItem i, int64_t id) {
    i.FileID = id;
    return i;
  };
  // What discovery knows of an entry that is synced on both sides.
  auto known = [](OrvaneItem i) {
    // 40 is the id of the directory "new" in the case that uses this. There FilePath and
    // RenameTarget are both "new/f" and only OriginPath still says "old/f", which tells the job
    // where the old record lies.
    i.ParentFileID = 40;
    i.VersionID = 3;
    i.RemoteModTime = 1650000000;
    i.Inode = 12;
    return i;
  };
  // In the last case "d/f (bob)" arrives with its partner "f" and is stored with that name, while
  // the existing record of "d/f" gets "f (bob)" in return. Under the resolver that renames the
  // local file the link is written on the single entry instead. A new pass is requested by the
  // new, updated and copied-aside entries, not by metadata, type changes, renames or removals.
  std::vector<testCase> cases = {
      {"new replaces the record and drops the conflict copy's",
       withConflict(withId(item("d/f", ins::add, up), 11), "f (copy)"),
       {record(10, "d", structs::FileTypeDirectory), record(11, "d/f"), record(12, "d/f (copy)")},
       {"d#10", "d/f#11"},
       {},
       1},
      {"update asks for another pass", withId(item("u", ins::update, down), 21), {record(21, "u")}, {"u#21"}, {}, 1},
      {"a copy of the local version names the entry it conflicts with",
       withConflict(withId(item("k", ins::conflict, down), 22), "k (copy)"),
       {record(22, "k")},
       {"k#22 ~k (copy)"},
       {},
       0,
       structs::ConflictResolverLocalFileAsConflictFile},
      {"update-metadata rewrites the record without another pass",
       withId(item("m", ins::meta, up), 20),
       {record(20, "m")},
       {"m#20"},
       {},
       0},
      {"a file that used to be a directory takes the old records along",
       withId(item("t", ins::changeType, down), 30),
       {record(29, "t", structs::FileTypeDirectory), record(31, "t/inner")},
       {"t#30"},
       {},
       1 - 1},
      {"a renamed directory: the old subtree goes, the directory is stored at its target",
       renamed(withId(dir("old", ins::rename, up), 40), "new"),
       {record(40, "old", structs::FileTypeDirectory), record(41, "old/f")},
       {"new#40"},
       {},
       0},
      {"an entry below a renamed directory only moves its record",
       known(renamed(withOrigin(withId(item("new/f", ins::rename, up), 41), "old/f"), "new/f")),
       {record(40, "new", structs::FileTypeDirectory), record(41, "old/f")},
       {"new#40", "new/f#41"},
       {},
       0},
      {"a removed directory takes its records along",
       withId(dir("gone", ins::del, down), 50),
       {record(50, "gone", structs::FileTypeDirectory), record(51, "gone/f"), record(52, "kept")},
       {"kept#52"},
       {},
       0},
      {"a remote version copied aside names its partner, and the partner names it",
       withConflict(withId(item("d/f (bob)", ins::conflict, down), 61), "f"),
       {record(10, "d", structs::FileTypeDirectory), record(60, "d/f")},
       {"d#10", "d/f#60 ~f (bob)", "d/f (bob)#61 ~f"},
       {},
       1,  // the local version that kept the name goes up in the next pass
       structs::ConflictResolverRemoteFileAsConflictFile},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and one engine, so records, dirty marks and the count of requested
    // passes are brought back to nothing before the next seeding.
    auto top = store->GetFileList(NewPath(""));
    for (const auto& r : *top) ASSERT_FALSE(store->DelRecord(r.Path, true));
    for (const auto& p : dirty()) ASSERT_FALSE(store->DelProcessingDirtyRecord(NewPath(p)));
    engine.rescans = 0;
    makeView(c.resolver);
    for (const auto& r : c.before) ASSERT_FALSE(store->SetRecord(r));
    // A conflict job chooses its operation by this second field, which the rows of the table leave
    // out.
    if (c.item.Instruction == ins::conflict) c.item.ConflictInstruction = ins::add;
    auto parent = rootJob();
    auto j = job(c.item);
    j->SetParent(parent.get());
    j->Run();
    ASSERT_TRUE(j->SelfSuccess()) << j->GetTask().Err.Message();
    EXPECT_EQ(records(), c.after);
    EXPECT_EQ(dirty(), c.dirtyAfter);
    EXPECT_EQ(engine.rescans.load(), c.rescans);
    // The retry record is kept under the final name, which for a rename is the target, so that is
    // where its absence has to be checked.
    EXPECT_FALSE(store->GetJob(NewPath(j->GetTask().GetFinalName().String()))->IsValid());
  }
}

TEST_F(PropagatorTest, RecordKeepsTheLocalTimesOfTheJob) {
  auto i = item("f", ins::add, down);
  // The two times differ only in their last three digits, 789 and 999, so a store that rounded or
  // shortened them would fail the comparison below.
  i.LocalTime = structs::LocalTimes{1700000000123456789, 1700000000123456999};
  auto j = job(i);
  auto parent = rootJob();
  j->SetParent(parent.get());
  j->Run();
  ASSERT_TRUE(j->SelfSuccess());
  auto stored = store->GetRecordByPath(NewPath("f"));
  ASSERT_TRUE(stored && stored->IsValid());
  EXPECT_EQ(stored->ExtraData.LocalTime, i.LocalTime);
}

TEST_F(PropagatorTest, RecordCheckFailsTheItemInsteadOfEndingTheProcess) {
  struct testCase {
    std::string name;
    std::function<void(syncItemJobImpl&)> spoil;
  };
  // Each row makes one field unusable and leaves the others valid, which ties the failure to that
  // field.
  std::vector<testCase> cases = {
      {"no file id", [](syncItemJobImpl& j) { j.item().FileID = -1; }},
      {"no version", [](syncItemJobImpl& j) { j.item().VersionID = -5; }},
      {"no remote time", [](syncItemJobImpl& j) { j.item().RemoteModTime = -1; }},
      {"no inode", [](syncItemJobImpl& j) { j.item().Inode = 0; }},
  };
  // The operation succeeds but leaves one field the record needs unusable.
  class spoiling final : public jobOperations {
   public:
    explicit spoiling(std::function<void(syncItemJobImpl&)> f) : f_(std::move(f)) {}
    void doCreateLocalDir(syncItemJobImpl& j) override { go(j); }
    void doCreateRemoteDir(syncItemJobImpl& j) override { go(j); }
    void doRemoveLocalFileOrDir(syncItemJobImpl& j) override { go(j); }
    void doRemoveRemoteFileOrDir(syncItemJobImpl& j) override { go(j); }
    void doRemoteMove(syncItemJobImpl& j) override { go(j); }
    void doLocalMove(syncItemJobImpl& j) override { go(j); }
    void doConflictPrepare(syncItemJobImpl& j) override { go(j); }
    void doConflictCleanup(syncItemJobImpl& j) override { go(j); }
    void doUploadFile(syncItemJobImpl& j) override { go(j); }
    void doDownloadFile(syncItemJobImpl& j) override { go(j); }
    void doQueryFileInfo(syncItemJobImpl& j) override { go(j); }
    void doLocalEncrypt(syncItemJobImpl& j) override { go(j); }
    void doLocalDecrypt(syncItemJobImpl& j) override { go(j); }
    void doEncryptMark(syncItemJobImpl& j) override { go(j); }

   private:
    void go(syncItemJobImpl& j) {
      auto& i = j.item();
      // All fields get valid values first and the case's function runs after them, so its one bad
      // value stays. Success is set last: the operation claims to have worked, and the failure can
      // only come from the check made before storing.
      i.FileID = 5;
      i.ParentFileID = kRootId;
      i.VersionID = 1;
      i.RemoteModTime = 1700000000;
      i.Inode = 3;
      f_(j);
      i.Success = true;
    }
    std::function<void(syncItemJobImpl&)> f_;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the vector is the index of the case. This works because the
    // loop variable is a reference into the vector, not a copy.
    const std::string path = "spoilt-" + std::to_string(&c - cases.data());
    auto bad = item(path, ins::add, down);
    bad.ParentFileID = kRootId;
    auto j = job(bad, std::make_shared<spoiling>(c.spoil));
    j->Run();
    EXPECT_FALSE(j->SelfSuccess());
    EXPECT_NE(j->GetTask().Err.Message().find("文件记录无效"), std::string::npos) << j->GetTask().Err.Message();
    EXPECT_FALSE(store->GetRecordByPath(NewPath(path))->IsValid());
    auto d = dirty();
    EXPECT_NE(std::find(d.begin(), d.end(), path), d.end());
    // The rejected record counts as a failed attempt like any other, with nothing stored and the
    // path left dirty.
    EXPECT_EQ(store->GetJob(NewPath(path))->TryCount, 1);
  }
}

// ---- retry record and blacklist ----

TEST_F(PropagatorTest, FailuresCountTowardsTheBlacklist) {
  struct testCase {
    std::string name;
    Error err;
    lines tries;  // after each pass: "try N" or "blacklist" or "none"
  };
  std::vector<testCase> cases = {
      {"an ordinary failure: third time blacklisted", Error("disk says no"), {"try 1", "try 2", "blacklist"}},
      {"a missing permission: at once", fakeremote::MakeError(fakeremote::ErrKind::NoPermission, "upload"),
       {"blacklist"}},
      {"the network: never", fakeremote::MakeError(fakeremote::ErrKind::Network, "upload"),
       {"try 1", "try 2", "try 3", "try 4"}},
      {"a cancellation: not a try", ErrContextCanceled, {"none", "none"}},
      {"a file that changed meanwhile: not a try", Error::Wrap(ErrLocalFileChanged, "path:x"), {"none", "none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own for each case keeps the attempts of one from adding to those of another in
    // the shared store.
    const std::string path = "f" + std::to_string(&c - cases.data());
    ops->failures[path] = c.err;
    for (const auto& expected : c.tries) {
      // Each attempt uses a new item and a new job, as separate passes would. What carries the
      // count from one to the next is the store alone.
      auto i = item(path, ins::add, up);
      i.ParentFileID = kRootId;
      auto j = job(i);
      j->Run();
      ASSERT_FALSE(j->SelfSuccess());
      auto stored = store->GetJob(NewPath(path));
      ASSERT_TRUE(stored);
      const bool listed = *store->IsInBlacklist(NewPath(path));
      // The blacklist is asked first, because a blacklisted path no longer has a valid retry
      // record and would otherwise read as "none".
      std::string got = listed ? "blacklist" : stored->IsValid() ? "try " + std::to_string(stored->TryCount) : "none";
      EXPECT_EQ(got, expected);
      if (listed) {
        auto page = store->GetBlackList(0, 100);
        ASSERT_TRUE(page);
        for (const auto& b : page->list) {
          if (b.Path == path) {
            EXPECT_EQ(b.Note, c.err.Message());
          }
        }
        EXPECT_FALSE(stored->IsValid());
      }
      // Holds for all causes, including those that are not counted: a cancelled job or a file that
      // changed also has to be picked up again.
      auto d = dirty();
      EXPECT_NE(std::find(d.begin(), d.end(), path), d.end());
    }
  }
  // Another instruction on a counted path starts again at 1.
  ops->failures["f0b"] = Error("x");
  // The two new-entry attempts bring the count to 1 and 2; the update is a different instruction,
  // so it starts over and the count read below is 1.
  for (auto instruction : {ins::add, ins::add, ins::update}) {
    auto i = item("f0b", instruction, up);
    i.ParentFileID = kRootId;
    job(i)->Run();
  }
  EXPECT_EQ(store->GetJob(NewPath("f0b"))->TryCount, 1);
  // A success clears the retry record and the blacklist entry.
  ops->failures.erase("f0b");
  auto ok = item("f0b", ins::update, up);
  job(ok)->Run();
  EXPECT_FALSE(store->GetJob(NewPath("f0b"))->IsValid());
}

TEST_F(PropagatorTest, FailedRenameLeavesBothPathsDirtyAndTheRecordInPlace) {
  seed({record(90, "from")});
  ops->failures["from"] = Error("moved away");
  auto i = item("from", ins::rename, up);
  i.RenameTarget = NewPath("to");
  i.FileID = 90;
  job(i)->Run();
  // A move that failed could have left the entry at either path, so both are marked for another
  // look, while the record stays at the old path. The attempt is counted under the target.
  EXPECT_EQ(dirty(), (lines{"from", "to"}));
  EXPECT_EQ(records(), lines{"from#90"});
  EXPECT_EQ(store->GetJob(NewPath("to"))->TryCount, 1);
}

// ---- sync log ----

TEST_F(PropagatorTest, SyncLogKindByInstruction) {
  struct testCase {
    OrvaneItem item;
    structs::EventType kind;  // 0: no entry
  };
  // An upload whose conflict is settled by renaming: the instruction still says new, so its kind
  // has to come from the conflict fields.
  auto aside = item("f", ins::add, up);
  aside.ConflictInstruction = ins::rename;
  aside.ConflictFile = "f (bob 2024)";
  // A type change is logged like a new entry of the same type and direction: 1 for a directory, 2
  // for a file going up. A file update coming down shares 3 with a new download, whereas a
  // directory update has its own 6. The upload with a copy set aside gives 7 although its
  // instruction alone would give 2.
  std::vector<testCase> cases = {
      {dir("a", ins::add, up), 1},         {item("a", ins::add, up), 2},
      {item("a", ins::add, down), 3},      {dir("a", ins::changeType, down), 1},
      {item("a", ins::changeType, up), 2}, {dir("a", ins::update, up), 6},
      {item("a", ins::update, down), 3},   {item("a", ins::rename, up), 4},
      {item("a", ins::del, down), 5},      {item("a", ins::conflict, down), 7},
      {item("a", ins::meta, up), -1},      {item("a", ins::none, up), 0},
      {aside, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.Instruction.String() + "/" + c.item.Direction.String());
    EXPECT_EQ(syncLogEventType(c.item), c.kind);
  }
}

TEST_F(PropagatorTest, SyncLogEntryAndEvent) {
  auto failing = item("d/up.bin", ins::add, up);
  // The directory "d" is passed in without an id, so the parent id is set here; it also appears as
  // ParentFileId in the expected event.
  failing.ParentFileID = 55;
  ops->failures["d/up.bin"] = Error("上传失败");
  auto conflicted = item("c (bob)", ins::conflict, down);
  conflicted.ConflictInstruction = ins::add;
  conflicted.ConflictFile = "c";
  auto aside = item("x", ins::add, up);
  aside.ConflictInstruction = ins::rename;
  aside.ConflictFile = "x (bob)";
  auto cancelled = item("gone", ins::add, up);
  ops->failures["gone"] = ErrContextCanceled;
  run({dir("d", ins::none, structs::DirectionNone), failing, conflicted, aside, item("m", ins::meta, up), cancelled});

  auto logs = common->syncLogs();
  std::map<std::string, structs::AutoBackupLog> byPath;
  for (const auto& l : logs) byPath[l.Path] = l;
  // Six items leave three entries: the unchanged directory, the metadata update and the cancelled
  // job are not logged. The failed upload is, with its error as the message.
  ASSERT_EQ(byPath.size(), 3u) << "no entry for update-metadata, none or a cancelled job";
  // The copy's name is added to the message only when the conflict is settled by a rename, as for
  // "x"; here the text ends after the blank.
  EXPECT_EQ(byPath["c (bob)"].Msg, "文件冲突 ");
  EXPECT_EQ(byPath["c (bob)"].EventType, 7);
  EXPECT_EQ(byPath["x"].EventType, 7);
  EXPECT_EQ(byPath["x"].Msg, "文件冲突 x (bob)");

  // The event carries the stored entry, its keys in order.
  const auto& entry = byPath["d/up.bin"];
  std::string sent;
  for (const auto& e : events.ofType(EventSyncLog)) {
    if (e.Detail["Path"] == "d/up.bin") sent = Json(Event{e.EventType, e.Detail}).dump();
  }
  // The id, the time and the file id vary, so they are taken from the stored entry, which also
  // proves that the event carries the same values. The folder id and the remote prefix are those
  // set in makeView.
  EXPECT_EQ(sent, R"({"EventType":"sync-log","Detail":{"FolderId":7,"ID":)" + std::to_string(entry.ID) +
                      R"(,"EventState":false,"CreatedAt":)" + std::to_string(entry.CreatedAt) +
                      R"(,"Path":"d/up.bin","Msg":"上传失败","SyncMode":0,"FileType":0,"EventType":2,"LocalAbsPath":")" +
                      root + R"(/d/up.bin","RemoteAbsPath":"/cloud/top/d/up.bin","FileId":)" +
                      std::to_string(entry.FileId) + R"(,"ParentFileId":55}})");
  EXPECT_GT(entry.ID, 0);
}

// ---- directory lock ----

TEST_F(PropagatorTest, OnlyTheTopMostNewDirectoryHoldsTheLock) {
  // Creates the local directory and locks it unless an ancestor holds a lock.
  ops->hook = [this](const std::string& op, syncItemJobImpl& j) {
    if (op != "mkdir-local") return;
    std::filesystem::create_directories(root + "/" + j.item().FilePath.String());
    // Runs while the directory's job is still open. For "a/b" and "a/b/c" the ancestor "a" already
    // holds a lock, so they take none.
    if (!j.isParentsLock()) j.lockDir();
  };
  std::map<std::string, bool> lockSeen;
  std::mutex seenMu;
  auto probe = [&](const std::string& op, syncItemJobImpl& j) {
    if (op != "upload") return;
    std::lock_guard lk(seenMu);
    // Or-ing keeps a sighting from any upload, and the index operator starts a missing key at
    // false. The lock is recognised by its marker file inside the directory.
    for (auto d : {"a", "a/b", "a/b/c"}) lockSeen[d] |= std::filesystem::exists(root + "/" + d + "/.__lock__");
  };
  // A copy, because the hook is replaced on the next line; calling it through the stub object
  // there would make it call itself without end.
  auto mkdirHook = ops->hook;
  ops->hook = [&](const std::string& op, syncItemJobImpl& j) {
    mkdirHook(op, j);
    probe(op, j);
  };
  // The file goes up, against the direction of its directories, just to give the probe an upload
  // to fire on. It runs after all three directories exist and before any of them is closed, the
  // moment at which the lock must be in place; after the pass it is gone.
  run({dir("a", ins::add, down), dir("a/b", ins::add, down), dir("a/b/c", ins::add, down),
       item("a/b/c/f", ins::add, up)});
  EXPECT_TRUE(lockSeen["a"]);
  EXPECT_FALSE(lockSeen["a/b"]);
  EXPECT_FALSE(lockSeen["a/b/c"]);
  EXPECT_FALSE(std::filesystem::exists(root + "/a/.__lock__"));
}

}  // namespace
}  // namespace orvane::sync
