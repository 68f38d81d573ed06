// The bundle runner: the parts it sends, the tree it describes and how the
// created entries find their tasks again.
#include "internal/pkg/sync/transfer/bundle_upload_task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "internal/pkg/sync/transfer/transfer_test_env.h"
#include "sdk/api/v3/bundle_upload.h"

namespace orvane::sync::transfertest {
namespace {

namespace fs = std::filesystem;
using win::testsupport::WriteFile;
// Sizes below are written as multiples of this; int64_t keeps the products in the same type as the
// file sizes and part lengths they are compared with.
constexpr int64_t kMiB = 1024 * 1024;

// Object storage that only counts: the length of every part and the bytes
// its body really delivered.
class countingS3 final : public sdk::v3::S3UploadAPI {
 public:
  // Only the number of blocks is kept. The test compares it with the expected number of parts, so
  // a part uploaded but left out of the completion shows up.
  Result<sdk::v3::S3CompleteMultipart> CompleteMultipartUpload(sdk::v3::S3CompleteMultipartUploadInput& in) override {
    completed = static_cast<int64_t>(in.Blocks.size());
    return sdk::v3::S3CompleteMultipart{in.ObjectKey, "bucket-b", ""};
  }
  Result<sdk::v3::FileMetadata> CreateFile(const sdk::v3::S3CreateFileInput&) override { return Fail("not used"); }
  // The hash given here is kept because the tree test builds its expected item hashes from it. The
  // bucket name is the one the create call is later expected to carry.
  Result<sdk::v3::S3MultipartUpload> CreateMultipartUpload(const std::string& hash) override {
    bundleId = hash;
    return sdk::v3::S3MultipartUpload{"up", "key", "", "bucket-b", ""};
  }
  // The part number is the one field UploadBlock reads back, so the rest of the parameter stays at
  // its defaults.
  Result<sdk::v3::S3UploadPartParam> CreateUploadPartParam(const sdk::v3::S3MultipartUpload&, int64_t n) override {
    sdk::v3::S3UploadPartParam p;
    p.PartNumber = n;
    return p;
  }
  Result<sdk::v3::S3BlockInfo> UploadBlock(const sdk::v3::S3UploadPartParam& p, std::shared_ptr<Reader> body,
                                           int64_t length) override {
    // A failing part returns before anything is recorded, so lengths and delivered list only parts
    // that succeeded.
    if (p.PartNumber == failPart) return Fail("storage down");
    int64_t got = 0;
    // A null body is accepted and counts as 0 bytes delivered, which is what a bundle without
    // content may send.
    if (body) {
      // The odd 7 bytes keep reads from lining up with the end of a part. If every read fills the
      // buffer, a 100 MiB part takes 99 full reads and then one of 1,047,883 bytes, so the body
      // itself has to stop at its boundary.
      std::vector<char> buf(kMiB + 7);
      for (;;) {
        auto n = body->Read(buf);
        // A read error becomes the part's error; a read of 0 bytes is the normal end of the body.
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        got += static_cast<int64_t>(*n);
      }
    }
    // The announced length and the bytes really read are stored apart, at the same index, so that
    // a body shorter or longer than its announced length is noticed.
    lengths.push_back(length);
    delivered.push_back(got);
    return sdk::v3::S3BlockInfo{"e", p.PartNumber};
  }

