// FakeInterceptor: a data-protection plug-in for tests. A protected file is
// a 1,024-byte header (a magic text, then zero bytes) followed by the
// plaintext with every byte changed by a position-dependent, reversible
// transform, so that reading a protected file without the plug-in gives
// bytes that differ from the plaintext.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/pkg/plugins/interceptor/interceptor.h"

namespace orvane::fakeremote {

inline constexpr size_t kFakeHeaderSize = 1024;

class FakeInterceptor final : public interceptor::Interceptor {
 public:
  // The protected form of a plaintext, and back (an error for bytes that
  // are not protected).
  static std::string Protect(const std::string& plain);
  static Result<std::string> Unprotect(const std::string& bytes);

  Result<std::unique_ptr<interceptor::ReadSeekCloser>> DecryptStream(
      std::unique_ptr<interceptor::ReadSeekCloser> stream) override;
  Result<std::unique_ptr<interceptor::ReadSeekCloser>> EncryptStream(
      std::unique_ptr<interceptor::ReadSeekCloser> stream) override;
  Result<std::unique_ptr<interceptor::WriteSeekCloser>> EncryptWriter(
      std::unique_ptr<interceptor::WriteSeekCloser> writer) override;
  Result<structs::LocalFileInfo> ProcessLocalFile(const structs::LocalFileInfo& info) override;
  void Release() override { released_ = true; }

  // The next n calls fail (as a plug-in refusing work).
  void FailNext(int n) { failNext_ = n; }
  int Calls() const { return calls_.load(); }
  bool Released() const { return released_.load(); }

 private:
  Error begin();
  std::atomic<int> failNext_{0};
  std::atomic<int> calls_{0};
  std::atomic<bool> released_{false};
};

}  // namespace orvane::fakeremote
