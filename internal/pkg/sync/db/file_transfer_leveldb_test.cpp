/*
 * Checks the transfer task store from its key bytes up to crash behaviour, against real LevelDB
 * files. A created task has a full record under "unfinished" and a small reference under
 * "pending"; marking it running moves the reference, and a result either turns the record into a
 * success entry plus a log entry or leaves it unfinished as paused or failed. The fixture keeps
 * one open database per test, and its helpers drive tasks through these steps by id. Key-level
 * checks close the database, dump its files with a separate reader and open it again, so they see
 * what was stored and not what is held in memory. The damage tests write broken entries through
 * the raw engine, and the fault tests make appends fail, reopen the files and compare what is
 * left.
 */
#include "internal/pkg/sync/db/file_transfer_leveldb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>

#include "internal/pkg/sync/db/db_test_util.h"

namespace orvane::sync::db {
namespace {

using structs::DirectionDown;
using structs::DirectionUp;
using testutil::DumpWithStockReader;
using testutil::FaultEnv;
using testutil::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using TakeAnswer = FileTransferDB::TakeAnswer;

// Builds a waiting task with no id; CreateTask assigns that. The parent is just a number here:
// several tests name a parent that has no record, because siblings are matched by equal
// ParentTaskId.
FileTransferEntity task(const structs::Direction& d, uint64_t parent = 0, int64_t size = 1, bool dir = false,
                        std::string name = "f") {
  FileTransferEntity t;
  t.Direction = d;
  t.ParentTaskId = parent;
  // A folder has size 0 whatever size was passed, so size sums in the tests come from files alone.
  t.FileSize = dir ? 0 : size;
  t.FileType = dir ? structs::FileTypeDirectory : structs::FileTypeFile;
  t.FileName = std::move(name);
  // Both paths derive from the name, so the default task reads "C:/l/f" and "/r/f" in the expected
  // JSON and record texts.
  t.LocalPath = "C:/l/" + t.FileName;
  t.RemotePath = "/r/" + t.FileName;
  t.State = TaskStateWaiting;
  return t;
}

// Reduces a listing to its ids in the order returned, so one matcher checks both the selection and
// the order.
std::vector<uint64_t> ids(const std::vector<FileTransferEntity>& list) {
  std::vector<uint64_t> out;
  for (const auto& t : list) out.push_back(t.Id);
  return out;
}

// Each test starts with an empty store in its own directory, so ids count from 1 and the tests can
// spell them out as literals.
class FileTransferDbTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (db_) db_->Close();
  }
  // Opens the default database, or another path when one is given. A null env is passed on in
  // OpenOptions as it is; the fault tests open their stores themselves with a FaultEnv.
  void open(leveldb::Env* env = nullptr, const std::string& path = "") {
    auto s = newFileTransferDb(path.empty() ? dir_.sub("file_updown_1.db") : path, OpenOptions{env});
    // A failing ASSERT returns from this helper alone, not from the test that called it, so db_
    // would then keep its former value.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    db_ = *s;
  }
  // Resets the handle as well, so that TearDown does not close the same database twice when a test
  // ends while it is closed.
  void close() {
    db_->Close();
    db_.reset();
  }
  // Returns just the id; the counter is shared by both directions, so an upload and then a
  // download get 1 and 2.
  uint64_t create(FileTransferEntity t) { return db_->CreateTask(std::move(t)).value().Id; }
  // Lists the ids whose references stand in a queue, in key order. It closes and reopens the
  // database on the way, because a LevelDB directory cannot be opened by a second reader while it
  // is held. Pointers into the old db_ and state it kept in memory are therefore gone after a
  // call.
  std::vector<uint64_t> queue(const structs::Direction& d, const TaskQueue& q) {
    // Pending and running list as references: take the ids from the keys.
    std::vector<uint64_t> out;
    close();
    for (auto& [k, v] : DumpWithStockReader(dir_.sub("file_updown_1.db"))) {
      // TaskPrefixKey ends without a separator, so it is added here; what follows it in the key is
      // exactly the eight id bytes.
      std::string prefix = KeyHelper::TaskPrefixKey(d, q) + "|";
      if (k.starts_with(prefix)) {
        uint64_t id = 0;
        // An error converts to true, so EXPECT_FALSE means that decoding succeeded; the same
        // reading holds for the calls checked with ASSERT_FALSE in these tests.
        EXPECT_FALSE(decodeValue(std::string_view(k).substr(prefix.size()), id));
        out.push_back(id);
      }
    }
    open();
    return out;
  }
  // A task that is not there comes back as a record with Id 0, not as an error, which is what lets
  // tests check for absence with this helper.
  FileTransferEntity unfinished(const structs::Direction& d, uint64_t id) {
    return db_->GetTaskFromUnfinished({d, id}).value();
  }
  // Moves the task's reference to running. The store does not demand a record for it: a test below
  // marks a deleted task this way on purpose.
  void run(uint64_t id, const structs::Direction& d = DirectionUp) { ASSERT_FALSE(db_->MarkTaskRunning({d, id})); }
  // Records the end of a run as a runner would, starting from the record as it is stored now. The
  // remote id is 1000 plus the task id, so task 3 ends up with remote id 1003 and a mix-up between
  // tasks would show.
  void finish(uint64_t id, const TaskState& s, const structs::Direction& d = DirectionUp) {
    FileTransferEntity t = unfinished(d, id);
    structs::RemoteFileInfo r;
    r.FileID = 1000 + static_cast<int64_t>(id);
    r.VersionID = 7;
    // Every state other than success gets the message "boom", a pause included; tests use it to
    // see whether a later step cleared or kept the message.
    ASSERT_FALSE(db_->ProcessTask(t, TaskResult{s, s == TaskStateSuccess ? "" : "boom", r}));
  }

  // Declared before db_, so it is destroyed after it: the database handle goes first, then the
  // directory its files are in.
  TempDir dir_;
  std::shared_ptr<fileTransferLevelDB> db_;
};

