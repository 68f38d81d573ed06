// The fake service against the real client: every upload road stores bytes
// that every download road serves back, the root is id 0, only the API's
// base path is served, hashes follow the account's method, ranges follow
// HTTP, and header names match in any case.
#include <arpa/inet.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/win/test_support.h"
#include "sdk/api/v3/delegate_upload.h"
#include "sdk/api/v3/download.h"
#include "sdk/api/v3/upload_test_env.h"
#include "sdk/errors.h"
#include "testing/fakecloud/bundle_routes.h"
#include "testing/fakecloud/download_routes.h"
#include "testing/fakecloud/other_user.h"
#include "testing/fakecloud/util.h"
#include "testing/subprocess/subprocess.h"

namespace orvane::sdk::v3 {
namespace {

using fakecloud::Service;

std::string drain(Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class FakeServiceTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    downloads_ = std::make_unique<fakecloud::Downloads>(*cloud_, *service_);
    bundles_ = std::make_unique<fakecloud::Bundles>(*cloud_, *service_);
  }

  // The bytes of a version of a file (0: the current one) and the range
  // [start, end] of them, as the client downloads them.
  std::string Fetch(int64_t fileId, int64_t versionId = 0, int64_t start = 0, int64_t end = -1) {
    auto out = api_->Download(Background(), DownloadInput{fileId, versionId, start, end});
    EXPECT_TRUE(out) << out.error().Message();
    if (!out) return "<failed>";
    std::string bytes = drain(*out->Body);
    out->Body->Close();
    EXPECT_EQ(out->ContentLength, static_cast<int64_t>(bytes.size()));
    return bytes;
  }

  Result<FileMetadata> FormUpload(const std::string& name, const std::string& data, bool overwrite = false) {
    UploadInput in;
    in.Body = std::make_shared<StringReader>(data);
    in.Hash = service_->HashOf(data);
    in.FileName = name;
    in.ParentPathID = folder_;
    in.FileSize = static_cast<int64_t>(data.size());
    in.Overwrite = overwrite;
    return api_->Upload(Background(), in);
  }

  // Opens a multipart upload for `hash` and sends `parts`.
  std::pair<S3MultipartUpload, S3BlockInfoSlice> SendParts(S3UploadAPI& s3, const std::string& hash,
                                                           const std::vector<std::string>& parts) {
    auto up = s3.CreateMultipartUpload(hash);
    EXPECT_TRUE(up) << up.error().Message();
    if (!up) return {};
    S3BlockInfoSlice blocks;
    for (size_t i = 0; i < parts.size(); ++i) {
      auto param = s3.CreateUploadPartParam(*up, static_cast<int64_t>(i + 1));
      EXPECT_TRUE(param) << param.error().Message();
      if (!param) continue;
      auto b = s3.UploadBlock(*param, std::make_shared<StringReader>(parts[i]), static_cast<int64_t>(parts[i].size()));
      EXPECT_TRUE(b) << b.error().Message();
      if (b) blocks.push_back(*b);
    }
    return {*up, blocks};
  }
  Result<S3CompleteMultipart> Complete(S3UploadAPI& s3, const S3MultipartUpload& up, S3BlockInfoSlice blocks) {
    S3CompleteMultipartUploadInput in;
    in.Bucket = up.Bucket;
    in.ObjectKey = up.ObjectKey;
    in.UploadId = up.UploadId;
    in.Blocks = std::move(blocks);
    in.VerifyETag = true;
    return s3.CompleteMultipartUpload(in);
  }
  Result<FileMetadata> CreateFile(S3UploadAPI& s3, const std::string& name, const S3CompleteMultipart& done,
                                  const std::string& data) {
    S3CreateFileInput in;
    in.ParentId = folder_;
    in.FileName = name;
    in.Bucket = done.Bucket;
    in.ObjectKey = done.ObjectKey;
    in.Hash = service_->HashOf(data);
    in.FileSize = static_cast<int64_t>(data.size());
    in.ETag = done.ETag;
    in.Overwrite = 1;
    in.Nx = -1;
    return s3.CreateFile(in);
  }

  // Replays a logged call with other header names or another path and
  // range; the query (and its signature) stays as the client sent it.
  httplib::Result Replay(const fakecloud::LoggedCall& c, const std::string& path,
                         const std::function<std::string(const std::string&)>& rename,
                         const std::string& range = "") {
    httplib::Client cli("127.0.0.1", cloud_->Port());
    cli.set_url_encode(false);
    httplib::Headers h;
    for (const auto& [k, v] : c.Headers) {
      if (k == "Host" || k == "Content-Length" || k == "Accept" || k == "Range") continue;
      h.emplace(rename(k), v);
    }
    if (!range.empty()) h.emplace("Range", range);
    return cli.Get(path + (c.RawQuery.empty() ? "" : "?" + c.RawQuery), h);
  }

