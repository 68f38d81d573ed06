// The second service's remote file system against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/tarvo/tarvo/test_env.h"

namespace orvane::tarvo {
namespace {

using ::testing::HasSubstr;
using testenv::TempDir;
using testenv::World;

// Unix seconds of 1 January of year 1, 00:00 UTC. Forms that are read as China time but do not
// parse come out 28800 seconds earlier, because the eight-hour shift is still taken off.
constexpr int64_t kZeroDate = -62135596800;

TEST(TimeForms, LastOpTime) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Bad input has three distinct results. Ten characters that are not all digits give 0, text as
  // long as the date form that does not parse gives the shifted zero date, and the empty and
  // nine-digit texts give the zero date itself. The leap day case is 60 days after 1 January less
  // one second: 1704067200 + 5184000 - 1 = 1709251199.
  const Case cases[] = {
      {"1700000000", 1700000000},
      {"1700000000999", 1700000000},            // milliseconds, cut
      {"2024-01-01 00:00:00", 1704067200 - 28800},  // midnight in China is 16:00 UTC the day before
      {"2024-02-29 23:59:59", 1709251199 - 28800},
      {"17000000x0", 0},
      {"2024-13-01 00:00:00", kZeroDate - 28800},
      {"2024/01/01 00:00:00", kZeroDate - 28800},
      {"", kZeroDate},
      {"170000000", kZeroDate},
  };
  // The text goes into the failure message, and EXPECT lets the remaining cases run after a
  // mismatch.
  for (const Case& c : cases) EXPECT_EQ(parseLastOpTime(c.text), c.want) << c.text;
}

TEST(TimeForms, CommitDate) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const int64_t dayStart = 1704067200 - 28800;  // 1 Jan 2024, 00:00 China time
  // On the 12-hour clock 12:05 AM is 5 minutes into the day (300 s) and 12:05 PM is 12 hours
  // later, so 12 counts as hour 0 before AM or PM is applied. An hour of 13, an unknown month or a
  // missing comma makes the whole text invalid, while a second space before the day is accepted.
  const Case cases[] = {
      {"Jan 1, 2024 10:00:00 AM", dayStart + 10 * 3600},
      {"Jan  1, 2024 10:00:00 PM", dayStart + 22 * 3600},
      {"Jan 1, 2024 12:05:00 AM", dayStart + 300},
      {"Jan 1, 2024 12:05:00 PM", dayStart + 12 * 3600 + 300},
      {"Jan 12, 2024 1:02:03 PM", dayStart + 11 * 86400 + 13 * 3600 + 123},
      {"Foo 1, 2024 10:00:00 AM", kZeroDate - 28800},
      {"Jan 1, 2024 13:00:00 PM", kZeroDate - 28800},
      {"Jan 1 2024 10:00:00 AM", kZeroDate - 28800},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCommitDate(c.text), c.want) << c.text;
}

// Common ground for the tests below: googletest builds a new fixture for each test, so folders,
// scripted failures and call counts in `w` start afresh and ids can be reused between tests.
class RemoteFsTest : public ::testing::Test {
 protected:
  // This also runs when an ASSERT has left the test body early, so problems recorded by the fake
  // are reported next to the assertion that failed.
  void TearDown() override { EXPECT_THAT(w.fake->errors(), ::testing::IsEmpty()); }
  // Counts from the start of the test and never resets; a test that cares about one step compares
  // it with a count taken before that step.
  size_t calls(const std::string& path) { return w.fake->calls(path).size(); }
  World w;
};