  std::string bundleId;
  std::vector<int64_t> lengths;
  std::vector<int64_t> delivered;
  int64_t completed = 0;
  // 0 means that no part fails, as long as part numbers start at 1; a test sets it to the number
  // that should fail.
  int64_t failPart = 0;
};

// The create call: makes ids for the whole tree below ParentId and answers
// an entry for each, except the names it is told to lose. A ParentId of 0
// stands for the real folder `rootId`.
class fakeBundleApi final : public BundleUploadApi {
 public:
  Result<std::vector<sdk::v3::FileMetadata>> BundleUpload(const Context&, const sdk::v3::BundleUploadInput& in) override {
    // The request is copied before the answer is made. An input whose FileList is still empty
    // therefore tells a test that no tree was ever sent.
    input = in;
    std::vector<sdk::v3::FileMetadata> out;
    add(in.FileList, in.ParentId == 0 ? rootId : in.ParentId, out);
    return out;
  }
  // Walks the tree depth first, giving each item the next id and passing that id down as the
  // parent of its Sub items.
  void add(const std::vector<sdk::v3::BundleUploadItem>& items, int64_t parent,
           std::vector<sdk::v3::FileMetadata>& out) {
    for (const auto& it : items) {
      sdk::v3::FileMetadata m;
      m.Metadata.Id = next++;
      m.Metadata.ParentFileId = parent;
      m.Metadata.FileName = it.Name;
      m.Metadata.FileSize = it.FileSize;
      m.Metadata.FileType = it.FileType;
      // Each entry carries rootId at the head of its path stack, the one place besides
      // ParentFileId where a caller that asked for parent 0 can learn the real folder id.
      m.PathStack = {sdk::v3::PathStackTuple{rootId, 1, "dest"}};
      // The id is taken before this check and the recursion follows it, so losing a folder does
      // not lose its children: they are answered with a parent id that the reply doesn't otherwise
      // contain.
      if (!omit.contains(it.Name)) out.push_back(m);
      add(it.Sub, m.Metadata.Id, out);
    }
  }

  int64_t rootId = 500;
  int64_t next = 1000;
  // Names are compared at every depth, so one name drops all items that bear it.
  std::set<std::string> omit;
  sdk::v3::BundleUploadInput input;
};

// A stub back end that hands out the two fakes.
class bundleRemote final : public RemoteFs {
 public:
  // Both fakes are shared with the runner through these pointers, so a test can set them up before
  // the run and inspect them after it.
  std::shared_ptr<countingS3> s3 = std::make_shared<countingS3>();
  std::shared_ptr<fakeBundleApi> api = std::make_shared<fakeBundleApi>();
  // Reaches the runner through Config(); with 0 the tests expect parts of 100 MiB.
  int64_t partSize = 0;

  std::shared_ptr<BundleUploadApi> BundlerUploadApi() override { return api; }
  std::shared_ptr<sdk::v3::S3UploadAPI> RawS3UploadAPI(const Context&) override { return s3; }
  BackendConfig Config() override {
    BackendConfig c;
    c.Upload.S3MultipartSize = partSize;
    return c;
  }
  // Nothing else is asked of it.
  std::shared_ptr<sync::DravikProjectWhiteListAPI> DravikProjectWhiteListAPI() override { return nullptr; }
  Error BindFileWithEncryptKey(const Context&, int64_t, const structs::EncryptKeyPair&) override { return no(); }
  Result<structs::EncryptKeyPair> DecryptKey(const Context&, int64_t, const structs::EncryptKeyPair&) override {
    return Fail(no());
  }
  Error Download(const Context&, const DownloadInput&) override { return no(); }
  int FileLimitOfBundlerUpload() override { return 0; }
  Result<std::shared_ptr<FileInfoTree>> FileListBatch(const Context&, int64_t, ListProgress) override {
    return Fail(no());
  }
  Result<structs::EncryptKeyPair> GetEncryptKeyPair(const Context&) override { return Fail(no()); }
  Result<structs::RemoteFileInfo> GetFileInfo(const Context&, int64_t, LibraryFile) override { return Fail(no()); }
  Result<VerboseInfo> GetFileInfoVerbose(const Context&, int64_t) override { return Fail(no()); }
  Result<structs::RemoteFileInfo> GetFileInfoWithRelativePath(const Context&, int64_t, const structs::Path&,
                                                              LibraryFile) override {
    return Fail(no());
  }
  Result<structs::RemoteFileInfo> GetFileVersionInfo(const Context&, int64_t, int64_t, LibraryFile) override {
    return Fail(no());
  }
  structs::HashMethod HashMethod() override { return structs::HashMethodMd5; }
  Result<bool> HaveSufficientPermission(const Context&, int64_t, const std::vector<std::string>&) override {
    return Fail(no());
  }
  bool IsBundlerUploadEnabled() override { return true; }
  // All the error classifiers answer false, so the failures in these tests are seen as being of no
  // special kind.
  bool IsCanceledError(const Error&) override { return false; }
  bool IsExistError(const Error&) override { return false; }
  bool IsNetworkError(const Error&) override { return false; }
  bool IsNoPermissionError(const Error&) override { return false; }
  bool IsNoSuchFileError(const Error&) override { return false; }
  bool IsParentNotExist(const Error&) override { return false; }
  bool IsStorageInsufficientError(const Error&) override { return false; }
  Result<std::vector<structs::RemoteFileInfo>> List(const Context&, int64_t, ListProgress, LibraryFile) override {
    return Fail(no());
  }
  Result<structs::RemoteFileInfo> Mkdir(const Context&, int64_t, const std::string&, LibraryFile) override {
    return Fail(no());
  }
  Result<structs::RemoteFileInfo> Move(const Context&, int64_t, int64_t, const std::string&) override {
    return Fail(no());
  }
  Result<std::vector<structs::RemoteFileInfo>> OrganizationFileList(const Context&, int64_t, int64_t,
                                                                    CancelCheck) override {
    return Fail(no());
  }
  Error Remove(const Context&, const structs::RemotePath&) override { return no(); }
  Error SetEncryptMark(const Context&, int64_t) override { return no(); }
  Result<structs::RemoteFileInfo> Upload(const Context&, const UploadInput&) override { return Fail(no()); }