  std::unique_ptr<fakecloud::Downloads> downloads_;
  std::unique_ptr<fakecloud::Bundles> bundles_;
};

// Each upload road stores the bytes it was given; each download road (whole,
// ranged) serves exactly those bytes back.
TEST_F(FakeServiceTest, EveryUploadRoadRoundTripsItsBytes) {
  auto s3 = api_->NewS3UploadAPI(Background());
  const std::string formData = Pattern(3000, 'f');
  const std::string multiData = Pattern(2500, 'm');
  const std::string delegated = Pattern(3100, 'd');

  struct Road {
    const char* name;
    std::string data;
    std::function<Result<FileMetadata>()> upload;
  };
  const std::vector<Road> roads = {
      {"form", formData, [&] { return FormUpload("form.bin", formData); }},
      // The content arrived by the form upload above.
      {"instant", formData,
       [&] {
         FileFlashInput in;
         in.Hash = service_->HashOf(formData);
         in.FileName = "instant.bin";
         in.ParentId = folder_;
         in.Overwrite = 1;
         in.FileSize = static_cast<int64_t>(formData.size());
         in.Nx = -1;
         return api_->FileFlash(Background(), in);
       }},
      {"multipart", multiData,
       [&]() -> Result<FileMetadata> {
         auto [up, blocks] = SendParts(*s3, service_->HashOf(multiData),
                                       {multiData.substr(0, 1000), multiData.substr(1000, 1000), multiData.substr(2000)});
         auto done = Complete(*s3, up, blocks);
         if (!done) return tl::unexpected(done.error());
         return CreateFile(*s3, "multi.bin", *done, multiData);
       }},
      // The target upload gets part 1 from the client and parts 2 and 3 cut
      // from a source object by the storage extension.
      {"delegated", delegated,
       [&]() -> Result<FileMetadata> {
         auto [src, srcBlocks] = SendParts(*s3, service_->HashOf(delegated), {delegated});
         auto srcDone = Complete(*s3, src, srcBlocks);
         if (!srcDone) return tl::unexpected(srcDone.error());
         auto [up, blocks] = SendParts(*s3, service_->HashOf(delegated), {delegated.substr(0, 1100)});
         DelegateMultipartUploadInput in;
         in.SourceObjectKey = srcDone->ObjectKey;
         in.PartSize = 1100;
         in.NewHash = service_->HashOf(delegated);
         in.FileSize = static_cast<int64_t>(delegated.size());
         in.Bucket = up.Bucket;
         in.ObjectKey = up.ObjectKey;
         in.UploadId = up.UploadId;
         in.Parts = blocks;
         in.DelegateParts = {2, 3};
         auto res = api_->NewDelegateMultipartUploadAPI(Background())->DelegateMultipartUpload(in);
         if (!res) return tl::unexpected(res.error());
         EXPECT_EQ(res->Key, up.ObjectKey);
         EXPECT_EQ(res->Size, static_cast<int64_t>(delegated.size()));
         return CreateFile(*s3, "delegated.bin", S3CompleteMultipart{res->Key, res->Bucket, res->ETag}, delegated);
       }},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    auto rec = r.upload();
    ASSERT_TRUE(rec) << rec.error().Message();
    int64_t id = rec->Metadata.Id;
    EXPECT_EQ(rec->Metadata.Hash, service_->HashOf(r.data));
    EXPECT_EQ(Fetch(id), r.data);
    EXPECT_EQ(Fetch(id, rec->Metadata.VersionId, 100, 1099), r.data.substr(100, 1000));
    EXPECT_EQ(Fetch(id, 0, 2000, -1), r.data.substr(2000));
  }
}

// Sends the head of a part's body and hangs up, as a client whose
// connection breaks mid-body does.
void CutPart(int port, const S3UploadPartParam& p, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string head = p.Method + " " + p.Uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const S3Header& h : p.Headers) head += h.K + ": " + h.V + "\r\n";
  head += "Content-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes.substr(0, bytes.size() / 2);
  for (size_t at = 0; at < head.size();) {
    ssize_t n = ::send(fd, head.data() + at, head.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The object of a multipart upload is the listed parts' bytes however the
// parts came: in order (large parts joined while they arrive), out of order,
// sent again after a later part, sent and left out of the list, with a gap,
// or after a body cut half-way. The file creation then takes the right hash
// and refuses one that is not the bytes', by either hash method.
TEST_F(FakeServiceTest, MultipartObjectIsTheListedPartsHoweverTheyCame) {
  auto s3 = api_->NewS3UploadAPI(Background());
  struct Sent {
    int64_t part;
    char piece;  // 'a', 'b', 'c' (shorter), 'x'
    bool cut = false;
  };
  struct Case {
    const char* name;
    std::vector<Sent> sent;  // in the order sent
    std::vector<int64_t> listed;
    std::string object;  // the pieces
  };
  const std::vector<Case> cases = {
      {"in order", {{1, 'a'}, {2, 'b'}, {3, 'c'}}, {1, 2, 3}, "abc"},
      {"out of order", {{3, 'c'}, {1, 'a'}, {2, 'b'}}, {1, 2, 3}, "abc"},
      {"part 2 sent again after part 3", {{1, 'a'}, {2, 'x'}, {3, 'c'}, {2, 'b'}}, {1, 2, 3}, "abc"},
      {"part 1 sent again before part 2", {{1, 'x'}, {1, 'a'}, {2, 'b'}}, {1, 2}, "ab"},
      {"part 3 sent and not listed", {{1, 'a'}, {2, 'b'}, {3, 'c'}}, {1, 2}, "ab"},
      {"no part 2", {{1, 'a'}, {3, 'c'}}, {1, 3}, "ac"},
      {"bodies cut half-way", {{1, 'x', true}, {1, 'a'}, {2, 'x', true}, {2, 'b'}, {3, 'c'}}, {1, 2, 3}, "abc"},
  };
  int file = 0;
  // Small parts are joined from their files, large ones as they arrive.
  for (size_t unit : {size_t{1000}, size_t{(1 << 20) + 3}}) {
    std::map<char, std::string> pieces;
    for (char p : {'a', 'b', 'x'}) pieces[p] = Pattern(unit, p);
    pieces['c'] = Pattern(unit * 2 / 3, 'c');
    for (const char* source : {"OSS", "LOCAL"}) {
      service_->SetAppInfo(Json{{"DataSourceName", source}});
      for (const Case& k : cases) {
        SCOPED_TRACE(std::string(source) + ", parts of " + std::to_string(unit) + ": " + k.name);
        std::string object;
        for (char p : std::string(k.object)) object += pieces[p];
        auto up = s3->CreateMultipartUpload(service_->HashOf(object));
        ASSERT_TRUE(up) << up.error().Message();
        std::map<int64_t, S3BlockInfo> last;
        for (const Sent& sent : k.sent) {
          const std::string& bytes = pieces[sent.piece];
          auto param = s3->CreateUploadPartParam(*up, sent.part);
          ASSERT_TRUE(param) << param.error().Message();
          if (sent.cut) {
            CutPart(cloud_->Port(), *param, bytes);
            continue;
          }
          auto block = s3->UploadBlock(*param, std::make_shared<StringReader>(bytes), static_cast<int64_t>(bytes.size()));
          ASSERT_TRUE(block) << block.error().Message();
          last[sent.part] = *block;
        }
        S3BlockInfoSlice blocks;
        for (int64_t n : k.listed) blocks.push_back(last.at(n));
        auto done = Complete(*s3, *up, blocks);
        ASSERT_TRUE(done) << done.error().Message();
        const std::string stored = uploads_->Object(done->ObjectKey).value_or("none");
        EXPECT_TRUE(stored == object) << "stored " << stored.size() << " bytes, of " << object.size();

        const std::string name = "listed-" + std::to_string(++file);
        auto refused = CreateFile(*s3, name, *done, object + "?");
        ASSERT_FALSE(refused);
        const SdkError* why = AsSdkError(refused.error());
        ASSERT_TRUE(why && why->Service()) << refused.error().Message();
        EXPECT_EQ(why->Service()->Code, fakecloud::kCodeBadRequest);
        auto created = CreateFile(*s3, name, *done, object);
        ASSERT_TRUE(created) << created.error().Message();
        EXPECT_TRUE(Fetch(created->Metadata.Id) == object);
      }
    }
  }
}

// The bundle road: the files of one multipart object, named by their ranges
// in it, come back one by one and as a bundle download.
TEST_F(FakeServiceTest, BundleRoundTrip) {
  auto s3 = api_->NewS3UploadAPI(Background());
  const std::string a = Pattern(700, 'a'), b = "", c = Pattern(300, 'c');
  const std::string bundle = "0123456789abcdef0123456789abcdef";
  auto [up, blocks] = SendParts(*s3, bundle, {a + b + c});
  auto done = Complete(*s3, up, blocks);
  ASSERT_TRUE(done) << done.error().Message();

  BundleUploadInput in;
  in.Bucket = done->Bucket;
  in.ParentId = Service::kRootId;
  BundleUploadItem dir{"dir", 1, 0, bundle + "_folder_0", 0, {}};
  dir.Sub = {BundleUploadItem{"a", 0, 700, bundle + "_0-700", 0, {}},
             BundleUploadItem{"b", 0, 0, bundle + "_700-0", 0, {}}};
  in.FileList = {dir, BundleUploadItem{"c", 0, 300, bundle + "_700-300", 0, {}}};
  auto created = api_->BundleUpload(Background(), in);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_EQ(created->size(), 4u);

  std::map<std::string, FileMetadata> byName;
  for (const auto& m : *created) byName[m.Metadata.FileName] = m;
  EXPECT_EQ(byName["dir"].Metadata.ParentFileId, Service::kRootId);
  const std::map<std::string, std::string> want = {{"a", a}, {"b", b}, {"c", c}};
  std::vector<int64_t> ids;
  for (const auto& [name, data] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(byName[name].Metadata.Hash, service_->HashOf(data));
    EXPECT_EQ(Fetch(byName[name].Metadata.Id), data);
    ids.push_back(byName[name].Metadata.Id);
  }

  // A bundle download names the objects by their hashes, as the object
  // information call gives them.
  auto dl = api_->NewBundleDownloadAPI(Background());
  auto objects = dl->QueryFileObjectInfo({ids[0], ids[2]});
  ASSERT_TRUE(objects) << objects.error().Message();
  ASSERT_EQ(objects->size(), 2u);
  BundleDownloadInput bin;
  for (const auto& o : *objects) bin.FileList.push_back(BundleDownloadItem{"f", 0, false, o.Bucket, o.Hash});
  auto out = dl->Download(bin);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(drain(*out->Body), a + c);
  out->Body->Close();

  // A range that no stored object holds creates nothing.
  size_t before = service_->Children(Service::kRootId).size();
  in.FileList = {BundleUploadItem{"ghost", 0, 5, bundle + "_998-5", 0, {}}};
  auto ghost = api_->BundleUpload(Background(), in);
  ASSERT_FALSE(ghost);
  ASSERT_NE(AsSdkError(ghost.error()), nullptr) << ghost.error().Message();
  EXPECT_TRUE(AsSdkError(ghost.error())->IsFileNotFoundInStorageError()) << ghost.error().Message();
  EXPECT_EQ(service_->Children(Service::kRootId).size(), before);

  // The same bundle again: every name is taken, so nothing is made twice
  // and the reply names nothing; a new name beside them is made.
  in.FileList = {dir, BundleUploadItem{"c", 0, 300, bundle + "_700-300", 0, {}},
                 BundleUploadItem{"d", 0, 300, bundle + "_700-300", 0, {}}};
  auto again = api_->BundleUpload(Background(), in);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().Metadata.FileName, "d");
  EXPECT_EQ(service_->Children(Service::kRootId).size(), before + 1);
  EXPECT_EQ(service_->Children(byName["dir"].Metadata.Id).size(), 2u);
}

// On a data directory: a bundle of many files, whose contents the service
// stores side by side, serves every file's own bytes, and the entries the
// call made are in the tree's database when the call answers.
class FakeServiceOnDiskTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    dataDir_ = dir_.path();
    FakeServiceTest::SetUp();
  }
  win::testsupport::TempDir dir_;
};