// The climb reads the item and then its parents until the parent id is -11. The root itself is not
// read, which is why a file directly below it costs a single request.
TEST_F(RemoteFsTest, PathsComeFromClimbingToTheRoot) {
  w.fake->addRemoteFolder("-11", "100", "a");
  w.fake->addRemoteFolder("100", "200", "b");
  w.fake->addRemoteFile("200", "300", "c.txt", "hello");
  w.fake->addRemoteFile("-11", "301", "top.txt", "x");

  auto top = w.fs->GetFileInfo(Background(), 301);
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(top->Path.String(), "/top.txt");
  EXPECT_EQ(calls("/family/file/getFileInfo"), 1u);  // the item alone

  auto deep = w.fs->GetFileInfo(Background(), 300);
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_EQ(deep->Path.String(), "/a/b/c.txt");
  EXPECT_EQ(deep->FileType, structs::FileTypeFile);
  EXPECT_EQ(deep->Size, 5);
  EXPECT_EQ(deep->ParentFileID, 200);
  EXPECT_EQ(deep->Hash.String(), "5D41402ABC4B2A76B9719D911017C592");
  EXPECT_EQ(deep->ModTime, 1796090400);  // "2026-12-01 10:00:00" in China time

  auto folder = w.fs->GetFileInfo(Background(), 200);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->IsDir());
  EXPECT_EQ(folder->Path.String(), "/a/b");
}

// Folder 10 has parent 11 and folder 11 has parent 10. Only three distinct ids exist (12, 10, 11),
// so the bound of four requests leaves room for one repeated read and shows that the climb stops
// long before the default depth limit of 512.
TEST_F(RemoteFsTest, AClimbThatNeverReachesTheRootEnds) {
  // Two folders that name each other as parent.
  w.fake->addRemoteFolder("11", "10", "x");
  w.fake->addRemoteFolder("10", "11", "y");
  w.fake->addRemoteFile("10", "12", "f", "data");
  auto r = w.fs->GetFileInfo(Background(), 12);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("do not lead to the root"));
  EXPECT_LE(calls("/family/file/getFileInfo"), 4u);

  // A name that is not one path component never becomes part of a path.
  w.fake->addRemoteFolder("-11", "20", "..");
  // The file's own name is fine; its parent's is not. One bad name on the way up fails the whole
  // lookup, since no usable path could be built without it.
  w.fake->addRemoteFile("20", "21", "g", "data");
  auto bad = w.fs->GetFileInfo(Background(), 21);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid remote name"));
}

// 999 and 1000 lie on either side of the page limit. A page with fewer than 1000 entries is known
// to be the last; a full one may have a successor, so exactly 1000 entries cost a second request
// that brings nothing new.
TEST_F(RemoteFsTest, ListingPagesByThousand) {
  for (int count : {999, 1000}) {
    SCOPED_TRACE(count);
    const std::string folder = std::to_string(5000 + count);
    w.fake->addRemoteFolder("-11", folder, "dir" + std::to_string(count));
    // One entry fewer than `count`, because the subfolder added below makes up the total. File ids
    // end at offset 998 and the subfolder has offset 99999, so ids clash neither within a round
    // nor between the two rounds.
    for (int i = 0; i < count - 1; ++i) {
      w.fake->addRemoteFile(folder, std::to_string(100000 * count + i), "f" + std::to_string(i), "");
    }
    w.fake->addRemoteFolder(folder, std::to_string(100000 * count + 99999), "sub");
    size_t before = calls("/family/file/listFiles");
    auto list = w.fs->List(Background(), std::stoll(folder), nullptr);
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(list->size(), static_cast<size_t>(count));
    EXPECT_EQ(calls("/family/file/listFiles") - before, count == 1000 ? 2u : 1u);
    const auto& last = list->back();  // folders come after the files
    EXPECT_EQ(last.Filename, "sub");
    EXPECT_TRUE(last.IsDir());
    EXPECT_EQ(last.Path.String(), "/dir" + std::to_string(count) + "/sub");
    EXPECT_EQ(list->front().ParentFileID, std::stoll(folder));
    auto page = w.fake->calls("/family/file/listFiles").back().body;
    EXPECT_EQ(page["pageSize"], 1000);
    EXPECT_EQ(page["source"], 1);
  }
}

// Unlike a climb, which fails on a bad name, a listing drops the entry and still returns its
// siblings.
TEST_F(RemoteFsTest, ListingLeavesOutNamesThatAreNoComponent) {
  w.fake->addRemoteFolder("-11", "100", "a");
  w.fake->addRemoteFile("100", "101", "..", "x");
  w.fake->addRemoteFile("100", "102", "ok.txt", "x");
  auto list = w.fs->List(Background(), 100, nullptr);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Path.String(), "/a/ok.txt");
}

