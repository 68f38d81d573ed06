// Whole two-way passes against the fake service over HTTP: a login's real
// holder hands out the remote and local file systems and the stores, and
// the engine is built from them as a folder builds it.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/pkg/sync/backend/holder_test_env.h"
#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/merge_engine.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "internal/pkg/win/test_support.h"
#include "testing/fakecloud/download_routes.h"
#include "testing/fakecloud/upload_routes.h"
#include "testing/fakeremote/tree.h"

namespace orvane::sync {
namespace {

using fakecloud::Service;
using structs::NewPath;
using win::testsupport::ReadFile;
using win::testsupport::ScopedEnv;
using win::testsupport::WriteFile;

class TwoWayCloudTest : public HolderTestBase {
 protected:
  void SetUp() override {
    HolderTestBase::SetUp();
    uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
    downloads_ = std::make_unique<fakecloud::Downloads>(*cloud_, *service_);
    auto h = NewHolder(Config(true));
    ASSERT_TRUE(h) << h.error().Message();
    holder_ = *h;
    root_ = dir_ / "synced";
    std::filesystem::create_directories(root_);
    folderId_ = service_->AddFolder(Service::kRootId, "work");
    auto opened = db::newMetadataDbUsingLevelDb(dir_ / "meta");
    ASSERT_TRUE(opened) << opened.error().Message();
    store_ = *opened;
  }
  void ReleaseClients() override {
    if (engine_) engine_->WaitPass();
    engine_.reset();
    view_.reset();
    if (store_) store_->Close();
    HolderTestBase::ReleaseClients();
  }

  void MakeEngine() {
    auto common = holder_->CommonDb();
    ASSERT_TRUE(common) << common.error().Message();
    auto remote = holder_->RemoteFs();
    structs::SyncConfig cfg;
    cfg.FolderId = 11;
    cfg.LocalPath = NewPath(root_);
    cfg.RemotePath = structs::RemotePath(NewPath("/work"), folderId_, 0);
    cfg.RemotePermission = structs::RemotePermissionReadWriteDelete;
    folderHelperInput in;
    in.config = cfg;
    in.db = store_;
    in.commonDb = *common;
    in.remoteFs = remote;
    in.ignoreFileJudge = newIgnoreFileJudge({});
    view_ = newFolderHelper(std::move(in));
    engine_ = newMergeEngine(view_, holder_->LocalFs(), remote, holder_->Account(), &events_,
                             holder_->Interceptor(), nullptr, nullptr, [this](const Error& e) {
                               std::lock_guard lk(mu_);
                               if (e) errors_.push_back(e.Message());
                             });
  }

  void Pass() {
    engine_->StartMerge({}, true);
    engine_->WaitPass();
    std::lock_guard lk(mu_);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
    errors_.clear();
  }

  // The remote folder as name -> bytes (files only, one level).
  std::map<std::string, std::string> RemoteFiles() {
    std::map<std::string, std::string> out;
    auto list = holder_->RemoteFs()->List(Background(), folderId_, nullptr);
    EXPECT_TRUE(list) << list.error().Message();
    if (!list) return out;
    for (const auto& f : *list) {
      if (f.IsDir()) continue;
      auto node = service_->Get(f.FileID);
      out[f.Filename] = node ? node->Versions.back().Bytes() : "?";
    }
    return out;
  }

  int CallsTo(const std::string& path) const {
    int n = 0;
    for (const auto& c : cloud_->Calls()) n += c.Path == path ? 1 : 0;
    return n;
  }