TEST_F(FakeServiceOnDiskTest, BigBundleIsStoredWhenTheCallAnswers) {
  auto s3 = api_->NewS3UploadAPI(Background());
  const std::string bundle = "fedcba9876543210fedcba9876543210";
  std::vector<std::string> data;
  std::string joined;
  BundleUploadItem dir{"many", 1, 0, bundle + "_folder_0", 0, {}};
  for (int i = 0; i < 100; ++i) {
    data.push_back(Pattern(100 + i, static_cast<char>('a' + i % 26)));
    const auto size = static_cast<int64_t>(data.back().size());
    dir.Sub.push_back(BundleUploadItem{"f" + std::to_string(i), 0, size,
                                       bundle + "_" + std::to_string(joined.size()) + "-" + std::to_string(size), 0, {}});
    joined += data.back();
  }
  auto [up, blocks] = SendParts(*s3, bundle, {joined});
  auto done = Complete(*s3, up, blocks);
  ASSERT_TRUE(done) << done.error().Message();
  BundleUploadInput in;
  in.Bucket = done->Bucket;
  in.ParentId = folder_;
  in.FileList = {dir};
  auto created = api_->BundleUpload(Background(), in);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_EQ(created->size(), 101u);
  for (const auto& m : *created) {
    if (m.Metadata.FileType == 1) continue;
    SCOPED_TRACE(m.Metadata.FileName);
    const std::string& want = data.at(std::stoul(m.Metadata.FileName.substr(1)));
    EXPECT_EQ(m.Metadata.Hash, service_->HashOf(want));
    EXPECT_EQ(Fetch(m.Metadata.Id), want);
  }

  subprocess::Subprocess sql;
  ASSERT_TRUE(sql.Start({"/usr/bin/sqlite3", dir_ / "tree.db",
                         "SELECT count(*) FROM entries JOIN versions ON versions.entry_id = entries.id "
                         "WHERE parent_id = (SELECT id FROM entries WHERE name = 'many')"},
                        subprocess::Subprocess::Environment({})));
  EXPECT_EQ(sql.Wait(), 0) << sql.Output();
  EXPECT_EQ(sql.Output(), "100\n");
}