// Two files are called "c", one below /a/b and one in the root. A search by last name alone could
// return 301; only the walk from folder to folder yields 300.
TEST_F(RemoteFsTest, RelativeLookupWalksOneComponentAtATime) {
  w.fake->addRemoteFolder("-11", "100", "a");
  w.fake->addRemoteFolder("100", "200", "b");
  w.fake->addRemoteFile("200", "300", "c", "data");
  w.fake->addRemoteFile("-11", "301", "c", "elsewhere");
  auto got = w.fs->GetFileInfoWithRelativePath(Background(), kRootId, structs::NewPath("a/b/c"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->FileID, 300);
  EXPECT_EQ(got->Path.String(), "/a/b/c");
  std::vector<std::string> folders;
  // dump() would put quotes round a string, so the bare "-11" expected below also shows that
  // folder ids are sent as JSON numbers.
  for (const auto& c : w.fake->calls("/family/file/listFiles")) folders.push_back(c.body["folderId"].dump());
  EXPECT_EQ(folders, (std::vector<std::string>{"-11", "100", "200"}));

  // A missing last component, a folder name that differs only in case and a path with no
  // components all end in the same error, so callers can rely on IsNoSuchFileError for each of
  // them.
  for (const char* missing : {"a/x", "A/b/c", ""}) {
    auto r = w.fs->GetFileInfoWithRelativePath(Background(), kRootId, structs::NewPath(missing));
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().Message(), "file not found");
    EXPECT_TRUE(w.fs->IsNoSuchFileError(r.error()));
  }
  // Id 0, the root as callers serving both back ends name it, is the root
  // folder here: lookups and new folders start there.
  auto byZero = w.fs->GetFileInfoWithRelativePath(Background(), 0, structs::NewPath("a/b/c"));
  ASSERT_TRUE(byZero) << byZero.error().Message();
  EXPECT_EQ(byZero->FileID, 300);
  auto made = w.fs->Mkdir(Background(), 0, "made");
  ASSERT_TRUE(made) << made.error().Message();
  // The folder was created under id 0 and is looked up under -11, which shows that both ids lead
  // to the same place.
  auto found = w.fs->GetFileInfoWithRelativePath(Background(), kRootId, structs::NewPath("made"));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->FileID, made->FileID);
}

