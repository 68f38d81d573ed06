#include <array>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "internal/pkg/sync/backend/remote_fs_test_env.h"
#include "internal/pkg/sync/errors.h"
#include "sdk/digest.h"
#include "sdk/transport/stream.h"
#include "testing/fakecloud/upload_routes.h"

namespace orvane::sync {
namespace {

using fakecloud::Service;

// The resume state a caller keeps through the callbacks, as the stores do.
struct keptState {
  sync::Upload rec;
  std::vector<S3etag> etags;
  std::vector<std::string> completed;
  std::vector<std::array<int64_t, 3>> progress;
  int created = 0;
  int partsStored = 0;

  UploadCallbacks Callbacks(const std::string& hash) {
    UploadCallbacks cb;
    cb.CallbackIO = [this](int64_t t, int64_t d, int64_t s) { progress.push_back({t, d, s}); };
    cb.S3Storage.resumeLast = [this](sync::Upload& r, std::vector<S3etag>& e) {
      r = rec;
      e = etags;
      return Error();
    };
    cb.S3Storage.callbackCreate = [this, hash](const std::string& id, const std::string& key, const std::string& bucket,
                                               const std::string& endpoint) {
      rec = sync::Upload{hash, id, endpoint, bucket, key};
      etags.clear();
      ++created;
      return Error();
    };
    cb.S3Storage.callbackBlockFinish = [this](const std::string& id, int64_t n, const std::string& etag, int64_t len) {
      etags.push_back(S3etag{id, n, etag, len});
      ++partsStored;
      return Error();
    };
    cb.S3Storage.callbackComplete = [this](const std::string& id) {
      completed.push_back(id);
      rec = {};
      etags.clear();
      return Error();
    };
    return cb;
  }
};

class RemoteFsUploadTest : public RemoteFsTest {
 protected:
  void SetUp() override {
    RemoteFsTest::SetUp();
    uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
    content_ = std::string(2500, 'a') + std::string(2500, 'b') + "tail";
    hash_ = sdk::HexLower(md5Raw(content_));
    dir_ = service_->AddFolder(Service::kRootId, "up");
  }
  static std::string md5Raw(const std::string& s);

  // Part size 1000: five parts of the content.
  std::shared_ptr<RemoteFs> Fs(std::string storage = kStorageStandardOss) {
    BackendConfig cfg;
    cfg.FileOverwrite = 1;
    cfg.FileCreateIfNotExist = -1;
    cfg.Upload.S3MultipartSize = 1000;
    return FsWith(cfg, storage);
  }
  UploadInput Input(keptState& kept, std::string name = "f.bin") {
    UploadInput in;
    in.File = std::make_shared<memFile>(content_);
    in.FileSize = static_cast<int64_t>(content_.size());
    in.Hash = structs::ParseHash(hash_);
    in.RemoteParentFileId = dir_;
    in.Name = std::move(name);
    in.Callbacks = kept.Callbacks(hash_);
    return in;
  }
  // Fails the next `n` part requests: the uploader tries a part three times.
  void FailParts(int n, fakecloud::Fault f, int from = 1) {
    for (int i = 0; i < n; ++i) cloud_->InjectFault(fakecloud::Uploads::kPartPath, f, from);
  }

  std::unique_ptr<fakecloud::Uploads> uploads_;
  std::string content_;
  std::string hash_;
  int64_t dir_ = 0;
};

std::string RemoteFsUploadTest::md5Raw(const std::string& s) {
  std::string out(16, '\0');
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_md5(), nullptr);
  return out;
}

TEST_F(RemoteFsUploadTest, InstantHitSendsNoData) {
  uploads_->AddContent(hash_, content_);
  keptState kept;
  auto got = Fs()->Upload(Background(), Input(kept));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Filename, "f.bin");
  EXPECT_EQ(got->Size, static_cast<int64_t>(content_.size()));
  EXPECT_EQ(CallsTo(fakecloud::Uploads::kPartPath), 0);
  int64_t n = static_cast<int64_t>(content_.size());
  EXPECT_EQ(kept.progress, (std::vector<std::array<int64_t, 3>>{{n, n, n}}));
}

TEST_F(RemoteFsUploadTest, InstantMissThenMultipart) {
  keptState kept;
  auto got = Fs()->Upload(Background(), Input(kept));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(CallsTo("/upload/flash"), 1);
  EXPECT_EQ(CallsTo(fakecloud::Uploads::kPartPath), 6);
  ASSERT_EQ(kept.completed.size(), 1u);
  EXPECT_EQ(kept.progress.front(), (std::array<int64_t, 3>{5004, 0, 0}));
  auto node = service_->Get(got->FileID);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Hash(), hash_);
  EXPECT_TRUE(uploads_->HasContent(hash_));
}