 private:
  static Error no() { return Error("not supported"); }
};

class BundleUploadTaskTest : public ::testing::Test {
 protected:
  // Builds a queued upload and also creates its file or folder under dir_. A folder has to be made
  // before the tasks inside it, since opening a large file does not create missing directories.
  // Every task gets destination 77, nested ones too; FileName is just the last component of name.
  FileTransferEntity task(uint64_t id, uint64_t parent, const std::string& name, int64_t size, bool dir = false) {
    FileTransferEntity t;
    t.Id = id;
    t.ParentTaskId = parent;
    t.LocalPath = dir_ / name;
    t.FileName = fs::path(name).filename();
    t.FileSize = size;
    t.FileType = dir ? structs::FileTypeDirectory : structs::FileTypeFile;
    t.Direction = structs::DirectionUp;
    t.RemoteParentFileId = 77;
    t.State = TaskStateRunning;
    if (dir) {
      fs::create_directories(t.LocalPath);
    } else if (size < 1024) {
      WriteFile(t.LocalPath, std::string(static_cast<size_t>(size), 'x'));
    } else {  // a large file without the disk space: a sparse one
      int fd = ::open(t.LocalPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::ftruncate(fd, size), 0);
      ::close(fd);
    }
    return t;
  }

  // Runs one bundle to its end and returns what it reported. The callback writes to locals of this
  // function, and the count is checked straight after Run, so the report must arrive exactly once
  // and before Run returns.
  BundleUploadResult run(const FileTransferEntity& first, std::vector<FileTransferEntity> rest) {
    TransferRunnerEnv env{Background(), living_, clock_, nullptr, &events_, nullptr, remote_, nullptr};
    auto r = std::make_shared<BundleUploadTask>(env, first, std::move(rest));
    BundleUploadResult got;
    int reports = 0;
    r->SetBundleReport([&](transferTaskBase&, const BundleUploadResult& res) {
      got = res;
      ++reports;
    });
    r->Run();
    EXPECT_EQ(reports, 1);
    return got;
  }