// Pins the exact key bytes, since existing databases are found by them. Ids are eight bytes, high
// byte first, so that LevelDB's bytewise order is also numeric order; 0x0102 has two different
// bytes to catch a swapped order. The log key holds the inverted id: 1 becomes seven ff bytes and
// fe, so a higher id sorts earlier and a forward walk gives the newest first.
TEST(FileTransferKeyTest, KeyLayout) {
  FileTransferEntityRef up{DirectionUp, 1};
  struct Case {
    std::string got, want;
  } cases[] = {
      {KeyHelper::TaskKeyInUnfinished(up), "$task|up|unfinished|" + BE8(1)},
      {KeyHelper::TaskKeyInPending(up), "$task|up|pending|" + BE8(1)},
      {KeyHelper::TaskKeyInRunning({DirectionDown, 0x0102}), "$task|down|running|" + BE8(0x0102)},
      {KeyHelper::TaskKeyInSuccess(up), "$task|up|success|" + BE8(1)},
      {KeyHelper::TaskPrefixKey(DirectionDown, TaskQueuePending), "$task|down|pending"},
      {KeyHelper::TaskPrefixKeyOfDirection(DirectionUp), "$task|up"},
      {KeyHelper::TaskLogPrefixKey(), "$task-log"},
      {KeyHelper::TaskLogKey(1), "$task-log|" + std::string(7, '\xff') + "\xfe"},
      {KeyHelper::TaskProgress(3, DirectionDown), "$progress|down|" + BE8(3)},
      {KeyHelper::S3EtagPrefix(3), "$progress|up|" + BE8(3) + "|s3etag"},
      {KeyHelper::S3Etag(3, 10), "$progress|up|" + BE8(3) + "|s3etag|" + BE8(10)},
      {KeyHelper::DownloadingKey(4), "$downloading|" + BE8(4)},
      {KeyHelper::FileTransferInfo(), "$file-transfer-info"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Fixes the texts of one record in both directions: an upload names the remote parent on its right
// side, a download puts the remote path, file id and version on its left.
TEST(FileTransferKeyTest, RecordTexts) {
  FileTransferEntity t = task(DirectionUp);
  t.Id = 3;
  t.RemoteParentFileId = 9;
  EXPECT_EQ(t.String(), "(taskId: 3, up, C:/l/f -> (remote-parent-file-id:9, remote-file-id: 0, /r/f)");
  t.Direction = DirectionDown;
  EXPECT_EQ(t.String(), "(taskId: 3, down, (path: /r/f,remote-file-id: 0, version-id: 0) -> C:/l/f");
  EXPECT_EQ(t.ToRef().String(), "(TaskId: 3, Direction: down)");
  // The order rises from running over waiting and paused to failed. The two negative checks say
  // that failed does not come before success and that an unknown state does not come before a
  // known one.
  EXPECT_TRUE(TaskStateRunning.Less(TaskStateWaiting));
  EXPECT_TRUE(TaskStateWaiting.Less(TaskStatePaused));
  EXPECT_TRUE(TaskStatePaused.Less(TaskStateFail));
  EXPECT_FALSE(TaskStateFail.Less(TaskStateSuccess));
  EXPECT_FALSE(TaskState("odd").Less(TaskStateComputeHash));
}

// Stores one finished upload and one waiting download, then compares the complete set of keys and
// the JSON text, so a renamed field, a changed field order or a leftover reference fails here.
TEST_F(FileTransferDbTest, StoredFormSeenByStockReader) {
  FileTransferEntity t = task(DirectionUp, 0, 5);
  t.CreateTime = 100;
  EXPECT_EQ(create(t), 1u);
  EXPECT_EQ(create(task(DirectionDown)), 2u);
  db_->StoreDownloadingFile(2, "C:/l/g");
  run(1);
  finish(1, TaskStateSuccess);
  // The dump opens the same directory, so the database has to be closed first.
  close();
  std::map<std::string, std::string> kv;
  for (auto& [k, v] : DumpWithStockReader(dir_.sub("file_updown_1.db"))) kv[k] = v;
  std::vector<std::string> keys;
  for (auto& [k, v] : kv) keys.push_back(k);
  // The list is complete: the finished upload has left no unfinished, pending or running key. In
  // the order, "$task-log" precedes "$task|" because '-' is a lower byte than '|'. The log key for
  // task 1 is written as the inverted id.
  EXPECT_THAT(keys, ElementsAre("$downloading|" + BE8(2), "$task-log|" + BE8(~uint64_t{1}),
                                "$task|down|pending|" + BE8(2), "$task|down|unfinished|" + BE8(2),
                                "$task|up|success|" + BE8(1), "$unique-key-fast"));
  EXPECT_EQ(kv["$downloading|" + BE8(2)], "C:/l/g");
  EXPECT_EQ(kv["$task|down|pending|" + BE8(2)], R"({"Direction":"down","TaskId":2})");
  // The entire record is compared as text, including fields at their defaults, so leaving out
  // empty fields when writing would count as a change of format.
  EXPECT_EQ(kv["$task|down|unfinished|" + BE8(2)],
            R"({"Id":2,"ParentTaskId":0,"LocalPath":"C:/l/f","FileName":"f","IsLibraryFile":false,"RemoteFileId":0,)"
            R"("RemotePath":"/r/f","VersionId":0,"FileSize":1,"Direction":"down","FileType":0,"RemoteParentFileId":0,)"
            R"("EncryptScheme":"","Retry":0,"State":"waiting","Msg":"","Success":false,"PostAction":"",)"
            R"("HighPriority":false,"CreateTime":0,"FinishTime":0})");
  // Success stores the same bytes twice: under the task's own id for lookups by id, and under the
  // log key for listing.
  EXPECT_EQ(kv["$task|up|success|" + BE8(1)], kv["$task-log|" + BE8(~uint64_t{1})]);
  EXPECT_THAT(kv["$task|up|success|" + BE8(1)],
              ::testing::HasSubstr(R"("RemoteFileId":1001,"RemotePath":"/r/f","VersionId":7,)"));
  EXPECT_THAT(kv["$task|up|success|" + BE8(1)], ::testing::HasSubstr(R"("State":"success","Msg":"","Success":true,)"));
}

// Follows nine uploads through dispatch, success and a pause, and checks each queue, the log and
// the statistic along the way.
TEST_F(FileTransferDbTest, DispatchAndResults) {
  // An empty queue is no error: the call succeeds with a record whose Id is 0.
  EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, 0u);
  std::vector<uint64_t> made;
  for (int i = 0; i < 9; ++i) made.push_back(create(task(DirectionUp)));
  for (uint64_t id : made) {
    // Tasks 5 and 9 stay waiting with finished ones around them, so the lookup has to find them
    // across gaps in the ids.
    if (id != 5 && id != 9) {
      run(id);
      finish(id, TaskStateSuccess);
    }
  }
  EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, 5u);
  EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, 5u) << "it stays waiting until marked";
  run(5);
  EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, 9u);
  EXPECT_EQ(db_->GetOneWaitingDownloadTask().value().Id, 0u);

  // A failure or a pause goes back to the unfinished queue, dispatched no more.
  FileTransferEntity five = unfinished(DirectionUp, 5);
  // Changed in the caller's copy alone; the store still holds 0. The 3 read back below shows that
  // ProcessTask counts from the record it is handed, 2 plus this run, so a stale copy would also
  // store a stale count.
  five.Retry = 2;
  ASSERT_FALSE(db_->ProcessTask(five, TaskResult{TaskStatePaused, "手动暂停", {}}));
  FileTransferEntity stored = unfinished(DirectionUp, 5);
  EXPECT_EQ(stored.Retry, 3);
  EXPECT_EQ(stored.State, TaskStatePaused);
  EXPECT_EQ(stored.Msg, "手动暂停");
  // A pause stamps FinishTime too; the field marks the end of the run, not the success of the
  // task.
  EXPECT_GT(stored.FinishTime, 0);
  EXPECT_THAT(queue(DirectionUp, TaskQueueRunning), IsEmpty());
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(9));

  // Success of an upload: remote ids in the success entry and the log.
  EXPECT_EQ(db_->GetParentUploadTask(3).value().RemoteFileId, 1003);
  EXPECT_EQ(db_->GetParentUploadTask(5).value().Id, 0u) << "not succeeded";
  EXPECT_EQ(unfinished(DirectionUp, 3).Id, 0u);
  // Seven tasks succeeded: 1 to 4 and 6 to 8. The log runs by falling id, so a page of three from
  // the start is 8, 7, 6.
  std::vector<FileTransferEntity> log = db_->ListTasks(DirectionUp, TaskQueueSuccess, 0, 3).value();
  EXPECT_THAT(ids(log), ElementsAre(8, 7, 6)) << "newest first";
  EXPECT_EQ(log[0].VersionId, 7);
  EXPECT_THAT(db_->ListTasks(DirectionDown, TaskQueueSuccess, 0, 3).value(), IsEmpty()) << "the log of uploads only";

  FileTransferUnfinishedStatistic st = db_->GetUnfinishedStatistic(DirectionUp).value();
  // Left over are 5, paused, and 9, waiting, one byte each. Both count as remaining, but just 9 as
  // waiting.
  EXPECT_EQ(st.RemainFiles, 2);
  EXPECT_EQ(st.RemainSize, 2);
  EXPECT_EQ(st.WaitingCount, 1);
}

// The next waiting task is looked for from the last head on; a task queued
// again below that head, by any of the ways back to the queue, is still the
// next one, and so is a task queued after the queue ran empty.
TEST_F(FileTransferDbTest, TasksQueuedAgainBelowTheHeadComeFirst) {
  // Each case is one way for running task 1 to get back into the queue after the remembered head
  // has moved past it; a path that failed to lower the head would leave the task waiting unseen.
  struct Case {
    const char* name;
    std::function<void(fileTransferLevelDB&, uint64_t)> back;  // puts running task 1 back
  } cases[] = {
      {"requeue", [](fileTransferLevelDB& db, uint64_t id) { ASSERT_FALSE(db.RequeueRunningTask({DirectionUp, id})); }},
      {"restore", [](fileTransferLevelDB& db, uint64_t) { ASSERT_EQ(db.RestoreRunningTask().value(), 2); }},
      {"retry",
       [](fileTransferLevelDB& db, uint64_t id) {
         // The run has to end first: SetRetryTask leaves a task alone while its running reference
         // exists. The resume cases below end the run for the same reason.
         ASSERT_FALSE(db.ProcessTask(db.GetTaskFromUnfinished({DirectionUp, id}).value(), {TaskStateFail, "x", {}}));
         ASSERT_TRUE(db.SetRetryTask({DirectionUp, id}).has_value());
       }},
      {"resume failed",
       [](fileTransferLevelDB& db, uint64_t id) {
         ASSERT_FALSE(db.ProcessTask(db.GetTaskFromUnfinished({DirectionUp, id}).value(), {TaskStateFail, "x", {}}));
         ASSERT_FALSE(db.ResumeAllFailTaskTask(DirectionUp));
       }},
      {"resume paused",
       [](fileTransferLevelDB& db, uint64_t id) {
         ASSERT_FALSE(db.ProcessTask(db.GetTaskFromUnfinished({DirectionUp, id}).value(), {TaskStatePaused, "", {}}));
         ASSERT_FALSE(db.ResumeAllPausedTask(DirectionUp));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs ids from 1 and no leftovers, so the directory is deleted; the database is
    // closed before its files are removed.
    close();
    std::filesystem::remove_all(dir_.sub("file_updown_1.db"));
    open();
    const uint64_t first = create(task(DirectionUp));
    const uint64_t second = create(task(DirectionUp));
    run(first);
    EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, second);
    // With both tasks running the queue is empty, which is the state where a remembered head could
    // wrongly stay at the end.
    run(second);
    EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, 0u) << "nothing waits";
    const uint64_t third = create(task(DirectionUp));
    EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, third) << "queued after the queue ran empty";
    // At this point tasks 1 and 2 are running and 3 waits, which is why the restore case counts 2
    // moved references.
    c.back(*db_, first);
    EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, first);
    run(first);
    // After task 1 the next is 3, except after a restore, which put 2 back as well. The name is
    // compared as a std::string because comparing two char pointers would compare addresses.
    EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, c.name == std::string("restore") ? second : third);
  }
}

