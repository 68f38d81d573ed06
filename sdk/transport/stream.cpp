/*
 * Reads and repositions an in-memory byte string through one shared offset, pos_, which Read
 * advances and Seek replaces, and closes a stream whose ability to close is known only at run
 * time.
 */
#include "sdk/transport/stream.h"

#include <algorithm>
#include <cstring>

namespace orvane::sdk {

Result<size_t> BytesReader::Read(std::span<char> buf) {
  // Seek may leave pos_ beyond the end; returning here keeps Size() - pos_ below positive.
  if (pos_ >= Size() || buf.empty()) return size_t{0};
  size_t n = std::min(buf.size(), static_cast<size_t>(Size() - pos_));
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

Result<int64_t> BytesReader::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = pos_; break;
    case SEEK_END: base = Size(); break;
    default: return Fail("BytesReader.Seek: invalid whence");
  }
  if (base + offset < 0) return Fail("BytesReader.Seek: negative position");
  pos_ = base + offset;
  return pos_;
}

Error CloseIfCloser(Reader* r) {
  if (auto* c = dynamic_cast<Closer*>(r)) return c->Close();
  return {};
}

}  // namespace orvane::sdk