// A cut after two parts leaves the upload and its parts with the caller; the
// next attempt goes on from there and sends only the missing parts.
TEST_F(RemoteFsUploadTest, ResumeAfterCutWithSameHash) {
  keptState kept;
  auto fs = Fs();
  FailParts(3, fakecloud::Fault{.Status = 500}, 3);
  auto first = fs->Upload(Background(), Input(kept));
  ASSERT_FALSE(first);
  ASSERT_EQ(kept.etags.size(), 2u);
  EXPECT_TRUE(kept.completed.empty());  // a server error does not spend the upload
  const std::string uploadId = kept.rec.S3UploadId;

  kept.progress.clear();
  auto second = fs->Upload(Background(), Input(kept));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(kept.progress.front(), (std::array<int64_t, 3>{5004, 2000, 2000}));
  EXPECT_EQ(uploads_->UploadIds(), std::vector<std::string>{uploadId});
  std::vector<int64_t> sent;
  for (const auto& [n, bodyText] : uploads_->PartBodies(uploadId)) sent.push_back(n);
  EXPECT_EQ(sent, (std::vector<int64_t>{1, 2, 3, 3, 3, 3, 4, 5, 6}));
  EXPECT_EQ(service_->Get(second->FileID)->Hash(), hash_);
}

// Stored parts of other content, or cut to another size, are never joined
// with this file: the upload starts over.
TEST_F(RemoteFsUploadTest, RestartWhenStoredStateDoesNotFit) {
  struct Case {
    const char* name;
    std::function<void(keptState&)> spoil;
  };
  const Case cases[] = {
      {"changed hash", [](keptState& k) { k.rec.Hash = "00000000000000000000000000000000"; }},
      {"other part size", [](keptState& k) { k.etags[0].BlockLen = 700; }},
  };
  uploads_->SetFlashFailure(404001);  // the content is known after the first case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keptState kept;
    auto fs = Fs();
    FailParts(3, fakecloud::Fault{.Status = 500}, 2);
    ASSERT_FALSE(fs->Upload(Background(), Input(kept)));
    ASSERT_EQ(kept.etags.size(), 1u);
    const std::string oldId = kept.rec.S3UploadId;
    c.spoil(kept);
    kept.progress.clear();
    auto again = fs->Upload(Background(), Input(kept, std::string("g-") + c.name));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(kept.progress.front(), (std::array<int64_t, 3>{5004, 0, 0}));
    EXPECT_NE(uploads_->UploadIds().back(), oldId);
  }
}

// A small file that goes up in one part keeps no resume record; a record an
// earlier attempt left is dropped all the same. Bigger files, and files in
// several parts, keep theirs.
TEST_F(RemoteFsUploadTest, OnlyUploadsWorthResumingKeepRecords) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t partSize;
    bool staleRecord;
    bool recorded;
  };
  const Case cases[] = {
      {"small, one part", 3000, 4000, false, false},
      {"small, one part, a record of other content left", 3000, 4000, true, false},
      {"small, three parts", 3000, 1000, false, true},
      {"one part above the limit", kUnrecordedUploadSize + 1, 2 * kUnrecordedUploadSize, false, true},
  };
  uploads_->SetFlashFailure(404001);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    content_ = std::string(static_cast<size_t>(c.size), static_cast<char>('c' + n));
    hash_ = sdk::HexLower(md5Raw(content_));
    BackendConfig cfg;
    cfg.FileOverwrite = 1;
    cfg.FileCreateIfNotExist = -1;
    cfg.Upload.S3MultipartSize = c.partSize;
    keptState kept;
    if (c.staleRecord) {
      kept.rec = sync::Upload{"00000000000000000000000000000000", "old-upload", "", "bucket", "old-key"};
      kept.etags = {S3etag{"old-upload", 1, "etag-1", 1000}};
    }
    auto got = FsWith(cfg)->Upload(Background(), Input(kept, "small-" + std::to_string(++n)));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(service_->Get(got->FileID)->Hash(), hash_);
    EXPECT_EQ(kept.created, c.recorded ? 1 : 0);
    EXPECT_EQ(kept.partsStored, c.recorded ? static_cast<int>(sdk::v3::S3PartCount(c.size, c.partSize)) : 0);
    EXPECT_EQ(kept.completed.size(), c.recorded || c.staleRecord ? 1u : 0u);
    EXPECT_TRUE(kept.rec.S3UploadId.empty());
    EXPECT_TRUE(kept.etags.empty());
  }
}

