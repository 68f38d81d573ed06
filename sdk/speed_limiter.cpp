/*
 * Rate-limits streams by making each read pay for its bytes first. A stream is wrapped for one
 * direction, and its reads then take tokens from that direction's bucket and fetch no more than
 * the grant. The limit is held twice, as maxSpeed_, which decides whether to bypass the bucket,
 * and as the bucket's own rate, so SetLimit updates both.
 */
#include "sdk/speed_limiter.h"

#include <limits>

namespace orvane::sdk {

namespace {
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
// The bucket has no notion of 0 as unlimited, so 0 becomes the largest rate.
uint64_t rateOf(uint64_t limit) { return limit == 0 ? kUnlimited : limit; }
}  // namespace

speedLimiter::speedLimiter(uint64_t limit, std::shared_ptr<libs::Clock> clock)
    : maxSpeed_(limit), leakyBucket_(libs::NewTokenBucket(rateOf(limit), std::move(clock))) {}

void speedLimiter::SetLimit(uint64_t limit) {
  maxSpeed_.store(limit);
  leakyBucket_->SetLimit(rateOf(limit));
}

std::shared_ptr<Reader> speedLimiter::WrapReader(const Context& ctx, std::shared_ptr<Reader> stream) {
  if (!stream) return nullptr;
  // A stream returned bare here stays unlimited even if SetLimit later sets a rate.
  if (maxSpeed_.load() == 0) return stream;
  return std::make_shared<speedLimitReader>(ctx, this, std::move(stream));
}

SpeedLimiter::SpeedLimiter(uint64_t upload, uint64_t download, std::shared_ptr<libs::Clock> clock)
    : uploadLimiter_(upload, clock), downloadLimiter_(download, clock) {}

void SpeedLimiter::SetLimit(uint64_t upload, uint64_t download) {
  uploadLimiter_.SetLimit(upload);
  downloadLimiter_.SetLimit(download);
}

std::shared_ptr<Reader> SpeedLimiter::WrapUploadReader(const Context& ctx, std::shared_ptr<Reader> stream) {
  return uploadLimiter_.WrapReader(ctx, std::move(stream));
}

std::shared_ptr<Reader> SpeedLimiter::WrapDownloadReader(const Context& ctx, std::shared_ptr<Reader> stream) {
  return downloadLimiter_.WrapReader(ctx, std::move(stream));
}

std::shared_ptr<SpeedLimiter> NewSpeedLimiter(uint64_t upload, uint64_t download, std::shared_ptr<libs::Clock> clock) {
  return std::make_shared<SpeedLimiter>(upload, download, std::move(clock));
}

Result<size_t> speedLimitReader::Read(std::span<char> buf) {
  // Checked on each read, so a lifted limit takes effect without rewrapping; an empty buffer costs
  // no tokens.
  if (limiter_->MaxSpeed() == 0 || buf.empty()) return reader_->Read(buf);
  uint64_t n = limiter_->bucket().Take(ctx_, buf.size());
  // Checked before the inner read, so a cancelled wait consumes no input.
  if (ctx_.Done()) return Fail(ctx_.Err());
  // Exactly the granted bytes, so the bucket's accounting holds; the end of
  // the input ends the loop early.
  size_t got = 0;
  // With a grant of 1000 and an inner read of 600, the next asks for 400.
  while (got < n) {
    auto r = reader_->Read(buf.subspan(got, n - got));
    if (!r) {
      if (got > 0) return got;  // the error comes back on the next read
      return Fail(r.error());
    }
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

Result<int64_t> speedLimitReader::Seek(int64_t offset, int whence) {
  // Seeking takes no tokens, but bytes read again afterwards are charged again.
  if (auto* s = dynamic_cast<Seeker*>(reader_.get())) return s->Seek(offset, whence);
  return Fail("seek is unsupported");
}

Error speedLimitReader::Close() { return CloseIfCloser(reader_.get()); }

}  // namespace orvane::sdk

