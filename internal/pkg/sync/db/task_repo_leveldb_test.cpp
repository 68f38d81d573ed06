/*
 * Tests the task repository through its own calls, and its stored form through a separate reader
 * of the files. Each test has a store in a temporary directory, which the fixture opens. Closing
 * it lets a test read or damage the files, and opening it again shows what was kept. An Error is
 * true when something failed, so ASSERT_FALSE around a call that returns one means that the call
 * has to succeed; a Result is the other way round.
 */
#include "internal/pkg/sync/db/task_repo_leveldb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/pkg/sync/db/db_test_util.h"

namespace orvane::sync::db {
namespace {

using testutil::DumpWithStockReader;
using testutil::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TaskMetadata meta(std::string name, int64_t size, bool dir = false) {
  TaskMetadata m;
  // Built before the next line moves the name away; afterwards the text could no longer be relied
  // on.
  m.Path = "docs/" + name;
  m.Name = std::move(name);
  m.Size = size;
  m.FileType = dir ? structs::FileTypeDirectory : structs::FileTypeFile;
  m.Instruction = structs::InstructionNew;
  m.Direction = structs::DirectionUp;
  m.Status = TaskStatusWait;
  return m;
}

// Each look at the time finds it a second later, so every check of the
// one-second ticker has fired.
class steppingClock : public libs::Clock {
 public:
  // Steps first and then answers: the first reading is second 1, the next second 2. The time is
  // mutable because Now is const.
  TimePoint Now() const override { return t_ += std::chrono::seconds(1); }
  bool SleepUntil(const Context&, TimePoint) override { return true; }

 private:
  mutable TimePoint t_;
};

class TaskRepoTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // The pointer is null when a test ended with close().
    if (repo_) repo_->Close();
  }
  // The path is the same each time, so open() after close() finds the records left there, and a
  // test can change the clock halfway.
  void open(std::shared_ptr<libs::Clock> clock = libs::RealClock()) {
    auto r = newTaskRepoLevelDb(dir_.sub(".task-l-1.db"), {}, std::move(clock));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    repo_ = *r;
  }
  void close() {
    repo_->Close();
    // Dropping the pointer keeps TearDown from closing the repository a second time.
    repo_.reset();
  }
  // Only looks at the head of the waiting list: repeated calls give the same id, and 0 means that
  // nothing waits.
  uint64_t next() { return repo_->GetOneTask(Background()).value().Id; }

  TempDir dir_;
  std::shared_ptr<taskRepoLevelDb> repo_;
};

