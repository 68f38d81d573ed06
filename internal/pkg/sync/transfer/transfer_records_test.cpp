/*
 * Checks the batch counters behind the transfer details, the order of task lists, the JSON form of
 * a detail and the log text of a request. The counter tests set the fields of a TransferLivingData
 * by hand, apply outcomes with UpdateWith followed by UpdateState, and read the result through
 * Detail. A fake clock keeps the start time fixed, so it can be compared with a literal.
 */
#include "internal/pkg/sync/transfer/transfer_records.h"

#include <gtest/gtest.h>

#include "internal/pkg/sync/transfer/living_data.h"

namespace orvane::sync {
namespace {

TEST(TransferLivingData, DetailCountsAndProgress) {
  auto clock = std::make_shared<libs::FakeClock>();
  TransferLivingData living(structs::DirectionUp, clock);

  TransferDetail d = living.Detail();
  EXPECT_EQ(d.Progress, 0);  // no division by a zero total
  // Written as a literal rather than through kUnsetTimeUnix, so a change to that constant shows up
  // here.
  EXPECT_EQ(d.FinishTime, -62135596800);
  EXPECT_EQ(d.StartTime, 1704067200);
  EXPECT_EQ(d.TransferState, FileTransferStateRunning);

  living.AllFiles.Set(3);
  living.AllFolders.Set(1);
  living.TotalSize.Set(300);
  living.FinishedSize.Set(200);
  d = living.Detail();
  EXPECT_EQ(d.AllFileAndFolder, 4);
  // 200 of 300 bytes is 66.67 percent, and the fraction is dropped.
  EXPECT_EQ(d.Progress, 66);  // integer division
  EXPECT_EQ(d.FinishTime, -62135596800);
}

TEST(TransferLivingData, LastTaskOfBatchClearsEvenWhenPaused) {
  auto clock = std::make_shared<libs::FakeClock>();
  TransferLivingData living(structs::DirectionDown, clock);
  living.AllFiles.Set(1);
  living.AllFolders.Set(1);
  living.RemainFiles.Set(1);
  living.RemainFolders.Set(1);
  living.TotalSize.Set(10);
  living.FinishedSize.Set(10);
  // The batch is put into a paused state with the network flag set, to show that finishing the
  // last task resets both even though nobody resumed it.
  living.SetState(FileTransferStatePaused);
  living.SetPauseByBrokenNetwork(true);
  living.SetMsg("网络异常: down");

  FileTransferEntity folder;
  folder.FileType = structs::FileTypeDirectory;
  // UpdateWith lowers the counter that matches the entity's type, here folders from 1 to 0.
  // UpdateState then decides whether the batch is over, which needs both remaining counters at 0.
  living.UpdateWith(folder);
  living.UpdateState();
  EXPECT_EQ(living.RemainFolders.Get(), 0);
  EXPECT_EQ(living.AllFiles.Get(), 1) << "a file remains: no new batch yet";
  EXPECT_EQ(living.State(), FileTransferStatePaused);

  // A default entity counts as a file, so the last remaining counter drops to 0 and UpdateState
  // ends the batch.
  living.UpdateWith(FileTransferEntity{});
  living.UpdateState();
  for (int64_t v : {living.AllFiles.Get(), living.AllFolders.Get(), living.TotalSize.Get(), living.FinishedSize.Get(),
                    living.RemainFiles.Get(), living.RemainFolders.Get()}) {
    EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(living.State(), FileTransferStateRunning);
  EXPECT_FALSE(living.PauseByBrokenNetwork());
  EXPECT_EQ(living.Detail().Msg, "网络异常: down") << "the network message outlives the batch";

  // The details show the finished batch, all done, until a task of the
  // next one is counted; later outcomes and deletes do not wipe it.
  auto shows = [&](int64_t all, int64_t total, int64_t finished, int64_t remain) {
    TransferDetail d = living.Detail();
    EXPECT_EQ(d.AllFileAndFolder, all);
    EXPECT_EQ(d.TotalSize, total);
    EXPECT_EQ(d.FinishedSize, finished);
    EXPECT_EQ(d.RemainFiles + d.RemainFolders, remain);
  };
  // The live counters are already 0, as checked above, so these figures (one file plus one folder,
  // 10 of 10 bytes) come from what was kept of the finished batch.
  shows(2, 10, 10, 0);
  EXPECT_EQ(living.Detail().Progress, 100);
  living.UpdateState();
  shows(2, 10, 10, 0);
  // Counting a task of the next batch switches the details back to the live counters: one file, 4
  // bytes in total and none finished, with nothing carried over from the old 10.
  living.AllFiles.AddOne();
  living.RemainFiles.AddOne();
  living.TotalSize.Add(4);
  shows(1, 4, 0, 1);
  // An explicit Clear removes the kept figures as well, unlike the clearing at the end of a batch.
  living.Clear();
  shows(0, 0, 0, 0);
}

TEST(TaskDetailSlice, SortsByStateOrderThenId) {
  std::vector<TaskDetail> list;
  for (auto [state, id] : std::vector<std::pair<TaskState, uint64_t>>{
           {TaskStateSuccess, 12}, {TaskStateWaiting, 3}, {TaskStateRunning, 9}, {TaskStateComputeHash, 4},
           {TaskStatePaused, 1}}) {
    TaskDetail d;
    d.TaskState = state;
    d.TaskId = id;
    list.push_back(d);
  }
  sortTaskDetails(list);
  std::vector<uint64_t> ids;
  for (const auto& d : list) ids.push_back(d.TaskId);
  // The ids are deliberately out of step with the states, so sorting by id alone would give 1, 3,
  // 4, 9, 12. The expected order is compute-hash, running, waiting, paused, success.
  EXPECT_EQ(ids, (std::vector<uint64_t>{4, 9, 3, 1, 12}));
}

TEST(TransferDetail, OptionalPartsLeftOutOfJson) {
  auto clock = std::make_shared<libs::FakeClock>();
  TransferLivingData living(structs::DirectionUp, clock);
  Json plain = living.Detail();
  EXPECT_FALSE(plain.contains("TaskDetail"));
  EXPECT_FALSE(plain.contains("TaskScanning"));
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"Direction", "TransferState", "AllFileAndFolder", "TotalSize",
                                            "FinishedSize", "RemainFiles", "RemainFolders", "StartTime", "FinishTime",
                                            "Progress", "Speed", "Msg"}));