  win::testsupport::TempDir dir_;
  std::shared_ptr<libs::FakeClock> clock_ = std::make_shared<libs::FakeClock>();
  std::shared_ptr<TransferLivingData> living_ = std::make_shared<TransferLivingData>(structs::DirectionUp, clock_);
  RecordingEvents events_;
  std::shared_ptr<bundleRemote> remote_ = std::make_shared<bundleRemote>();
};

TEST_F(BundleUploadTaskTest, PartsAndBytesFollowThePartSize) {
  struct Case {
    std::string name;
    std::vector<int64_t> files;  // below one folder
    int64_t partSize;
    std::vector<int64_t> parts;
  };
  // A bundle without bytes still sends one part of length 0. In the third case 125 + 0 + 125 = 250
  // MiB gives 100, 100 and 50, and the second part joins the last 25 MiB of the first file to 75
  // MiB of the next. In the last, 3 + 5 bytes cut at 4 put one byte of the second file into the
  // first part.
  const Case cases[] = {
      {"folders only", {}, 0, {0}},
      {"empty files only", {0, 0}, 0, {0}},
      {"default 100 MiB parts", {125 * kMiB, 0, 125 * kMiB}, 0, {100 * kMiB, 100 * kMiB, 50 * kMiB}},
      {"back-end part size", {3, 5}, 4, {4, 4}},
  };
  // Ids go on rising through the cases because they are part of the folder and file names, and all
  // cases share dir_.
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case, otherwise the recorded parts of the previous one would still be
    // in the lists. The finished size lives in the fixture and is reset for the same reason.
    remote_ = std::make_shared<bundleRemote>();
    remote_->partSize = c.partSize;
    living_->FinishedSize.Set(0);
    const uint64_t top = id++;
    FileTransferEntity folder = task(top, 0, "d" + std::to_string(top), 0, true);
    std::vector<FileTransferEntity> rest;
    int64_t total = 0;
    for (int64_t size : c.files) {
      const uint64_t fid = id++;
      rest.push_back(task(fid, top, "d" + std::to_string(top) + "/f" + std::to_string(fid), size));
      total += size;
    }
    BundleUploadResult res = run(folder, rest);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(remote_->s3->lengths, c.parts);
    EXPECT_EQ(remote_->s3->delivered, c.parts) << "every part carried its whole length";
    EXPECT_EQ(remote_->s3->completed, static_cast<int64_t>(c.parts.size()));
    // The finished size must equal the sum of the file sizes, so each byte is counted once even
    // when a part spans two files.
    EXPECT_EQ(living_->FinishedSize.Get(), total);
    // One result per file and one more for the folder itself.
    ASSERT_EQ(res.Items.size(), rest.size() + 1);
    for (const auto& item : res.Items) EXPECT_FALSE(item.Err) << item.OriginTask.String();
    EXPECT_EQ(remote_->api->input.Bucket, "bucket-b");
    EXPECT_EQ(remote_->api->input.ParentId, 77);
  }
  // Progress goes out under the first task with the bundle's message.
  bool seen = false;
  // The recorded events cover all the cases together, so one matching message is enough.
  for (const auto& e : events_.Of(EventFileTransfer)) {
    if (e.Detail["TaskDetail"]["Msg"] == i18n::Tr("打包上传")) seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST_F(BundleUploadTaskTest, TreeHashesAndResultsDepthFirst) {
  // Parent 9 is not in the bundle either, but it is the first task's own parent. Tasks that share
  // it, d and e, become the top of the tree, while 99 matches nothing.
  FileTransferEntity d = task(1, 9, "d", 0, true);
  FileTransferEntity a = task(2, 1, "d/a", 3);
  FileTransferEntity b = task(3, 1, "d/b", 5);
  FileTransferEntity e = task(4, 9, "e", 0, true);
  FileTransferEntity c = task(5, 4, "e/c", 2);
  FileTransferEntity stray = task(6, 99, "stray", 1);  // its parent is not in the bundle
  BundleUploadResult res = run(d, {a, b, e, c, stray});
  // The stray task leaves the overall error empty: the rest of the bundle is still sent and
  // matched.
  ASSERT_FALSE(res.Err) << res.Err.Message();

  const std::string& id = remote_->s3->bundleId;
  ASSERT_EQ(id.size(), 32u);
  const auto& list = remote_->api->input.FileList;
  ASSERT_EQ(list.size(), 2u);
  // Folders are numbered by a counter of their own, 0 for d and 1 for e, and take no room in the
  // byte stream.
  EXPECT_EQ(list[0].Hash, id + "_folder_0");
  ASSERT_EQ(list[0].Sub.size(), 2u);
  EXPECT_EQ(list[0].Sub[0].Hash, id + "_0-3");
  // The hash ends in offset and length, not offset and end. With a = 3, b = 5 and c = 2 bytes in
  // one stream, b starts at 3 and c at 3 + 5 = 8, hence 3-5 and 8-2.
  EXPECT_EQ(list[0].Sub[1].Hash, id + "_3-5");
  EXPECT_EQ(list[1].Hash, id + "_folder_1");
  EXPECT_EQ(list[1].Sub[0].Hash, id + "_8-2");

  std::vector<uint64_t> order;
  for (const auto& item : res.Items) order.push_back(item.OriginTask.Id);
  // Each folder is followed by its children, and the task without a place comes last.
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(res.Items[0].RemoteParentFileId, 77);
  // A nested result names the folder just created as its parent, although the task itself was
  // queued with 77.
  EXPECT_EQ(res.Items[1].RemoteParentFileId, res.Items[0].RemoteFileInfo.FileID);
  EXPECT_EQ(res.Items[1].RemoteFileInfo.Filename, "a");
  EXPECT_EQ(res.Items[4].RemoteParentFileId, res.Items[3].RemoteFileInfo.FileID);
  EXPECT_TRUE(res.Items[5].Err) << "a task that could not be placed fails on its own";
}

TEST_F(BundleUploadTaskTest, MatchingWithAMissingFolderAndUnderParentZero) {
  {
    SCOPED_TRACE("a folder missing from the reply");
    // The fake gives d id 1000, a id 1001 under 1000, and f id 1002 under 77. Only a and f are
    // answered, so nothing tells the runner that 1000 was d.
    remote_->api->omit = {"d"};
    FileTransferEntity d = task(1, 0, "d", 0, true);
    FileTransferEntity a = task(2, 1, "d/a", 3);
    FileTransferEntity f = task(3, 0, "f", 1);
    BundleUploadResult res = run(d, {a, f});
    ASSERT_FALSE(res.Err);
    ASSERT_EQ(res.Items.size(), 3u);
    EXPECT_EQ(res.Items[0].Err.Message(), "cannot find task response");
    EXPECT_EQ(res.Items[1].Err.Message(), "cannot find task response") << "looked up under parent 0";
    // f sits directly in the destination and doesn't depend on d, so its match survives.
    EXPECT_FALSE(res.Items[2].Err);
  }
  {
    SCOPED_TRACE("destination 0: matched under the path stack's root");
    remote_ = std::make_shared<bundleRemote>();
    FileTransferEntity d = task(11, 0, "d0", 0, true);
    // Only the folder's destination is changed; a keeps 77. The ParentId check below shows that
    // the destination of the top of the tree is the one sent.
    d.RemoteParentFileId = 0;
    FileTransferEntity a = task(12, 11, "d0/a", 3);
    BundleUploadResult res = run(d, {a});
    ASSERT_FALSE(res.Err);
    EXPECT_EQ(remote_->api->input.ParentId, 0);
    ASSERT_EQ(res.Items.size(), 2u);
    EXPECT_FALSE(res.Items[0].Err);
    EXPECT_EQ(res.Items[0].RemoteParentFileId, remote_->api->rootId);
    EXPECT_FALSE(res.Items[1].Err);
  }
}

TEST_F(BundleUploadTaskTest, FailuresFailTheWholeBundle) {
  {
    SCOPED_TRACE("a part fails");
    // 3 + 4 bytes fit into a single part, so failing part 1 stops the whole upload.
    remote_->s3->failPart = 1;
    FileTransferEntity a = task(1, 0, "a", 3);
    FileTransferEntity b = task(2, 0, "b", 4);
    BundleUploadResult res = run(a, {b});
    EXPECT_TRUE(res.Err);
    ASSERT_EQ(res.Items.size(), 2u);
    for (const auto& item : res.Items) EXPECT_FALSE(item.Err) << "the bundle's error speaks for every task";
  }
  {
    SCOPED_TRACE("a file shrank after it was queued");
    // New fakes clear failPart and the recorded input of the block above.
    remote_ = std::make_shared<bundleRemote>();
    FileTransferEntity a = task(3, 0, "short", 3);
    // The file on disk holds 3 bytes while the task promises 10, so the body cannot deliver the
    // length the bundle was laid out with.
    a.FileSize = 10;
    BundleUploadResult res = run(a, {});
    ASSERT_TRUE(res.Err);
    EXPECT_TRUE(remote_->api->input.FileList.empty()) << "nothing was created";
  }
}

}  // namespace
}  // namespace orvane::sync::transfertest
