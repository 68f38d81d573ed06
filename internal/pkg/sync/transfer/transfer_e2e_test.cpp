// A folder uploaded and downloaded again through the transfer manager, the
// real runners and remote file system, against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "internal/pkg/sync/backend/holder_test_env.h"
#include "internal/pkg/sync/event.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/transfer/file_transfer_manager.h"
#include "internal/pkg/win/test_support.h"
#include "libs/hash/random.h"
#include "testing/fakecloud/bundle_routes.h"
#include "testing/fakecloud/download_routes.h"
#include "testing/fakecloud/upload_routes.h"

namespace orvane::sync {
namespace {

namespace fs = std::filesystem;
using win::testsupport::ReadFile;
using win::testsupport::WriteFile;

class TransferEndToEndTest : public HolderTestBase {
 protected:
  void SetUp() override {
    HolderTestBase::SetUp();
    uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
    downloads_ = std::make_unique<fakecloud::Downloads>(*cloud_, *service_);
    // The back end offers bundles only when the service answers their call
    // at start-up.
    if (withBundles()) bundles_ = std::make_unique<fakecloud::Bundles>(*cloud_, *service_);
    service_->SetDataSource(dataSource());
    auto h = NewHolder(Config(true));
    ASSERT_TRUE(h) << h.error().Message();
    holder_ = *h;
  }
  void ReleaseClients() override {
    if (manager_) {
      auto q = libs::NewQueue<std::string>();
      manager_->Stop(q);
      EXPECT_EQ(q->Read().value_or(""), "stopped");
      manager_.reset();
    }
    HolderTestBase::ReleaseClients();
  }

  // Reads the process's event queue until `n` tasks of the direction have
  // succeeded; a failed task ends the wait with its message.
  void WaitForSuccesses(const std::string& direction, size_t n) {
    std::set<uint64_t> done;
    while (done.size() < n) {
      Event e = holder_->EventReader().Read();
      if (e.EventType != "file-transfer" || !e.Detail.contains("TaskDetail")) continue;
      const Json& t = e.Detail["TaskDetail"];
      if (t["Direction"] != direction) continue;
      ASSERT_NE(t["TaskState"], "fail") << e.String();
      if (t["TaskState"] == "success") done.insert(t["TaskId"].get<uint64_t>());
    }
  }

  virtual bool withBundles() const { return false; }
  virtual std::string dataSource() const { return "OSS"; }
  void UpAndDownAgain();

