/*
 * Checks the repository against a real SQLite file in a temporary directory, with a fresh store
 * for each test. The cases cover the exact schema, a task's path from creation to its end, the
 * wait for parent directories, several threads taking tasks at once, and sessions with resume
 * records. An Error converts to true when it is set, so ASSERT_FALSE around a call means that it
 * succeeded.
 */
#include "internal/pkg/sync/db/sqlite_task_repo.h"

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/sync/db/db_test_util.h"
#include "internal/pkg/sync/db/sqlite_test_util.h"

namespace orvane::sync::db {
namespace {

using testutil::Sqlite3;
using testutil::TempDir;

// The whole schema as text, so a changed column, type or order in the table descriptions fails the
// comparison. SQLite adds sqlite_sequence by itself with the first autoincrement table, which is
// why it follows task.
const char* const kTaskSchema =
    "CREATE TABLE IF NOT EXISTS \"task\" (\"id\" integer primary key autoincrement,\"path\" varchar(255),"
    "\"name\" varchar(255),\"size\" bigint,\"file_type\" integer,\"hash\" varchar(255),\"inode\" bigint,"
    "\"local_mod_time\" bigint,\"file_id\" bigint,\"version_id\" bigint,\"remote_mod_time\" bigint,"
    "\"encrypt\" bool,\"key_id\" varchar(255),\"encryption_key\" varchar(255),\"instruction\" varchar(255),"
    "\"direction\" varchar(255),\"auto_rename\" bool,\"status\" varchar(255),\"msg\" varchar(255));\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE TABLE IF NOT EXISTS \"sync_session\" (\"id\" integer primary key autoincrement,"
    "\"folder_id\" bigint,\"local_root_path\" varchar(255),\"remote_root_path\" varchar(255),"
    "\"remote_root_file_id\" bigint,\"discovery_finish\" bool,\"propagate_finish\" bool,\"create_time\" bigint);\n"
    "CREATE TABLE IF NOT EXISTS \"upload_task\" (\"task_id\" integer primary key autoincrement,"
    "\"from_to\" varchar(255),\"hash\" varchar(255),\"s3_upload_id\" varchar(255),\"endpoint\" varchar(255),"
    "\"s3_bucket\" varchar(255),\"object_key\" varchar(255),\"file_size\" bigint,\"finish_size\" bigint,"
    "\"created_at\" bigint,\"updated_at\" bigint);\n"
    "CREATE TABLE IF NOT EXISTS \"download_task\" (\"task_id\" integer primary key autoincrement,"
    "\"hash\" varchar(255),\"file_size\" bigint,\"finish_size\" bigint,\"created_at\" bigint,"
    "\"updated_at\" bigint);\n"
    "CREATE TABLE IF NOT EXISTS \"s3etag\" (\"upload_id\" varchar(255),\"multipart_index\" bigint,"
    "\"etag\" varchar(255),\"block_len\" bigint);\n"
    "CREATE INDEX \"idx_task_path\" ON \"task\" (\"path\");\n";

// Builds a waiting upload task. Without a "/" rfind gives npos, and npos + 1 wraps to 0, so
// "a.txt" is its own name; "a/x" gives "x".
TaskMetadata meta(const std::string& path, int fileType = 0, int64_t size = 0) {
  TaskMetadata m;
  m.Path = path;
  m.Name = path.substr(path.rfind('/') + 1);
  m.FileType = fileType;
  m.Size = size;
  m.Status = TaskStatusWait;
  m.Instruction = structs::InstructionNew;
  m.Direction = structs::DirectionUp;
  return m;
}

class SqliteTaskRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = newTaskRepo(file());
    ASSERT_TRUE(r) << r.error().Message();
    repo_ = *r;
  }
  std::string file() const { return dir_.sub("file_transfer_u.db"); }
  // Declared before repo_, so it is destroyed after it and the directory outlasts the open store.
  TempDir dir_;
  std::shared_ptr<taskRepoImpl> repo_;
};