// Several waiting tasks taken in one call: in the waiting order, up to the
// limit, ending at the first one refused; the taken ones are running.
TEST_F(FileTransferDbTest, TakeHandsOutInOrderUpToTheLimitAndTheFirstRefusal) {
  for (int i = 0; i < 6; ++i) create(task(DirectionDown));
  // The taker is asked about each waiting task in turn: Take marks it running and returns it, Skip
  // leaves it and goes on, Stop leaves it and ends the walk.
  auto all = [](FileTransferEntity&) { return TakeAnswer::Take; };
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 2, all).value()), ElementsAre(1, 2));
  // A limit of 0 takes nothing; it does not mean "no limit".
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 0, all).value()), IsEmpty());
  std::vector<uint64_t> seen;
  // Records each task it is shown, so the test can tell a walk that ended at 4 from one that
  // looked further and returned the same result.
  auto upToFour = [&](FileTransferEntity& t) {
    seen.push_back(t.Id);
    return t.Id != 4 ? TakeAnswer::Take : TakeAnswer::Stop;
  };
  // Tasks 1 and 2 are already running, so the walk starts at 3, takes it and stops at 4 although
  // the limit would allow eight or more others.
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 10, upToFour).value()), ElementsAre(3));
  EXPECT_THAT(seen, ElementsAre(3, 4)) << "nothing behind the refused task is looked at";
  // The refused task 4 is still the first in line and is refused again, so nothing behind it can
  // overtake it.
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 10, upToFour).value()), IsEmpty());
  EXPECT_THAT(queue(DirectionDown, TaskQueueRunning), ElementsAre(1, 2, 3));
  EXPECT_THAT(queue(DirectionDown, TaskQueuePending), ElementsAre(4, 5, 6));

  // A task put back below the head comes first again.
  ASSERT_FALSE(db_->RequeueRunningTask({DirectionDown, 2}));
  // Task 2 was requeued and 3 is still running, so the next two in id order are 2 and 4.
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 2, all).value()), ElementsAre(2, 4));
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionUp, 8, all).value()), IsEmpty()) << "the other direction";
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 8, all).value()), ElementsAre(5, 6));
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 8, all).value()), IsEmpty());
  const uint64_t later = create(task(DirectionDown));
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 8, all).value()), ElementsAre(later))
      << "queued after the queue ran empty";
}

// What happens to waiting tasks between two takes is seen by the next one:
// a paused or deleted task is not handed out, a failed one not before it is
// queued again, and a resumed one comes back as it is stored now.
TEST_F(FileTransferDbTest, TakeSeesChangesBetweenTakes) {
  // Eight downloads: 1 is taken, and then 2 to 5 each leave the queue in a different way, so that
  // the next take must begin at 6.
  for (int i = 0; i < 8; ++i) create(task(DirectionDown));
  auto all = [](FileTransferEntity&) { return TakeAnswer::Take; };
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 1, all).value()), ElementsAre(1));
  ASSERT_TRUE(db_->PauseTask({DirectionDown, 2}).has_value());
  ASSERT_TRUE(db_->DelTask({DirectionDown, 3}).has_value());
  // This failure is recorded for a task that was never marked running, so ProcessTask has to drop
  // the pending reference as well.
  ASSERT_FALSE(db_->ProcessTask(unfinished(DirectionDown, 4), TaskResult{TaskStateFail, "boom", {}}));
  ASSERT_FALSE(db_->MarkTaskRunning({DirectionDown, 5}));  // handed over by another caller
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 2, all).value()), ElementsAre(6, 7));

  ASSERT_FALSE(db_->ResumeAllPausedTask(DirectionDown));
  ASSERT_TRUE(db_->SetRetryTask({DirectionDown, 4}).has_value());
  // Resume brings back 2, retry brings back 4, and 8 was never taken. Both returned tasks lie
  // below the ones handed out before, so they come first.
  std::vector<FileTransferEntity> back = db_->TakeWaitingTasks(DirectionDown, 8, all).value();
  EXPECT_THAT(ids(back), ElementsAre(2, 4, 8));
  EXPECT_EQ(back[0].State, TaskStateWaiting);
  // The failed result counted one and the explicit retry another. A take that handed out a record
  // remembered from before would show a lower number.
  EXPECT_EQ(back[1].Retry, 2) << "the record as the retry stored it";
  EXPECT_THAT(queue(DirectionDown, TaskQueuePending), IsEmpty());
  // Task 3 is the one missing, as it was deleted; the rest have been handed out, 5 through the
  // direct mark.
  EXPECT_THAT(queue(DirectionDown, TaskQueueRunning), ElementsAre(1, 2, 4, 5, 6, 7, 8));
}

// A task the taker passes over stays waiting while the walk goes on behind
// it, and the next take meets it first again.
TEST_F(FileTransferDbTest, TakeGoesOnPastWhatItPassesOver) {
  for (int i = 0; i < 4; ++i) create(task(DirectionDown));
  auto passOverFirst = [](FileTransferEntity& t) { return t.Id == 1 ? TakeAnswer::Skip : TakeAnswer::Take; };
  // The limit counts tasks taken, not tasks looked at: 1 is passed over, so 2 and 3 still fill a
  // limit of two.
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 2, passOverFirst).value()), ElementsAre(2, 3));
  auto all = [](FileTransferEntity&) { return TakeAnswer::Take; };
  EXPECT_THAT(ids(db_->TakeWaitingTasks(DirectionDown, 8, all).value()), ElementsAre(1, 4));
}

// Waits for a call that must not hang; a call that hangs fails the suite
// at once (its thread cannot be taken back, so the process ends).
template <typename T>
T within(std::future<T> f, const char* what) {
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << what << " hangs";
    std::fprintf(stderr, "%s hangs\n", what);
    // std::_Exit runs no destructors and need not flush streams, so the message is written to
    // stderr and flushed by hand before it.
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Hands over the call's result, or rethrows an exception that the call threw on its thread.
  return f.get();
}

// A waiting entry whose record is gone, as the store's own calls leave it
// (a delete, then a running mark from an earlier read, then the restore at
// start), is dropped by the bundle take inside its own transaction; the take
// goes on, and writers after it are not held up.
TEST_F(FileTransferDbTest, ABundleTakeDropsABrokenEntryWithoutHanging) {
  // The three tasks are siblings through parent 9, which has no record of its own; the bundle take
  // compares the parent number.
  const uint64_t first = create(task(DirectionUp, 9));
  const uint64_t gone = create(task(DirectionUp, 9));
  const uint64_t next = create(task(DirectionUp, 9));
  ASSERT_TRUE(db_->DelTask({DirectionUp, gone}).has_value());
  // The mark succeeds although the record was deleted above, and leaves a running reference with
  // nothing behind it.
  run(gone);
  // The restore moves that reference to pending without needing a record, so the count is 1 and
  // the queue now holds an entry for a missing task, between two good ones.
  ASSERT_EQ(db_->RestoreRunningTask().value(), 1);
  run(first);
  // The launch policy matters: a deferred call would make wait_for report "deferred" at once,
  // which within would take for a hang. The request names the parent, the task already dispatched,
  // its size and a count limit, where 0 means the default.
  auto taken = within(std::async(std::launch::async,
                                 [&] { return db_->TryTakeSiblingsAndDescendantUploadTask({9, first, 1, 0}); }),
                      "the bundle take");
  EXPECT_THAT(ids(taken.value()), ElementsAre(next));
  // Task first is running already; marking it again is accepted and serves as a plain write that
  // would block if the take had kept its transaction open.
  EXPECT_FALSE(within(std::async(std::launch::async, [&] { return db_->MarkTaskRunning({DirectionUp, first}); }),
                      "a write after the take"));
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), IsEmpty()) << "the broken entry is gone";
}

