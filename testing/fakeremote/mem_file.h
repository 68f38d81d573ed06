// A local file held in memory, for upload inputs in tests. It counts its
// reads, and can refuse them, to show that a call never looked at the bytes.
#pragma once

#include <string>

#include "internal/pkg/plugins/interceptor/streams.h"
#include "sdk/transport/stream.h"

namespace orvane::fakeremote {

class memFile : public interceptor::ReadSeekCloser {
 public:
  explicit memFile(std::string s, bool readable = true, int* reads = nullptr)
      : r_(std::move(s)), readable_(readable), reads_(reads) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (reads_ != nullptr) ++*reads_;
    if (!readable_) return Fail("this file must not be read");
    return r_.Read(buf);
  }
  Result<int64_t> Seek(int64_t off, int whence) override { return r_.Seek(off, whence); }
  Error Close() override { return {}; }

 private:
  sdk::BytesReader r_;
  bool readable_;
  int* reads_;
};

}  // namespace orvane::fakeremote
