// A RemoteFs over a client of the fake service, with its log captured.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "libs/log/log.h"
#include "sdk/api/v3/test_env.h"
#include "sdk/transport/stream.h"
#include "testing/captured_log.h"

namespace orvane::sync {

// A local file held in memory.
class memFile : public interceptor::ReadSeekCloser {
 public:
  explicit memFile(std::string s) : r_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Result<int64_t> Seek(int64_t off, int whence) override { return r_.Seek(off, whence); }
  Error Close() override { return {}; }

 private:
  sdk::BytesReader r_;
};

class RemoteFsTest : public sdk::v3::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    api_ = TokenClient();
    ASSERT_TRUE(api_);
  }
  void ReleaseClients() override {
    fs_.reset();
    api_.reset();
  }

  // A RemoteFs over the fake; the probe's pauses are recorded, not waited.
  std::shared_ptr<RemoteFs> NewFs(BackendConfig cfg = {}, std::string storage = kStorageStandardOss,
                                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
    RemoteFsOptions o;
    o.logger = log_.Logger("RemoteFs");
    o.callTimeout = timeout;
    o.sleep = [this](const Context&, std::chrono::nanoseconds d) {
      std::lock_guard lk(logMu_);
      sleeps_.push_back(d);
    };
    o.companyNameMarker = companyMarker_;
    fs_ = NewRemoteFs(localFs_, api_, cfg, storage, o);
    return fs_;
  }
  // The same without the probe: the configuration is taken as given.
  std::shared_ptr<RemoteFs> FsWith(BackendConfig cfg, std::string storage = kStorageStandardOss) {
    RemoteFsOptions o;
    o.logger = log_.Logger("RemoteFs");
    o.sleep = [this](const Context&, std::chrono::nanoseconds d) {
      std::lock_guard lk(logMu_);
      sleeps_.push_back(d);
    };
    fs_ = std::make_shared<remoteFsImpl>(localFs_, api_, cfg, storage, o);
    return fs_;
  }
  std::string Log() { return log_.Text(); }
  int CallsTo(const std::string& path) {
    int n = 0;
    for (const auto& c : cloud_->Calls()) n += c.Path == path ? 1 : 0;
    return n;
  }

  testsupport::CapturedLog log_;
  std::shared_ptr<sdk::v3::APIv3> api_;
  std::shared_ptr<LocalFs> localFs_;
  std::shared_ptr<RemoteFs> fs_;
  std::string companyMarker_;
  std::mutex logMu_;  // guards sleeps_
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace orvane::sync