// A record that cannot be decoded is set aside (moved under "$damaged|" with
// its bytes, its queue entries dropped) by whichever read meets it first,
// and no reader stops at it: dispatch, takes, listings, statistics, the
// restore at start and the user's bulk operations go on with the others.
TEST(FileTransferDamageTest, AnUndecodableRecordIsSetAsideAndNoReaderStopsAtIt) {
  using Db = fileTransferLevelDB;
  auto all = [](FileTransferEntity&) { return TakeAnswer::Take; };
  struct Case {
    const char* name;
    std::function<void(Db&, uint64_t a, uint64_t c)> read;
    // False for a reader that never opens the record. The restore works from the id in the key, so
    // the damaged record stays where it is.
    bool setsAside = true;
  } cases[] = {
      {"dispatch", [](Db& db, uint64_t a, uint64_t) { EXPECT_EQ(db.GetOneWaitingUploadTask().value().Id, a); }},
      {"take",
       [&](Db& db, uint64_t a, uint64_t c) { EXPECT_THAT(ids(db.TakeWaitingTasks(DirectionUp, 5, all).value()), ElementsAre(a, c)); }},
      {"bundle take",
       [](Db& db, uint64_t a, uint64_t c) {
         // No task 999 exists; the request just needs some id. Parent 0 makes the remaining
         // top-level tasks its siblings.
         EXPECT_THAT(ids(db.TryTakeSiblingsAndDescendantUploadTask({0, 999, 1, 0}).value()), ElementsAre(a, c));
       }},
      {"list unfinished",
       [](Db& db, uint64_t a, uint64_t c) {
         EXPECT_THAT(ids(db.ListTasks(DirectionUp, TaskQueueUnfinished, 0, 10).value()), ElementsAre(a, c));
       }},
      {"list pending",
       [](Db& db, uint64_t a, uint64_t c) {
         EXPECT_THAT(ids(db.ListTasks(DirectionUp, TaskQueuePending, 0, 10).value()), ElementsAre(a, c));
       }},
      {"statistic",
       [](Db& db, uint64_t, uint64_t) {
         // The cut record is left out of the counts, so two of the three tasks remain, both
         // waiting.
         FileTransferUnfinishedStatistic st = db.GetUnfinishedStatistic(DirectionUp).value();
         EXPECT_EQ(st.RemainFiles, 2);
         EXPECT_EQ(st.WaitingCount, 2);
       }},
      {"pause all", [](Db& db, uint64_t, uint64_t) { EXPECT_FALSE(db.PauseAllTask(DirectionUp, "p")); }},
      {"resume all", [](Db& db, uint64_t, uint64_t) { EXPECT_FALSE(db.ResumeAllFailTaskTask(DirectionUp)); }},
      {"read by id", [](Db& db, uint64_t, uint64_t) { EXPECT_EQ(db.GetTaskFromUnfinished({DirectionUp, 1}).value().Id, 0u); }},
      {"restore",
       [](Db& db, uint64_t, uint64_t) { EXPECT_EQ(db.RestoreRunningTask().value(), 1) << "read from its key"; },
       false},
  };
  // JSON that breaks off after a field name, as a partly written record would; it is compared byte
  // for byte after being moved.
  const std::string damagedRecord = "{\"Id\":1,\"Direction\":";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.sub("t.db");
    uint64_t a = 0, cc = 0;
    {
      auto db = newFileTransferDb(path).value();
      // Created first so that it has id 1 and stands in front of the good tasks: a reader that
      // stopped at it would return neither a nor c.
      const uint64_t b = db->CreateTask(task(DirectionUp)).value().Id;
      a = db->CreateTask(task(DirectionUp)).value().Id;
      cc = db->CreateTask(task(DirectionUp)).value().Id;
      ASSERT_EQ(b, 1u);
      db->Close();
      // Damage written by the engine itself: a cut record, and a running
      // reference that is no JSON at all.
      auto raw = newBaseLevelDb(path, "t").value();
      // Goes through the raw engine after the store is closed, because the store's own calls
      // encode what they write.
      ASSERT_FALSE(raw.putRaw(KeyHelper::TaskKeyInUnfinished({DirectionUp, b}), damagedRecord));
      // The hex escape ends after 01 since 'g' is not a hex digit, so the value is one control
      // byte followed by the word.
      ASSERT_FALSE(raw.putRaw(KeyHelper::TaskKeyInRunning({DirectionUp, cc}), "\x01garbage"));
      // Without its pending key, the last task is known to the queues by the broken running
      // reference alone, and is lost to dispatch unless the restore can read the id from the key.
      ASSERT_FALSE(raw.deleteKey(KeyHelper::TaskKeyInPending({DirectionUp, cc})));
      raw.Close();
    }
    {
      auto db = newFileTransferDb(path).value();
      // Puts the last task back into the queue before the read under test, so the readers can
      // expect both a and c. The restore case makes this call itself and must still find the one
      // reference.
      if (std::string(c.name) != "restore") ASSERT_EQ(db->RestoreRunningTask().value(), 1);
      c.read(*db, a, cc);
      db->Close();
    }
    // Looked at from outside after closing, so the move to the damaged key has been stored and not
    // just skipped in memory.
    std::map<std::string, std::string> kv;
    for (auto& [k, v] : DumpWithStockReader(path)) kv[k] = v;
    const std::string unfinishedKey = KeyHelper::TaskKeyInUnfinished({DirectionUp, 1});
    if (c.setsAside) {
      // A missing key would read as an empty string from the map and fail the comparison, so no
      // separate check for its presence is needed.
      EXPECT_EQ(kv[KeyHelper::DamagedKey(unfinishedKey)], damagedRecord);
      EXPECT_FALSE(kv.contains(unfinishedKey));
      EXPECT_FALSE(kv.contains(KeyHelper::TaskKeyInPending({DirectionUp, 1})));
    }
  }
}

// Two kinds of broken reference stand before the one good task, 8: task 7 has lost its record, and
// task 1 has succeeded but gets a pending entry again.
TEST_F(FileTransferDbTest, BrokenPendingReferencesHeal) {
  uint64_t seven = 0;
  for (int i = 0; i < 7; ++i) seven = create(task(DirectionUp));
  uint64_t eight = create(task(DirectionUp));
  for (uint64_t id = 1; id < seven; ++id) {
    run(id);
    finish(id, TaskStateSuccess);
  }
  close();
  {
    auto raw = newBaseLevelDb(dir_.sub("file_updown_1.db"), "t").value();
    ASSERT_FALSE(raw.deleteKey(KeyHelper::TaskKeyInUnfinished({DirectionUp, seven})));
    // The value names no direction, so the entry cannot be followed by its value either; direction
    // and id still stand in the key.
    ASSERT_FALSE(raw.putRaw("$task|up|pending|" + BE8(1), R"({"Direction":"","TaskId":1})"));
    raw.Close();
  }
  open();
  EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, eight);
  // Read from the files, so it shows that the lookup deleted the bad entries and will not meet
  // them again.
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(eight)) << "both broken entries are gone";
}

TEST_F(FileTransferDbTest, RestoreMovesRunningBackToPending) {
  // Uploads 1 to 3 and download 4 are running and upload 5 waits, so the restore counts 4 across
  // both directions and must leave 5 as it is.
  for (int i = 0; i < 3; ++i) run(create(task(DirectionUp)));
  uint64_t d = create(task(DirectionDown));
  run(d, DirectionDown);
  create(task(DirectionUp));  // still waiting
  // What the last process held, by direction, as the start reads it
  // before the restore.
  EXPECT_THAT(db_->RunningTaskIds(DirectionUp).value(), ElementsAre(1, 2, 3));
  EXPECT_THAT(db_->RunningTaskIds(DirectionDown).value(), ElementsAre(4));
  EXPECT_EQ(db_->RestoreRunningTask().value(), 4);
  EXPECT_THAT(db_->RunningTaskIds(DirectionUp).value(), IsEmpty());
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(1, 2, 3, 5));
  EXPECT_THAT(queue(DirectionDown, TaskQueuePending), ElementsAre(4));
  EXPECT_THAT(queue(DirectionUp, TaskQueueRunning), IsEmpty());
  // A second restore finds no running references, so calling it again changes nothing.
  EXPECT_EQ(db_->RestoreRunningTask().value(), 0);
}

