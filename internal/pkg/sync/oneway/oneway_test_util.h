// The fixture of the one-way engine tests: a folder on a real temporary
// directory, a fake service, the real stores, and a stand-in propagator that
// records the tasks it is handed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/sync/oneway/copyer_merge_engine.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "testing/fakeremote/fake_remote_fs.h"
#include "testing/fakeremote/faulty_local_fs.h"
#include "testing/fakeremote/local_editor.h"

namespace orvane::sync::testutil {

// A task store that forwards to a real one and can be made to fail or to
// wait (in the resume count, until the pass is canceled).
class hookedTaskRepo final : public TaskRepo {
 public:
  explicit hookedTaskRepo(std::shared_ptr<TaskRepo> real) : real_(std::move(real)) {}
  Error restoreError;                 // RestoreLastSession fails with it
  std::function<void()> onCountStart;  // called when GetTaskCount begins
  bool countWaitsForCancel = false;
  // The list does not move: a task stays first among the waiting ones
  // whatever becomes of it.
  std::atomic<bool> listStuck{false};
  // The n-th call of GetOneTask from when this is set fails (0: none).
  std::atomic<int> failOneTaskAt{0};

  void Close() override { real_->Close(); }
  Error CreateTask(const TaskMetadata& m) override { return real_->CreateTask(m); }
  Error DelDownload(uint64_t id) override { return real_->DelDownload(id); }
  Error DelEtags(const std::string& ft) override { return real_->DelEtags(ft); }
  Error DelUpload(const std::string& ft) override { return real_->DelUpload(ft); }
  Error DeleteAllTask() override { return real_->DeleteAllTask(); }
  Error FinishDiscovery(uint64_t id) override { return real_->FinishDiscovery(id); }
  Error FinishPropagator(uint64_t id) override { return real_->FinishPropagator(id); }
  Error FinishSession(uint64_t id) override { return real_->FinishSession(id); }
  std::string GetDbPath() override { return real_->GetDbPath(); }
  Result<Download> GetDownload(uint64_t id) override { return real_->GetDownload(id); }
  Result<std::vector<S3etag>> GetEtags(const std::string& ft) override { return real_->GetEtags(ft); }
  Result<Task> GetOneTask(const Context& ctx) override;
  TaskSys GetTaskCount(const Context& ctx, const std::function<void(TaskSys)>& progress) override;
  Result<std::vector<int64_t>> GetTaskIds() override { return real_->GetTaskIds(); }
  Result<Upload> GetUpload(const std::string& ft) override { return real_->GetUpload(ft); }
  Error MoveTaskToRunning(uint64_t id) override { return listStuck ? Error() : real_->MoveTaskToRunning(id); }
  Result<SessionRecord> NewSession(SessionRecord r) override { return real_->NewSession(std::move(r)); }
  Error ResetRunningTask() override { return real_->ResetRunningTask(); }
  Result<SessionRecord> RestoreLastSession(uint64_t folderId) override;
  Error SetDownload(const DownloadTask& t) override { return real_->SetDownload(t); }
  Error SetEtag(const std::string& ft, S3etag p) override { return real_->SetEtag(ft, std::move(p)); }
  Error SetUpload(const UploadTask& t) override { return real_->SetUpload(t); }
  Error TaskFail(uint64_t id, const Error& e) override { return real_->TaskFail(id, e); }
  Error TaskSuccess(uint64_t id, const TaskExtraInfo& x) override {
    return listStuck ? Error() : real_->TaskSuccess(id, x);
  }
  Error AddHandOffFile(uint64_t s, int64_t f) override { return real_->AddHandOffFile(s, f); }
  Result<std::vector<int64_t>> GetHandOffFiles(uint64_t s) override { return real_->GetHandOffFiles(s); }
  Error DelHandOffFiles(uint64_t s) override { return real_->DelHandOffFiles(s); }
  Result<int> CountHandOffFailure(uint64_t s) override { return real_->CountHandOffFailure(s); }

 private:
  std::shared_ptr<TaskRepo> real_;
};

// A metadata store that forwards to a real one; reading the record of
// `failRecordOf` fails while it is set.
class hookedMetadataDb final : public MetadataDb {
 public:
  explicit hookedMetadataDb(std::shared_ptr<MetadataDb> real) : real_(std::move(real)) {}
  std::optional<structs::Path> failRecordOf;  // set before the pass
  // Asked before a record is written; an error fails the write.
  std::function<Error(const structs::DbFileInfo&)> beforeSetRecord;  // set before the pass

