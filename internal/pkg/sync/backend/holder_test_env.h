// The fake service with one user, the application-data folder in a fresh
// directory, and the configuration of a login to it.
#pragma once

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "internal/pkg/sync/backend/holder.h"
#include "internal/pkg/win/test_support.h"
#include "sdk/api/v3/test_env.h"

namespace orvane::sync {

// The User-Agent of password logins in the tests: 16 ASCII characters.
inline constexpr const char* kTestLoginAgent = "OrvaneLogin/1.00";

class HolderTestBase : public sdk::v3::ServiceTest {
 protected:
  void ReleaseClients() override {
    if (holder_) holder_->Release();
    holder_.reset();
  }

  HolderConfig Config(bool password) const {
    HolderConfig c;
    c.Endpoint = cloud_->Endpoint();
    c.ClientID = cloud_->config().ClientID;
    c.ClientSecret = cloud_->config().ClientSecret;
    c.ProjectName = "Orvane";
    c.AppVersion = "8.6.7";
    c.PasswordLoginUserAgent = kTestLoginAgent;
    if (password) {
      c.Username = kUser;
      c.Password = kPassword;
    } else {
      c.AccessKey = kAccessKey;
      c.SecretKey = kSecretKey;
    }
    return c;
  }

  // The threads of this process now.
  static int ThreadCount() {
    namespace fs = std::filesystem;
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
  }

  win::testsupport::TempDir dir_;
  win::testsupport::ScopedEnv appData_{"XDG_CONFIG_HOME", dir_ / "appdata"};
  std::shared_ptr<Holder> holder_;
};

}  // namespace orvane::sync