TEST_F(FileTransferDbTest, RequeueAndKeptRequests) {
  const uint64_t a = create(task(DirectionUp));
  const uint64_t gone = create(task(DirectionUp));
  run(a);
  run(gone);
  ASSERT_TRUE(db_->DelTask({DirectionUp, gone}).has_value());
  // Back to waiting as queued; a task deleted meanwhile only loses its
  // running reference.
  ASSERT_FALSE(db_->RequeueRunningTask({DirectionUp, a}));
  ASSERT_FALSE(db_->RequeueRunningTask({DirectionUp, gone}));
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(a));
  EXPECT_THAT(queue(DirectionUp, TaskQueueRunning), IsEmpty());
  // A requeue is not a run: Retry stays 0, whereas a result passed to ProcessTask would have
  // counted one.
  EXPECT_EQ(unfinished(DirectionUp, a).Retry, 0);
  EXPECT_EQ(unfinished(DirectionUp, a).State, TaskStateWaiting);

  // Kept requests list in the order they were accepted, by their key, each
  // with the progress noted for it; a delete drops both.
  ASSERT_FALSE(db_->StoreScanSession(300, "{\"later\":1}"));
  ASSERT_FALSE(db_->StoreScanProgress(300, "p300"));
  ASSERT_FALSE(db_->StoreScanSession(7, "{\"first\":1}"));
  ASSERT_FALSE(db_->DeleteScanSession(300));
  ASSERT_FALSE(db_->StoreScanSession(9, "{}"));
  ASSERT_FALSE(db_->StoreScanProgress(9, "p9a"));
  // Progress is replaced, not collected: of "p9a" and "p9" the later one is listed.
  ASSERT_FALSE(db_->StoreScanProgress(9, "p9"));
  using Kept = std::vector<FileTransferDB::KeptScanSession>;
  // Session 7 never had progress noted and lists with an empty string, so a missing progress entry
  // does not hide the session.
  EXPECT_EQ(db_->ListScanSessions().value(), (Kept{{7, "{\"first\":1}", ""}, {9, "{}", "p9"}}));
  close();
  std::map<std::string, std::string> raw;
  for (auto& [k, v] : DumpWithStockReader(dir_.sub("file_updown_1.db"))) {
    if (k.starts_with("$scan-")) raw[k] = v;
  }
  // The lengths are given because the keys contain zero bytes, at which a plain C string would
  // end: 14 characters of prefix and 8 key bytes make 22, and 15 plus 8 make 23.
  EXPECT_EQ(raw, (std::map<std::string, std::string>{{std::string("$scan-session|\0\0\0\0\0\0\0\x07", 22), "{\"first\":1}"},
                                                     {std::string("$scan-session|\0\0\0\0\0\0\0\x09", 22), "{}"},
                                                     {std::string("$scan-progress|\0\0\0\0\0\0\0\x09", 23), "p9"}}));
  open();
}

// With nothing stored, both directions count as running. Setting one rewrites a shared info
// record, so the test checks each time that the other direction keeps its state.
TEST_F(FileTransferDbTest, TransferState) {
  FileTransferInfo info = db_->GetFileTransferInfo().value();
  EXPECT_EQ(info.UploadState, FileTransferStateRunning);
  EXPECT_EQ(info.DownloadState, FileTransferStateRunning);
  ASSERT_FALSE(db_->SetFileTransferState(DirectionUp, FileTransferStatePaused));
  info = db_->GetFileTransferInfo().value();
  EXPECT_EQ(info.UploadState, FileTransferStatePaused);
  EXPECT_EQ(info.DownloadState, FileTransferStateRunning) << "the direction not named keeps running";
  ASSERT_FALSE(db_->SetFileTransferState(DirectionDown, FileTransferStatePaused));
  ASSERT_FALSE(db_->SetFileTransferState(DirectionUp, FileTransferStateRunning));
  info = db_->GetFileTransferInfo().value();
  EXPECT_EQ(info.UploadState, FileTransferStateRunning);
  EXPECT_EQ(info.DownloadState, FileTransferStatePaused);
}

TEST_F(FileTransferDbTest, BundleTakeFollowsTheTree) {
  // P is the dispatched file's parent; A, F (a folder), B (in F) qualify,
  // C (parent X) stops the take, D would qualify but is never looked at.
  uint64_t p = create(task(DirectionUp, 0, 0, true));
  uint64_t x = create(task(DirectionUp, 0, 0, true));
  uint64_t first = create(task(DirectionUp, p, 10));
  uint64_t a = create(task(DirectionUp, p, 10));
  uint64_t f = create(task(DirectionUp, p, 0, true));
  uint64_t b = create(task(DirectionUp, f, 10));
  uint64_t c = create(task(DirectionUp, x, 10));
  create(task(DirectionUp, p, 10));
  // The two folders and the dispatched file leave the queue, so the walk starts at A.
  for (uint64_t id : {p, x, first}) run(id);
  // A taken folder widens the set of accepted parents: F is a child of P, and once it is taken, B
  // with parent F qualifies although its parent is not P.
  auto got = db_->TryTakeSiblingsAndDescendantUploadTask({p, first, 10, 0}).value();
  EXPECT_THAT(ids(got), ElementsAre(a, f, b));
  // C is the first one left, so A, F and B have been marked and the task that ended the walk was
  // not.
  EXPECT_EQ(db_->GetOneWaitingUploadTask().value().Id, c) << "taken tasks are marked running";
}

TEST_F(FileTransferDbTest, BundleTakeLimits) {
  constexpr int64_t kMiB = 1024 * 1024;
  // Stands for the file being dispatched: it is running, so it is not among those taken, but its
  // size is passed in and counts toward the bundle.
  uint64_t first = create(task(DirectionUp, 1000, 1));
  run(first);
  for (int i = 0; i < 205; ++i) create(task(DirectionUp, 1000, 1));
  // With no count limit given, the cap of 200 applies and 5 of the 205 stay waiting; the next call
  // takes 3 of those, limited by its own count.
  EXPECT_EQ(db_->TryTakeSiblingsAndDescendantUploadTask({1000, first, 1, 0}).value().size(), 200u);
  EXPECT_EQ(db_->TryTakeSiblingsAndDescendantUploadTask({1000, first, 1, 3}).value().size(), 3u);
  close();
  TempDir other;
  // The size checks use a second, empty database, because tasks left over from the count checks
  // would be met first.
  open(nullptr, other.sub("t.db"));
  uint64_t big = create(task(DirectionUp, 7, 10));
  run(big);
  create(task(DirectionUp, 7, 10));
  EXPECT_THAT(db_->TryTakeSiblingsAndDescendantUploadTask({7, big, 100 * kMiB - 10, 0}).value(), IsEmpty())
      << "reaching 100 MiB exactly is too much";
  // One byte less already in the bundle: 100 MiB - 11 plus 10 is 100 MiB - 1, which is below the
  // limit, so the task is taken.
  EXPECT_EQ(db_->TryTakeSiblingsAndDescendantUploadTask({7, big, 100 * kMiB - 11, 0}).value().size(), 1u);
}

TEST_F(FileTransferDbTest, BundleResults) {
  std::vector<BundleUploadItemResult> items;
  for (auto [size, dir] : {std::pair{10, false}, {20, false}, {0, true}}) {
    FileTransferEntity t = db_->CreateTask(task(DirectionUp, 0, size, dir)).value();
    run(t.Id);
    // The item carries its own error text "x", but what gets stored is the message passed for the
    // bundle as a whole, as checked below.
    items.push_back(BundleUploadItemResult{Error("x"), t, 0, {}});
  }
  std::vector<uint64_t> seen;
  TaskProcessInfo fail =
      db_->ProcessFailBundleUpload(items, "bundle failed", [&](const FileTransferEntity& t) { seen.push_back(t.Id); })
          .value();
  // Files and folders are counted apart, and the size is 10 + 20, the folder adding 0.
  EXPECT_EQ(fail.FailFileCount, 2);
  EXPECT_EQ(fail.FailFolderCount, 1);
  EXPECT_EQ(fail.FailFileSizeSum, 30);
  // The callback is run for each item in the order of the list, the folder included.
  EXPECT_THAT(seen, ElementsAre(1, 2, 3));
  EXPECT_EQ(unfinished(DirectionUp, 2).Msg, "bundle failed");
  EXPECT_EQ(unfinished(DirectionUp, 2).Retry, 1);

  items[0].RemoteFileInfo.FileID = 55;
  // The same items are now recorded as successes; the tasks are in the failed state by then, which
  // does not keep a later success from being recorded.
  TaskProcessInfo ok = db_->ProcessSuccessBundleUpload(items).value();
  EXPECT_EQ(ok.SuccessFileCount, 2);
  EXPECT_EQ(ok.SuccessFolderCount, 1);
  // The remote id comes from the item, not from the task record stored with it.
  EXPECT_EQ(db_->GetParentUploadTask(1).value().RemoteFileId, 55);
  EXPECT_EQ(db_->GetUnfinishedStatistic(DirectionUp).value().RemainFiles, 0);
}