  Error ChangeBlacklistToDirtRecords(bool f) override { return real_->ChangeBlacklistToDirtRecords(f); }
  Error ClearJob() override { return real_->ClearJob(); }
  Error ClearMarkOfProcessingDirtyRecord() override { return real_->ClearMarkOfProcessingDirtyRecord(); }
  void Close() override { real_->Close(); }
  Error DelBlacklist(const Path& p) override { return real_->DelBlacklist(p); }
  Error DelDownload(const Path& s, const Path& d) override { return real_->DelDownload(s, d); }
  Error DelEtags(const Path& s, const Path& d) override { return real_->DelEtags(s, d); }
  Error DelJob(const Path& p) override { return real_->DelJob(p); }
  Error DelProcessingDirtyRecord(const Path& p) override { return real_->DelProcessingDirtyRecord(p); }
  Error DelProcessingDirtyRecords() override { return real_->DelProcessingDirtyRecords(); }
  Error DelRecord(const Path& p, bool d) override { return real_->DelRecord(p, d); }
  Error DelUpload(const Path& s, const Path& d) override { return real_->DelUpload(s, d); }
  Result<std::vector<Path>> GetAllDirtyRecords() override { return real_->GetAllDirtyRecords(); }
  Result<BlacklistPage> GetBlackList(int64_t o, int64_t l) override { return real_->GetBlackList(o, l); }
  std::string GetDbPath() override { return real_->GetDbPath(); }
  Result<Download> GetDownload(const Path& s, const Path& d) override { return real_->GetDownload(s, d); }
  Result<std::vector<S3etag>> GetEtags(const Path& s, const Path& d) override { return real_->GetEtags(s, d); }
  Result<std::vector<structs::DbFileInfo>> GetFileList(const Path& d) override { return real_->GetFileList(d); }
  Result<std::string> GetRootMarker() override { return real_->GetRootMarker(); }
  Result<FolderSummaryInfo> GetFolderSummaryInfo() override { return real_->GetFolderSummaryInfo(); }
  Result<Job> GetJob(const Path& p) override { return real_->GetJob(p); }
  Result<structs::DbFileInfo> GetRecordByFileID(int64_t id) override { return real_->GetRecordByFileID(id); }
  Result<structs::DbFileInfo> GetRecordByInode(uint64_t i) override { return real_->GetRecordByInode(i); }
  Result<structs::DbFileInfo> GetRecordByPath(const Path& p) override {
    if (failRecordOf && failRecordOf->Equal(p)) return Fail(Error("record store unreadable"));
    return real_->GetRecordByPath(p);
  }
  Result<Upload> GetUpload(const Path& s, const Path& d) override { return real_->GetUpload(s, d); }
  Result<bool> IsInBlacklist(const Path& p) override { return real_->IsInBlacklist(p); }
  Error MarkDirtyRecordProcessing(const Path& p) override { return real_->MarkDirtyRecordProcessing(p); }
  Error SetBlacklist(const Blacklist& b) override { return real_->SetBlacklist(b); }
  Error SetDirtyRecord(const Path& p) override { return real_->SetDirtyRecord(p); }
  Error SetDownload(const SyncDownloadTask& t) override { return real_->SetDownload(t); }
  Error SetEtag(const Path& s, const Path& d, S3etag e) override { return real_->SetEtag(s, d, std::move(e)); }
  Error SetJob(const Job& j) override { return real_->SetJob(j); }
  Error SetRecord(const structs::DbFileInfo& r) override {
    if (beforeSetRecord) {
      if (Error e = beforeSetRecord(r)) return e;
    }
    return real_->SetRecord(r);
  }
  Error SetRootMarker(const std::string& m) override { return real_->SetRootMarker(m); }
  Error SetUpload(const SyncUploadTask& t) override { return real_->SetUpload(t); }
  FolderSummaryResult UpdateFolderSummaryInfo() override { return real_->UpdateFolderSummaryInfo(); }

 private:
  std::shared_ptr<MetadataDb> real_;
};

// Records every hand-off; fails while `failures` is above 0.
class fakeFileExchange final : public FileExchange {
 public:
  Error GiveFileTo(const std::vector<int64_t>& ids) override;
  std::vector<std::vector<int64_t>> calls() const;
  int failures = 0;  // set before the pass

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<int64_t>> calls_;
};

class OneWayTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Both sides hold `tree` and the records say it is synced.
  void Start(structs::SyncMode mode, const std::string& tree, const std::string& remoteOnly = "");
  // (Re)opens the stores and builds the folder view and the engine.
  void openStores();
  void closeStores();
  void makeView();
  void makeEngine();

  // One pass; answers the tasks the stand-in propagator ran, as
  // "instruction path", in run order.
  std::vector<std::string> Pass(PathSet changed = {});
  // Advances the fake clock by a second each time the pass sleeps, n times,
  // counting from `before` sleeps.
  void WakeSleeps(int n, int64_t before);

  std::vector<Error> takeErrors();
  std::vector<std::string> statuses();
  int localListings() const;
  std::string recordPaths();

  tempDir tmp;
  std::string root;
  std::shared_ptr<libs::FakeClock> clock = std::make_shared<libs::FakeClock>();
  std::shared_ptr<fakeremote::FaultyLocalFs> localFs;
  std::unique_ptr<fakeremote::LocalEditor> local;
  std::shared_ptr<fakeremote::FakeRemoteFs> remote;
  std::shared_ptr<MetadataDb> store;
  std::shared_ptr<hookedMetadataDb> hookedStore;  // what the folder view uses
  std::shared_ptr<TaskRepo> realTasks;
  std::shared_ptr<hookedTaskRepo> tasks;
  std::shared_ptr<memCommonDb> common = std::make_shared<memCommonDb>();
  std::shared_ptr<fakeFileExchange> exchange = std::make_shared<fakeFileExchange>();
  std::shared_ptr<interceptor::Interceptor> interceptor;  // read by makeEngine
  std::shared_ptr<folderHelperImpl> view;
  eventRecorder events;
  std::shared_ptr<copyerMergeEngine> engine;

  // The folder's settings, read by makeView.
  structs::SyncMode mode = structs::SyncModeUp;
  bool propagateDelete = false;
  bool deleteAfterUpload = false;
  bool fileEncrypt = false;
  std::vector<structs::Path> excludes;

  // The stand-in propagator: for each task, before it is marked done;
  // answering false leaves the task running and ends the propagation.
  std::function<bool(const Task&, CopySession&)> onTask;
  // When set, the engine's propagator instead of the stand-in.
  newCopyerPropagatorFunc propagatorFactory;

 private:
  std::mutex mu_;
  std::vector<Error> errors_;
  std::vector<std::string> statuses_;
  std::vector<std::string> ran_;
  int64_t nextFileId_ = 1000;
  std::atomic<int> listings_{0};
};

}  // namespace orvane::sync::testutil
