#include "internal/pkg/sync/twoway/io.h"

namespace orvane::sync {

Result<size_t> cancelableReader::Read(std::span<char> buf) {
  if (ctx_.Done()) return Fail(ctx_.Err());
  return reader_.Read(buf);
}

Result<int64_t> fakeSeekerCloser::Seek(int64_t, int) {
  return Fail("fake seeker does not supported real seek");
}

}  // namespace orvane::sync
