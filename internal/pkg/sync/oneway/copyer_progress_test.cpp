/*
 * Checks a session's counters against the events they produce. The tests feed in progress reports,
 * then read the counters through their getters and the latest event of a type through its JSON
 * payload. A recorder catches the events, and a fake clock that the tests advance by hand makes
 * the throttle predictable.
 */
#include "internal/pkg/sync/oneway/copyer_progress.h"

#include <gtest/gtest.h>

#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "libs/bytestool/readable.h"

namespace orvane::sync {
namespace {

TaskSummaryInfo task(std::string path, int64_t size, structs::Instruction ins = structs::InstructionNew) {
  TaskSummaryInfo t;
  t.Path = path;
  t.Name = path;
  t.Size = size;
  t.Instruction = std::move(ins);
  t.Direction = structs::DirectionUp;
  return t;
}

class CopyProgressTest : public ::testing::Test {
 protected:
  // The class holds atomics and cannot be copied or moved, so the returned object is built in
  // place in the caller. Each call gives fresh counters but shares the recorder, the clock and the
  // speedometer.
  copyProgressImpl make(structs::Direction d = structs::DirectionUp) {
    return copyProgressImpl(structs::NewPath("/data/root"), &events, std::move(d), speed, clock);
  }
  Json lastPayload(const std::string& type) {
    auto all = events.ofType(type);
    EXPECT_FALSE(all.empty()) << type;
    // EXPECT_FALSE does not end the test, so an empty list must not reach back().
    return all.empty() ? Json() : all.back().Detail;
  }

