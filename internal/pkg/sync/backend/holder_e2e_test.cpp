// The service context of a login from end to end: a holder against the fake
// service, its stores, and the remote file system it hands out, up to
// Release.
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/backend/holder_test_env.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/win/test_support.h"
#include "sdk/digest.h"
#include "testing/fakecloud/download_routes.h"
#include "testing/fakecloud/upload_routes.h"

namespace orvane::sync {
namespace {

namespace fs = std::filesystem;
using fakecloud::Service;
using win::testsupport::Exists;
using win::testsupport::ReadFile;
using win::testsupport::ScopedEnv;
using win::testsupport::WriteFile;

// Gives the lower-case hex form that the fake service's content keys, ParseHash and the Hash()
// comparisons below share. An MD5 digest is 16 bytes, so `out` is exactly filled.
std::string md5Hex(const std::string& s) {
  unsigned char out[16];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  return sdk::HexLower(std::string(reinterpret_cast<char*>(out), len));
}

// A linear congruential generator modulo 2^32; the unsigned overflow is well defined. Equal
// arguments give equal bytes, so a retry sends the same content under the same hash.
std::string pseudoRandom(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    // With seed 7 the first state is 3429651764, which gives the byte 204.
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Puts upload and download routes on the fake service and plays the part of the resume store:
// kept_ and etags_ outlive a single UploadFile call, so a second call can go on where the first
// stopped. GoogleTest makes a new fixture for each test, so both start out empty.
class HolderEndToEndTest : public HolderTestBase {
 protected:
  void SetUp() override {
    HolderTestBase::SetUp();
    uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
    downloads_ = std::make_unique<fakecloud::Downloads>(*cloud_, *service_);
  }

  // An upload of a local file through the holder's LocalFs, keeping the
  // resume state the way the stores do.
  Result<structs::RemoteFileInfo> UploadFile(RemoteFs& remote, const std::string& content, int64_t parent,
                                              const std::string& name) {
    std::string local = dir_ / name;
    WriteFile(local, content);
    auto file = holder_->LocalFs()->Open(structs::NewPath(local));
    if (!file) return Fail(file.error());
    UploadInput in;
    in.File = std::shared_ptr<interceptor::File>(std::move(*file));
    in.FileSize = static_cast<int64_t>(content.size());
    in.Hash = structs::ParseHash(md5Hex(content));
    in.RemoteParentFileId = parent;
    in.Name = name;
    std::string hash = md5Hex(content);
    // Hands out copies of the saved state. Before the first upload, and after a completed one, the
    // record is empty and there is nothing to resume.
    in.Callbacks.S3Storage.resumeLast = [this](sync::Upload& r, std::vector<S3etag>& e) {
      r = kept_;
      e = etags_;
      return Error();
    };
    in.Callbacks.S3Storage.callbackCreate = [this, hash](const std::string& id, const std::string& key,
                                                         const std::string& bucket, const std::string& endpoint) {
      // The fields of Upload are filled by position, in another order than the callback's
      // parameters. They are all strings, so a swapped pair would still compile.
      kept_ = sync::Upload{hash, id, endpoint, bucket, key};
      // The saved etags belong to the parts of the previous upload id and must not be offered for
      // the new one.
      etags_.clear();
      return Error();
    };
    in.Callbacks.S3Storage.callbackBlockFinish = [this](const std::string& id, int64_t n, const std::string& etag,
                                                        int64_t len) {
      etags_.push_back(S3etag{id, n, etag, len});
      return Error();
    };
    in.Callbacks.S3Storage.callbackComplete = [this](const std::string&) {
      // Without this the next file would be offered an upload that is already finished.
      kept_ = {};
      etags_.clear();
      return Error();
    };
    auto got = remote.Upload(Background(), in);
    // Reached after a failed upload too; the outcome is already held in `got`.
    in.File->Close();
    return got;
  }

  // Counts over the whole call log, so a check for zero calls has to come before the first step
  // that makes one.
  int CallsTo(const std::string& path) const {
    int n = 0;
    for (const auto& c : cloud_->Calls()) n += c.Path == path ? 1 : 0;
    return n;
  }

  static bool Listed(const std::vector<structs::RemoteFileInfo>& list, const std::string& name) {
    for (const auto& f : list) {
      if (f.Filename == name) return true;
    }
    return false;
  }

  ScopedEnv trash_{"XDG_DATA_HOME", dir_ / "data"};
  std::unique_ptr<fakecloud::Uploads> uploads_;
  std::unique_ptr<fakecloud::Downloads> downloads_;
  sync::Upload kept_;
  std::vector<S3etag> etags_;
};

TEST_F(HolderEndToEndTest, BothGrantsReachTheTree) {
  for (bool password : {true, false}) {
    auto h = NewHolder(Config(password));
    ASSERT_TRUE(h) << h.error().Message();
    holder_ = *h;
    EXPECT_EQ(holder_->Account()->GetUserId(), 42);
    EXPECT_EQ(holder_->Account()->GetUsername(), kUser);
    auto list = holder_->RemoteFs()->List(Background(), Service::kRootId, nullptr);
    ASSERT_TRUE(list) << list.error().Message();
    holder_->Release();
    holder_.reset();
  }
  // Counted after both rounds: one login from the password round plus none from the access-key
  // round.
  EXPECT_EQ(service_->Logins().size(), 1u);  // the token grant signs without one
}

TEST_F(HolderEndToEndTest, ListMkdirUploadDownloadRemoveAndRelease) {
  // What lives on with the process or the fake (the logger's flush thread,
  // the server's workers, the timer thread behind bounded calls) is started
  // by a first login that reaches the tree.
  {
    auto warm = NewHolder(Config(true));
    ASSERT_TRUE(warm) << warm.error().Message();
    ASSERT_TRUE((*warm)->RemoteFs()->List(Background(), Service::kRootId, nullptr));
    (*warm)->Release();
  }
  // Taken after the warm-up holder is released, as the baseline for the last check of this test.
  const int threadsBefore = ThreadCount();

  auto h = NewHolder(Config(true));
  ASSERT_TRUE(h) << h.error().Message();
  holder_ = *h;
  auto remote = holder_->RemoteFs();
  ASSERT_TRUE(remote);
  // The remote file system is made once and then shared, so both calls must give the same object.
  EXPECT_EQ(remote, holder_->RemoteFs());

  // The per-user stores below the application-data folder.
  const std::string uid = holder_->Account()->GetUID();
  // XDG_CONFIG_HOME from the base fixture, then the project name from Config() and the rest of the
  // holder's database path.
  const std::string dbDir = dir_ / "appdata/Orvane/windows_keldrin/db";
  // The stores are opened on first use, so these calls have to precede the checks for their files.
  ASSERT_TRUE(holder_->CommonDb());
  ASSERT_TRUE(holder_->GetTransferDb());
  EXPECT_TRUE(Exists(dbDir + "/common_" + uid + ".db/config.db"));
  EXPECT_TRUE(Exists(dbDir + "/file_transfer_" + uid + ".db"));
  // Only the path is compared: asking for it does not create the folder.
  EXPECT_EQ(holder_->GetFolderDbDir()->String(), dbDir + "/folder_" + uid + ".db");

  // mkdir, then list.
  auto folder = remote->Mkdir(Background(), Service::kRootId, "e2e");
  ASSERT_TRUE(folder) << folder.error().Message();
  auto root = remote->List(Background(), Service::kRootId, nullptr);
  ASSERT_TRUE(root);
  EXPECT_TRUE(Listed(*root, "e2e"));

  // Content the service already holds goes up by its hash alone.
  const std::string known = "content the service has seen before";
  uploads_->AddContent(md5Hex(known), known);
  auto instant = UploadFile(*remote, known, folder->FileID, "known.txt");
  ASSERT_TRUE(instant) << instant.error().Message();
  // Holds only because no multipart upload has run yet in this test.
  EXPECT_EQ(CallsTo(fakecloud::Uploads::kPartPath), 0);

  // A multipart upload whose part fails every try: the upload stays with
  // the caller and the next attempt finishes it.
  const std::string big = pseudoRandom(300 * 1024, 7);
  fakecloud::Fault unavailable;
  unavailable.Status = 503;
  // Three faults of one use each, matching the client's tries for a part. With fewer the first
  // upload would succeed; one left over would meet the resumed upload.
  for (int i = 0; i < 3; ++i) cloud_->InjectFault(fakecloud::Uploads::kPartPath, unavailable, 1);
  auto cut = UploadFile(*remote, big, folder->FileID, "big.bin");
  ASSERT_FALSE(cut);
  // Shows that the upload was created but never completed, since completion empties the record.
  ASSERT_FALSE(kept_.S3UploadId.empty());
  const std::string uploadId = kept_.S3UploadId;
  // Opens the file afresh with a new UploadInput; only kept_ and etags_ link it to the failed
  // attempt.
  auto resumed = UploadFile(*remote, big, folder->FileID, "big.bin");
  ASSERT_TRUE(resumed) << resumed.error().Message();
  // A single id on the service proves that the upload was continued and not started anew.
  EXPECT_EQ(uploads_->UploadIds(), std::vector<std::string>{uploadId});
  EXPECT_EQ(service_->Get(resumed->FileID)->Hash(), md5Hex(big));
  auto inFolder = remote->List(Background(), folder->FileID, nullptr);
  ASSERT_TRUE(inFolder);
  EXPECT_TRUE(Listed(*inFolder, "known.txt"));
  EXPECT_TRUE(Listed(*inFolder, "big.bin"));

  // A download cut short keeps what arrived; the next one asks for the rest.
  const std::string served = pseudoRandom(3000, 11);
  int64_t fileId = downloads_->AddFile(folder->FileID, "served.bin", served);
  sync::Download stored;
  DownloadInput in;
  in.Remote = structs::NewRemotePathWithVersion(structs::NewPath("/e2e/served.bin"), fileId,
                                                service_->Get(fileId)->VersionId());
  in.FileSize = static_cast<int64_t>(served.size());
  in.Hash = structs::ParseHash(md5Hex(served));
  in.Local = structs::NewPath(dir_ / "served.bin");
  in.Callbacks.ResumeLast = [&](sync::Download& d) {
    d = stored;
    return Error();
  };
  in.Callbacks.CallbackBlockFinish = [&](int64_t done) {
    // `done` is the total received so far and overwrites the previous value, so `stored` describes
    // the latest progress.
    stored = sync::Download{md5Hex(served), static_cast<int64_t>(served.size()), done};
    return Error();
  };
  fakecloud::Fault cutShort;
  cutShort.CutAfter = 1200;
  cloud_->InjectFault("/download/file", cutShort, 1);
  // Download returns an Error, which is true on failure: this call is expected to fail and the one
  // below to succeed. Upload and List return a Result, which is true on success.
  ASSERT_TRUE(remote->Download(Background(), in));
  EXPECT_GT(stored.FinishSize, 0);
  // An incomplete download must not appear under its final name.
  EXPECT_FALSE(Exists(dir_ / "served.bin"));
  // Copied now because the second download's callbacks overwrite `stored`.
  int64_t from = stored.FinishSize;
  ASSERT_FALSE(remote->Download(Background(), in));
  EXPECT_EQ(ReadFile(dir_ / "served.bin"), served);
  std::string range;
  for (const auto& c : cloud_->Calls()) {
    // Each match replaces the one before, so `range` ends up with the header of the latest
    // request, the resumed one.
    if (c.Path == "/download/file") range = sdk::v3::HeaderOf(c, "Range");
  }
  // HTTP byte ranges include their last position, so 3000 bytes end at 2999. Had 1200 bytes been
  // saved, the header would be "bytes=1200-2999".
  EXPECT_EQ(range, "bytes=" + std::to_string(from) + "-2999");

  // remove
  ASSERT_FALSE(remote->Remove(Background(), structs::NewRemotePath(structs::NewPath("/e2e/known.txt"), instant->FileID)));
  inFolder = remote->List(Background(), folder->FileID, nullptr);
  ASSERT_TRUE(inFolder);
  EXPECT_FALSE(Listed(*inFolder, "known.txt"));

  // Release closes the stores and leaves no thread of the holder behind.
  holder_->Release();
  EXPECT_TRUE(Is(holder_->CommonDb().error(), ErrHolderReleased));
  // `remote` is still held here, so the threads must end through Release and not through the last
  // reference going away.
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

// With ORVANE_DEBUG=1 every request is dumped, with its secrets masked.
TEST_F(HolderEndToEndTest, DebugDumpsKeepSecretsOut) {
  // Set before the holder is built, because the login requests to be dumped are sent inside
  // NewHolder.
  ScopedEnv debug("ORVANE_DEBUG", "1");
  ::testing::internal::CaptureStderr();
  auto h = NewHolder(Config(true));
  // Fetched before the assertion, so the capture has ended even when the login fails and the test
  // returns early.
  std::string dumped = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(h) << h.error().Message();
  holder_ = *h;
  // Proves that dumping was on; with an empty dump the searches below would pass without testing
  // anything.
  EXPECT_NE(dumped.find("--- http debug ---"), std::string::npos);
  for (const char* secret : {kPassword, kSecretKey, cloud_->config().ClientSecret.c_str()}) {
    EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace orvane::sync
