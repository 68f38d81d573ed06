#include <gtest/gtest.h>

#include "internal/pkg/sync/backend/remote_fs_errors.h"
#include "internal/pkg/sync/backend/remote_fs_test_env.h"
#include "sdk/errors.h"

namespace orvane::sync {
namespace {

using fakecloud::Reply;
using fakecloud::Service;

TEST_F(RemoteFsTest, MkdirMoveRemove) {
  int64_t docs = service_->AddFolder(Service::kRootId, "docs");
  int64_t a = service_->AddFile(docs, "a.txt", 1, "");
  auto fs = FsWith({});

  auto made = fs->Mkdir(Background(), docs, "new");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Filename, "new");
  EXPECT_EQ(made->FileType, structs::FileTypeDirectory);
  auto again = fs->Mkdir(Background(), docs, "new");
  ASSERT_FALSE(again);
  EXPECT_TRUE(fs->IsExistError(again.error()));

  auto moved = fs->Move(Background(), a, made->FileID, "b.txt");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->Filename, "b.txt");
  EXPECT_EQ(service_->Get(a)->ParentId, made->FileID);

  cloud_->ClearCalls();
  ASSERT_FALSE(fs->Remove(Background(), structs::NewRemotePathWithVersion(structs::NewPath("/x/y"), a, 77)));
  auto calls = cloud_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Body, "FileId=" + std::to_string(a));
  EXPECT_FALSE(service_->Get(a));
}

TEST_F(RemoteFsTest, KeyCalls) {
  cloud_->Route("GET", "/sse/file-exchange/get-kms-key", [](const fakecloud::Call&) {
    return Reply::Ok(Json{{"KeyId", "k1"}, {"PlainText", "p1"}, {"CipherText", "c1"}});
  });
  Json seen;
  cloud_->Route("POST", "/sse/file-exchange/file-kms-decrypt", [&](const fakecloud::Call& c) {
    seen = Json::parse(c.Body);
    return Reply::Ok(Json{{"KeyId", "k2"}, {"PlainText", "plain"}});
  });
  cloud_->Route("POST", "/sse/file-exchange/bind-kms-key",
                [](const fakecloud::Call&) { return Reply::Failure(403555, "refused", "不行"); });
  cloud_->Route("POST", "/file/encrypt", [](const fakecloud::Call& c) {
    return c.Body == R"({"FileId":9})" ? Reply::Raw(200, "{}", "application/json") : Reply::Failure(400000, c.Body);
  });
  auto fs = FsWith({});
  auto pair = fs->GetEncryptKeyPair(Background());
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->KeyId, "k1");
  EXPECT_EQ(pair->CipherText, "c1");

  auto dec = fs->DecryptKey(Background(), 9, structs::EncryptKeyPair{"k1", "", "cipher"});
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(dec->KeyId, "k2");
  EXPECT_EQ(dec->PlainText, "plain");
  EXPECT_EQ(dec->CipherText, "cipher");
  EXPECT_EQ(seen, (Json{{"FileId", 9}, {"CipherText", "cipher"}, {"KeyId", "k1"}}));

  Error bind = fs->BindFileWithEncryptKey(Background(), 9, *pair);
  const sdk::SdkError* se = sdk::AsSdkError(bind);
  ASSERT_NE(se, nullptr);
  ASSERT_NE(se->Service(), nullptr);
  EXPECT_EQ(se->Service()->Code, 403555);
  EXPECT_EQ(se->Service()->Message, "refused");
  EXPECT_EQ(se->Service()->DisplayMessage, "不行");

  // An empty envelope is success.
  EXPECT_FALSE(fs->SetEncryptMark(Background(), 9));
}

