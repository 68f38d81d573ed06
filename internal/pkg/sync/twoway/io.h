// Small stream adapters of the transfer jobs.
#pragma once

#include <cstdint>
#include <span>

#include "internal/pkg/plugins/interceptor/streams.h"
#include "libs/core/context.h"
#include "libs/core/io.h"

namespace orvane::sync {

// A reader that fails with the context's error as soon as the context is
// canceled, so a long copy stops at its next read. It does not own the
// wrapped reader. Used by one thread at a time.
class cancelableReader final : public Reader {
 public:
  cancelableReader(Context ctx, Reader& reader) : ctx_(std::move(ctx)), reader_(reader) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Context ctx_;
  Reader& reader_;
};

// Lets a plain reader pass where a seekable, closable stream is required.
// Seeking always fails; closing does nothing: the wrapped reader stays open
// and belongs to whoever made it.
class fakeSeekerCloser final : public interceptor::ReadSeekCloser {
 public:
  explicit fakeSeekerCloser(Reader& reader) : reader_(reader) {}
  Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override { return {}; }

 private:
  Reader& reader_;
};

}  // namespace orvane::sync