  FileTransferEntity t;
  t.Id = 7;
  t.VersionId = 3;
  t.Msg = "stored";
  t.State = TaskStateWaiting;
  Json withTask = living.DetailWithTaskDetail(newTaskDetail(t));
  EXPECT_EQ(withTask["TaskDetail"]["TaskId"], 7);
  EXPECT_EQ(withTask["TaskDetail"]["RemoteVersionId"], 3);
  EXPECT_EQ(withTask["TaskDetail"]["Msg"], "stored");
  // The stored message is "stored", and the one passed in wins over it.
  EXPECT_EQ(Json(living.DetailWithTaskDetail(newTaskDetail(t, "given")))["TaskDetail"]["Msg"], "given");
  // Only the scanning part is set here; the task part given to the earlier call must not linger in
  // `living`.
  Json withScan = living.DetailWithTaskScanning(TaskScanning{5, "m", true});
  EXPECT_EQ(withScan["TaskScanning"], (Json{{"TaskCount", 5}, {"Msg", "m"}, {"IsError", true}}));
  EXPECT_FALSE(withScan.contains("TaskDetail"));
}

TEST(FileTransferRequest, LogTextLeavesThePasswordOut) {
  FileTransferRequest req;
  // The source has remote id 0 and the destination 42, so the two searches below cannot both be
  // satisfied by the same part of the text.
  req.Src = {TransferFileSource{"/home/u/a", 0, 0, false}};
  req.Dest = TransferFileDest{"", 42, false};
  req.Encrypt = TransferEncrypt{"ETF", "s3cret-pass"};
  const std::string text = req.String();
  EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
  EXPECT_NE(text.find("path: /home/u/a, remote-file-id: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("remote-file-id: 42"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvane::sync