// Pins the stored format byte for byte: a renamed, added or reordered JSON field fails here, as
// does a change to a key.
TEST_F(TaskRepoTest, KeyLayoutSeenByStockReader) {
  ASSERT_FALSE(repo_->CreateTask(meta("a", 3)));
  ASSERT_FALSE(repo_->CreateTask(meta("b", 4)));
  ASSERT_FALSE(repo_->MoveTaskToRunning(2));
  // 0x0102 is 258: the folder key has to end in the bytes 01 02, while the JSON record shows the
  // decimal number.
  SessionRecord s = repo_->NewSession(SessionRecord{0, 0x0102, "C:/l", "/r", 9, false, false, 5}).value();
  EXPECT_EQ(s.Id, 1u);
  ASSERT_FALSE(repo_->SetUpload(UploadTask{2, "C:/l/b:/r/b", Upload{"h", "u", "e", "bk", "k", 4, 0, 0, 0}}));
  ASSERT_FALSE(repo_->SetEtag("C:/l/b:/r/b", S3etag{"u", 3, "e3", 1}));
  ASSERT_FALSE(repo_->SetDownload(DownloadTask{7, Download{"h", 9, 1, 0, 0}}));
  close();

  std::map<std::string, std::string> kv;
  // The map sorts by key, so the list below is in byte order however the dump was ordered.
  for (auto& [k, v] : DumpWithStockReader(dir_.sub(".task-l-1.db"))) kv[k] = v;
  std::vector<std::string> keys;
  for (auto& [k, v] : kv) keys.push_back(k);
  // The list is exact, so a stray key fails too. Task 2 was moved and may appear under
  // "$task-run:" only, and the two counters come from drawing task and session ids.
  EXPECT_THAT(keys, ElementsAre("$download-task:" + BE8(7), "$etag:C:/l/b:/r/b:" + BE8(3),
                                "$task-run:" + BE8(2), "$task-session:folder-id:" + BE8(0x0102),
                                "$task-session:session-id:" + BE8(1), "$task:" + BE8(1), "$unique-key-fast",
                                "$unique-key-slow", "$upload-task:C:/l/b:/r/b"));
  EXPECT_EQ(kv["$task:" + BE8(1)],
            R"({"Path":"docs/a","Name":"a","Size":3,"FileType":0,"Hash":"","Inode":0,"LocalModTime":0,"FileID":0,)"
            R"("VersionID":0,"RemoteModTime":0,"LocalExtraAttribute":{"Encrypted":false},)"
            R"("RemoteExtraAttribute":{"Encrypted":false},"Encrypt":false,"KeyId":"","EncryptionKey":"",)"
            R"("Instruction":"new","Direction":"up","AutoRename":false,"Status":"wait","Msg":""})");
  // The folder's entry is the bare eight-byte id, not JSON.
  EXPECT_EQ(kv["$task-session:folder-id:" + BE8(0x0102)], BE8(1));
  EXPECT_EQ(kv["$task-session:session-id:" + BE8(1)],
            R"({"Id":1,"FolderId":258,"LocalRootPath":"C:/l","RemoteRootPath":"/r","RemoteRootFileId":9,)"
            R"("DiscoveryFinish":false,"PropagateFinish":false,"CreateTime":5})");
  // The part was stored with UploadId "u"; SetEtag put the FromTo in its place.
  EXPECT_EQ(kv["$etag:C:/l/b:/r/b:" + BE8(3)], R"({"UploadId":"C:/l/b:/r/b","MultipartIndex":3,"Etag":"e3","BlockLen":1})");
  EXPECT_EQ(kv["$upload-task:C:/l/b:/r/b"],
            R"({"TaskId":2,"FromTo":"C:/l/b:/r/b","Hash":"h","S3UploadId":"u","Endpoint":"e","S3Bucket":"bk",)"
            R"("ObjectKey":"k","FileSize":4,"FinishSize":0,"CreatedAt":0,"UpdatedAt":0})");
  EXPECT_EQ(kv["$download-task:" + BE8(7)],
            R"({"TaskId":7,"Hash":"h","FileSize":9,"FinishSize":1,"CreatedAt":0,"UpdatedAt":0})");
}

TEST_F(TaskRepoTest, Sessions) {
  EXPECT_FALSE(repo_->RestoreLastSession(4).value().IsValid());
  // All folders share one session counter: folder 4 gets 1 and 2, folder 5 gets 3, and the last
  // session of folder 4 stays 2.
  EXPECT_EQ(repo_->NewSession(SessionRecord{0, 4}).value().Id, 1u);
  EXPECT_EQ(repo_->NewSession(SessionRecord{0, 4}).value().Id, 2u);
  EXPECT_EQ(repo_->NewSession(SessionRecord{0, 5}).value().Id, 3u);
  EXPECT_EQ(repo_->RestoreLastSession(4).value().Id, 2u);

  ASSERT_FALSE(repo_->FinishDiscovery(2));
  SessionRecord s = repo_->RestoreLastSession(4).value();
  EXPECT_TRUE(s.DiscoveryFinish);
  // A session is finished only when both flags are set, and here propagation is still open.
  EXPECT_FALSE(s.IsFinished());
  ASSERT_FALSE(repo_->FinishPropagator(2));
  EXPECT_TRUE(repo_->RestoreLastSession(4).value().IsFinished());
  ASSERT_FALSE(repo_->FinishSession(3));
  EXPECT_TRUE(repo_->RestoreLastSession(5).value().IsFinished());
  // Finishing an unknown session is an error and does not create a record.
  EXPECT_TRUE(Is(repo_->FinishSession(99), ErrNotFound));
}

