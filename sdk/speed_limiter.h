// Upload and download rate limits of one service client.
//
// One token bucket per direction is shared by every stream of that direction,
// so the sum of their rates stays within the limit. A stream is wrapped when
// its request is built: a direction that is unlimited at that moment adds no
// wrapper at all, and a wrapped stream follows later changes of the limit
// (including a change to unlimited, from its next read on).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/core/io.h"
#include "libs/tokenbucket/tokenbucket.h"
#include "sdk/transport/stream.h"

namespace orvane::sdk {

class speedLimiter {
 public:
  speedLimiter(uint64_t limit, std::shared_ptr<libs::Clock> clock);
  // Bytes per second; 0 = unlimited. The bucket applies it at its next take.
  void SetLimit(uint64_t limit);
  uint64_t MaxSpeed() const { return maxSpeed_.load(); }
  // Null gives null; unlimited now gives `stream` itself.
  std::shared_ptr<Reader> WrapReader(const Context& ctx, std::shared_ptr<Reader> stream);

  libs::TokenBucket& bucket() { return *leakyBucket_; }

 private:
  std::atomic<uint64_t> maxSpeed_;
  std::unique_ptr<libs::TokenBucket> leakyBucket_;
};

class SpeedLimiter {
 public:
  explicit SpeedLimiter(uint64_t upload = 0, uint64_t download = 0,
                        std::shared_ptr<libs::Clock> clock = libs::RealClock());
  void SetLimit(uint64_t upload, uint64_t download);
  std::shared_ptr<Reader> WrapUploadReader(const Context& ctx, std::shared_ptr<Reader> stream);
  std::shared_ptr<Reader> WrapDownloadReader(const Context& ctx, std::shared_ptr<Reader> stream);

  speedLimiter& upload() { return uploadLimiter_; }
  speedLimiter& download() { return downloadLimiter_; }

 private:
  speedLimiter uploadLimiter_;
  speedLimiter downloadLimiter_;
};

std::shared_ptr<SpeedLimiter> NewSpeedLimiter(uint64_t upload, uint64_t download,
                                              std::shared_ptr<libs::Clock> clock = libs::RealClock());

// A stream that takes tokens before each read. It is also a Seeker and a
// Closer whatever it wraps: Seek fails with "seek is unsupported" when the
// wrapped stream cannot seek, Close succeeds when it cannot be closed.
class speedLimitReader : public ReadSeekCloser {
 public:
  speedLimitReader(Context ctx, speedLimiter* limiter, std::shared_ptr<Reader> reader)
      : ctx_(std::move(ctx)), limiter_(limiter), reader_(std::move(reader)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override;

 private:
  Context ctx_;
  speedLimiter* limiter_;  // owned by the SpeedLimiter, which outlives its streams
  std::shared_ptr<Reader> reader_;
};

}  // namespace orvane::sdk