// A change is in tree.db when its call answers, also when many calls change
// the tree at once (they may share one transaction); a change whose write
// fails (the database is locked by another writer) goes with the next one.
TEST_F(FakeServiceOnDiskTest, ChangesAreOnDiskWhenTheirCallsAnswer) {
  const std::string db = dir_.path() + "/tree.db";
  auto onDisk = [](SQLite::Database& conn, int64_t id) {
    SQLite::Statement q(conn, "SELECT count(*) FROM entries WHERE id = ?");
    q.bind(1, id);
    return q.executeStep() && q.getColumn(0).getInt() == 1;
  };
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0}, stored{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto api = TokenClient();
      SQLite::Database conn(db, SQLite::OPEN_READONLY);
      for (int i = 0; i < kEach; ++i) {
        auto made = api->Mkdir(Background(), MkdirInput{folder_, "d" + std::to_string(t) + "-" + std::to_string(i), 0});
        if (!made) continue;
        ++answered;
        if (onDisk(conn, made->Metadata.Id)) ++stored;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered, kThreads * kEach);
  EXPECT_EQ(stored, kThreads * kEach);

  SQLite::Database reader(db, SQLite::OPEN_READONLY);
  SQLite::Database blocker(db, SQLite::OPEN_READWRITE);
  blocker.exec("BEGIN IMMEDIATE");
  auto locked = api_->Mkdir(Background(), MkdirInput{folder_, "while-locked", 0});
  ASSERT_TRUE(locked) << locked.error().Message();
  EXPECT_FALSE(onDisk(reader, locked->Metadata.Id));
  blocker.exec("ROLLBACK");
  auto next = api_->Mkdir(Background(), MkdirInput{folder_, "next", 0});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE(onDisk(reader, locked->Metadata.Id));
  EXPECT_TRUE(onDisk(reader, next->Metadata.Id));
}

// A syncing client lists its whole, mostly unchanged tree on every pass, and
// the fake keeps its encoded listings until the tree changes. Each kind of
// change, by every road that makes one, shows in the next listing: before and
// after each change the listings (the whole subtree at once and page by page,
// and the folder listing with its per-file fields) say what the tree holds.
class FakeServiceListingTest : public FakeServiceOnDiskTest {
 protected:
  void SetUp() override {
    FakeServiceOnDiskTest::SetUp();
    other_ = std::make_unique<fakecloud::OtherUser>(*cloud_, *service_);
  }
  void TearDown() override {
    FakeServiceOnDiskTest::TearDown();
    other_.reset();
  }
  // Stops the fake and starts it again on the same data directory, with the
  // same data source (which the program takes from its command line).
  void Restart() {
    const std::string source = service_->HashMethod() == "sha1" ? "LOCAL" : "OSS";
    ServiceTest::TearDown();
    other_.reset();
    bundles_.reset();
    downloads_.reset();
    uploads_.reset();
    ServiceTest::SetUp();
    uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
    downloads_ = std::make_unique<fakecloud::Downloads>(*cloud_, *service_);
    bundles_ = std::make_unique<fakecloud::Bundles>(*cloud_, *service_);
    other_ = std::make_unique<fakecloud::OtherUser>(*cloud_, *service_);
    service_->SetDataSource(source);
    api_ = TokenClient();
  }