  std::unique_ptr<fakecloud::Uploads> uploads_;
  std::unique_ptr<fakecloud::Downloads> downloads_;
  std::unique_ptr<fakecloud::Bundles> bundles_;
  std::shared_ptr<FileTransferManager> manager_;
};

// The same round trip with small files sent as bundles.
class TransferBundleEndToEndTest : public TransferEndToEndTest {
 protected:
  bool withBundles() const override { return true; }
};

// A tenant whose contents lie in the service's own storage names them by
// SHA-1: the uploads send that digest, and the downloads check it.
class TransferLocalStorageEndToEndTest : public TransferEndToEndTest {
 protected:
  std::string dataSource() const override { return "LOCAL"; }
};

TEST_F(TransferEndToEndTest, FolderUpAndDownAgain) {
  ASSERT_NO_FATAL_FAILURE(UpAndDownAgain());
  EXPECT_FALSE(bundles_);
}

TEST_F(TransferBundleEndToEndTest, FolderUpAsBundleAndDownAgain) {
  ASSERT_NO_FATAL_FAILURE(UpAndDownAgain());
  ASSERT_FALSE(bundles_->Bodies().empty()) << "the small files went as a bundle";
  const Json first = bundles_->Bodies().front();
  EXPECT_EQ(first["ParentId"], fakecloud::Service::kRootId);
  EXPECT_EQ(first["FileList"][0]["Name"], "tree");
}

TEST_F(TransferLocalStorageEndToEndTest, FolderUpAndDownAgain) {
  ASSERT_NO_FATAL_FAILURE(UpAndDownAgain());
  auto a = holder_->RemoteFs()->GetFileInfoWithRelativePath(Background(), fakecloud::Service::kRootId,
                                                            structs::NewPath("tree/a.txt"), LibraryFile{false});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Hash.String(), "be76331b95dfc399cd776d2fc68021e0db03cc4f") << "SHA-1 of \"alpha\"";
}

// The service sends bytes that are not the version it describes: the file
// never takes its place and the task fails with the reason.
TEST_F(TransferEndToEndTest, ADownloadThatDoesNotMatchItsVersionFails) {
  const std::string described = "what the version holds";
  const std::string sent = "what the service sends!";
  ASSERT_EQ(described.size() + 1, sent.size());
  const std::string hash = service_->HashOf(described);
  service_->AddContent(hash, sent.substr(0, described.size()));
  const int64_t id = service_->AddFile(fakecloud::Service::kRootId, "doc.txt",
                                       static_cast<int64_t>(described.size()), hash);
  auto [m, err] = NewFileTransferManager(holder_, nullptr, TransferTaskLimit{1, 1});
  ASSERT_FALSE(err) << err.Message();
  manager_ = m;
  const std::string dst = dir_ / "dst";
  fs::create_directories(dst);
  FileTransferRequest down;
  down.Src = {TransferFileSource{"", id, 0, false}};
  down.Dest.Path = dst;
  ASSERT_FALSE(manager_->DownloadFiles(down));
  for (;;) {
    Event e = holder_->EventReader().Read();
    if (e.EventType != "file-transfer" || !e.Detail.contains("TaskDetail")) continue;
    const std::string state = e.Detail["TaskDetail"]["TaskState"];
    ASSERT_NE(state, "success") << e.String();
    if (state == "fail") break;
  }
  // The listing shows the stored outcome once the runner has let go of the
  // task, just after its event.
  Result<ListTaskResult> failed;
  do {
    std::this_thread::yield();
    failed = manager_->ListTask(structs::DirectionDown, TaskQueueUnfinished, 0, 10);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->TaskList.size(), 1u);
  } while (failed->TaskList[0].TaskState != TaskStateFail);
  EXPECT_THAT(failed->TaskList[0].Msg, ::testing::HasSubstr("does not match its hash"));
  EXPECT_FALSE(fs::exists(dst + "/doc.txt"));
}

// A folder's files are checked against the size and hash the scan listed
// for their versions, without asking the service for each version again:
// a file whose bytes are not what its listing says never takes its place.
TEST_F(TransferEndToEndTest, AFolderDownloadChecksEachFileAgainstItsListing) {
  const int64_t box = service_->AddFolder(fakecloud::Service::kRootId, "box");
  const std::string good = libs::hash::RandomBytes(4096);
  const int64_t goodId = downloads_->AddFile(box, "good.txt", good);
  const std::string described = "what the version holds";
  const std::string hash = service_->HashOf(described);
  service_->AddContent(hash, "what the service sends");
  const int64_t badId = service_->AddFile(box, "bad.txt", static_cast<int64_t>(described.size()), hash);
  auto [m, err] = NewFileTransferManager(holder_, nullptr, TransferTaskLimit{2, 2});
  ASSERT_FALSE(err) << err.Message();
  manager_ = m;
  const std::string dst = dir_ / "dst";
  fs::create_directories(dst);
  FileTransferRequest down;
  down.Src = {TransferFileSource{"", box, 0, false}};
  down.Dest.Path = dst;
  ASSERT_FALSE(manager_->DownloadFiles(down));
  std::set<uint64_t> ended;
  std::string badMsg;
  while (ended.size() < 3) {  // the folder and its two files
    Event e = holder_->EventReader().Read();
    if (e.EventType != "file-transfer" || !e.Detail.contains("TaskDetail")) continue;
    const Json& t = e.Detail["TaskDetail"];
    if (t["TaskState"] == "success" || t["TaskState"] == "fail") ended.insert(t["TaskId"].get<uint64_t>());
  }
  EXPECT_EQ(ReadFile(dst + "/box/good.txt"), good);
  EXPECT_FALSE(fs::exists(dst + "/box/bad.txt"));
  Result<ListTaskResult> failed;
  do {
    std::this_thread::yield();
    failed = manager_->ListTask(structs::DirectionDown, TaskQueueUnfinished, 0, 10);
    ASSERT_TRUE(failed);
  } while (failed->TaskList.size() != 1 || failed->TaskList[0].TaskState != TaskStateFail);
  EXPECT_THAT(failed->TaskList[0].Msg, ::testing::HasSubstr("does not match its hash"));
  int asked = 0;
  for (const auto& c : cloud_->Calls()) {
    if (c.Path != "/file/metadata") continue;
    for (int64_t id : {goodId, badId}) {
      asked += c.RawQuery.find("FileId=" + std::to_string(id) + "&") != std::string::npos ||
               c.RawQuery.ends_with("FileId=" + std::to_string(id));
    }
  }
  EXPECT_EQ(asked, 0);
}