// A service that never answers a key call cannot hold the pass: the call
// ends at the bounded time as a network failure (so it is retried later),
// and the caller's own cancellation ends it at once as a cancellation.
TEST_F(RemoteFsTest, KeyCallsAreBounded) {
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->Route("GET", "/sse/file-exchange/get-kms-key", [](const fakecloud::Call&) { return Reply::Ok(); });
  cloud_->InjectFault("/sse/file-exchange/get-kms-key", fakecloud::Fault{.Hold = gate}, 0);
  RemoteFsOptions o;
  o.callTimeout = std::chrono::seconds(1);
  auto fs = std::make_shared<remoteFsImpl>(nullptr, api_, BackendConfig{}, kStorageStandardOss, o);
  auto slow = fs->GetEncryptKeyPair(Background());
  ASSERT_FALSE(slow);
  EXPECT_TRUE(fs->IsNetworkError(slow.error())) << slow.error().Message();

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto canceled = fs->GetEncryptKeyPair(ctx);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(fs->IsCanceledError(canceled.error())) << canceled.error().Message();
  gate->Open();
}

TEST(RemoteFsPredicates, Table) {
  const Error canceledPlain = ErrContextCanceled;
  struct Case {
    const char* name;
    Error err;
    bool canceled, exist, network, noPerm, noSuch, parentGone, storage;
  };
  const Case cases[] = {
      {"plain cancellation", canceledPlain, false, false, false, false, false, false, false},
      {"wrapped cancellation", sdk::MakeSdkError(canceledPlain), true, false, false, false, false, false, false},
      {"canceled error", sdk::NewCanceledError(canceledPlain), true, false, false, false, false, false, false},
      {"network", sdk::NewNetworkError("down", Error("x")), false, false, true, false, false, false, false},
      {"607003", sdk::NewServiceError(607003, "", ""), false, true, false, false, false, false, true},
      {"403430", sdk::NewServiceError(403430, "", ""), false, true, false, false, false, false, false},
      {"403906", sdk::NewServiceError(403906, "", ""), false, false, false, false, false, false, true},
      {"403400", sdk::NewServiceError(403400, "", ""), false, false, false, true, false, false, false},
      {"404903", sdk::NewServiceError(404903, "", ""), false, false, false, false, true, true, false},
      {"403403", sdk::NewServiceError(403403, "", ""), false, false, false, false, false, true, false},
      {"404001", sdk::NewServiceError(404001, "", ""), false, false, false, false, true, false, false},
      {"http 404", sdk::NewHttpError("u", 404, ""), false, false, false, false, true, false, false},
      {"wrapped service error", Error::Wrap(sdk::NewServiceError(607003, "", ""), "ctx"), false, false, false, false,
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remoteIsCanceledError(c.err), c.canceled);
    EXPECT_EQ(remoteIsExistError(c.err), c.exist);
    EXPECT_EQ(remoteIsNetworkError(c.err), c.network);
    EXPECT_EQ(remoteIsNoPermissionError(c.err), c.noPerm);
    EXPECT_EQ(remoteIsNoSuchFileError(c.err), c.noSuch);
    EXPECT_EQ(remoteIsParentNotExist(c.err), c.parentGone);
    EXPECT_EQ(remoteIsStorageInsufficientError(c.err), c.storage);
  }
}

// The stop decision reads service errors through the adapter.
TEST(RemoteFsPredicates, StopDecision) {
  const RemoteErrorPredicates& p = SdkErrorPredicates();
  auto full = isMustStopSync(sdk::NewServiceError(403907, "full", ""), p);
  EXPECT_TRUE(full.mustStop);
  EXPECT_TRUE(full.retryable);
  auto token = isMustStopSync(sdk::NewServiceError(403102, "bad token", ""), p);
  EXPECT_TRUE(token.mustStop);
  EXPECT_FALSE(token.retryable);
  EXPECT_TRUE(isLackingFolderPermissionError(sdk::NewServiceError(4032031, "", ""), p));
  auto info = p.ServiceError(sdk::NewServiceError(404001, "gone", "没了"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 404001);
  EXPECT_EQ(info->message, "gone");
  EXPECT_FALSE(p.ServiceError(sdk::NewNetworkError("x", Error("y"))));
  EXPECT_FALSE(isMustStopSync(sdk::NewNetworkError("x", Error("y")), p).mustStop);
}

}  // namespace
}  // namespace orvane::sync
