/*
 * Transforms data between plaintext and the protected form as it passes through an inner stream,
 * keeping a position that tells which plaintext offset the next byte has. Both readers share one
 * loop, fill, and differ in direction and in whether their position includes the header; the
 * writer encrypts a copy and passes that on. A source error that follows delivered bytes waits in
 * pending_ for the next Read. A failure that leaves position and inner stream out of step sets
 * broken_, which blocks reading or writing until a Seek succeeds.
 */
#include "internal/pkg/plugins/interceptor/dlp/protected_streams.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/pkg/plugins/interceptor/dlp/xgsdk.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::dlp {
namespace {

using interceptor::SeekStart;

Error checkSeekMode(int whence) {
  if (whence != SeekStart) return Error(libs::Sprintf("unspported seek mode '%v'", whence));
  return {};
}

Error invalidOffset(int64_t offset) { return Error(libs::Sprintf("invalid offset '%v'", offset)); }

}  // namespace

// Clearing the handle makes a second call do nothing, which the destructor relies on once Close
// has freed the header.
template <typename Inner>
void protectedStream<Inner>::freeHeader() {
  if (header != nullptr) {
    sdk->deleteHeader(header);
    header = nullptr;
  }
}

// `n` counts bytes the caller has already put into buf, such as the rest of a header. `offset`
// moves only after a chunk has been transformed, so on failure it still names the first byte not
// delivered.
template <typename Inner>
Result<size_t> protectedStream<Inner>::fill(std::span<char> buf, size_t n, int64_t& offset, int64_t shift, bool encrypt)
  requires std::is_base_of_v<interceptor::ReadSeekCloser, Inner>
{
  while (n < buf.size()) {
    auto got = inner->Read(buf.subspan(n));
    if (!got) {
      if (n == 0) return Fail(got.error());
      pending_ = got.error();
      return n;
    }
    // Zero bytes mean the end of the source. A short read does not, so the loop asks again until
    // the buffer is full.
    if (*got == 0) break;
    auto chunk = buf.subspan(n, *got);
    Error e = encrypt ? sdk->encryptBuffer(header, offset - shift, chunk) : sdk->decryptBuffer(header, offset - shift, chunk);
    if (e) {
      // The source has moved on and these bytes are not transformed: going
      // on would transform later bytes at the wrong offsets.
      broken_ = e;
      if (n == 0) return Fail(e);
      return n;
    }
    offset += static_cast<int64_t>(*got);
    n += *got;
  }
  return n;
}

// The template's members are defined here rather than in the header, so both instantiations are
// spelled out for the linker. The requires clause leaves fill out of the second one.
template class protectedStream<interceptor::ReadSeekCloser>;
template class protectedStream<interceptor::WriteSeekCloser>;

// ---- encryptedReader ----

encryptedReader::encryptedReader(std::shared_ptr<const xgSDK> sdk, std::unique_ptr<interceptor::ReadSeekCloser> reader,
                                 abi::XgHeader header, std::string head)
    : protectedStream(std::move(sdk), std::move(reader), header),
      head(std::move(head)),
      headLen(static_cast<int64_t>(this->head.size())) {}

Result<size_t> encryptedReader::Read(std::span<char> buf) {
  if (broken_) return Fail(broken_);
  // Taking the error out reports it once; the Read after that goes on from the same position.
  if (Error e = std::exchange(pending_, Error())) return Fail(e);
  // The header first, as far as it fits; the source is not touched before
  // all of it has been served.
  size_t n = 0;
  if (offset < headLen) {
    n = std::min(static_cast<size_t>(headLen - offset), buf.size());
    std::memcpy(buf.data(), head.data() + offset, n);
    offset += static_cast<int64_t>(n);
  }
  // With a 600-byte header and a 700-byte buffer at position 0, 600 bytes come from head and fill
  // adds 100, starting at plaintext offset 600 - 600 = 0.
  return fill(buf, n, offset, headLen, true);
}

