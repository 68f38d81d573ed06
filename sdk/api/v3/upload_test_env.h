// The fake service with its upload endpoints and a token client.
#pragma once

#include <memory>
#include <string>

#include "sdk/api/v3/test_env.h"
#include "sdk/api/v3/upload.h"
#include "sdk/digest.h"
#include "testing/fakecloud/upload_routes.h"

namespace orvane::sdk::v3 {

class UploadTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    uploads_ = std::make_unique<fakecloud::Uploads>(*cloud_, *service_);
    folder_ = service_->AddFolder(fakecloud::Service::kRootId, "up");
    api_ = TokenClient();
    ASSERT_TRUE(api_);
  }
  void ReleaseClients() override { api_.reset(); }

  // The calls that reached `path`, in order.
  std::vector<fakecloud::LoggedCall> CallsTo(const std::string& path) const {
    std::vector<fakecloud::LoggedCall> out;
    for (auto& c : cloud_->Calls()) {
      if (c.Path == path) out.push_back(c);
    }
    return out;
  }
  // The names of the files in the upload folder.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> out;
    for (int64_t id : service_->Children(folder_)) out.push_back(service_->Get(id)->Name);
    return out;
  }

  std::unique_ptr<fakecloud::Uploads> uploads_;
  int64_t folder_ = 0;
  std::shared_ptr<APIv3> api_;
};

// `n` bytes that differ from part to part.
inline std::string Pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 26);
  return s;
}

}  // namespace orvane::sdk::v3