// The steps build on each other: file 300 starts as /a/f.txt, becomes g.txt in place, then goes to
// /b as h.txt, and the failing cases at the end start from there.
TEST_F(RemoteFsTest, MoveRenamesInPlaceOrRunsAMoveTask) {
  w.fake->addRemoteFolder("-11", "100", "a");
  w.fake->addRemoteFolder("-11", "200", "b");
  w.fake->addRemoteFile("100", "300", "f.txt", "data");

  // Same parent, same name: nothing changes, the item is read twice.
  auto same = w.fs->Move(Background(), 300, 100, "f.txt");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(calls("/family/file/getFileInfo"), 2u);
  EXPECT_EQ(calls("/family/file/renameFile") + calls("/family/task/status/addTask"), 0u);

  auto renamed = w.fs->Move(Background(), 300, 100, "g.txt");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->Filename, "g.txt");
  EXPECT_EQ(w.fake->calls("/family/file/renameFile")[0].body.dump(),
            R"({"fileId":300,"destFileName":"g.txt","type":0,"source":1,"cloudId":0})");

  // Another parent: a task that runs for a while, then a rename.
  w.fake->scriptTasks(faketarvo::TaskScript{{1, 2, 3, 4}, -1, 0});
  // The script gives one status for each poll: 1, 2 and 3 keep the wait going and 4 ends it, hence
  // the four checkBatchTask calls counted below.
  auto moved = w.fs->Move(Background(), 300, 200, "h.txt");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->ParentFileID, 200);
  EXPECT_EQ(moved->Filename, "h.txt");
  EXPECT_EQ(w.fake->remoteTree("200"), (std::map<std::string, std::string>{{"h.txt", "data"}}));
  auto task = w.fake->calls("/family/task/status/addTask")[0].body;
  // The task still carries the old name g.txt, because the rename to h.txt follows only once the
  // move has ended. The comparison is on text, so field order and number types count too.
  EXPECT_EQ(task.dump(), R"({"userOrCloudId":"4242","source":1,"taskType":"MOVE","targetSource":1,)"
                         R"("targetUserOrCloudId":"4242","targetType":1,"targetFolderId":200,)"
                         R"("taskStatusDetailDTOList":[{"isFolder":2,"fileId":300,"fileName":"g.txt"}]})");
  EXPECT_EQ(calls("/family/task/status/checkBatchTask"), 4u);

  // Tasks that end badly.
  struct Case {
    faketarvo::TaskScript script;
    const char* message;
  };
  // Status 4 alone is not success: with 0 and 1 after it the move still fails, with a message
  // meaning "rename failed". Status 5 is reported as a cancelled task and 6 as a failed one.
  const Case bad[] = {
      {{{4}, 0, 1}, "重命名失败"},
      {{{1, 5}, -1, 0}, "task is canceled"},
      {{{6}, -1, 0}, "task is fail"},
  };
  for (const Case& c : bad) {
    w.fake->scriptTasks(c.script);
    // The file is in folder 200 and already called h.txt, so asking for folder 100 needs a task
    // and no rename. Had an earlier failure moved it, this call would find nothing to do and
    // succeed.
    auto r = w.fs->Move(Background(), 300, 100, "h.txt");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST_F(RemoteFsTest, MkdirAndErrorClasses) {
  auto made = w.fs->Mkdir(Background(), kRootId, "docs");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->IsDir());
  EXPECT_GT(made->FileID, 0);
  // A second folder of the same name is refused rather than returned, so callers that only want
  // the folder to exist have to check IsExistError.
  auto again = w.fs->Mkdir(Background(), kRootId, "docs");
  ASSERT_FALSE(again);
  EXPECT_TRUE(w.fs->IsExistError(again.error()));
  EXPECT_FALSE(w.fs->IsNoSuchFileError(again.error()));
  // A name with a slash is refused; Mkdir makes one level and does not create intermediate
  // folders.
  EXPECT_FALSE(w.fs->Mkdir(Background(), kRootId, "a/b"));

  auto gone = w.fs->GetFileInfo(Background(), 987654);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(w.fs->IsNoSuchFileError(gone.error()));
  EXPECT_FALSE(w.fs->IsNetworkError(gone.error()));

  // These operations fail with a fixed message whatever their arguments.
  EXPECT_EQ(w.fs->GetEncryptKeyPair(Background()).error().Message(), "implement me");
  EXPECT_EQ(w.fs->FileListBatch(Background(), 1, nullptr).error().Message(), "not implement");
  EXPECT_EQ(w.fs->OrganizationFileList(Background(), 1, 2).error().Message(), "not support");
  EXPECT_EQ(w.fs->RawS3UploadAPI(Background()), nullptr);
  EXPECT_FALSE(w.fs->IsBundlerUploadEnabled());
  // The white list object exists and answers that it is unavailable, whereas the S3 upload API
  // above is a null pointer that callers must test for.
  EXPECT_FALSE(w.fs->DravikProjectWhiteListAPI()->Available());
}