  // An other-user request; its status.
  int AsOtherUser(const std::string& method, const std::string& target, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", cloud_->Port());
    auto r = method == "PUT"    ? cli.Put(target, body, "application/octet-stream")
             : method == "POST" ? cli.Post(target, "", "text/plain")
                                : cli.Delete(target);
    return r ? r->status : -1;
  }

  static std::string Line(int64_t parent, int64_t id, const std::string& name, int64_t type, int64_t version,
                          int64_t size, const std::string& hash, int64_t row) {
    return std::to_string(parent) + "/" + std::to_string(id) + " " + name + " type " + std::to_string(type) +
           " version " + std::to_string(version) + " size " + std::to_string(size) + " hash " + hash + " row " +
           std::to_string(row);
  }
  static std::string Joined(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // What the listing calls answer.
  std::string Listed() {
    auto ctx = Background();
    std::vector<std::string> whole, paged, up;
    auto all = api_->FileListBatch(ctx, FileListBatchOp{Service::kRootId, 0, 0, 1});
    EXPECT_TRUE(all) << all.error().Message();
    if (!all) return "<failed>";
    for (const auto& e : all->List) {
      whole.push_back(Line(e.ParentFileId, e.FileId, e.FileName, e.FileType, e.VersionId, e.FileSize, e.Hash,
                           e.RowUpdatedAt));
    }
    // Never more pages than the whole listing fills, should they repeat.
    for (int64_t offset = 0; offset <= static_cast<int64_t>(whole.size()); offset += 3) {
      auto page = api_->FileListBatch(ctx, FileListBatchOp{Service::kRootId, offset, 3, 1});
      EXPECT_TRUE(page) << page.error().Message();
      if (!page) return "<failed>";
      for (const auto& e : page->List) {
        paged.push_back(Line(e.ParentFileId, e.FileId, e.FileName, e.FileType, e.VersionId, e.FileSize, e.Hash,
                             e.RowUpdatedAt));
      }
      if (page->List.size() < 3) break;
    }
    EXPECT_EQ(paged, whole) << "the pages together are the whole listing";
    auto folder = api_->FileList(ctx, FileListOp{folder_, 0, 0, 0, 1, false});
    EXPECT_TRUE(folder) << folder.error().Message();
    if (!folder) return "<failed>";
    for (const auto& e : folder->List) {
      up.push_back(e.FileName + " " + e.FileSignature.Algorithm + ":" + e.FileSignature.Hash + " key " + e.KeyId);
    }
    return Joined(whole) + "in up:\n" + Joined(up);
  }

  // What the tree holds, in the same form.
  std::string Held() {
    std::vector<std::string> whole, up;
    std::function<void(int64_t)> walk = [&](int64_t parent) {
      for (int64_t id : service_->Children(parent)) {
        auto n = service_->Get(id);
        whole.push_back(Line(n->ParentId, n->Id, n->Name, n->Type, n->VersionId(), n->Size(), n->Hash(),
                             n->RowUpdatedAt));
        if (n->Type != 0) walk(id);
      }
    };
    walk(Service::kRootId);
    for (int64_t id : service_->Children(folder_)) {
      auto n = service_->Get(id);
      up.push_back(n->Name + " " + service_->HashMethod() + ":" + n->Hash() + " key " + n->KeyId);
    }
    return Joined(whole) + "in up:\n" + Joined(up);
  }

  std::unique_ptr<fakecloud::OtherUser> other_;
};

TEST_F(FakeServiceListingTest, EveryChangeShowsInTheNextListing) {
  auto ctx = Background();
  auto s3 = api_->NewS3UploadAPI(ctx);
  auto id = [&](const std::string& path) { return service_->Lookup(path).value_or(-1); };
  ASSERT_TRUE(FormUpload("a.txt", "first"));
  ASSERT_TRUE(service_->Lookup("up/a.txt"));

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"a folder made", [&] { EXPECT_TRUE(api_->Mkdir(ctx, MkdirInput{folder_, "sub", 0})); }},
      {"a form upload", [&] { EXPECT_TRUE(FormUpload("b.txt", "second")); }},
      {"a new version by form",
       [&] { EXPECT_TRUE(FormUpload("a.txt", "first, edited", true)); }},
      {"an instant upload by hash",
       [&] {
         FileFlashInput in;
         in.Hash = service_->HashOf("second");
         in.FileName = "instant.txt";
         in.ParentId = folder_;
         in.Overwrite = 1;
         in.FileSize = 6;
         in.Nx = -1;
         EXPECT_TRUE(api_->FileFlash(ctx, in));
       }},
      {"a multipart upload",
       [&] {
         const std::string data = Pattern(2000, 'm');
         auto [up, blocks] = SendParts(*s3, service_->HashOf(data), {data.substr(0, 1000), data.substr(1000)});
         auto done = Complete(*s3, up, blocks);
         ASSERT_TRUE(done) << done.error().Message();
         EXPECT_TRUE(CreateFile(*s3, "multi.bin", *done, data));
       }},
      {"a rollback",
       [&] {
         auto n = service_->Get(id("up/a.txt"));
         ASSERT_TRUE(n);
         EXPECT_FALSE(api_->FileVersionRollback(ctx, n->Id, n->Versions.front().VersionId));
       }},
      {"a rename", [&] { EXPECT_TRUE(api_->Move(ctx, MoveInput{id("up/b.txt"), folder_, 0, "b2.txt"})); }},
      {"a move into a folder",
       [&] { EXPECT_TRUE(api_->Move(ctx, MoveInput{id("up/b2.txt"), id("up/sub"), 0, ""})); }},
      {"a folder copied", [&] { EXPECT_FALSE(api_->Copy(ctx, CopyInput{id("up/sub"), Service::kRootId, 0})); }},
      {"a delete", [&] { EXPECT_TRUE(api_->Remove(ctx, id("sub"))); }},
      {"a bundle",
       [&] {
         const std::string bundle = "00112233445566778899aabbccddeeff";
         auto [up, blocks] = SendParts(*s3, bundle, {"xxxyyyy"});
         auto done = Complete(*s3, up, blocks);
         ASSERT_TRUE(done) << done.error().Message();
         BundleUploadInput in;
         in.Bucket = done->Bucket;
         in.ParentId = folder_;
         BundleUploadItem dir{"bundled", 1, 0, bundle + "_folder_0", 0, {}};
         dir.Sub = {BundleUploadItem{"x", 0, 3, bundle + "_0-3", 0, {}}};
         in.FileList = {dir, BundleUploadItem{"y", 0, 4, bundle + "_3-4", 0, {}}};
         EXPECT_TRUE(api_->BundleUpload(ctx, in));
       }},
      {"another user's new file", [&] { EXPECT_EQ(AsOtherUser("PUT", "/other-user/file?path=up/o.txt", "o"), 200); }},
      {"another user's edit", [&] { EXPECT_EQ(AsOtherUser("PUT", "/other-user/file?path=up/o.txt", "o, v2"), 200); }},
      {"another user's folder", [&] { EXPECT_EQ(AsOtherUser("POST", "/other-user/folder?path=up/sub/deep"), 200); }},
      {"another user's move",
       [&] { EXPECT_EQ(AsOtherUser("POST", "/other-user/move?from=up/o.txt&to=up/sub/deep/o.txt"), 200); }},
      {"another user's delete", [&] { EXPECT_EQ(AsOtherUser("DELETE", "/other-user/entry?path=up/y"), 200); }},
      // Not the tree, but in the listing: the hash method of its signatures.
      {"the account's hash method", [&] { service_->SetDataSource("LOCAL"); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const std::string before = Listed();
    ASSERT_EQ(before, Held());
    c.make();
    const std::string after = Listed();
    EXPECT_NE(after, before) << "the change is in the listing";
    EXPECT_EQ(after, Held());
  }

  // A restart on the same data directory lists the tree it left.
  const std::string left = Listed();
  Restart();
  EXPECT_EQ(Listed(), left);
  EXPECT_EQ(AsOtherUser("DELETE", "/other-user/entry?path=up/a.txt"), 200);
  EXPECT_EQ(Listed(), Held());
  EXPECT_EQ(Listed().find("a.txt"), std::string::npos);
}

// One kept connection carries request after request: two sent in one write
// are both answered, and so is one that arrives in two pieces. A connection
// left waiting for its next request is ended by Stop at once, not at the end
// of its idle time.
// A plain connection to the fake, whose reads give up after 10 s, so that a
// reply that never comes fails the test rather than hanging it; -1 on failure.
int connectRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{10, 0};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from `fd` onto `got` until it holds `want` (true), or the peer ends
// or the read times out first (false).
bool readUntil(int fd, std::string& got, const std::string& want) {
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    got.append(buf, static_cast<size_t>(r));
  }
  return true;
}