// An upload the object storage refuses for good is dropped from the caller's
// state; one that failed in the network is kept.
TEST_F(RemoteFsUploadTest, SpentUploadIsDropped) {
  keptState kept;
  auto fs = Fs();
  FailParts(3, fakecloud::Fault{.Status = 500}, 2);
  ASSERT_FALSE(fs->Upload(Background(), Input(kept)));
  const std::string uploadId = kept.rec.S3UploadId;

  cloud_->Route("PUT", fakecloud::Uploads::kPartPath,
                [](const fakecloud::Call&) {
                  return fakecloud::Reply::Raw(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>", "text/xml");
                },
                fakecloud::Auth::None);
  // Refused for good: dropped, and one fresh upload is tried, which the
  // storage refuses as well and which is dropped in turn.
  auto spent = fs->Upload(Background(), Input(kept));
  ASSERT_FALSE(spent);
  EXPECT_EQ(kept.completed, (std::vector<std::string>{uploadId, ""})) << spent.error().Message();
  EXPECT_TRUE(kept.rec.S3UploadId.empty());
  EXPECT_EQ(uploads_->UploadIds().size(), 2u);
}

// A resumed upload that the service no longer knows (joined before a crash
// kept us from recording it, or forgotten by a restart of the service) is
// dropped and the file goes up once more in a fresh upload, within the call.
TEST_F(RemoteFsUploadTest, ForgottenUploadStartsAfresh) {
  struct Case {
    const char* name;
    std::function<void(keptState&, RemoteFs&)> lose;
  };
  const Case cases[] = {
      {"joined, then the record of the join was lost",
       [this](keptState& kept, RemoteFs& fs) {
         // The complete callback is our record of the join: failing it leaves
         // the stored state pointing at an upload the service has joined.
         keptState failing = kept;
         UploadInput in = Input(failing);
         in.Callbacks.S3Storage.callbackComplete = [](const std::string&) { return Error("disk full"); };
         ASSERT_FALSE(fs.Upload(Background(), in));
         kept.rec = failing.rec;
         kept.etags = failing.etags;
         ASSERT_EQ(kept.etags.size(), 6u);
       }},
      {"forgotten by the service after two parts",
       [this](keptState& kept, RemoteFs& fs) {
         FailParts(3, fakecloud::Fault{.Status = 500}, 3);
         ASSERT_FALSE(fs.Upload(Background(), Input(kept)));
         ASSERT_EQ(kept.etags.size(), 2u);
         uploads_->ForgetOpenUploads();
       }},
      {"a part answered 404",
       [this](keptState& kept, RemoteFs& fs) {
         FailParts(3, fakecloud::Fault{.Status = 500}, 3);
         ASSERT_FALSE(fs.Upload(Background(), Input(kept)));
         FailParts(3, fakecloud::Fault{.Status = 404}, 1);
       }},
      // The service restarted after the last part: it answers the join of
      // the upload it forgot as a bad request.
      {"restarted between the last part and the join",
       [this](keptState& kept, RemoteFs& fs) {
         cloud_->Route("POST", "/oss/complete-multipart-upload",
                       [](const fakecloud::Call&) { return fakecloud::Reply::Raw(502, "bad gateway"); });
         ASSERT_FALSE(fs.Upload(Background(), Input(kept)));
         ASSERT_EQ(kept.etags.size(), 6u);
         // The service comes back knowing nothing of the upload.
         uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
         uploads_->SetFlashFailure(404001);
       }},
  };
  uploads_->SetFlashFailure(404001);  // no instant upload: the content is known after the first case
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keptState kept;
    auto fs = Fs();
    c.lose(kept, *fs);
    const std::string oldId = kept.rec.S3UploadId;
    ASSERT_FALSE(oldId.empty());
    kept.completed.clear();
    const std::string name = "f" + std::to_string(++n) + ".bin";
    auto again = fs->Upload(Background(), Input(kept, name));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Filename, name);
    EXPECT_EQ(service_->Get(again->FileID)->Hash(), hash_);
    EXPECT_NE(uploads_->UploadIds().back(), oldId);
    ASSERT_FALSE(kept.completed.empty());
    EXPECT_EQ(kept.completed.front(), oldId);  // the stale state was dropped first
    EXPECT_TRUE(kept.rec.S3UploadId.empty());  // and the fresh one completed
  }
}

// A resumed upload whose join is cut off in the network keeps its state for
// the next attempt; no fresh upload is started for it.
TEST_F(RemoteFsUploadTest, ResumedUploadCutInTheNetworkIsKept) {
  uploads_->SetFlashFailure(404001);
  keptState kept;
  auto fs = Fs();
  FailParts(3, fakecloud::Fault{.Status = 500}, 3);
  ASSERT_FALSE(fs->Upload(Background(), Input(kept)));
  const std::string uploadId = kept.rec.S3UploadId;
  ASSERT_FALSE(uploadId.empty());
  cloud_->InjectFault("/oss/complete-multipart-upload", fakecloud::Fault{.CutAfter = 0}, 1);
  auto cut = fs->Upload(Background(), Input(kept));
  ASSERT_FALSE(cut);
  bool network = false;
  for (Error e = cut.error(); e; e = e.Cause()) network = network || fs->IsNetworkError(e);
  EXPECT_TRUE(network) << cut.error().Message();
  EXPECT_EQ(kept.rec.S3UploadId, uploadId);
  EXPECT_EQ(kept.etags.size(), 6u);
  EXPECT_TRUE(kept.completed.empty());
  EXPECT_EQ(uploads_->UploadIds().size(), 1u);
}