// Garbage under a waiting task's key or a session's key, as a damaged
// writer leaves it: the task is answered with its id, so that it can be
// taken out of the list; a session that cannot be read counts as none, so
// that a new one takes its place.
TEST_F(TaskRepoTest, UnreadableRecords) {
  for (const char* n : {"a", "b"}) ASSERT_FALSE(repo_->CreateTask(meta(n, 1)));
  ASSERT_TRUE(repo_->NewSession(SessionRecord{0, 4}).has_value());
  ASSERT_TRUE(repo_->NewSession(SessionRecord{0, 5}).has_value());
  close();
  {
    // The repository had to be closed first, because a store directory that is open cannot be
    // opened a second time.
    auto b = newBaseLevelDb(dir_.sub(".task-l-1.db"), "t").value();
    // Three kinds of damage: JSON cut off in the middle, JSON of the wrong type, and a folder
    // entry too short for an id. Session 1 belongs to folder 4 and the short entry to folder 5, so
    // each folder fails at a different step of the restore.
    ASSERT_FALSE(b.putRaw("$task:" + BE8(1), "{\"Name\":"));
    ASSERT_FALSE(b.putRaw("$task-session:session-id:" + BE8(1), "[]"));
    ASSERT_FALSE(b.putRaw("$task-session:folder-id:" + BE8(5), "x"));
    b.Close();
  }
  open();
  auto first = repo_->GetOneTask(Background());
  ASSERT_FALSE(first.has_value());
  const UnreadableTask* bad = AsUnreadableTask(first.error());
  ASSERT_NE(bad, nullptr) << first.error().Message();
  EXPECT_EQ(bad->Id, 1u);
  // Task 1 was never moved to running, so this goes through the branch of TaskFail that deletes
  // the waiting record without decoding it.
  ASSERT_FALSE(repo_->TaskFail(1, first.error()));
  EXPECT_EQ(next(), 2u);

  for (uint64_t folder : {4, 5}) {
    auto last = repo_->RestoreLastSession(folder);
    ASSERT_TRUE(last.has_value()) << last.error().Message();
    EXPECT_FALSE(last->IsValid());
  }
  // Ids 1 and 2 are used up although their sessions are unreadable. The new session takes over the
  // entry of folder 4, which can be restored again.
  EXPECT_EQ(repo_->NewSession(SessionRecord{0, 4}).value().Id, 3u);
  EXPECT_EQ(repo_->RestoreLastSession(4).value().Id, 3u);
}

TEST_F(TaskRepoTest, TaskLifecycle) {
  EXPECT_EQ(next(), 0u);
  for (const char* n : {"a", "b", "c"}) ASSERT_FALSE(repo_->CreateTask(meta(n, 1)));
  Task t = repo_->GetOneTask(Background()).value();
  EXPECT_EQ(t.Id, 1u);
  EXPECT_EQ(t.Meta.Name, "a");
  EXPECT_EQ(t.Summary().TaskId, 1u);
  EXPECT_EQ(next(), 1u) << "handed out until moved";
  ASSERT_FALSE(repo_->MoveTaskToRunning(1));
  EXPECT_EQ(next(), 2u);
  // Task 1 is no longer in the waiting range, so a second move finds nothing; the message is
  // wrapped, yet the cause is still recognised.
  Error missing = repo_->MoveTaskToRunning(1);
  EXPECT_THAT(missing.Message(), ::testing::StartsWith("the missing of this task shoud be a bug"));
  EXPECT_TRUE(Is(missing, ErrNotFound));

  // Now 1 and 2 are both running, and the reset has to bring back both, with the lowest id in
  // front.
  ASSERT_FALSE(repo_->MoveTaskToRunning(2));
  ASSERT_FALSE(repo_->ResetRunningTask());
  EXPECT_EQ(next(), 1u) << "running tasks wait again";
  EXPECT_EQ(repo_->GetOneTask(Background()).value().Meta.Name, "a") << "with their values";

  ASSERT_FALSE(repo_->MoveTaskToRunning(1));
  ASSERT_FALSE(repo_->TaskSuccess(1, TaskExtraInfo{5}));
  // The reset put task 2 back among the waiting ones and it was not moved since, so no running
  // record exists for it.
  ASSERT_FALSE(repo_->TaskFail(2, Error("never ran")));  // early fail of a waiting task
  EXPECT_EQ(next(), 3u);
  // No task 42 was ever created: both calls log that and succeed.
  ASSERT_FALSE(repo_->TaskSuccess(42, {}));
  ASSERT_FALSE(repo_->TaskFail(42, Error("x")));

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Task 3 is still waiting, so the error comes from the cancelled context and not from an empty
  // list.
  EXPECT_FALSE(repo_->GetOneTask(ctx).has_value());
  EXPECT_EQ(repo_->GetTaskIds().error().Message(), "implement me");
}