TEST_F(FileTransferDbTest, ListTasksPaging) {
  for (int i = 0; i < 10; ++i) create(task(DirectionUp));
  // With ids 1 to 10: a limit past the end is cut to 9 and 10, limit 0 gives nothing, a negative
  // offset counts as 0, and an offset equal to the length gives an empty page.
  struct Case {
    int offset, limit;
    std::vector<uint64_t> want;
  } cases[] = {{8, 5, {9, 10}}, {0, 0, {}}, {-1, 3, {1, 2, 3}}, {10, 1, {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(ids(db_->ListTasks(DirectionUp, TaskQueueUnfinished, c.offset, c.limit).value()), c.want)
        << c.offset << "," << c.limit;
  }
  // The pending and running queues list the tasks their references name.
  run(2);
  std::vector<FileTransferEntity> pending = db_->ListTasks(DirectionUp, TaskQueuePending, 0, 2).value();
  EXPECT_THAT(ids(pending), ElementsAre(1, 3));
  // The queues hold references of direction and id, so a path here shows that the listing fetched
  // the full record.
  EXPECT_EQ(pending[0].LocalPath, "C:/l/f");
  EXPECT_THAT(ids(db_->ListTasks(DirectionUp, TaskQueueRunning, 0, 5).value()), ElementsAre(2));
}

// A page further down counts the entries above it without decoding them;
// each page must still be the slice of the whole listing, whatever form a
// log record has: written here, with a name that holds the key's text, or
// in another encoder's spelling (another case, spaces).
TEST_F(FileTransferDbTest, LogPagesAreSlicesOfTheWholeLog) {
  for (int i = 0; i < 6; ++i) {
    const structs::Direction& d = i % 2 ? DirectionDown : DirectionUp;
    // Even rounds are uploads with ids 1, 3, 5 and odd ones downloads with 2, 4, 6. Task 4 is a
    // download whose name contains the text of an upload's direction field, so a search for the
    // bare text must not take it for an upload.
    const uint64_t id = create(task(d, 0, 1, false, i == 3 ? R"(x"Direction":"up")" : "f"));
    run(id, d);
    finish(id, TaskStateSuccess, d);
  }
  close();
  {
    auto raw = newBaseLevelDb(dir_.sub("file_updown_1.db"), "t").value();
    // A record with lower-case field names and a space before the colon: valid JSON that a search
    // for the store's own spelling would miss.
    ASSERT_FALSE(raw.putRaw(KeyHelper::TaskLogKey(8), R"({"id": 8, "direction" : "down", "FileName": "g"})"));
    // The escape stands for the letter w, so the direction reads "down" only once the string has
    // been decoded.
    ASSERT_FALSE(raw.putRaw(KeyHelper::TaskLogKey(9), R"({"Id":9,"Direction":"do\u0077n"})"));
    raw.Close();
  }
  open();
  for (const structs::Direction& d : {DirectionDown, DirectionUp}) {
    const std::vector<uint64_t> whole = ids(db_->ListTasks(d, TaskQueueSuccess, 0, 100).value());
    // Five downloads, 2, 4, 6 and the two raw entries, against three uploads. Without this check,
    // a listing that wrongly dropped a record would still agree with its own pages.
    ASSERT_EQ(whole.size(), d == DirectionDown ? 5u : 3u) << d.String();
    for (int offset = 0; offset <= static_cast<int>(whole.size()); ++offset) {
      // The expected page is cut from the full listing. At offset 4 of 5 it has one entry, and at
      // offset 5 it is empty.
      const std::vector<uint64_t> want(whole.begin() + offset, whole.begin() + std::min<size_t>(whole.size(), offset + 2));
      EXPECT_EQ(ids(db_->ListTasks(d, TaskQueueSuccess, offset, 2).value()), want) << d.String() << " from " << offset;
    }
  }
  EXPECT_THAT(ids(db_->ListTasks(DirectionDown, TaskQueueSuccess, 0, 100).value()), ElementsAre(9, 8, 6, 4, 2));
}

// Folder F with G (paused), H (failed) and R (running right now).
class SubtreeTest : public FileTransferDbTest {
 protected:
  // Leaves the folder in a mixed state: g was paused, f and h failed, r is still running and other
  // waits outside the folder. The ids rise in the order f, g, h, r, other, which the queue checks
  // rely on.
  void SetUp() override {
    FileTransferDbTest::SetUp();
    f = create(task(DirectionUp, 0, 0, true));
    g = create(task(DirectionUp, f, 5));
    h = create(task(DirectionUp, f, 7));
    r = create(task(DirectionUp, f, 1));
    other = create(task(DirectionUp, 0, 3));
    for (uint64_t id : {f, g, h, r}) run(id);
    finish(f, TaskStateFail);
    finish(g, TaskStatePaused);
    finish(h, TaskStateFail);
  }
  uint64_t f = 0, g = 0, h = 0, r = 0, other = 0;
};

TEST_F(SubtreeTest, RetryQueuesTheSubtreeButNotRunningTasks) {
  // A retry of an unknown id is an error, while a pause of one gives an empty result, as the next
  // test shows.
  EXPECT_EQ(db_->SetRetryTask({DirectionUp, 99}).error().Message(), "not found");
  RetryResult res = db_->SetRetryTask({DirectionUp, f}).value();
  EXPECT_THAT(ids(res.Tasks), ElementsAre(f, g, h));
  for (const auto& t : res.Tasks) EXPECT_EQ(t.State, TaskStateWaiting);
  // Its failed run counted one and the retry another, whereas g, paused before, still has just its
  // run counted.
  EXPECT_EQ(unfinished(DirectionUp, f).Retry, 2);
  EXPECT_EQ(unfinished(DirectionUp, g).Retry, 1);
  // The old "boom" is cleared when the task is queued again.
  EXPECT_EQ(unfinished(DirectionUp, h).Msg, "");
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(f, g, h, other))
      << "R is held by a runner and must not be dispatched twice";
  EXPECT_THAT(queue(DirectionUp, TaskQueueRunning), ElementsAre(r));
  // Nor is R itself, when it is the task named.
  EXPECT_THAT(db_->SetRetryTask({DirectionUp, r}).value().Tasks, IsEmpty());
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(f, g, h, other));
  EXPECT_EQ(unfinished(DirectionUp, r).Retry, 0);
}

TEST_F(SubtreeTest, PauseSubtree) {
  // Puts f, g and h back into the queue, so the pause has waiting tasks to take out as well as the
  // running r.
  ASSERT_TRUE(db_->SetRetryTask({DirectionUp, f}).has_value());
  TaskPauseResult res = db_->PauseTask({DirectionUp, f}).value();
  EXPECT_EQ(res.Folders, 1);
  EXPECT_EQ(res.Files, 3);
  // 5 + 7 + 1 for g, h and r; the folder adds no size, and r counts although it is still running.
  EXPECT_EQ(res.TotalSize, 13);
  EXPECT_THAT(ids(res.Tasks), ElementsAre(f, g, h, r));
  for (uint64_t id : {f, g, h, r}) EXPECT_EQ(unfinished(DirectionUp, id).State, TaskStatePaused) << id;
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(other));
  EXPECT_THAT(queue(DirectionUp, TaskQueueRunning), ElementsAre(r)) << "the manager ends the runner itself";
  EXPECT_THAT(db_->PauseTask({DirectionUp, 99}).value().Tasks, IsEmpty());
}

// Paused while its runner still holds it, R is left to that runner by
// "resume all" as by a retry: queued again it would run twice.
TEST_F(SubtreeTest, ResumeAllLeavesTasksARunnerHolds) {
  // Pausing a subtree also turns the failed f and h into paused ones, which is why "resume paused"
  // queues them below. PauseAllTask, in contrast, leaves failed tasks as they are.
  ASSERT_TRUE(db_->PauseTask({DirectionUp, f}).has_value());
  ASSERT_FALSE(db_->ResumeAllPausedTask(DirectionUp));
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(f, g, h, other));
  EXPECT_EQ(unfinished(DirectionUp, r).State, TaskStatePaused);
  EXPECT_THAT(queue(DirectionUp, TaskQueueRunning), ElementsAre(r));
  // Once its runner has recorded the end, R is resumed like the others.
  finish(r, TaskStatePaused);
  ASSERT_FALSE(db_->ResumeAllPausedTask(DirectionUp));
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(f, g, h, r, other));
}