// The user saves a file under the download's name while it is on its way:
// that file stays, and the download, fetched once, takes the next name.
TEST_F(TransferEndToEndTest, ANameTakenDuringTheDownloadIsKeptAndTheFileIsFetchedOnce) {
  const std::string content = libs::hash::RandomBytes(64 * 1024);
  const int64_t id = downloads_->AddFile(fakecloud::Service::kRootId, "doc.txt", content);
  auto [m, err] = NewFileTransferManager(holder_, nullptr, TransferTaskLimit{1, 1});
  ASSERT_FALSE(err) << err.Message();
  manager_ = m;
  const std::string dst = dir_ / "dst";
  fs::create_directories(dst);
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/download/file", fakecloud::Fault{.Hold = gate}, 1);
  FileTransferRequest down;
  down.Src = {TransferFileSource{"", id, 0, false}};
  down.Dest.Path = dst;
  ASSERT_FALSE(manager_->DownloadFiles(down));
  gate->WaitArrived(1);
  WriteFile(dst + "/doc.txt", "mine");
  gate->Open();
  ASSERT_NO_FATAL_FAILURE(WaitForSuccesses("down", 1));

  EXPECT_EQ(ReadFile(dst + "/doc.txt"), "mine");
  EXPECT_EQ(ReadFile(dst + "/doc (1).txt"), content);
  int fetches = 0;
  for (const auto& c : cloud_->Calls()) fetches += c.Path == "/download/file" ? 1 : 0;
  EXPECT_EQ(fetches, 1);
}

void TransferEndToEndTest::UpAndDownAgain() {
  const std::string src = dir_ / "src/tree";
  fs::create_directories(src + "/sub");
  WriteFile(src + "/a.txt", "alpha");
  WriteFile(src + "/empty", "");
  const std::string big = libs::hash::RandomBytes(300 * 1024);
  WriteFile(src + "/sub/b.bin", big);

  auto [m, err] = NewFileTransferManager(holder_, nullptr, TransferTaskLimit{2, 2});
  ASSERT_FALSE(err) << err.Message();
  manager_ = m;

  FileTransferRequest up;
  up.Src = {TransferFileSource{src, 0, 0, false}};
  up.Dest = TransferFileDest{"", fakecloud::Service::kRootId, false};
  ASSERT_FALSE(manager_->UploadFiles(up));
  ASSERT_NO_FATAL_FAILURE(WaitForSuccesses("up", 5));  // tree, a.txt, empty, sub, sub/b.bin

  auto root = holder_->RemoteFs()->List(Background(), fakecloud::Service::kRootId, nullptr);
  ASSERT_TRUE(root) << root.error().Message();
  int64_t treeId = 0;
  for (const auto& e : *root) {
    if (e.Filename == "tree") treeId = e.FileID;
  }
  ASSERT_GT(treeId, 0);

  const std::string dst = dir_ / "dst";
  fs::create_directories(dst + "/tree");  // taken: the download picks "tree (1)"
  FileTransferRequest down;
  down.Src = {TransferFileSource{"", treeId, 0, false}};
  down.Dest.Path = dst;
  ASSERT_FALSE(manager_->DownloadFiles(down));
  ASSERT_NO_FATAL_FAILURE(WaitForSuccesses("down", 5));

  EXPECT_EQ(ReadFile(dst + "/tree (1)/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(dst + "/tree (1)/empty"), "");
  EXPECT_EQ(ReadFile(dst + "/tree (1)/sub/b.bin"), big);
  EXPECT_TRUE(fs::is_empty(dst + "/tree"));
  for (const auto& e : fs::recursive_directory_iterator(dst)) {
    EXPECT_FALSE(e.path().string().ends_with(".__download__")) << e.path();
  }
}

}  // namespace
}  // namespace orvane::sync