// A plain TEST, because the world has to be built around a fake clock; without the fixture's
// TearDown, the fake's errors are checked by hand at the end.
TEST(RemoteFsRemove, DeletionsInOneFolderRunOneAfterTheOther) {
  auto clock = std::make_shared<libs::FakeClock>();
  World w(clock);
  w.fake->addRemoteFolder("-11", "100", "a");
  w.fake->addRemoteFolder("-11", "200", "b");
  w.fake->addRemoteFile("100", "101", "x", "1");
  w.fake->addRemoteFile("100", "102", "y", "2");
  w.fake->addRemoteFile("200", "201", "z", "3");

  // The first deletion's task keeps running: it holds folder /a.
  w.fake->scriptTasks(faketarvo::TaskScript{{2, 4}, -1, 0});
  auto first = std::async(std::launch::async, [&] {
    return w.fs->Remove(Background(), structs::RemotePath(structs::NewPath("/a/x"), 101, 0));
  });
  // Once a sleeper is registered, the first deletion has seen status 2 and is waiting for its next
  // poll with the key of /a taken. Starting the others sooner would leave the order, and which
  // task gets which script, to chance.
  clock->BlockUntilSleepers(1);

  // A second deletion in /a waits for it and gives up when cancelled.
  auto [ctx, cancel] = WithCancel(Background());
  // The context is copied into `c` because a structured binding cannot be captured by the default
  // capture before C++20.
  auto second = std::async(std::launch::async, [&, c = ctx] {
    return w.fs->Remove(c, structs::RemotePath(structs::NewPath("/a/y"), 102, 0));
  });
  // One in another folder does not wait.
  w.fake->scriptTasks(faketarvo::TaskScript{{4}, -1, 0});
  Error other = w.fs->Remove(Background(), structs::RemotePath(structs::NewPath("/b/z"), 201, 0));
  EXPECT_FALSE(other) << other.Message();
  EXPECT_EQ(w.fake->calls("/family/recycle/deleteToRecycle").size(), 2u);

  // Cancelling comes before the clock moves. In the other order the first deletion could end and
  // release /a, and the second would go ahead instead of giving up. The clock stands still here,
  // so the wait has to end through the context alone.
  cancel();
  Error waited = second.get();
  EXPECT_TRUE(Is(waited, ErrContextCanceled)) << waited.Message();
  EXPECT_EQ(w.fake->calls("/family/recycle/deleteToRecycle").size(), 2u);

  // One second is enough for the next poll, which gets status 4 and ends the first deletion.
  clock->Advance(std::chrono::seconds(1));
  Error done = first.get();
  EXPECT_FALSE(done) << done.Message();
  EXPECT_EQ(w.fake->remoteTree("100"), (std::map<std::string, std::string>{{"y", "2"}}));
  EXPECT_EQ(w.fake->calls("/family/recycle/deleteToRecycle")[0].body.dump(),
            R"({"type":1,"source":1,"cloudId":0,"taskInfos":{"fileId":101,"fileType":0,"isFolder":0,"fileSize":0}})");

  // Both scripts end at the first poll, so the clock need not move. The numbers after the status
  // decide: 0 and 1 mean "deletion task failed", 0 and 0 "task ended, but the deletion task
  // failed". Neither is taken for success although the task ended.
  w.fake->scriptTasks(faketarvo::TaskScript{{4}, 0, 1});
  EXPECT_EQ(w.fs->Remove(Background(), structs::RemotePath(structs::NewPath("/a/y"), 102, 0)).Message(),
            "删除任务失败");
  w.fake->scriptTasks(faketarvo::TaskScript{{4}, 0, 0});
  EXPECT_EQ(w.fs->Remove(Background(), structs::RemotePath(structs::NewPath("/a/y"), 102, 0)).Message(),
            "任务结束,但删除任务失败");
  EXPECT_THAT(w.fake->errors(), ::testing::IsEmpty());
}

class RemoteFsUploadTest : public RemoteFsTest {
 protected:
  void SetUp() override { w.fake->addRemoteFolder("-11", "100", "docs"); }

  // Writes a real local file and opens it through the local file system, so the upload reads and
  // hashes actual bytes. The result has a callback that refers to this fixture and must not
  // outlive it.
  sync::UploadInput input(const std::string& content, const std::string& name = "a.txt") {
    std::string path = dir.write(name, content);
    auto f = w.localFs->Open(structs::NewPath(path));
    // EXPECT, since ASSERT can only be used in functions that return void.
    EXPECT_TRUE(f);
    sync::UploadInput in;
    in.File = std::shared_ptr<interceptor::File>(std::move(*f));
    in.FileSize = static_cast<int64_t>(content.size());
    in.RemoteParentFileId = 100;
    in.Name = name;
    // Keeps (total, done) pairs and drops the third argument. The lock allows for calls from a
    // thread other than the test's.
    in.Callbacks.CallbackIO = [this](int64_t total, int64_t done, int64_t) {
      std::lock_guard lk(mu);
      progress.emplace_back(total, done);
    };
    return in;
  }

  TempDir dir;
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> progress;
};