TEST_F(FakeServiceTest, KeptConnectionServesEveryRequestAndStopEndsIt) {
  cloud_->HostRoute("GET", "/kept", [](const fakecloud::Call&) { return fakecloud::Reply::Raw(200, "pong"); });
  int fd = connectRaw(cloud_->Port());
  ASSERT_GE(fd, 0);
  auto send = [&](const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  std::string got;
  // Reads until `n` replies have come in all; false when the peer ends first.
  auto replies = [&](size_t n) {
    auto count = [&] {
      size_t k = 0;
      for (size_t at = got.find("\r\n\r\npong"); at != std::string::npos; at = got.find("\r\n\r\npong", at + 1)) ++k;
      return k;
    };
    char buf[4096];
    while (count() < n) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return false;
      got.append(buf, static_cast<size_t>(r));
    }
    return count() == n;
  };
  const std::string request = "GET /kept HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  send(request + request);
  ASSERT_TRUE(replies(2)) << got;
  send(request.substr(0, 10));
  send(request.substr(10));
  ASSERT_TRUE(replies(3)) << got;

  auto stopped = std::async(std::launch::async, [&] { cloud_->Stop(); });
  if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::shutdown(fd, SHUT_RDWR);  // lets the Stop end, so that the test does not hang on it
    FAIL() << "Stop waits on the idle connection";
  }
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the connection is ended";
  ::close(fd);
}

