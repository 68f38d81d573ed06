/*
 * Checks the JSON formats of the file hand-over and the call that carries them. The record tests
 * compare exact texts, so key order and the nested encoding are pinned too. The service tests
 * route the send path to a handler that stores each body and returns a reply chosen by the test.
 */
#include "internal/pkg/sync/backend/file_exchange.h"

#include <gtest/gtest.h>

#include "sdk/api/v3/test_env.h"
#include "sdk/errors.h"

namespace orvane::sync {
namespace {

using fakecloud::Reply;

TEST(FileExchangeRecords, RequestCarriesIdsAndCounterpartsAsJsonTexts) {
  FileExchangeRequest req;
  req.FileIds = {11, 12};
  req.TagName = "tag";
  // One counterpart without a tenant and one with, because they are written differently: 5 as a
  // bare number, the other as an object.
  req.TargetUserIdList = {RivalId{5, std::nullopt}, RivalId{6, 7}};
  EXPECT_EQ(EncodeJson(Json(req)),
            R"({"FileId":0,"TagId":0,"TargetUserId":0,"TagName":"tag","Auto":1,"FileIds":"[11,12]",)"
            R"("TargetUserIdList":"[5,{\"userId\":6,\"tenantId\":7}]"})");
}

TEST(FileExchangeRecords, ExtraDataTakesBothCounterpartForms) {
  // The id 8 comes as an object without a tenant and is written back below as the bare 8. The text
  // therefore changes while the meaning stays.
  auto in = DecodeJson<fileExchangeInput>(
      R"({"business_tag":"contract","rivalId":[5,{"userId":6,"tenantId":7},{"userId":8},9223372036854775807]})");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->BusinessTag, "contract");
  ASSERT_EQ(in->RivalId.size(), 4u);
  EXPECT_EQ(in->RivalId[0].UserId, 5);
  EXPECT_FALSE(in->RivalId[0].TenantId);
  EXPECT_EQ(in->RivalId[1].UserId, 6);
  EXPECT_EQ(in->RivalId[1].TenantId, 7);
  EXPECT_EQ(in->RivalId[2].UserId, 8);
  EXPECT_FALSE(in->RivalId[2].TenantId);
  EXPECT_EQ(in->RivalId[3].UserId, INT64_MAX);  // 64-bit ids stay exact
  // The written form reads back the same.
  EXPECT_EQ(EncodeJson(Json(*in)),
            R"({"business_tag":"contract","rivalId":[5,{"userId":6,"tenantId":7},8,9223372036854775807]})");

  // Wrong types are refused instead of converted: "5" does not count as 5. Empty text and an array
  // in place of the object fail as well.
  for (const char* bad : {R"({"rivalId":[-5]})", R"({"rivalId":["5"]})", R"({"rivalId":[5.5]})",
                          R"({"rivalId":[{"userId":"x"}]})", "", "[]"}) {
    EXPECT_FALSE(DecodeJson<fileExchangeInput>(bad)) << bad;
  }
}

class FileExchangeTest : public sdk::v3::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The handler works on fixture members under mu_, because the service may call it on a thread
    // other than the test's.
    cloud_->Route("POST", "/sse/file-exchange/send", [this](const fakecloud::Call& c) {
      std::lock_guard lk(mu_);
      bodies_.push_back(c.Body);
      return reply_;
    });
    api_ = TokenClient();
  }
  void ReleaseClients() override { api_.reset(); }
  // Takes effect from the next call on; the handler copies reply_ for each answer.
  void SetReply(Reply r) {
    std::lock_guard lk(mu_);
    reply_ = std::move(r);
  }

  std::mutex mu_;
  std::vector<std::string> bodies_;
  Reply reply_ = Reply::Ok();
  std::shared_ptr<sdk::v3::APIv3> api_;
};

TEST_F(FileExchangeTest, GiveFileToSendsOneSignedCall) {
  auto ex = NewFileExchange(api_, R"({"business_tag":"t1","rivalId":[5,{"userId":6,"tenantId":7}]})");
  ASSERT_TRUE(ex) << ex.error().Message();
  ASSERT_FALSE((*ex)->GiveFileTo({11, 12}));
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(bodies_[0],
            R"({"FileId":0,"TagId":0,"TargetUserId":0,"TagName":"t1","Auto":1,"FileIds":"[11,12]",)"
            R"("TargetUserIdList":"[5,{\"userId\":6,\"tenantId\":7}]"})");
  auto calls = cloud_->Calls();
  ASSERT_FALSE(calls.empty());
  // Verified covers the signature of the newest recorded call, which is the send itself.
  EXPECT_TRUE(calls.back().Verified) << calls.back().Problem;

  // An empty envelope is success too; an error envelope is a service error.
  SetReply(Reply::Raw(200, "{}", "application/json"));
  EXPECT_FALSE((*ex)->GiveFileTo({13}));
  // The call is delivered here and only the envelope reports the failure. The error must keep the
  // code 403400 and be recognised as missing permission.
  SetReply(Reply::Failure(403400, "no permission", "没有权限"));
  Error err = (*ex)->GiveFileTo({14});
  ASSERT_TRUE(err);
  EXPECT_TRUE(sdk::IsNoPermissionError(err)) << err.Message();
  const sdk::SdkError* se = sdk::AsSdkError(err);
  ASSERT_NE(se, nullptr);
  ASSERT_NE(se->Service(), nullptr);
  EXPECT_EQ(se->Service()->Code, 403400);

  // Bad settings fail when the object is made, before any call is sent.
  EXPECT_FALSE(NewFileExchange(api_, "not json"));
}

}  // namespace
}  // namespace orvane::sync