TEST_F(TaskRepoTest, TaskCountDecodesRecords) {
  ASSERT_FALSE(repo_->CreateTask(meta("f1", 120)));
  ASSERT_FALSE(repo_->CreateTask(meta("d", 4096, true)));
  ASSERT_FALSE(repo_->CreateTask(meta("f2", 30)));
  // A name holding the text of the field a text scan would look for.
  ASSERT_FALSE(repo_->CreateTask(meta(R"(x"Size":999,"FileType":1,)", 5)));
  TaskSys sys = repo_->GetTaskCount(Background(), nullptr);
  EXPECT_EQ(sys.Count, 4u);
  // 120 + 30 + 5 = 155. The directory counts as a task but its 4096 is left out, and the 999
  // inside the name is not taken for a size.
  EXPECT_EQ(sys.TotalSize, 155u);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  sys = repo_->GetTaskCount(ctx, nullptr);
  // The context is checked before a task is counted, so one cancelled beforehand gives zero and
  // not one.
  EXPECT_EQ(sys.Count, 0u);
  EXPECT_EQ(sys.TotalSize, 0u);
}

TEST_F(TaskRepoTest, TaskCountReportsProgressWhenTheTickerFired) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(repo_->CreateTask(meta("f", 10)));
  std::vector<uint64_t> seen;
  close();
  // This clock does not move by itself, so the one-second gap is never reached and no report is
  // made.
  open(std::make_shared<libs::FakeClock>());
  EXPECT_EQ(repo_->GetTaskCount(Background(), [&](TaskSys s) { seen.push_back(s.Count); }).Count, 3u);
  EXPECT_THAT(seen, IsEmpty()) << "time stood still";
  close();
  open(std::make_shared<steppingClock>());
  EXPECT_EQ(repo_->GetTaskCount(Background(), [&](TaskSys s) { seen.push_back(s.TotalSize); }).Count, 3u);
  // The start takes one reading and each task one more, so every task is a full second after the
  // last report. The task just met is already included: 10, 20, 30.
  EXPECT_THAT(seen, ElementsAre(10, 20, 30));
}

TEST_F(TaskRepoTest, ResumeRecords) {
  const std::string ft = "C:/l/a:/r/a";
  EXPECT_FALSE(repo_->GetUpload(ft).value().IsValid());
  EXPECT_FALSE(repo_->GetDownload(3).value().IsValid());
  EXPECT_THAT(repo_->GetEtags(ft).value(), IsEmpty());

  ASSERT_FALSE(repo_->SetUpload(UploadTask{1, ft, Upload{"h", "u", "e", "b", "k", 10, 4}}));
  EXPECT_EQ(repo_->GetUpload(ft).value().FinishSize, 4);
  // Stored out of order and with a two-digit index: as text 11 would sort before 2, as eight bytes
  // it comes last.
  for (int64_t part : {11, 2, 9}) ASSERT_FALSE(repo_->SetEtag(ft, S3etag{"other-upload", part, "e", 1}));
  // Another upload whose FromTo begins with this one's and a ":".
  ASSERT_FALSE(repo_->SetEtag(ft + ":x", S3etag{"", 1, "e", 1}));
  std::vector<int64_t> parts;
  std::vector<S3etag> etags = repo_->GetEtags(ft).value();
  for (const S3etag& e : etags) {
    parts.push_back(e.MultipartIndex);
    EXPECT_EQ(e.UploadId, ft);
  }
  EXPECT_THAT(parts, ElementsAre(2, 9, 11));
  ASSERT_FALSE(repo_->DelEtags(ft));
  EXPECT_THAT(repo_->GetEtags(ft).value(), IsEmpty());
  // The longer FromTo shares the key prefix, so this shows that the delete took only parts of the
  // exact upload.
  EXPECT_EQ(repo_->GetEtags(ft + ":x").value().size(), 1u);
  ASSERT_FALSE(repo_->DelUpload(ft));
  EXPECT_FALSE(repo_->GetUpload(ft).value().IsValid());

  ASSERT_FALSE(repo_->SetDownload(DownloadTask{3, Download{"h", 9, 2}}));
  EXPECT_EQ(repo_->GetDownload(3).value().FinishSize, 2);
  ASSERT_FALSE(repo_->DelDownload(3));
  EXPECT_FALSE(repo_->GetDownload(3).value().IsValid());
}

