/*
 * Tests the bundle path from the bottom up: first the joined stream over real temporary files,
 * then the tree's hashes and its matching of replies, then the split into parts against a storage
 * kept in memory, and last the whole uploader against the fake cloud service. Where contents are
 * random, the test joins the same bytes in a string and compares what comes back with it. Tasks
 * are plain in-memory entities, so a test can make one disagree with the file on disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/hash/random.h"
#include "sdk/api/v3/bundle_stream.h"
#include "sdk/api/v3/bundle_upload.h"
#include "sdk/api/v3/test_env.h"
#include "testing/fakecloud/bundle_routes.h"
#include "testing/fakecloud/upload_routes.h"

namespace orvane::sdk::v3 {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and removes it with everything inside on destruction. The tests declare
// it before the concatFile that reads from it, so the descriptors are closed before the files are
// deleted.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bundle-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // Creates missing parent folders, so a name such as "d/a" works whether or not Mkdir ran
    // first.
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before the path is returned. Binary mode keeps random bytes unchanged.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Mkdir(const std::string& name) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(p);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- the joined stream ------------------------------------------------------

class ConcatStreamTest : public ::testing::Test {
 protected:
  // Many small files with empty ones among them, at the start, in the
  // middle and at the end.
  void SetUp() override {
    // The sizes add up to 69656. The files that hold bytes start at 0, 1, 8, 4104, 4117, 4118 and
    // 69654, and the cases below are chosen around these borders.
    const size_t sizes[] = {0, 1, 7, 0, 0, 4096, 13, 0, 1, 65536, 2, 0};
    for (size_t i = 0; i < std::size(sizes); ++i) {
      std::string content = libs::hash::RandomBytes(sizes[i]);
      file_.Append(dir_.Write("f" + std::to_string(i), content), static_cast<int64_t>(content.size()));
      joined_ += content;
    }
    // An Error converts to true when it is set, so a false value here means that every file was
    // opened.
    ASSERT_FALSE(file_.Open());
  }

  TempDir dir_;
  concatFile file_;
  std::string joined_;
};

TEST_F(ConcatStreamTest, ReadsEqualTheFilesJoined) {
  // A chunk of 1 stops at every file border in turn, while 100000 is more than the whole stream,
  // so a single read crosses all the files and the next one returns 0.
  for (size_t chunk : {1u, 3u, 7u, 4096u, 100000u}) {
    SCOPED_TRACE(chunk);
    int64_t reported = 0, last = 0;
    concatFileReadSeeker r(file_, [&](int64_t total, int64_t done, int64_t delta) {
      EXPECT_EQ(total, static_cast<int64_t>(joined_.size()));
      reported += delta;
      last = done;
    });
    std::string got;
    std::vector<char> buf(chunk);
    for (;;) {
      auto n = r.Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      // Zero bytes mean the end. The callback has run for this read too, with a delta of 0 and an
      // unchanged position, so the sums checked below still hold.
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, joined_);
    EXPECT_EQ(reported, static_cast<int64_t>(joined_.size()));
    EXPECT_EQ(last, static_cast<int64_t>(joined_.size()));
  }
}

// Positional reads in any order, across file borders and empty files.
TEST_F(ConcatStreamTest, ReadAtAnywhere) {
  const int64_t total = static_cast<int64_t>(joined_.size());
  struct Case {
    int64_t off;
    size_t len;
  };
  // 1+7 = 8 is where the 4096-byte file starts (after two empty ones).
  const Case cases[] = {{6, 4},      {0, 1},      {8, 4096},   {4100, 30},  {total - 3, 10},
                        {7, 100000}, {total - 1, 1}, {4104, 13}, {0, static_cast<size_t>(total)}, {3, 5}};
  // {6, 4} takes bytes 6 and 7 from the 7-byte file and two more from the 4096-byte one. {4100,
  // 30} takes 4 bytes up to 4104, 13 up to 4117, 1 up to 4118 and 12 from the 65536-byte file. The
  // offsets jump back and forth, so the search has to walk both ways from the portion used last.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.off << "+" << c.len);
    std::string buf(c.len, '\0');
    ReadAtResult r = file_.ReadAt(buf, c.off);
    // Near the end less is available than asked for: at total - 3 with a length of 10, 3 bytes are
    // expected together with the end error.
    size_t want = std::min<size_t>(c.len, static_cast<size_t>(total - c.off));
    ASSERT_EQ(r.N, want);
    EXPECT_EQ(buf.substr(0, r.N), joined_.substr(static_cast<size_t>(c.off), want));
    if (want < c.len) {
      EXPECT_TRUE(Is(r.Err, ErrEndOfStream));
    } else {
      EXPECT_FALSE(r.Err) << r.Err.Message();
    }
  }
  // At the end, beyond it and before the start the outcome is the same: no bytes and the end
  // error, even for a negative offset.
  for (int64_t off : {total, total + 5, int64_t{-1}}) {
    char b[4];
    ReadAtResult r = file_.ReadAt(b, off);
    EXPECT_EQ(r.N, 0u);
    EXPECT_TRUE(Is(r.Err, ErrEndOfStream));
  }
}

TEST_F(ConcatStreamTest, SeekBounds) {
  concatFileReadSeeker r(file_, [](int64_t, int64_t, int64_t) {});
  const int64_t total = r.Size();
  EXPECT_EQ(r.Seek(total, SEEK_SET).value(), total);
  EXPECT_EQ(r.Seek(0, SEEK_END).value(), total);
  // Steps back from the end by the full size and lands exactly on 0, the lowest position allowed.
  EXPECT_EQ(r.Seek(-total, SEEK_CUR).value(), 0);
  EXPECT_EQ(r.Seek(8, SEEK_SET).value(), 8);
  char b[4];
  ASSERT_EQ(r.Read(b).value(), 4u);
  EXPECT_EQ(std::string(b, 4), joined_.substr(8, 4));

  // The position is now 12, from the seek to 8 and the read of 4 bytes. The message below must
  // show that value, and the failed seeks after it must leave it alone.
  auto past = r.Seek(total + 1, SEEK_SET);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Message(), "invalid seek parameter for file(size: " + std::to_string(total) +
                                        ", pos: 12): offset: " + std::to_string(total + 1) + ", whence: 0");
  // 12 - 13 is -1, one byte before the start.
  EXPECT_FALSE(r.Seek(-13, SEEK_CUR));
  // The total plus INT64_MAX does not fit in 64 bits, so this takes the overflow branch and not
  // the range check.
  EXPECT_FALSE(r.Seek(INT64_MAX, SEEK_END));
  auto whence = r.Seek(0, 3);
  ASSERT_FALSE(whence);
  EXPECT_EQ(whence.error().Message(), "invalid whence: 3");
  EXPECT_EQ(r.Seek(0, SEEK_CUR).value(), 12) << "a failed seek leaves the position";
}

// A file that shrank after it was added fails the read instead of shifting
// every later file's range.
TEST(ConcatStreamShrinkTest, ShortFileIsUnexpectedEof) {
  TempDir dir;
  concatFile file;
  std::string a = dir.Write("a", "0123456789");
  file.Append(a, 10);
  file.Append(dir.Write("b", "xyz"), 3);
  ASSERT_FALSE(file.Open());
  // Shortened after Open: the descriptor still refers to the same file, so pread delivers 6 bytes
  // and then returns 0 although the portion promises 10.
  ASSERT_EQ(truncate(a.c_str(), 6), 0);

  std::string buf(13, '\0');
  ReadAtResult r = file.ReadAt(buf, 0);
  // Nothing is taken from the second file although it is intact, because its bytes would land at
  // the wrong place in the buffer.
  EXPECT_EQ(r.N, 6u);
  EXPECT_EQ(r.Err.Message(), "unexpected EOF: length of ReadAt(" + a +
                                 ") is (6, offset of concat file: 6, portion-file-start-pos in bundle: 0), shortten "
                                 "than expect 10");
  concatFileReadSeeker s(file, [](int64_t, int64_t, int64_t) {});
  // The reader hands over the 6 good bytes as a success and moves to position 6. The second read
  // gets nothing from there, so it returns the error.
  ASSERT_EQ(s.Read(buf).value(), 6u);
  EXPECT_FALSE(s.Read(buf)) << "the failure shows at the next read";
}

TEST(ConcatStreamOpenTest, MissingFileFailsOpen) {
  TempDir dir;
  concatFile file;
  file.Append(dir.Write("a", "abc"), 3);
  file.Append(dir.path() + "/missing", 3);
  // The first file opens before the second one fails, so this also runs the branch that closes
  // what was already opened.
  EXPECT_FALSE(file.Open().ok());
}

// ---- tasks, tree and results ------------------------------------------------

class task : public UploadTaskEntity {
 public:
  task(int64_t id, int64_t parent, std::string path, bool dir, int64_t size)
      : id_(id), parent_(parent), path_(std::move(path)), dir_(dir), size_(size) {}
  int64_t GetFileSize() override { return size_; }
  int64_t GetId() override { return id_; }
  std::string GetLocalPath() override { return path_; }
  int64_t GetModTime() override { return mod_; }
  std::string GetName() override { return fs::path(path_).filename().string(); }
  int64_t GetParentId() override { return parent_; }
  std::string GetRename() override { return rename_; }
  bool IsDir() override { return dir_; }
  bool IsFile() override { return !dir_; }
  void SetModTime(int64_t t) override { mod_ = t; }
  // Public so that a test can set it after construction; while it is empty, the tree uses the last
  // component of the path as the name.
  std::string rename_;

 private:
  int64_t id_, parent_;
  std::string path_;
  bool dir_;
  int64_t size_;
  int64_t mod_ = 0;
};
// The size defaults to 0, which suits folders. A file task has to state the size its file has on
// disk if the uploader is to accept it.
std::shared_ptr<task> newTask(int64_t id, int64_t parent, std::string path, bool dir, int64_t size = 0) {
  return std::make_shared<task>(id, parent, std::move(path), dir, size);
}

TEST(BundleTreeTest, HashesNumberFoldersAndPlaceFiles) {
  // Tasks whose parent id is 7 form the top level; any other parent id must belong to a task added
  // earlier.
  bundleTree tree("B", 7);
  ASSERT_TRUE(tree.Add(newTask(1, 7, "/x/d1", true)));
  ASSERT_TRUE(tree.Add(newTask(2, 1, "/x/d1/a", false, 10)));
  // An empty file still gets a place: it sits at offset 10 with size 0, and the next file starts
  // at 10 as well. The size in the hash keeps the two apart.
  ASSERT_TRUE(tree.Add(newTask(3, 1, "/x/d1/e", false, 0)));
  ASSERT_TRUE(tree.Add(newTask(4, 7, "/x/d2", true)));
  ASSERT_TRUE(tree.Add(newTask(5, 4, "/x/d2/c", false, 5)));
  // No second node is made: the other path is dropped and the folder count below stays at 2.
  EXPECT_TRUE(tree.Add(newTask(1, 7, "/x/other", true))) << "a known top-level task counts as added";
  EXPECT_FALSE(tree.Add(newTask(9, 8, "/x/orphan", false, 1))) << "a task whose parent is not in the bundle";

  EXPECT_EQ(tree.ItemOf(1)->Hash, "B_folder_0");
  EXPECT_EQ(tree.ItemOf(2)->Hash, "B_0-10");
  EXPECT_EQ(tree.ItemOf(3)->Hash, "B_10-0");
  EXPECT_EQ(tree.ItemOf(4)->Hash, "B_folder_1");
  EXPECT_EQ(tree.ItemOf(5)->Hash, "B_10-5");
  EXPECT_EQ(tree.FolderCount(), 2);
  EXPECT_EQ(tree.FileCount(), 3);
  EXPECT_EQ(tree.Concat().TotalSize(), 15);

  Json items = tree.Items();
  // The dump is compared as text, so the order of the keys counts too. ModifyTime does not appear
  // because these tasks keep the time 0.
  EXPECT_EQ(items.dump(),
            R"([{"Name":"d1","FileType":1,"FileSize":0,"Hash":"B_folder_0","Sub":[)"
            R"({"Name":"a","FileType":0,"FileSize":10,"Hash":"B_0-10","Sub":[]},)"
            R"({"Name":"e","FileType":0,"FileSize":0,"Hash":"B_10-0","Sub":[]}]},)"
            R"({"Name":"d2","FileType":1,"FileSize":0,"Hash":"B_folder_1","Sub":[)"
            R"({"Name":"c","FileType":0,"FileSize":5,"Hash":"B_10-5","Sub":[]}]}])");
}

// Builds one entry of a create reply. Match looks entries up by parent id and name, takes the id
// as the parent for the children, and reads the path stack of the first entry only.
FileMetadata created(int64_t id, int64_t parent, const std::string& name, PathStack stack = {}) {
  FileMetadata m;
  m.Metadata.Id = id;
  m.Metadata.ParentFileId = parent;
  m.Metadata.FileName = name;
  m.PathStack = std::move(stack);
  return m;
}

TEST(BundleTreeTest, MatchesResultsDepthFirst) {
  bundleTree tree("B", 0);
  auto d = newTask(1, 0, "/x/d", true);
  auto a = newTask(2, 1, "/x/d/a", false, 1);
  auto lost = newTask(3, 1, "/x/d/lost", true);
  auto inLost = newTask(4, 3, "/x/d/lost/b", false, 1);
  auto top = newTask(5, 0, "/x/top", false, 1);
  top->rename_ = "renamed";
  // Folders come before what they contain, since Add refuses a task whose parent it does not know
  // yet.
  for (auto t : {d, a, lost, inLost, top}) ASSERT_TRUE(tree.Add(t));

  // The receiving folder given as 0: the reply's path stack names it (500).
  std::vector<FileMetadata> reply = {created(600, 500, "d", {{500, 29, ""}}), created(601, 600, "a"),
                                     created(603, 500, "renamed", {{500, 29, ""}})};
  Error overall;
  // The lookup starts from 500 and not 0: "500-d" is found with id 600, so the file inside is
  // searched as "600-a". The reply has no "500-lost", which leaves that folder without an id for
  // its child.
  auto results = tree.Match(reply, 0, overall);
  EXPECT_FALSE(overall);
  ASSERT_EQ(results.size(), 5u);
  std::vector<int64_t> order;
  for (const auto& r : results) order.push_back(r.OriginTask->GetId());
  EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(results[0].Err);
  EXPECT_EQ(results[0].RemoteParentFileId, 500);
  EXPECT_EQ(results[1].RemoteFileInfo.Metadata.Id, 601);
  EXPECT_EQ(results[2].Err.Message(), "cannot find task response");
  EXPECT_EQ(results[3].Err.Message(), "cannot find task response") << "looked up under parent 0";
  // Found as "500-renamed": the rename takes the place of the path's own name when the task is
  // added, and matching uses the same name.
  EXPECT_EQ(results[4].RemoteFileInfo.Metadata.Id, 603);

  // A failed bundle speaks for every task; an empty path stack is an error.
  Error failed("send failed");
  auto none = tree.Match({}, 500, failed);
  for (const auto& r : none) EXPECT_FALSE(r.Err);
  Error bad;
  // The reply needs an entry for this check to apply; with an empty reply Match keeps the parent 0
  // and sets no error.
  tree.Match({created(600, 500, "d")}, 0, bad);
  EXPECT_EQ(bad.Message(), "path-stack in response is invalid");
}

// ---- sending ------------------------------------------------------------------

// Object storage in memory: every part's bytes by part number.
class memS3 : public S3UploadAPI {
 public:
  Result<S3CompleteMultipart> CompleteMultipartUpload(S3CompleteMultipartUploadInput& in) override {
    // Keeps the block list and the flag, so that a test can see what sendBundle asked for.
    completed = in.Blocks;
    verified = in.VerifyETag;
    return S3CompleteMultipart{in.ObjectKey, "bundle-bucket", "etag"};
  }
  // sendBundle does not use this call, so reaching it counts as a failure.
  Result<FileMetadata> CreateFile(const S3CreateFileInput&) override { return Fail("not used"); }
  Result<S3MultipartUpload> CreateMultipartUpload(const std::string& hash) override {
    created.push_back(hash);
    return S3MultipartUpload{"up-1", "key-" + hash, "", "bundle-bucket", "storage"};
  }
  Result<S3UploadPartParam> CreateUploadPartParam(const S3MultipartUpload&, int64_t n) override {
    S3UploadPartParam p;
    p.PartNumber = n;
    return p;
  }
  Result<S3BlockInfo> UploadBlock(const S3UploadPartParam& p, std::shared_ptr<Reader> body, int64_t length) override {
    std::string bytes;
    // An empty part comes without a body; its byte string stays empty and passes the length check
    // below only when the length is 0.
    if (body) {
      char buf[3];  // odd reads cross every border
      for (;;) {
        auto n = body->Read(buf);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        bytes.append(buf, *n);
      }
    }
    if (static_cast<int64_t>(bytes.size()) != length) return Fail("short part");
    parts[p.PartNumber] = bytes;
    // Part numbers start at 1, so the default of 0 fails no part. The bytes are stored before the
    // failure is returned.
    if (failPart == p.PartNumber) return Fail("storage down");
    return S3BlockInfo{"e" + std::to_string(p.PartNumber), p.PartNumber};
  }

  std::vector<std::string> created;
  std::map<int64_t, std::string> parts;
  S3BlockInfoSlice completed;
  // Starts as true, so finding it false afterwards proves that the completing call cleared it.
  bool verified = true;
  int64_t failPart = 0;
};

TEST(SendBundleTest, PartsCoverTheJoinedStream) {
  TempDir dir;
  struct Case {
    std::vector<size_t> sizes;
    int64_t partSize;
    std::vector<size_t> parts;
  };
  // Sizes 3 and 5 with parts of 4 put the first border inside the second file: part 1 holds 3 + 1
  // bytes and part 2 the other 4. Sizes 10, 0 and 5 give 15 bytes, which is three full parts and
  // one of 3.
  const Case cases[] = {
      {{3, 5}, 4, {4, 4}},
      {{10, 0, 5}, 4, {4, 4, 4, 3}},
      {{0, 0}, 4, {0}},       // files of 0 bytes only: one empty part
      {{}, 4, {0}},           // folders only
      {{8}, 8, {8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes.size());
    bundleTree tree("H", 0);
    // Every case gets this folder, so the one without files still has a tree with an item in it.
    // Its id of 100 stays clear of the file ids, which count up from 1.
    tree.Add(newTask(100, 0, dir.Mkdir("folder"), true));
    std::string joined;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string content = libs::hash::RandomBytes(c.sizes[i]);
      joined += content;
      ASSERT_TRUE(tree.Add(newTask(static_cast<int64_t>(i + 1), 100, dir.Write("f" + std::to_string(i), content),
                                   false, static_cast<int64_t>(content.size()))));
    }
    memS3 s3;
    int64_t progressed = 0;
    auto done = sendBundle(Background(), s3, c.partSize, tree,
                           [&](int64_t, int64_t, int64_t delta) { progressed += delta; }, libs::NewLogger("t"));
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->Bucket, "bundle-bucket");
    EXPECT_EQ(s3.created, std::vector<std::string>{"H"});
    ASSERT_EQ(s3.parts.size(), c.parts.size());
    std::string sent;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      // The storage is keyed by part number, which is one more than the index here.
      EXPECT_EQ(s3.parts[static_cast<int64_t>(i + 1)].size(), c.parts[i]);
      sent += s3.parts[static_cast<int64_t>(i + 1)];
    }
    EXPECT_EQ(sent, joined);
    // Each byte is reported once, so the deltas add up to the size of the stream, however small
    // the reads were.
    EXPECT_EQ(progressed, static_cast<int64_t>(joined.size()));
    EXPECT_EQ(s3.completed.size(), c.parts.size());
    EXPECT_FALSE(s3.verified);
  }
}

// ---- the client's uploader against the fake service ---------------------

// The bundle's object goes through the fake's own multipart route, so the
// create call finds the bytes each file names.
class BundleUploaderTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The base fixture has to run first, because the route objects below are built on its cloud_
    // and service_.
    ServiceTest::SetUp();
    bundles_ = std::make_unique<fakecloud::Bundles>(*cloud_, *service_);
    uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
    api_ = TokenClient();
    ASSERT_TRUE(api_);
    s3_ = api_->NewS3UploadAPI(Background());
  }
  void ReleaseClients() override {
    // Lets go of the storage API before the client that made it.
    s3_.reset();
    api_.reset();
  }

  // The parent task id is 0, so tasks with parent 0 are top-level. The constructor insists on a
  // callback, hence the one that does nothing.
  BundleUploader uploader(int64_t remoteParent) {
    return BundleUploader(Background(), api_, s3_, remoteParent, 0, [](int64_t, int64_t, int64_t) {});
  }

  TempDir dir_;
  std::unique_ptr<fakecloud::Bundles> bundles_;
  std::unique_ptr<fakecloud::Uploads> uploads_;
  std::shared_ptr<APIv3> api_;
  std::shared_ptr<S3UploadAPI> s3_;
};

TEST_F(BundleUploaderTest, UploadsTreeAndMatchesEveryTask) {
  int64_t dest = service_->AddFolder(fakecloud::Service::kRootId, "dest");
  auto d = newTask(1, 0, dir_.Mkdir("d"), true);
  auto a = newTask(2, 1, dir_.Write("d/a", "aaa"), false, 3);
  auto e = newTask(3, 1, dir_.Write("d/e", ""), false, 0);
  // The file has 5 bytes but the task says 2, so the size check rejects it.
  auto grown = newTask(4, 1, dir_.Write("d/grown", "12345"), false, 2);
  // Its own file is fine, but it names task 4 as its parent, and that one has just been rejected.
  auto orphan = newTask(5, 4, dir_.Write("d/orphan", "x"), false, 1);
  auto missing = newTask(6, 0, dir_.path() + "/missing", false, 1);
  // A regular file on disk that the task declares to be a folder.
  auto kind = newTask(7, 0, dir_.Write("kind", "k"), true);
  auto top = newTask(8, 0, dir_.Write("top", "tttt"), false, 4);

  BundleUploader up = uploader(dest);
  // Task 2 is listed twice, which makes nine entries for eight tasks; the repeat must not produce
  // a result of its own.
  BundleUploadResult res = up.Upload({d, a, e, a, grown, orphan, missing, kind, top});
  ASSERT_FALSE(res.Err) << res.Err.Message();

  std::map<int64_t, BundleUploadItemResult> by;
  std::vector<int64_t> order;
  for (const auto& r : res.ResultDetail) {
    order.push_back(r.OriginTask->GetId());
    by[r.OriginTask->GetId()] = r;
  }
  ASSERT_EQ(order.size(), 8u) << "one result per distinct task";
  // Sent tasks come first, depth first in tree order, so task 8 stands directly after folder 1 and
  // its files. The rejected tasks 4 to 7 follow.
  EXPECT_EQ(std::vector<int64_t>(order.begin(), order.begin() + 4), (std::vector<int64_t>{1, 2, 3, 8}));
  EXPECT_FALSE(by[1].Err);
  EXPECT_EQ(by[1].RemoteParentFileId, dest);
  EXPECT_EQ(by[2].RemoteParentFileId, by[1].RemoteFileInfo.Metadata.Id);
  EXPECT_EQ(by[2].RemoteFileInfo.Metadata.FileName, "a");
  EXPECT_FALSE(by[3].Err);
  EXPECT_FALSE(by[8].Err);
  EXPECT_EQ(by[4].Err.Message(), "文件大小已经改变");
  // -1 marks a task that was turned down before anything was sent.
  EXPECT_EQ(by[4].RemoteParentFileId, -1);
  EXPECT_EQ(by[5].Err.Message(), "父目录已失败");
  EXPECT_EQ(by[6].Err.Message(), "文件不存在");
  EXPECT_EQ(by[7].Err.Message(), "文件类型已经改变");

  // The object holds only the files that passed, in order; the tree names
  // each by its range in it.
  auto uploadIds = uploads_->UploadIds();
  ASSERT_EQ(uploadIds.size(), 1u);
  // 3 + 4 bytes make one part. The empty file adds nothing, and the rejected ones leave no gap.
  EXPECT_EQ(uploads_->PartBodies(uploadIds[0]), (std::vector<std::pair<int64_t, std::string>>{{1, "aaatttt"}}));
  auto bodies = bundles_->Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["Bucket"], "fake-bucket");
  EXPECT_EQ(bodies[0]["ParentId"], dest);
  const std::string h = up.Hash();
  EXPECT_EQ(bodies[0]["FileList"][0]["Hash"], h + "_folder_0");
  EXPECT_EQ(bodies[0]["FileList"][0]["Sub"][0]["Hash"], h + "_0-3");
  // The empty file and the top-level one both start at offset 3; the sizes 0 and 4 make their
  // hashes differ.
  EXPECT_EQ(bodies[0]["FileList"][0]["Sub"][1]["Hash"], h + "_3-0");
  EXPECT_EQ(bodies[0]["FileList"][1]["Hash"], h + "_3-4");
  EXPECT_NE(bodies[0]["FileList"][1].value("ModifyTime", int64_t{0}), 0) << "the file's own time";
  // The folder and the top-level file; the other accepted files lie inside the folder.
  EXPECT_EQ(service_->Children(dest).size(), 2u);
  // Each file holds its own range of the object.
  EXPECT_EQ(service_->Get(by[2].RemoteFileInfo.Metadata.Id)->Versions.back().Bytes(), "aaa");
  EXPECT_EQ(service_->Get(by[8].RemoteFileInfo.Metadata.Id)->Versions.back().Bytes(), "tttt");
}

TEST_F(BundleUploaderTest, NothingIsSentWithoutParentOrTasks) {
  auto f = newTask(1, 0, dir_.Write("f", "x"), false, 1);
  // The file passes its checks and enters the tree, so it still gets a result although the
  // negative parent stops the upload.
  BundleUploadResult noParent = uploader(-1).Upload({f});
  EXPECT_EQ(noParent.Err.Message(), "父目录Id未设置");
  ASSERT_EQ(noParent.ResultDetail.size(), 1u);
  EXPECT_FALSE(noParent.ResultDetail[0].Err) << "the overall error speaks for it";

  // The missing file is the only task and is rejected before it reaches the tree, which leaves
  // nothing to send.
  BundleUploadResult none = uploader(fakecloud::Service::kRootId).Upload({newTask(2, 0, dir_.path() + "/gone", false, 1)});
  EXPECT_EQ(none.Err.Message(), "本次任务均未正常添加到打包上传中");
  EXPECT_TRUE(uploads_->UploadIds().empty());
  EXPECT_TRUE(bundles_->Bodies().empty());
}

TEST_F(BundleUploaderTest, FailedPartFailsTheBundle) {
  // The fault hits the part route, so the upload has been created when the failure comes, and the
  // create call for the files must not follow.
  cloud_->InjectFault(fakecloud::Uploads::kPartPath, fakecloud::Fault{.Status = 500});
  auto f = newTask(1, 0, dir_.Write("f", "x"), false, 1);
  BundleUploadResult res = uploader(fakecloud::Service::kRootId).Upload({f});
  ASSERT_TRUE(res.Err);
  EXPECT_NE(res.Err.Message().find("500"), std::string::npos) << res.Err.Message();
  ASSERT_EQ(res.ResultDetail.size(), 1u);
  EXPECT_FALSE(res.ResultDetail[0].Err);
  EXPECT_TRUE(bundles_->Bodies().empty());
}

}  // namespace
}  // namespace orvane::sdk::v3