  ScopedEnv trash_{"XDG_DATA_HOME", dir_ / "data"};
  testutil::eventRecorder events_;
  std::unique_ptr<fakecloud::Uploads> uploads_;
  std::unique_ptr<fakecloud::Downloads> downloads_;
  std::string root_;
  int64_t folderId_ = 0;
  std::shared_ptr<MetadataDb> store_;
  std::shared_ptr<folderHelperImpl> view_;
  std::shared_ptr<mergeEngineImpl> engine_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(TwoWayCloudTest, FirstSyncThenOneChangeEachWay) {
  const std::string big(200 * 1024, 'B');  // more than one part
  WriteFile(root_ + "/local.txt", "written here");
  WriteFile(root_ + "/big.bin", big);
  std::filesystem::create_directories(root_ + "/mine/deeper");
  WriteFile(root_ + "/mine/deeper/m.txt", "in a local folder");
  const int64_t cloudFile = downloads_->AddFile(folderId_, "cloud.txt", "written there");
  const int64_t theirs = service_->AddFolder(folderId_, "theirs");
  downloads_->AddFile(theirs, "t.txt", "in a cloud folder");
  MakeEngine();

  Pass();
  EXPECT_EQ(ReadFile(root_ + "/cloud.txt"), "written there");
  EXPECT_EQ(ReadFile(root_ + "/theirs/t.txt"), "in a cloud folder");
  auto mine = holder_->RemoteFs()->GetFileInfoWithRelativePath(Background(), folderId_,
                                                                NewPath("mine/deeper/m.txt"));
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(service_->Get(mine->FileID)->Versions.back().Bytes(), "in a local folder");
  EXPECT_EQ(RemoteFiles(), (std::map<std::string, std::string>{
                               {"big.bin", big}, {"cloud.txt", "written there"}, {"local.txt", "written here"}}));
  auto rec = store_->GetRecordByPath(NewPath("cloud.txt"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->FileID, cloudFile);

  // A quiet pass: nothing goes up or comes down.
  cloud_->ClearCalls();
  Pass();
  EXPECT_EQ(CallsTo("/download/file"), 0);
  EXPECT_EQ(CallsTo(fakecloud::Uploads::kPartPath), 0);

  // One change each way.
  WriteFile(root_ + "/local.txt", "edited here, longer");
  downloads_->AddVersion(cloudFile, "edited there");
  Pass();
  EXPECT_EQ(ReadFile(root_ + "/cloud.txt"), "edited there");
  EXPECT_EQ(RemoteFiles(), (std::map<std::string, std::string>{
                               {"big.bin", big}, {"cloud.txt", "edited there"}, {"local.txt", "edited here, longer"}}));
  auto onDisk = fakeremote::ReadDirTree(root_);
  ASSERT_TRUE(onDisk);
  EXPECT_TREE(*onDisk,
              "big.bin = 200K*B; cloud.txt = \"edited there\"; local.txt = \"edited here, longer\"; "
              "mine/; mine/deeper/; mine/deeper/m.txt = \"in a local folder\"; theirs/; theirs/t.txt = \"in a cloud folder\"");
}

// The other user deletes the folder's remote root. The pass says so (the
// permission of a root that is gone cannot be read, and that is no reason to
// go quiet) and touches nothing local.
TEST_F(TwoWayCloudTest, ADeletedRemoteRootIsReportedAndNothingLocalGoes) {
  WriteFile(root_ + "/a.txt", "kept");
  std::filesystem::create_directories(root_ + "/d");
  WriteFile(root_ + "/d/b.txt", "kept too");
  MakeEngine();
  Pass();
  ASSERT_FALSE(service_->RemovePath("work"));
  engine_->StartMerge({}, true);
  engine_->WaitPass();
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(errors_, std::vector<std::string>{"云端目录已删除"});
    errors_.clear();
  }
  auto onDisk = fakeremote::ReadDirTree(root_);
  ASSERT_TRUE(onDisk);
  EXPECT_TREE(*onDisk, "a.txt = \"kept\"; d/; d/b.txt = \"kept too\"");
}

// A pass with an upload, a download, a conflict (a 5-byte local edit against
// an 800 kB edit on the service) and a deletion: the overall percent stays
// within 0-100, never goes back and ends at 100; the scan totals count only
// what goes up or comes down, never a deletion.
TEST_F(TwoWayCloudTest, ProgressOfAPassWithEveryKindOfChange) {
  WriteFile(root_ + "/both.txt", "base");
  WriteFile(root_ + "/gone.txt", std::string(3000000, 'g'));
  MakeEngine();
  Pass();
  auto both = store_->GetRecordByPath(NewPath("both.txt"));
  ASSERT_TRUE(both && both->FileID > 0);

  events_.clear();
  WriteFile(root_ + "/up.txt", "new up");
  downloads_->AddFile(folderId_, "down.txt", "new down");
  WriteFile(root_ + "/both.txt", "local");
  const std::string theirs(800000, 'R');
  downloads_->AddVersion(both->FileID, theirs);
  std::filesystem::remove(root_ + "/gone.txt");
  Pass();

  std::vector<int64_t> scanned;
  for (const auto& e : events_.ofType(EventScanFileMessage)) scanned.push_back(e.Detail["Scan"]["TotalSize"]);
  ASSERT_FALSE(scanned.empty());
  for (int64_t t : scanned) EXPECT_GE(t, 0);
  EXPECT_EQ(scanned.back(), 6 + 8 + 5);
  std::vector<int> overall;
  for (const auto& e : events_.ofType(EventFileMessage)) overall.push_back(e.Detail["Progress"]);
  ASSERT_FALSE(overall.empty());
  EXPECT_TRUE(std::is_sorted(overall.begin(), overall.end())) << ::testing::PrintToString(overall);
  EXPECT_GE(overall.front(), 0);
  EXPECT_EQ(overall.back(), 100) << ::testing::PrintToString(overall);

  // The changes themselves went through: the copy holds the service's edit.
  std::string copy;
  for (const auto& [name, bytes] : RemoteFiles()) {
    if (isConflictFile(name)) copy = name;
  }
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(ReadFile(root_ + "/" + copy), theirs);
  EXPECT_EQ(ReadFile(root_ + "/both.txt"), "local");
  EXPECT_EQ(ReadFile(root_ + "/down.txt"), "new down");
  EXPECT_EQ(RemoteFiles().count("gone.txt"), 0u);
  EXPECT_EQ(RemoteFiles().at("up.txt"), "new up");
}

// A name of 244 bytes (80 CJK characters + ".txt") comes down and goes up
// like any other: the download's temporary name still fits beside it.
TEST_F(TwoWayCloudTest, NamesNearTheLengthLimitComeDownAndGoUp) {
  std::string theirs, mine;
  for (int i = 0; i < 80; ++i) theirs += "文";
  mine = theirs + "2.txt";
  theirs += ".txt";
  ASSERT_EQ(theirs.size(), 244u);
  downloads_->AddFile(folderId_, theirs, "from the service");
  WriteFile(root_ + "/" + mine, "from here");
  MakeEngine();
  Pass();
  EXPECT_EQ(ReadFile(root_ + "/" + theirs), "from the service");
  EXPECT_EQ(RemoteFiles().at(mine), "from here");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{theirs, mine})) << "nothing left beside them";
  EXPECT_FALSE(store_->IsInBlacklist(NewPath(theirs)).value());
}

}  // namespace
}  // namespace orvane::sync
