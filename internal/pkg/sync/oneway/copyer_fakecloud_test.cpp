// A mode-1 folder through the real service client, over HTTP to the fake
// service: the engine as the folder builds it, with its own tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <leveldb/db.h>

#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/sync/backend/remote_fs_test_env.h"
#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/db/task_repo_leveldb.h"
#include "internal/pkg/sync/oneway/copyer_merge_engine.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "testing/fakecloud/download_routes.h"
#include "testing/fakecloud/upload_routes.h"
#include "testing/fakeremote/tree.h"

namespace orvane::sync {
namespace {

using ::testing::IsEmpty;
using fakecloud::Service;

class CopyFakeCloudTest : public RemoteFsTest {
 protected:
  void SetUp() override {
    RemoteFsTest::SetUp();
    localFs_ = newLocalFs();
    uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
    root_ = tmp_.path() + "/local";
    std::filesystem::create_directories(root_);
  }
  void ReleaseClients() override {
    if (engine_) engine_->WaitPass();
    engine_.reset();
    if (store_) store_->Close();
    if (tasks_) tasks_->Close();
    RemoteFsTest::ReleaseClients();
  }

  // The service's folder as a tree of names and contents.
  fakeremote::Tree remoteTree(int64_t id, const std::string& prefix = "", fakeremote::Tree t = {}) {
    for (int64_t child : service_->Children(id)) {
      auto node = service_->Get(child);
      if (!node) continue;
      const std::string path = prefix + node->Name;
      if (node->Type == 1) {
        t.PutDir(path);
        t = remoteTree(child, path + "/", std::move(t));
      } else {
        auto bytes = service_->Content(node->Hash());
        t.PutFile(path, bytes ? *bytes : "<no content>");
      }
    }
    return t;
  }

  void write(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << bytes;
  }

  // The folder's stores and its engine, copying between root_ and the
  // service's folder `folderId` in `mode`.
  void makeEngine(const std::shared_ptr<RemoteFs>& fs, int64_t folderId, structs::SyncMode mode,
                  copyerMergeEngineSeams seams = {}) {
    auto folderInfo = fs->GetFileInfo(Background(), folderId);
    ASSERT_TRUE(folderInfo) << folderInfo.error().Message();
    auto meta = db::newMetadataDbUsingLevelDb(tmp_.path() + "/meta");
    ASSERT_TRUE(meta);
    store_ = *meta;
    auto t = db::newTaskRepoLevelDb(tmp_.path() + "/tasks", {}, nullptr);
    ASSERT_TRUE(t);
    tasks_ = *t;

    structs::SyncConfig cfg;
    cfg.FolderId = 7;
    cfg.SyncMode = mode;
    cfg.LocalPath = structs::NewPath(root_);
    cfg.RemotePath = structs::RemotePath(folderInfo->Path, folderId, 0);
    cfg.RemotePermission = structs::RemotePermissionReadWriteDelete;
    folderHelperInput in;
    in.config = cfg;
    in.db = store_;
    in.taskRepo = tasks_;
    in.commonDb = std::make_shared<testutil::memCommonDb>();
    in.remoteFs = fs;
    in.ignoreFileJudge = newIgnoreFileJudge({});
    auto view = newFolderHelper(std::move(in));
    engine_ = newCopyerMergeEngine(view, localFs_, fs, nullptr, &events_, nullptr,
                                   [this](const Error& e) {
                                     std::lock_guard lk(mu_);
                                     errors_.push_back(e.Message());
                                   },
                                   nullptr, false, std::move(seams));
  }
  // Ends the engine and closes both stores, as a stop of the program does.
  void closeAll() {
    if (engine_) engine_->WaitPass();
    engine_.reset();
    store_->Close();
    tasks_->Close();
  }
  void pass() {
    engine_->StartMerge({}, true);
    engine_->WaitPass();
  }
  std::vector<std::string> takeErrors() {
    std::lock_guard lk(mu_);
    return std::exchange(errors_, {});
  }