TEST_F(SubtreeTest, DeleteSubtreeWithItsRecords) {
  // A folder inside the folder with a file in it, so that the delete has to follow the tree more
  // than one level down.
  uint64_t sub = create(task(DirectionUp, f, 0, true));
  uint64_t deep = create(task(DirectionUp, sub, 4));
  ASSERT_FALSE(db_->StoreUpload(deep, Upload{"h", "u", "e", "b", "k", 4, 2}));
  ASSERT_FALSE(db_->StoreS3etag(deep, S3etag{"u", 1, "e1", 2}));
  // A record of a task outside the folder, to show that the cleanup follows the deleted ids and
  // nothing else.
  ASSERT_FALSE(db_->StoreUpload(other, Upload{"h", "u", "e", "b", "k", 3, 1}));

  TaskDelResult res = db_->DelTask({DirectionUp, f}).value();
  EXPECT_EQ(res.Folders, 2);
  EXPECT_EQ(res.Files, 4);
  // 5 + 7 + 1 + 4 for g, h, r and deep.
  EXPECT_EQ(res.TotalSize, 17);
  EXPECT_THAT(ids(res.Tasks), ElementsAre(f, g, h, r, sub, deep));
  // The returned copies carry the deleted state for the caller; the store itself keeps no record
  // of them.
  for (const auto& t : res.Tasks) EXPECT_EQ(t.State, TaskStateDeleted);
  for (uint64_t id : {f, g, h, r, sub, deep}) EXPECT_EQ(unfinished(DirectionUp, id).Id, 0u);
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(other));
  // Unlike a pause, the delete also drops the running reference of r.
  EXPECT_THAT(queue(DirectionUp, TaskQueueRunning), IsEmpty());
  auto gone = db_->GetUpload(deep).value();
  EXPECT_FALSE(gone.Upload.IsValid());
  EXPECT_THAT(gone.Parts, IsEmpty());
  EXPECT_TRUE(db_->GetUpload(other).value().Upload.IsValid());

  run(other);
  finish(other, TaskStateSuccess);
  EXPECT_THAT(db_->DelTask({DirectionUp, other}).value().Tasks, IsEmpty()) << "succeeded: nothing to delete";
}

TEST_F(FileTransferDbTest, PauseAllAndResumeAll) {
  uint64_t w = create(task(DirectionUp));
  uint64_t fl = create(task(DirectionUp));
  uint64_t pa = create(task(DirectionUp));
  uint64_t down = create(task(DirectionDown));
  for (uint64_t id : {fl, pa}) run(id);
  finish(fl, TaskStateFail);
  finish(pa, TaskStatePaused);

  // Touches tasks that wait: w gets the state and the message, while the failed one keeps both its
  // state and "boom", so a later "resume failed" can still find it.
  ASSERT_FALSE(db_->PauseAllTask(DirectionUp, "paused by user"));
  EXPECT_EQ(unfinished(DirectionUp, w).State, TaskStatePaused);
  EXPECT_EQ(unfinished(DirectionUp, w).Msg, "paused by user");
  EXPECT_EQ(unfinished(DirectionUp, fl).State, TaskStateFail);
  EXPECT_EQ(unfinished(DirectionUp, fl).Msg, "boom");
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), IsEmpty());
  EXPECT_THAT(queue(DirectionDown, TaskQueuePending), ElementsAre(down));

  ASSERT_FALSE(db_->ResumeAllPausedTask(DirectionUp));
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(w, pa));
  EXPECT_EQ(unfinished(DirectionUp, pa).Msg, "");
  // The 1 comes from the paused run; being resumed does not add to it.
  EXPECT_EQ(unfinished(DirectionUp, pa).Retry, 1);
  ASSERT_FALSE(db_->ResumeAllFailTaskTask(DirectionUp));
  EXPECT_THAT(queue(DirectionUp, TaskQueuePending), ElementsAre(w, fl, pa));
  EXPECT_EQ(unfinished(DirectionUp, fl).State, TaskStateWaiting);
}

TEST_F(FileTransferDbTest, ResumeRecords) {
  // Absent resume records read as invalid ones without an error, so callers test IsValid to decide
  // between resuming and starting afresh.
  EXPECT_FALSE(db_->GetUpload(1).value().Upload.IsValid());
  EXPECT_FALSE(db_->GetDownload(1).value().IsValid());
  ASSERT_FALSE(db_->StoreUpload(1, Upload{"h", "u", "e", "b", "k", 30, 3}));
  // Stored out of order on purpose. Part numbers are eight-byte keys, high byte first, so 10 lists
  // after 2; as decimal text it would come before it.
  for (int64_t part : {10, 1, 2}) ASSERT_FALSE(db_->StoreS3etag(1, S3etag{"u", part, "e" + std::to_string(part), 1}));
  // The same part again replaces the earlier entry, so three parts are listed and not four.
  ASSERT_FALSE(db_->StoreS3etag(1, S3etag{"u", 2, "e2b", 1}));
  // Belongs to another task, 256, and must not show up among the parts of task 1.
  ASSERT_FALSE(db_->StoreS3etag(256, S3etag{"u", 1, "other", 1}));
  auto up = db_->GetUpload(1).value();
  EXPECT_EQ(up.Upload.FinishSize, 3);
  std::vector<std::string> parts;
  for (const auto& p : up.Parts) parts.push_back(p.Etag);
  EXPECT_THAT(parts, ElementsAre("e1", "e2b", "e10")) << "numeric part order";
  // Removes the upload record and its parts together, since parts left behind would be listed
  // under the same id.
  ASSERT_FALSE(db_->DeleteUpload(1));
  up = db_->GetUpload(1).value();
  EXPECT_FALSE(up.Upload.IsValid());
  EXPECT_THAT(up.Parts, IsEmpty());

  // Every write the engine takes is appended to its log file at once; a
  // download that never stored a record (nearly every one) writes nothing
  // when it ends.
  auto logBytes = [&] {
    uintmax_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.sub("file_updown_1.db"))) {
      // LevelDB's write-ahead logs end in ".log"; its text file named LOG has no extension and is
      // not counted.
      if (e.path().extension() == ".log") n += e.file_size();
    }
    return n;
  };
  const uintmax_t before = logBytes();
  ASSERT_FALSE(db_->DeleteDownload(2));
  EXPECT_EQ(logBytes(), before);
  ASSERT_FALSE(db_->StoreDownload(2, Download{"h", 9, 4}));
  EXPECT_EQ(db_->GetDownload(2).value().FinishSize, 4);
  ASSERT_FALSE(db_->DeleteDownload(2));
  EXPECT_FALSE(db_->GetDownload(2).value().IsValid());
  // Storing and deleting a real record does make the files grow, which shows that the measure
  // above would have noticed a write.
  EXPECT_GT(logBytes(), before);
}

TEST_F(FileTransferDbTest, DeleteAllOfADirection) {
  uint64_t d1 = create(task(DirectionDown));
  uint64_t d2 = create(task(DirectionDown));
  uint64_t u = create(task(DirectionUp));
  db_->StoreDownloadingFile(d1, "C:/l/a");
  db_->StoreDownloadingFile(d2, "C:/l/b");
  ASSERT_FALSE(db_->StoreDownload(d1, Download{"h", 9, 4}));
  // The task is gone, but the note of its target file stays for the delete-all to return.
  ASSERT_TRUE(db_->DelTask({DirectionDown, d2}).has_value());
  ASSERT_FALSE(db_->StoreUpload(u, Upload{"h", "u", "e", "b", "k", 3, 1}));
  ASSERT_FALSE(db_->StoreS3etag(u, S3etag{"u", 1, "e1", 1}));
  run(u);
  finish(u, TaskStateSuccess);

  EXPECT_THAT(db_->DelAllDownloadTask().value(), ElementsAre("C:/l/a", "C:/l/b"))
      << "also the target of a download deleted before, whose temporary file may remain";
  // The first call cleared the notes it returned, so the caller gets each path once and has to act
  // on it then.
  EXPECT_THAT(db_->DelAllDownloadTask().value(), IsEmpty());
  EXPECT_FALSE(db_->GetDownload(d1).value().IsValid());
  EXPECT_EQ(db_->GetUnfinishedStatistic(DirectionDown).value().RemainFiles, 0);

  // Also removes the success entries, so a finished upload is no longer found as a parent; its log
  // entry is separate and goes with DelLogs.
  ASSERT_FALSE(db_->DelAllUploadTask());
  EXPECT_THAT(db_->GetUpload(u).value().Parts, IsEmpty());
  EXPECT_EQ(db_->GetParentUploadTask(u).value().Id, 0u);
  EXPECT_EQ(db_->ListTasks(DirectionUp, TaskQueueSuccess, 0, 5).value().size(), 1u) << "the log stays";
  ASSERT_FALSE(db_->DelLogs());
  EXPECT_THAT(db_->ListTasks(DirectionUp, TaskQueueSuccess, 0, 5).value(), IsEmpty());
}