TEST_F(RemoteFsUploadTest, InstantUploadCommitsWithoutParts) {
  w.fake->setFileDataExists(true);
  // 13 bytes long, which is why progress below is the single step (13, 13): the whole size is
  // reported at once though no part is sent.
  auto r = w.fs->Upload(Background(), input("known content"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Path.String(), "/docs/a.txt");
  EXPECT_EQ(r->ParentFileID, 100);
  EXPECT_GT(r->FileID, 0);
  EXPECT_EQ(r->ModTime, 1796090400);  // "Dec 1, 2026 10:00:00 AM"
  EXPECT_EQ(calls("/fileupload/service/getMultiUploadUrls"), 0u);
  EXPECT_EQ(w.fake->putCount(), 0);
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{13, 13}}));
  auto init = w.fake->calls("/fileupload/service/initMultiUpload")[0].body;
  EXPECT_EQ(init["fileMd5"], "8BCE7139D3C6515BFC5CA20D7562D031");  // md5sum
  // The content fits into one part of 10 MiB, so the hash over the parts is the file's own hash.
  EXPECT_EQ(init["sliceMd5"], init["fileMd5"]);
  EXPECT_EQ(init["sliceSize"], 10 * 1024 * 1024);
  EXPECT_EQ(init["parentFolderId"], 100);
}