TEST_F(SqliteTaskRepoTest, SchemaAndTaskLifecycle) {
  // An empty store answers with success and an invalid task.
  auto none = repo_->GetOneTask(Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->IsValid());

  TaskMetadata a = meta("a.txt", 0, 10);
  a.LocalExtraAttribute.Encrypted = true;  // not kept by this store
  a.RemoteExtraAttribute.Encrypted = true;
  ASSERT_FALSE(repo_->CreateTask(a));
  ASSERT_FALSE(repo_->CreateTask(a));  // same path twice: two rows
  ASSERT_FALSE(repo_->CreateTask(meta("b.txt", 0, 5)));
  ASSERT_FALSE(repo_->CreateTask(meta("d", 1, 7)));

  // The ids so far are 1 and 2 for the two "a.txt" rows, 3 for "b.txt" and 4 for "d". Each of the
  // two equal paths is handed out as a task of its own.
  auto t = repo_->GetOneTask(Background());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Id, 1u);
  EXPECT_EQ(t->Meta.Status.String(), "running");
  EXPECT_FALSE(t->Meta.LocalExtraAttribute.Encrypted);
  EXPECT_FALSE(t->Meta.RemoteExtraAttribute.Encrypted);
  EXPECT_EQ(repo_->GetOneTask(Background())->Id, 2u);

  // Here true means an error came back: both calls are unsupported, and task 3 is still waiting
  // afterwards.
  EXPECT_TRUE(repo_->MoveTaskToRunning(3));
  EXPECT_TRUE(repo_->ResetRunningTask());
  EXPECT_EQ(repo_->GetTask("b.txt")->Meta.Status.String(), "wait");

  ASSERT_FALSE(repo_->TaskSuccess(1, {4242}));
  ASSERT_FALSE(repo_->TaskFail(2, Error("boom")));
  ASSERT_FALSE(repo_->TaskSuccess(4, {99}));  // a directory: never among the ids
  ASSERT_FALSE(repo_->TaskSuccess(1000, {1}));  // no row: nothing happens
  EXPECT_EQ(*repo_->GetTaskIds(), std::vector<int64_t>{4242});

  TaskSys sys = repo_->GetTaskCount(Background(), nullptr);  // wait 5 + fail 10; success left out
  EXPECT_EQ(sys.Count, 2u);
  EXPECT_EQ(sys.TotalSize, 15u);
  // The sum over an empty table has to come back as 0, not as a failed query.
  ASSERT_FALSE(repo_->DeleteAllTask());
  sys = repo_->GetTaskCount(Background(), nullptr);
  EXPECT_EQ(sys.Count, 0u);
  EXPECT_EQ(sys.TotalSize, 0u);
  // The store is closed before its file is inspected and opened again.
  repo_->Close();

  EXPECT_EQ(testutil::Schema(file()), kTaskSchema);
  auto again = newTaskRepo(file());  // reopening upgrades nothing
  ASSERT_TRUE(again);
  (*again)->Close();
  EXPECT_EQ(testutil::Schema(file()), kTaskSchema);
}

TEST_F(SqliteTaskRepoTest, ATaskWaitsForItsDirectories) {
  for (const char* p : {"a/x", "a_b/y", "a", "ab/z"}) {
    // A path without "/" is created as a directory. The ids follow the list: "a/x" is 1, "a_b/y"
    // 2, "a" 3 and "ab/z" 4.
    ASSERT_FALSE(repo_->CreateTask(meta(p, std::string(p).find('/') == std::string::npos ? 1 : 0)));
  }
  // a/x (id 1) waits for a (id 3); neither "a_b" nor "ab" is below "a".
  std::vector<uint64_t> order;
  // Task 1 has the lowest id but is passed over each time, because "a" has not succeeded.
  for (int i = 0; i < 3; ++i) order.push_back(repo_->GetOneTask(Background())->Id);
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_FALSE(repo_->GetOneTask(Background())->IsValid());  // "a" still running
  // Success of "a" is all that "a/x" was waiting for.
  ASSERT_FALSE(repo_->TaskSuccess(3, {}));
  EXPECT_EQ(repo_->GetOneTask(Background())->Id, 1u);
}