// A crash (a failing write, then reopening the files) at any point of a
// recorded success leaves the task either finished or still to run, never
// both; the same holds for the creation of a task.
TEST(FileTransferFaultTest, NoStepLeavesATaskHalfRecorded) {
  // Counts the calls that failed over all rounds, so the test cannot pass merely because no fault
  // ever struck.
  int failed = 0;
  // Each round lets the failure begin one append later and starts with a fresh environment, so
  // that different steps of the writes are cut off.
  for (int k = 1; k <= 4; ++k) {
    FaultEnv env;
    OpenOptions opts{&env};
    const FileTransferEntityRef ref{DirectionUp, 1};
    {
      auto db = newFileTransferDb("/fault/t.db", opts).value();
      FileTransferEntity t = db->CreateTask(task(DirectionUp)).value();
      ASSERT_FALSE(db->MarkTaskRunning(ref));
      // Armed after the task has been created and marked, so that those writes succeed and the
      // fault falls on the result or on the creation after it.
      env.FailAppendsFrom(k);
      Error err = db->ProcessTask(t, TaskResult{TaskStateSuccess, "", {}});
      bool created = db->CreateTask(task(DirectionUp)).has_value();
      // Neither call is required to fail in a given round; which one does depends on k.
      failed += (err ? 1 : 0) + (created ? 0 : 1);
      db->Close();
    }
    // The files live on in env, so opening again with the same options reads what had been written
    // before the fault, now with working appends.
    env.Disarm();
    auto db = newFileTransferDb("/fault/t.db", opts).value();
    bool isUnfinished = db->GetTaskFromUnfinished(ref).value().IsValid();
    bool succeeded = db->GetParentUploadTask(1).value().IsValid();
    bool logged = !db->ListTasks(DirectionUp, TaskQueueSuccess, 0, 1).value().empty();
    // Unequal means exactly one of the two is true: the task is neither lost nor present in both
    // places.
    EXPECT_NE(isUnfinished, succeeded) << "fault at append " << k;
    EXPECT_EQ(succeeded, logged) << "fault at append " << k;
    // Every unfinished task waits or runs; every pending reference has its task.
    FileTransferUnfinishedStatistic st = db->GetUnfinishedStatistic(DirectionUp).value();
    // Task 1, if unfinished, is running and not waiting, so it is added by hand. With its success
    // lost and the second creation failed this reads 1 = 0 + 1; with both stored, 1 = 1 + 0.
    int64_t unfinishedCount = st.RemainFiles;
    int64_t pendingOrRunning = st.WaitingCount + (isUnfinished ? 1 : 0);
    EXPECT_EQ(unfinishedCount, pendingOrRunning) << "fault at append " << k;
    db->Close();
  }
  EXPECT_GT(failed, 0);
}

// The results of several runs recorded together are all stored or, when
// the write fails, none: no task is left half way.
TEST(FileTransferFaultTest, ResultsRecordedTogetherAreAllOrNone) {
  for (int k = 1; k <= 2; ++k) {
    FaultEnv env;
    OpenOptions opts{&env};
    Error err;
    {
      auto db = newFileTransferDb("/fault/t.db", opts).value();
      std::vector<std::pair<FileTransferEntity, TaskResult>> runs;
      for (int i = 0; i < 3; ++i) {
        FileTransferEntity t = db->CreateTask(task(DirectionUp)).value();
        ASSERT_FALSE(db->MarkTaskRunning(t.ToRef()));
        // Two successes and one failure in one call, so the write covers entries for success, the
        // log and a changed unfinished record.
        runs.emplace_back(t, TaskResult{i == 2 ? TaskStateFail : TaskStateSuccess, i == 2 ? "boom" : "", {}});
      }
      env.FailAppendsFrom(k);
      err = db->ProcessTasks(runs);
      db->Close();
    }
    env.Disarm();
    auto db = newFileTransferDb("/fault/t.db", opts).value();
    const size_t succeeded = db->ListTasks(DirectionUp, TaskQueueSuccess, 0, 10).value().size();
    // The restore returns how many references it moved, which serves here as the count of tasks
    // still held as running.
    const int64_t running = db->RestoreRunningTask().value();
    if (err) {
      EXPECT_EQ(succeeded, 0u) << "fault at append " << k;
      // None was recorded, so all three are still running and can be run again.
      EXPECT_EQ(running, 3) << "fault at append " << k;
    } else {
      EXPECT_EQ(succeeded, 2u) << "fault at append " << k;
      EXPECT_EQ(running, 0) << "fault at append " << k;
      // Task 3 failed, so it is kept as unfinished with one run counted, which shows that failures
      // are stored by the same write as the successes.
      EXPECT_EQ(db->GetTaskFromUnfinished({DirectionUp, 3}).value().Retry, 1) << "the failed run is counted";
    }
    db->Close();
  }
}

// A bundle take whose running marks cannot be written hands out none of
// its tasks: every task the store holds as running is one a runner was
// given, and the others still wait.
TEST(FileTransferFaultTest, ABundleTakeHandsOutWhatItMarked) {
  for (int k = 1; k <= 2; ++k) {
    FaultEnv env;
    OpenOptions opts{&env};
    size_t handedOut = 0;
    {
      auto db = newFileTransferDb("/fault/t.db", opts).value();
      const uint64_t first = db->CreateTask(task(DirectionUp, 9)).value().Id;
      ASSERT_FALSE(db->MarkTaskRunning({DirectionUp, first}));
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->CreateTask(task(DirectionUp, 9)).has_value());
      env.FailAppendsFrom(k);
      // Taking value() here requires the call to succeed even when its marks cannot be written; it
      // then reports that by handing out fewer tasks.
      handedOut = db->TryTakeSiblingsAndDescendantUploadTask({9, first, 1, 0}).value().size();
      db->Close();
    }
    env.Disarm();
    auto db = newFileTransferDb("/fault/t.db", opts).value();
    // The 1 is the task marked before the fault. If a mark had been stored for a task that was not
    // handed out, this count would be higher.
    EXPECT_EQ(db->RestoreRunningTask().value(), static_cast<int64_t>(1 + handedOut)) << "fault at append " << k;
    // After the restore all four tasks wait, so none was lost whether it had been taken or not.
    EXPECT_EQ(db->GetUnfinishedStatistic(DirectionUp).value().WaitingCount, 4) << "fault at append " << k;
    db->Close();
  }
}

// A take whose running marks cannot be written hands out nothing, and
// every task still waits. A taken download of a file has its target noted
// (for a later delete-all to find its temporary file) in the same write as
// its mark, so no task runs without it; a folder has no temporary file.
TEST(FileTransferFaultTest, ATakeHandsOutWhatItMarked) {
  for (int k = 1; k <= 2; ++k) {
    FaultEnv env;
    OpenOptions opts{&env};
    // Declared outside the block so that the outcome can still be examined after the database is
    // closed and opened again.
    Result<std::vector<FileTransferEntity>> taken;
    {
      auto db = newFileTransferDb("/fault/t.db", opts).value();
      ASSERT_TRUE(db->CreateTask(task(DirectionDown, 0, 0, true, "d")).has_value());
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->CreateTask(task(DirectionDown, 1, 1, false, "f" + std::to_string(i))).has_value());
      env.FailAppendsFrom(k);
      // The limit of 3 covers the folder, f0 and f1 and leaves f2 waiting.
      taken = db->TakeWaitingTasks(DirectionDown, 3, [](FileTransferEntity& t) {
        // The taker may change the record it is shown, and the noted target must be the changed
        // path, as that is where the file gets written.
        t.LocalPath += "-as-taken";
        return TakeAnswer::Take;
      });
      db->Close();
    }
    env.Disarm();
    auto db = newFileTransferDb("/fault/t.db", opts).value();
    // The order of these reads matters: the restore empties the running queue, so the statistic
    // counts all four as waiting, and the delete-all comes last because it removes the tasks.
    const int64_t running = db->RestoreRunningTask().value();
    EXPECT_EQ(db->GetUnfinishedStatistic(DirectionDown).value().WaitingCount, 4) << "fault at append " << k;
    const std::vector<std::string> noted = db->DelAllDownloadTask().value();
    if (taken) {
      EXPECT_EQ(running, static_cast<int64_t>(taken->size())) << "fault at append " << k;
      // The folder was taken too but has no note, and f2 has none because it was never taken.
      EXPECT_THAT(noted, ElementsAre("C:/l/f0-as-taken", "C:/l/f1-as-taken")) << "fault at append " << k;
    } else {
      // Here the failed write comes back as an error, unlike in the bundle take, and neither a
      // mark nor a note has been stored.
      EXPECT_EQ(running, 0) << "fault at append " << k;
      EXPECT_THAT(noted, IsEmpty()) << "fault at append " << k;
    }
    db->Close();
  }
}

}  // namespace
}  // namespace orvane::sync::db