  std::unique_ptr<fakecloud::Uploads> uploads_;
  testutil::tempDir tmp_;
  std::string root_;
  std::shared_ptr<MetadataDb> store_;
  std::shared_ptr<TaskRepo> tasks_;
  std::shared_ptr<copyerMergeEngine> engine_;
  testutil::eventRecorder events_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(CopyFakeCloudTest, ModeOneUploadsATreeAndTheNextPassIsQuiet) {
  auto fs = NewFs();
  const int64_t folderId = service_->AddFolder(Service::kRootId, "backup");
  makeEngine(fs, folderId, structs::SyncModeUp);
  if (HasFatalFailure()) return;

  auto content = [](const std::string& pattern) { return *fakeremote::ExpandContent(pattern); };
  // Parts of the smallest size the object store takes, and a bit more.
  write("a", content("5242900~1"));
  write("D/b", content("1000~2"));
  write("D/E/c", "");
  pass();
  EXPECT_THAT(takeErrors(), IsEmpty());
  auto local = fakeremote::ReadDirTree(root_);
  ASSERT_TRUE(local);
  const std::string diff = fakeremote::TreeDiff(*local, remoteTree(folderId));
  EXPECT_TRUE(diff.empty()) << diff;
  auto records = store_->GetFileList(structs::NewPath("D"));
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u) << "D/b and D/E";

  const size_t calls = cloud_->Calls().size();
  pass();
  std::vector<std::string> after;
  for (size_t i = calls; i < cloud_->Calls().size(); ++i) after.push_back(cloud_->Calls()[i].Path);
  for (const auto& p : after) EXPECT_THAT(p, ::testing::Not(::testing::HasSubstr("upload"))) << "quiet pass";
  EXPECT_THAT(takeErrors(), IsEmpty());
}

// A download folder over either listing the service offers: the second
// generation says nothing about keys, so the files stored encrypted must
// still arrive decrypted, never as their ciphertext.
class CopyFakeCloudListingTest : public CopyFakeCloudTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyFakeCloudListingTest, EncryptedFilesArriveDecrypted) {
  const bool listV2 = GetParam();
  fakecloud::Downloads downloads(*cloud_, *service_);
  BackendConfig cfg;
  cfg.EnableListV2 = listV2;
  auto fs = FsWith(cfg);
  const int64_t folderId = service_->AddFolder(Service::kRootId, "shared");
  const int64_t sub = service_->AddFolder(folderId, "D");
  const std::string secret = "only for the folder's owner";
  const std::string deep = *fakeremote::ExpandContent("70001~3");
  const int64_t secretId = service_->AddEncryptedFile(folderId, "secret.txt", secret);
  service_->AddEncryptedFile(sub, "deep.bin", deep);
  downloads.AddFile(folderId, "plain.txt", "not encrypted");
  makeEngine(fs, folderId, structs::SyncModeDown);
  if (HasFatalFailure()) return;
  if (listV2) {
    // The lookup of the first file that the listing leaves in doubt fails
    // (the first metadata call is the check of the folder itself): that
    // file must not arrive at all this time.
    cloud_->InjectFault("/file/metadata", fakecloud::Fault{.Status = 500}, 2);
  }

  pass();
  fakeremote::Tree want;
  want.PutFile("secret.txt", secret);
  want.PutDir("D");
  want.PutFile("D/deep.bin", deep);
  want.PutFile("plain.txt", "not encrypted");
  auto local = fakeremote::ReadDirTree(root_);
  ASSERT_TRUE(local);
  if (listV2) {
    EXPECT_THAT(takeErrors(), ::testing::Contains(::testing::HasSubstr("stored encrypted")));
    for (const auto& [path, e] : local->entries) {
      const auto* w = want.Find(path);
      ASSERT_NE(w, nullptr) << path;
      EXPECT_EQ(e.content, w->content) << path << " arrived, but not as its plain text";
    }
    EXPECT_LT(local->entries.size(), want.entries.size()) << "the file whose lookup failed is not there yet";
    pass();
    local = fakeremote::ReadDirTree(root_);
    ASSERT_TRUE(local);
  }
  EXPECT_THAT(takeErrors(), IsEmpty());
  std::string diff = fakeremote::TreeDiff(*local, want);
  EXPECT_TRUE(diff.empty()) << diff;

