// Shared pieces of the DLP tests: a log that can be read back, in-memory
// streams with fault injection, and a binding initialised against the
// stand-in vendor library.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/plugins/interceptor/dlp/xgsdk.h"
#include "libs/log/log.h"
#include "testing/captured_log.h"
#include "testing/fakexgsdk/fake_xgsdk.h"

namespace orvane::dlp::testsupport {

using ::orvane::testsupport::CapturedLog;

// What a MemStream shares with its test after being handed away.
struct MemState {
  std::string data;
  int64_t pos = 0;
  size_t maxRead = SIZE_MAX;   // at most this many bytes per Read
  int reads = 0;               // Read calls that reached the data
  int failReadAt = -1;         // this Read call (0-based) fails
  bool failWrites = false;
  bool closed = false;
  int closes = 0;
};

// An in-memory file that is both a reader and a writer.
class MemStream final : public interceptor::ReadSeekCloser, public interceptor::WriteSeekCloser {
 public:
  explicit MemStream(std::shared_ptr<MemState> s) : s_(std::move(s)) {}

  Result<size_t> Read(std::span<char> buf) override {
    int call = s_->reads++;
    if (call == s_->failReadAt) return Fail("injected read failure");
    size_t avail = s_->pos < static_cast<int64_t>(s_->data.size()) ? s_->data.size() - s_->pos : 0;
    size_t n = std::min({buf.size(), avail, s_->maxRead});
    std::memcpy(buf.data(), s_->data.data() + s_->pos, n);
    s_->pos += static_cast<int64_t>(n);
    return n;
  }
  Result<size_t> Write(std::span<const char> d) override {
    if (s_->failWrites) return Fail("injected write failure");
    if (s_->data.size() < s_->pos + d.size()) s_->data.resize(s_->pos + d.size());
    std::memcpy(s_->data.data() + s_->pos, d.data(), d.size());
    s_->pos += static_cast<int64_t>(d.size());
    return d.size();
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    if (whence != interceptor::SeekStart || off < 0) return Fail("bad seek");
    s_->pos = off;
    return off;
  }
  Error Close() override {
    ++s_->closes;
    if (s_->closed) return Error("closed twice");
    s_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<MemState> s_;
};

inline std::shared_ptr<MemState> Mem(std::string data = {}) {
  auto s = std::make_shared<MemState>();
  s->data = std::move(data);
  return s;
}

// Reads to the end in chunks of `chunk` bytes.
inline Result<std::string> ReadAll(Reader& r, size_t chunk = 97) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// A test-sized plaintext that is not periodic.
inline std::string Plaintext(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

inline constexpr const char* kEnterpriseId = "ent-7";
inline constexpr const char* kKey = "deployment-key42";

inline EnterpriseInfo Enterprise() {
  EnterpriseInfo info;
  info.EnterpriseId = kEnterpriseId;
  info.UserId = "u-9";
  info.Config.User.Key = kKey;
  return info;
}

// The stand-in library installed where the binding looks, and a binding
// initialised against it.
class BoundSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk_ = xgSDK::New(kKey, 42, log_.Logger("XgSDK"));
    ASSERT_FALSE(sdk_->Init(Enterprise()));
  }
  void TearDown() override {
    if (sdk_) sdk_->release();
  }

  CapturedLog log_;
  orvane::testing::FakeXgSdk fake_;
  orvane::testing::ProgramFilesWithXgSdk pf_;
  std::shared_ptr<xgSDK> sdk_;
};

}  // namespace orvane::dlp::testsupport