Result<int64_t> encryptedReader::Seek(int64_t position, int whence) {
  if (Error e = checkSeekMode(whence)) return Fail(e);
  if (position < 0) return Fail(invalidOffset(position));
  if (position > offset) return Fail("unspported to set advanded offset");
  // Any position inside the header needs the source at its start. With a 600-byte header, position
  // 250 puts the source at 0 and position 700 puts it at 100.
  auto moved = inner->Seek(position >= headLen ? position - headLen : 0, SeekStart);
  if (!moved) return Fail(moved.error());
  offset = position;
  resync();
  return offset;
}

// ---- decryptedReader ----

decryptedReader::decryptedReader(std::shared_ptr<const xgSDK> sdk, std::unique_ptr<interceptor::ReadSeekCloser> reader,
                                 abi::XgHeader header, uint32_t headLen)
    : protectedStream(std::move(sdk), std::move(reader), header), headLen(headLen) {}

Result<size_t> decryptedReader::Read(std::span<char> buf) {
  if (broken_) return Fail(broken_);
  if (Error e = std::exchange(pending_, Error())) return Fail(e);
  return fill(buf, 0, offset, 0, false);
}

Result<int64_t> decryptedReader::Seek(int64_t position, int whence) {
  if (Error e = checkSeekMode(whence)) return Fail(e);
  if (position < 0) return Fail(invalidOffset(position));
  if (position > offset) {
    return Fail(libs::Sprintf("unspported to set advanded offset: decrypt, current: %v, new: %v", offset, position));
  }
  // The source still carries the header, so plaintext position 100 behind a 600-byte header lies
  // at 700.
  auto moved = inner->Seek(position + headLen, SeekStart);
  if (!moved) return Fail(moved.error());
  offset = position;
  resync();
  return offset;
}

// ---- encryptedWriter ----

encryptedWriter::encryptedWriter(std::shared_ptr<const xgSDK> sdk, std::unique_ptr<interceptor::WriteSeekCloser> writer,
                                 abi::XgHeader header, std::string head)
    : protectedStream(std::move(sdk), std::move(writer), header),
      head(std::move(head)),
      headLen(static_cast<int64_t>(this->head.size())) {}

Error encryptedWriter::writeHeader() {
  while (offset < headLen) {
    auto wrote = inner->Write(std::span<const char>(head).subspan(static_cast<size_t>(offset)));
    if (!wrote) return wrote.error();
    // A write that takes nothing would otherwise keep this loop running forever.
    if (*wrote == 0) return Error("short write");
    offset += static_cast<int64_t>(*wrote);
  }
  return {};
}

Result<size_t> encryptedWriter::Write(std::span<const char> data) {
  if (broken_) return Fail(broken_);
  if (offset < headLen) return Fail("the header has not been written");
  // The caller's buffer stays as it was.
  std::string copy(data.begin(), data.end());
  // This failure comes before the destination is touched, so the position still holds and broken_
  // stays clear.
  if (Error e = sdk->encryptBuffer(header, offset - headLen, copy)) return Fail(e);
  auto wrote = inner->Write(copy);
  if (!wrote) {
    // How much reached the destination is unknown, so the next bytes'
    // offsets would be guesses.
    broken_ = wrote.error();
    return Fail(wrote.error());
  }
  // Only what the destination took counts, so the untaken rest can be passed in again and is
  // encrypted at its own offset.
  offset += static_cast<int64_t>(*wrote);
  return *wrote;
}

Result<int64_t> encryptedWriter::Seek(int64_t position, int whence) {
  if (Error e = checkSeekMode(whence)) return Fail(e);
  // A negative plaintext position would land inside the header and have
  // later writes overwrite it.
  if (position < 0) return Fail(invalidOffset(position));
  int64_t target = position + headLen;
  // Both sides are destination positions. After 700 bytes behind a 600-byte header offset is 1300,
  // so position 700 is accepted and 701 is refused.
  if (target > offset) {
    return Fail(libs::Sprintf("unspported to set advanded offset: encrypt, current: %v, new: %v", offset, target));
  }
  auto moved = inner->Seek(target, SeekStart);
  if (!moved) return Fail(moved.error());
  offset = target;
  resync();
  return offset;
}

}  // namespace orvane::dlp