  // A new version under a new key is decrypted too (longer by more than a
  // block, so that the change shows within the same second).
  const std::string edited = "edited, and longer than before by far more than one block";
  service_->AddEncryptedVersion(secretId, edited);
  pass();
  EXPECT_THAT(takeErrors(), IsEmpty());
  want.PutFile("secret.txt", edited);
  local = fakeremote::ReadDirTree(root_);
  ASSERT_TRUE(local);
  diff = fakeremote::TreeDiff(*local, want);
  EXPECT_TRUE(diff.empty()) << diff;
}

INSTANTIATE_TEST_SUITE_P(Listings, CopyFakeCloudListingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ListV2" : "ListV1"; });

// The server closes the connection in the middle of a download's body, as a
// dropped link does: the task goes on from the bytes that came, with a
// request for the rest, for a plain file and for one stored encrypted.
TEST_F(CopyFakeCloudTest, CutDownloadResumesWithinTheTask) {
  fakecloud::Downloads downloads(*cloud_, *service_);
  auto fs = FsWith(BackendConfig{});
  const int64_t folderId = service_->AddFolder(Service::kRootId, "shared");
  const std::string plain = *fakeremote::ExpandContent("300000~4");
  const std::string secret = *fakeremote::ExpandContent("300000~5");
  downloads.AddFile(folderId, "plain.bin", plain);
  service_->AddEncryptedFile(folderId, "secret.bin", secret);
  cloud_->InjectFault("/download/file", fakecloud::Fault{.CutAfter = 100003}, 1);
  cloud_->InjectFault("/download/file", fakecloud::Fault{.CutAfter = 150001}, 2);
  makeEngine(fs, folderId, structs::SyncModeDown);
  if (HasFatalFailure()) return;

  pass();
  EXPECT_THAT(takeErrors(), IsEmpty());
  fakeremote::Tree want;
  want.PutFile("plain.bin", plain);
  want.PutFile("secret.bin", secret);
  auto local = fakeremote::ReadDirTree(root_);
  ASSERT_TRUE(local);
  const std::string diff = fakeremote::TreeDiff(*local, want);
  EXPECT_TRUE(diff.empty()) << diff;
  int resumed = 0, downloadsMade = 0;
  for (const auto& c : cloud_->Calls()) {
    if (c.Path != "/download/file") continue;
    ++downloadsMade;
    const std::string range = sdk::v3::HeaderOf(c, "Range");
    resumed += range.starts_with("bytes=") && !range.starts_with("bytes=0-");
  }
  EXPECT_EQ(resumed, 2) << "each cut is followed by a request for the rest";
  EXPECT_EQ(downloadsMade, 4);
}

// A waiting task whose record LevelDB holds but nobody can decode: after a
// restart the resumed session takes it out of the list and runs the others,
// the folder hears of it, and the next session finds the skipped file again.
TEST_F(CopyFakeCloudTest, AnUnreadableTaskRecordIsSetAsideAndTheOthersRun) {
  auto fs = NewFs();
  const int64_t folderId = service_->AddFolder(Service::kRootId, "backup");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write(name, std::string("content of ") + name);
  // The first pass discovers and stops before any task has run.
  struct stopsAtOnce final : copyerPropagator {
    bool Run() override { return false; }
  };
  copyerMergeEngineSeams seams;
  seams.newPropagator = [](copyerPropagatorInput) { return std::make_shared<stopsAtOnce>(); };
  makeEngine(fs, folderId, structs::SyncModeUp, std::move(seams));
  if (HasFatalFailure()) return;
  pass();
  closeAll();

  // LevelDB itself writes the damage over the first waiting task.
  {
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), tmp_.path() + "/tasks", &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    it->Seek("$task:");
    ASSERT_TRUE(it->Valid() && it->key().starts_with("$task:") && it->key().size() == 14);
    const std::string key = it->key().ToString();
    it.reset();
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, "{\"Path\":\"a.txt\",\"Size\":").ok());
  }

  makeEngine(fs, folderId, structs::SyncModeUp);
  if (HasFatalFailure()) return;
  pass();
  auto left = tasks_->GetOneTask(Background());
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_FALSE(left->IsValid()) << "the list is empty";
  ASSERT_NE(engine_->LastSession(), nullptr);
  EXPECT_TRUE(engine_->LastSession()->Record().IsFinished());
  EXPECT_EQ(engine_->PassNote(), "任务记录无法读取, 已跳过 1 个任务");
  EXPECT_THAT(takeErrors(), ::testing::Contains(::testing::HasSubstr("cannot be read")));
  const fakeremote::Tree after = remoteTree(folderId);
  EXPECT_EQ(after.entries.size(), 2u) << after.Render();

  // A new session discovers the file the damaged record stood for.
  pass();
  EXPECT_EQ(engine_->PassNote(), "");
  auto local = fakeremote::ReadDirTree(root_);
  ASSERT_TRUE(local);
  const std::string diff = fakeremote::TreeDiff(*local, remoteTree(folderId));
  EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
}  // namespace orvane::sync