  testutil::eventRecorder events;
  std::shared_ptr<libs::FakeClock> clock = std::make_shared<libs::FakeClock>();
  // Built from clock, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_ptr<libs::Speedometer> speed = libs::speedometer::New(nullptr, clock);
};

TEST_F(CopyProgressTest, NewTasksRaiseCountersButScanEventsAreThrottled) {
  auto p = make();
  // The tasks arrive at 0, 10, ... 90 ms: the first sends an event and the other nine fall inside
  // its 200 ms.
  for (int i = 0; i < 10; ++i) {
    p.NoticeNewTask(task("f" + std::to_string(i), 100), TaskStageCreate);
    clock->Advance(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(events.ofType(EventScanFileMessage).size(), 1u) << "ten tasks within 100 ms: one event";
  EXPECT_EQ(p.TotalTaskNum(), 10);
  EXPECT_EQ(p.TotalFileSize(), 1000);

  // The loop left the clock at 100 ms, so the next task comes at 210 ms, past the limit. Its event
  // also carries the tasks that sent none: 10 * 100 + 5 = 1005 bytes.
  clock->Advance(std::chrono::milliseconds(110));  // 200 ms after the first event
  p.NoticeNewTask(task("g", 5), TaskStageCreate);
  ASSERT_EQ(events.ofType(EventScanFileMessage).size(), 2u);
  const Json j = lastPayload(EventScanFileMessage);
  EXPECT_EQ(j["LocalRootPath"], "/data/root");
  EXPECT_EQ(j["Scan"]["FileCount"], 11);
  EXPECT_EQ(j["Scan"]["TotalSize"], 1005);
  EXPECT_EQ(j["Message"], "[ 11/" + libs::ToReadable(1005) + " ] 扫描中: g ");

  // A task that needs nothing changes nothing, stored or ended.
  p.NoticeNewTask(task("n", 7, structs::InstructionNone), TaskStageCreate);
  p.NoticeTaskFinish(task("n", 7, structs::InstructionNone), true);
  EXPECT_EQ(p.TotalTaskNum(), 11);
  EXPECT_EQ(p.FinishTaskNum(), 0);
}

TEST_F(CopyProgressTest, FailedTaskGivesItsBytesBackAndPercentsStayInRange) {
  auto p = make();
  p.NoticeNewTask(task("big", 100), TaskStageCreate);
  p.CopiedCallback(40);
  EXPECT_EQ(p.FinishPercent(), 40);
  auto failed = task("big", 100);
  // The failed task must name the bytes it already reported through CopiedCallback; these 40 are
  // taken back.
  failed.FinishedSize = 40;
  p.NoticeTaskFinish(failed, false);
  EXPECT_EQ(p.FinishedFileSize(), 0);
  EXPECT_EQ(p.RemainFileSize(), 100);
  Json j = lastPayload(EventFileMessage);
  EXPECT_EQ(j["Progress"], 0);
  EXPECT_EQ(j["Message"], "[ 1/1 0% - 剩余 " + libs::ToReadable(100) + " " + libs::ToReadable(0) + "/s ] 失败 -- big");

  // More bytes reported than known (a transfer that grew, a resumed
  // session): the percent stops at 100 and nothing shows a negative rest.
  p.CopiedCallback(250);
  // 250 of 100 bytes would be 250 percent, and the remaining bytes stand at -150, which the search
  // for "-1" below would find if it were shown.
  EXPECT_EQ(p.FinishPercent(), 100);
  p.NoticeTaskFinish(task("other", 1), true);
  j = lastPayload(EventFileMessage);
  EXPECT_EQ(j["Progress"], 100);
  EXPECT_EQ(j["Message"].get<std::string>().find("-1"), std::string::npos) << j["Message"];

  // Only folders: every percent is 0.
  auto folders = make();
  folders.NoticeNewTask(task("dir", 0), TaskStageCreate);
  folders.NoticeTaskFinish(task("dir", 0), true);
  EXPECT_EQ(lastPayload(EventFileMessage)["Progress"], 0);
}

TEST_F(CopyProgressTest, SpeedsGoToTheSessionDirectionAndHashingCountsNeither) {
  speed->Store(4096);
  clock->Advance(std::chrono::seconds(1));
  // Serves as the expected value: the clock stands still from here on, so the messages below must
  // report the same speed.
  const int64_t folderSpeed = speed->Speed();
  ASSERT_GT(folderSpeed, 0);
  auto down = make(structs::DirectionDown);
  auto t = task("d", 10);
  t.Direction = structs::DirectionDown;
  down.TaskProgress(t, TaskStageTransferring, 30, 77);
  Json j = lastPayload(EventFileMessage);
  EXPECT_EQ(j["FolderDownloadSpeed"], folderSpeed);
  EXPECT_EQ(j["FolderUploadSpeed"], 0);
  EXPECT_EQ(j["FileDetail"]["SpeedType"], "download");
  EXPECT_EQ(j["FileDetail"]["Progress"], 30);
  EXPECT_EQ(j["FileDetail"]["Speed"], 77);

  auto up = make(structs::DirectionUp);
  // The folder speed is above zero here, so the two zeros below show that hashing clears it.
  up.TaskProgress(task("u", 10), TaskStageComputeHash, 50, 9);
  j = lastPayload(EventHashFileMessage);
  EXPECT_EQ(j["FolderDownloadSpeed"], 0);
  EXPECT_EQ(j["FolderUploadSpeed"], 0);
  EXPECT_EQ(j["FileDetail"]["SpeedType"], "hash");
  EXPECT_NE(j["Message"].get<std::string>().find("计算文件散列值... " + libs::ToReadable(9) + "/s -- 50%"),
            std::string::npos)
      << j["Message"];
}

TEST_F(CopyProgressTest, ResumeTotalsReplaceTheCounters) {
  auto p = make();
  p.SetTotalTask(TaskSys{2, 10});
  // Replaces the first call's totals: 5 tasks and 2048 bytes, not 7 and 2058.
  p.SetTotalTask(TaskSys{5, 2048});
  const Json j = lastPayload(EventScanFileMessage);
  EXPECT_EQ(j["Message"], "[ 5/" + libs::ToReadable(2048) + " ] 恢复中");
  EXPECT_EQ(j["Scan"]["FileCount"], 5);
  EXPECT_EQ(p.RemainFileSize(), 2048);
  EXPECT_EQ(p.FinishPercent(), 0);
}

}  // namespace
}  // namespace orvane::sync