TEST_F(TaskRepoTest, DeleteAllTaskTakesResumeRecordsAndKeepsSessions) {
  for (const char* n : {"a", "b"}) ASSERT_FALSE(repo_->CreateTask(meta(n, 1)));
  // One task running and one waiting, so that both ranges have something to clear.
  ASSERT_FALSE(repo_->MoveTaskToRunning(1));
  ASSERT_FALSE(repo_->SetUpload(UploadTask{1, "s:d", Upload{"h", "u", "e", "b", "k", 10, 4}}));
  ASSERT_FALSE(repo_->SetEtag("s:d", S3etag{"", 1, "e", 1}));
  ASSERT_FALSE(repo_->SetDownload(DownloadTask{2, Download{"h", 9, 2}}));
  ASSERT_TRUE(repo_->NewSession(SessionRecord{0, 1}).has_value());

  ASSERT_FALSE(repo_->DeleteAllTask());
  EXPECT_EQ(next(), 0u);
  // A running record left behind would not show in next() by itself; the reset would move it to
  // the waiting range, where the next check sees it.
  ASSERT_FALSE(repo_->ResetRunningTask());
  EXPECT_EQ(next(), 0u) << "no running task either";
  EXPECT_FALSE(repo_->GetUpload("s:d").value().IsValid());
  EXPECT_THAT(repo_->GetEtags("s:d").value(), IsEmpty());
  EXPECT_FALSE(repo_->GetDownload(2).value().IsValid());
  EXPECT_EQ(repo_->RestoreLastSession(1).value().Id, 1u);
  ASSERT_FALSE(repo_->CreateTask(meta("c", 1)));
  // Tasks 1 and 2 are gone but the counter was not cleared with them.
  EXPECT_EQ(next(), 3u) << "ids keep growing";
}

// The hand-off list of a session survives a reopen, keeps its sessions
// apart (ids whose bytes look alike included) and is not touched by the
// clearing of a new session's tasks.
TEST_F(TaskRepoTest, HandOffFilesPerSessionSurviveReopen) {
  // Added as 300, 7, 7 and read back as 7, 300: the list is ordered by id, and a repeated file is
  // kept once.
  ASSERT_FALSE(repo_->AddHandOffFile(1, 300));
  ASSERT_FALSE(repo_->AddHandOffFile(1, 7));
  ASSERT_FALSE(repo_->AddHandOffFile(1, 7));
  // Session 1 ends in the bytes 00 01 and session 256 in 01 00; the fixed width of the id keeps
  // their ranges apart.
  ASSERT_FALSE(repo_->AddHandOffFile(256, 9));
  ASSERT_FALSE(repo_->DeleteAllTask());
  close();
  open();
  EXPECT_THAT(repo_->GetHandOffFiles(1).value(), ElementsAre(7, 300));
  EXPECT_THAT(repo_->GetHandOffFiles(256).value(), ElementsAre(9));
  EXPECT_THAT(repo_->GetHandOffFiles(2).value(), IsEmpty());

  EXPECT_EQ(repo_->CountHandOffFailure(1).value(), 1);
  EXPECT_EQ(repo_->CountHandOffFailure(1).value(), 2);
  ASSERT_FALSE(repo_->DelHandOffFiles(1));
  EXPECT_THAT(repo_->GetHandOffFiles(1).value(), IsEmpty());
  EXPECT_EQ(repo_->CountHandOffFailure(1).value(), 1) << "the count goes with the list";
  // Deleting the list of session 1 leaves the other session's files alone.
  EXPECT_THAT(repo_->GetHandOffFiles(256).value(), ElementsAre(9));
}

}  // namespace
}  // namespace orvane::sync::db