// The fake sends a reply's head together with its body, so it holds the
// head back until the body comes. Whatever the client waits for still
// arrives: the "100 Continue" it wants before it sends a body, the head of
// a reply whose body stalls, a reply without a body.
TEST_F(FakeServiceTest, HeldBackHeadReachesAWaitingClient) {
  cloud_->HostRoute("PUT", "/echo", [](const fakecloud::Call& c) { return fakecloud::Reply::Raw(200, "got " + c.Body); });
  cloud_->HostRoute("GET", "/stall", [](const fakecloud::Call&) { return fakecloud::Reply::Raw(200, "0123456789"); });
  cloud_->HostRoute("GET", "/empty", [](const fakecloud::Call&) { return fakecloud::Reply::Raw(200, ""); });
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/stall", fakecloud::Fault{.CutAfter = 0, .StallGate = gate});

  int fd = connectRaw(cloud_->Port());
  ASSERT_GE(fd, 0);
  auto send = [&](const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  std::string got;
  send("PUT /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(readUntil(fd, got, "\r\n\r\n")) << "no answer to the expectation: " << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
  send("hello");
  ASSERT_TRUE(readUntil(fd, got, "got hello")) << got;

  got.clear();
  send("GET /empty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(readUntil(fd, got, "\r\n\r\n")) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos) << got;

  got.clear();
  send("GET /stall HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const bool head = readUntil(fd, got, "\r\n\r\n");
  gate->Open();
  ASSERT_TRUE(head) << "the head of the stalled reply did not come: " << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos) << got;
  ::close(fd);
}

TEST_F(FakeServiceTest, OlderVersionsKeepTheirBytes) {
  auto v1 = FormUpload("v.txt", "first version");
  ASSERT_TRUE(v1) << v1.error().Message();
  auto v2 = FormUpload("v.txt", "second, longer version", true);
  ASSERT_TRUE(v2) << v2.error().Message();
  ASSERT_EQ(v1->Metadata.Id, v2->Metadata.Id);
  EXPECT_EQ(Fetch(v1->Metadata.Id, v1->Metadata.VersionId), "first version");
  EXPECT_EQ(Fetch(v1->Metadata.Id, v1->Metadata.VersionId, 6, 12), "version");
  EXPECT_EQ(Fetch(v1->Metadata.Id, v2->Metadata.VersionId), "second, longer version");
  EXPECT_EQ(Fetch(v1->Metadata.Id), "second, longer version");
  // A rollback makes the old bytes current again.
  ASSERT_FALSE(api_->FileVersionRollback(Background(), v1->Metadata.Id, v1->Metadata.VersionId));
  EXPECT_EQ(Fetch(v1->Metadata.Id), "first version");
}

TEST_F(FakeServiceTest, RootIsIdZeroForEveryListingCall) {
  int64_t docs = service_->AddFolder(Service::kRootId, "docs");
  auto ctx = Background();
  auto names = [](const auto& list) {
    std::set<std::string> out;
    for (const auto& e : list) out.insert(e.FileName);
    return out;
  };
  const std::set<std::string> top = {"docs", "up"};

  auto l1 = api_->FileList(ctx, FileListOp{0, 0, 100, 0, 1, false});
  ASSERT_TRUE(l1) << l1.error().Message();
  EXPECT_EQ(l1->TotalCount, 2);
  EXPECT_EQ(names(l1->List), top);
  auto l2 = api_->FileListV2(ctx, FileListOpV2{0, 0, 100});
  ASSERT_TRUE(l2) << l2.error().Message();
  EXPECT_EQ(names(l2->List), top);
  auto l3 = api_->FileListBatch(ctx, FileListBatchOp{0, 0, 100, 1});
  ASSERT_TRUE(l3) << l3.error().Message();
  EXPECT_EQ(names(l3->List), top);
  auto l4 = api_->LibraryFileList(ctx, LibraryFileListOp{0, 0, 100});
  ASSERT_TRUE(l4) << l4.error().Message();
  EXPECT_EQ(names(l4->List), top);
  OrganizationFileListOp org;
  org.Limit = 100;
  org.OrgId = 5;
  auto l5 = api_->OrganizationFileList(ctx, org);
  ASSERT_TRUE(l5) << l5.error().Message();
  EXPECT_EQ(names(l5->List), top);

  auto root = api_->FileInfo(ctx, 0);
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->Metadata.Id, 0);
  EXPECT_EQ(root->Metadata.FileType, 1);
  auto byPath = api_->FileInfoByRelativePath(ctx, 0, "docs");
  ASSERT_TRUE(byPath) << byPath.error().Message();
  EXPECT_EQ(byPath->Metadata.Id, docs);
  ASSERT_FALSE(byPath->PathStack.empty());
  EXPECT_EQ(byPath->PathStack.front().Id, 0);
  auto made = api_->Mkdir(ctx, MkdirInput{0, "new", 0});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Metadata.ParentFileId, 0);
  auto taken = api_->Mkdir(ctx, MkdirInput{0, "docs", 0});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(IsExistError(taken.error()));
}

TEST_F(FakeServiceTest, OnlyTheBasePathIsServed) {
  auto bare = NewFakeBuilder()
                  .WithEndPointer("http://127.0.0.1:" + std::to_string(cloud_->Port()))
                  .WithAccessToken(AccessToken{kAccessKey, kSecretKey})
                  .Build();
  ASSERT_TRUE(bare) << bare.error().Message();
  cloud_->ClearCalls();
  auto list = (*bare)->FileList(Background(), FileListOp{0, 0, 10, 0, 1, false});
  ASSERT_FALSE(list);
  auto calls = cloud_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Path, "/file/list");
  EXPECT_EQ(calls[0].Status, 404);
  EXPECT_FALSE(calls[0].Verified);
  // The storage extension lives on the host, not below the API.
  httplib::Client cli("127.0.0.1", cloud_->Port());
  const std::string bundlePath = fakecloud::Downloads::kBundlePath;
  EXPECT_EQ(cli.Post(cloud_->config().BasePath + bundlePath, "{}", "application/json")->status, 404);
  EXPECT_EQ(cli.Post(bundlePath, "{}", "application/json")->status, 403) << "served, but without its token";
}