TEST_F(SqliteTaskRepoTest, ConcurrentTakersNeverShareATask) {
  // None of the paths has a "/", so no task waits for another and all 200 can be taken at any
  // time.
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(repo_->CreateTask(meta("f" + std::to_string(i))));
  std::mutex mu;
  // A multiset keeps duplicates: a task handed out twice would push its size above the number of
  // distinct ids.
  std::multiset<uint64_t> taken;
  {
    // A jthread joins when destroyed, so the inner block ends only after the takers are done, and
    // taken can then be read without the lock.
    std::vector<std::jthread> takers;
    for (int w = 0; w < 4; ++w) {
      takers.emplace_back([&] {
        for (;;) {
          auto t = repo_->GetOneTask(Background());
          if (!t || !t->IsValid()) return;
          // Locked only after GetOneTask has returned, so the mutex does not line up the calls
          // under test.
          std::lock_guard l(mu);
          taken.insert(t->Id);
        }
      });
    }
  }
  EXPECT_EQ(taken.size(), 200u);
  EXPECT_EQ(std::set<uint64_t>(taken.begin(), taken.end()).size(), 200u);
}

TEST_F(SqliteTaskRepoTest, SessionsAndResumeRecords) {
  EXPECT_FALSE(repo_->RestoreLastSession(7)->IsValid());
  SessionRecord s{0, 7, "C:/l", "/r", 5, false, false, 100};
  for (uint64_t id = 1; id <= 8; ++id) {
    // Folder 9 gets sessions 3 and 8, folder 7 the rest. Asking for folder 9 must give 8; an
    // answer of 3 would mean the oldest was chosen.
    s.FolderId = (id == 3 || id == 8) ? 9 : 7;
    // The store gets a copy, so s.Id stays 0 and every round makes a new session.
    auto made = repo_->NewSession(s);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Id, id);
  }
  EXPECT_EQ(repo_->RestoreLastSession(9)->Id, 8u);
  ASSERT_FALSE(repo_->FinishDiscovery(8));
  EXPECT_TRUE(repo_->RestoreLastSession(9)->DiscoveryFinish);
  // One flag is not enough; a session is finished once discovery and propagation both are.
  EXPECT_FALSE(repo_->RestoreLastSession(9)->IsFinished());
  ASSERT_FALSE(repo_->FinishSession(8));
  EXPECT_TRUE(repo_->RestoreLastSession(9)->IsFinished());

  EXPECT_FALSE(repo_->GetUpload("a->b")->IsValid());
  ASSERT_FALSE(repo_->SetUpload({3, "a->b", Upload{"h", "u", "", "bk", "ok", 9, 1, 0, 0}}));
  ASSERT_FALSE(repo_->SetUpload({3, "a->b", Upload{"h", "u", "", "bk", "ok", 9, 4, 0, 0}}));  // by task id
  // The second save replaced the row of task 3, so its finished size of 4 is read, not 1.
  EXPECT_EQ(repo_->GetUpload("a->b")->FinishSize, 4);
  // The id "other" must not be kept; the parts are filed under "a->b".
  ASSERT_FALSE(repo_->SetEtag("a->b", {"other", 1, "e1", 5}));
  ASSERT_FALSE(repo_->SetEtag("a->b", {"other", 2, "e2", 5}));
  auto etags = repo_->GetEtags("a->b");
  ASSERT_EQ(etags->size(), 2u);
  EXPECT_EQ((*etags)[0].UploadId, "a->b");
  ASSERT_FALSE(repo_->DelEtags("a->b"));
  EXPECT_TRUE(repo_->GetEtags("a->b")->empty());
  ASSERT_FALSE(repo_->DelUpload("a->b"));
  EXPECT_FALSE(repo_->GetUpload("a->b")->IsValid());

  // The given id 12 is kept although the column is autoincrement, since later lookups go by task
  // id.
  ASSERT_FALSE(repo_->SetDownload({12, Download{"h", 3, 2, 0, 0}}));
  EXPECT_EQ(repo_->GetDownload(12)->FinishSize, 2);
  ASSERT_FALSE(repo_->DelDownload(12));
  EXPECT_FALSE(repo_->GetDownload(12)->IsValid());
  repo_->Close();
  // The upload was deleted, so the first query prints nothing and only the count of the 8 sessions
  // remains.
  EXPECT_EQ(Sqlite3(file(), "select task_id, from_to from upload_task; select count(*) from sync_session;\n"),
            "8\n");
}

}  // namespace
}  // namespace orvane::sync::db