// A stored state that cannot be read is dropped through the complete
// callback, and the file goes up in a fresh upload.
TEST_F(RemoteFsUploadTest, UnreadableStoredStateStartsAfresh) {
  uploads_->SetFlashFailure(404001);
  keptState kept;
  UploadInput in = Input(kept);
  in.Callbacks.S3Storage.resumeLast = [](sync::Upload&, std::vector<S3etag>&) { return Error("bad json"); };
  auto got = Fs()->Upload(Background(), in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(kept.completed.size(), 2u) << "dropped first, then completed";
}

// Only one fresh upload per call: a service that keeps forgetting fails the
// upload instead of looping.
TEST_F(RemoteFsUploadTest, ForgottenUploadRestartsOnce) {
  uploads_->SetFlashFailure(404001);
  cloud_->Route("PUT", fakecloud::Uploads::kPartPath,
                [](const fakecloud::Call&) { return fakecloud::Reply::Raw(404, "NoSuchUpload"); },
                fakecloud::Auth::None);
  keptState kept;
  auto got = Fs()->Upload(Background(), Input(kept));
  ASSERT_FALSE(got);
  EXPECT_EQ(uploads_->UploadIds().size(), 2u);
  EXPECT_NE(got.error().Message().find("NoSuchUpload"), std::string::npos) << got.error().Message();
}

TEST_F(RemoteFsUploadTest, StorageInsufficientStopsBeforeData) {
  uploads_->SetFlashFailure(403906);
  keptState kept;
  auto fs = Fs();
  auto got = fs->Upload(Background(), Input(kept));
  ASSERT_FALSE(got);
  EXPECT_TRUE(fs->IsStorageInsufficientError(got.error()));
  EXPECT_EQ(CallsTo("/oss/create-multipart-upload") + CallsTo(fakecloud::Uploads::kPartPath), 0);
  EXPECT_TRUE(kept.progress.empty());

  // Any other refusal of the instant upload goes on with the data.
  uploads_->SetFlashFailure(404001);
  auto sent = fs->Upload(Background(), Input(kept));
  ASSERT_TRUE(sent) << sent.error().Message();
}

TEST_F(RemoteFsUploadTest, CancellationIsErrCanceled) {
  keptState kept;
  auto fs = Fs();
  auto [ctx, cancel] = WithCancel(Background());
  UploadInput in = Input(kept);
  auto store = in.Callbacks.S3Storage.callbackBlockFinish;
  in.Callbacks.S3Storage.callbackBlockFinish = [&, cancel = cancel](const std::string& id, int64_t n,
                                                                      const std::string& etag, int64_t len) {
    cancel();
    return store(id, n, etag, len);
  };
  auto got = fs->Upload(ctx, in);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrCanceled)) << got.error().Message();
  EXPECT_TRUE(kept.completed.empty());
  EXPECT_FALSE(kept.etags.empty());
}

TEST_F(RemoteFsUploadTest, PolicyAndLocalStorage) {
  BackendConfig cfg;
  cfg.Upload.BlacklistOfFileFormat = {"exe"};
  keptState kept;
  auto refused = FsWith(cfg)->Upload(Background(), Input(kept, "x.v2.exe"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kUploadRefusedFormat);
  EXPECT_TRUE(cloud_->Calls().empty());

  // "Local" storage: one form request, no resume callbacks. Such a tenant
  // hashes by SHA-1.
  service_->SetAppInfo(Json{{"DataSourceName", "LOCAL"}});
  keptState local;
  UploadInput in = Input(local);
  const std::string sha1 = service_->HashOf(content_);
  in.Hash = structs::ParseHash(sha1);
  bool touched = false;
  in.Callbacks.S3Storage.resumeLast = [&](sync::Upload&, std::vector<S3etag>&) {
    touched = true;
    return Error();
  };
  auto got = Fs(kStorageLocal)->Upload(Background(), in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(touched);
  EXPECT_EQ(CallsTo("/upload/file"), 1);
  EXPECT_EQ(service_->Get(got->FileID)->Hash(), sha1);
  EXPECT_TRUE(local.rec.S3UploadId.empty());
  EXPECT_EQ(local.progress.back()[1], static_cast<int64_t>(content_.size()));
}

}  // namespace
}  // namespace orvane::sync
