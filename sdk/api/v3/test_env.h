// A fake service with one user and the builder settings that reach it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sdk/api/v3/api.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/service.h"

namespace orvane::sdk::v3 {

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "pw-SECRET-4242";
  static constexpr const char* kAccessKey = "ak-alice";
  static constexpr const char* kSecretKey = "sk-SECRET-alice";

  void SetUp() override {
    fakecloud::Config cfg;
    cfg.ClientID = "client-id-0000000001";
    cfg.ClientSecret = "cs-SECRET-000000000002";
    cfg.Users.push_back(fakecloud::User{42, kUser, kPassword, kAccessKey, kSecretKey});
    cfg.DataDir = dataDir_;
    cloud_ = std::make_unique<fakecloud::FakeCloud>(cfg);
    service_ = std::make_unique<fakecloud::Service>(*cloud_);
    http_ = NewCurlClient();
    ASSERT_FALSE(cloud_->Start());
  }
  // Drops the clients a test keeps, so that their connections close before
  // the server stops (an idle kept-alive connection holds it for seconds).
  virtual void ReleaseClients() {}
  void TearDown() override {
    ReleaseClients();
    http_.reset();
    cloud_->Stop();
    service_.reset();
    cloud_.reset();
  }

  // A builder aimed at the fake, with the application identity configured.
  Builder NewFakeBuilder() const {
    Builder b;
    b.WithEndPointer(cloud_->Endpoint())
        .WithHttpClient(http_)
        .WithDefaultClientIdentity(cloud_->config().ClientID, cloud_->config().ClientSecret);
    return b;
  }
  // A client that signs with the user's token (no login).
  std::shared_ptr<APIv3> TokenClient() const {
    auto c = NewFakeBuilder().WithAccessToken(AccessToken{kAccessKey, kSecretKey}).Build();
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  // Set before SetUp to keep the fake's tree and contents in a directory.
  std::string dataDir_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<fakecloud::Service> service_;
  std::shared_ptr<HttpClient> http_;
};

inline std::string HeaderOf(const fakecloud::LoggedCall& c, std::string_view name) {
  for (const auto& [k, v] : c.Headers) {
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  }
  return "<missing>";
}

}  // namespace orvane::sdk::v3