TEST_F(RemoteFsUploadTest, PartsAreTriedThreeTimes) {
  // The first two attempts at part 1 fail and the third succeeds, giving three PUTs for one part.
  w.fake->failPart(1, 2);
  auto r = w.fs->Upload(Background(), input("some data"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(w.fake->putCount(), 3);
  EXPECT_EQ(w.fake->remoteTree("100"), (std::map<std::string, std::string>{{"a.txt", "some data"}}));
  EXPECT_EQ(r->Path.String(), "/docs/a.txt");
  {
    // The braces matter: the next upload's callback takes the same mutex, so holding it any longer
    // would deadlock.
    std::lock_guard lk(mu);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{9, 9}));
  }

  // Three failures use up all attempts. The count goes from 3 to 6 and the file does not appear in
  // the folder, as the commit comes only after every part has arrived.
  w.fake->failPart(1, 3);
  auto failed = w.fs->Upload(Background(), input("other data", "b.txt"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(w.fake->putCount(), 6);
  EXPECT_EQ(w.fake->remoteTree("100").count("b.txt"), 0u);

  // Fewer part URLs than parts: nothing is sent and nothing committed.
  w.fake->dropUploadUrls(1);
  size_t commits = calls("/fileupload/service/commitMultiUploadFile");
  auto short_ = w.fs->Upload(Background(), input("third", "c.txt"));
  ASSERT_FALSE(short_);
  EXPECT_THAT(short_.error().Message(), HasSubstr("part URLs"));
  EXPECT_EQ(calls("/fileupload/service/commitMultiUploadFile"), commits);
  EXPECT_EQ(w.fake->putCount(), 6);
}

TEST_F(RemoteFsUploadTest, TwoPartsAtTheirOffsets) {
  // One full part of 10 MiB and a second of 3 bytes. With random content, parts that are swapped
  // or read from the wrong offset cannot give the same file.
  std::string content = libs::hash::RandomBytes(10 * 1024 * 1024 + 3);
  auto r = w.fs->Upload(Background(), input(content, "big.bin"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(w.fake->putCount(), 2);
  // Comparing inside EXPECT_TRUE keeps 10 MiB of binary data out of the failure message.
  EXPECT_TRUE(w.fake->remoteTree("100")["big.bin"] == content);
}

// Zero bytes still count as one part, so there is something to PUT before the commit; the hash is
// the MD5 of empty input.
TEST_F(RemoteFsUploadTest, EmptyFileIsOneEmptyPart) {
  auto r = w.fs->Upload(Background(), input("", "empty.txt"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(w.fake->putCount(), 1);
  EXPECT_EQ(w.fake->remoteTree("100"), (std::map<std::string, std::string>{{"empty.txt", ""}}));
  auto init = w.fake->calls("/fileupload/service/initMultiUpload")[0].body;
  EXPECT_EQ(init["fileMd5"], "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(init["fileSize"], 0);

  // And back: no range is asked for an empty file.
  TempDir out;
  sync::DownloadInput in;
  in.Remote = structs::RemotePath(r->Path, r->FileID, 0);
  in.Local = structs::NewPath(out.path() + "/empty.txt");
  // Byte ranges include their last byte, so for size 0 the end would be -1, which no range can
  // express.
  Error e = w.fs->Download(Background(), in);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(std::filesystem::exists(out.path() + "/empty.txt"));
  EXPECT_EQ(w.fake->ranges(), (std::vector<std::string>{""}));
}

// Without part URLs there is nothing to send, so the error has to end the upload before the
// commit.
TEST_F(RemoteFsUploadTest, FailedUrlCallFailsTheUpload) {
  w.fake->failNext("/fileupload/service/getMultiUploadUrls", 500, "busy");
  auto r = w.fs->Upload(Background(), input("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(calls("/fileupload/service/commitMultiUploadFile"), 0u);
}

class RemoteFsDownloadTest : public RemoteFsTest {
 protected:
  // `finished` is how many bytes an earlier attempt claims to have stored. The resume record
  // repeats the hash and size of the request, so the tests vary only this number and what is
  // really in the temporary file.
  sync::DownloadInput input(int64_t finished) {
    sync::DownloadInput in;
    in.Remote = structs::RemotePath(structs::NewPath("/f.bin"), 500, 1);
    in.FileSize = static_cast<int64_t>(content.size());
    in.Hash = structs::ParseHash(hash);
    in.Local = structs::NewPath(dir.path() + "/f.bin");
    in.Callbacks.ResumeLast = [this, finished](sync::Download& d) {
      d.Hash = hash;
      d.FileSize = static_cast<int64_t>(content.size());
      d.FinishSize = finished;
      return Error();
    };
    return in;
  }
  void SetUp() override { w.fake->addRemoteFile("-11", "500", "f.bin", content); }

  const std::string content = "0123456789abcdef";
  const std::string hash = "4032AF8D61035123906E58E067140CC5";
  // Has to stay above `temp`, whose initializer uses this path; members are initialized in order
  // of declaration.
  TempDir dir;
  // Where the download of f.bin keeps its bytes until it is whole.
  const std::string temp = sync::downloadTempPathOf(structs::NewPath(dir.path() + "/f.bin")).GetFileName();
};

// Record and temporary file agree on 5 bytes, so bytes 5 to 15 are requested, the remaining 11 of
// 16, and appended. Success also removes the temporary file.
TEST_F(RemoteFsDownloadTest, ResumesFromTheTemporaryFile) {
  dir.write(temp, "01234");
  Error e = w.fs->Download(Background(), input(5));
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(dir.read("f.bin"), content);
  EXPECT_EQ(w.fake->ranges(), (std::vector<std::string>{"bytes=5-15"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + temp));
}

// The record claims 5 bytes but only 3 are there. The download does not continue from 3; it
// distrusts the partial data and fetches all 16 bytes.
TEST_F(RemoteFsDownloadTest, AShortTemporaryFileStartsOver) {
  dir.write(temp, "012");
  Error e = w.fs->Download(Background(), input(5));
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(dir.read("f.bin"), content);
  EXPECT_EQ(w.fake->ranges(), (std::vector<std::string>{"bytes=0-15"}));
}

// All 16 bytes are present, so the start offset equals the size and nothing is left to request.
// Even the download URL is not fetched; the temporary file just becomes the target.
TEST_F(RemoteFsDownloadTest, ACompleteTemporaryFileNeedsNoRequest) {
  dir.write(temp, content);
  Error e = w.fs->Download(Background(), input(16));
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(dir.read("f.bin"), content);
  EXPECT_EQ(w.fake->downloadRequests(), 0);
  EXPECT_EQ(calls("/family/file/getFileDownloadUrl"), 0u);
}

// The context has ended before the call. The 5 stored bytes stay as they were, so a later attempt
// can resume, and no partial file appears under the target name.
TEST_F(RemoteFsDownloadTest, ACancelledDownloadKeepsTheTemporaryFile) {
  dir.write(temp, "01234");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error e = w.fs->Download(ctx, input(5));
  ASSERT_TRUE(e);
  EXPECT_TRUE(w.fs->IsCanceledError(e)) << e.Message();
  EXPECT_EQ(dir.read(temp), "01234");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/f.bin"));
}

}  // namespace
}  // namespace orvane::tarvo