TEST_F(FakeServiceTest, HashMustFollowTheAccountsMethod) {
  const std::string data = "content by hash";
  for (const char* source : {"OSS", "LOCAL"}) {
    SCOPED_TRACE(source);
    service_->SetAppInfo(Json{{"DataSourceName", source}});
    const bool md5 = std::string(source) == "OSS";
    const std::string right = md5 ? fakecloud::md5Hex(data) : fakecloud::sha1Hex(data);
    const std::string wrong = md5 ? fakecloud::sha1Hex(data) : fakecloud::md5Hex(data);
    ASSERT_EQ(service_->HashOf(data), right);
    uploads_->AddContent(wrong, data);
    uploads_->AddContent(right, data);

    FileFlashInput flash;
    flash.FileName = std::string("flash-") + source;
    flash.ParentId = folder_;
    flash.FileSize = static_cast<int64_t>(data.size());
    flash.Hash = wrong;
    auto refused = api_->FileFlash(Background(), flash);
    ASSERT_FALSE(refused);
    const SdkError* why = AsSdkError(refused.error());
    ASSERT_TRUE(why && why->Service()) << refused.error().Message();
    EXPECT_EQ(why->Service()->Code, fakecloud::kCodeBadRequest);
    flash.Hash = right;
    auto ok = api_->FileFlash(Background(), flash);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->Metadata.Hash, right);

    UploadInput form;
    form.Body = std::make_shared<StringReader>(data);
    form.Hash = wrong;
    form.FileName = std::string("form-") + source;
    form.ParentPathID = folder_;
    form.FileSize = static_cast<int64_t>(data.size());
    EXPECT_FALSE(api_->Upload(Background(), form));

    // The multipart road with one part (whose MD5 the fake took as it
    // arrived) and with three (hashed while they are joined): a claimed hash
    // that is not the bytes' is refused, the right one taken.
    auto v2 = api_->NewS3UploadAPIV2(Background());
    const std::string other = service_->HashOf(data + "?");  // the right method, other bytes
    for (size_t parts : {1, 3}) {
      for (const std::string& claimed : {wrong, other, right}) {
        SCOPED_TRACE(std::to_string(parts) + " parts, claimed " + claimed);
        auto up = v2->CreateMultipartUpload(claimed);
        ASSERT_TRUE(up) << up.error().Message();
        S3BlockInfoSlice blocks;
        for (size_t i = 0; i < parts; ++i) {
          const std::string piece = parts == 1 ? data : data.substr(i * 5, i + 1 == parts ? std::string::npos : 5);
          auto param = v2->CreateUploadPartParam(*up, static_cast<int64_t>(i + 1));
          ASSERT_TRUE(param) << param.error().Message();
          auto b = v2->UploadBlock(*param, std::make_shared<StringReader>(piece), static_cast<int64_t>(piece.size()));
          ASSERT_TRUE(b) << b.error().Message();
          blocks.push_back(*b);
        }
        S3CreateFileInputV2 in;
        in.FileName = "multi-" + std::to_string(parts) + "-" + source;
        in.ParentId = folder_;
        in.Hash = claimed;
        in.FileSize = static_cast<int64_t>(data.size());
        in.Bucket = up->Bucket;
        in.ObjectKey = up->ObjectKey;
        in.UploadId = up->UploadId;
        in.Parts = blocks;
        auto created = v2->CreateFile(in);
        EXPECT_EQ(created.has_value(), claimed == right) << (created ? "" : created.error().Message());
      }
    }
  }
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"flash-OSS", "multi-1-OSS", "multi-3-OSS", "flash-LOCAL",
                                                     "multi-1-LOCAL", "multi-3-LOCAL"}));
}

// A range running past the end gets the part there is with a true
// Content-Range; one starting past the end gets 416.
TEST_F(FakeServiceTest, RangePastTheEnd) {
  int64_t id = downloads_->AddFile(folder_, "ten.txt", "0123456789");
  EXPECT_EQ(Fetch(id, 0, 0, 20), "0123456789");
  EXPECT_EQ(Fetch(id, 0, 4, 20), "456789");
  auto logged = cloud_->Calls().back();
  ASSERT_EQ(logged.Path, "/download/file");
  const std::string path = cloud_->config().BasePath + logged.Path;
  struct Case {
    std::string range;
    int status;
    std::string contentRange, body;
  };
  for (const Case& c : {Case{"bytes=0-20", 206, "bytes 0-9/10", "0123456789"},
                        Case{"bytes=8-", 206, "bytes 8-9/10", "89"}, Case{"bytes=9-9", 206, "bytes 9-9/10", "9"},
                        Case{"bytes=10-20", 416, "bytes */10", ""}, Case{"", 200, "", "0123456789"}}) {
    SCOPED_TRACE(c.range);
    auto r = Replay(logged, path, [](auto k) { return k; }, c.range);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange);
    EXPECT_EQ(r->body, c.body);
  }
  auto refused = api_->Download(Background(), DownloadInput{id, 0, 10, -1});
  EXPECT_FALSE(refused);
}

// Header names arrive in any case; the signature is still made over the
// canonical names, so a request that spells them in lower case passes, and
// a changed value of one still fails.
TEST_F(FakeServiceTest, SignedHeaderNamesMatchInAnyCase) {
  ASSERT_TRUE(api_->FileList(Background(), FileListOp{0, 0, 10, 0, 1, false}));
  auto logged = cloud_->Calls().back();
  ASSERT_TRUE(logged.Verified) << logged.Problem;
  const std::string path = cloud_->config().BasePath + logged.Path;
  auto lower = [](const std::string& k) {
    std::string out = k;
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  auto r = Replay(logged, path, lower);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("\"Code\":200000"), std::string::npos) << r->body;
  EXPECT_TRUE(cloud_->Calls().back().Verified) << cloud_->Calls().back().Problem;

  auto otherVer = [](const std::string& k) { return k == "S-Ver" ? std::string("s-ver") : k; };
  auto tampered = logged;
  for (auto& [k, v] : tampered.Headers) {
    if (k == "S-Ver") v += "x";
  }
  auto bad = Replay(tampered, path, otherVer);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
}

}  // namespace
}  // namespace orvane::sdk::v3
